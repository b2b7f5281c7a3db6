// key_kinds_test.cpp - every key kind through every key path, on SQLite
// and PostgreSQL, over the real engine, the device modules and the
// openssl command line.
//
// openssl makes a self-signed certificate and key of each kind (RSA 1024,
// 2048, 3072 and 4096 bits, EC on P-256 and P-384). Each kind the key
// column holds goes through: installing from files and from text, wrong
// passwords (the same code for every kind), loading, QNT_SignData checked
// by `openssl dgst -verify`, envelopes for RSA recipients, the password
// change, the export and its re-installation. RSA-3072 and EC-P384 keys
// live on a key device; keys too large for where they go (RSA-3072 in the
// key column, RSA-4096 anywhere) are refused whole with QNT_E_FORMAT. The
// tool protects and installs RSA-2048 and EC-P256 keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "keys/devices.h"
#include "keys/protect.h"
#include "qnt.h"
#include "qnt/engine.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::B64;
using qnt::test::CreateDevice;
using qnt::test::Loaded;
using qnt::test::MediumCode;
using qnt::test::RegisterCard;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using qnt::test::WriteDeviceFile;

constexpr const char *kPassword = "pw-12345";
constexpr const char *kNewPassword = "new-pw-9";
constexpr const char *kWrongPassword = "wrong-pw";

// Kind is one key kind, the openssl -newkey arguments that make it, and
// where its protected key fits: the key column (one line of base64 of at
// most 2047 characters) and the 2048-byte plain key buffer.
struct Kind {
    const char *name;
    const char *newkey;
    bool column;
    bool plain;
};

const Kind kKinds[] = {
    {"RSA-1024", "rsa:1024", true, true},
    {"RSA-2048", "rsa:2048", true, true},
    {"RSA-3072", "rsa:3072", false, true},
    {"RSA-4096", "rsa:4096", false, false},
    {"EC-P256", "ec -pkeyopt ec_paramgen_curve:P-256", true, true},
    {"EC-P384", "ec -pkeyopt ec_paramgen_curve:P-384", true, true},
};

bool IsRsa(const Kind &kind) { return std::string(kind.name).rfind("RSA", 0) == 0; }

std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

class KeyKindsTest : public qnt::test::KeyDbTest {
  protected:
    // The keys and certificates of every kind, made once for the program:
    // NAME.pem (key), NAME.der (PKCS#8 DER), NAME.crt.der, NAME.pub.pem.
    static void SetUpTestSuite() {
        KeyDbTest::SetUpTestSuite();
        keys_ = new ScratchDir();
        std::string cmds = "set -e; cd " + ShellQuote(keys_->path());
        for (const Kind &k : kKinds) {
            const std::string n = k.name;
            cmds += "; openssl req -x509 -newkey " + std::string(k.newkey) + " -nodes -keyout " + n +
                    ".pem -out " + n + ".crt.pem -subj '/O=QNT Test/CN=Kind " + n +
                    "' -days 30 -sha256 2>/dev/null"
                    "; openssl pkcs8 -topk8 -nocrypt -in " + n + ".pem -outform DER -out " + n + ".der" +
                    "; openssl x509 -in " + n + ".crt.pem -outform DER -out " + n + ".crt.der" +
                    "; openssl x509 -in " + n + ".crt.pem -pubkey -noout > " + n + ".pub.pem";
        }
        int status = -1;
        RunCommand(cmds, &status);
        ASSERT_EQ(status, 0) << "openssl could not make the keys";
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    static Bytes KeyDer(const Kind &k) { return keys_->Read(std::string(k.name) + ".der"); }
    static Bytes CertDer(const Kind &k) { return keys_->Read(std::string(k.name) + ".crt.der"); }
    static std::string KeyPath(const Kind &k, const char *suffix) {
        return keys_->path() + "/" + k.name + suffix;
    }

    // ProtectKey is |plain| protected under |password| as the library stores it.
    static Bytes ProtectKey(const Bytes &plain, std::string password) {
        Bytes out(plain.size() + QNT_CIPHER_OVERHEAD);
        std::uint32_t length = 0;
        EXPECT_EQ(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), &password[0],
                               out.data(), static_cast<std::uint32_t>(out.size()), &length)
                      .code(),
                  0);
        out.resize(length);
        return out;
    }

    // FilesOf writes Usercert.der and Userkey.key for |k| into |dir| and
    // gives the two paths.
    static std::pair<std::string, std::string> FilesOf(const ScratchDir &dir, const Kind &k,
                                                       const Bytes &protectedKey) {
        return {dir.Write("Usercert.der", CertDer(k)), dir.Write("Userkey.key", protectedKey)};
    }

    // Install is QNT_AddUserCertAndKey; |*certId| gets the CertID.
    static int Install(int medium, const std::string &cert, const std::string &key,
                       const std::string &password, int *certId = nullptr) {
        std::string pw = password;
        char name[QNT_NAME_SIZE] = {};
        int id = 0;
        const int rc = QNT_AddUserCertAndKey(medium, cert.c_str(), 0, medium, key.c_str(), pw.data(),
                                             0, &id, name);
        if (certId != nullptr) *certId = id - 10000;
        return rc;
    }

    static int Load(int certId, const std::string &password) {
        std::string pw = password;
        return QNT_LoadUserPrivateKey(std::to_string(certId).c_str(), pw.data());
    }

    static int ChangePassword(int certId, const std::string &oldPassword,
                              const std::string &newPassword) {
        std::string o = oldPassword, n = newPassword;
        return QNT_ChangePasswd(certId, o.data(), n.data());
    }

    int Rows(const char *table) { return db().QueryInt(std::string("select count(*) from ") + table); }

    // ExpectSignsAsOpenSslVerifies signs with the loaded key through
    // QNT_SignData and has `openssl dgst -verify` check the signature with
    // the certificate's public key; QNT_VerifySignData agrees.
    void ExpectSignsAsOpenSslVerifies(const Kind &k, const ScratchDir &dir) {
        const std::string text = std::string("signed with ") + k.name;
        const Bytes data(text.begin(), text.end());
        Bytes signature(QNT_SIGNATURE_MAX);
        unsigned int length = 0;
        ASSERT_EQ(QNT_SignData(data.data(), static_cast<unsigned int>(data.size()), QNT_ALG_SHA256,
                               signature.data(), &length),
                  0);
        signature.resize(length);
        const std::string dataPath = dir.Write("data.bin", data);
        const std::string sigPath = dir.Write("data.sig", signature);
        int status = -1;
        const std::string out =
            RunCommand("openssl dgst -sha256 -verify " + ShellQuote(KeyPath(k, ".pub.pem")) +
                           " -signature " + ShellQuote(sigPath) + " " + ShellQuote(dataPath) + " 2>&1",
                       &status);
        EXPECT_EQ(status, 0) << out;
        const std::string certText = B64(CertDer(k));
        EXPECT_EQ(QNT_VerifySignData(data.data(), static_cast<unsigned int>(data.size()),
                                     QNT_ALG_SHA256, signature.data(), length, certText.c_str(),
                                     static_cast<unsigned short>(certText.size())),
                  0);
    }

    // ExpectEnvelopeOpens seals data for the certificate and opens it with
    // the loaded key (RSA recipients).
    void ExpectEnvelopeOpens(const Kind &k) {
        const std::string certText = B64(CertDer(k));
        const Bytes data(300, 0x5A);
        Bytes sealed(data.size() + QNT_ENVELOPE_OVERHEAD);
        unsigned int sealedLength = 0;
        ASSERT_EQ(QNT_Envelope(1, data.data(), static_cast<unsigned int>(data.size()), sealed.data(),
                               &sealedLength, certText.c_str(),
                               static_cast<unsigned short>(certText.size())),
                  0);
        Bytes opened(sealedLength);
        unsigned int openedLength = 0;
        ASSERT_EQ(QNT_Envelope(2, sealed.data(), sealedLength, opened.data(), &openedLength,
                               certText.c_str(), static_cast<unsigned short>(certText.size())),
                  0);
        opened.resize(openedLength);
        EXPECT_EQ(opened, data);
    }

    // ExpectUses loads row |certId| under |password| and uses the key.
    void ExpectUses(const Kind &k, int certId, const std::string &password, const ScratchDir &dir) {
        ASSERT_EQ(Load(certId, password), 0);
        EXPECT_EQ(Loaded(), KeyDer(k));
        ExpectSignsAsOpenSslVerifies(k, dir);
        if (IsRsa(k)) ExpectEnvelopeOpens(k);
        QNT_ClearUserPrivateKey();
    }

    static ScratchDir *keys_;
};

ScratchDir *KeyKindsTest::keys_ = nullptr;

// Files, wrong passwords, loading, signing, envelopes, the password
// change, the export and the export installed again, then the text form.
TEST_P(KeyKindsTest, EveryKindTheKeyColumnHoldsGoesThroughTheDatabasePaths) {
    for (const Kind &k : kKinds) {
        if (!k.column) continue;
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        ScratchDir dir;
        const Bytes protectedKey = ProtectKey(KeyDer(k), kPassword);
        const auto files = FilesOf(dir, k, protectedKey);

        // A wrong password is the same result for every kind.
        EXPECT_EQ(Install(0, files.first, files.second, kWrongPassword), QNT_E_BAD_KEY);
        EXPECT_EQ(Rows("CertTbl"), 0);
        int certId = 0;
        ASSERT_EQ(Install(0, files.first, files.second, kPassword, &certId), 0);
        EXPECT_EQ(Load(certId, kWrongPassword), QNT_E_BAD_KEY);
        ExpectUses(k, certId, kPassword, dir);
        // The self certificate's loader, by unique identifier, as well.
        std::string pw = kPassword;
        const std::string uniqueId =
            db().QueryText("select UniqueID from CertTbl where CertID=?", {qnt::SqlValue::Int(certId)});
        ASSERT_EQ(QNT_LoadPrivateKey(uniqueId.c_str(), pw.data()), 0);
        EXPECT_EQ(Loaded(), KeyDer(k));
        QNT_ClearUserPrivateKey();

        EXPECT_EQ(ChangePassword(certId, kWrongPassword, kNewPassword), QNT_E_BAD_KEY);
        ASSERT_EQ(ChangePassword(certId, kPassword, kNewPassword), 0);
        EXPECT_EQ(Load(certId, kPassword), QNT_E_BAD_KEY);
        ExpectUses(k, certId, kNewPassword, dir);

        // The exported key installs again under its password.
        ScratchDir out;
        const std::string exported = out.path() + "/Userkey.key";
        const std::string id = std::to_string(certId);
        EXPECT_EQ(QNT_ExportPrivateKey(id.c_str(), exported.c_str(), kPassword), QNT_E_BAD_KEY);
        ASSERT_EQ(QNT_ExportPrivateKey(id.c_str(), exported.c_str(), kNewPassword), 0);
        ASSERT_EQ(QNT_DeleteCertificate(id.c_str(), 1), 0);
        const std::string cert = out.Write("Usercert.der", CertDer(k));
        ASSERT_EQ(Install(0, cert, exported, kNewPassword, &certId), 0);
        ExpectUses(k, certId, kNewPassword, dir);

        // The text form: PEM text of the certificate and of the key.
        ASSERT_EQ(QNT_DeleteCertificate(std::to_string(certId).c_str(), 1), 0);
        EXPECT_EQ(Install(1, B64(CertDer(k)), B64(protectedKey), kWrongPassword), QNT_E_BAD_KEY);
        ASSERT_EQ(Install(1, B64(CertDer(k)), B64(protectedKey), kPassword, &certId), 0);
        EXPECT_EQ(db().QueryText("select Pem from SKTbl"), B64(protectedKey));
        ExpectUses(k, certId, kPassword, dir);
    }
}

// A key too large for the key column (RSA-3072) or for the plain buffer
// (RSA-4096) is refused whole, whatever the password, and leaves no row.
TEST_P(KeyKindsTest, KeysTooLargeForTheColumnAreRefusedWhole) {
    for (const Kind &k : kKinds) {
        if (k.column) continue;
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        const Bytes protectedKey = ProtectKey(KeyDer(k), kPassword);
        const auto files = FilesOf(dir, k, protectedKey);
        for (const char *password : {kPassword, kWrongPassword}) {
            EXPECT_EQ(Install(0, files.first, files.second, password), QNT_E_FORMAT);
            EXPECT_EQ(Install(1, B64(CertDer(k)), B64(protectedKey), password), QNT_E_FORMAT);
        }
        EXPECT_EQ(Rows("CertTbl"), 0);
        EXPECT_EQ(Rows("SKTbl"), 0);
    }
}

// A key text longer than callers can read back, put into the key column
// by another program, is refused by the loader, the password change and
// the export instead of being used cut; the row stays as it was.
TEST_P(KeyKindsTest, KeyTextLongerThanTheColumnIsNotUsedCut) {
    const Kind &k = kKinds[2];  // RSA-3072
    ASSERT_FALSE(k.column);
    const std::string keyText = B64(ProtectKey(KeyDer(k), kPassword));
    ASSERT_GT(keyText.size(), static_cast<std::size_t>(QNT_KEY_PEM_SIZE - 1));
    qnt_test::KeyRow key;
    key.storePath = "0";
    key.pem = keyText;
    qnt_test::CertRow cert;
    cert.skid = db().InsertKey(key);
    cert.pem = B64(CertDer(k));
    const int certId = db().InsertCert(cert);
    ASSERT_GT(certId, 0);
    EXPECT_EQ(Load(certId, kPassword), QNT_E_FORMAT);
    EXPECT_TRUE(Loaded().empty());
    EXPECT_EQ(ChangePassword(certId, kPassword, kNewPassword), QNT_E_FORMAT);
    EXPECT_EQ(db().QueryText("select Pem from SKTbl"), keyText);
    ScratchDir dir;
    const std::string exported = dir.path() + "/Userkey.key";
    EXPECT_EQ(QNT_ExportPrivateKey(std::to_string(certId).c_str(), exported.c_str(), kPassword),
              QNT_E_FORMAT);
    EXPECT_TRUE(dir.Read("Userkey.key").empty());
}

// A key file named by a key row (the older loader, by unique identifier)
// is bounded only by the plain key buffer: RSA-3072 loads, RSA-4096 is
// refused as too large rather than as a wrong password.
TEST_P(KeyKindsTest, KeyFilesOfTheOlderLoaderUpToThePlainBuffer) {
    ScratchDir dir;
    for (const Kind &k : {kKinds[2], kKinds[3], kKinds[5]}) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        qnt_test::KeyRow key;
        key.storeMedium = 1;
        key.storePath = dir.Write(std::string(k.name) + ".key", ProtectKey(KeyDer(k), kPassword));
        key.pem = "0";
        qnt_test::CertRow cert;
        cert.uniqueId = std::string("UID-") + k.name;
        cert.skid = db().InsertKey(key);
        cert.pem = B64(CertDer(k));
        ASSERT_GT(db().InsertCert(cert), 0);
        // A wrong password is a wrong password, whatever the key's size.
        std::string wrong = kWrongPassword, right = kPassword;
        EXPECT_EQ(QNT_LoadPrivateKey(cert.uniqueId.c_str(), wrong.data()), QNT_E_BAD_KEY);
        if (!k.plain) {
            EXPECT_EQ(QNT_LoadPrivateKey(cert.uniqueId.c_str(), right.data()), QNT_E_FORMAT);
            EXPECT_TRUE(Loaded().empty());
            continue;
        }
        ASSERT_EQ(QNT_LoadPrivateKey(cert.uniqueId.c_str(), right.data()), 0);
        EXPECT_EQ(Loaded(), KeyDer(k));
        ExpectSignsAsOpenSslVerifies(k, dir);
        QNT_ClearUserPrivateKey();
    }
}

// Keys on a key device are bounded by the device file (2048 bytes), so
// RSA-3072 keys live there; EC-P384 too. Install, load, sign, change the
// password of key and device, load again.
TEST_P(KeyKindsTest, DeviceKeysOfEveryKindTheDeviceFileHolds) {
    const int card = 2;
    RegisterCard(card, "qntcardex.dll", "qntcspex.dll", 0);
    std::uint16_t reader = 1;
    for (const Kind &k : {kKinds[2], kKinds[5]}) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        ScratchDir dir;
        ++reader;  // a fresh device for each kind
        const int code = static_cast<int>(MediumCode(card, reader));
        CreateDevice(2, reader, false);
        const Bytes protectedKey = ProtectKey(KeyDer(k), qnt::test::kKeyPassword);
        ASSERT_LE(protectedKey.size(), static_cast<std::size_t>(QNT_DEVICE_FILE_MAX));
        WriteDeviceFile(true, 2, reader, 1, qnt::kDeviceFileCertificate, CertDer(k));
        WriteDeviceFile(true, 2, reader, 1, qnt::kDeviceFileKey, protectedKey);

        EXPECT_EQ(Install(code, "com2", "com2", kWrongPassword), QNT_E_BAD_KEY);
        int certId = 0;
        ASSERT_EQ(Install(code, "com2", "com2", qnt::test::kKeyPassword, &certId), 0);
        ExpectUses(k, certId, qnt::test::kKeyPassword, dir);
        ASSERT_EQ(ChangePassword(certId, qnt::test::kKeyPassword, kNewPassword), 0);
        EXPECT_NE(Load(certId, qnt::test::kKeyPassword), 0);
        ExpectUses(k, certId, kNewPassword, dir);
    }
}

// `qnt key protect` makes key files that `qnt install` installs, without
// a warning, for the kinds a certificate authority hands out most; an
// RSA-3072 key file is refused by the installation with the reason.
TEST_P(KeyKindsTest, ToolProtectsAndInstallsRsa2048AndEcP256) {
    for (const Kind &k : {kKinds[1], kKinds[4]}) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        const std::string cert = dir.Write("Usercert.der", CertDer(k));
        const std::string key = dir.path() + "/Userkey.key";
        const std::string tool = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt ";
        const std::string err = ShellQuote(dir.path() + "/err.txt");
        int status = -1;
        RunCommand(tool + "key protect --in " + ShellQuote(KeyPath(k, ".pem")) + " --form binary --out " +
                       ShellQuote(key) + " --password " + kPassword + " 2>" + err,
                   &status);
        ASSERT_EQ(status, 0) << Str(dir.Read("err.txt"));
        EXPECT_EQ(Str(dir.Read("err.txt")), "");
        const std::string out = RunCommand(tool + "install --cert " + ShellQuote(cert) + " --key " +
                                               ShellQuote(key) + " --password " + kPassword +
                                               " --json 2>" + err,
                                           &status);
        ASSERT_EQ(status, 0) << Str(dir.Read("err.txt"));
        const int certId = db().QueryInt("select CertID from CertTbl where CertType=1");
        EXPECT_NE(out.find("\"certId\":" + std::to_string(certId)), std::string::npos) << out;
        ExpectUses(k, certId, kPassword, dir);
        ASSERT_EQ(QNT_DeleteCertificate(std::to_string(certId).c_str(), 1), 0);
    }

    // An RSA-3072 key file protects, but the database cannot hold it: the
    // installation says so and stores nothing.
    const Kind &large = kKinds[2];
    ScratchDir dir;
    const std::string cert = dir.Write("Usercert.der", CertDer(large));
    const std::string key = dir.path() + "/Userkey.key";
    const std::string tool = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt ";
    const std::string err = ShellQuote(dir.path() + "/err.txt");
    int status = -1;
    RunCommand(tool + "key protect --in " + ShellQuote(KeyPath(large, ".pem")) +
                   " --form binary --out " + ShellQuote(key) + " --password " + kPassword + " 2>" + err,
               &status);
    ASSERT_EQ(status, 0) << Str(dir.Read("err.txt"));
    RunCommand(tool + "install --cert " + ShellQuote(cert) + " --key " + ShellQuote(key) +
                   " --password " + kPassword + " 2>" + err,
               &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(Str(dir.Read("err.txt")).find("too large for the database"), std::string::npos)
        << "[" << Str(dir.Read("err.txt")) << "]";
    EXPECT_EQ(Rows("CertTbl"), 0);
}

QNT_INSTANTIATE_DB_TEST(KeyKindsTest);

}  // namespace
