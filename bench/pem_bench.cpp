// Throughput of the PEM text codec against OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same inputs. Each pair runs side by side; the
// bytes/s counters (input bytes for encode, decoded bytes for decode) and
// the printed ratios compare them.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "asn1/base64.h"

namespace {

std::vector<unsigned char> Input(std::size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<unsigned char> b(n);
    for (auto &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

std::string Text(const std::vector<unsigned char> &in) {
    // Room for four characters per started group of three bytes plus the terminator
    // EVP_EncodeBlock writes: 1024 bytes give 342 groups, so 1368 characters and 1369 bytes.
    std::string t(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&t[0]), in.data(),
                            static_cast<int>(in.size()));
    // The returned count excludes the terminator, so this keeps only the base64 characters.
    t.resize(n);
    return t;
}

void BM_PemEncode(benchmark::State &state) {
    auto in = Input(state.range(0));
    // Sized the same way as in Text, so our encoder gets the same room as OpenSSL's.
    std::vector<char> out(4 * ((in.size() + 2) / 3) + 1);
    unsigned int len = 0;
    for (auto _ : state) {
        pem_text_encode(out.data(), &len, in.data(), in.size());
        // The output is never read, so these two calls keep the compiler from dropping the encode
        // as dead work.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The rate is counted in input bytes, the same measure BM_OpenSslEncodeBlock uses, so the two
    // rates compare directly.
    state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_OpenSslEncodeBlock(benchmark::State &state) {
    auto in = Input(state.range(0));
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_PemDecode(benchmark::State &state) {
    auto in = Input(state.range(0));
    std::string text = Text(in);
    // Three bytes per four characters: 1368 characters of a 1024-byte input give 1026 bytes. That
    // covers the padding bytes EVP_DecodeBlock also writes.
    std::vector<unsigned char> out(3 * (text.size() / 4));
    unsigned int count = 0;
    for (auto _ : state) {
        if (pem_text_decode(out.data(), &count, text.data(), text.size()) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The rate is counted in decoded bytes (1024, not the 1368 text characters), so decode and
    // encode rates share a unit.
    state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_OpenSslDecodeBlock(benchmark::State &state) {
    auto in = Input(state.range(0));
    std::string text = Text(in);
    std::vector<unsigned char> out(3 * (text.size() / 4));
    for (auto _ : state) {
        // EVP_DecodeBlock returns a negative count on bad input. A run ends at the first failure
        // so that failing calls are not timed.
        if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size())) < 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * in.size());
}

BENCHMARK(BM_PemEncode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenSslEncodeBlock)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_PemDecode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenSslDecodeBlock)->Arg(1024)->Arg(64 * 1024);

// Prints ours/OpenSSL throughput per operation and size after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // Failed runs record no rate, so Finalize leaves out their pair.
            if (r.error_occurred) continue;
            auto it = r.counters.find("bytes_per_second");
            // The key is the name with its argument, such as "BM_PemDecode/65536", which Finalize
            // rebuilds below.
            if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const char *pairs[][3] = {{"encode", "BM_PemEncode", "BM_OpenSslEncodeBlock"},
                                  {"decode", "BM_PemDecode", "BM_OpenSslDecodeBlock"}};
        // The texts must match the registered arguments, 1024 and 64 * 1024 = 65536, or Rate finds
        // nothing.
        for (const char *size : {"1024", "65536"}) {
            for (auto &p : pairs) {
                double ours = Rate(std::string(p[1]) + "/" + size);
                double base = Rate(std::string(p[2]) + "/" + size);
                // A line is printed only when both sides of the pair ran and reported a rate.
                if (ours > 0 && base > 0) {
                    std::printf("%s %6s bytes: %.2fx OpenSSL (%.0f vs %.0f MB/s)\n", p[0],
                                size, ours / base, ours / 1e6, base / 1e6);
                }
            }
        }
    }

private:
    double Rate(const std::string &name) const {
        auto it = rates_.find(name);
        // Returns 0 for a benchmark that did not run, which the check in Finalize turns into a
        // skipped line.
        return it == rates_.end() ? 0 : it->second;
    }
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
