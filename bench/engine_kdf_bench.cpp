// The cost of one Crypt_Dec_Data_S (unprotecting a key) at several PBKDF2
// iteration counts, next to plain PKCS5_PBKDF2_HMAC at the same count, to
// pick the engine's default count (about 10 ms per unprotect) and to show
// that the KDF is all of that cost.
//
// Run: B/bin/engine_kdf_bench (QNT_MODULE_PATH=B/lib/qnt when not run
// from the build tree).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "qnt/engine.h"
#include "platform/module.h"

namespace {

const std::vector<int64_t> kIterations = {10000, 20000, 40000, 80000};

qnt::Module &Engine() {
    static qnt::Module *module = [] {
        if (std::getenv("QNT_MODULE_PATH") == nullptr)
            setenv("QNT_MODULE_PATH", QNT_BINARY_DIR "/lib/qnt", 1);
        auto *m = new qnt::Module;
        m->Load("RA_Dedav.dll");
        return m;
    }();
    return *module;
}

void BM_EngineUnprotect(benchmark::State &state) {
    auto enc = Engine().Symbol<Crypt_Enc_Data_S_fn>("Crypt_Enc_Data_S");
    auto dec = Engine().Symbol<Crypt_Dec_Data_S_fn>("Crypt_Dec_Data_S");
    if (enc == nullptr || dec == nullptr) {
        state.SkipWithError("engine module not found");
        return;
    }
    setenv("QNT_ENGINE_KDF_ITERATIONS", std::to_string(state.range(0)).c_str(), 1);
    const std::vector<unsigned char> key(20, 0x5a), data(1200, 0x11);  // a protected private key
    std::vector<unsigned char> sealed(data.size() + QNT_ENGINE_CIPHER_OVERHEAD), plain(data.size());
    uint32_t n = static_cast<uint32_t>(sealed.size());
    if (enc(data.data(), data.size(), sealed.data(), &n, key.data()) != 0) {
        state.SkipWithError("protect failed");
        return;
    }
    unsetenv("QNT_ENGINE_KDF_ITERATIONS");
    for (auto _ : state) {
        uint32_t m = static_cast<uint32_t>(plain.size());
        if (dec(sealed.data(), n, plain.data(), &m, key.data()) != 0) state.SkipWithError("unprotect");
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_EngineUnprotect)->ArgsProduct({kIterations})->Unit(benchmark::kMillisecond);

void BM_PlainPbkdf2(benchmark::State &state) {
    const unsigned char key[20] = {0x5a}, salt[16] = {1};
    unsigned char out[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key), sizeof key, salt, sizeof salt,
                          static_cast<int>(state.range(0)), EVP_sha256(), sizeof out, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PlainPbkdf2)->ArgsProduct({kIterations})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
