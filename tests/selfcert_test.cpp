// selfcert_test.cpp - self certificates installed from files and from a
// key device of the older driver generation, on SQLite and PostgreSQL:
// certificates made with openssl carrying the revocation list location in
// extension 2.16.840.1.113732.3 and an authority key identifier naming
// the issuer's serial, the rows written (serial text, names, location,
// key row, companion link), the key loading afterwards, and the refusals
// that must leave the database as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qnt.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::B64;
using qnt::test::CreateDevice;
using qnt::test::GetTestCa;
using qnt::test::Loaded;
using qnt::test::Protected;
using qnt::test::RegisterCard;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using qnt::test::WriteDeviceFile;

const char *const kPassword = qnt::test::kKeyPassword;
const char *const kCrlUrl = "http://crl.example.com/inter.crl";
constexpr unsigned short kFile = 1, kDevice = 2;

// SerialText is openssl's serial of a DER certificate without leading
// zeros, the form the engine writes.
std::string SerialText(const ScratchDir &dir, const Bytes &der) {
    const std::string path = dir.Write("serial.der", der);
    std::string out = RunCommand("openssl x509 -inform DER -in " + ShellQuote(path) +
                                 " -noout -serial");
    std::string serial = out.substr(out.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
    while (serial.size() > 1 && serial[0] == '0') serial.erase(0, 1);
    return serial;
}

// SelfCertificate is a certificate for the authority's key "user-sign",
// issued by its intermediate with the revocation list location |url|
// (none when empty) and an authority key identifier with the issuer's
// serial. DER.
Bytes SelfCertificate(const ScratchDir &dir, const std::string &url) {
    std::string ext = "authorityKeyIdentifier=keyid,issuer:always\n";
    if (!url.empty()) ext += "2.16.840.1.113732.3=ASN1:IA5STRING:" + url + "\n";
    const std::string extPath = dir.Write("self.ext", ext);
    const std::string out = dir.path() + "/self.der";
    int status = -1;
    RunCommand("openssl req -new -key " + ShellQuote(GetTestCa().Path("user-sign.key.pem")) +
                   " -subj '/CN=Wang Wu/emailAddress=wang.wu@example.com' | openssl x509 -req "
                   "-CA " + ShellQuote(GetTestCa().Path("inter.pem")) + " -CAkey " +
                   ShellQuote(GetTestCa().Path("inter.key.pem")) +
                   " -set_serial 0x00C0FFEE01 -days 30 -extfile " + ShellQuote(extPath) +
                   " -outform DER -out " + ShellQuote(out) + " 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    return dir.Read("self.der");
}

class SelfCertTest : public qnt::test::KeyDbTest {
  protected:
    void SetUp() override {
        KeyDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cert_ = SelfCertificate(dir_, kCrlUrl);
        ASSERT_FALSE(cert_.empty());
        certPath_ = dir_.Write("self-cert.der", cert_);
        keyPath_ = dir_.Write("self.key", Protected("user-sign"));
    }

    int Count(const char *table) {
        return db().QueryInt(std::string("select count(*) from ") + table);
    }
    std::string Text(const char *column) {
        return db().QueryText(std::string("select ") + column + " from CertTbl where CertType=1");
    }
    int Number(const char *column) {
        return db().QueryInt(std::string("select ") + column + " from CertTbl where CertType=1");
    }
    std::string KeyText(const char *column) {
        return db().QueryText(std::string("select ") + column +
                              " from SKTbl where SKID=(select SKID from CertTbl where CertType=1)");
    }
    int Add(unsigned short medium, const std::string &cert, const std::string &key,
            const char *password = kPassword, int withKey = 1) {
        return QNT_AddSelfCertificate(medium, cert.c_str(), kPassword, medium, key.c_str(),
                                      password, withKey);
    }

    ScratchDir dir_;
    Bytes cert_;
    std::string certPath_, keyPath_;
};

TEST_P(SelfCertTest, FromFilesWithKeyWritesBothRowsAndTheKeyLoads) {
    ASSERT_EQ(Add(kFile, certPath_, keyPath_), 0);
    EXPECT_EQ(Count("CertTbl"), 1);
    EXPECT_EQ(Number("CertCheckClass"), 3);
    EXPECT_EQ(Text("UniqueID"), SerialText(dir_, cert_));
    EXPECT_EQ(Text("UniqueID"), "C0FFEE01");
    EXPECT_EQ(Text("UserName"), "Wang Wu");
    EXPECT_EQ(Text("Email"), "wang.wu@example.com");
    EXPECT_EQ(Text("CRLURL"), kCrlUrl);
    EXPECT_EQ(Text("PEM"), B64(cert_));
    // No companion stored: status 6 and no link.
    EXPECT_EQ(Text("Status"), "6");
    EXPECT_EQ(Number("RootCertID"), -1);
    EXPECT_EQ(KeyText("Pem"), B64(dir_.Read("self.key")));
    EXPECT_EQ(KeyText("StorePath"), keyPath_);
    std::string pw = kPassword;
    ASSERT_EQ(QNT_LoadPrivateKey("C0FFEE01", pw.data()), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
}

TEST_P(SelfCertTest, LocationAsAStringOrAsBareText) {
    // The test authority writes the location as bare text, openssl's
    // IA5STRING as a DER string: both read as the same text.
    struct Case {
        const char *what;
        Bytes cert;
        std::string url;
    } cases[] = {
        {"bare text", GetTestCa().Der("user-sign"), "http://127.0.0.1:18080/crl/inter.crl"},
        {"IA5String", cert_, kCrlUrl},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        const std::string path = dir_.Write("location.der", c.cert);
        ASSERT_EQ(Add(kFile, path, keyPath_), 0);
        EXPECT_EQ(Text("CRLURL"), c.url);
    }
}

TEST_P(SelfCertTest, CompanionOfEachInstallationIsLinked) {
    // The companion is the row holding the issuer's serial: CertType 2
    // for the adding installation, CertType 1 for the configuring one.
    const std::string issuerSerial = SerialText(dir_, GetTestCa().Der("inter"));
    qnt_test::CertRow companion;
    companion.uniqueId = issuerSerial;
    for (int type : {2, 1}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        companion.certType = type;
        const int companionId = db().InsertCert(companion);
        int rc = type == 2 ? Add(kFile, certPath_, keyPath_)
                           : QNT_ConfigSelfCertificate(kFile, certPath_.c_str(), "", 5, "com1");
        ASSERT_EQ(rc, 0);
        const auto uid = qnt::SqlValue::Text("C0FFEE01");
        EXPECT_EQ(db().QueryText("select Status from CertTbl where UniqueID=?", {uid}), "0");
        EXPECT_EQ(db().QueryInt("select RootCertID from CertTbl where UniqueID=?", {uid}),
                  companionId);
    }
}

TEST_P(SelfCertTest, WithoutKeyTheKeyRowOnlySaysWhereTheKeyIs) {
    ASSERT_EQ(Add(kFile, certPath_, "/keys/elsewhere.key", nullptr, 0), 0);
    EXPECT_EQ(KeyText("Pem"), "");
    EXPECT_EQ(KeyText("StorePath"), "/keys/elsewhere.key");
    // Installing again adds a second pair of rows.
    ASSERT_EQ(Add(kFile, certPath_, "/keys/elsewhere.key", nullptr, 0), 0);
    EXPECT_EQ(Count("CertTbl"), 2);
    EXPECT_EQ(Count("SKTbl"), 2);
}

TEST_P(SelfCertTest, RefusalsStoreNothing) {
    ScratchDir other;
    const std::string plainCert = dir_.Write("plain.der", SelfCertificate(other, ""));
    const std::string otherKey = dir_.Write("other.key", Protected("user-enc"));
    const std::string missing = dir_.path() + "/missing.der";
    struct Case {
        const char *what;
        unsigned short medium;
        std::string cert, key;
        const char *password;
        int rc;
    } cases[] = {
        {"no location extension", kFile, plainCert, keyPath_, kPassword,
         static_cast<int>(QNT_E_FORMAT)},
        {"wrong password", kFile, certPath_, keyPath_, "87654321",
         static_cast<int>(QNT_E_BAD_KEY)},
        {"key of another certificate", kFile, certPath_, otherKey, kPassword,
         static_cast<int>(QNT_E_KEY_MISMATCH)},
        {"certificate file missing", kFile, missing, keyPath_, kPassword,
         static_cast<int>(QNT_E_CERT_FILE_IO)},
        {"key file missing", kFile, certPath_, missing, kPassword,
         static_cast<int>(QNT_E_CERT_FILE_IO)},
        {"not a certificate", kFile, keyPath_, keyPath_, kPassword,
         static_cast<int>(QNT_E_FORMAT)},
        {"medium 3", 3, certPath_, keyPath_, kPassword,
         static_cast<int>(QNT_E_UNSUPPORTED_DEVICE)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int withKey = c.key == keyPath_ && c.cert == keyPath_ ? 0 : 1;
        EXPECT_EQ(Add(c.medium, c.cert, c.key, c.password, withKey), c.rc);
        EXPECT_EQ(Count("CertTbl"), 0);
        EXPECT_EQ(Count("SKTbl"), 0);
    }
}

TEST_P(SelfCertTest, FromAnOlderKeyDevice) {
    // Card type 1 read through the base driver's MediaRead.
    RegisterCard(1, "qntcard.dll", "qntcard.dll", 0);
    CreateDevice(1, 0, false);
    WriteDeviceFile(false, 1, 0, 1, 0, cert_);
    WriteDeviceFile(false, 1, 0, 1, 1, Protected("user-sign"));
    ASSERT_EQ(Add(kDevice, "COM1", "COM1"), 0);
    EXPECT_EQ(Text("UniqueID"), "C0FFEE01");
    EXPECT_EQ(Text("CRLURL"), kCrlUrl);
    EXPECT_EQ(KeyText("StorePath"), "COM1");
    EXPECT_FALSE(KeyText("Pem").empty());
    std::string pw = kPassword;
    ASSERT_EQ(QNT_LoadPrivateKey("C0FFEE01", pw.data()), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));

    // A wrong device password: the device refuses the read.
    EXPECT_EQ(QNT_AddSelfCertificate(kDevice, "COM1", "87654321", kDevice, "COM1", kPassword, 1),
              static_cast<int>(QNT_E_MEDIUM_IO));
    // The configuring installation knows lower-case port names only:
    // "COM1" is port 0, where there is no device.
    EXPECT_EQ(QNT_ConfigSelfCertificate(kDevice, "COM1", kPassword, kDevice, "COM1"),
              static_cast<int>(QNT_E_MEDIUM_IO));
    EXPECT_EQ(Count("CertTbl"), 1);
    ASSERT_EQ(QNT_ConfigSelfCertificate(kDevice, "com1", kPassword, kDevice, "com1"), 0);
    EXPECT_EQ(Count("CertTbl"), 2);
    EXPECT_EQ(db().QueryText("select Pem from SKTbl where StorePath='com1'"), "");
}

QNT_INSTANTIATE_DB_TEST(SelfCertTest);

}  // namespace
