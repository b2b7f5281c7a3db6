// key_load_bench.cpp - QNT_LoadUserPrivateKey of a key held in the
// database, per second, and where its time goes.
//
// The program makes one temporary home (SQLite through the ODBC driver)
// with one user certificate and its RSA-1024 key, protected as the library
// protects keys. It measures:
//   BM_LoadUserPrivateKey  the whole load: connect, the two selects, base64
//                          decode, password digest and unprotect;
//   BM_DatabaseOnly        a bare connect and the loader's two selects
//                          through the same data source;
//   BM_UnprotectOnly       the engine's Crypt_Dec_Data_S of the stored key
//                          alone (with the password digest precomputed);
//   BM_LoadShares          the three side by side in one loop, reporting
//                          the counters "db_share" and "unprotect_share"
//                          (each part's time over the load's) and
//                          "loads_per_s".
// The unprotect is dominated by the engine's key derivation (PBKDF2,
// QNT_ENGINE_KDF_ITERATIONS, 40,000 by default), so expect it to be most
// of a load.
//
// A key check should open its key once. Two more cases show it, with the
// test authority's keys (tests/support) under its password:
//   BM_LoadDeviceKey       QNT_LoadUserPrivateKey of a key held on a key
//                          device (file 1 read through the media driver,
//                          opened, checked against the certificate by a
//                          trial signature);
//   BM_InstallPair         QNT_AddUserCertAndKey of an encryption and
//                          signing pair from a folder (the rows are removed
//                          again outside the timing);
//   BM_KeyCheckUnprotects  both beside the unprotect alone, reporting
//                          "unprotects_per_device_load" and
//                          "unprotects_per_pair_install", the time of each
//                          over one unprotect. A device load opens the key
//                          once, but the device module checks the slot
//                          password with a key derivation of its own, so
//                          expect 1 plus that check (about 1.7 on the
//                          reference machine; a second opening of the key
//                          would add 1); a pair installation opens each key
//                          once (about 2.4; opening each twice would add
//                          2).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "keys/devices.h"
#include "qnt.h"
#include "store/db.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kPassword[] = "bench-pw";

std::unique_ptr<qnt_test::TestDatabase> g_db;
std::string g_certId;
Bytes g_protected;   // the stored key's bytes
Bytes g_digest;      // digest algorithm 5 of the password
std::string g_deviceCertId;  // a certificate whose key lives on a key device
std::unique_ptr<qnt::test::ScratchDir> g_pairDir;  // a pair's certificate and key files
int g_lastFixedCertId = 0;   // rows up to this one stay; installed rows go again

[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "key_load_bench: %s\n", what);
    std::exit(1);
}

// Timed in process CPU time, so other work on the machine is not charged
// to whichever part happened to run.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// MakeStoredKey makes an RSA-1024 key and stores it protected under
// kPassword with a certificate row pointing at it.
void MakeStoredKey() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    if (!key) Die("cannot make an RSA key");
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                                 PKCS8_PRIV_KEY_INFO_free);
    unsigned char *der = nullptr;
    int derLength = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
    if (derLength <= 0) Die("cannot encode the key");
    Bytes plain(der, der + derLength);
    OPENSSL_clear_free(der, static_cast<std::size_t>(derLength));

    g_digest.resize(QNT_DIGEST_MAX);
    unsigned int digestLength = 0;
    if (QNT_Digest(reinterpret_cast<const unsigned char *>(kPassword), sizeof kPassword - 1, 5, g_digest.data(),
                   &digestLength) != 0)
        Die("QNT_Digest failed");
    g_digest.resize(digestLength);
    g_protected.resize(plain.size() + QNT_CIPHER_OVERHEAD);
    unsigned int protectedLength = 0;
    if (QNT_EncryptData(plain.data(), static_cast<unsigned int>(plain.size()), g_protected.data(), &protectedLength,
                        g_digest.data()) != 0)
        Die("QNT_EncryptData failed");
    g_protected.resize(protectedLength);
    std::string text(4 * ((g_protected.size() + 2) / 3) + 1, '\0');
    unsigned int textLength = 0;
    if (QNT_PEMEncode(g_protected.data(), protectedLength, &text[0], &textLength) != 0) Die("QNT_PEMEncode failed");
    text.resize(textLength);

    qnt_test::KeyRow keyRow;
    keyRow.storeMedium = 0;
    keyRow.storePath = "0";
    keyRow.pem = text;
    const int skid = g_db->InsertKey(keyRow);
    qnt_test::CertRow certRow;
    certRow.skid = skid;
    certRow.pem = std::string(1200, 'A');  // the loader reads it; its content does not matter here
    const int certId = g_db->InsertCert(certRow);
    if (skid < 0 || certId < 0) Die("cannot insert the rows");
    g_certId = std::to_string(certId);
}

// MakeDeviceKey puts the test authority's signing key, protected under the
// device password, on a key device of card type 2 (reader 1, port 1) and
// stores its certificate with a key row that names the device.
void MakeDeviceKey() {
    qnt::test::RegisterCard(2, "qntcardex.dll", "qntcspex.dll", 0);
    qnt::test::CreateDevice(1, 1, false);
    qnt::test::WriteDeviceFile(true, 1, 1, 1, qnt::kDeviceFileKey,
                               qnt::test::Protected("user-sign"));
    qnt_test::KeyRow keyRow;
    keyRow.storeMedium = static_cast<int>(qnt::test::MediumCode(2, 1));
    keyRow.storePath = "com1";
    keyRow.pem = "0";
    qnt_test::CertRow certRow;
    certRow.skid = g_db->InsertKey(keyRow);
    certRow.pem = qnt::test::GetTestCa().B64("user-sign");
    const int certId = g_db->InsertCert(certRow);
    if (certRow.skid < 0 || certId < 0) Die("cannot insert the device key rows");
    g_deviceCertId = std::to_string(certId);
    g_lastFixedCertId = certId;
}

// MakePairFiles writes the test authority's encryption and signing pair as
// the files an installation reads from a folder.
void MakePairFiles() {
    const qnt::test::TestCa &ca = qnt::test::GetTestCa();
    g_pairDir = std::make_unique<qnt::test::ScratchDir>();
    g_pairDir->Write("Usercryp.der", ca.Der("user-enc"));
    g_pairDir->Write("Usercryp.key", qnt::test::Protected("user-enc"));
    g_pairDir->Write("Usercert.der", ca.Der("user-sign"));
    g_pairDir->Write("Userkey.key", qnt::test::Protected("user-sign"));
}

int LoadDeviceKey() {
    char password[] = "12345678";
    return QNT_LoadUserPrivateKey(g_deviceCertId.c_str(), password);
}

int InstallPair() {
    const std::string cert = g_pairDir->path() + "/Usercert.der";
    const std::string key = g_pairDir->path() + "/Userkey.key";
    char password[] = "12345678";
    char name[QNT_NAME_SIZE] = {};
    int certId = 0;
    return QNT_AddUserCertAndKey(0, cert.c_str(), 0, 0, key.c_str(), password, 0, &certId, name);
}

// RemoveInstalledRows deletes what InstallPair added.
bool RemoveInstalledRows() {
    const qnt::SqlValue last = qnt::SqlValue::Int(g_lastFixedCertId);
    return g_db->Exec("delete from SKTbl where SKID in (select SKID from CertTbl where CertID > ?)",
                      {last}) &&
           g_db->Exec("delete from CertTbl where CertID > ?", {last});
}

int Load() {
    char password[sizeof kPassword];
    std::copy(kPassword, kPassword + sizeof kPassword, password);
    return QNT_LoadUserPrivateKey(g_certId.c_str(), password);
}

// DatabasePart is what the loader asks of the database: a connection and
// its two selects, with the columns read into buffers of the loader's sizes.
bool DatabasePart() {
    qnt::Connection conn;
    if (!conn.Connect().ok()) return false;
    int skid = 0;
    {
        qnt::Statement st(conn.dbc());
        if (!st.Run("select PEM, SKID from CertTbl where CertID=?", {qnt::SqlValue::IdText(g_certId.c_str())}) ||
            st.Fetch() != qnt::FetchResult::kRow)
            return false;
        char pem[3072];
        st.ReadText(1, pem, sizeof pem);
        skid = st.ReadInt(2);
        benchmark::DoNotOptimize(pem);
    }
    qnt::Statement st(conn.dbc());
    if (!st.Run("select StoreMedium,StorePath,Pem from SKTbl where SKID=?", {qnt::SqlValue::Int(skid)}) ||
        st.Fetch() != qnt::FetchResult::kRow)
        return false;
    int medium = st.ReadInt(1);
    char path[100], pem[2048];
    int length = 0;
    st.ReadText(2, path, sizeof path);
    st.ReadText(3, pem, sizeof pem, &length);
    benchmark::DoNotOptimize(medium);
    benchmark::DoNotOptimize(pem);
    return length > 8;
}

// UnprotectPart is the engine's Crypt_Dec_Data_S of the stored key
// through its engine operation, which adds only a lookup of the function.
bool UnprotectPart() {
    unsigned char plain[2048];
    std::uint32_t length = 0;
    const qnt::Status rc = qnt::EngineDecrypt(g_protected.data(), static_cast<std::uint32_t>(g_protected.size()),
                                              plain, sizeof plain, &length, g_digest.data());
    benchmark::DoNotOptimize(plain);
    return rc.ok() && length > 2 && plain[0] == 0x30 && plain[1] == 0x82;
}

void BM_LoadUserPrivateKey(benchmark::State &state) {
    for (auto _ : state)
        if (Load() != 0) state.SkipWithError("QNT_LoadUserPrivateKey failed");
    state.counters["loads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_DatabaseOnly(benchmark::State &state) {
    for (auto _ : state)
        if (!DatabasePart()) state.SkipWithError("the selects failed");
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UnprotectOnly(benchmark::State &state) {
    for (auto _ : state)
        if (!UnprotectPart()) state.SkipWithError("Crypt_Dec_Data_S failed");
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// BM_LoadShares alternates the three in one loop and reports each part's
// CPU time over the whole load's.
void BM_LoadShares(benchmark::State &state) {
    double load = 0, db = 0, unprotect = 0;
    for (auto _ : state) {
        double t0 = CpuSeconds();
        bool ok = Load() == 0;
        double t1 = CpuSeconds();
        ok = DatabasePart() && ok;
        double t2 = CpuSeconds();
        ok = UnprotectPart() && ok;
        double t3 = CpuSeconds();
        if (!ok) state.SkipWithError("a part failed");
        load += t1 - t0;
        db += t2 - t1;
        unprotect += t3 - t2;
    }
    if (load > 0) {
        state.counters["loads_per_s"] = static_cast<double>(state.iterations()) / load;
        state.counters["db_share"] = db / load;
        state.counters["unprotect_share"] = unprotect / load;
        state.counters["other_share"] = 1.0 - (db + unprotect) / load;
    }
}

void BM_LoadDeviceKey(benchmark::State &state) {
    for (auto _ : state)
        if (LoadDeviceKey() != 0) state.SkipWithError("the device key does not load");
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_InstallPair(benchmark::State &state) {
    for (auto _ : state) {
        if (InstallPair() != 0) state.SkipWithError("the pair does not install");
        state.PauseTiming();
        if (!RemoveInstalledRows()) state.SkipWithError("the installed rows stay");
        state.ResumeTiming();
    }
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// BM_KeyCheckUnprotects times a device key load and a pair installation
// against one unprotect, in process CPU time.
void BM_KeyCheckUnprotects(benchmark::State &state) {
    double device = 0, install = 0, unprotect = 0;
    for (auto _ : state) {
        double t0 = CpuSeconds();
        bool ok = LoadDeviceKey() == 0;
        double t1 = CpuSeconds();
        ok = InstallPair() == 0 && ok;
        double t2 = CpuSeconds();
        ok = UnprotectPart() && ok;
        double t3 = CpuSeconds();
        ok = RemoveInstalledRows() && ok;
        if (!ok) state.SkipWithError("a part failed");
        device += t1 - t0;
        install += t2 - t1;
        unprotect += t3 - t2;
    }
    if (unprotect > 0) {
        state.counters["unprotects_per_device_load"] = device / unprotect;
        state.counters["unprotects_per_pair_install"] = install / unprotect;
    }
}

BENCHMARK(BM_LoadUserPrivateKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnprotectOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadShares)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDeviceKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyCheckUnprotects)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    qnt::test::UseBuiltModules();
    std::string error;
    g_db = qnt_test::TestDatabase::Create(qnt_test::Backend::kSqlite, &error);
    if (!g_db) {
        std::fprintf(stderr, "cannot make the test database: %s\n", error.c_str());
        return 1;
    }
    if (QNT_InitEnvironment() != 0) Die("QNT_InitEnvironment failed");
    if (!qnt::test::GetTestCa().ok()) Die("cannot make the test authority");
    MakeStoredKey();
    if (int rc = Load(); rc != 0) {
        std::fprintf(stderr, "load: %#x\n", static_cast<unsigned>(rc));
        Die("the stored key does not load");
    }
    MakeDeviceKey();
    MakePairFiles();
    if (LoadDeviceKey() != 0) Die("the device key does not load");
    if (InstallPair() != 0 || !RemoveInstalledRows()) Die("the pair does not install");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QNT_ClearUserPrivateKey();
    g_pairDir.reset();
    g_db.reset();
    return 0;
}
