// cert_info_bench.cpp - QNT_GetCertInfo against OpenSSL's d2i_X509, a
// different certificate every call.
//
// The certificates are those of the system bundle
// (/etc/ssl/certs/ca-certificates.crt, or the file QNT_BENCH_CERTS names):
// about 140 distinct ones, 1 KB of DER in the middle. Both sides visit them
// in the same order, one after the other, so no cache of recently decoded
// certificates can answer a call: every call decodes afresh. Our side gets
// the one-line base64 text callers pass and fills the whole record; the
// baseline gets the DER, as d2i_X509 wants it.
//
// BM_CertInfoRatio runs a round of each side in turn in one loop (the side
// that goes first alternates) and reports ours/d2i_X509 as the counter
// "ratio", timed in process CPU time: the work is all in this process, and
// the machine may be busy with other work. The program ends with the
// median and its goal (at most 0.25x).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "ratio_report.h"
#include "support/test_ca.h"

namespace {

constexpr int kRound = 50;  // certificates per side per loop iteration
constexpr double kGoal = 0.25;

// Process CPU time, as a clock for std::chrono.
struct CpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CpuClock, duration>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<rep>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

// Cert is one certificate in both forms.
struct Cert {
    std::vector<unsigned char> der;
    std::string base64;  // one line, as QNT_GetCertInfo takes it
};

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "cert_info_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string Base64(const std::vector<unsigned char> &der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), der.data(),
                            static_cast<int>(der.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

bool D2iX509(const std::vector<unsigned char> &der) {
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(x);
    const bool ok = x != nullptr;
    X509_free(x);
    return ok;
}

bool QntCertInfo(const Cert &cert, CertRecord *record) {
    return QNT_GetCertInfo(cert.base64.c_str(), static_cast<unsigned short>(cert.base64.size()),
                           record) == QNT_OK;
}

// ReadBundle returns the DER of every certificate in the PEM file |path|.
std::vector<std::vector<unsigned char>> ReadBundle(const std::string &path) {
    std::vector<std::vector<unsigned char>> out;
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return out;
    while (X509 *x = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        unsigned char *der = nullptr;
        int n = i2d_X509(x, &der);
        if (n > 0) out.emplace_back(der, der + n);
        OPENSSL_free(der);
        X509_free(x);
    }
    std::fclose(file);
    return out;
}

// LoadCerts keeps the bundle's certificates that both sides decode.
std::vector<Cert> LoadCerts() {
    const char *named = std::getenv("QNT_BENCH_CERTS");
    std::string path = named != nullptr ? named : "/etc/ssl/certs/ca-certificates.crt";
    auto record = std::make_unique<CertRecord>();
    std::vector<Cert> certs;
    for (auto &der : ReadBundle(path)) {
        if (der.size() > QNT_CERT_DER_MAX) continue;
        Cert cert{der, Base64(der)};
        if (QntCertInfo(cert, record.get()) && D2iX509(cert.der)) certs.push_back(cert);
    }
    if (certs.size() < 2 * kRound) Die("too few certificates in " + path);
    return certs;
}

const std::vector<Cert> &Certs() {
    static const std::vector<Cert> certs = [] {
        qnt::test::UseBuiltModules();
        if (QNT_InitEnvironment() != QNT_OK) Die("QNT_InitEnvironment failed");
        return LoadCerts();
    }();
    return certs;
}

// RunRound decodes kRound certificates from |next| on with |decode| and
// returns the CPU time taken; |ok| turns false when one fails.
template <typename DecodeFn>
CpuClock::duration RunRound(const std::vector<Cert> &certs, std::size_t next, bool *ok,
                            DecodeFn decode) {
    auto start = CpuClock::now();
    for (int i = 0; i < kRound; ++i) {
        *ok = decode(certs[(next + static_cast<std::size_t>(i)) % certs.size()]) && *ok;
    }
    return CpuClock::now() - start;
}

double MeanDerSize(const std::vector<Cert> &certs) {
    double total = 0;
    for (const Cert &c : certs) total += static_cast<double>(c.der.size());
    return total / static_cast<double>(certs.size());
}

void BM_CertInfoRatio(benchmark::State &state) {
    const std::vector<Cert> &certs = Certs();
    auto record = std::make_unique<CertRecord>();
    auto ours = [&](const Cert &c) {
        bool ok = QntCertInfo(c, record.get());
        benchmark::ClobberMemory();
        return ok;
    };
    auto theirs = [](const Cert &c) { return D2iX509(c.der); };
    CpuClock::duration oursTime{}, theirsTime{};
    std::size_t next = 0;
    bool ok = true;
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            oursTime += RunRound(certs, next, &ok, ours);
            theirsTime += RunRound(certs, next, &ok, theirs);
        } else {
            theirsTime += RunRound(certs, next, &ok, theirs);
            oursTime += RunRound(certs, next, &ok, ours);
        }
        oursFirst = !oursFirst;
        next += kRound;
    }
    if (!ok) return state.SkipWithError("a certificate did not decode");
    const double calls = static_cast<double>(state.iterations()) * kRound;
    state.counters["certs"] = static_cast<double>(certs.size());
    state.counters["mean_der_bytes"] = MeanDerSize(certs);
    state.counters["qnt_ns"] = std::chrono::duration<double, std::nano>(oursTime).count() / calls;
    state.counters["d2i_ns"] =
        std::chrono::duration<double, std::nano>(theirsTime).count() / calls;
    state.counters["ratio"] = static_cast<double>(oursTime.count()) /
                              static_cast<double>(std::max<CpuClock::rep>(theirsTime.count(), 1));
}

BENCHMARK(BM_CertInfoRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qnt_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    qnt_bench::PrintSummary(
        reporter, {{"QNT_GetCertInfo / d2i_X509, a different certificate each call",
                    "BM_CertInfoRatio", kGoal}});
    benchmark::Shutdown();
    return 0;
}
