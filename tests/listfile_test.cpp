// listfile_test.cpp - certificate list files 2.0 and 1.0 over the real
// engine and the certificate database on SQLite and PostgreSQL: the exact
// plain text an export writes, round trips of both versions (keys, types,
// the 2.0 companion pair), the record readers and their misuse, empty
// lists, malformed and over-long records (nothing inserted), a failed
// insert among others, a wrong password and a damaged file, progress
// reports, and the qnt tool's export-all and import-all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/file_cipher.h"
#include "platform/secure.h"
#include "qnt.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::SqlValue;
using qnt::test::GetTestCa;
using qnt_test::CertRow;
using qnt_test::KeyRow;

// The opening and closing lines that bracket a list's plain text. The expected exports below are
// exactly opening + records + closing with nothing between them, so these must match what the
// export writes byte for byte.
const char kOpen2[] = "-----KARDO Certificate List 2.0-----";
const char kClose2[] = "-----KARDO Certificate List End-----";
const char kOpen1[] = "-----Self Certificate List 1.0-----";
const char kClose1[] = "-----Self Certificate List End-----";
// The password that enciphers and deciphers every list in these tests. It is exactly eight
// characters, so the eight-character cut (tested at the wrong-password test) leaves it as it is.
const char kPassword[] = "list-pw1";

// Record2 and Record1 are the plain text of one record of each version.
std::string Record2(const std::string &uid, const std::string &un, const std::string &email,
                    const std::string &cert, const std::string &sk, const std::string &medium,
                    const std::string &path, const std::string &eType) {
    // A 2.0 record is eight tags in fixed order, each followed directly by its value. There is no
    // separator after ETYPE, so the next record's "|~UID~|" or the closing line is what ends the
    // ETYPE value.
    return "|~UID~|" + uid + "|~UN~|" + un + "|~EMAIL~|" + email + "|~CERT~|" + cert +
           "|~SK~|" + sk + "|~MEDIUM~|" + medium + "|~PATH~|" + path + "|~ETYPE~|" + eType;
}

// A 1.0 record puts CERTTYPE second, holding the numeric type, and has no ETYPE tag, so it ends
// with the PATH value.
std::string Record1(const std::string &uid, int type, const std::string &un,
                    const std::string &email, const std::string &cert, const std::string &sk,
                    const std::string &medium, const std::string &path) {
    return "|~UID~|" + uid + "|~CERTTYPE~|" + std::to_string(type) + "|~UN~|" + un +
           "|~EMAIL~|" + email + "|~CERT~|" + cert + "|~SK~|" + sk + "|~MEDIUM~|" + medium +
           "|~PATH~|" + path;
}

// Next2 holds the buffers of QNT_GetNextExportedCertificate.
struct Next2 {
    // Buffer sizes come from the library's header constants, so the reader's refusal of over-long
    // values (the test at ReaderRefusesValuesLongerThanTheCallerBuffers) is measured against
    // exactly these capacities.
    char uid[QNT_LIST_UID_SIZE], un[QNT_LIST_NAME_SIZE], email[QNT_LIST_EMAIL_SIZE];
    char cert[QNT_CERT_PEM_SIZE], key[QNT_KEY_PEM_SIZE], medium[QNT_LIST_MEDIUM_SIZE];
    char path[QNT_LIST_PATH_SIZE], eType[QNT_LIST_ETYPE_SIZE];
    // Returns the reader's status code. The empty-table test shows that eType is written as "0"
    // even when the result is QNT_E_END_OF_LIST.
    int Read() {
        return QNT_GetNextExportedCertificate(uid, un, email, cert, key, medium, path, eType);
    }
};

// The 1.0 counterpart of Next2. It has no eType buffer, and the type comes back through an int
// that starts at -7, a value no record in these tests carries.
struct Next1 {
    char uid[QNT_LIST_UID_SIZE], un[QNT_LIST_NAME_SIZE], email[QNT_LIST_EMAIL_SIZE];
    char cert[QNT_CERT_PEM_SIZE], key[QNT_KEY_PEM_SIZE], medium[QNT_LIST_MEDIUM_SIZE];
    char path[QNT_LIST_PATH_SIZE];
    int type = -7;
    int Read() { return QNT_GetNextExportedCert(uid, un, email, cert, key, medium, path, &type); }
};

// Each test gets a fresh key and certificate database from KeyDbTest, run once per backend through
// QNT_INSTANTIATE_DB_TEST at the end. dir_ is a scratch directory for the list files.
class ListFileTest : public qnt::test::KeyDbTest {
  protected:
    void SetUp() override {
        KeyDbTest::SetUp();
        // When the base setup skipped the test or failed fatally, the configuration write is
        // skipped as well.
        if (IsSkipped() || HasFatalFailure()) return;
        // No directory answers: chains come from the table or not at all.
        db().home().WriteFile("SolvantaQNTConfig.ini",
                              "[Solvanta CertMgr]\nDirectoryDefaultServer=127.0.0.1:1\n");
    }
    void TearDown() override {
        // Closing the reader here keeps a list left open by a failed assertion from reaching the
        // next test. Closing with nothing open returns 0, as ReaderMisuseGivesClearResults checks.
        QNT_CloseExportedFile();
        KeyDbTest::TearDown();
    }

    // All list files live in the per-test scratch directory.
    std::string File(const std::string &name) { return dir_.path() + "/" + name; }

    // Plain deciphers |path| under kPassword.
    std::string Plain(const std::string &path) {
        // DecipherFile takes a writable password buffer, so the terminator is copied too and the
        // shared constant is never handed out.
        char pw[sizeof kPassword];
        std::copy(kPassword, kPassword + sizeof kPassword, pw);
        // SecretString holds the deciphered text, and its bytes are copied into an ordinary string
        // so they can be compared with EXPECT_EQ.
        qnt::SecretString text;
        EXPECT_EQ(qnt::DecipherFile(path, pw, &text).code(), 0);
        return std::string(text.data(), text.size());
    }
    // Write enciphers |plain| under kPassword into |name|.
    std::string Write(const std::string &name, const std::string &plain) {
        // Same password copy as Plain. Write builds files whose plain text the export would never
        // produce, such as missing tags or over-long values.
        char pw[sizeof kPassword];
        std::copy(kPassword, kPassword + sizeof kPassword, pw);
        const std::string path = File(name);
        EXPECT_EQ(qnt::EncipherToFile(plain, pw, path).code(), 0);
        return path;
    }

    // A skid of -1 gives a certificate with no key. Tests also pass 0, and 99999 for a key row
    // that does not exist. Returns the new CertID.
    int AddCert(const std::string &uid, int type, const std::string &pem, int skid = -1,
                const std::string &un = "user", const std::string &email = "") {
        CertRow row;
        row.uniqueId = uid;
        row.certType = type;
        row.pem = pem;
        row.skid = skid;
        row.userName = un;
        row.email = email;
        return db().InsertCert(row);
    }
    // Returns the new SKID, which AddCert then links to.
    int AddKey(int medium, const std::string &path, const std::string &pem) {
        KeyRow key;
        key.storeMedium = medium;
        key.storePath = path;
        key.pem = pem;
        return db().InsertKey(key);
    }
    // The table name is pasted into the SQL. Callers pass only the fixed names CertTbl and SKTbl.
    int Count(const std::string &table) { return db().QueryInt("select count(*) from " + table); }
    // Clears both tables between an export and an import, so the rows counted afterwards can only
    // have come from the import.
    void Empty() {
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
    }
    // Import gives rows fresh CertIDs, so rows are found by their PEM text. The tests treat a
    // result that is not positive as no such row.
    int IdOf(const std::string &pem) {
        return db().QueryInt("select CertID from CertTbl where PEM=?", {SqlValue::Text(pem)});
    }
    // Reads one integer column of a certificate. The column name is pasted into the SQL, and the
    // id is bound.
    int Number(const std::string &column, int certId) {
        return db().QueryInt("select " + column + " from CertTbl where CertID=?",
                             {SqlValue::Int(certId)});
    }
    // Follows the certificate's SKID into SKTbl and reads one column of its key row.
    std::string KeyText(const std::string &column, int certId) {
        return db().QueryText("select k." + column +
                                  " from SKTbl k, CertTbl c where k.SKID=c.SKID and c.CertID=?",
                              {SqlValue::Int(certId)});
    }

    qnt::test::ScratchDir dir_;
};

// ---- the exact text -----------------------------------------------------------------

TEST_P(ListFileTest, ExportWritesTheRecordsByteForByte) {
    // Medium 7 and path /keys/a are chosen so they show up in the export as the strings "7" and
    // "/keys/a".
    const int skid = AddKey(7, "/keys/a", "KEYTEXT1");
    AddCert("U1", 1, "PEMUSER", skid, "Alice", "a@x.org");
    AddCert("R1", 0, "PEMROOT", -1, "Root");
    // Type 5 with skid 0 has no key. In 2.0 its ETYPE is "1", while types 0, 1 and 2 give "0". In
    // 1.0 the type is written as 5.
    AddCert("E5", 5, "PEMENC", 0, "Enc");
    // SKID 99999 has no key row. In 2.0 the record gets empty SK and PATH but MEDIUM "0", unlike
    // R1 and E5, whose three key fields are all empty. In 1.0 all three are empty.
    AddCert("GONE", 2, "PEMGONE", 99999, "Lost");  // key row missing
    // A row with empty PEM is left out of both versions entirely, without an error.
    AddCert("NOPEM", 1, "", skid, "Skipped");       // no text: left out
    const std::string v2 = File("v2.lst"), v1 = File("v1.lst");
    // QNT_ExportCertAll writes version 2.0, and QNT_ExportAll with 0 writes 1.0.
    ASSERT_EQ(QNT_ExportCertAll(v2.c_str(), kPassword), 0);
    ASSERT_EQ(QNT_ExportAll(0, v1.c_str(), kPassword), 0);
    // Records follow in the order the rows were added. Only U1 carries its key text, medium and
    // path.
    EXPECT_EQ(Plain(v2), std::string(kOpen2) +
                             Record2("U1", "Alice", "a@x.org", "PEMUSER", "KEYTEXT1", "7",
                                     "/keys/a", "0") +
                             Record2("R1", "Root", "", "PEMROOT", "", "", "", "0") +
                             Record2("E5", "Enc", "", "PEMENC", "", "", "", "1") +
                             Record2("GONE", "Lost", "", "PEMGONE", "", "0", "", "0") + kClose2);
    // In 1.0 the numeric type is written as stored (1, 0, 5, 2), and GONE's MEDIUM is empty here
    // rather than "0".
    EXPECT_EQ(Plain(v1), std::string(kOpen1) +
                             Record1("U1", 1, "Alice", "a@x.org", "PEMUSER", "KEYTEXT1", "7",
                                     "/keys/a") +
                             Record1("R1", 0, "Root", "", "PEMROOT", "", "", "") +
                             Record1("E5", 5, "Enc", "", "PEMENC", "", "", "") +
                             Record1("GONE", 2, "Lost", "", "PEMGONE", "", "", "") + kClose1);
}

TEST_P(ListFileTest, EmptyTableGivesOpeningAndClosingOnly) {
    // The only row has no PEM, so both exports contain no record.
    AddCert("NOPEM", 1, "");
    const std::string v2 = File("v2.lst"), v1 = File("v1.lst");
    ASSERT_EQ(QNT_ExportCertAll(v2.c_str(), kPassword), 0);
    ASSERT_EQ(QNT_ExportAll(0, v1.c_str(), kPassword), 0);
    EXPECT_EQ(Plain(v2), std::string(kOpen2) + kClose2);
    EXPECT_EQ(Plain(v1), std::string(kOpen1) + kClose1);
    // The asymmetry is deliberate in the expectations: an empty 2.0 list imports with 0, while an
    // empty 1.0 list is QNT_E_FORMAT. Either way the count stays at the one NOPEM row.
    EXPECT_EQ(QNT_ImportCertAll(v2.c_str(), kPassword, 0), 0);
    EXPECT_EQ(QNT_ImportAll(v1.c_str(), kPassword, 0), QNT_E_FORMAT);
    EXPECT_EQ(Count("CertTbl"), 1);
    // With no records, the 2.0 reader reaches the end even on the 1.0 file. With records present,
    // it gives QNT_E_FORMAT instead (Version1ReaderGivesTypes).
    for (const std::string &path : {v2, v1}) {
        ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
        Next2 next;
        EXPECT_EQ(next.Read(), QNT_E_END_OF_LIST);
        EXPECT_STREQ(next.eType, "0");
        EXPECT_EQ(QNT_CloseExportedFile(), 0);
    }
}

// Only OK survives. Each other row holds a value the reader could not split back out.
TEST_P(ListFileTest, RowsThatWouldNotReadBackAreLeftOutAndReported) {
    AddCert("OK", 2, "PEMOK", -1, "Fine");
    AddCert("TAG", 2, "PEMTAG", -1, "Eve|~UID~|X");
    // A value ending in a tag's first part joins the tag after it.
    AddCert("JOIN", 2, "PEMJOIN", -1, "Eve|~EMAIL~");
    // A 3072-character PEM and a 64-character UID are beyond what an import record accepts.
    AddCert("LONG", 2, std::string(3072, 'P'));
    AddCert(std::string(64, 'u'), 2, "PEMUID");
    // A user name equal to the closing line would end the list early.
    AddCert("END", 2, "PEMEND", -1, kClose2);
    const std::string v2 = File("v2.lst");
    // The export reports QNT_E_FORMAT but still writes a complete file holding the rows it could
    // write.
    EXPECT_EQ(QNT_ExportCertAll(v2.c_str(), kPassword), QNT_E_FORMAT);
    EXPECT_EQ(Plain(v2),
              std::string(kOpen2) + Record2("OK", "Fine", "", "PEMOK", "", "", "", "0") + kClose2);
    // An unwritable name gives a file error; nothing is left under it.
    EXPECT_EQ(QNT_ExportCertAll(File("no/such/dir.lst").c_str(), kPassword), QNT_E_CERT_FILE_IO);
    // A null path is refused before any file work.
    EXPECT_EQ(QNT_ExportCertAll(nullptr, kPassword), QNT_E_PARAM);
}

// ---- round trips ------------------------------------------------------------------

TEST_P(ListFileTest, Version2RoundTripKeepsKeysAndTheCompanionPair) {
    const std::string enc = GetTestCa().B64("user-enc"), sign = GetTestCa().B64("user-sign");
    const std::string plain = GetTestCa().B64("user-plain");
    // Both companion certificates have key rows on different media, so the check can tell their
    // keys apart after the round trip.
    const int encKey = AddKey(0, "0", "ENCKEY");
    const int signKey = AddKey(3, "slot", "SIGNKEY");
    AddCert("ENC", 5, enc, encKey, "Enc User", "e@x");
    AddCert("SIGN", 1, sign, signKey, "Sign User", "s@x");
    // A skid of 0 means no key, so PLAIN travels as a bare certificate.
    AddCert("PLAIN", 1, plain, 0, "Plain User");
    const std::string path = File("all.lst");
    ASSERT_EQ(QNT_ExportCertAll(path.c_str(), kPassword), 0);
    Empty();
    ASSERT_EQ(QNT_ImportCertAll(path.c_str(), kPassword, 0), 0);
    EXPECT_EQ(Count("CertTbl"), 3);
    // Fresh ids after the import, found by PEM.
    const int encId = IdOf(enc), signId = IdOf(sign), plainId = IdOf(plain);
    // The companion is marked, and the record after it points to it.
    EXPECT_EQ(Number("CertType", encId), 5);
    // The companion link is rebuilt from the ids assigned by the import, not copied from the old
    // rows.
    EXPECT_EQ(Number("RootCertID", signId), encId);
    EXPECT_EQ(Number("CertType", signId), 1);
    EXPECT_EQ(KeyText("Pem", encId), "ENCKEY");
    EXPECT_EQ(KeyText("Pem", signId), "SIGNKEY");
    EXPECT_EQ(KeyText("StorePath", signId), "slot");
    EXPECT_EQ(db().QueryInt("select k.StoreMedium from SKTbl k, CertTbl c where k.SKID=c.SKID "
                            "and c.CertID=?",
                            {SqlValue::Int(signId)}),
              3);
    // The certificate without key came in alone, as QNT_InsertCertificate
    // stores it.
    EXPECT_GT(plainId, 0);
    EXPECT_NE(Number("CertType", plainId), 5);
    // The bare certificate gets no key row; SKID stays 0 or negative.
    EXPECT_LE(Number("SKID", plainId), 0);
    // Only the two keyed certificates produced key rows.
    EXPECT_EQ(Count("SKTbl"), 2);
    // Again with overwrite: the same three rows, not six.
    ASSERT_EQ(QNT_ImportCertAll(path.c_str(), kPassword, 1), 0);
    EXPECT_EQ(Count("CertTbl"), 3);
}

// A companion mark the database refuses takes its record's rows with it:
// the mark runs in the transaction of the record's insert.
TEST_P(ListFileTest, RefusedCompanionMarkLeavesNoRowOfItsRecord) {
    const std::string enc = GetTestCa().B64("user-enc"), sign = GetTestCa().B64("user-sign");
    // Each case makes a trigger refuse the update of one column during the import, then checks
    // which of the pair's rows remain.
    struct Case {
        const char *what;
        bool encKeyed;
        const char *column;  // the update the trigger refuses
        int result;          // the last record's result
        bool encIn, signIn;
    } cases[] = {
        {"companion with key, its mark refused", true, "CertType", 0, false, true},
        {"companion without key, its mark refused", false, "CertType", 0, false, true},
        {"partner's link refused", true, "RootCertID", QNT_E_DATABASE, true, false},
    };
    // The cases share the database, so each one starts empty and removes its trigger at the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Empty();
        // When the companion has no key, skid 0 gives it none, and SKTbl then expects one row
        // fewer.
        AddCert("ENC", 5, enc, c.encKeyed ? AddKey(0, "0", "ENCKEY") : 0, "Enc User");
        AddCert("SIGN", 1, sign, AddKey(3, "slot", "SIGNKEY"), "Sign User");
        const std::string path = File("pair.lst");
        ASSERT_EQ(QNT_ExportCertAll(path.c_str(), kPassword), 0);
        Empty();
        const std::string column = c.column;
        // SQLite raises inside the trigger body. PostgreSQL needs a trigger function created
        // first, and the trigger then calls it.
        if (db().backend() == qnt_test::Backend::kSqlite) {
            ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE UPDATE OF " + column +
                                  " ON CertTbl BEGIN SELECT RAISE(ABORT, 'rejected'); END"));
        } else {
            ASSERT_TRUE(db().Exec("CREATE FUNCTION qnt_reject() RETURNS trigger AS $$ BEGIN "
                                  "RAISE EXCEPTION 'rejected'; END $$ LANGUAGE plpgsql"));
            ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE UPDATE OF " + column +
                                  " ON CertTbl FOR EACH ROW EXECUTE FUNCTION qnt_reject()"));
        }
        // Refusing CertType still returns 0, with ENC absent and SIGN present. Refusing RootCertID
        // returns QNT_E_DATABASE, with ENC present and SIGN absent.
        EXPECT_EQ(QNT_ImportCertAll(path.c_str(), kPassword, 0), c.result);
        EXPECT_EQ(IdOf(enc) > 0, c.encIn);
        EXPECT_EQ(IdOf(sign) > 0, c.signIn);
        if (c.encIn) {
            EXPECT_EQ(Number("CertType", IdOf(enc)), 5);
        }
        // Worked case: for "partner's link refused", encIn and encKeyed give 1 and signIn gives 0,
        // so one key row is expected.
        const int keys = (c.encIn && c.encKeyed ? 1 : 0) + (c.signIn ? 1 : 0);
        EXPECT_EQ(Count("SKTbl"), keys);
        // PostgreSQL's DROP TRIGGER needs the table name, and SQLite's refuses it.
        ASSERT_TRUE(db().Exec("DROP TRIGGER qnt_reject" +
                              std::string(db().backend() == qnt_test::Backend::kSqlite
                                              ? ""
                                              : " ON CertTbl")));
        // The function is dropped as well, so the next case's CREATE FUNCTION does not meet an
        // existing one.
        if (db().backend() != qnt_test::Backend::kSqlite) {
            ASSERT_TRUE(db().Exec("DROP FUNCTION qnt_reject()"));
        }
    }
}

// Only the user certificate's key travels in 1.0. The root's key row NOTEXPORTED is not in the
// file, so SKTbl ends with one row.
TEST_P(ListFileTest, Version1RoundTripKeepsTypesAndOnlyUserKeys) {
    const std::string root = GetTestCa().B64("root"), sign = GetTestCa().B64("user-sign");
    const std::string other = GetTestCa().B64("user-plain");
    const int key = AddKey(0, "0", "SIGNKEY");
    AddCert("ROOT", 0, root, AddKey(0, "0", "NOTEXPORTED"), "Root");
    AddCert("SIGN", 1, sign, key, "Sign User", "s@x");
    AddCert("OTHER", 2, other, -1, "Other", "o@x");
    const std::string path = File("all1.lst");
    ASSERT_EQ(QNT_ExportAll(0, path.c_str(), kPassword), 0);
    Empty();
    ASSERT_EQ(QNT_ImportAll(path.c_str(), kPassword, 0), 0);
    EXPECT_EQ(Count("CertTbl"), 3);
    EXPECT_EQ(Count("SKTbl"), 1);
    EXPECT_EQ(Number("CertType", IdOf(root)), 0);
    EXPECT_EQ(Number("CertType", IdOf(sign)), 1);
    EXPECT_EQ(Number("CertType", IdOf(other)), 2);
    EXPECT_EQ(KeyText("Pem", IdOf(sign)), "SIGNKEY");
    // The user name is kept on a row that has no key.
    EXPECT_EQ(db().QueryText("select UserName from CertTbl where PEM=?", {SqlValue::Text(other)}),
              "Other");
}

TEST_P(ListFileTest, Version1FailedInsertIsReportedAndTheOthersGoIn) {
    // An existing row and key that the TAKEN record of the file will clash with.
    AddCert("TAKEN", 1, "PEMOLD", AddKey(0, "0", "OLDKEY"));
    const std::string path = Write(
        "three.lst", std::string(kOpen1) + Record1("R", 0, "Root", "", "PEMR", "", "", "") +
                         Record1("TAKEN", 1, "Dup", "", "PEMDUP", "K", "0", "0") +
                         Record1("E", 2, "Else", "", "PEME", "", "", "") + kClose1);
    // One refused record makes the import return 1 rather than 0, but R and E still go in, taking
    // CertTbl from 1 row to 3.
    EXPECT_EQ(QNT_ImportAll(path.c_str(), kPassword, 0), 1);
    EXPECT_EQ(Count("CertTbl"), 3);
    // The refused user record left no key row behind.
    EXPECT_EQ(Count("SKTbl"), 1);
}

// ---- the record readers ---------------------------------------------------------------

TEST_P(ListFileTest, ReaderWalksTwoRecordsThenReportsTheEnd) {
    // Record B has no ETYPE tag at all, and C's "|~UID~|" follows its PATH straight away.
    const std::string path = Write(
        "two.lst", std::string(kOpen2) +
                       Record2("A", "Ann", "a@x", "PEMA", "KA", "1", "p/a", "1") +
                       // no ETYPE: reads as "0", not as the next record's flag
                       "|~UID~|B|~UN~|Bob|~EMAIL~|b@x|~CERT~|PEMB|~SK~||~MEDIUM~||~PATH~|" +
                       Record2("C", "Cy", "", "PEMC", "", "", "", "1") + kClose2);
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    // Expected fields of A, B and C in file order. Email is not checked here.
    const struct {
        const char *uid, *un, *cert, *key, *medium, *path, *eType;
    } expected[] = {
        {"A", "Ann", "PEMA", "KA", "1", "p/a", "1"},
        {"B", "Bob", "PEMB", "", "", "", "0"},
        {"C", "Cy", "PEMC", "", "", "", "1"},
    };
    Next2 next;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.uid);
        ASSERT_EQ(next.Read(), 0);
        EXPECT_STREQ(next.uid, e.uid);
        EXPECT_STREQ(next.un, e.un);
        EXPECT_STREQ(next.cert, e.cert);
        EXPECT_STREQ(next.key, e.key);
        EXPECT_STREQ(next.medium, e.medium);
        EXPECT_STREQ(next.path, e.path);
        EXPECT_STREQ(next.eType, e.eType);
    }
    // Once at the end, the reader keeps reporting the end.
    EXPECT_EQ(next.Read(), QNT_E_END_OF_LIST);
    EXPECT_EQ(next.Read(), QNT_E_END_OF_LIST);
    // The 1.0 reader does not read a 2.0 file.
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    Next1 one;
    EXPECT_EQ(one.Read(), QNT_E_FORMAT);
}

// The 1.0 reader gives the type as a number and empty strings for absent key fields.
TEST_P(ListFileTest, Version1ReaderGivesTypes) {
    const std::string path = Write(
        "one.lst", std::string(kOpen1) + Record1("A", 1, "Ann", "", "PEMA", "K", "2", "p") +
                       Record1("B", 0, "Root", "", "PEMB", "", "", "") + kClose1);
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    Next1 one;
    ASSERT_EQ(one.Read(), 0);
    EXPECT_EQ(one.type, 1);
    EXPECT_STREQ(one.key, "K");
    EXPECT_STREQ(one.path, "p");
    ASSERT_EQ(one.Read(), 0);
    EXPECT_EQ(one.type, 0);
    EXPECT_STREQ(one.uid, "B");
    EXPECT_STREQ(one.path, "");
    EXPECT_EQ(one.Read(), QNT_E_END_OF_LIST);
    Next2 two;
    // The file is reopened, since the 1.0 walk above has reached its end.
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    EXPECT_EQ(two.Read(), QNT_E_FORMAT);
}

TEST_P(ListFileTest, ReaderMisuseGivesClearResults) {
    Next2 next;
    Next1 one;
    // Reading with no list open is QNT_E_PARAM, not end of list.
    EXPECT_EQ(next.Read(), QNT_E_PARAM);  // nothing open
    EXPECT_EQ(one.Read(), QNT_E_PARAM);
    // Closing is allowed with nothing open, and twice in a row.
    EXPECT_EQ(QNT_CloseExportedFile(), 0);
    EXPECT_EQ(QNT_CloseExportedFile(), 0);  // twice
    const std::string path =
        Write("a.lst", std::string(kOpen2) + Record2("A", "", "", "P", "", "", "", "0") + kClose2);
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    EXPECT_EQ(QNT_CloseExportedFile(), 0);
    EXPECT_EQ(next.Read(), QNT_E_PARAM);  // after close
    // A failed open leaves nothing open, even after a good one.
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    // A failed open also closes the list opened just before it.
    EXPECT_EQ(QNT_OpenExportedFile(path.c_str(), "wrong-pw"), QNT_E_BAD_KEY);
    EXPECT_EQ(next.Read(), QNT_E_PARAM);
    // A null output buffer is refused with QNT_E_PARAM.
    EXPECT_EQ(QNT_GetNextExportedCertificate(nullptr, next.un, next.email, next.cert, next.key,
                                             next.medium, next.path, next.eType),
              QNT_E_PARAM);
}

// ---- refusals -----------------------------------------------------------------------

TEST_P(ListFileTest, MalformedFilesInsertNothing) {
    // A record that would import on its own. Each case puts it before or around the fault.
    const std::string good2 =
        Record2("G", "Good", "", GetTestCa().B64("user-sign"), "", "", "", "0");
    const std::string good1 = Record1("G", 2, "Good", "", "PEMG", "", "", "");
    const struct {
        const char *what;
        bool v2;
        std::string plain;
    } cases[] = {
        {"no opening line", true, good2 + kClose2},
        {"missing tag", true, std::string(kOpen2) + good2 + "|~UID~|X|~UN~|x|~CERT~|P" + kClose2},
        {"no closing line", true, std::string(kOpen2) + good2},
        {"records without UID", true, std::string(kOpen2) + "junk" + kClose2},
        {"uid of 84", true,
         std::string(kOpen2) + good2 +
             Record2(std::string(84, 'u'), "", "", "P", "", "", "", "0") + kClose2},
        {"path of 256", true,
         std::string(kOpen2) + good2 +
             Record2("P", "", "", "P", "", "", std::string(256, 'p'), "0") + kClose2},
        {"etype of 4", true,
         std::string(kOpen2) + good2 + Record2("E", "", "", "P", "", "", "", "0000") + kClose2},
        {"1.0 missing CERTTYPE", false,
         std::string(kOpen1) + good1 + "|~UID~|X|~UN~||~EMAIL~||~CERT~|P|~SK~||~MEDIUM~||~PATH~|" +
             kClose1},
        {"1.0 type not a number", false,
         std::string(kOpen1) + good1 + Record1("X", 0, "", "", "P", "", "", "").replace(
                                            std::string("|~UID~|X|~CERTTYPE~|").size(), 1, "x") +
             kClose1},
        {"1.0 name of 64", false,
         std::string(kOpen1) + good1 + Record1("X", 0, std::string(64, 'n'), "", "P", "", "", "") +
             kClose1},
    };
    // Every case rewrites the same file name, and CertTbl must stay empty each time.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Write("bad.lst", c.plain);
        const int rc = c.v2 ? QNT_ImportCertAll(path.c_str(), kPassword, 0)
                            : QNT_ImportAll(path.c_str(), kPassword, 0);
        EXPECT_EQ(rc, QNT_E_FORMAT);
        // Even the good record before the faulty one is not inserted, so the whole file is checked
        // before any insert.
        EXPECT_EQ(Count("CertTbl"), 0);
    }
}

// The second record's 64-character UID is within the import's limit but too long for Next2's uid
// buffer.
TEST_P(ListFileTest, ReaderRefusesValuesLongerThanTheCallerBuffers) {
    // 64 characters fit the import's identifier but not the caller's.
    const std::string path = Write(
        "long.lst", std::string(kOpen2) + Record2("A", "", "", "P", "", "", "", "0") +
                        Record2(std::string(64, 'u'), "", "", "P", "", "", "", "0") + kClose2);
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), kPassword), 0);
    Next2 next;
    ASSERT_EQ(next.Read(), 0);
    EXPECT_EQ(next.Read(), QNT_E_FORMAT);
    // The reader stays on the refused record instead of skipping past it.
    EXPECT_EQ(next.Read(), QNT_E_FORMAT);  // the reader stays on it
}

TEST_P(ListFileTest, WrongPasswordAndDamagedFilesAreRefused) {
    AddCert("U", 2, "PEMU");
    const std::string path = File("p.lst");
    // Only the first 8 characters count, both ways.
    ASSERT_EQ(QNT_ExportCertAll(path.c_str(), "12345678abcd"), 0);
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), "12345678"), 0);
    ASSERT_EQ(QNT_OpenExportedFile(path.c_str(), "12345678zz"), 0);
    std::vector<unsigned char> bytes = dir_.Read("p.lst");
    // Flipping one bit in the middle of the enciphered file is enough to make it fail.
    bytes[bytes.size() / 2] ^= 0x20;
    const std::string damaged = dir_.Write("damaged.lst", bytes);
    const struct {
        const char *what;
        std::string path;
        const char *password;
        // The expected results are these: QNT_ImportCertAll gives -1 for a wrong password or a
        // damaged file, where the reader gives QNT_E_BAD_KEY and QNT_ImportAll gives QNT_E_FORMAT.
        // A missing file gives QNT_E_CERT_FILE_IO from all three.
        int open, import2, import1;
    } cases[] = {
        {"wrong password", path, "12345679", QNT_E_BAD_KEY, -1, QNT_E_FORMAT},
        {"damaged file", damaged, "12345678", QNT_E_BAD_KEY, -1, QNT_E_FORMAT},
        {"missing file", File("none.lst"), "12345678", QNT_E_CERT_FILE_IO, QNT_E_CERT_FILE_IO,
         QNT_E_CERT_FILE_IO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QNT_OpenExportedFile(c.path.c_str(), c.password), c.open);
        EXPECT_EQ(QNT_ImportCertAll(c.path.c_str(), c.password, 0), c.import2);
        EXPECT_EQ(QNT_ImportAll(c.path.c_str(), c.password, 0), c.import1);
    }
    // Only the row added at the start remains, so no refused case inserted anything.
    EXPECT_EQ(Count("CertTbl"), 1);
}

// ---- progress and the tool ------------------------------------------------------------

struct Told {
    // Records each progress call as a (done, total) pair.
    std::vector<std::pair<unsigned, unsigned>> calls;
    // Matches the callback shape the list functions take, with context pointing back at the Told
    // object.
    static void Note(unsigned done, unsigned total, void *context) {
        static_cast<Told *>(context)->calls.emplace_back(done, total);
    }
};

TEST_P(ListFileTest, ProgressIsToldAfterEachRecord) {
    AddCert("A", 2, "PEMA");
    AddCert("B", 2, "PEMB");
    // C has no PEM, so two records are written and the export counts 2.
    AddCert("C", 0, "");
    const std::string path = File("p.lst");
    Told exported;
    ASSERT_EQ(QNT_ExportListFile(1, path.c_str(), kPassword, Told::Note, &exported), 0);
    // The export learns the total only at the end.
    const std::vector<std::pair<unsigned, unsigned>> wantExport = {{1, 0}, {2, 0}, {2, 2}};
    EXPECT_EQ(exported.calls, wantExport);
    Empty();
    Told imported;
    ASSERT_EQ(QNT_ImportListFile(1, path.c_str(), kPassword, 0, Told::Note, &imported), 0);
    // The import knows the total from the start and reports once per record.
    const std::vector<std::pair<unsigned, unsigned>> wantImport = {{1, 2}, {2, 2}};
    EXPECT_EQ(imported.calls, wantImport);
    EXPECT_EQ(Count("CertTbl"), 2);
    // A file written with version argument 1 is refused by the reader of version 2. Versions 3 and
    // 0 are refused as parameters.
    EXPECT_EQ(QNT_ImportListFile(2, path.c_str(), kPassword, 0, nullptr, nullptr), QNT_E_FORMAT);
    EXPECT_EQ(QNT_ExportListFile(3, path.c_str(), kPassword, nullptr, nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_ImportListFile(0, path.c_str(), kPassword, 0, nullptr, nullptr), QNT_E_PARAM);
}

// Tool runs the built `qnt ARGS` on the test's home (the environment names
// it): its exit status, standard output to |*out|.
int Tool(const std::string &args, std::string *out) {
    // Leak detection is turned off for the child process, and its standard error is discarded, so
    // only its standard output is captured.
    int status = -1;
    *out = qnt::test::RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) +
                                     "/bin/qnt " + args + " 2>/dev/null",
                                 &status);
    return status;
}

// The same table goes out and back in through the tool in each version: "" selects 2.0, and "
// --v1" selects 1.0.
TEST_P(ListFileTest, ToolMovesTheTableThroughBothVersions) {
    const std::string sign = GetTestCa().B64("user-sign");
    AddCert("SIGN", 1, sign, AddKey(0, "0", "SIGNKEY"), "Sign User");
    AddCert("ROOT", 0, GetTestCa().B64("root"), -1, "Root");
    const struct {
        const char *what, *flag;
        int rows, keys;
    } cases[] = {{"2.0", "", 2, 1}, {"1.0", " --v1", 2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The path goes through a shell, so it is quoted.
        const std::string path = qnt::test::ShellQuote(File("tool.lst"));
        std::string out;
        ASSERT_EQ(Tool("export-all --out " + path + c.flag + " --password list-pw1 --json", &out),
                  0);
        EXPECT_NE(out.find("\"exported\":2"), std::string::npos) << out;
        Empty();
        // A wrong password makes the tool exit 1, and nothing is inserted.
        EXPECT_EQ(Tool("import-all " + path + c.flag + " --password wrong-pw", &out), 1);
        EXPECT_EQ(Count("CertTbl"), 0);
        ASSERT_EQ(Tool("import-all " + path + c.flag + " --password list-pw1 --json", &out), 0);
        EXPECT_NE(out.find("\"imported\":2"), std::string::npos) << out;
        EXPECT_EQ(Count("CertTbl"), c.rows);
        EXPECT_EQ(Count("SKTbl"), c.keys);
        // The user key text survives the round trip in both versions.
        EXPECT_EQ(KeyText("Pem", IdOf(sign)), "SIGNKEY");
    }
    std::string out;
    // Usage errors make the tool exit 2: no --out, no file, two files, or no password.
    EXPECT_EQ(Tool("export-all --password x", &out), 2);  // no --out
    EXPECT_EQ(Tool("import-all --password x", &out), 2);  // no file
    EXPECT_EQ(Tool("import-all a b --password x", &out), 2);
    EXPECT_EQ(Tool("import-all a", &out), 2);  // no password
}

// Runs every ListFileTest case on each database backend.
QNT_INSTANTIATE_DB_TEST(ListFileTest);

}  // namespace
