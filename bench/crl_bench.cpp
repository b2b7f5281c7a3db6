// The revocation check against a cached CRL of 100,000 entries, first
// (the CRL is read and indexed) and repeated (answered from the index),
// beside OpenSSL on the same CRL: X509_CRL_get0_by_serial on a CRL already
// parsed, and parsing plus that lookup (what a check without a kept index
// has to do each time). The check runs through QNT_VerifyCertByCRL on a
// SQLite home with the CRL in CrlTbl and its issuer in the chain table, so
// it also pays for reading the cached text and the issuer lookup; the
// index lookup alone is measured beside X509_CRL_get0_by_serial.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "store/crl_cache.h"
#include "support/crl_authority.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"
#include "verify/crl_index.h"

namespace {

using qnt::test::Bytes;

constexpr int kEntries = 100000;
constexpr char kUrl[] = "http://127.0.0.1:9/bench.crl";  // never fetched: the cache answers

struct Fixture {
    std::unique_ptr<qnt_test::TestDatabase> db;
    std::unique_ptr<qnt::test::CrlAuthority> ca;
    Bytes crl;
    Bytes cert;  // serial listed near the end of the CRL
    bool ok = false;

    Fixture() {
        qnt::test::UseBuiltModules();
        std::string why;
        db = qnt_test::TestDatabase::Create(qnt_test::Backend::kSqlite, &why);
        if (!db || QNT_InitEnvironment() != 0) {
            std::fprintf(stderr, "crl_bench: no database or engine: %s\n", why.c_str());
            return;
        }
        ca = std::make_unique<qnt::test::CrlAuthority>("CRL Bench CA");
        std::vector<std::string> revoked;
        for (int i = 0; i < kEntries; ++i) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", 0x100000 + 5 * i);
            revoked.emplace_back(hex);
        }
        crl = ca->Crl(revoked);
        char last[16];
        std::snprintf(last, sizeof last, "%X", 0x100000 + 5 * (kEntries - 10));
        cert = ca->Issue(last, {{"2.5.29.31", qnt::test::DistributionPointsDer({kUrl})}});
        qnt_test::ChainRow issuer;
        issuer.pem = qnt::test::Base64Of(ca->Cert());
        ok = db->InsertChainCert(issuer) > 0 &&
             qnt::CrlCacheInsert(kUrl, qnt::test::Base64Of(crl)).ok();
    }
};

Fixture &Shared() {
    static Fixture *f = new Fixture;
    return *f;
}

int Check(const Fixture &f) {
    return QNT_VerifyCertByCRL(f.cert.data(), static_cast<unsigned short>(f.cert.size()), 0);
}

void BM_CrlCheckFirst(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) return state.SkipWithError("fixture failed");
    for (auto _ : state) {
        qnt::CrlIndexClear();
        if (Check(f) != -1) return state.SkipWithError("wrong verdict");
    }
}

void BM_CrlCheckRepeated(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) return state.SkipWithError("fixture failed");
    Check(f);
    for (auto _ : state) {
        if (Check(f) != -1) return state.SkipWithError("wrong verdict");
    }
}

// The index alone: the serial text looked up in the facts of a CRL read
// before - the step the repeated check uses in place of a walk.
void BM_CrlIndexLookup(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) return state.SkipWithError("fixture failed");
    auto facts = qnt::CrlFactsOf(f.crl.data(), static_cast<std::uint32_t>(f.crl.size()));
    if (!facts.ok()) return state.SkipWithError("CRL not read");
    char serial[16];
    std::snprintf(serial, sizeof serial, "%X", 0x100000 + 5 * (kEntries - 10));
    const std::string text = serial;
    for (auto _ : state) {
        if (qnt::CrlFactsLookup(**facts, text) != 1) return state.SkipWithError("not found");
    }
}

struct CrlFree {
    void operator()(X509_CRL *c) const { X509_CRL_free(c); }
};

ASN1_INTEGER *SerialOfCert(const Bytes &cert) {
    const unsigned char *p = cert.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    ASN1_INTEGER *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x));
    X509_free(x);
    return serial;
}

void BM_OpenSslLookup(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) return state.SkipWithError("fixture failed");
    const unsigned char *p = f.crl.data();
    std::unique_ptr<X509_CRL, CrlFree> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(f.crl.size())));
    ASN1_INTEGER *serial = SerialOfCert(f.cert);
    X509_REVOKED *entry = nullptr;
    X509_CRL_get0_by_serial(crl.get(), &entry, serial);  // sorts the entries once
    for (auto _ : state) {
        if (X509_CRL_get0_by_serial(crl.get(), &entry, serial) != 1) {
            return state.SkipWithError("not found");
        }
        benchmark::DoNotOptimize(entry);
    }
    ASN1_INTEGER_free(serial);
}

void BM_OpenSslParseAndLookup(benchmark::State &state) {
    Fixture &f = Shared();
    if (!f.ok) return state.SkipWithError("fixture failed");
    ASN1_INTEGER *serial = SerialOfCert(f.cert);
    for (auto _ : state) {
        const unsigned char *p = f.crl.data();
        std::unique_ptr<X509_CRL, CrlFree> crl(
            d2i_X509_CRL(nullptr, &p, static_cast<long>(f.crl.size())));
        X509_REVOKED *entry = nullptr;
        if (X509_CRL_get0_by_serial(crl.get(), &entry, serial) != 1) {
            return state.SkipWithError("not found");
        }
    }
    ASN1_INTEGER_free(serial);
}

BENCHMARK(BM_CrlCheckFirst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CrlCheckRepeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrlIndexLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslParseAndLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
