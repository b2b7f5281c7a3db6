// key_loader_test.cpp - loading and clearing the user's private key over
// the real engine, the real device modules and the certificate database on
// SQLite and PostgreSQL: keys held as text in the database, key files,
// devices of both driver generations, on-card devices checked through
// their CSP library, export mode, the driver result mapping and the
// clearing exports.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt/device.h"
#include "keys/devices.h"
#include "keys/loader.h"
#include "keys/protect.h"
#include "platform/module.h"
#include "qnt.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::LoadMode;
using qnt::test::B64;
using qnt::test::CreateDevice;
using qnt::test::DeviceModule;
using qnt::test::GenerateDeviceKey;
using qnt::test::GetTestCa;
using qnt::test::Loaded;
using qnt::test::MediumCode;
using qnt::test::Protected;
using qnt::test::RegisterCard;
using qnt::test::ResetKeyState;
using qnt::test::WriteDeviceFile;
using qnt_test::Backend;
using qnt_test::CertRow;
using qnt_test::KeyRow;

const char *const kPassword = qnt::test::kKeyPassword;
const char *const kWrongPassword = "87654321";

// AllZero reports whether all n bytes at p are zero. For n of 0 it returns true, because
// std::all_of holds on an empty range.
bool AllZero(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// NoKeyLoaded: length 0 and every byte of the buffer wiped.
bool NoKeyLoaded() {
    // Every test that expects a load to succeed protects its key with kPassword through Protected.
    // kWrongPassword is only ever used where the expected result is QNT_E_BAD_KEY.
    return qnt::LoadedPrivateKey().length == 0 &&
           AllZero(qnt::LoadedPrivateKey().der, qnt::kLoadedKeyCapacity);
}

// The password is copied into a mutable string because QNT_LoadUserPrivateKey takes a non-const
// char* and writes into it: it cuts the text after eight characters. The certificate id is passed
// as decimal text.
int LoadUser(int certId, const std::string &password) {
    std::string pw = password;
    return QNT_LoadUserPrivateKey(std::to_string(certId).c_str(), pw.data());
}

// ---- key devices ----------------------------------------------------------

void SetDeviceOption(std::uint16_t port, std::uint16_t reader, const char *name,
                     const char *value) {
    // The option is set through the QntDevice_SetOption export of qntcardex.dll on the device at
    // port and reader. The tests pass "export_forbidden" or "fail" with "version" or "other". The
    // ASSERTs inside this void helper end only the helper, not the calling test.
    DeviceModule admin("qntcardex.dll");
    auto set = admin.Fn<QntDevice_SetOption_fn>("QntDevice_SetOption");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set(port, reader, name, value), 0);
}

// WriteDeviceKey puts |bytes| into file 1 of |slot|.
void WriteDeviceKey(bool ex, std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                    const Bytes &bytes) {
    // ex must match the driver generation of the Card lib registered for the card type, so that
    // the loader can read what is written here.
    WriteDeviceFile(ex, port, reader, slot, qnt::kDeviceFileKey, bytes);
}

// ---- the loaders over the database ---------------------------------------

class KeyLoaderTest : public qnt::test::KeyDbTest {
  protected:
    // AddCert stores certificate |certName| with a key row; returns its
    // CertID.
    int AddCert(const KeyRow &key, const std::string &certName = "user-sign",
                const std::string &uniqueId = "UID-1") {
        // The key row is inserted first so that its SKID links the certificate to it. EXPECT_GT
        // does not stop the helper, so a failed key insert still inserts the certificate with that
        // SKID.
        CertRow cert;
        cert.pem = GetTestCa().B64(certName);
        cert.uniqueId = uniqueId;
        cert.skid = db().InsertKey(key);
        EXPECT_GT(cert.skid, 0);
        return db().InsertCert(cert);
    }
    int AddDatabaseKey(const std::string &password = kPassword,
                       const std::string &uniqueId = "UID-1") {
        KeyRow key;
        // The Pem holds a full protected key, which is longer than eight characters. The loader
        // therefore takes it as key text, and the StorePath of "0" is never read as a medium.
        key.storePath = "0";
        key.pem = B64(Protected("user-sign", password));
        return AddCert(key, "user-sign", uniqueId);
    }
};

TEST_P(KeyLoaderTest, DatabaseKeyLoadsSignsAndAWrongPasswordLeavesNoKey) {
    int id = AddDatabaseKey();
    ASSERT_EQ(LoadUser(id, kPassword), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
    // onCardDevice stays 0 when the key bytes themselves are loaded into memory. It becomes
    // non-zero only for a checked on-card device.
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);

    // The loaded key signs, and the certificate verifies the signature.
    const unsigned char data[] = "data to sign";
    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int sigLength = 0;
    // Signing and verifying are given the same selector, 3. The verifier receives the
    // certificate's Base64 text and its length, narrowed to unsigned short.
    ASSERT_EQ(QNT_SignData(data, sizeof data, 3, sig, &sigLength), 0);
    std::string certPem = GetTestCa().B64("user-sign");
    EXPECT_EQ(QNT_VerifySignData(data, sizeof data, 3, sig, sigLength, certPem.c_str(),
                                 static_cast<unsigned short>(certPem.size())),
              0);

    // A wrong password fails and takes the previously loaded key away.
    EXPECT_EQ(LoadUser(id, kWrongPassword), QNT_E_BAD_KEY);
    // The first, successful load put a key in memory. The failed load must wipe it, not just leave
    // it in place.
    EXPECT_TRUE(NoKeyLoaded());
}

// The key is protected with "abcdefgh". A ten-character password still opens it because only the
// first eight characters are used. The call also cuts the caller's buffer to those eight
// characters.
TEST_P(KeyLoaderTest, OnlyTheFirstEightPasswordCharactersCountAndTheCallersTextIsCut) {
    int id = AddDatabaseKey("abcdefgh");
    char password[] = "abcdefghij";
    ASSERT_EQ(QNT_LoadUserPrivateKey(std::to_string(id).c_str(), password), 0);
    EXPECT_STREQ(password, "abcdefgh");
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
}

// A Pem of at most eight characters is not taken as a key, so the medium decides. Nine or more
// characters are decoded as a key, whatever the medium says. With "!!!!!!!!!" that decoding fails
// as QNT_E_BAD_KEY, and the unconfigured medium is never tried.
TEST_P(KeyLoaderTest, PemLengthDecidesBetweenKeyTextAndMedium) {
    // Card type 9 is not configured: a loader sent to its medium finds no
    // library.
    const std::uint32_t unconfigured = MediumCode(9, 0);
    struct Case {
        const char *what;
        std::string pem;
        std::uint32_t medium;
        int expected;
    } cases[] = {
        {"8 characters go to the medium", "AAAAAAAA", unconfigured, QNT_E_LIBRARY_LOAD},
        {"9 characters are a key, not base64", "!!!!!!!!!", unconfigured, QNT_E_BAD_KEY},
        {"medium 0 with a short Pem has no key", "0", 0, QNT_E_BAD_KEY},
        {"a key text wins over the medium", B64(Protected("user-sign", kPassword)), unconfigured,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeyRow key;
        key.storeMedium = static_cast<int>(c.medium);
        key.storePath = "com1";
        key.pem = c.pem;
        EXPECT_EQ(LoadUser(AddCert(key), kPassword), c.expected);
        // Each case inserts its own certificate and key row. A successful load is the only way
        // Loaded() becomes non-empty.
        EXPECT_EQ(Loaded().empty(), c.expected != 0);
    }
}

TEST_P(KeyLoaderTest, MissingRowsSkidZeroAndHostileIdentifiers) {
    // SKID 0: no key, success, nothing loaded -- and a key loaded before
    // for another certificate does not stay behind to sign for this one.
    ASSERT_EQ(LoadUser(AddDatabaseKey(), kPassword), 0);
    ASSERT_FALSE(NoKeyLoaded());
    CertRow noKey;
    noKey.skid = 0;
    // A certificate with SKID 0 has no key. Loading it succeeds but wipes the key loaded for the
    // earlier certificate.
    int id = db().InsertCert(noKey);
    EXPECT_EQ(LoadUser(id, kPassword), 0);
    EXPECT_TRUE(NoKeyLoaded());

    CertRow danglingKey;
    danglingKey.skid = 4242;
    // A SKID that points at no key row gives the same QNT_E_CERT_NOT_FOUND as a CertID with no
    // certificate row. id + 100 is taken to be an id that was never inserted.
    EXPECT_EQ(LoadUser(db().InsertCert(danglingKey), kPassword), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(LoadUser(id + 100, kPassword), QNT_E_CERT_NOT_FOUND);

    // Identifiers reach the database as bound values only.
    int keyed = AddDatabaseKey();
    char pw[] = "12345678";
    // "N or 1=1" is sent as a bound value and fails as QNT_E_DATABASE instead of matching rows.
    // The quoted unique identifier simply matches no certificate.
    std::string injected = std::to_string(keyed) + " or 1=1";
    EXPECT_EQ(QNT_LoadUserPrivateKey(injected.c_str(), pw), QNT_E_DATABASE);
    EXPECT_EQ(QNT_LoadPrivateKey("x' or '1'='1", pw), QNT_E_CERT_NOT_FOUND);
    // Nothing was loaded since the SKID 0 load, and neither hostile call loads a key.
    EXPECT_TRUE(NoKeyLoaded());

    // A null identifier or null password is refused with QNT_E_PARAM by both loaders, before any
    // lookup.
    EXPECT_EQ(QNT_LoadUserPrivateKey(nullptr, pw), QNT_E_PARAM);
    EXPECT_EQ(QNT_LoadUserPrivateKey("1", nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_LoadPrivateKey(nullptr, pw), QNT_E_PARAM);
    EXPECT_EQ(QNT_LoadPrivateKey("UID-1", nullptr), QNT_E_PARAM);
}

TEST_P(KeyLoaderTest, ExportModeReturnsADatabaseKeyInTheCallersBuffer) {
    int id = AddDatabaseKey(kPassword, "UID-EXPORT");
    // The buffer is 32 bytes larger than kPlainKeyCapacity and filled with 0xA5. The tail check
    // then proves that export writes nothing past kPlainKeyCapacity.
    Bytes buffer(qnt::kPlainKeyCapacity + 32, 0xA5);
    std::uint32_t length = 0;
    char pw[] = "12345678";
    ASSERT_EQ(qnt::LoadKeyByCertId(std::to_string(id).c_str(), pw, buffer.data(), &length,
                                   LoadMode::kExport).code(),
              0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), GetTestCa().KeyDer("user-sign"));
    EXPECT_TRUE(std::all_of(buffer.begin() + qnt::kPlainKeyCapacity, buffer.end(),
                            [](unsigned char c) { return c == 0xA5; }));
    // Export mode hands the key only to the caller. The key buffer shared by the signing calls
    // stays wiped.
    EXPECT_TRUE(NoKeyLoaded());  // the global key is not touched

    length = 0;
    ASSERT_EQ(
        qnt::LoadKeyByUniqueId("UID-EXPORT", pw, buffer.data(), &length, LoadMode::kExport).code(),
        0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), GetTestCa().KeyDer("user-sign"));

    // A failed export leaves the caller's buffer wiped.
    char wrong[] = "87654321";
    // A failed export sets length to 0 and zeroes the first kPlainKeyCapacity bytes of the
    // caller's buffer, even though the previous call had filled them with a key.
    EXPECT_EQ(qnt::LoadKeyByCertId(std::to_string(id).c_str(), wrong, buffer.data(), &length,
                                   LoadMode::kExport).code(),
              QNT_E_BAD_KEY);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(AllZero(buffer.data(), qnt::kPlainKeyCapacity));
}

TEST_P(KeyLoaderTest, OlderLoaderReadsKeyTextAndKeyFiles) {
    AddDatabaseKey(kPassword, "UID-TEXT");
    char pw[] = "12345678";
    // QNT_LoadPrivateKey looks the certificate up by unique identifier, not by CertID.
    ASSERT_EQ(QNT_LoadPrivateKey("UID-TEXT", pw), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));

    qnt::test::ScratchDir dir;
    std::string keyFile = dir.Write("Userkey.key", Protected("user-enc", kPassword));
    // 0x10000 is 65536 bytes, one byte over the 65535 limit that the "file longer" case tests.
    std::string bigFile = dir.Write("big.key", Bytes(0x10000, 0x30));
    // A key file whose path is exactly the 99 characters a StorePath read
    // keeps: a longer StorePath beginning with it must not open it.
    std::string cutName(99 - dir.path().size() - 1, 'k');
    std::string cutFile = dir.Write(cutName, Protected("user-enc", kPassword));
    ASSERT_EQ(cutFile.size(), 99u);
    struct Case {
        const char *what;
        int storeMedium;
        std::string storePath;
        std::string pem;
        int expected;
    } cases[] = {
        {"key file", 1, keyFile, "0", 0},
        {"an 8-character Pem is not a key", 1, keyFile, "AAAAAAAA", 0},
        {"reader and slot bits do not matter for a key file", 0x10201, keyFile, "0", 0},
        {"99-character path", 1, cutFile, "0", 0},
        {"missing file", 1, dir.path() + "/none.key", "0", QNT_E_CERT_FILE_IO},
        {"file longer than 65535 bytes", 1, bigFile, "0", QNT_E_CERT_FILE_IO},
        {"path longer than 99 characters", 1, cutFile + ".old", "0", QNT_E_CERT_FILE_IO},
        {"medium 0", 0, keyFile, "0", QNT_E_UNSUPPORTED_DEVICE},
        {"medium 6", 6, "com1", "0", QNT_E_UNSUPPORTED_DEVICE},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeyRow key;
        key.storeMedium = c.storeMedium;
        key.storePath = c.storePath;
        key.pem = c.pem;
        // Each case needs its own unique identifier, because the older loader finds its
        // certificate by that identifier.
        std::string uid = "UID-FILE-" + std::to_string(n++);
        AddCert(key, "user-enc", uid);
        char password[] = "12345678";
        EXPECT_EQ(QNT_LoadPrivateKey(uid.c_str(), password), c.expected);
        // After a failed case, NoKeyLoaded shows that the key left by the previous successful case
        // was wiped too.
        if (c.expected == 0) {
            EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-enc"));
        } else {
            EXPECT_TRUE(NoKeyLoaded());
        }
    }

    // Only self certificates (CertType 1) are found by unique identifier.
    CertRow other;
    other.certType = 5;
    other.uniqueId = "UID-TYPE5";
    // The type-5 certificate does have a key row, so QNT_E_CERT_NOT_FOUND comes only from the
    // CertType filter.
    other.skid = db().InsertKey(KeyRow{});
    db().InsertCert(other);
    EXPECT_EQ(QNT_LoadPrivateKey("UID-TYPE5", pw), QNT_E_CERT_NOT_FOUND);
}

TEST_P(KeyLoaderTest, OlderLoaderReadsDevicesThroughTheCspLibraryAndHonoursTheExportFlag) {
    // Older loader: "CSP lib" with MediaRead only, port from "COM1", slot 1.
    RegisterCard(2, "qntcardex.dll", "qntcsp.dll", 0);
    const std::uint16_t reader = 3;
    CreateDevice(1, reader, false);
    WriteDeviceKey(false, 1, reader, 1, Protected("user-sign", kPassword));
    KeyRow key;
    key.storeMedium = static_cast<int>(MediumCode(2, reader));
    key.storePath = "COM1";
    key.pem = "0";
    AddCert(key, "user-sign", "UID-DEV");

    char pw[] = "12345678";
    ASSERT_EQ(QNT_LoadPrivateKey("UID-DEV", pw), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));

    Bytes buffer(qnt::kPlainKeyCapacity);
    std::uint32_t length = 0;
    ASSERT_EQ(
        qnt::LoadKeyByUniqueId("UID-DEV", pw, buffer.data(), &length, LoadMode::kExport).code(),
        0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), GetTestCa().KeyDer("user-sign"));

    // With export_forbidden set, export fails and sets length to 0. A load for use on the next
    // call still succeeds.
    SetDeviceOption(1, reader, "export_forbidden", "1");
    EXPECT_EQ(
        qnt::LoadKeyByUniqueId("UID-DEV", pw, buffer.data(), &length, LoadMode::kExport).code(),
        QNT_E_KEY_NOT_EXPORTABLE);
    EXPECT_EQ(length, 0u);
    // Loading for use is still allowed.
    ASSERT_EQ(QNT_LoadPrivateKey("UID-DEV", pw), 0);

    char wrong[] = "87654321";
    EXPECT_EQ(QNT_LoadPrivateKey("UID-DEV", wrong), QNT_E_BAD_KEY);
    EXPECT_TRUE(NoKeyLoaded());
    // The "fail" option set to "version" makes the driver's failure come back as
    // QNT_E_DRIVER_VERSION.
    SetDeviceOption(1, reader, "fail", "version");
    EXPECT_EQ(QNT_LoadPrivateKey("UID-DEV", pw), QNT_E_DRIVER_VERSION);

    // Only MediaRead serves here: a "CSP lib" with just MediaReadEx is a
    // missing library.
    RegisterCard(3, "qntcard.dll", "qntcardex.dll", 0);
    key.storeMedium = static_cast<int>(MediumCode(3, reader));
    AddCert(key, "user-sign", "UID-EXONLY");
    EXPECT_EQ(QNT_LoadPrivateKey("UID-EXONLY", pw), QNT_E_LIBRARY_LOAD);
}

// Media driver generations: the "Card lib" of the card type and how the
// test writes the key.
struct Generation {
    const char *cardLib;
    bool ex;
};

class DeviceKeyTest : public KeyLoaderTest {};

TEST_P(DeviceKeyTest, DeviceKeysOfBothGenerationsLoadAndFailingReadsMap) {
    for (const Generation &g : {Generation{"qntcard.dll", false}, Generation{"qntcardex.dll", true}}) {
        SCOPED_TRACE(g.cardLib);
        // Each generation gets its own card type and reader, so the second iteration does not
        // reuse the first one's registration or device.
        const int card = g.ex ? 3 : 4;
        const std::uint16_t reader = g.ex ? 2 : 1;
        // The Ex generation addresses slot 2 (slot offset 1); the base one
        // always means slot 1.
        const int slotOffset = g.ex ? 1 : 0;
        RegisterCard(card, g.cardLib, "qntcspex.dll", 0);
        CreateDevice(2, reader, false);
        WriteDeviceKey(g.ex, 2, reader, slotOffset + 1, Protected("user-sign", kPassword));

        // All three rows share the unique identifier "UID", which does no harm because they are
        // loaded by CertID.
        auto add = [&](const std::string &certName, const char *port) {
            KeyRow key;
            key.storeMedium = static_cast<int>(MediumCode(card, reader, slotOffset));
            key.storePath = port;
            key.pem = "0";
            return AddCert(key, certName, "UID");
        };
        int good = add("user-sign", "com2");
        // "COM2" reaches the same device as "com2": this certificate fails with a key mismatch,
        // not with medium I/O.
        int otherCert = add("user-enc", "COM2");
        int noDevice = add("user-sign", "com1");

        ASSERT_EQ(LoadUser(good, kPassword), 0);
        EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
        EXPECT_EQ(qnt::Device().port, 2);
        EXPECT_EQ(qnt::Device().reader, reader);
        EXPECT_EQ(qnt::Device().keySlot, static_cast<std::uint32_t>(slotOffset + 1));

        EXPECT_EQ(LoadUser(good, kWrongPassword), QNT_E_BAD_KEY);
        EXPECT_TRUE(NoKeyLoaded());
        // The device holds the user-sign key, but this certificate is user-enc. The mismatch is
        // refused, and the key is wiped.
        EXPECT_EQ(LoadUser(otherCert, kPassword), QNT_E_KEY_MISMATCH);
        EXPECT_TRUE(NoKeyLoaded());
        EXPECT_EQ(LoadUser(noDevice, kPassword), QNT_E_MEDIUM_IO);

        Bytes buffer(qnt::kPlainKeyCapacity);
        std::uint32_t length = 0;
        char pw[] = "12345678";
        // The export is refused here even though no export_forbidden option was set on this
        // device.
        EXPECT_EQ(qnt::LoadKeyByCertId(std::to_string(good).c_str(), pw, buffer.data(), &length,
                                       LoadMode::kExport).code(),
                  QNT_E_KEY_NOT_EXPORTABLE);

        // "version" maps to QNT_E_DRIVER_VERSION. Any other failure, here "other", maps to
        // QNT_E_MEDIUM_IO and leaves no key loaded.
        SetDeviceOption(2, reader, "fail", "version");
        EXPECT_EQ(LoadUser(good, kPassword), QNT_E_DRIVER_VERSION);
        SetDeviceOption(2, reader, "fail", "other");
        EXPECT_EQ(LoadUser(good, kPassword), QNT_E_MEDIUM_IO);
        EXPECT_TRUE(NoKeyLoaded());
    }
}

// On-card devices: the "CSP lib" of each generation, and where its device
// sits (the base CSP_Init always means reader 0).
struct CspCase {
    const char *cspLib;
    std::uint16_t reader;
    std::uint16_t port;
    const char *portName;
};

TEST_P(DeviceKeyTest, OnCardDeviceChecksThePasswordAndKeepsIt) {
    for (const CspCase &c : {CspCase{"qntcspex.dll", 2, 2, "com2"}, CspCase{"qntcsp.dll", 0, 1, "COM1"}}) {
        SCOPED_TRACE(c.cspLib);
        // The state is reset at the top of each iteration, because a successful iteration leaves
        // the card password set. The next iteration's wrong-password check expects an empty
        // password.
        ResetKeyState();
        const int card = c.reader == 0 ? 5 : 6;
        RegisterCard(card, "qntcardex.dll", c.cspLib, 1);
        CreateDevice(c.port, c.reader, true);
        KeyRow key;
        key.storeMedium = static_cast<int>(MediumCode(card, c.reader));
        key.storePath = c.portName;
        key.pem = "0";
        int id = AddCert(key);

        EXPECT_EQ(LoadUser(id, kWrongPassword), QNT_E_BAD_KEY);
        // A password the device refuses is not kept.
        EXPECT_STREQ(qnt::CardPassword(), "");
        // Longer than the device password room: refused before the device.
        EXPECT_EQ(LoadUser(id, "123456789012"), QNT_E_PARAM);

        ASSERT_EQ(LoadUser(id, kPassword), 0);
        EXPECT_STREQ(qnt::CardPassword(), kPassword);
        EXPECT_EQ(qnt::Device().onCardDevice, static_cast<std::uint32_t>(card));
        // An on-card device keeps only the password and its card type in onCardDevice. No key
        // bytes are loaded into memory.
        EXPECT_TRUE(NoKeyLoaded());

        Bytes buffer(qnt::kPlainKeyCapacity);
        std::uint32_t length = 0;
        char pw[] = "12345678";
        EXPECT_EQ(qnt::LoadKeyByCertId(std::to_string(id).c_str(), pw, buffer.data(), &length,
                                       LoadMode::kExport).code(),
                  QNT_E_KEY_NOT_EXPORTABLE);
    }
}

// Every test in both suites runs once on SQLite and once on PostgreSQL, with each run named by
// BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, KeyLoaderTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qnt_test::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, DeviceKeyTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qnt_test::BackendName);

// ---- on-card identifiers and clearing (no database) ------------------------

class OnCardIdTest : public ::testing::Test {
  protected:
    // The built modules and the test CA are set up once for the whole suite, not once per test.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
    }
    // Key state is reset both after the environment is set up and before it is cleared. This way
    // no password or key passes from one test to the next.
    void SetUp() override {
        ASSERT_EQ(QNT_InitEnvironment(), 0);
        ResetKeyState();
    }
    void TearDown() override {
        ResetKeyState();
        QNT_ClearEnvironment();
    }
    // home_ is constructed before SetUp runs and destroyed after TearDown returns.
    qnt_test::TempHome home_;
};

TEST_F(OnCardIdTest, BareIdentifierSelectsMediumZeroOnPortOne) {
    // port is preset to 7 so that the test can see the bare identifier set port 1, reader 0 and
    // slot 1, even though the load itself fails.
    qnt::Device().port = 7;
    char pw[] = "12345678";
    // Medium 0 names no card type, so there is no library to load.
    EXPECT_EQ(QNT_LoadUserPrivateKey("EXTINITCARD", pw), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(qnt::Device().port, 1);
    EXPECT_EQ(qnt::Device().reader, 0u);
    EXPECT_EQ(qnt::Device().keySlot, 1u);
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);
}

TEST_F(OnCardIdTest, IdentifierReadsADeviceKeyWithoutCertificate) {
    RegisterCard(1, "qntcardex.dll", "qntcspex.dll", 0);
    CreateDevice(2, 4, false);
    WriteDeviceKey(true, 2, 4, 1, Protected("user-enc", kPassword));
    // The identifier is "EXTINITCARD", then the decimal medium code, a space and the port number.
    // Port 2 matches the device created on port 2, reader 4.
    std::string id = "EXTINITCARD" + std::to_string(MediumCode(1, 4)) + " 2";
    char pw[] = "12345678";
    ASSERT_EQ(QNT_LoadUserPrivateKey(id.c_str(), pw), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-enc"));

    char wrong[] = "87654321";
    EXPECT_EQ(QNT_LoadUserPrivateKey(id.c_str(), wrong), QNT_E_BAD_KEY);
    EXPECT_TRUE(NoKeyLoaded());
    // Without a port the identifier means port 1, where there is no device.
    std::string noPort = "EXTINITCARD" + std::to_string(MediumCode(1, 4));
    // The port falls back to 1, where no device exists, so the read fails as medium I/O.
    EXPECT_EQ(QNT_LoadUserPrivateKey(noPort.c_str(), pw), QNT_E_MEDIUM_IO);
    EXPECT_EQ(qnt::Device().port, 1);
}

// VerifiesWith checks an RSA PKCS#1 v1.5 SHA-256 signature with OpenSSL.
bool VerifiesWith(const Bytes &rsaPublicKey, const unsigned char *data, std::size_t length,
                  const unsigned char *sig, std::size_t sigLength) {
    // d2i_PublicKey advances p and returns null when the DER does not parse. EVP_MD_CTX_free
    // accepts null, so a failed allocation is freed without harm.
    const unsigned char *p = rsaPublicKey.data();
    EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaPublicKey.size()));
    if (key == nullptr) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr &&
              EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, sigLength, data, length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(OnCardIdTest, CheckedDeviceSignsOnceAndClearingTakesThePasswordAway) {
    RegisterCard(1, "qntcardex.dll", "qntcspex.dll", 1);
    CreateDevice(1, 3, true);
    // GenerateDeviceKey returns the DER public key of the key made inside the device. An empty
    // result means no key was made.
    Bytes pub = GenerateDeviceKey(1, 3);
    ASSERT_FALSE(pub.empty());
    std::string id = "EXTINITCARD" + std::to_string(MediumCode(1, 3)) + " 1";
    char pw[] = "12345678";
    ASSERT_EQ(QNT_LoadUserPrivateKey(id.c_str(), pw), 0);
    EXPECT_STREQ(qnt::CardPassword(), kPassword);
    EXPECT_EQ(qnt::Device().onCardDevice, 1u);
    EXPECT_TRUE(NoKeyLoaded());

    // The next signature is made by the device's own key.
    const unsigned char data[] = "signed inside the device";
    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int sigLength = 0;
    // The signature verifies only against the device's public key. After signing, onCardDevice is
    // back to 0, so one check serves one signature.
    ASSERT_EQ(QNT_SignData(data, sizeof data, 3, sig, &sigLength), 0);
    EXPECT_TRUE(VerifiesWith(pub, data, sizeof data, sig, sigLength));
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);

    // Checked again, then cleared: the device refuses the wiped password.
    ASSERT_EQ(QNT_LoadUserPrivateKey(id.c_str(), pw), 0);
    Bytes key = GetTestCa().KeyDer("user-sign");
    // A key is also placed in memory, so the clearing call can be seen wiping both the card
    // password and the key bytes.
    ASSERT_TRUE(qnt::SetLoadedPrivateKey(key.data(), key.size()));
    EXPECT_EQ(QNT_ClearUserPrivateKey(), 0);
    EXPECT_TRUE(AllZero(qnt::CardPassword(), qnt::kCardPasswordSize));
    EXPECT_TRUE(AllZero(qnt::LoadedPrivateKey().der, qnt::kLoadedKeyCapacity));
    // Signing fails after clearing, because no key is in memory and the card password is gone.
    EXPECT_NE(QNT_SignData(data, sizeof data, 3, sig, &sigLength), 0);
}

TEST_F(OnCardIdTest, ClearPrivateKeyWipesAllBytesAndKeepsTheLength) {
    Bytes key = GetTestCa().KeyDer("user-sign");
    ASSERT_TRUE(qnt::SetLoadedPrivateKey(key.data(), key.size()));
    qnt::SetCardPassword("secret");
    // Unlike QNT_ClearUserPrivateKey, QNT_clearPrivateKey zeroes the key bytes but keeps the
    // recorded length, and it leaves the card password in place.
    EXPECT_EQ(QNT_clearPrivateKey(), 0);
    EXPECT_TRUE(AllZero(qnt::LoadedPrivateKey().der, qnt::kLoadedKeyCapacity));
    EXPECT_EQ(qnt::LoadedPrivateKey().length, key.size());
    EXPECT_STREQ(qnt::CardPassword(), "secret");
}

}  // namespace
