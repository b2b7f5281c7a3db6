// export_test.cpp - writing a user's certificate and protected private key
// to files, over the real engine and the certificate database on SQLite
// and PostgreSQL: the certificate of either kind as DER, the key in the
// key-file form that installs again through QNT_AddUserCertAndKey, and
// the refusals (no row, a key that is not in the database, a wrong
// password, an unwritable file), none of which leaves a file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qnt.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::B64;
using qnt::test::GetTestCa;
using qnt::test::Protected;
using qnt::test::ScratchDir;
using qnt_test::CertRow;
using qnt_test::ChainRow;
using qnt_test::KeyRow;

const char *const kPassword = qnt::test::kKeyPassword;

bool Exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class ExportTest : public qnt::test::KeyDbTest {
  protected:
    // AddUser stores certificate |certName| with key row |key|; returns
    // its CertID.
    int AddUser(const KeyRow &key, const std::string &certName = "user-sign") {
        CertRow cert;
        cert.pem = GetTestCa().B64(certName);
        cert.skid = db().InsertKey(key);
        EXPECT_GT(cert.skid, 0);
        return db().InsertCert(cert);
    }
    int AddDatabaseKey(const std::string &certName = "user-sign") {
        KeyRow key;
        key.storePath = "0";
        key.pem = B64(Protected(certName));
        return AddUser(key, certName);
    }
    ScratchDir dir_;
};

TEST_P(ExportTest, CertificatesOfBothKindsAreWrittenAsDer) {
    const int user = AddDatabaseKey();
    ChainRow chain;
    chain.pem = GetTestCa().B64("inter");
    const int chainId = db().InsertChainCert(chain);
    struct Case {
        const char *what;
        int id;
        int kind;
        const char *certName;
    } cases[] = {
        {"user certificate", user, 0, "user-sign"},
        {"chain certificate", chainId, 1, "inter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An older file of the same name is replaced whole.
        const std::string path = dir_.Write(std::string(c.certName) + ".der", Bytes(5000, 0x41));
        ASSERT_EQ(QNT_ExportUserCertificate(c.id, c.kind, path.c_str()), 0);
        EXPECT_EQ(dir_.Read(std::string(c.certName) + ".der"), GetTestCa().Der(c.certName));
        int status = -1;
        qnt::test::RunCommand("openssl x509 -inform DER -noout -in " + qnt::test::ShellQuote(path),
                              &status);
        EXPECT_EQ(status, 0);
    }
}

TEST_P(ExportTest, CertificateRefusalsWriteNothing) {
    const int user = AddDatabaseKey();
    CertRow broken;
    broken.pem = "!!!!";
    const int brokenId = db().InsertCert(broken);
    const std::string path = dir_.path() + "/out.der";
    struct Case {
        const char *what;
        int id;
        int kind;
        std::string path;
        int expected;
    } cases[] = {
        {"no such row", user + 100, 0, path, 1},
        {"a kind other than 0 or 1", user, 2, path, 1},
        {"a row of the other table", user + 100, 1, path, 1},
        {"text that does not convert", brokenId, 0, path, QNT_E_FORMAT},
        {"a folder that does not exist", user, 0, dir_.path() + "/none/out.der",
         QNT_E_CERT_FILE_IO},
        {"an empty path", user, 0, "", QNT_E_CERT_FILE_IO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QNT_ExportUserCertificate(c.id, c.kind, c.path.c_str()), c.expected);
        EXPECT_FALSE(Exists(path));
    }
    EXPECT_EQ(QNT_ExportUserCertificate(user, 0, nullptr), QNT_E_PARAM);
}

TEST_P(ExportTest, ExportedKeyInstallsAgainWithTheSamePassword) {
    const int id = AddDatabaseKey();
    const std::string keyPath = dir_.path() + "/mine.key";
    const std::string certPath = dir_.path() + "/mine.der";
    // The password is checked on its first 8 characters; the caller's
    // text is left as it was.
    const std::string longer = std::string(kPassword) + "xyz";
    ASSERT_EQ(QNT_ExportPrivateKey(std::to_string(id).c_str(), keyPath.c_str(), longer.c_str()), 0);
    ASSERT_EQ(QNT_ExportUserCertificate(id, 0, certPath.c_str()), 0);
    struct stat st;
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the protected key, never the plain one.
    const Bytes written = dir_.Read("mine.key");
    EXPECT_EQ(B64(written), db().QueryText("select Pem from SKTbl"));
    EXPECT_NE(written, GetTestCa().KeyDer("user-sign"));

    ASSERT_TRUE(db().Exec("delete from CertTbl"));
    ASSERT_TRUE(db().Exec("delete from SKTbl"));
    std::string pw = kPassword;
    int certId = 0;
    char name[QNT_NAME_SIZE] = {};
    ASSERT_EQ(QNT_AddUserCertAndKey(0, certPath.c_str(), 0, 0, keyPath.c_str(), pw.data(), 0,
                                    &certId, name),
              0);
    std::string loadPw = kPassword;
    ASSERT_EQ(QNT_LoadUserPrivateKey(std::to_string(certId - 10000).c_str(), loadPw.data()), 0);
    EXPECT_EQ(qnt::test::Loaded(), GetTestCa().KeyDer("user-sign"));
}

TEST_P(ExportTest, KeyRefusalsWriteNothing) {
    const int inDatabase = AddDatabaseKey();
    KeyRow device;
    device.storeMedium = static_cast<int>(qnt::test::MediumCode(2, 0));
    device.storePath = "com1";
    device.pem = "0";
    const int onDevice = AddUser(device);
    KeyRow file;
    file.storeMedium = 0;
    file.storePath = dir_.Write("Usercryp.key", Protected("user-sign"));
    file.pem = "AAAAAAAA";  // 8 characters are no key text
    const int inFile = AddUser(file);
    KeyRow notBase64;
    notBase64.pem = "!!!!!!!!!!!!";
    const int undecodable = AddUser(notBase64);
    CertRow noKey;
    noKey.skid = 0;
    const int keyless = db().InsertCert(noKey);

    const std::string path = dir_.path() + "/out.key";
    struct Case {
        const char *what;
        std::string certId;
        std::string password;
        std::string path;
        int expected;
    } cases[] = {
        {"a wrong password", std::to_string(inDatabase), "87654321", path, QNT_E_BAD_KEY},
        {"a key on a device", std::to_string(onDevice), kPassword, path,
         QNT_E_KEY_NOT_EXPORTABLE},
        {"a key in a key file", std::to_string(inFile), kPassword, path,
         QNT_E_KEY_NOT_EXPORTABLE},
        {"a key text that does not decode", std::to_string(undecodable), kPassword, path,
         QNT_E_BAD_KEY},
        {"a certificate without key", std::to_string(keyless), kPassword, path, 1},
        {"no such certificate", std::to_string(inDatabase + 100), kPassword, path, 1},
        {"an identifier that is not decimal", std::to_string(inDatabase) + " or 1=1", kPassword,
         path, 1},
        {"a folder that does not exist", std::to_string(inDatabase), kPassword,
         dir_.path() + "/none/out.key", QNT_E_CERT_FILE_IO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QNT_ExportPrivateKey(c.certId.c_str(), c.path.c_str(), c.password.c_str()),
                  c.expected);
        EXPECT_FALSE(Exists(path));
    }
    EXPECT_EQ(QNT_ExportPrivateKey(nullptr, path.c_str(), kPassword), QNT_E_PARAM);
    EXPECT_EQ(QNT_ExportPrivateKey("1", nullptr, kPassword), QNT_E_PARAM);
    EXPECT_EQ(QNT_ExportPrivateKey("1", path.c_str(), nullptr), QNT_E_PARAM);
}

// RunTool runs the built `qnt ARGS` on the test's home (the environment
// names it) and gives its exit status; standard error goes to |*err|.
int RunTool(const ScratchDir &dir, const std::string &args, std::string *err) {
    int status = -1;
    qnt::test::RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) +
                              "/bin/qnt " + args + " >/dev/null 2>" +
                              qnt::test::ShellQuote(dir.path() + "/stderr.txt"),
                          &status);
    const Bytes text = dir.Read("stderr.txt");
    err->assign(text.begin(), text.end());
    return status;
}

TEST_P(ExportTest, ToolExportsWhatItsInstallReadsBack) {
    const int id = AddDatabaseKey();
    KeyRow device;
    device.storeMedium = static_cast<int>(qnt::test::MediumCode(2, 0));
    device.storePath = "com1";
    device.pem = "0";
    const int onDevice = AddUser(device, "user-enc");
    const std::string cert = dir_.path() + "/c.der";
    const std::string key = dir_.path() + "/k.key";
    const std::string listId = std::to_string(id + 10000);
    std::string err;
    EXPECT_EQ(RunTool(dir_, "export key " + std::to_string(onDevice) + " --out " + key +
                                " --password 12345678",
                      &err),
              1);
    EXPECT_NE(err.find("not in the database"), std::string::npos) << err;
    const std::string exportKey = "export key " + listId + " --out " + key;
    EXPECT_EQ(RunTool(dir_, exportKey + " --password 87654321", &err), 1);
    EXPECT_NE(err.find("0x82030007"), std::string::npos) << err;
    EXPECT_FALSE(Exists(key));
    EXPECT_EQ(RunTool(dir_, "export cert " + listId + " --out " + key + " --password x", &err), 2);

    ASSERT_EQ(RunTool(dir_, "export cert " + listId + " --out " + cert, &err), 0) << err;
    ASSERT_EQ(RunTool(dir_, exportKey + " --password 12345678", &err), 0) << err;
    EXPECT_EQ(dir_.Read("c.der"), GetTestCa().Der("user-sign"));

    ASSERT_TRUE(db().Exec("delete from CertTbl"));
    ASSERT_TRUE(db().Exec("delete from SKTbl"));
    EXPECT_EQ(RunTool(dir_, "install --cert " + cert + " --key " + key + " --password 12345678",
                      &err),
              0)
        << err;
    EXPECT_EQ(db().QueryText("select Pem from SKTbl"), B64(dir_.Read("k.key")));
}

QNT_INSTANTIATE_DB_TEST(ExportTest);

}  // namespace
