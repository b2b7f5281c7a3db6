// key_adduser_test.cpp - installing user certificates with their keys over
// the real engine, the real device modules and the certificate database on
// SQLite and PostgreSQL: a pair of the test authority from a folder, from
// PEM text and from key devices of both driver generations, an on-card
// device checked by a trial signature, the single-certificate fallback,
// the failures of each pass (which must leave no row behind), the
// installation without keys and the key row lookups.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt/device.h"
#include "keys/devices.h"
#include "keys/keyrows.h"
#include "keys/protect.h"
#include "platform/module.h"
#include "qnt.h"
#include "store/usercerts.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::B64;
using qnt::test::CreateDevice;
using qnt::test::GenerateDeviceKey;
using qnt::test::GetTestCa;
using qnt::test::Loaded;
using qnt::test::MediumCode;
using qnt::test::Protected;
using qnt::test::RegisterCard;
using qnt::test::ScratchDir;
using qnt::test::WriteDeviceFile;
using qnt_test::Backend;

const char *const kPassword = qnt::test::kKeyPassword;
const char *const kWrongPassword = "87654321";
const char *const kUserName = "Zhang San";

// ---- certificates for device keys ------------------------------------------

// IssueCertificate issues a certificate for |subjectKey| from the
// authority's intermediate with OpenSSL, valid from |fromSeconds| to
// |toSeconds| around now.
Bytes IssueCertificate(EVP_PKEY *subjectKey, long fromSeconds, long toSeconds) {
    Bytes caKeyDer = GetTestCa().KeyDer("inter");
    const unsigned char *p = caKeyDer.data();
    EVP_PKEY *caKey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(caKeyDer.size()));
    Bytes caDer = GetTestCa().Der("inter");
    p = caDer.data();
    X509 *ca = d2i_X509(nullptr, &p, static_cast<long>(caDer.size()));
    X509 *cert = X509_new();
    Bytes out;
    if (subjectKey != nullptr && caKey != nullptr && ca != nullptr && cert != nullptr) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x0C0D);
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Card Holder"), -1, -1,
                                   0);
        X509_gmtime_adj(X509_getm_notBefore(cert), fromSeconds);
        X509_gmtime_adj(X509_getm_notAfter(cert), toSeconds);
        X509_set_pubkey(cert, subjectKey);
        if (X509_sign(cert, caKey, EVP_sha256()) > 0) {
            int length = i2d_X509(cert, nullptr);
            out.resize(static_cast<std::size_t>(length));
            unsigned char *q = out.data();
            i2d_X509(cert, &q);
        }
    }
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return out;
}

// CertificateFor issues a certificate valid now for |rsaPublicKey|
// (RSAPublicKey DER).
Bytes CertificateFor(const Bytes &rsaPublicKey) {
    const unsigned char *p = rsaPublicKey.data();
    EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaPublicKey.size()));
    Bytes out = IssueCertificate(key, -3600, 86400L * 30);
    EVP_PKEY_free(key);
    return out;
}

// ---- the fixture ----------------------------------------------------------------

struct Outcome {
    int rc = -1;
    int certId = 0;
    std::string userName;
};

// Row is what the database holds about one certificate and its key.
struct Row {
    int type = -1;
    int skid = 0;
    int rootCertId = 0;
    int parentCertId = 0;
    std::string uniqueId;
    std::string userName;
    std::string status;
    std::string pem;
    int storeMedium = 0;
    std::string storePath;
    std::string keyPem;
};

class AddUserTest : public qnt::test::KeyDbTest {
  protected:
    Outcome Add(int certMedium, const std::string &certPath, int keyMedium,
                const std::string &keyPath, const std::string &password = kPassword,
                int issuerId = 0) {
        Outcome out;
        std::string pw = password;
        char name[QNT_NAME_SIZE] = {};
        out.rc = QNT_AddUserCertAndKey(certMedium, certPath.c_str(), 0, keyMedium,
                                       keyPath.c_str(), pw.data(), issuerId, &out.certId, name);
        out.userName = name;
        return out;
    }

    int Count(const char *table) {
        return db().QueryInt(std::string("select count(*) from ") + table);
    }
    void ExpectNoRows() {
        EXPECT_EQ(Count("CertTbl"), 0);
        EXPECT_EQ(Count("SKTbl"), 0);
        EXPECT_EQ(Count("cspKeyStore"), 0);
    }

    Row ReadRow(int certId) {
        Row row;
        auto id = qnt::SqlValue::Int(certId);
        auto text = [&](const char *column) {
            return db().QueryText(std::string("select ") + column + " from CertTbl where CertID=?",
                                  {id});
        };
        auto number = [&](const char *column) {
            return db().QueryInt(std::string("select ") + column + " from CertTbl where CertID=?",
                                 {id});
        };
        row.type = number("CertType");
        row.skid = number("SKID");
        row.rootCertId = number("RootCertID");
        row.parentCertId = number("ParentCertID");
        row.uniqueId = text("UniqueID");
        row.userName = text("UserName");
        row.status = text("Status");
        row.pem = text("PEM");
        auto skid = qnt::SqlValue::Int(row.skid);
        row.storeMedium = db().QueryInt("select StoreMedium from SKTbl where SKID=?", {skid});
        row.storePath = db().QueryText("select StorePath from SKTbl where SKID=?", {skid});
        row.keyPem = db().QueryText("select Pem from SKTbl where SKID=?", {skid});
        return row;
    }

    // RowOfType is the CertID of the only row of |type|.
    int RowOfType(int type) {
        return db().QueryInt("select CertID from CertTbl where CertType=?",
                             {qnt::SqlValue::Int(type)});
    }

    // ExpectLoads checks that row |certId| gives the authority's key |name|.
    void ExpectLoads(int certId, const std::string &name) {
        std::string pw = kPassword;
        ASSERT_EQ(QNT_LoadUserPrivateKey(std::to_string(certId).c_str(), pw.data()), 0);
        EXPECT_EQ(Loaded(), GetTestCa().KeyDer(name));
        QNT_ClearUserPrivateKey();
    }

    // PairFolder writes the four files of a pair, with the key files
    // given (defaults: the right keys under kPassword).
    void WritePair(const ScratchDir &dir, const Bytes &encKey, const Bytes &signKey) {
        dir.Write("Usercryp.der", GetTestCa().Der("user-enc"));
        dir.Write("Usercert.der", GetTestCa().Der("user-sign"));
        dir.Write("Usercryp.key", encKey);
        dir.Write("Userkey.key", signKey);
    }

    // Reject makes the database refuse inserts into |table| whose |column|
    // equals |value|: a stand-in for a statement that fails half-way.
    void Reject(const std::string &table, const std::string &column, int value) {
        const std::string when = "NEW." + column + " = " + std::to_string(value);
        if (db().backend() == Backend::kSqlite) {
            ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON " + table +
                                  " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'rejected'); END"));
        } else {
            ASSERT_TRUE(db().Exec(
                "CREATE FUNCTION qnt_reject() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                "'rejected'; END $$ LANGUAGE plpgsql"));
            ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON " + table +
                                  " FOR EACH ROW WHEN (" + when + ") EXECUTE FUNCTION qnt_reject()"));
        }
    }
};

// ---- files ------------------------------------------------------------------------

TEST_P(AddUserTest, PairFromAFolderInstallsBothRowsLinkedAndLoadable) {
    // The names on disk differ in case from the paths given, and the
    // separator may be either '/' or '\'.
    for (const char *separator : {"/", "\\"}) {
        SCOPED_TRACE(separator);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        ScratchDir dir;
        WritePair(dir, Protected("user-enc"), Protected("user-sign"));
        const std::string certPath = dir.path() + separator + "usercryp.der";
        const std::string keyPath = dir.path() + separator + "USERCRYP.KEY";
        Outcome out = Add(0, certPath, 0, keyPath, "12345678abc", 7);
        ASSERT_EQ(out.rc, 0);
        EXPECT_EQ(out.userName, kUserName);
        EXPECT_EQ(Count("CertTbl"), 2);
        EXPECT_EQ(Count("SKTbl"), 2);

        const int signId = out.certId - 10000;
        const int encId = RowOfType(5);
        Row sign = ReadRow(signId);
        Row enc = ReadRow(encId);
        EXPECT_EQ(sign.type, 1);
        EXPECT_EQ(sign.rootCertId, encId);
        EXPECT_EQ(sign.parentCertId, 7);
        EXPECT_EQ(sign.uniqueId, "A1B");
        EXPECT_EQ(sign.userName, kUserName);
        EXPECT_EQ(sign.status, "00000011");
        EXPECT_EQ(sign.pem, GetTestCa().B64("user-sign"));
        EXPECT_EQ(sign.storeMedium, 0);
        EXPECT_EQ(sign.storePath, keyPath);
        EXPECT_EQ(enc.rootCertId, 0);
        EXPECT_EQ(enc.uniqueId, "A1C");
        EXPECT_EQ(enc.pem, GetTestCa().B64("user-enc"));
        EXPECT_EQ(enc.storePath, dir.path() + separator + "Usercryp.key");
        ExpectLoads(signId, "user-sign");
        ExpectLoads(encId, "user-enc");
    }
}

TEST_P(AddUserTest, SingleCertificateFolders) {
    struct Case {
        const char *what;
        const char *certFile;
        const char *keyFile;
        const char *certPath;
        const char *keyPath;
    } cases[] = {
        // Only the encryption file names: the first pass installs them,
        // the second finds no signing files and makes them the single
        // certificate.
        {"usercryp files only", "usercryp.der", "usercryp.key", "\\usercryp.der",
         "\\usercryp.key"},
        // Other names: the first pass finds no Usercryp.der, the second
        // reads the paths as given.
        {"files of their own names", "user.der", "user.key", "/user.der", "/user.key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        ScratchDir dir;
        dir.Write(c.certFile, GetTestCa().Der("user-enc"));
        dir.Write(c.keyFile, Protected("user-enc"));
        const std::string keyPath = dir.path() + c.keyPath;
        Outcome out = Add(0, dir.path() + c.certPath, 0, keyPath);
        ASSERT_EQ(out.rc, 0);
        EXPECT_EQ(Count("CertTbl"), 1);
        EXPECT_EQ(Count("SKTbl"), 1);
        Row row = ReadRow(out.certId - 10000);
        EXPECT_EQ(row.type, 1);
        EXPECT_EQ(row.rootCertId, 0);
        EXPECT_EQ(row.uniqueId, "A1C");
        EXPECT_EQ(row.status, "01000011");
        EXPECT_EQ(row.storePath, keyPath);
        ExpectLoads(out.certId - 10000, "user-enc");
    }
}

TEST_P(AddUserTest, FailuresOfEitherPassLeaveNoRowBehind) {
    struct Case {
        const char *what;
        Bytes encKey;
        Bytes signKey;
        const char *certName;  // certificate path's last component
        int expected;
    } cases[] = {
        {"first pass, wrong password", Protected("user-enc", kWrongPassword),
         Protected("user-sign"), "usercryp.der", QNT_E_INSTALL_BAD_KEY},
        {"first pass, foreign key", Protected("user-sign"), Protected("user-sign"),
         "usercryp.der", QNT_E_INSTALL_MISMATCH},
        {"second pass, wrong password", Protected("user-enc"),
         Protected("user-sign", kWrongPassword), "usercryp.der", QNT_E_BAD_KEY},
        {"second pass, foreign key", Protected("user-enc"), Protected("user-enc"),
         "usercryp.der", QNT_E_KEY_MISMATCH},
        // The encryption certificate is in, the signing file is missing.
        {"second pass, missing certificate file", Protected("user-enc"), Protected("user-sign"),
         "missing.der", QNT_E_CERT_FILE_IO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        WritePair(dir, c.encKey, c.signKey);
        Outcome out = Add(0, dir.path() + "/" + c.certName, 0, dir.path() + "/usercryp.key");
        EXPECT_EQ(out.rc, c.expected);
        EXPECT_EQ(out.certId, 0);
        ExpectNoRows();
    }
}

// A certificate that does not decode is reported as such (QNT_E_FORMAT),
// not as a key that does not match it, whichever medium it comes from and
// even when the key beside it is good.
TEST_P(AddUserTest, CertificateThatDoesNotDecodeIsAFormatError) {
    const Bytes der = GetTestCa().Der("user-sign");
    const Bytes truncated(der.begin(), der.begin() + der.size() / 2);
    const std::string garbage = "not base64!";
    struct Bad {
        const char *what;
        Bytes file;            // the certificate file's bytes
        std::string pemText;   // the same as PEM text
    } bads[] = {
        {"empty", {}, ""},
        {"one byte", {0x30}, B64({0x30})},
        {"truncated DER", truncated, B64(truncated)},
        {"not base64", Bytes(garbage.begin(), garbage.end()), garbage},
    };
    for (const Bad &bad : bads) {
        SCOPED_TRACE(bad.what);
        // A single certificate from a file, beside its good key.
        ScratchDir single;
        single.Write("user.der", bad.file);
        single.Write("user.key", Protected("user-sign"));
        EXPECT_EQ(Add(0, single.path() + "/user.der", 0, single.path() + "/user.key").rc,
                  QNT_E_FORMAT);
        // The encryption certificate of a pair, the rest of it good.
        ScratchDir pair;
        WritePair(pair, Protected("user-enc"), Protected("user-sign"));
        pair.Write("Usercryp.der", bad.file);
        EXPECT_EQ(Add(0, pair.path() + "/usercryp.der", 0, pair.path() + "/usercryp.key").rc,
                  QNT_E_FORMAT);
        // PEM text with a good key text.
        EXPECT_EQ(Add(1, bad.pemText, 1, B64(Protected("user-sign"))).rc, QNT_E_FORMAT);
        ExpectNoRows();
    }
}

TEST_P(AddUserTest, FailingSigningInsertTakesTheEncryptionRowsWithIt) {
    Reject("CertTbl", "CertType", 1);
    ScratchDir dir;
    WritePair(dir, Protected("user-enc"), Protected("user-sign"));
    Outcome out = Add(0, dir.path() + "/usercryp.der", 0, dir.path() + "/usercryp.key");
    EXPECT_EQ(out.rc, QNT_E_DATABASE);
    ExpectNoRows();
}

TEST_P(AddUserTest, FailingEncryptionInsertLeavesTheSigningCertificateAlone) {
    Reject("CertTbl", "CertType", 5);
    ScratchDir dir;
    WritePair(dir, Protected("user-enc"), Protected("user-sign"));
    Outcome out = Add(0, dir.path() + "/usercryp.der", 0, dir.path() + "/usercryp.key");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(Count("CertTbl"), 1);
    EXPECT_EQ(Count("SKTbl"), 1);  // the first pass's key row went with its certificate
    Row row = ReadRow(out.certId - 10000);
    EXPECT_EQ(row.type, 1);
    EXPECT_EQ(row.rootCertId, 0);
    ExpectLoads(out.certId - 10000, "user-sign");
}

// ---- PEM text -----------------------------------------------------------------------

TEST_P(AddUserTest, PemTextInstallsOneSigningRowWithTheKeyText) {
    const std::string keyText = B64(Protected("user-sign"));
    Outcome out = Add(1, GetTestCa().B64("user-sign"), 1, keyText);
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(Count("CertTbl"), 1);
    Row row = ReadRow(out.certId - 10000);
    EXPECT_EQ(row.type, 1);
    EXPECT_EQ(row.storeMedium, 0);
    EXPECT_EQ(row.storePath, "0");
    EXPECT_EQ(row.keyPem, keyText);
    ExpectLoads(out.certId - 10000, "user-sign");

    // The key row lookups find it by SKID and by unique identifier.
    char pem[QNT_KEY_PEM_SIZE];
    char path[QNT_STORE_PATH_SIZE];
    int length = 0;
    int medium = -1;
    EXPECT_EQ(qnt::KeyRecordGet(row.skid, pem, &length, &medium, path).code(), 0);
    EXPECT_EQ(std::string(pem, static_cast<std::size_t>(length)), keyText);
    EXPECT_EQ(medium, 0);
    EXPECT_STREQ(path, "0");
    EXPECT_EQ(qnt::KeyRecordGet(row.skid + 100, pem, &length, &medium, path).code(),
              qnt::kKeyRecordMissing.code());
    EXPECT_EQ(qnt::ReadKeyPemByUniqueId("A1B", pem, &length).code(), 0);
    EXPECT_EQ(std::string(pem, static_cast<std::size_t>(length)), keyText);
    EXPECT_EQ(qnt::ReadKeyPemByUniqueId("A1B' or '1'='1", pem, &length).code(),
              qnt::kKeyRecordMissing.code());
    EXPECT_EQ(length, 0);
    ASSERT_TRUE(db().Exec("update CertTbl set SKID=4242"));
    EXPECT_EQ(qnt::ReadKeyPemByUniqueId("A1B", pem, &length).code(), qnt::kKeyRowNoKey.code());

    // Failing checks of PEM text use the second pass's codes.
    ASSERT_TRUE(db().Exec("delete from CertTbl"));
    ASSERT_TRUE(db().Exec("delete from SKTbl"));
    EXPECT_EQ(Add(1, GetTestCa().B64("user-sign"), 1, keyText, kWrongPassword).rc, QNT_E_BAD_KEY);
    EXPECT_EQ(Add(1, GetTestCa().B64("user-enc"), 1, keyText).rc, QNT_E_KEY_MISMATCH);
    EXPECT_EQ(Add(1, "not base64!", 1, keyText).rc, QNT_E_FORMAT);
    ExpectNoRows();
}

TEST_P(AddUserTest, CertificatesWithoutKeys) {
    // PEM text: one else row without key, status position 5 set.
    char name[QNT_NAME_SIZE] = {};
    int certId = 0;
    ASSERT_EQ(QNT_AddUserCertificate(1, GetTestCa().B64("user-sign").c_str(), 0, 0, nullptr, 0, 0,
                                     &certId, name),
              0);
    EXPECT_STREQ(name, kUserName);
    Row row = ReadRow(certId - 10000);
    EXPECT_EQ(row.type, 2);
    EXPECT_EQ(row.skid, 0);
    EXPECT_EQ(row.uniqueId, "A1B");
    EXPECT_EQ(row.status, "01000111");
    EXPECT_EQ(Count("SKTbl"), 0);

    // From a device: a self row whose key row points at the device.
    RegisterCard(1, "qntcard.dll", "qntcsp.dll", 0);
    CreateDevice(2, 1, false);
    WriteDeviceFile(false, 2, 1, 1, qnt::kDeviceFileCertificate, GetTestCa().Der("user-sign"));
    const auto code = static_cast<int>(MediumCode(1, 1));
    ASSERT_EQ(QNT_AddUserCertificate(code, "com2", 0, code, "com2", 0, 3, &certId, name), 0);
    row = ReadRow(certId - 10000);
    EXPECT_EQ(row.type, 1);
    EXPECT_EQ(row.status, "00000011");
    EXPECT_EQ(row.parentCertId, 3);
    EXPECT_EQ(row.storeMedium, code);
    EXPECT_EQ(row.storePath, "com2");
    EXPECT_EQ(row.keyPem, "0");

    EXPECT_EQ(QNT_AddUserCertificate(1, nullptr, 0, 0, nullptr, 0, 0, &certId, name), QNT_E_PARAM);
    char pw[] = "12345678";
    EXPECT_EQ(QNT_AddUserCertAndKey(1, "x", 0, 1, nullptr, pw, 0, &certId, name), QNT_E_PARAM);
    EXPECT_EQ(QNT_AddUserCertAndKey(1, "x", 0, 1, "y", nullptr, 0, &certId, name), QNT_E_PARAM);
}

TEST_P(AddUserTest, StatusSaysWhetherTheCertificateIsValidNow) {
    Bytes keyDer = GetTestCa().KeyDer("user-plain");
    const unsigned char *p = keyDer.data();
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size()));
    ASSERT_NE(key, nullptr);
    struct Case {
        const char *what;
        long from, to;
        const char *status;
    } cases[] = {
        {"valid", -3600, 3600, "01000111"},
        {"expired", -7200, -3600, "01100111"},
        {"not yet valid", 3600, 7200, "01100111"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes cert = IssueCertificate(key, c.from, c.to);
        ASSERT_FALSE(cert.empty());
        char name[QNT_NAME_SIZE] = {};
        int certId = 0;
        ASSERT_EQ(QNT_AddUserCertificate(1, B64(cert).c_str(), 0, 0, nullptr, 0, 0, &certId, name),
                  0);
        EXPECT_EQ(ReadRow(certId - 10000).status, c.status);
    }
    EVP_PKEY_free(key);
}

// ---- key devices -----------------------------------------------------------------------

TEST_P(AddUserTest, DevicesOfBothGenerations) {
    struct Generation {
        const char *cardLib;
        bool ex;
    };
    for (const Generation &g :
         {Generation{"qntcardex.dll", true}, Generation{"qntcard.dll", false}}) {
        SCOPED_TRACE(g.cardLib);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        const int card = g.ex ? 2 : 3;
        const std::uint16_t reader = g.ex ? 2 : 1;
        RegisterCard(card, g.cardLib, "qntcspex.dll", 0);
        CreateDevice(2, reader, false);
        WriteDeviceFile(g.ex, 2, reader, 1, qnt::kDeviceFileCertificate,
                        GetTestCa().Der("user-sign"));
        WriteDeviceFile(g.ex, 2, reader, 1, qnt::kDeviceFileKey, Protected("user-sign"));
        if (g.ex) {
            WriteDeviceFile(true, 2, reader, 2, qnt::kDeviceFileCertificate,
                            GetTestCa().Der("user-enc"));
            WriteDeviceFile(true, 2, reader, 2, qnt::kDeviceFileKey, Protected("user-enc"));
        }
        const auto code = static_cast<int>(MediumCode(card, reader));

        // The first check on the device fails with the code of the pass
        // it belongs to: the base generation has no encryption pass.
        Outcome out = Add(code, "com2", code, "com2", kWrongPassword);
        EXPECT_EQ(out.rc, g.ex ? QNT_E_INSTALL_BAD_KEY : QNT_E_BAD_KEY);
        ExpectNoRows();

        out = Add(code, "com2", code, "com2");
        ASSERT_EQ(out.rc, 0);
        EXPECT_EQ(Count("CertTbl"), g.ex ? 2 : 1);
        EXPECT_TRUE(Loaded().empty() || Loaded() != GetTestCa().KeyDer("user-sign"));
        const int signId = out.certId - 10000;
        Row sign = ReadRow(signId);
        EXPECT_EQ(sign.type, 1);
        EXPECT_EQ(sign.storeMedium, code);
        EXPECT_EQ(sign.storePath, "com2");
        EXPECT_EQ(sign.keyPem, "0");
        EXPECT_EQ(sign.status, "01000011");
        ExpectLoads(signId, "user-sign");
        if (g.ex) {
            const int encId = RowOfType(5);
            EXPECT_EQ(sign.rootCertId, encId);
            Row enc = ReadRow(encId);
            EXPECT_EQ(enc.storeMedium, code + 0x10000);
            ExpectLoads(encId, "user-enc");
        }
    }
}

TEST_P(AddUserTest, ForeignKeyOnADeviceFailsTheTrialSignature) {
    RegisterCard(1, "qntcard.dll", "qntcsp.dll", 0);
    CreateDevice(1, 0, false);
    WriteDeviceFile(false, 1, 0, 1, qnt::kDeviceFileCertificate, GetTestCa().Der("user-sign"));
    WriteDeviceFile(false, 1, 0, 1, qnt::kDeviceFileKey, Protected("user-enc"));
    const auto code = static_cast<int>(MediumCode(1, 0));
    EXPECT_EQ(Add(code, "com1", code, "com1").rc, QNT_E_KEY_MISMATCH);
    ExpectNoRows();
    // No device at the port named.
    EXPECT_EQ(Add(code, "usb3", code, "usb3").rc, QNT_E_MEDIUM_IO);
    // A card type nobody configured.
    const auto unknown = static_cast<int>(MediumCode(9, 0));
    EXPECT_EQ(Add(unknown, "com1", unknown, "com1").rc, QNT_E_LIBRARY_LOAD);
    ExpectNoRows();
}

TEST_P(AddUserTest, OnCardDeviceSignsTheTrialDataItself) {
    RegisterCard(4, "qntcardex.dll", "qntcspex.dll", 1);
    CreateDevice(1, 3, true);
    Bytes pub = GenerateDeviceKey(1, 3);
    ASSERT_FALSE(pub.empty());
    Bytes cert = CertificateFor(pub);
    ASSERT_FALSE(cert.empty());
    const auto code = static_cast<int>(MediumCode(4, 3));

    // A certificate of another key on the card: the device's signature
    // does not verify with it.
    WriteDeviceFile(true, 1, 3, 1, qnt::kDeviceFileCertificate, GetTestCa().Der("user-sign"));
    EXPECT_EQ(Add(code, "usb1", code, "usb1").rc, QNT_E_KEY_MISMATCH);
    ExpectNoRows();

    WriteDeviceFile(true, 1, 3, 1, qnt::kDeviceFileCertificate, cert);
    EXPECT_EQ(Add(code, "usb1", code, "usb1", kWrongPassword).rc, QNT_E_BAD_KEY);
    ExpectNoRows();
    Outcome out = Add(code, "usb1", code, "usb1");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.userName, "Card Holder");
    Row row = ReadRow(out.certId - 10000);
    EXPECT_EQ(row.type, 1);
    EXPECT_EQ(row.uniqueId, "C0D");
    EXPECT_EQ(row.storeMedium, code);
    EXPECT_EQ(row.storePath, "usb1");
    EXPECT_EQ(row.keyPem, "0");
    // Nothing stays loaded or selected.
    EXPECT_STREQ(qnt::CardPassword(), "");
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, AddUserTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qnt_test::BackendName);

}  // namespace
