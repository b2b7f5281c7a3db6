// singlefile_test.cpp - single-certificate files of the root, self and
// else stores over the real engine and the certificate database on SQLite
// and PostgreSQL: round trips of every kind, the exact plain text of small
// files, files written by hand (a cut self closing line, another kind, a
// missing tag, an over-long value), passwords that agree in their first 8
// characters and ones that do not, damaged files, and the refusals of the
// exports, none of which writes a file or a row.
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
using qnt::test::GetTestCa;
using qnt::test::ScratchDir;
using qnt_test::Backend;
using qnt_test::CertRow;
using qnt_test::KeyRow;

// Exactly eight characters, the count FileKey keeps, so appending "tail" gives a twelve-character
// password that derives the same key as this one. The password test relies on that.
constexpr const char *kPassword = "file-pw!";  // 8 characters

// The values double as the CertType column. AddCert stores the kind as row.certType, and the round
// trip compares Newest("CertType") with std::to_string of the kind.
enum Kind { kRoot = 0, kSelf = 1, kElse = 2 };

// Sends the call to the export of the given store, always with 0 as the first argument. Only the
// self export takes |mode|; with 1 the key text follows the SECRETKEY tag, with 0 that tag stays
// empty, as the pinned texts show.
int Export(Kind kind, const std::string &uid, const std::string &path,
           const std::string &password, int mode = 0) {
    switch (kind) {
        case kRoot:
            return QNT_ExportRootCertificate(0, uid.c_str(), path.c_str(), password.c_str());
        case kSelf:
            return QNT_ExportSelfCertificate(0, uid.c_str(), path.c_str(), password.c_str(),
                                             mode);
        // Breaking out and returning after the switch keeps a return on every path, even for an
        // int cast to Kind outside the three values.
        case kElse:
            break;
    }
    return QNT_ExportElseCertificate(0, uid.c_str(), path.c_str(), password.c_str());
}

// Takes no mode because the file text itself carries MODE and the key text. The kElse branch ends
// the same way as in Export.
int Import(Kind kind, const std::string &path, const std::string &password) {
    switch (kind) {
        case kRoot:
            return QNT_ImportRootCertificate(path.c_str(), password.c_str());
        case kSelf:
            return QNT_ImportSelfCertificate(path.c_str(), password.c_str());
        case kElse:
            break;
    }
    return QNT_ImportElseCertificate(path.c_str(), password.c_str());
}

// FileKey is the key files are enciphered under: the engine's digest 5 of
// the password's first 8 characters.
Bytes FileKey(const std::string &password) {
    // Keeps at most the first eight characters, so a shorter password is digested whole and an
    // empty one as zero bytes. The digest buffer is passed on at its full QNT_DIGEST_MAX size, and
    // |length| is not used.
    const std::string cut = password.substr(0, 8);
    Bytes digest(QNT_DIGEST_MAX);
    unsigned int length = 0;
    EXPECT_EQ(QNT_Digest(reinterpret_cast<const unsigned char *>(cut.data()),
                         static_cast<unsigned int>(cut.size()), 5, digest.data(), &length),
              0);
    return digest;
}

// Deciphers a file's bytes under |password| the way the engine reads an exported file, so tests
// can compare the exact plain text.
std::string Decipher(const Bytes &file, const std::string &password) {
    // One byte more than the file gives room for the plain text; only the first |length| bytes the
    // call reports are returned.
    Bytes plain(file.size() + 1);
    unsigned int length = 0;
    if (QNT_DecryptData(file.data(), static_cast<unsigned int>(file.size()), plain.data(),
                        &length, FileKey(password).data()) != 0) {
        // A marker text rather than a test failure, so a mismatch shows in the EXPECT_EQ next to
        // the expected plain text. No expected text equals it.
        return "(does not decipher)";
    }
    return std::string(plain.begin(), plain.begin() + length);
}

Bytes Encipher(const std::string &plain, const std::string &password) {
    // Room for the plain text plus QNT_CIPHER_OVERHEAD, then trimmed to the reported length, so
    // dir_.Write stores exactly the cipher text the engine produced.
    Bytes out(plain.size() + QNT_CIPHER_OVERHEAD);
    unsigned int length = 0;
    EXPECT_EQ(QNT_EncryptData(reinterpret_cast<const unsigned char *>(plain.data()),
                              static_cast<unsigned int>(plain.size()), out.data(), &length,
                              FileKey(password).data()),
              0);
    out.resize(length);
    return out;
}

// True for any path stat accepts, folders included. It is used to prove that a refused export into
// none/out.cer did not create the folder none.
bool Exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Values of the longest length the exports carry whole: a name of 63
// bytes (a quote and GBK bytes in it), an e-mail address of 79 bytes.
const std::string kLongName = "O'Brien \xD5\xC5 " + std::string(52, 'n');
// 63 'm' plus the 16 characters of "@example.test.cn" gives the 79 bytes. kLongName is 8 + 2 + 1 +
// 52 = 63 bytes.
const std::string kLongEmail = std::string(63, 'm') + "@example.test.cn";

// Rows are written straight into CertTbl and SKTbl through db(), then moved through the engine's
// file exports and imports. Results are read back with SQL.
class SingleFileTest : public qnt::test::KeyDbTest {
  protected:
    // The source row carries RootCertID 7 and a revocation list location, so the round trip can
    // show the import writes neither. An empty |pem| selects the test authority's "user-sign"
    // certificate. Returns the id InsertCert gives.
    int AddCert(Kind kind, const std::string &uid, int skid = -1,
                const std::string &userName = kLongName, const std::string &pem = "",
                const std::string &email = kLongEmail) {
        CertRow row;
        row.certType = kind;
        row.uniqueId = uid;
        row.userName = userName;
        row.email = email;
        row.status = "00100000";
        row.skid = skid;
        row.rootCertId = 7;
        row.crlUrl = "http://crl.example.test/x.crl";
        row.pem = pem.empty() ? GetTestCa().B64("user-sign") : pem;
        return db().InsertCert(row);
    }
    // The default key text holds a quote, a plus, a slash and equals signs. It must come back
    // unchanged through the file text and both databases.
    int AddKey(const std::string &pem = "PROTECTED'KEY+TEXT/==") {
        KeyRow key;
        key.storeMedium = 1;
        key.storePath = "0";
        key.pem = pem;
        return db().InsertKey(key);
    }
    // The table name is pasted into the SQL text, so only fixed names are passed.
    int Count(const std::string &table) { return db().QueryInt("select count(*) from " + table); }
    // Newest is column |column| of the newest CertTbl row.
    std::string Newest(const std::string &column) {
        // Picks the row with the highest CertID, which after an import is the row the import
        // added. Imported rows repeat their source's UniqueID, so that column cannot tell the two
        // rows apart.
        return db().QueryText("select " + column +
                              " from CertTbl where CertID=(select max(CertID) from CertTbl)");
    }
    std::string Path(const std::string &name) { return dir_.path() + "/" + name; }

    ScratchDir dir_;
};

TEST_P(SingleFileTest, EveryKindRoundTripsIntoANewRow) {
    // The key text is read back from the database rather than taken from the literal, so the later
    // comparison uses what the backend actually stored.
    const int skid = AddKey();
    const std::string keyPem = db().QueryText("select Pem from SKTbl where SKID=?",
                                              {qnt::SqlValue::Int(skid)});
    AddCert(kRoot, "R-1");
    AddCert(kElse, "E-1");
    AddCert(kSelf, "S-1", skid);
    // With skid -1, mode 1 still exports and imports, but no key row is added.
    AddCert(kSelf, "S-2");  // no key row
    // A certificate text of the longest length the table keeps.
    const std::string longPem(3071, 'P');
    AddCert(kElse, "E-long", -1, kLongName, longPem);
    const std::string pem = GetTestCa().B64("user-sign");
    const struct {
        const char *what;
        Kind kind;
        const char *uid;
        int mode;
        bool newKeyRow;
        std::string pem;
    } cases[] = {
        {"root", kRoot, "R-1", 0, false, pem},
        {"else", kElse, "E-1", 0, false, pem},
        {"else of the longest text", kElse, "E-long", 0, false, longPem},
        {"self without its key", kSelf, "S-1", 0, false, pem},
        {"self with its key", kSelf, "S-1", 1, true, pem},
        {"self with mode 1 but no key row", kSelf, "S-2", 1, false, pem},
    };
    // Every case overwrites one.cer. The counts are taken again in each pass because each import
    // adds a row, so expected numbers are relative to the pass.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("one.cer");
        const int rows = Count("CertTbl");
        const int keys = Count("SKTbl");
        ASSERT_EQ(Export(c.kind, c.uid, path, kPassword, c.mode), 0);
        ASSERT_EQ(Import(c.kind, path, kPassword), 0);
        EXPECT_EQ(Count("CertTbl"), rows + 1);
        EXPECT_EQ(Newest("CertType"), std::to_string(c.kind));
        // AddCert sets no CertCheckClass, yet the imported row has 3, so the value comes from the
        // import.
        EXPECT_EQ(Newest("CertCheckClass"), "3");
        EXPECT_EQ(Newest("UniqueID"), c.uid);
        EXPECT_EQ(Newest("UserName"), kLongName);
        EXPECT_EQ(Newest("Email"), kLongEmail);
        EXPECT_EQ(Newest("Status"), "00100000");
        // The file has no tags for RootCertID or CRLURL, so the new row gets -1 and an empty
        // location whatever the source held.
        EXPECT_EQ(Newest("RootCertID"), "-1");
        EXPECT_EQ(Newest("CRLURL"), "");
        EXPECT_EQ(Newest("PEM"), c.pem);
        EXPECT_EQ(Count("SKTbl"), keys + (c.newKeyRow ? 1 : 0));
        // The certificate row's SKID must point at the newest key row, and that row's Pem must
        // equal the source key text.
        if (c.newKeyRow) {
            EXPECT_EQ(Newest("SKID"), std::to_string(db().QueryInt("select max(SKID) from SKTbl")));
            EXPECT_EQ(db().QueryText("select Pem from SKTbl where SKID=(select max(SKID) from "
                                     "SKTbl)"),
                      keyPem);
        } else {
            EXPECT_EQ(Newest("SKID"), "-1");
        }
    }
}

TEST_P(SingleFileTest, PlainTextIsPinnedByteForByte) {
    const int skid = AddKey("KEYTEXT");
    AddCert(kRoot, "R-9", -1, "Root CA", "MIIBPEM", "ob@example.test");
    AddCert(kSelf, "S-9", skid, "Me", "MIIBSELF", "ob@example.test");
    // The three pinned files share EMAIL, STATUS and CERTPEM in this order. Each value runs
    // straight into the next tag or the closing line, with no separator.
    const std::string tail = "|~EMAIL~|ob@example.test|~STATUS~|00100000|~CERTPEM~|";
    const struct {
        const char *what;
        Kind kind;
        const char *uid;
        int mode;
        std::string plain;
    } cases[] = {
        {"root", kRoot, "R-9", 0,
         "-----Root Certificate begin-----\nVersion 1.0\n|~SERIALNUMBER~|R-9|~COMMONNAME~|Root CA" +
             tail + "MIIBPEM-----Root Certificate End-----"},
        {"self, mode 0", kSelf, "S-9", 0,
         "-----Self Certificate begin-----\nVersion 1.0\n|~MODE~|0|~SERIALNUMBER~|S-9"
         "|~COMMONNAME~|Me" +
             tail + "MIIBSELF|~SECRETKEY~|-----Self Certificate end-----"},
        {"self, mode 1", kSelf, "S-9", 1,
         "-----Self Certificate begin-----\nVersion 1.0\n|~MODE~|1|~SERIALNUMBER~|S-9"
         "|~COMMONNAME~|Me" +
             tail + "MIIBSELF|~SECRETKEY~|KEYTEXT-----Self Certificate end-----"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Export(c.kind, c.uid, Path("pin.cer"), kPassword, c.mode), 0);
        EXPECT_EQ(Decipher(dir_.Read("pin.cer"), kPassword), c.plain);
        struct stat st;
        ASSERT_EQ(::stat(Path("pin.cer").c_str(), &st), 0);
        // The exported file is readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The else file differs from the root file in its name alone.
    AddCert(kElse, "E-9", -1, "Root CA", "MIIBPEM", "ob@example.test");
    ASSERT_EQ(Export(kElse, "E-9", Path("pin.cer"), kPassword), 0);
    EXPECT_EQ(Decipher(dir_.Read("pin.cer"), kPassword),
              "-----Else Certificate begin-----\nVersion 1.0\n|~SERIALNUMBER~|E-9"
              "|~COMMONNAME~|Root CA" +
                  tail + "MIIBPEM-----Else Certificate End-----");
}

// The engine enciphers these files under kPassword, so each case exercises only the parser.
TEST_P(SingleFileTest, FilesWrittenByHandAreReadAsTheirTextSays) {
    const std::string self = "-----Self Certificate begin-----\nVersion 1.0\n|~MODE~|1"
                             "|~SERIALNUMBER~|S-5|~COMMONNAME~|Me|~EMAIL~||~STATUS~|0"
                             "|~CERTPEM~|MIIB|~SECRETKEY~|KEY";
    const std::string root = "-----Root Certificate begin-----\nVersion 1.0\n"
                             "|~SERIALNUMBER~|R-5|~COMMONNAME~|CA|~EMAIL~||~STATUS~|0"
                             "|~CERTPEM~|MIIB";
    // Per the cases below, the 30-character self closing line is accepted when cut to 28
    // characters ("end---") and refused at 27 ("end--"). Text before the opening line is skipped,
    // a missing MODE is accepted, and a 64-character UniqueID is refused.
    const struct {
        const char *what;
        Kind kind;
        std::string plain;
        int expected;
        const char *storedPem;  // PEM of the stored row on success
    } cases[] = {
        {"self, closing line cut to 28 characters", kSelf, self + "-----Self Certificate end---",
         0, "MIIB"},
        {"self without MODE, which is not read", kSelf,
         "-----Self Certificate begin-----\nVersion 1.0\n|~SERIALNUMBER~|S-6|~COMMONNAME~|Me"
         "|~EMAIL~||~STATUS~|0|~CERTPEM~|MIIC|~SECRETKEY~|-----Self Certificate end-----",
         0, "MIIC"},
        {"text before the opening", kRoot, "junk" + root + "-----Root Certificate End-----", 0,
         "MIIB"},
        {"a root file read as else", kElse, root + "-----Root Certificate End-----",
         QNT_E_FORMAT, nullptr},
        {"a self closing line in a root file", kRoot, root + "-----Self Certificate end-----",
         QNT_E_FORMAT, nullptr},
        {"self closing cut to 27 characters", kSelf, self + "-----Self Certificate end--",
         QNT_E_FORMAT, nullptr},
        {"no STATUS tag", kRoot,
         "-----Root Certificate begin-----\nVersion 1.0\n|~SERIALNUMBER~|R-5|~COMMONNAME~|CA"
         "|~EMAIL~||~CERTPEM~|MIIB-----Root Certificate End-----",
         QNT_E_FORMAT, nullptr},
        {"tags out of order", kRoot,
         "-----Root Certificate begin-----\nVersion 1.0\n|~COMMONNAME~|CA|~SERIALNUMBER~|R-5"
         "|~EMAIL~||~STATUS~|0|~CERTPEM~|MIIB-----Root Certificate End-----",
         QNT_E_FORMAT, nullptr},
        {"a UniqueID of 64 characters", kRoot,
         "-----Root Certificate begin-----\nVersion 1.0\n|~SERIALNUMBER~|" + std::string(64, 'u') +
             "|~COMMONNAME~|CA|~EMAIL~||~STATUS~|0|~CERTPEM~|MIIB-----Root Certificate End-----",
         QNT_E_FORMAT, nullptr},
        {"empty text", kElse, "", QNT_E_FORMAT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int rows = Count("CertTbl");
        const int keys = Count("SKTbl");
        // Every case rewrites hand.cer. On success exactly one CertTbl row is added, and its PEM
        // and CertType are checked. On refusal neither table grows.
        const std::string path = dir_.Write("hand.cer", Encipher(c.plain, kPassword));
        EXPECT_EQ(Import(c.kind, path, kPassword), c.expected);
        EXPECT_EQ(Count("CertTbl"), rows + (c.expected == 0 ? 1 : 0));
        if (c.expected != 0) {
            EXPECT_EQ(Count("SKTbl"), keys);
            continue;
        }
        EXPECT_EQ(Newest("PEM"), c.storedPem);
        EXPECT_EQ(Newest("CertType"), std::to_string(c.kind));
    }
}

// Only the first eight characters count. A different eighth character fails with QNT_E_ENGINE,
// while a different ninth still opens.
TEST_P(SingleFileTest, PasswordsCountOnTheirFirstEightCharacters) {
    AddCert(kElse, "E-1");
    const std::string longer = std::string(kPassword) + "tail";
    const struct {
        const char *what;
        std::string exportPassword;
        std::string importPassword;
        int expected;
    } cases[] = {
        {"12 characters, read with 8", longer, kPassword, 0},
        {"8 characters, read with 12", kPassword, longer, 0},
        {"a wrong password", kPassword, "file-pw?", QNT_E_ENGINE},
        {"a wrong ninth character only", longer, std::string(kPassword) + "xxxx", 0},
        {"an empty password", kPassword, "", QNT_E_ENGINE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int rows = Count("CertTbl");
        ASSERT_EQ(Export(kElse, "E-1", Path("pw.cer"), c.exportPassword), 0);
        EXPECT_EQ(Import(kElse, Path("pw.cer"), c.importPassword), c.expected);
        EXPECT_EQ(Count("CertTbl"), rows + (c.expected == 0 ? 1 : 0));
    }
    // The caller's text is left as it was.
    std::string mine = longer;
    // Calls the export directly with the caller's 12-character buffer, so a cut to eight
    // characters made in place would show in |mine|.
    ASSERT_EQ(QNT_ExportElseCertificate(0, "E-1", Path("pw.cer").c_str(), mine.c_str()), 0);
    EXPECT_EQ(mine, longer);
}

TEST_P(SingleFileTest, DamagedFilesStoreNothing) {
    const int skid = AddKey();
    AddCert(kSelf, "S-1", skid);
    ASSERT_EQ(Export(kSelf, "S-1", Path("good.cer"), kPassword, 1), 0);
    const Bytes good = dir_.Read("good.cer");
    Bytes flipped = good;
    // Flipping the lowest bit of the middle byte, dropping the last byte and an empty file are all
    // refused with QNT_E_ENGINE.
    flipped[flipped.size() / 2] ^= 0x01;
    const Bytes cut(good.begin(), good.end() - 1);
    // A valid cipher text whose 5000-byte plain text passes 4096. It is refused with QNT_E_FORMAT,
    // not the engine's error.
    Bytes longer = Encipher(std::string(5000, 'x'), kPassword);
    const struct {
        const char *what;
        std::string path;
        int expected;
    } cases[] = {
        {"a byte changed", dir_.Write("flipped.cer", flipped), QNT_E_ENGINE},
        {"the last byte missing", dir_.Write("cut.cer", cut), QNT_E_ENGINE},
        {"an empty file", dir_.Write("empty.cer", Bytes()), QNT_E_ENGINE},
        {"over 4096 bytes", dir_.Write("long.cer", longer), QNT_E_FORMAT},
        {"no such file", Path("none.cer"), QNT_E_CERT_FILE_IO},
        {"a folder", dir_.path(), QNT_E_CERT_FILE_IO},
    };
    // Counted once before the loop because no case may add a row.
    const int rows = Count("CertTbl");
    const int keys = Count("SKTbl");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Import(kSelf, c.path, kPassword), c.expected);
    }
    EXPECT_EQ(Count("CertTbl"), rows);
    EXPECT_EQ(Count("SKTbl"), keys);
    // A null path or a null password gives QNT_E_PARAM.
    EXPECT_EQ(QNT_ImportSelfCertificate(nullptr, kPassword), QNT_E_PARAM);
    EXPECT_EQ(QNT_ImportRootCertificate(Path("good.cer").c_str(), nullptr), QNT_E_PARAM);
}

TEST_P(SingleFileTest, ARefusedCertificateRowLeavesNoKeyRow) {
    const int skid = AddKey();
    AddCert(kSelf, "S-1", skid);
    ASSERT_EQ(Export(kSelf, "S-1", Path("self.cer"), kPassword, 1), 0);
    const int rows = Count("CertTbl");
    const int keys = Count("SKTbl");
    // Makes every insert into CertTbl fail. SQLite raises from the trigger itself; PostgreSQL
    // needs a plpgsql function that the trigger executes.
    if (db().backend() == Backend::kSqlite) {
        ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON CertTbl"
                              " BEGIN SELECT RAISE(ABORT, 'rejected'); END"));
    } else {
        ASSERT_TRUE(db().Exec("CREATE FUNCTION qnt_reject() RETURNS trigger AS $$ BEGIN RAISE "
                              "EXCEPTION 'rejected'; END $$ LANGUAGE plpgsql"));
        ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON CertTbl"
                              " FOR EACH ROW EXECUTE FUNCTION qnt_reject()"));
    }
    // The self file was exported with mode 1 and carries a key. An unchanged SKTbl count shows the
    // key row is not kept when the certificate row fails.
    EXPECT_EQ(Import(kSelf, Path("self.cer"), kPassword), QNT_E_DATABASE);
    EXPECT_EQ(Count("CertTbl"), rows);
    EXPECT_EQ(Count("SKTbl"), keys);
}

TEST_P(SingleFileTest, RefusedExportsWriteNothing) {
    AddCert(kRoot, "R-1");
    // A name containing "|~EMAIL~|" would read back as a tag, so the export refuses it.
    AddCert(kElse, "E-tag", -1, "a|~EMAIL~|b");
    AddCert(kRoot, "R-end", -1, "x-----Root Certificate End-----");
    // A self file near the limit: a certificate and a key of full length.
    const int skid = AddKey(std::string(2047, 'k'));
    AddCert(kSelf, "S-big", skid, "Me", std::string(3071, 'c'));
    // A key text longer than the key area (written by another program) is
    // refused whole, never written cut.
    AddCert(kSelf, "S-longkey", AddKey(std::string(2600, 'k')));
    // The ten bytes "older file" already sit at the target. Each refused export must leave them
    // unchanged and create no folder none.
    const std::string old = dir_.Write("out.cer", std::string("older file"));
    const struct {
        const char *what;
        Kind kind;
        std::string uid;
        std::string path;
        int mode;
        int expected;
    } cases[] = {
        {"no such certificate", kRoot, "R-2", old, 0, QNT_E_CERT_NOT_FOUND},
        {"a root asked of the else store", kElse, "R-1", old, 0, QNT_E_CERT_NOT_FOUND},
        {"a name that reads as a tag", kElse, "E-tag", old, 0, QNT_E_FORMAT},
        {"a name holding the closing line", kRoot, "R-end", old, 0, QNT_E_FORMAT},
        {"a text over 4096 bytes", kSelf, "S-big", old, 1, QNT_E_FORMAT},
        {"a key text longer than the key area", kSelf, "S-longkey", old, 1, QNT_E_FORMAT},
        {"a folder that does not exist", kRoot, "R-1", Path("none/out.cer"), 0,
         QNT_E_CERT_FILE_IO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Export(c.kind, c.uid, c.path, kPassword, c.mode), c.expected);
        EXPECT_EQ(dir_.Read("out.cer"), Bytes({'o', 'l', 'd', 'e', 'r', ' ', 'f', 'i', 'l', 'e'}));
        EXPECT_FALSE(Exists(Path("none")));
    }
    // Without the key the same certificate fits.
    EXPECT_EQ(Export(kSelf, "S-big", old, kPassword, 0), 0);
    // A null UniqueID, path or password gives QNT_E_PARAM.
    EXPECT_EQ(QNT_ExportRootCertificate(0, nullptr, old.c_str(), kPassword), QNT_E_PARAM);
    EXPECT_EQ(QNT_ExportSelfCertificate(0, "S-big", nullptr, kPassword, 1), QNT_E_PARAM);
    EXPECT_EQ(QNT_ExportElseCertificate(0, "E-tag", old.c_str(), nullptr), QNT_E_PARAM);
}

// RunTool runs the built `qnt ARGS` on the test's home (the environment
// names it) and gives its exit status; standard error goes to |*err|.
int RunTool(const ScratchDir &dir, const std::string &args, std::string *err) {
    // detect_leaks=0 keeps AddressSanitizer's leak report from changing the tool's exit status.
    // Standard output is discarded, and stderr.txt is overwritten on each run.
    int status = -1;
    qnt::test::RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) +
                              "/bin/qnt " + args + " >/dev/null 2>" +
                              qnt::test::ShellQuote(dir.path() + "/stderr.txt"),
                          &status);
    const Bytes text = dir.Read("stderr.txt");
    err->assign(text.begin(), text.end());
    return status;
}

TEST_P(SingleFileTest, ToolMovesASelfCertificateWithItsKey) {
    AddCert(kSelf, "S-1", AddKey("TOOLKEY"));
    const std::string file = Path("tool.cer");
    const std::string pwFile = dir_.Write("pw.txt", std::string(kPassword) + "\n");
    std::string err;
    // Even if the tool kept the file's newline, it would be the ninth character, which FileKey
    // drops. The MODE tag sits at 32 + 1 + 11 + 1 = 45, just past the opening line and "Version
    // 1.0".
    ASSERT_EQ(RunTool(dir_, "file export self S-1 --with-key --out " + file +
                                " --password-file " + pwFile, &err),
              0)
        << err;
    // The mode follows the 45 characters of the opening text.
    EXPECT_EQ(Decipher(dir_.Read("tool.cer"), kPassword).find("|~MODE~|1|~SERIALNUMBER~|S-1"),
              45u);
    // In these cases, usage errors (no password, --with-key for a root, an unknown store) end with
    // 2, and refused operations end with 1. None of them adds a key row.
    const int keys = Count("SKTbl");
    const struct {
        const char *what;
        std::string args;
        int status;
    } cases[] = {
        {"a wrong password", "file import self " + file + " --password wrong-pw", 1},
        {"another kind", "file import else " + file + " --password " + kPassword, 1},
        {"no password", "file import self " + file, 2},
        {"--with-key for a root", "file export root R-1 --with-key --out x --password p", 2},
        {"an unknown store", "file import mine " + file + " --password p", 2},
        {"no such certificate", "file export else S-1 --out " + Path("x.cer") + " --password p",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunTool(dir_, c.args, &err), c.status) << err;
    }
    EXPECT_EQ(Count("SKTbl"), keys);
    // The successful import adds one key row. The newest certificate's SKID leads to it, and its
    // Pem is "TOOLKEY".
    ASSERT_EQ(RunTool(dir_, "file import self " + file + " --password " + kPassword, &err), 0)
        << err;
    EXPECT_EQ(Count("SKTbl"), keys + 1);
    EXPECT_EQ(Newest("UniqueID"), "S-1");
    EXPECT_EQ(db().QueryText("select Pem from SKTbl where SKID=?",
                             {qnt::SqlValue::Int(std::stoi(Newest("SKID")))}),
              "TOOLKEY");
}

QNT_INSTANTIATE_DB_TEST(SingleFileTest);

}  // namespace
