// The crypto exports against plain OpenSSL with the same key and data.
//
// Signing: QNT_SignData with the loaded RSA key (PKCS#8 DER, the engine
// parses it once and keeps it) against EVP_DigestSign with the key already
// parsed: both make the same PKCS#1 v1.5 SHA-256 signature over 1 KiB.
// Verifying: QNT_VerifySignData with the signer's certificate as one-line
// base64 (the library decodes it, takes the public key out and verifies)
// against EVP_DigestVerify with the public key already parsed ("ratio"),
// and against the same path done by hand from the base64 text per call
// (EVP_DecodeBlock, d2i_X509, X509_get0_pubkey: "ratio_from_cert").
// Decoding: QNT_GetCertInfo (the whole 26712-byte record, fingerprints
// included) against d2i_X509 of the same DER; argument 0 decodes one
// certificate over and over (the engine keeps the last parsed certificate,
// so ours mostly copies fields), 1 alternates two certificates so every
// call parses afresh. OpenSSL 3.0's d2i_X509 is slow (the public key goes
// through the provider decoders), which is why ratio/0 is far below 1.
//
// The BM_*Ratio benchmarks alternate rounds of both sides in one loop and
// report ours/OpenSSL as the counter "ratio". Goal: at most 1.05 for
// signing and verifying. Keys: the test authority's user-sign (RSA 1024)
// and root (RSA 2048); argument 1024 or 2048 picks one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame/session.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The ratio rounds are timed in process CPU time: the machine may be busy
// with other work, and wall-clock rounds would charge its time slices to
// whichever side happened to be running.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<rep>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
constexpr unsigned short kSha256 = 3;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One signer: its key in both forms, its certificate, data and a signature.
struct Signer {
    Bytes keyDer;           // PKCS#8
    PkeyPtr key;            // parsed once for the OpenSSL side
    PkeyPtr publicKey;      // from the certificate
    Bytes certDer;
    std::string certB64;
    Bytes data;
    Bytes signature;        // by OpenSSL, verified by both sides
};

[[noreturn]] void Die(const char *what) {
    fprintf(stderr, "engine_bench: %s\n", what);
    std::exit(1);
}

PkeyPtr CertPublicKey(const Bytes &der) {
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return nullptr;
    PkeyPtr key(X509_get_pubkey(x));
    X509_free(x);
    return key;
}

Bytes EvpSign(EVP_PKEY *key, const Bytes &data) {
    Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = sig.size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1)
        len = 0;
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

bool EvpVerify(EVP_PKEY *key, const Bytes &data, const Bytes &sig) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The verify path a caller holding the base64 certificate takes by hand.
bool EvpVerifyFromCert(const std::string &b64, const Bytes &data, const Bytes &sig) {
    unsigned char der[QNT_CERT_DER_MAX + 3];
    if (b64.size() > 4 * (QNT_CERT_DER_MAX / 3)) return false;
    int n = EVP_DecodeBlock(der, reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) return false;
    n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
    const unsigned char *p = der;
    X509 *x = d2i_X509(nullptr, &p, n);
    if (x == nullptr) return false;
    bool ok = EvpVerify(X509_get0_pubkey(x), data, sig);
    X509_free(x);
    return ok;
}

int QntSign(const Signer &s, Bytes &sig) {
    sig.resize(QNT_SIGNATURE_MAX);
    unsigned int len = 0;
    int rc = QNT_SignData(s.data.data(), static_cast<unsigned>(s.data.size()), kSha256,
                          sig.data(), &len);
    sig.resize(rc == 0 ? len : 0);
    return rc;
}

int QntVerify(const Signer &s) {
    return QNT_VerifySignData(s.data.data(), static_cast<unsigned>(s.data.size()), kSha256,
                              s.signature.data(), static_cast<unsigned>(s.signature.size()),
                              s.certB64.c_str(), static_cast<unsigned short>(s.certB64.size()));
}

Signer MakeSigner(const std::string &name) {
    const auto &ca = qnt::test::GetTestCa();
    if (!ca.ok()) Die("the test authority could not be generated");
    Signer s;
    s.keyDer = ca.KeyDer(name);
    const unsigned char *p = s.keyDer.data();
    s.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.keyDer.size())));
    s.certDer = ca.Der(name);
    s.certB64 = ca.B64(name);
    s.publicKey = CertPublicKey(s.certDer);
    if (!s.key || !s.publicKey) Die("cannot parse the test key or certificate");
    s.data.resize(1024);
    for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = static_cast<unsigned char>(i * 7 + 1);
    s.signature = EvpSign(s.key.get(), s.data);
    return s;
}

// The signers, made once with the engine loaded.
const Signer &GetSigner(int bits) {
    static const bool ready = [] {
        qnt::test::UseBuiltModules();
        if (QNT_InitEnvironment() != 0) Die("QNT_InitEnvironment failed");
        return true;
    }();
    (void)ready;
    static const Signer rsa1024 = MakeSigner("user-sign");
    static const Signer rsa2048 = MakeSigner("root");
    return bits == 2048 ? rsa2048 : rsa1024;
}

// UseSigner loads the signer's key into the session and checks that both
// sides agree before they are timed.
const Signer &UseSigner(int bits) {
    const Signer &s = GetSigner(bits);
    if (!qnt::SetLoadedPrivateKey(s.keyDer.data(), s.keyDer.size())) Die("cannot load the key");
    // Both sides must agree before they are timed.
    Bytes ours;
    if (QntSign(s, ours) != 0 || ours != s.signature) Die("QNT_SignData differs from OpenSSL");
    if (QntVerify(s) != 0) Die("QNT_VerifySignData refuses OpenSSL's signature");
    return s;
}

double Ratio(Clock::duration ours, Clock::duration theirs) {
    return static_cast<double>(ours.count()) /
           static_cast<double>(std::max<Clock::rep>(theirs.count(), 1));
}

double NsPer(Clock::duration d, double n) {
    return std::chrono::duration<double, std::nano>(d).count() / n;
}

// ---- signing ----------------------------------------------------------------

void BM_QntSignData(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    Bytes sig;
    for (auto _ : state) {
        if (QntSign(s, sig) != 0) return state.SkipWithError("QNT_SignData failed");
        benchmark::DoNotOptimize(sig.data());
    }
}

void BM_EvpSign(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(EvpSign(s.key.get(), s.data));
}

void BM_SignRatio(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    constexpr int kRound = 10;
    Clock::duration ours{}, theirs{};
    Bytes sig;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            if (QntSign(s, sig) != 0) return state.SkipWithError("QNT_SignData failed");
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(EvpSign(s.key.get(), s.data));
        auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations()) * kRound;
    state.counters["ours_ns"] = NsPer(ours, n);
    state.counters["openssl_ns"] = NsPer(theirs, n);
    state.counters["ratio"] = Ratio(ours, theirs);
}

// ---- verifying --------------------------------------------------------------

void BM_QntVerifySignData(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (QntVerify(s) != 0) return state.SkipWithError("QNT_VerifySignData failed");
    }
}

void BM_EvpVerify(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!EvpVerify(s.publicKey.get(), s.data, s.signature))
            return state.SkipWithError("EVP_DigestVerify failed");
    }
}

void BM_EvpVerifyFromCert(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!EvpVerifyFromCert(s.certB64, s.data, s.signature))
            return state.SkipWithError("verify from the certificate failed");
    }
}

void BM_VerifyRatio(benchmark::State &state) {
    const Signer &s = UseSigner(static_cast<int>(state.range(0)));
    constexpr int kRound = 50;
    Clock::duration ours{}, theirs{}, fromCert{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            if (QntVerify(s) != 0) return state.SkipWithError("QNT_VerifySignData failed");
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kRound; ++i)
            benchmark::DoNotOptimize(EvpVerify(s.publicKey.get(), s.data, s.signature));
        auto t2 = Clock::now();
        for (int i = 0; i < kRound; ++i)
            benchmark::DoNotOptimize(EvpVerifyFromCert(s.certB64, s.data, s.signature));
        auto t3 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
        fromCert += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations()) * kRound;
    state.counters["ours_ns"] = NsPer(ours, n);
    state.counters["openssl_ns"] = NsPer(theirs, n);
    state.counters["openssl_from_cert_ns"] = NsPer(fromCert, n);
    state.counters["ratio"] = Ratio(ours, theirs);
    state.counters["ratio_from_cert"] = Ratio(ours, fromCert);
}

// ---- certificate decoding -------------------------------------------------------

int QntCertInfo(const Signer &s, CertRecord *record) {
    return QNT_GetCertInfo(s.certB64.c_str(), static_cast<unsigned short>(s.certB64.size()),
                           record);
}

void D2iX509(const Bytes &der) {
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(x);
    X509_free(x);
}

// Argument 0: the same certificate every call (the engine's parsed-certificate
// cache hits); 1: two certificates in turn (every call parses afresh).
const Signer *CertsFor(int alternate, int i) {
    return &GetSigner(alternate && (i & 1) ? 2048 : 1024);
}

void BM_QntGetCertInfo(benchmark::State &state) {
    const int alternate = static_cast<int>(state.range(0));
    auto record = std::make_unique<CertRecord>();
    int i = 0;
    for (auto _ : state) {
        if (QntCertInfo(*CertsFor(alternate, i++), record.get()) != 0)
            return state.SkipWithError("QNT_GetCertInfo failed");
        benchmark::ClobberMemory();
    }
}

void BM_D2iX509(benchmark::State &state) {
    const int alternate = static_cast<int>(state.range(0));
    int i = 0;
    for (auto _ : state) D2iX509(CertsFor(alternate, i++)->certDer);
}

void BM_CertInfoRatio(benchmark::State &state) {
    const int alternate = static_cast<int>(state.range(0));
    auto record = std::make_unique<CertRecord>();
    constexpr int kRound = 100;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            if (QntCertInfo(*CertsFor(alternate, i), record.get()) != 0)
                return state.SkipWithError("QNT_GetCertInfo failed");
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kRound; ++i) D2iX509(CertsFor(alternate, i)->certDer);
        auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations()) * kRound;
    state.counters["ours_ns"] = NsPer(ours, n);
    state.counters["openssl_ns"] = NsPer(theirs, n);
    state.counters["ratio"] = Ratio(ours, theirs);
}

BENCHMARK(BM_QntSignData)->Arg(1024)->Arg(2048);
BENCHMARK(BM_EvpSign)->Arg(1024)->Arg(2048);
BENCHMARK(BM_SignRatio)->Arg(1024)->Arg(2048);
BENCHMARK(BM_QntVerifySignData)->Arg(1024)->Arg(2048);
BENCHMARK(BM_EvpVerify)->Arg(1024)->Arg(2048);
BENCHMARK(BM_EvpVerifyFromCert)->Arg(1024)->Arg(2048);
BENCHMARK(BM_VerifyRatio)->Arg(1024)->Arg(2048);
BENCHMARK(BM_QntGetCertInfo)->Arg(0)->Arg(1);
BENCHMARK(BM_D2iX509)->Arg(0)->Arg(1);
BENCHMARK(BM_CertInfoRatio)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
