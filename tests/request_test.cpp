// request_test.cpp - key pairs and PKCS#10 requests over the real engine,
// the device modules and the certificate database on SQLite and
// PostgreSQL: requests of every generator checked by `openssl req
// -verify` with the subject texts they were given, a certificate issued
// for them by an authority made with OpenSSL and installed with the
// pending key, which then signs; the pending key's ways out (saving,
// exporting, loading, asking) and what each leaves filed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/device.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::CreateDevice;
using qnt::test::DeviceModule;
using qnt::test::GetTestCa;
using qnt::test::MediumCode;
using qnt::test::RegisterCard;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

const char *const kPassword = qnt::test::kKeyPassword;
const char *const kWrongPassword = "87654321";
// Every request buffer is this size; it goes in as the length and each generator writes the
// request's real length back.
constexpr unsigned kRequestCapacity = 4096;

// Generated is a request and the generator's result.
struct Generated {
    // rc starts nonzero, so a Generated whose generator never ran cannot pass the checks that
    // expect 0.
    int rc = -999;
    Bytes request;
};

// A generator under test: serial and password in, request out.
using Generator = std::function<int(const char *, const char *, unsigned char *, unsigned *)>;

// Subject texts every generator with a record is given.
QntRequestSubject TestSubject() {
    // Value-initialized, so every field not set below stays zero.
    QntRequestSubject s{};
    s.country = "CN";
    s.organization = "Qnt Test";
    s.commonName = "Li Si";
    s.unit = "Requests";
    s.email = "li.si@example.com";
    return s;
}
// `openssl req -subject` prints the names in the order they are encoded, so this line also fixes
// that order: country, organization, common name, unit, email.
const char *const kTestSubjectLine =
    "subject=C = CN, O = Qnt Test, CN = Li Si, OU = Requests, emailAddress = li.si@example.com";

// RequestTest runs once per database backend through QNT_INSTANTIATE_DB_TEST. Its helpers read
// pending rows of TempKeyTbl by their EnvSn serial and hand requests to the openssl command line.
class RequestTest : public qnt::test::KeyDbTest {
  protected:
    // Generate hands the generator the whole buffer and its capacity as the length. On success it
    // trims the buffer to the length written back; on any other result it empties it, so a failed
    // call leaves no stale bytes to inspect.
    Generated Generate(const Generator &generator, const char *serial,
                       const char *password = kPassword) {
        Generated out;
        out.request.assign(kRequestCapacity, 0);
        unsigned length = kRequestCapacity;
        out.rc = generator(serial, password, out.request.data(), &length);
        // For example, rc 0 with length 412 keeps 412 bytes, and any nonzero rc keeps none.
        out.request.resize(out.rc == 0 ? length : 0);
        return out;
    }

    // Counts the serial's pending rows. The serial is bound as a parameter, so quotes in it stay
    // part of the value.
    int Rows(const char *serial) {
        return db().QueryInt("select count(*) from TempKeyTbl where EnvSn=?",
                             {qnt::SqlValue::Text(serial)});
    }
    // Returns the PEMCryptedKey text filed for the serial. For a software key this is the
    // protected key; for a device key it is a short note.
    std::string Filed(const char *serial) {
        return db().QueryText("select PEMCryptedKey from TempKeyTbl where EnvSn=?",
                              {qnt::SqlValue::Text(serial)});
    }

    // OpensslRequest runs `openssl req` with |options| on the request.
    std::string OpensslRequest(const ScratchDir &dir, const Bytes &request,
                               const std::string &options, int *status) {
        // The request is written to the scratch directory first, and 2>&1 folds openssl's errors
        // into the text that failing expectations print.
        const std::string path = dir.Write("req.der", request);
        return RunCommand("openssl req -inform DER -in " + ShellQuote(path) + " -noout " +
                              options + " 2>&1",
                          status);
    }

    // Issue has the test authority's intermediate issue a certificate for
    // the request; DER, empty on failure.
    Bytes Issue(const ScratchDir &dir, const Bytes &request) {
        const std::string req = dir.Write("issue.der", request);
        const std::string cert = dir.path() + "/issued.der";
        int status = -1;
        // The intermediate signs with a fixed serial and 30 days of validity. The status is
        // checked without stopping, and the caller's non-empty check on the read file is what
        // halts the test.
        RunCommand("openssl x509 -req -inform DER -in " + ShellQuote(req) + " -CA " +
                       ShellQuote(GetTestCa().Path("inter.pem")) + " -CAkey " +
                       ShellQuote(GetTestCa().Path("inter.key.pem")) +
                       " -set_serial 0x5A5A -days 30 -outform DER -out " + ShellQuote(cert) +
                       " 2>&1",
                       &status);
        EXPECT_EQ(status, 0);
        return dir.Read("issued.der");
    }

    // ExpectSigns signs with the loaded key and checks the signature
    // against certificate |cert| with openssl.
    void ExpectSigns(const ScratchDir &dir, const Bytes &cert) {
        // sizeof data counts the terminating NUL, and the same sizeof goes into data.bin, so
        // openssl verifies exactly the bytes that were signed.
        const unsigned char data[] = "a request's key at work";
        unsigned char signature[QNT_SIGNATURE_MAX];
        unsigned signatureLength = sizeof signature;
        ASSERT_EQ(QNT_SignData(data, sizeof data, 3, signature, &signatureLength), 0);
        const std::string dataPath =
            dir.Write("data.bin", Bytes(data, data + sizeof data));
        const std::string sigPath =
            dir.Write("data.sig", Bytes(signature, signature + signatureLength));
        const std::string certPath = dir.Write("signer.der", cert);
        int status = -1;
        // The certificate's public key is extracted to pub.pem, then `openssl dgst -sha256
        // -verify` checks the signature. The status is 0 only if both commands succeed, so the key
        // that signed must be the key the certificate was issued for.
        RunCommand("openssl x509 -inform DER -in " + ShellQuote(certPath) + " -pubkey -noout > " +
                       ShellQuote(dir.path() + "/pub.pem") +
                       " && openssl dgst -sha256 -verify " + ShellQuote(dir.path() + "/pub.pem") +
                       " -signature " + ShellQuote(sigPath) + " " + ShellQuote(dataPath),
                   &status);
        EXPECT_EQ(status, 0);
    }
};

// GeneratorCase pairs a trace name with a generator and the subject line its request must show.
struct GeneratorCase {
    const char *name;
    Generator generate;
    const char *subjectLine;  // what `openssl req -subject` prints
};

// SoftwareGenerators all use device 0. Later tests pick entries by index: 0 is QNT_GenPKCS10Req
// and 1 is QNT_GenPKCS10ReqEx.
std::vector<GeneratorCase> SoftwareGenerators() {
    return {
        {"QNT_GenPKCS10Req",
         [](const char *sn, const char *pw, unsigned char *out, unsigned *len) {
             // This generator takes no subject, so its request is expected to carry the fixed
             // single common name below.
             return QNT_GenPKCS10Req(sn, 0, pw, out, len);
         },
         "subject=CN = pkcs10req"},
        {"QNT_GenPKCS10ReqEx",
         [](const char *sn, const char *pw, unsigned char *out, unsigned *len) {
             QntRequestSubject s = TestSubject();
             return QNT_GenPKCS10ReqEx(sn, 0, pw, &s, out, len);
         },
         kTestSubjectLine},
        {"QNT_GenPKCS10Req_Ex medium 0",
         [](const char *sn, const char *pw, unsigned char *out, unsigned *len) {
             QntRequestSubject s = TestSubject();
             return QNT_GenPKCS10Req_Ex(sn, 0, 0, pw, &s, out, len);
         },
         kTestSubjectLine},
        {"QNT_GenPKCS10Req_Ex medium 1",
         [](const char *sn, const char *pw, unsigned char *out, unsigned *len) {
             QntRequestSubject s = TestSubject();
             // Media 0 and 1 are both expected to behave as software keys and to file the
             // protected key like the other generators.
             return QNT_GenPKCS10Req_Ex(sn, 1, 0, pw, &s, out, len);
         },
         kTestSubjectLine},
    };
}

// ---- software keys ------------------------------------------------------------

TEST_P(RequestTest, SoftwareRequestsVerifyCarryTheirSubjectAndFileTheProtectedKey) {
    // Every generator files under the same serial. The table is emptied at the end of each pass,
    // so Rows counts only the current generator's filing.
    for (const GeneratorCase &c : SoftwareGenerators()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Generated g = Generate(c.generate, "SN-SOFT");
        ASSERT_EQ(g.rc, 0);
        int status = -1;
        std::string out = OpensslRequest(dir, g.request, "-verify -subject", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.subjectLine), std::string::npos) << out;
        // Checks the key size in openssl's text dump: every software request carries a 1024-bit
        // key.
        EXPECT_NE(RunCommand("openssl req -inform DER -in " + ShellQuote(dir.path() + "/req.der") +
                             " -noout -text").find("Public-Key: (1024 bit)"),
                  std::string::npos);
        EXPECT_EQ(Rows("SN-SOFT"), 1);
        // The filed key is the protected key, not the plain one: it opens
        // only under the password.
        const std::string filed = Filed("SN-SOFT");
        EXPECT_GT(filed.size(), 16u);
        EXPECT_LE(filed.size(), 1024u);
        // Base64 of a DER structure of this size begins with "MII" (a sequence tag with a two-byte
        // length), so a plainly encoded key would begin that way.
        EXPECT_EQ(filed.rfind("MII", 0), std::string::npos);
        // Empties the pending table so the next generator starts from zero rows.
        ASSERT_TRUE(db().Exec("delete from TempKeyTbl"));
    }
}

TEST_P(RequestTest, IssuedCertificateInstallsWithThePendingKeyAndSigns) {
    for (const GeneratorCase &c : SoftwareGenerators()) {
        SCOPED_TRACE(c.name);
        // The certificate and key tables are emptied so each generator's pair installs into empty
        // tables.
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        ScratchDir dir;
        Generated g = Generate(c.generate, "SN-ISSUE");
        ASSERT_EQ(g.rc, 0);
        const Bytes cert = Issue(dir, g.request);
        ASSERT_FALSE(cert.empty());

        // The pending key leaves as a key file next to the certificate,
        // and the pair installs as any user's pair does.
        const std::string certPath = dir.Write("user.der", cert);
        const std::string keyPath = dir.path() + "/user.key";
        // The command text carries both the action, a PKCS10 prefix, and the serial after it.
        const std::string command = "PKCS10SN-ISSUE";
        // Exporting with PKCS10 writes the pending key to keyPath under the password and removes
        // the row. The checks that follow expect zero rows and a file readable only by its owner
        // (0600).
        ASSERT_EQ(QNT_ExportUserCertificateEx(command.c_str(), 0, 0, 0, keyPath.c_str(),
                                              kPassword),
                  0);
        EXPECT_EQ(Rows("SN-ISSUE"), 0);
        struct stat st{};
        ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        std::string pw = kPassword;
        char name[QNT_NAME_SIZE] = {};
        int certId = 0;
        ASSERT_EQ(QNT_AddUserCertAndKey(0, certPath.c_str(), 0, 0, keyPath.c_str(), pw.data(), 0,
                                        &certId, name),
                  0);
        // pw is passed as a writable buffer, so it is reset to the password before it is passed
        // again.
        pw = kPassword;
        // The load takes the returned certId less 10000; for example, id 10001 is loaded as "1".
        ASSERT_EQ(QNT_LoadUserPrivateKey(std::to_string(certId - 10000).c_str(), pw.data()), 0);
        ExpectSigns(dir, cert);
        // Clears the loaded key so the next generator's pass starts with none in use.
        QNT_ClearUserPrivateKey();
    }
}

TEST_P(RequestTest, LoadedPendingKeySignsForTheIssuedCertificateAndStaysFiled) {
    ScratchDir dir;
    Generated g = Generate(SoftwareGenerators()[1].generate, "SN-LOAD");
    ASSERT_EQ(g.rc, 0);
    const Bytes cert = Issue(dir, g.request);
    ASSERT_FALSE(cert.empty());
    // The LOADPKCS prefix puts the pending key into use without writing a file. The wrong password
    // is refused with QNT_E_BAD_KEY; the right one succeeds, and unlike PKCS10 it leaves the row
    // filed.
    EXPECT_EQ(QNT_ExportUserCertificateEx("LOADPKCSSN-LOAD", 0, 0, 0, "", kWrongPassword),
              static_cast<int>(QNT_E_BAD_KEY));
    ASSERT_EQ(QNT_ExportUserCertificateEx("LOADPKCSSN-LOAD", 0, 0, 0, "", kPassword), 0);
    ExpectSigns(dir, cert);
    EXPECT_EQ(Rows("SN-LOAD"), 1);
}

TEST_P(RequestTest, GeneratingTwiceUnderOneSerialKeepsOneRowWithTheSecondKey) {
    ScratchDir dir;
    Generated first = Generate(SoftwareGenerators()[0].generate, "SN-TWICE");
    ASSERT_EQ(first.rc, 0);
    const std::string firstKey = Filed("SN-TWICE");
    Generated second = Generate(SoftwareGenerators()[0].generate, "SN-TWICE");
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(Rows("SN-TWICE"), 1);
    // A second generation under the same serial makes a fresh key and replaces the row's text
    // instead of adding a row.
    EXPECT_NE(Filed("SN-TWICE"), firstKey);
    // The row holds the key of the second request: its certificate signs
    // with it.
    const Bytes cert = Issue(dir, second.request);
    ASSERT_EQ(QNT_ExportUserCertificateEx("LOADPKCSSN-TWICE", 0, 0, 0, "", kPassword), 0);
    ExpectSigns(dir, cert);
}

TEST_P(RequestTest, RequestThatCannotBeMadeFilesNothing) {
    // A country code of three letters is refused by the encoder.
    QntRequestSubject s = TestSubject();
    s.country = "CHN";
    unsigned char request[kRequestCapacity];
    unsigned length = sizeof request;
    // The encoder's refusal comes back as the raw code -3, and no row is filed for the serial.
    EXPECT_EQ(QNT_GenPKCS10ReqEx("SN-BAD", 0, kPassword, &s, request, &length), -3);
    EXPECT_EQ(Rows("SN-BAD"), 0);
    // Too small a buffer: refused, nothing written past it.
    unsigned char small[64 + 8];
    std::memset(small, 0xA5, sizeof small);
    length = 64;
    s = TestSubject();
    EXPECT_EQ(QNT_GenPKCS10ReqEx("SN-BAD", 0, kPassword, &s, small, &length), -3);
    for (std::size_t i = 64; i < sizeof small; ++i) EXPECT_EQ(small[i], 0xA5);
    EXPECT_EQ(Rows("SN-BAD"), 0);
}

TEST_P(RequestTest, KeySlotsWithoutContainerAndNullArgumentsAreRefused) {
    unsigned char request[kRequestCapacity];
    unsigned length = sizeof request;
    QntRequestSubject s = TestSubject();
    // Card type 1 (medium 2), slot offsets 5 and 13: slots 6 and 14.
    for (unsigned offset : {5u, 13u}) {
        // The slot offset sits in the high 16 bits and the medium in the low ones; for example,
        // offset 5 gives (5 << 16) | 2 = 327682.
        EXPECT_EQ(QNT_GenPKCS10Req_Ex("SN", (offset << 16) | 2, 1, kPassword, &s, request,
                                      &length),
                  static_cast<int>(QNT_E_PARAM));
    }
    EXPECT_EQ(QNT_GenPKCS10Req(nullptr, 0, kPassword, request, &length),
              static_cast<int>(QNT_E_PARAM));
    // Device 255 would be StoreMedium 256: no medium byte holds it.
    EXPECT_EQ(QNT_GenPKCS10Req("SN", 255, kPassword, request, &length),
              static_cast<int>(QNT_E_PARAM));
    EXPECT_EQ(QNT_GenPKCS10ReqEx("SN", 255, kPassword, &s, request, &length),
              static_cast<int>(QNT_E_PARAM));
    EXPECT_EQ(QNT_GenPKCS10ReqEx("SN", 0, kPassword, nullptr, request, &length),
              static_cast<int>(QNT_E_PARAM));
    EXPECT_EQ(QNT_GenPKCS10Req_Ex("SN", 0, 0, nullptr, &s, request, &length),
              static_cast<int>(QNT_E_PARAM));
    // None of the refused calls filed anything under "SN".
    EXPECT_EQ(Rows("SN"), 0);
}

// ---- the pending key's ways out ---------------------------------------------------

TEST_P(RequestTest, SavedKeyGoesToTheHomesFileAndIsForgotten) {
    Generated g = Generate(SoftwareGenerators()[0].generate, "SN-SAVE");
    ASSERT_EQ(g.rc, 0);
    const std::string filed = Filed("SN-SAVE");
    // Saving writes the pending key to UserKey.key in the home and removes the row; a second save
    // of the same serial finds nothing and returns QNT_E_END_OF_LIST.
    ASSERT_EQ(QNT_SavePKCS10Key("SN-SAVE"), 0);
    EXPECT_EQ(Rows("SN-SAVE"), 0);
    const std::string path = db().home().Path("UserKey.key");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the protected bytes: their base64 is the filed text.
    int status = -1;
    // base64 -w0 prints a single line, so equality shows the file holds the bytes the filed base64
    // text decodes to.
    EXPECT_EQ(RunCommand("base64 -w0 " + ShellQuote(path), &status), filed);
    EXPECT_EQ(QNT_SavePKCS10Key("SN-SAVE"), static_cast<int>(QNT_E_END_OF_LIST));

    // The file's place is a setting of the home.
    ScratchDir dir;
    // PendingKeyFile under the [Solvanta CertMgr] section redirects where the next save writes.
    db().home().WriteFile("SolvantaQNTConfig.ini",
                          "[Solvanta CertMgr]\nPendingKeyFile=" + dir.path() + "/pending.key\n");
    ASSERT_EQ(Generate(SoftwareGenerators()[0].generate, "SN-SAVE").rc, 0);
    ASSERT_EQ(QNT_SavePKCS10Key("SN-SAVE"), 0);
    EXPECT_FALSE(dir.Read("pending.key").empty());

    // A device note does not decode: nothing written, the row stays.
    ASSERT_EQ(QNT_StoreTempKey2CertMgr("SN-NOTE", "2"), 0);
    db().home().WriteFile("SolvantaQNTConfig.ini",
                          "[Solvanta CertMgr]\nPendingKeyFile=" + dir.path() + "/note.key\n");
    // The device note cannot be decoded, so the save returns -1 and leaves both the file and the
    // row untouched.
    EXPECT_EQ(QNT_SavePKCS10Key("SN-NOTE"), -1);
    EXPECT_TRUE(dir.Read("note.key").empty());
    EXPECT_EQ(Rows("SN-NOTE"), 1);
}

TEST_P(RequestTest, StoredTextIsFiledAsGivenAndReplacedUnderItsSerial) {
    ASSERT_EQ(QNT_StoreTempKey2CertMgr("SN-STORE", "first text"), 0);
    // A second filing under the same serial replaces the text; the quote in it is stored as given.
    ASSERT_EQ(QNT_StoreTempKey2CertMgr("SN-STORE", "second ' text"), 0);
    EXPECT_EQ(Rows("SN-STORE"), 1);
    EXPECT_EQ(Filed("SN-STORE"), "second ' text");
    // A serial that looks like statement text is only a value.
    ASSERT_EQ(QNT_StoreTempKey2CertMgr("x' or '1'='1", "third"), 0);
    EXPECT_EQ(Filed("SN-STORE"), "second ' text");
    EXPECT_EQ(Rows("x' or '1'='1"), 1);
}

TEST_P(RequestTest, ProcessesFilingOneSerialAtOnceLeaveOneRow) {
    // Six processes released together file under one serial: the filing
    // that holds the table makes the others find its row and update it.
    constexpr int kProcesses = 6;
    // The pipe is a start gate. Each child closes its own write end and blocks in read. Once the
    // parent has forked all six and closes its ends, every read sees end of file at once and the
    // filings race.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        // Buffered output is flushed so the children do not inherit and repeat it.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            char byte = 0;
            static_cast<void>(read(start[0], &byte, 1));
            const std::string text = "key text " + std::to_string(i);
            // _exit ends the child without running the parent's exit handlers; exit status 0 means
            // the filing succeeded.
            _exit(QNT_StoreTempKey2CertMgr("SN-RACE", text.c_str()) == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Every child must have filed without error, so contention made no filing fail.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Rows("SN-RACE"), 1);
    // The surviving text is one of the children's, whichever wrote last.
    EXPECT_EQ(Filed("SN-RACE").rfind("key text ", 0), 0u);
}

// The cases run in order on shared rows, and later cases depend on earlier ones. SN-DEV's note is
// forgotten before SN-CMD is finally written, and out.key must stay absent until that last case
// writes it.
TEST_P(RequestTest, ExportCommands) {
    Generated g = Generate(SoftwareGenerators()[0].generate, "SN-CMD");
    ASSERT_EQ(g.rc, 0);
    ASSERT_EQ(QNT_StoreTempKey2CertMgr("SN-DEV", "3"), 0);
    ScratchDir dir;
    const std::string out = dir.path() + "/out.key";
    // QYPKCS queries: 0 for a software key, 1 for a device note, QNT_E_END_OF_LIST when nothing is
    // filed. The prefix and serial together may be 23 characters (6 + 17) but not 24.
    struct Case {
        const char *what;
        std::string command;
        unsigned short device;
        const char *password;
        int rc;
        int rowsAfter;  // rows of the command's serial afterwards
        const char *serial;
    } cases[] = {
        {"query, software key", "QYPKCSSN-CMD", 0, kPassword, 0, 1, "SN-CMD"},
        {"query, device note", "QYPKCSSN-DEV", 0, kPassword, 1, 1, "SN-DEV"},
        {"query, nothing filed", "QYPKCSSN-NONE", 0, kPassword,
         static_cast<int>(QNT_E_END_OF_LIST), 0, "SN-NONE"},
        {"23 characters are accepted", "QYPKCS" + std::string(17, 'Z'), 0, kPassword,
         static_cast<int>(QNT_E_END_OF_LIST), 0, "ZZZZZZZZZZZZZZZZZ"},
        {"24 characters are not", "QYPKCS" + std::string(18, 'Z'), 0, kPassword,
         static_cast<int>(QNT_E_PARAM), 0, "ZZZZZZZZZZZZZZZZZZ"},
        {"unknown command", "SAVESN-CMD", 0, kPassword,
         static_cast<int>(QNT_E_NOT_IMPLEMENTED), 1, "SN-CMD"},
        {"wrong password leaves the row", "PKCS10SN-CMD", 0, kWrongPassword,
         static_cast<int>(QNT_E_BAD_KEY), 1, "SN-CMD"},
        {"another device", "PKCS10SN-CMD", 2, kPassword, static_cast<int>(QNT_E_KEY_PARAMS), 1,
         "SN-CMD"},
        {"short note: forgotten without a file", "PKCS10SN-DEV", 0, kPassword, 0, 0, "SN-DEV"},
        {"written and forgotten", "PKCS10SN-CMD", 0, kPassword, 0, 0, "SN-CMD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A file is expected only from a successful PKCS10 export of SN-CMD; SN-DEV's note is
        // forgotten without writing one.
        const bool writes = c.rc == 0 && c.command.rfind("PKCS10", 0) == 0 &&
                            std::string(c.serial) == "SN-CMD";
        EXPECT_EQ(QNT_ExportUserCertificateEx(c.command.c_str(), 0, 0, c.device, out.c_str(),
                                              c.password),
                  c.rc);
        EXPECT_EQ(Rows(c.serial), c.rowsAfter);
        EXPECT_EQ(dir.Read("out.key").empty(), !writes);
    }
}


// ---- the tool -----------------------------------------------------------------

// Tool runs the built `qnt req ARGS` on the test's home.
struct ToolResult {
    int status = -1;
    std::string out;
};

TEST_P(RequestTest, ToolMakesRequestsAndFilesTheirKeys) {
    ScratchDir dir;
    // Leak detection is turned off for the child process, and --home points the tool at the test's
    // home so it files into the database under test.
    auto tool = [&](const std::string &args) {
        ToolResult r;
        r.out = RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) +
                               "/bin/qnt req " + args + " --home " +
                               ShellQuote(db().home().path()) + " 2>&1",
                           &r.status);
        return r;
    };
    struct Case {
        const char *what;
        std::string args;
        const char *subjectLine;
        bool pem;
    } cases[] = {
        {"fixed subject, DER", "SN-T1 --password 12345678 --out " + dir.path() + "/t1.der",
         "subject=CN = pkcs10req", false},
        {"subject, PEM",
         "SN-T2 --password 12345678 --pem --out " + dir.path() + "/t2.der" +
             " --subject '/C=CN/O=Qnt Test/CN=Li Si/OU=Requests/emailAddress=li.si@example.com'",
         kTestSubjectLine, true},
        {"medium 0, a slash in a value",
         "SN-T3 --password 12345678 --medium 0 --out " + dir.path() + "/t3.der" +
             " --subject '/O=A\\/B/CN=Li Si'",
         "subject=O = A/B, CN = Li Si", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = tool(c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        // The serial is the first five characters of args, such as "SN-T2"; its fifth character
        // names the output file, such as t2.der. That file holds PEM in the second case, hence the
        // pem flag.
        const std::string serial = c.args.substr(0, 5);
        EXPECT_EQ(Rows(serial.c_str()), 1);
        const std::string file = dir.path() + "/t" + serial.substr(4, 1) + ".der";
        int status = -1;
        const std::string out = RunCommand(std::string("openssl req -inform ") +
                                               (c.pem ? "PEM" : "DER") + " -in " +
                                               ShellQuote(file) + " -verify -noout -subject 2>&1",
                                           &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.subjectLine), std::string::npos) << out;
    }
    // Usage errors: no password, an unknown subject attribute, both
    // device forms; nothing is filed.
    for (const std::string &args :
         {std::string("SN-U --out ") + dir.path() + "/u.der",
          "SN-U --password 1 --subject /X=1 --out " + dir.path() + "/u.der",
          "SN-U --password 1 --device 1 --medium 2 --out " + dir.path() + "/u.der"}) {
        SCOPED_TRACE(args);
        // Each usage error exits with status 2 before anything is filed.
        EXPECT_EQ(tool(args).status, 2);
        EXPECT_EQ(Rows("SN-U"), 0);
    }
}

QNT_INSTANTIATE_DB_TEST(RequestTest);

// ---- device keys --------------------------------------------------------------

constexpr int kCard = 1;            // card type 1: device number 1, StoreMedium 2
constexpr int kKeepPairCard = 2;    // a type that keeps the pair it has
constexpr int kBaseCard = 3;        // the base generation of driver and CSP library
constexpr std::uint16_t kPort = 1;

class DeviceRequestTest : public RequestTest {
  protected:
    // SetUp stops early when the backend was skipped or setup failed. Otherwise it registers three
    // card types and creates the device on kPort with the password slot ready.
    void SetUp() override {
        RequestTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        RegisterCard(kCard, "qntcardex.dll", "qntcspex.dll", 1);
        RegisterCard(kKeepPairCard, "qntcardex.dll", "qntcspex.dll", 2);
        RegisterCard(kBaseCard, "qntcard.dll", "qntcsp.dll", 1);
        CreateDevice(kPort, 0, true);
    }

    // DevicePublicKey is the public key of |slot| as the device reports
    // it, as a PEM SubjectPublicKeyInfo.
    std::string DevicePublicKey(const ScratchDir &dir, std::uint32_t slot) {
        // DevicePublicKey opens the CSP module directly, returning "" if any entry point is
        // missing. It then turns the device's PKCS#1 RSAPublicKey DER into PEM
        // SubjectPublicKeyInfo, the form openssl prints for a request, so the two compare as
        // strings.
        DeviceModule csp("qntcspex.dll");
        auto open = csp.Fn<QntDevice_Open_fn>("QntDevice_Open");
        auto pub = csp.Fn<QntDevice_PublicKey_fn>("QntDevice_PublicKey");
        auto close = csp.Fn<QntDevice_Close_fn>("QntDevice_Close");
        if (open == nullptr || pub == nullptr || close == nullptr) return "";
        std::uint32_t handle = 0;
        EXPECT_EQ(open(kPort, 0, slot, kPassword, &handle), 0);
        Bytes key(2048);
        auto length = static_cast<std::uint32_t>(key.size());
        EXPECT_EQ(pub(handle, key.data(), &length), 0);
        close(&handle);
        key.resize(length);
        const std::string path = dir.Write("device-pub.der", key);
        return RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + ShellQuote(path) +
                          " -pubout 2>/dev/null");
    }

    // RequestPublicKey returns the request's public key as PEM, in the same format as
    // DevicePublicKey.
    std::string RequestPublicKey(const ScratchDir &dir, const Bytes &request) {
        const std::string path = dir.Write("pub-req.der", request);
        return RunCommand("openssl req -inform DER -in " + ShellQuote(path) +
                          " -pubkey -noout 2>/dev/null");
    }
};

TEST_P(DeviceRequestTest, DeviceRequestsAreSignedByTheDeviceKeyAndFileANote) {
    QntRequestSubject subject = TestSubject();
    struct Case {
        const char *what;
        std::function<int(unsigned char *, unsigned *)> generate;
        std::uint32_t slot;  // the device slot that holds the key
        // The filed note differs with the driver generation and the slot addressed, as each case
        // lists.
        const char *note;    // what is filed
        const char *subjectLine;
    } cases[] = {
        {"QNT_GenPKCS10Req",
         [&](unsigned char *out, unsigned *len) {
             return QNT_GenPKCS10Req("SN-DEV", kCard, kPassword, out, len);
         },
         1, "1", "subject=CN = pkcs10req"},
        {"QNT_GenPKCS10ReqEx",
         [&](unsigned char *out, unsigned *len) {
             return QNT_GenPKCS10ReqEx("SN-DEV", kCard, kPassword, &subject, out, len);
         },
         1, "1", kTestSubjectLine},
        {"QNT_GenPKCS10Req, base driver generation",
         [&](unsigned char *out, unsigned *len) {
             return QNT_GenPKCS10Req("SN-DEV", kBaseCard, kPassword, out, len);
         },
         1, "3", "subject=CN = pkcs10req"},
        {"QNT_GenPKCS10Req_Ex slot 2",
         [&](unsigned char *out, unsigned *len) {
             return QNT_GenPKCS10Req_Ex("SN-DEV", MediumCode(kCard, 0, 1), kPort, kPassword,
                                        &subject, out, len);
         },
         2, "10002 1", kTestSubjectLine},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Bytes request(kRequestCapacity);
        unsigned length = kRequestCapacity;
        ASSERT_EQ(c.generate(request.data(), &length), 0);
        request.resize(length);
        int status = -1;
        std::string out = OpensslRequest(dir, request, "-verify -subject", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.subjectLine), std::string::npos) << out;
        const std::string devicePub = DevicePublicKey(dir, c.slot);
        EXPECT_FALSE(devicePub.empty());
        // The request's key matching the slot's key shows the device made the pair and the request
        // was signed on the device.
        EXPECT_EQ(RequestPublicKey(dir, request), devicePub);
        EXPECT_EQ(Rows("SN-DEV"), 1);
        EXPECT_EQ(Filed("SN-DEV"), c.note);
        // A filed device note answers the query with 1 instead of 0.
        EXPECT_EQ(QNT_ExportUserCertificateEx("QYPKCSSN-DEV", 0, 0, 0, "", ""), 1);
    }
    // Each generation made a new pair: the last request's key is not the
    // first's (slot 1 was made twice; compare its key before and after).
    ScratchDir dir;
    const std::string before = DevicePublicKey(dir, 1);
    unsigned char request[kRequestCapacity];
    unsigned length = sizeof request;
    ASSERT_EQ(QNT_GenPKCS10Req("SN-DEV", kCard, kPassword, request, &length), 0);
    // Generating again on slot 1 replaces the pair, so the device reports a different key.
    EXPECT_NE(DevicePublicKey(dir, 1), before);
}

TEST_P(DeviceRequestTest, IssuedCertificateSignsWithTheDeviceKey) {
    ScratchDir dir;
    Bytes request(kRequestCapacity);
    unsigned length = kRequestCapacity;
    ASSERT_EQ(QNT_GenPKCS10Req("SN-CARD", kCard, kPassword, request.data(), &length), 0);
    request.resize(length);
    const Bytes cert = Issue(dir, request);
    ASSERT_FALSE(cert.empty());
    // The note must name the device asked about; the right one takes the
    // pending note away.
    EXPECT_EQ(QNT_ExportUserCertificateEx("PKCS10SN-CARD", 0, 0, kCard + 1, "", kPassword),
              static_cast<int>(QNT_E_KEY_PARAMS));
    EXPECT_EQ(Rows("SN-CARD"), 1);
    EXPECT_EQ(QNT_ExportUserCertificateEx("PKCS10SN-CARD", 0, 0, kCard, "", kPassword), 0);
    EXPECT_EQ(Rows("SN-CARD"), 0);
    // The key stays on the device: selecting it signs for the certificate.
    std::string id = "EXTINITCARD" + std::to_string(MediumCode(kCard, 0)) + " 1";
    std::string pw = kPassword;
    ASSERT_EQ(QNT_LoadUserPrivateKey(id.data(), pw.data()), 0);
    ExpectSigns(dir, cert);
}

TEST_P(DeviceRequestTest, TypeThatKeepsItsPairAndSoftwareSlot) {
    ScratchDir dir;
    QntRequestSubject subject = TestSubject();
    // Algorithm 2: the device's pair is used as it is.
    Bytes request(kRequestCapacity);
    unsigned length = kRequestCapacity;
    ASSERT_EQ(QNT_GenPKCS10Req_Ex("SN-KEEP", MediumCode(kCard, 0), kPort, kPassword, &subject,
                                  request.data(), &length),
              0);
    const std::string made = DevicePublicKey(dir, 1);
    length = kRequestCapacity;
    // kKeepPairCard is registered with a 2 where kCard has a 1. The request must carry the key
    // kCard just made in slot 1, and the slot's key must stay the same.
    ASSERT_EQ(QNT_GenPKCS10Req_Ex("SN-KEEP", MediumCode(kKeepPairCard, 0), kPort, kPassword,
                                  &subject, request.data(), &length),
              0);
    request.resize(length);
    EXPECT_EQ(RequestPublicKey(dir, request), made);
    EXPECT_EQ(DevicePublicKey(dir, 1), made);
    EXPECT_EQ(Filed("SN-KEEP"), "3 1");

    // Key slot 15 asks for a software key: the protected key is filed.
    length = kRequestCapacity;
    request.assign(kRequestCapacity, 0);
    // Slot offset 14 addresses key slot 15, which makes a software key: the protected key is
    // filed, and the query answers 0 as for a software row.
    ASSERT_EQ(QNT_GenPKCS10Req_Ex("SN-SLOT15", MediumCode(kCard, 0, 14), kPort, kPassword,
                                  &subject, request.data(), &length),
              0);
    request.resize(length);
    int status = -1;
    OpensslRequest(dir, request, "-verify", &status);
    EXPECT_EQ(status, 0);
    EXPECT_GT(Filed("SN-SLOT15").size(), 16u);
    EXPECT_EQ(QNT_ExportUserCertificateEx("QYPKCSSN-SLOT15", 0, 0, 0, "", ""), 0);
}

TEST_P(DeviceRequestTest, DeviceFailuresFileNothing) {
    unsigned char request[kRequestCapacity];
    struct Case {
        const char *what;
        int card;
        const char *password;
        int rc;
    } cases[] = {
        // The slot's password does not match: the device is not prepared.
        {"wrong password", kCard, "87654321", static_cast<int>(QNT_E_MEDIUM_IO)},
        // No such card type: no driver to prepare the device with.
        {"unknown type", 7, kPassword, static_cast<int>(QNT_E_LIBRARY_LOAD)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned length = sizeof request;
        // Both failures come before any row is written, so nothing is filed under SN-FAIL.
        EXPECT_EQ(QNT_GenPKCS10Req("SN-FAIL", static_cast<unsigned short>(c.card), c.password,
                                   request, &length),
                  c.rc);
        EXPECT_EQ(Rows("SN-FAIL"), 0);
    }
}

QNT_INSTANTIATE_DB_TEST(DeviceRequestTest);

}  // namespace
