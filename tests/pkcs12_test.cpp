// pkcs12_test.cpp - the PKCS#12 exports and imports over the real engine,
// the real PKCS#12 module and the certificate database on SQLite and
// PostgreSQL: what the exports write (read back by `openssl pkcs12`), the
// rows the imports make and the keys they store (loaded again and used to
// sign), files written by openssl, pk12util and certtool, and the
// failures (lookups, passwords, damaged and oversized files).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/session.h"
#include "qnt.h"
#include "qnt/pkcs12.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::B64;
using qnt::test::GetTestCa;
using qnt::test::Protected;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using qnt_test::CertRow;
using qnt_test::ChainRow;
using qnt_test::KeyRow;

// Eight characters, the length stored keys use; the tests change it in the ninth place or in the
// last one to show which parts of a password count.
const char *const kPassword = qnt::test::kKeyPassword;  // "12345678"

// SerialOf is the serial number text of certificate file |pem| (upper-case
// hexadecimal without leading zeros), as the stores keep it.
std::string SerialOf(const std::string &pem) {
    // openssl prints a line such as "serial=0A1B"; the text after '=' loses its line ends and
    // leading zeros, giving "A1B". If no '=' came back, npos + 1 wraps to 0 and the whole output
    // is kept; an all-zero serial gives the empty string.
    std::string out = RunCommand("openssl x509 -noout -serial -in " + ShellQuote(pem));
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? std::string() : out.substr(first);
}

// CommonNameOf is the subject common name of certificate file |pem|.
std::string CommonNameOf(const std::string &pem) {
    // -nameopt multiline prints each name part on its own indented line; sed prints only the value
    // on the commonName line, and the trailing newline is dropped below.
    std::string out = RunCommand("openssl x509 -noout -subject -nameopt multiline -in " +
                                 ShellQuote(pem) + " | sed -n 's/^ *commonName *= //p'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// SignsFor signs with the loaded key and verifies with certificate text
// |certB64|.
bool SignsFor(const std::string &certB64) {
    const unsigned char data[] = "signed after the import";
    // The buffer size goes in through signatureLength, and the signature's length comes back in it
    // to be passed on to verify.
    unsigned char signature[QNT_SIGNATURE_MAX];
    unsigned int signatureLength = sizeof signature;
    // Signs with whatever key the last QNT_Load call left loaded, so callers load first; 5 is
    // passed the same to sign and to verify.
    if (QNT_SignData(data, sizeof data, 5, signature, &signatureLength) != 0) return false;
    // Verification against the certificate text succeeds only when the loaded key pairs with that
    // certificate.
    return QNT_VerifySignData(data, sizeof data, 5, signature, signatureLength, certB64.c_str(),
                              static_cast<unsigned short>(certB64.size())) == 0;
}

// UserKeySigns loads the key of CertTbl row |certId| and signs with it.
bool UserKeySigns(int certId, const std::string &password, const std::string &certB64) {
    // The load call takes a mutable char pointer, so the password is copied into a string the call
    // may write; the CertID goes in as decimal text.
    std::string pw = password;
    return QNT_LoadUserPrivateKey(std::to_string(certId).c_str(), &pw[0]) == 0 &&
           SignsFor(certB64);
}

// SelfKeySigns loads the key of self certificate |uniqueId| and signs.
bool SelfKeySigns(const std::string &uniqueId, const std::string &password,
                  const std::string &certB64) {
    // Copied for the same reason as in UserKeySigns; the self certificate is named by its unique
    // identifier, not by CertID.
    std::string pw = password;
    return QNT_LoadPrivateKey(uniqueId.c_str(), &pw[0]) == 0 && SignsFor(certB64);
}

// What `openssl pkcs12` finds in a file.
struct Seen {
    // True only when openssl exits 0 for the -nodes run, which needs both the password and an
    // intact file.
    bool opened = false;
    std::string certB64;  // one-line base64 of the certificate
    bool key = false;
    bool keyMatches = false;  // the key's modulus is the certificate's
};

// Runs openssl up to four times on the file with the password quoted; stderr is dropped, so a file
// that does not open leaves opened false and certB64 empty rather than holding error text.
Seen OpenWithOpenssl(const std::string &file, const std::string &password) {
    Seen seen;
    const std::string in = " -in " + ShellQuote(file) + " -passin pass:" + ShellQuote(password);
    int status = -1;
    std::string all = RunCommand("openssl pkcs12" + in + " -nodes 2>/dev/null", &status);
    seen.opened = status == 0;
    // -nokeys output goes through x509 to DER and base64 -w0, giving one line that compares
    // directly with the CA's B64 text.
    seen.certB64 = RunCommand("openssl pkcs12" + in + " -nokeys 2>/dev/null"
                              " | openssl x509 -outform DER | base64 -w0");
    // -nodes writes any key unencrypted as PKCS#8, so this header shows that the file carried a
    // key that opened.
    seen.key = all.find("BEGIN PRIVATE KEY") != std::string::npos;
    if (seen.key) {
        std::string keyModulus =
            RunCommand("openssl pkcs12" + in + " -nodes -nocerts | openssl rsa -noout -modulus");
        std::string certModulus = RunCommand("openssl pkcs12" + in +
                                             " -nokeys | openssl x509 -noout -modulus");
        // Two empty moduli would compare equal, so an empty key modulus counts as no match.
        seen.keyMatches = !keyModulus.empty() && keyModulus == certModulus;
    }
    return seen;
}

// Each TEST_P below runs against every database QNT_INSTANTIATE_DB_TEST sets up, with db()
// reaching that database.
class Pkcs12 : public qnt::test::KeyDbTest {
  protected:
    // InsertUser stores certificate |name| as a user certificate (CertType
    // 1) with its key protected under kPassword; its CertID.
    int InsertUser(const std::string &name, bool withKey = true) {
        // withKey picks CertType 1 with the new key row's id in SKID, or CertType 2 with SKID 0;
        // the key row goes in first so its id is known.
        CertRow row;
        row.certType = withKey ? 1 : 2;
        row.checkClass = 0;
        // The unique identifier is the serial text as SerialOf derives it, the same form the
        // imports are checked to produce.
        row.uniqueId = SerialOf(GetTestCa().Path(name + ".pem"));
        row.userName = name;
        row.pem = GetTestCa().B64(name);
        row.skid = withKey ? InsertKey(name) : 0;
        return db().InsertCert(row);
    }
    int InsertKey(const std::string &name) {
        KeyRow key;
        key.storePath = "0";
        // The key is stored as base64 of the CA's protected key bytes with storePath "0"; the
        // loads in these tests open it with kPassword.
        key.pem = B64(Protected(name));
        return db().InsertKey(key);
    }
    // InsertStore stores |name| in the self (1) or else (2) store under
    // |uniqueId|.
    int InsertStore(int type, const std::string &name, const std::string &uniqueId) {
        CertRow row;
        row.certType = type;
        row.uniqueId = uniqueId;
        row.pem = GetTestCa().B64(name);
        // Self rows (type 1) get their own key row; other rows get SKID -1, unlike the 0
        // InsertUser gives a keyless user row.
        row.skid = type == 1 ? InsertKey(name) : -1;
        return db().InsertCert(row);
    }
    int Count(const char *table) {
        // Table names are spliced into the SQL text, so callers pass only literal names such as
        // CertTbl and SKTbl.
        return db().QueryInt(std::string("select count(*) from ") + table);
    }
    // The tests take the largest CertID as the row an import has just added.
    int MaxCertId() { return db().QueryInt("select max(CertID) from CertTbl"); }
    std::string CertText(const char *column, int certId) {
        // The column name is spliced in, while the CertID is bound as a parameter.
        return db().QueryText(std::string("select ") + column + " from CertTbl where CertID=?",
                              {qnt::SqlValue::Int(certId)});
    }
    int CertInt(const char *column, int certId) {
        return db().QueryInt(std::string("select ") + column + " from CertTbl where CertID=?",
                             {qnt::SqlValue::Int(certId)});
    }

    // Export writes |name| (with key) through QNT_p12CertExport under
    // |password| into |dir|; the file's path.
    std::string ExportUser(const ScratchDir &dir, const std::string &name,
                           const std::string &password = kPassword) {
        // Each call inserts a new user row, so a test that calls it ends up with a user row for
        // the same certificate besides whatever the import adds.
        const int certId = InsertUser(name);
        const std::string file = dir.path() + "/" + name + ".p12";
        // EXPECT rather than ASSERT, so the path comes back even when the export failed and the
        // caller's later checks report it.
        EXPECT_EQ(QNT_p12CertExport(certId, file.c_str(), password.c_str()), 0);
        return file;
    }

    // OpensslFile writes |name| with openssl pkcs12 (|extra| options).
    std::string OpensslFile(const ScratchDir &dir, const std::string &name,
                            const std::string &password, const std::string &extra) {
        const auto &ca = GetTestCa();
        const std::string file = dir.path() + "/openssl-" + name + ".p12";
        int status = -1;
        // The extra options go in just before -out; the password and the paths are quoted.
        RunCommand("openssl pkcs12 -export -in " + ShellQuote(ca.Path(name + ".pem")) +
                       " -inkey " + ShellQuote(ca.Path(name + ".key.pem")) + " -passout pass:" +
                       ShellQuote(password) + " " + extra + " -out " + ShellQuote(file),
                   &status);
        EXPECT_EQ(status, 0);
        return file;
    }

    // Fields start at values a successful import replaces: certId 0, which every failure must
    // keep, chainCount -1, and zeroed text buffers.
    struct Imported {
        int rc = -1;
        unsigned int certId = 0;
        char userName[QNT_NAME_SIZE] = {};
        char chainIds[QNT_CHAIN_IDS_SIZE] = {};
        char chainNames[QNT_CHAIN_NAMES_SIZE] = {};
        int chainCount = -1;
    };
    Imported CertImport(const std::string &file, const std::string &password) {
        Imported out;
        // The certId reported is the new row's CertID plus 10000: a first row with CertID 1 is
        // reported as 10001.
        out.rc = QNT_p12CertImport(file.c_str(), password.c_str(), &out.certId, out.userName,
                                   out.chainIds, out.chainNames, &out.chainCount);
        return out;
    }
};

// ---- exports ------------------------------------------------------------------

// Each export writes the certificate it is asked for, with its key exactly
// when one goes with it, into a file only the owner may read.
TEST_P(Pkcs12, ExportsWriteWhatOpensslReads) {
    ScratchDir dir;
    // user-sign goes in with key and user-enc without; the self row SELF-1 gets a key row, the
    // else row ELSE-1 none.
    const int withKey = InsertUser("user-sign");
    const int withoutKey = InsertUser("user-enc", false);
    InsertStore(1, "user-plain", "SELF-1");
    InsertStore(2, "user-enc", "ELSE-1");
    const struct {
        const char *what;
        std::function<int(const char *file)> run;
        const char *cert;
        bool key;
    } kCases[] = {
        {"user certificate with key",
         [&](const char *f) { return QNT_p12CertExport(withKey, f, kPassword); }, "user-sign",
         true},
        {"user certificate without key",
         [&](const char *f) { return QNT_p12CertExport(withoutKey, f, kPassword); }, "user-enc",
         false},
        {"self certificate, with-key flag 1",
         [&](const char *f) { return QNT_p12SelfExport("SELF-1", f, kPassword, 1); },
         "user-plain", true},
        {"self certificate, with-key flag 0",
         [&](const char *f) { return QNT_p12SelfExport("SELF-1", f, kPassword, 0); },
         "user-plain", false},
        {"self certificate, with-key flag 2",
         [&](const char *f) { return QNT_p12SelfExport("SELF-1", f, kPassword, 2); },
         "user-plain", false},
        {"else certificate", [&](const char *f) { return QNT_p12ElseExport("ELSE-1", f, kPassword); },
         "user-enc", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // Every case writes to the same path and is read back before the next case runs.
        const std::string file = dir.path() + "/out.p12";
        ASSERT_EQ(c.run(file.c_str()), 0);
        struct stat st{};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Seen seen = OpenWithOpenssl(file, kPassword);
        EXPECT_TRUE(seen.opened);
        // Compared as base64 DER text, so the certificate must match byte for byte.
        EXPECT_EQ(seen.certB64, GetTestCa().B64(c.cert));
        EXPECT_EQ(seen.key, c.key);
        // A self export with flag 1 is expected to carry the key; flags 0 and 2 leave it out.
        if (c.key) {
            EXPECT_TRUE(seen.keyMatches);
        }
    }
}

// The whole password protects the file; the key is loaded with its first
// 8 characters, as every stored key is.
TEST_P(Pkcs12, ExportUsesTheWholePasswordForTheFile) {
    ScratchDir dir;
    // The key row is protected under kPassword, "12345678", and the first 8 characters of
    // "12345678-and-more" are exactly those, so the key opens; the file itself is protected by all
    // 17 characters.
    const std::string file = ExportUser(dir, "user-sign", "12345678-and-more");
    EXPECT_TRUE(OpenWithOpenssl(file, "12345678-and-more").opened);
    // The first 8 characters alone must not open the file.
    EXPECT_FALSE(OpenWithOpenssl(file, "12345678").opened);
}

TEST_P(Pkcs12, ExportFailures) {
    ScratchDir dir;
    const int user = InsertUser("user-sign");
    CertRow badText;
    badText.uniqueId = "BAD-TEXT";
    // Seven characters cannot split into whole base64 groups of four, which the export reports as
    // QNT_E_FORMAT.
    badText.pem = "MIIBPEM";  // 7 characters
    const int badTextId = db().InsertCert(badText);
    const std::string file = dir.path() + "/x.p12";
    const std::string noFolder = dir.path() + "/missing/x.p12";
    const struct {
        const char *what;
        std::function<int()> run;
        // The null-password case names a certificate "X" that does not exist and still expects
        // QNT_E_PARAM, so the argument checks come before the lookup.
        int rc;
    } kCases[] = {
        {"no such user certificate",
         [&] { return QNT_p12CertExport(user + 1000, file.c_str(), kPassword); },
         QNT_E_CERT_NOT_FOUND},
        {"no such self certificate",
         [&] { return QNT_p12SelfExport("NOPE", file.c_str(), kPassword, 1); },
         QNT_E_CERT_NOT_FOUND},
        {"no such else certificate",
         [&] { return QNT_p12ElseExport("NOPE", file.c_str(), kPassword); },
         QNT_E_CERT_NOT_FOUND},
        {"stored text whose length is not a multiple of 4",
         [&] { return QNT_p12CertExport(badTextId, file.c_str(), kPassword); }, QNT_E_FORMAT},
        {"wrong key password", [&] { return QNT_p12CertExport(user, file.c_str(), "87654321"); },
         QNT_E_BAD_KEY},
        {"file in a missing folder",
         [&] { return QNT_p12CertExport(user, noFolder.c_str(), kPassword); },
         QNT_E_CERT_FILE_IO},
        {"null file name", [&] { return QNT_p12CertExport(user, nullptr, kPassword); },
         QNT_E_PARAM},
        {"null password", [&] { return QNT_p12ElseExport("X", file.c_str(), nullptr); },
         QNT_E_PARAM},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.rc);
    }
    // No case may leave bytes in x.p12; the missing-folder case aims elsewhere and fails as well.
    EXPECT_TRUE(dir.Read("x.p12").empty());
}

// ---- QNT_p12CertImport --------------------------------------------------------

// A file with key: a user certificate with a new key row, under the issuer
// the chain table knows, whose key loads and signs.
TEST_P(Pkcs12, CertImportStoresCertificateAndKey) {
    ScratchDir dir;
    const auto &ca = GetTestCa();
    const std::string file = ExportUser(dir, "user-sign");
    ChainRow inter;
    // The issuer goes into the chain table first, with its common name and serial text, so the
    // import can find it as the parent.
    inter.commonName = CommonNameOf(ca.Path("inter.pem"));
    inter.serialNo = SerialOf(ca.Path("inter.pem"));
    inter.pem = ca.B64("inter");
    const int interId = db().InsertChainCert(inter);
    const int keysBefore = Count("SKTbl");

    Imported in = CertImport(file, kPassword);
    ASSERT_EQ(in.rc, 0);
    const int certId = MaxCertId();
    EXPECT_EQ(in.certId, static_cast<unsigned int>(certId + 10000));
    EXPECT_EQ(in.userName, CommonNameOf(ca.Path("user-sign.pem")));
    EXPECT_EQ(in.chainCount, 1);
    char interText[16];
    // The chain ids come back as 8-digit zero-padded text: an id of 7 reads "00000007", and with
    // one issuer that is the whole string.
    std::snprintf(interText, sizeof interText, "%08d", interId);
    EXPECT_STREQ(in.chainIds, interText);
    // CertType 1 and check class 0 mark a user certificate with key; "0000001" is the status text
    // stored for this case.
    EXPECT_EQ(CertInt("CertType", certId), 1);
    EXPECT_EQ(CertInt("CertCheckClass", certId), 0);
    EXPECT_EQ(CertText("UniqueID", certId), SerialOf(ca.Path("user-sign.pem")));
    EXPECT_EQ(CertText("UserName", certId), in.userName);
    EXPECT_EQ(CertText("Email", certId), "zhangsan@example.com");
    EXPECT_EQ(CertText("Status", certId), "0000001");
    EXPECT_EQ(CertInt("ParentCertID", certId), interId);
    EXPECT_EQ(CertText("PEM", certId), ca.B64("user-sign"));
    EXPECT_EQ(Count("SKTbl"), keysBefore + 1);
    // The newest key row is the one the import added, and the new certificate row's SKID points to
    // it.
    EXPECT_EQ(CertInt("SKID", certId), db().QueryInt("select max(SKID) from SKTbl"));
    // The stored key loads with the same password and signs for the certificate, so it was kept
    // under that password.
    EXPECT_TRUE(UserKeySigns(certId, kPassword, ca.B64("user-sign")));
}

// A certificate-only file: CertType 2, SKID 0, position 5 of the status
// says no key; without a known issuer position 1 says so.
TEST_P(Pkcs12, CertImportWithoutKey) {
    ScratchDir dir;
    InsertStore(2, "user-enc", "ELSE-1");
    const std::string file = dir.path() + "/alone.p12";
    // An else export carries no key, so this file is certificate-only.
    ASSERT_EQ(QNT_p12ElseExport("ELSE-1", file.c_str(), kPassword), 0);
    const int keysBefore = Count("SKTbl");
    Imported in = CertImport(file, kPassword);
    ASSERT_EQ(in.rc, 0);
    const int certId = MaxCertId();
    EXPECT_EQ(in.certId, static_cast<unsigned int>(certId + 10000));
    EXPECT_EQ(in.chainCount, 0);
    EXPECT_EQ(CertInt("CertType", certId), 2);
    EXPECT_EQ(CertInt("SKID", certId), 0);
    // Against "0000001" for the keyed import, only positions 1 and 5, counted from 0, change.
    EXPECT_EQ(CertText("Status", certId), "0100011");
    EXPECT_EQ(CertInt("ParentCertID", certId), 0);
    EXPECT_EQ(Count("SKTbl"), keysBefore);
}

// Files that do not import leave the database as it was.
TEST_P(Pkcs12, CertImportFailures) {
    ScratchDir dir;
    const std::string good = ExportUser(dir, "user-sign");
    Bytes bytes = dir.Read("user-sign.p12");
    Bytes damaged = bytes;
    // XOR with 0x20 flips one bit of the middle byte.
    damaged[damaged.size() / 2] ^= 0x20;
    const std::string damagedFile = dir.Write("damaged.p12", damaged);
    const std::string cut =
        dir.Write("cut.p12", Bytes(bytes.begin(), bytes.begin() + bytes.size() / 3));
    // One byte over the limit, every byte 0x30, so its size alone is what sets it apart.
    const std::string huge = dir.Write("huge.p12", Bytes(QNT_PKCS12_FILE_LIMIT + 1, 0x30));
    const std::string noMac = dir.path() + "/nomac.p12";
    const std::string all = dir.path() + "/all.pem";
    int status = -1;
    // The no-MAC file is made as in DecoderRefusals: unpack to unencrypted PEM, then export again
    // with -nomac.
    RunCommand("openssl pkcs12 -in " + ShellQuote(good) + " -passin pass:" + kPassword +
                   " -nodes -out " + ShellQuote(all) + " && openssl pkcs12 -export -nomac -in " +
                   ShellQuote(all) + " -passout pass:" + kPassword + " -out " + ShellQuote(noMac),
               &status);
    ASSERT_EQ(status, 0);
    // Row counts before the failures; every case must leave both tables as they were.
    const int certs = Count("CertTbl");
    const int keys = Count("SKTbl");
    const struct {
        const char *what;
        std::string file;
        const char *password;
        // Every refusal of the file's content, from a password wrong only in its ninth character
        // to a missing MAC, comes back as QNT_E_BAD_KEY; only a missing or oversized file gives
        // QNT_E_CERT_FILE_IO.
        int rc;
    } kCases[] = {
        {"wrong password", good, "12345679", QNT_E_BAD_KEY},
        {"password that agrees in its first 8 characters", good, "12345678x", QNT_E_BAD_KEY},
        {"one byte changed", damagedFile, kPassword, QNT_E_BAD_KEY},
        {"cut short", cut, kPassword, QNT_E_BAD_KEY},
        {"no MAC", noMac, kPassword, QNT_E_BAD_KEY},
        {"no such file", dir.path() + "/none.p12", kPassword, QNT_E_CERT_FILE_IO},
        {"longer than the file limit", huge, kPassword, QNT_E_CERT_FILE_IO},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        Imported in = CertImport(c.file, c.password);
        EXPECT_EQ(in.rc, c.rc);
        // certId must stay at its initial 0 on failure.
        EXPECT_EQ(in.certId, 0u);
    }
    EXPECT_EQ(Count("CertTbl"), certs);
    EXPECT_EQ(Count("SKTbl"), keys);
    unsigned int id = 0;
    char name[QNT_NAME_SIZE], ids[QNT_CHAIN_IDS_SIZE], names[QNT_CHAIN_NAMES_SIZE];
    int count = 0;
    // A null count pointer and a null password are each refused with QNT_E_PARAM, on a file that
    // otherwise imports.
    EXPECT_EQ(QNT_p12CertImport(good.c_str(), kPassword, &id, name, ids, names, nullptr),
              QNT_E_PARAM);
    EXPECT_EQ(QNT_p12CertImport(good.c_str(), nullptr, &id, name, ids, names, &count),
              QNT_E_PARAM);
}

// ---- certificates made for the edge cases ----------------------------------------

// MadeCert is a certificate with key made by openssl req for one test,
// with serial 0x0A1B and the extensions given, as a PKCS#12 file.
struct MadeCert {
    std::string pem;  // certificate file
    std::string p12;  // PKCS#12 file with key, under kPassword
    std::string b64;
};

// Each certificate is self-signed by openssl req with a new key, serial 0x0A1B, a subject of "Made
// <tag>" with an email, and the given extra options; OPENSSL_CONF=/dev/null keeps system
// configuration out, and the PKCS#12 file takes openssl's default algorithms.
MadeCert MakeCert(const ScratchDir &dir, const std::string &tag, const std::string &keySpec,
                  const std::string &extensions) {
    MadeCert made;
    made.pem = dir.path() + "/" + tag + ".pem";
    const std::string key = dir.path() + "/" + tag + ".key";
    made.p12 = dir.path() + "/" + tag + ".p12";
    int status = -1;
    std::string said = RunCommand(
        "OPENSSL_CONF=/dev/null openssl req -x509 -newkey " + keySpec + " -nodes -keyout " +
            ShellQuote(key) + " -out " + ShellQuote(made.pem) + " -days 30 -set_serial 0x0A1B" +
            " -subj '/CN=Made " + tag + "/emailAddress=made@example.com' " + extensions +
            " 2>&1 && openssl pkcs12 -export -in " + ShellQuote(made.pem) + " -inkey " +
            ShellQuote(key) + " -passout pass:" + kPassword + " -out " + ShellQuote(made.p12) +
            " 2>&1",
        &status);
    // EXPECT rather than ASSERT, so the paths come back even on failure and the caller's import
    // then reports it.
    EXPECT_EQ(status, 0) << said;
    // One-line base64 of the DER certificate, the form the stores compare.
    made.b64 = RunCommand("openssl x509 -outform DER -in " + ShellQuote(made.pem) + " | base64 -w0");
    return made;
}

// Lower-case hex of each byte, e.g. "ab" gives "6162", as openssl's DER: extension syntax takes
// it.
std::string HexOf(const std::string &text) {
    std::string hex;
    // Two hex digits plus the terminating NUL.
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// The serial number bytes 0A 1B are stored as the unique identifier
// "A1B" by both imports; QNT_p12Import stores the private CRL location,
// or "Not Surrport" without one or for one too long to be kept whole.
TEST_P(Pkcs12, UniqueIdentifierAndCrlLocation) {
    ScratchDir dir;
    const std::string url = "http://crl.example.com/qnt/ca.crl";
    // The short URL is 33 characters and the long one 23 + 110 + 4 = 137; only the long one is
    // expected not to be kept.
    const std::string longUrl = "http://crl.example.com/" + std::string(110, 'x') + ".crl";
    const struct {
        const char *tag;
        // The extension value is given as raw DER bytes, here the URL's own bytes in hex; the OID
        // is used as it stands.
        std::string extensions;
        std::string crlUrl;
    } kCases[] = {
        {"with-location", "-addext 2.16.840.1.113732.3=DER:" + HexOf(url), url},
        {"without-location", "", "Not Surrport"},
        {"long-location", "-addext 2.16.840.1.113732.3=DER:" + HexOf(longUrl), "Not Surrport"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.tag);
        MadeCert made = MakeCert(dir, c.tag, "rsa:2048", c.extensions);
        Imported in = CertImport(made.p12, kPassword);
        ASSERT_EQ(in.rc, 0);
        // QNT_p12CertImport stores "A1B": the serial bytes 0A 1B as upper-case hex without the
        // leading zero.
        EXPECT_EQ(CertText("UniqueID", MaxCertId()), "A1B");
        // Importing the same file through QNT_p12Import adds a second, newer row with the same
        // unique identifier.
        ASSERT_EQ(QNT_p12Import(made.p12.c_str(), kPassword), 0);
        const int selfId = MaxCertId();
        EXPECT_EQ(CertText("UniqueID", selfId), "A1B");
        // "Not Surrport" is the exact text stored when no location is kept.
        EXPECT_EQ(CertText("CRLURL", selfId), c.crlUrl);
    }
}

// A key longer than the store holds is refused (every kind:
// pkcs12_kinds_test.cpp), and a file longer than 4096 bytes (a
// certificate with its issuers) imports.
TEST_P(Pkcs12, SizeLimits) {
    ScratchDir dir;
    const int certs = Count("CertTbl");
    // A 4096-bit RSA key is the one too long for the store; both imports refuse it with
    // QNT_E_FORMAT and add no certificate row.
    MadeCert big = MakeCert(dir, "rsa4096", "rsa:4096", "");
    EXPECT_EQ(CertImport(big.p12, kPassword).rc, QNT_E_FORMAT);
    EXPECT_EQ(QNT_p12Import(big.p12.c_str(), kPassword), QNT_E_FORMAT);
    EXPECT_EQ(Count("CertTbl"), certs);

    const auto &ca = GetTestCa();
    const std::string chain = dir.path() + "/chain.pem";
    // Three more certificates go into the file through -certfile, making it larger than 4096
    // bytes.
    RunCommand("cat " + ShellQuote(ca.Path("inter.pem")) + " " + ShellQuote(ca.Path("root.pem")) +
               " " + ShellQuote(ca.Path("user-many.pem")) + " > " + ShellQuote(chain));
    const std::string file = OpensslFile(dir, "user-sign", kPassword,
                                         "-certfile " + ShellQuote(chain));
    // Confirms the file really passes 4096 bytes, so the import that follows tests that size.
    ASSERT_GT(dir.Read("openssl-user-sign.p12").size(), 4096u);
    Imported in = CertImport(file, kPassword);
    ASSERT_EQ(in.rc, 0);
    // Of the four certificates in the file, the stored one is user-sign's.
    EXPECT_EQ(CertText("PEM", MaxCertId()), ca.B64("user-sign"));
}

// ---- QNT_p12Import ------------------------------------------------------------

// A self certificate with its key; its companion is the self certificate
// its authority key identifier's serial number names, when there is one.
TEST_P(Pkcs12, ImportStoresSelfCertificate) {
    const auto &ca = GetTestCa();
    const std::string interSerial = SerialOf(ca.Path("inter.pem"));
    // Both passes share one database, so rows from the first pass are still there when the second
    // runs.
    for (bool companion : {false, true}) {
        SCOPED_TRACE(companion ? "companion stored" : "no companion");
        ScratchDir dir;
        // The companion is a self row stored under the intermediate's serial text; -1 is what
        // RootCertID is expected to hold without one.
        const int companionId = companion ? InsertStore(1, "user-plain", interSerial) : -1;
        // ExportUser also inserts a user row with the same unique identifier, removed below before
        // the key is loaded by that identifier.
        const std::string file = ExportUser(dir, "user-sign");
        const int keys = Count("SKTbl");
        ASSERT_EQ(QNT_p12Import(file.c_str(), kPassword), 0);
        const int certId = MaxCertId();
        const std::string uniqueId = SerialOf(ca.Path("user-sign.pem"));
        EXPECT_EQ(CertInt("CertType", certId), 1);
        // QNT_p12Import sets check class 3, where QNT_p12CertImport sets 0.
        EXPECT_EQ(CertInt("CertCheckClass", certId), 3);
        EXPECT_EQ(CertText("UniqueID", certId), uniqueId);
        EXPECT_EQ(CertText("UserName", certId), CommonNameOf(ca.Path("user-sign.pem")));
        EXPECT_EQ(CertText("Email", certId), "zhangsan@example.com");
        // Status "0" with a companion and "6" without.
        EXPECT_EQ(CertText("Status", certId), companion ? "0" : "6");
        EXPECT_EQ(CertInt("RootCertID", certId), companionId);
        EXPECT_EQ(Count("SKTbl"), keys + 1);
        // Removes every other CertType 1 row with this unique identifier, the user row from
        // ExportUser and in the second pass the first pass's import, so only the row just imported
        // carries it when the key is loaded by that identifier.
        db().Exec("delete from CertTbl where CertType=1 AND UniqueID=? AND CertID<>?",
                  {qnt::SqlValue::Text(uniqueId), qnt::SqlValue::Int(certId)});
        EXPECT_TRUE(SelfKeySigns(uniqueId, kPassword, ca.B64("user-sign")));
    }
}

TEST_P(Pkcs12, ImportWithoutKeyGoesToTheElseStore) {
    ScratchDir dir;
    InsertStore(2, "user-enc", "ELSE-1");
    const std::string file = dir.path() + "/alone.p12";
    ASSERT_EQ(QNT_p12ElseExport("ELSE-1", file.c_str(), kPassword), 0);
    // The else store's total is read before and must grow by one.
    const int before = QNT_GetElseTotalNumber();
    const int keys = Count("SKTbl");
    ASSERT_EQ(QNT_p12Import(file.c_str(), kPassword), 0);
    EXPECT_EQ(QNT_GetElseTotalNumber(), before + 1);
    EXPECT_EQ(CertInt("CertType", MaxCertId()), 2);
    EXPECT_EQ(Count("SKTbl"), keys);
}

TEST_P(Pkcs12, ImportFailures) {
    ScratchDir dir;
    const std::string file = ExportUser(dir, "user-sign");
    const int certs = Count("CertTbl");
    // A wrong password gives QNT_E_FORMAT from this import, where QNT_p12CertImport reports
    // QNT_E_BAD_KEY.
    EXPECT_EQ(QNT_p12Import(file.c_str(), "wrong"), QNT_E_FORMAT);
    EXPECT_EQ(QNT_p12Import((dir.path() + "/none.p12").c_str(), kPassword), QNT_E_CERT_FILE_IO);
    EXPECT_EQ(QNT_p12Import(nullptr, kPassword), QNT_E_PARAM);
    EXPECT_EQ(Count("CertTbl"), certs);
}

// A password longer than 8 characters opens the file whole; the stored
// key opens with any password that agrees in the first 8.
TEST_P(Pkcs12, LongPasswords) {
    ScratchDir dir;
    const std::string file = ExportUser(dir, "user-sign", "12345678-file");
    Imported in = CertImport(file, "12345678-file");
    ASSERT_EQ(in.rc, 0);
    // The reported id minus 10000 is the CertID; "12345678-other" shares only its first 8
    // characters with the file password and still loads the key.
    EXPECT_TRUE(UserKeySigns(static_cast<int>(in.certId) - 10000, "12345678-other",
                             GetTestCa().B64("user-sign")));
}

// The imports and exports keep the caller's engine context, and open one
// of their own (closed again) when the caller has none.
TEST_P(Pkcs12, EngineContextIsKept) {
    ScratchDir dir;
    const std::string file = ExportUser(dir, "user-sign");
    // The fixture has an open engine context; its value is compared after the import.
    const auto context = qnt::EngineContext();
    ASSERT_NE(context, 0u);
    ASSERT_EQ(QNT_p12Import(file.c_str(), kPassword), 0);
    EXPECT_EQ(qnt::EngineContext(), context);
    // With the environment cleared there is no context; both the import and the export must leave
    // it at 0, closing whatever they open.
    ASSERT_EQ(QNT_ClearEnvironment(), 0);
    ASSERT_EQ(CertImport(file, kPassword).rc, 0);
    EXPECT_EQ(qnt::EngineContext(), 0u);
    const std::string again = dir.path() + "/again.p12";
    ASSERT_EQ(QNT_p12CertExport(MaxCertId(), again.c_str(), kPassword), 0);
    EXPECT_EQ(qnt::EngineContext(), 0u);
    // The file written without a caller's context still holds the key that pairs with the
    // certificate.
    EXPECT_TRUE(OpenWithOpenssl(again, kPassword).keyMatches);
    // The environment is set up again before the key is loaded and used.
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    EXPECT_TRUE(UserKeySigns(MaxCertId(), kPassword, GetTestCa().B64("user-sign")));
}

// Files written by openssl, NSS and GnuTLS, modern and legacy, import, and
// the key they carried then signs.
TEST_P(Pkcs12, OtherWritersFilesImport) {
    ScratchDir dir;
    const auto &ca = GetTestCa();
    const std::string pass = ShellQuote(kPassword);
    const std::string cert = ShellQuote(ca.Path("user-sign.pem"));
    const std::string key = ShellQuote(ca.Path("user-sign.key.pem"));
    const std::string db = ShellQuote("sql:" + dir.path() + "/nss");
    // The seed file carries the name qnt, which becomes the nickname pk12util exports by once it
    // is imported into the NSS database.
    const std::string seed = OpensslFile(dir, "user-sign", kPassword, "-name qnt");
    int status = -1;
    // mkdir without -p relies on the fresh folder this ScratchDir gives.
    RunCommand("mkdir " + ShellQuote(dir.path() + "/nss") + " && certutil -N -d " + db +
                   " --empty-password && pk12util -i " + ShellQuote(seed) + " -d " + db +
                   " -W " + pass + " -K '' >/dev/null 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    const struct {
        const char *what;
        std::string command;  // writes OUT
    } kCases[] = {
        {"openssl", "openssl pkcs12 -export -in " + cert + " -inkey " + key + " -passout pass:" +
                        kPassword + " -out OUT"},
        {"openssl -legacy", "openssl pkcs12 -export -legacy -in " + cert + " -inkey " + key +
                                " -passout pass:" + kPassword + " -out OUT"},
        {"certtool AES-256", "certtool --load-certificate " + cert + " --load-privkey " + key +
                                 " --to-p12 --outder --p12-name qnt --pkcs-cipher aes-256"
                                 " --password " + pass + " --outfile OUT"},
        {"certtool RC2-40", "certtool --load-certificate " + cert + " --load-privkey " + key +
                                " --to-p12 --outder --p12-name qnt --pkcs-cipher rc2-40"
                                " --hash SHA1 --password " + pass + " --outfile OUT"},
        {"pk12util AES-256", "pk12util -o OUT -n qnt -d " + db + " -W " + pass +
                                 " -K '' -c AES-256-CBC -C AES-256-CBC -M SHA-256"},
        {"pk12util 3DES and RC2-40",
         "pk12util -o OUT -n qnt -d " + db + " -W " + pass +
             " -K '' -c 'PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC'"
             " -C 'PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC' -M SHA-1"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.path() + "/theirs.p12";
        std::string command = c.command;
        // Swaps "OUT" for the quoted output path; the old file is removed first, so a writer that
        // fails cannot leave the previous case's file to be imported.
        command.replace(command.find("OUT"), 3, ShellQuote(out));
        std::string said = RunCommand("rm -f " + ShellQuote(out) + " && " + command + " 2>&1",
                                      &status);
        ASSERT_EQ(status, 0) << said;
        Imported in = CertImport(out, kPassword);
        ASSERT_EQ(in.rc, 0);
        // The imported key, found by CertID (certId minus 10000), must sign for user-sign.
        EXPECT_TRUE(UserKeySigns(static_cast<int>(in.certId) - 10000, kPassword,
                                 ca.B64("user-sign")));
    }
}

// Instantiates every TEST_P of the Pkcs12 fixture for each database the macro provides.
QNT_INSTANTIATE_DB_TEST(Pkcs12);

// ---- the qnt tool -------------------------------------------------------------

struct ToolRun {
    // Stays -1 when popen fails or the tool ends other than by a normal exit.
    int status = -1;
    std::string out;
};

// `qnt p12` end to end on a fresh SQLite home made by `qnt init`.
class Pkcs12Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        qnt::test::UseBuiltModules();
        // Clearing the ODBC variables keeps settings from the test's environment out of the tool;
        // QNT_HOME points it at a home inside the scratch directory, which init then creates.
        unsetenv("ODBCINI");
        unsetenv("ODBCSYSINI");
        setenv("QNT_HOME", (scratch_.path() + "/home").c_str(), 1);
        ToolRun init = Tool("init");
        ASSERT_EQ(init.status, 0) << init.out;
    }
    // Leaks are checked in this process; at the tool's exit the leak checker
    // would only see the ODBC driver's caches, after the driver is unloaded.
    static ToolRun Tool(const std::string &args) {
        ToolRun r;
        // timeout ends a hung tool after 120 seconds, and stderr is merged into the output the
        // tests search.
        const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 timeout 120 " +
                                std::string(QNT_BINARY_DIR) + "/bin/qnt " +
                                args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int st = pclose(p);
        // Only a normal exit gives a status; the tests expect 0 on success, 1 for a file that does
        // not open and 2 for a refused command line.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    ScratchDir scratch_;
};

TEST_F(Pkcs12Cli, ImportThenExportLegacy) {
    const auto &ca = GetTestCa();
    const std::string in = scratch_.path() + "/in.p12";
    int status = -1;
    RunCommand("openssl pkcs12 -export -legacy -in " + ShellQuote(ca.Path("user-sign.pem")) +
                   " -inkey " + ShellQuote(ca.Path("user-sign.key.pem")) +
                   " -passout pass:tool-pass -out " + ShellQuote(in),
               &status);
    ASSERT_EQ(status, 0);
    // The password file ends in a newline; the import succeeding with it shows the line end is not
    // taken as part of the password.
    const std::string pwFile = scratch_.Write("pw.txt", std::string("tool-pass\n"));

    ToolRun r = Tool("p12 import " + in + " --password-file " + pwFile + " --json");
    ASSERT_EQ(r.status, 0) << r.out;
    // 10001 is CertID 1 plus 10000, the first row in a fresh home.
    EXPECT_NE(r.out.find("\"certId\":10001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"userName\":\"Zhang San\""), std::string::npos) << r.out;

    const std::string out = scratch_.path() + "/out.p12";
    // Exports by the id the import reported, with --legacy choosing the legacy profile's
    // algorithms.
    r = Tool("p12 export 10001 --out " + out + " --password tool-pass --legacy");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string info = RunCommand("openssl pkcs12 -legacy -info -noout -in " +
                                        ShellQuote(out) + " -passin pass:tool-pass 2>&1");
    EXPECT_NE(info.find("MAC: sha1"), std::string::npos) << info;
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos)
        << info;

    // The exported file imports again as a self certificate.
    r = Tool("p12 import " + out + " --password tool-pass --self");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Tool("p12 import " + out + " --password wrong-pass");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("does not open"), std::string::npos) << r.out;
    // Each is an incomplete or refused command line and must exit with 2.
    const std::string usage[] = {"p12", "p12 import " + out, "p12 export --out " + out +
                                 " --password x", "p12 export 1 --no-key --out x --password x"};
    for (const std::string &args : usage) {
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(args).status, 2);
    }
}

}  // namespace
