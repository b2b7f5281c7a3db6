// insert_test.cpp - the direct insertions into CertTbl on both database
// backends: root and else certificates without key (replacing one store
// leaves the other alone), a user certificate without key under the
// issuer row the chain lookup finds, and user certificates with their key
// rows, with and without issuer; texts with quotes and of any length; a
// certificate row the database refuses leaves no key row behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qnt.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::SqlValue;
using qnt::test::GetTestCa;
using qnt_test::Backend;

// Fixture over KeyDbTest, run once per database backend; its helpers read CertTbl back through
// db() so each test can check column by column what an export wrote.
class InsertTest : public qnt::test::KeyDbTest {
  protected:
    // The base class prepares the database first; if it skipped this backend or failed fatally,
    // the method stops before db() is touched.
    void SetUp() override {
        KeyDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // No directory answers: chains come from the table or not at all.
        db().home().WriteFile("SolvantaQNTConfig.ini",
                              "[Solvanta CertMgr]\nDirectoryDefaultServer=127.0.0.1:1\n");
    }
    // The SQL is put together from the arguments. With an empty |where| the text is "select
    // count(*) from T", and Count("CertTbl", "CertType=0") becomes "select count(*) from CertTbl
    // where CertType=0". Only the tests' own literals are passed in.
    int Count(const std::string &table, const std::string &where = "") {
        return db().QueryInt("select count(*) from " + table + (where.empty() ? "" : " where " + where));
    }
    // The column name is spliced into the query and CertID is bound as a parameter; Number below
    // does the same but reads an integer.
    std::string Text(const std::string &column, int certId) {
        return db().QueryText("select " + column + " from CertTbl where CertID=?",
                              {SqlValue::Int(certId)});
    }
    int Number(const std::string &column, int certId) {
        return db().QueryInt("select " + column + " from CertTbl where CertID=?",
                             {SqlValue::Int(certId)});
    }
    // The tests call this right after an insert, so it names the row just written as long as each
    // new row gets a higher CertID than those before it.
    int OnlyCertId() { return db().QueryInt("select max(CertID) from CertTbl"); }
    // RecordIssuers records the test authority's root and intermediate in
    // the chain table and returns the intermediate's row.
    int RecordIssuers() {
        // Root is recorded with parent 0 and the intermediate with the root's row id as parent.
        // EXPECT rather than ASSERT lets the caller go on, and inter stays 0 if the second call
        // fails.
        int root = 0, inter = 0;
        EXPECT_EQ(QNT_AddChainCert(GetTestCa().B64("root").c_str(), "QNT Test Root", "R", 0, &root),
                  0);
        EXPECT_EQ(QNT_AddChainCert(GetTestCa().B64("inter").c_str(), "QNT Test Intermediate",
                                   "1001", root, &inter),
                  0);
        return inter;
    }
    // Reject makes the database refuse inserts into |table|: a stand-in
    // for a statement that fails half-way.
    void Reject(const std::string &table) {
        // Trigger syntax differs by backend. SQLite can abort inside the trigger body, while
        // PostgreSQL needs a plpgsql trigger function first and then a row-level trigger that
        // calls it; both carry the name qnt_reject.
        if (db().backend() == Backend::kSqlite) {
            ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON " + table +
                                  " BEGIN SELECT RAISE(ABORT, 'rejected'); END"));
        } else {
            ASSERT_TRUE(db().Exec(
                "CREATE FUNCTION qnt_reject() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                "'rejected'; END $$ LANGUAGE plpgsql"));
            ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON " + table +
                                  " FOR EACH ROW EXECUTE FUNCTION qnt_reject()"));
        }
    }
};

// ---- QNT_InsertCert ---------------------------------------------------------------------

TEST_P(InsertTest, InsertCertStoresRootAndElseRowsAsGiven) {
    // Together with the 200- and 500-character values in the last case, this pushes every text
    // column far past short lengths.
    const std::string longName(3000, 'n');
    const struct {
        const char *what;
        int type;
        std::string uniqueId, userName, email, pem;
    } kCases[] = {
        {"root", 0, "ROOT-1", "QNT Test Root", "", GetTestCa().B64("root")},
        {"else", 2, "A1D", "Plain User", "plain@example.com", GetTestCa().B64("user-plain")},
        {"quotes are stored intact", 2, "O'Brien's", "D'Arcy \"Q\"", "o'b@example.com", "'x'"},
        {"values beyond any statement buffer", 0, std::string(200, 'u'), longName,
         std::string(500, 'e'), GetTestCa().B64("user-many")},
    };
    // Each case inserts with replace 0, so rows pile up and OnlyCertId picks the one just written.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QNT_InsertCert(c.uniqueId.c_str(), c.type, c.userName.c_str(), c.email.c_str(),
                                 c.pem.c_str(), 0),
                  0);
        const int id = OnlyCertId();
        EXPECT_EQ(Number("CertType", id), c.type);
        // Whatever type is given (0 or 2), a row without a key gets these fixed defaults: check
        // class 3, Status "-1", SKID and RootCertID -1, and an empty CRLURL.
        EXPECT_EQ(Number("CertCheckClass", id), 3);
        EXPECT_EQ(Text("UniqueID", id), c.uniqueId);
        EXPECT_EQ(Text("UserName", id), c.userName);
        EXPECT_EQ(Text("Email", id), c.email);
        EXPECT_EQ(Text("Status", id), "-1");
        EXPECT_EQ(Number("SKID", id), -1);
        EXPECT_EQ(Number("RootCertID", id), -1);
        EXPECT_EQ(Text("CRLURL", id), "");
        // The PEM column holds the text exactly as passed, even "'x'", which is not base64, so the
        // text is not parsed on this path.
        EXPECT_EQ(Text("PEM", id), c.pem);
    }
}

// Type 1 is refused with -1, and a null in any text argument gives QNT_E_PARAM; the final count
// shows that no call left a row.
TEST_P(InsertTest, InsertCertRefusesUserCertificatesAndNullTexts) {
    const std::string pem = GetTestCa().B64("user-sign");
    EXPECT_EQ(QNT_InsertCert("A1B", 1, "Zhang San", "", pem.c_str(), 1), -1);
    EXPECT_EQ(QNT_InsertCert(nullptr, 0, "n", "", pem.c_str(), 0), QNT_E_PARAM);
    EXPECT_EQ(QNT_InsertCert("u", 0, nullptr, "", pem.c_str(), 0), QNT_E_PARAM);
    EXPECT_EQ(QNT_InsertCert("u", 0, "n", nullptr, pem.c_str(), 0), QNT_E_PARAM);
    EXPECT_EQ(QNT_InsertCert("u", 0, "n", "", nullptr, 0), QNT_E_PARAM);
    EXPECT_EQ(Count("CertTbl"), 0);
}

// Trace: a SAME root, then a SAME else, then a root with replace 1. Only the type-0 SAME row is
// swapped, leaving one root ("new root") and one else row. Replace only removes rows of the type
// being inserted.
TEST_P(InsertTest, ReplacingARootLeavesTheElseStoreAlone) {
    const std::string root = GetTestCa().B64("root"), inter = GetTestCa().B64("inter");
    ASSERT_EQ(QNT_InsertCert("SAME", 0, "old root", "", root.c_str(), 0), 0);
    ASSERT_EQ(QNT_InsertCert("SAME", 2, "else", "", inter.c_str(), 0), 0);
    ASSERT_EQ(QNT_InsertCert("SAME", 0, "new root", "", inter.c_str(), 1), 0);
    EXPECT_EQ(Count("CertTbl", "CertType=0"), 1);
    EXPECT_EQ(db().QueryText("select UserName from CertTbl where CertType=0"), "new root");
    EXPECT_EQ(Count("CertTbl", "CertType=2"), 1);
    // Without replace the rows pile up.
    ASSERT_EQ(QNT_InsertCert("SAME", 2, "else again", "", inter.c_str(), 0), 0);
    EXPECT_EQ(Count("CertTbl", "CertType=2"), 2);
    // Replace with type 2 drops both earlier else rows and keeps this one, while the root row
    // stays.
    ASSERT_EQ(QNT_InsertCert("SAME", 2, "else only", "", inter.c_str(), 1), 0);
    EXPECT_EQ(Count("CertTbl", "CertType=2"), 1);
    EXPECT_EQ(Count("CertTbl", "CertType=0"), 1);
}

// ---- QNT_InsertCertificate ----------------------------------------------------------------

TEST_P(InsertTest, InsertCertificateNamesTheIssuerRowTheChainLookupFinds) {
    // The first insert comes before any chain row exists, so no issuer can be found: ParentCertID
    // is 0.
    const std::string pem = GetTestCa().B64("user-plain");
    ASSERT_EQ(QNT_InsertCertificate(pem.c_str(), 0), 0);
    int id = OnlyCertId();
    EXPECT_EQ(Number("ParentCertID", id), 0);
    // The second character of Status marks the issuer as missing ('1') or found ('0').
    EXPECT_EQ(Text("Status", id)[1], '1');  // no issuer
    EXPECT_EQ(Text("PEM", id), pem);

    // With the root and intermediate recorded, replace 1 removes the earlier copy and the new row
    // points at the intermediate's row id. UniqueID comes from the certificate itself, since only
    // the PEM was passed.
    const int inter = RecordIssuers();
    ASSERT_EQ(QNT_InsertCertificate(pem.c_str(), 1), 0);
    EXPECT_EQ(Count("CertTbl"), 1);  // the older copy went
    id = OnlyCertId();
    EXPECT_EQ(Number("ParentCertID", id), inter);
    EXPECT_EQ(Text("Status", id)[1], '0');
    EXPECT_EQ(Text("UniqueID", id), "A1D");
    // The issuer is found in CertPTb, and the directory from SetUp cannot answer, so the chain
    // table still holds exactly the two rows RecordIssuers wrote.
    EXPECT_EQ(Count("CertPTb"), 2);  // the lookup added no row

    // Without replace a second copy is added. Bad base64 and a null text are then refused, and the
    // count stays at 2.
    ASSERT_EQ(QNT_InsertCertificate(pem.c_str(), 0), 0);
    EXPECT_EQ(Count("CertTbl"), 2);
    EXPECT_EQ(QNT_InsertCertificate("not base64!", 0), QNT_E_FORMAT);
    EXPECT_EQ(QNT_InsertCertificate(nullptr, 0), QNT_E_PARAM);
    EXPECT_EQ(Count("CertTbl"), 2);
}

// ---- QNT_InsertCertAndKey and QNT_InsertCertAndSK ------------------------------------------

struct KeyedCase {
    // Defaults shared by the keyed tests: the key text holds quotes and the path holds
    // backslashes, so both must come back unchanged.
    std::string uniqueId = "A1B", userName = "Zhang San", email = "zhangsan@example.com";
    std::string cert = GetTestCa().B64("user-sign");
    std::string key = "PROTECTED'KEY'TEXT";
    std::string medium = "0", path = "C:\\keys\\user.key";
};

using KeyedInsert = int (*)(const char *, const char *, const char *, const char *,
                            const char *, const char *, const char *, int);

// Passes the case's fields in KeyedInsert's parameter order; |replace| defaults to 0.
int Insert(KeyedInsert fn, const KeyedCase &c, int replace = 0) {
    return fn(c.uniqueId.c_str(), c.userName.c_str(), c.email.c_str(), c.cert.c_str(),
              c.key.c_str(), c.medium.c_str(), c.path.c_str(), replace);
}

// No chain rows exist yet, so the first insert has ParentCertID 0. Unlike rows without a key, this
// path writes check class 0 and Status "00000011".
TEST_P(InsertTest, CertAndKeyStoresBothRowsUnderTheIssuer) {
    KeyedCase c;
    ASSERT_EQ(Insert(QNT_InsertCertAndKey, c), 0);
    int id = OnlyCertId();
    EXPECT_EQ(Number("ParentCertID", id), 0);  // issuer not in the chain table
    EXPECT_EQ(Number("CertType", id), 1);
    EXPECT_EQ(Number("CertCheckClass", id), 0);
    EXPECT_EQ(Text("Status", id), "00000011");
    EXPECT_EQ(Text("UniqueID", id), c.uniqueId);
    EXPECT_EQ(Text("UserName", id), c.userName);
    EXPECT_EQ(Text("Email", id), c.email);
    // The certificate row's SKID is the link to its key row in SKTbl.
    const SqlValue skid = SqlValue::Int(Number("SKID", id));
    EXPECT_EQ(db().QueryText("select Pem from SKTbl where SKID=?", {skid}), c.key);
    EXPECT_EQ(db().QueryText("select StorePath from SKTbl where SKID=?", {skid}), c.path);
    EXPECT_EQ(db().QueryInt("select StoreMedium from SKTbl where SKID=?", {skid}), 0);

    const int inter = RecordIssuers();
    // The medium is passed as text and stored as an integer: "0" reads back as 0 and "258" as 258.
    c.medium = "258";
    ASSERT_EQ(Insert(QNT_InsertCertAndKey, c, 1), 0);
    EXPECT_EQ(Count("CertTbl"), 1);
    // With replace 1, the one SKTbl row left is the new one, so deleting the old certificate also
    // removed its key row.
    EXPECT_EQ(Count("SKTbl"), 1);  // the old key row went with its certificate
    id = OnlyCertId();
    EXPECT_EQ(Number("ParentCertID", id), inter);
    EXPECT_EQ(db().QueryInt("select StoreMedium from SKTbl"), 258);
}

// This export writes the same defaults as QNT_InsertCert (check class 3, Status "-1", RootCertID
// -1) and a ParentCertID of 0.
TEST_P(InsertTest, CertAndSKRefusesATakenUniqueIdUnlessReplacing) {
    KeyedCase c;
    ASSERT_EQ(Insert(QNT_InsertCertAndSK, c), 0);
    const int id = OnlyCertId();
    EXPECT_EQ(Number("CertType", id), 1);
    EXPECT_EQ(Number("CertCheckClass", id), 3);
    EXPECT_EQ(Text("Status", id), "-1");
    EXPECT_EQ(Number("RootCertID", id), -1);
    EXPECT_EQ(Number("ParentCertID", id), 0);
    EXPECT_EQ(db().QueryText("select Pem from SKTbl"), c.key);

    c.userName = "second";
    // The same UniqueID without replace fails with QNT_E_DATABASE and leaves both tables as they
    // were; with replace it swaps both rows for the new ones.
    EXPECT_EQ(Insert(QNT_InsertCertAndSK, c), QNT_E_DATABASE);
    EXPECT_EQ(Count("CertTbl"), 1);
    EXPECT_EQ(Count("SKTbl"), 1);
    ASSERT_EQ(Insert(QNT_InsertCertAndSK, c, 1), 0);
    EXPECT_EQ(Count("CertTbl"), 1);
    EXPECT_EQ(Count("SKTbl"), 1);
    EXPECT_EQ(db().QueryText("select UserName from CertTbl"), "second");
}

// Both keyed exports are run through the same failure cases.
TEST_P(InsertTest, KeyedInsertionsLeaveNothingHalfWritten) {
    const struct {
        const char *what;
        KeyedInsert fn;
    } kFns[] = {{"with issuer", QNT_InsertCertAndKey}, {"without issuer", QNT_InsertCertAndSK}};
    for (const auto &f : kFns) {
        SCOPED_TRACE(f.what);
        KeyedCase notNumber;
        // A medium that is not a number makes the call fail with QNT_E_DATABASE, and neither a key
        // row nor a certificate row remains.
        notNumber.medium = "1 or 1=1";
        EXPECT_EQ(Insert(f.fn, notNumber), QNT_E_DATABASE);
        EXPECT_EQ(Count("SKTbl"), 0);
        EXPECT_EQ(Count("CertTbl"), 0);
        KeyedCase c;
        // A null UniqueID or a null medium is refused with QNT_E_PARAM.
        EXPECT_EQ(f.fn(nullptr, "n", "e", c.cert.c_str(), "k", "0", "p", 0), QNT_E_PARAM);
        EXPECT_EQ(f.fn("u", "n", "e", c.cert.c_str(), "k", nullptr, "p", 0), QNT_E_PARAM);
    }
    // Once the trigger refuses every CertTbl insert, each export returns -5 and SKTbl stays empty,
    // so no key row outlives the certificate row that failed.
    Reject("CertTbl");
    for (const auto &f : kFns) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(Insert(f.fn, KeyedCase()), -5);
        EXPECT_EQ(Count("SKTbl"), 0);
        EXPECT_EQ(Count("CertTbl"), 0);
    }
}

// Runs each InsertTest case once for each database backend.
QNT_INSTANTIATE_DB_TEST(InsertTest);

}  // namespace
