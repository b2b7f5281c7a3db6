// store_stores_test.cpp - the root, self and else stores: enumerations,
// lookups, counts, deletions and the two insertions, on SQLite and
// PostgreSQL, with the engine loaded for the insertions.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qnt.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::SqlValue;
using qnt::test::GetTestCa;
using qnt_test::CertRow;
using qnt_test::DbTest;
using qnt_test::KeyRow;

constexpr char kCanary = '\x5A';
constexpr std::size_t kCanaryBytes = 32;

// Guarded is a caller buffer of |size| bytes followed by canary bytes that
// no export may touch.
class Guarded {
  public:
    // Fills the caller's part with '#' rather than zeros, so the buffer holds no terminator until
    // an export writes one. The canary bytes that follow stay untouched by this constructor.
    explicit Guarded(std::size_t size) : size_(size), bytes_(size + kCanaryBytes, kCanary) {
        std::memset(bytes_.data(), '#', size);
    }
    char *data() { return bytes_.data(); }
    // Reads only up to the first NUL inside the caller's part: strnlen is bounded by size_, so a
    // buffer left without a terminator comes back as size_ '#' characters instead of running on
    // into the canaries.
    std::string str() const { return std::string(bytes_.data(), strnlen(bytes_.data(), size_)); }
    // Checks only the bytes after the caller's part. A write that overruns by even one byte
    // changes bytes_[size_] and fails here.
    bool intact() const {
        for (std::size_t i = size_; i < bytes_.size(); ++i) {
            if (bytes_[i] != kCanary) return false;
        }
        return true;
    }

  private:
    // Length of the part handed to the export; bytes_ is kCanaryBytes longer.
    std::size_t size_;
    std::vector<char> bytes_;
};

// What a caller of a buffer of |size| bytes gets of |text|.
std::string Cut(const std::string &text, std::size_t size) { return text.substr(0, size - 1); }

using ListFn = int (*)(DbHandle *, char *, char *, char *, char *, char *);
using LookupFn = int (*)(const char *, char *, char *, char *, char *);

// Family describes one store: its kind, its calls and its buffer sizes.
struct Family {
    // Shown in every failure message to tell the three families apart.
    const char *name;
    // The CertType value of the rows this store owns. The tests build rows of this type and expect
    // them back.
    int certType;
    int (*init)(DbHandle *);
    ListFn get;
    int (*close)(DbHandle *);
    // Buffer sizes in the order the enumeration call takes its output arguments. Cut() derives the
    // expected text from these sizes, so they must match the sizes the library writes into.
    std::size_t list[5];  // uniqueId, userName, email, status, pem
    LookupFn lookup;
    // Sizes for the single lookup, which has no uniqueId output.
    std::size_t lookupSizes[4];  // userName, email, status, pem
    int (*count)();
    int (*remove)(const char *);
};

// The order matters: later tests reach the root family as kFamilies[1] and the else family as
// kFamilies[2].
const Family kFamilies[] = {
    {"self", 1, QNT_InitialSelfDataBase, QNT_GetSelfCertificateLists, QNT_CloseSelfDataBase,
     {64, 64, 80, 8, 2048}, QNT_GetSelfCertificate, {20, 50, 5, 2048}, QNT_GetSelfTotalNumber,
     QNT_DeleteSelfCertificate},
    {"root", 0, QNT_InitialRootDataBase, QNT_GetRootCertificateLists, QNT_CloseRootDataBase,
     {20, 20, 50, 5, 2048}, QNT_GetRootCertificate, {20, 50, 5, 2048}, QNT_GetRootTotalNumber,
     QNT_DeleteRootCertificate},
    {"else", 2, QNT_InitialElseDataBase, QNT_GetElseCertificateLists, QNT_CloseElseDataBase,
     {50, 50, 80, 8, 2048}, QNT_GetElseCertificate, {50, 80, 8, 2048}, QNT_GetElseTotalNumber,
     QNT_DeleteElseCertificate},
};

// Listing is one row of an enumeration, read through guarded buffers.
struct Listing {
    // Builds one Guarded buffer per output argument from f.list. A Listing therefore can only
    // check the sizes its family declares.
    explicit Listing(const Family &f)
        : uniqueId(f.list[0]), userName(f.list[1]), email(f.list[2]), status(f.list[3]),
          pem(f.list[4]) {}
    bool intact() const {
        return uniqueId.intact() && userName.intact() && email.intact() && status.intact() &&
               pem.intact();
    }
    // Return code of the enumeration call that filled this row; Enumerate stops on the first value
    // other than QNT_OK.
    int rc = 0;
    Guarded uniqueId, userName, email, status, pem;
};

// Enumerate runs one family's enumeration to its end.
std::vector<Listing> Enumerate(const Family &f, int *closeRc = nullptr) {
    std::vector<Listing> rows;
    DbHandle h{};
    EXPECT_EQ(f.init(&h), QNT_OK) << f.name;
    for (;;) {
        // A fresh set of guarded buffers per call, so canary damage is pinned to the call that
        // caused it.
        Listing l(f);
        l.rc = f.get(&h, l.uniqueId.data(), l.userName.data(), l.email.data(), l.status.data(),
                     l.pem.data());
        // Checked before rc, so even the final call that reports the end of the list must leave
        // the canaries alone.
        EXPECT_TRUE(l.intact()) << f.name;
        if (l.rc != QNT_OK) {
            EXPECT_EQ(l.rc, QNT_E_END_OF_LIST) << f.name;
            break;
        }
        // Moved because each Listing owns five byte vectors.
        rows.push_back(std::move(l));
    }
    // The end stays the end.
    Listing again(f);
    // A further call after the end must keep reporting QNT_E_END_OF_LIST rather than restarting or
    // failing differently.
    EXPECT_EQ(f.get(&h, again.uniqueId.data(), again.userName.data(), again.email.data(),
                    again.status.data(), again.pem.data()),
              QNT_E_END_OF_LIST);
    // The close result is handed out instead of asserted here, so callers decide whether a close
    // failure counts.
    int rc = f.close(&h);
    if (closeRc != nullptr) *closeRc = rc;
    // Close must reset all three handle members, whatever it returned.
    EXPECT_EQ(h.env, nullptr);
    EXPECT_EQ(h.dbc, nullptr);
    EXPECT_EQ(h.stmt, nullptr);
    return rows;
}

// Lookup is the outcome of one single lookup through guarded buffers.
struct Lookup {
    explicit Lookup(const Family &f)
        : userName(f.lookupSizes[0]), email(f.lookupSizes[1]), status(f.lookupSizes[2]),
          pem(f.lookupSizes[3]) {}
    int rc = 0;
    Guarded userName, email, status, pem;
};

Lookup Find(const Family &f, const std::string &uniqueId) {
    Lookup l(f);
    l.rc = f.lookup(uniqueId.c_str(), l.userName.data(), l.email.data(), l.status.data(),
                    l.pem.data());
    // Every output buffer is checked, also when the lookup failed.
    EXPECT_TRUE(l.userName.intact() && l.email.intact() && l.status.intact() && l.pem.intact());
    return l;
}

class StoresTest : public DbTest {
  protected:
    // Runs once for the suite. A test CA that failed to build stops every test before any row is
    // written.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
    }
    void SetUp() override {
        DbTest::SetUp();
        // DbTest::SetUp may skip the test when its backend is unavailable; initialising the
        // environment then would leave TearDown clearing something for no test.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    void TearDown() override {
        // Cleared before the database fixture goes, so library state is released while the data
        // source still exists.
        QNT_ClearEnvironment();
        DbTest::TearDown();
    }

    // A row of |type| whose every text is longer than any buffer.
    CertRow LongRow(int type, char mark) {
        // Every text exceeds the largest buffer of its kind (70 > 64, 90 > 80, 12 > 8, 3000 >
        // 2048), so every field is cut. mark, mark+1 and mark+2 keep the fields distinguishable
        // when one is read into the wrong buffer.
        CertRow row;
        row.certType = type;
        row.uniqueId = std::string(70, mark);
        row.userName = std::string(70, static_cast<char>(mark + 1));
        row.email = std::string(90, static_cast<char>(mark + 2));
        row.status = "0123456789AB";
        row.pem = std::string(3000, mark);
        return row;
    }

    int Rows(const std::string &table) { return db().QueryInt("select count(*) from " + table); }
};

TEST_P(StoresTest, EachEnumerationListsOnlyItsKindCutToItsBuffers) {
    // Each store starts empty; Enumerate's end checks already hold on an empty table.
    for (const Family &f : kFamilies) EXPECT_TRUE(Enumerate(f).empty()) << f.name;
    // One row of every kind, the encryption certificate of a pair included.
    std::vector<CertRow> rows = {LongRow(0, 'a'), LongRow(1, 'h'), LongRow(2, 'o'),
                                 LongRow(5, 'v')};
    // The type 5 row is the fourth row, and no family may list it: each listing below must hold
    // exactly one row.
    for (const CertRow &row : rows) ASSERT_GT(db().InsertCert(row), 0);
    for (const Family &f : kFamilies) {
        int closeRc = -99;
        std::vector<Listing> listed = Enumerate(f, &closeRc);
        EXPECT_EQ(closeRc, QNT_OK) << f.name;
        ASSERT_EQ(listed.size(), 1u) << f.name;
        // rows was built in type order 0, 1, 2, so rows[certType] is the one row this family owns.
        const CertRow &want = rows[static_cast<std::size_t>(f.certType)];
        // Cut keeps size - 1 characters. For the self family, uniqueId is 70 'h' into a 64-byte
        // buffer, giving 63 'h' and a terminator.
        EXPECT_EQ(listed[0].uniqueId.str(), Cut(want.uniqueId, f.list[0])) << f.name;
        EXPECT_EQ(listed[0].userName.str(), Cut(want.userName, f.list[1])) << f.name;
        EXPECT_EQ(listed[0].email.str(), Cut(want.email, f.list[2])) << f.name;
        EXPECT_EQ(listed[0].status.str(), Cut(want.status, f.list[3])) << f.name;
        EXPECT_EQ(listed[0].pem.str(), Cut(want.pem, f.list[4])) << f.name;
    }
}

TEST_P(StoresTest, CloseAndArgumentRulesDifferBetweenFamilies) {
    // A handle that never held an enumeration: the self and root close
    // calls have nothing to release, the else close call cannot free it.
    DbHandle h{};
    EXPECT_EQ(QNT_CloseSelfDataBase(&h), QNT_OK);
    EXPECT_EQ(QNT_CloseRootDataBase(&h), QNT_OK);
    // The else family alone refuses to close a zeroed handle, unlike the other two.
    EXPECT_EQ(QNT_CloseElseDataBase(&h), QNT_E_DATABASE);
    char b[QNT_STORE_PEM_SIZE];
    unsigned int length = 0;
    for (const Family &f : kFamilies) {
        EXPECT_EQ(f.init(nullptr), QNT_E_PARAM) << f.name;
        EXPECT_EQ(f.close(nullptr), QNT_E_PARAM) << f.name;
        // The zeroed handle has no running query, so the call is refused before any buffer is
        // written.
        EXPECT_EQ(f.get(&h, b, b, b, b, b), QNT_E_PARAM) << f.name;  // no running query
        // Asserted because the next call needs a live query on h.
        ASSERT_EQ(f.init(&h), QNT_OK) << f.name;
        // A null output buffer is refused even while a query is running, and the close after it
        // still succeeds.
        EXPECT_EQ(f.get(&h, b, b, nullptr, b, b), QNT_E_PARAM) << f.name;
        EXPECT_EQ(f.close(&h), QNT_OK) << f.name;
        EXPECT_EQ(f.lookup(nullptr, b, b, b, b), QNT_E_PARAM) << f.name;
        EXPECT_EQ(f.lookup("x", b, b, b, nullptr), QNT_E_PARAM) << f.name;
        EXPECT_EQ(f.remove(nullptr), QNT_E_PARAM) << f.name;
    }
    EXPECT_EQ(QNT_GetRootCert(nullptr, b, &length), QNT_E_PARAM);
    EXPECT_EQ(QNT_GetRootCert("x", b, nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_AddRootCert(nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_AddElseCertificate(nullptr), QNT_E_PARAM);
}

TEST_P(StoresTest, LookupsFindTheirKindByUniqueIdWithQuotesIntact) {
    // Holds single and double quotes and a tautology, so any text pasted into SQL would either
    // break the statement or match every row.
    const std::string quoted = "O'Brien's \"id\" ' OR '1'='1";
    for (const Family &f : kFamilies) {
        CertRow row = LongRow(f.certType, 'k');
        row.uniqueId = quoted;
        ASSERT_GT(db().InsertCert(row), 0);
        // The same identifier on a row of another kind is not this store's.
        CertRow other;
        // Maps self 1 to else 2, root 0 to self 1 and else 2 to root 0, so the decoy row always
        // has a kind this family does not own.
        other.certType = (f.certType + 1) % 3;
        other.uniqueId = "only-" + std::string(f.name);
        ASSERT_GT(db().InsertCert(other), 0);

        Lookup l = Find(f, quoted);
        ASSERT_EQ(l.rc, QNT_OK) << f.name;
        EXPECT_EQ(l.userName.str(), Cut(row.userName, f.lookupSizes[0])) << f.name;
        EXPECT_EQ(l.email.str(), Cut(row.email, f.lookupSizes[1])) << f.name;
        EXPECT_EQ(l.status.str(), Cut(row.status, f.lookupSizes[2])) << f.name;
        EXPECT_EQ(l.pem.str(), Cut(row.pem, f.lookupSizes[3])) << f.name;
        // The decoy's identifier exists in CertTbl but under another CertType, so the lookup must
        // filter by kind as well as identifier.
        EXPECT_EQ(Find(f, "only-" + std::string(f.name)).rc, QNT_E_CERT_NOT_FOUND) << f.name;
        EXPECT_EQ(Find(f, "missing").rc, QNT_E_CERT_NOT_FOUND) << f.name;

        // The enumeration hands the quoted identifier out unchanged, and
        // the deletion takes it back.
        std::vector<Listing> listed = Enumerate(f);
        ASSERT_EQ(listed.size(), 1u) << f.name;
        EXPECT_EQ(listed[0].uniqueId.str(), Cut(quoted, f.list[0])) << f.name;
        EXPECT_EQ(f.remove(quoted.c_str()), QNT_OK) << f.name;
        EXPECT_EQ(Find(f, quoted).rc, QNT_E_CERT_NOT_FOUND) << f.name;
        // Empties the table so the next family starts from no rows; Enumerate above expects
        // exactly one.
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
    }
}

// The row is a self certificate (type 1), yet QNT_GetRootCert finds it: this lookup does not
// filter by kind.
TEST_P(StoresTest, GetRootCertReadsAnyKindAndCallsAMissingRowAFailure) {
    CertRow self;
    self.certType = 1;
    self.uniqueId = "any-kind";
    self.pem = std::string(2100, 'S');
    ASSERT_GT(db().InsertCert(self), 0);
    Guarded pem(QNT_STORE_PEM_SIZE);
    // A nonzero starting value proves the call overwrites length.
    unsigned int length = 12345;
    ASSERT_EQ(QNT_GetRootCert("any-kind", pem.data(), &length), QNT_OK);
    // 2100 characters into a QNT_STORE_PEM_SIZE buffer come back as 2047 plus a terminator, and
    // length reports the cut size, not 2100.
    EXPECT_EQ(pem.str(), std::string(2047, 'S'));
    EXPECT_EQ(length, 2047u);
    EXPECT_TRUE(pem.intact());

    // A missing row is reported as a database failure, not as QNT_E_CERT_NOT_FOUND. Length is set
    // to 0 and the buffer to an empty string.
    EXPECT_EQ(QNT_GetRootCert("unknown", pem.data(), &length), QNT_E_DATABASE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(pem.str(), "");
}

TEST_P(StoresTest, CountsAreTheNumberOfRowsOfEachKind) {
    for (const Family &f : kFamilies) EXPECT_EQ(f.count(), 0) << f.name;
    // Three else rows, two self rows, one root row and two type 5 rows, which no count includes.
    for (int type : {2, 2, 2, 1, 1, 0, 5, 5}) {
        CertRow row;
        row.certType = type;
        ASSERT_GT(db().InsertCert(row), 0);
    }
    EXPECT_EQ(QNT_GetElseTotalNumber(), 3);
    EXPECT_EQ(QNT_GetSelfTotalNumber(), 2);
    EXPECT_EQ(QNT_GetRootTotalNumber(), 1);
}

TEST_P(StoresTest, DeleteSelfCertificateTakesItsKeyRowAndNothingElse) {
    int keyOfA = db().InsertKey(KeyRow{});
    int keyOfOther = db().InsertKey(KeyRow{});
    ASSERT_GT(keyOfA, 0);
    ASSERT_GT(keyOfOther, 0);
    CertRow a;
    a.uniqueId = "self-a";
    a.skid = keyOfA;
    CertRow noKey;
    noKey.uniqueId = "self-nokey";
    CertRow other;
    other.uniqueId = "self-other";
    other.skid = keyOfOther;
    CertRow elseSameId;  // an else certificate under the same identifier
    elseSameId.certType = 2;
    elseSameId.uniqueId = "self-a";
    elseSameId.skid = keyOfOther;
    // Rows without a certType set count as self rows here, as the final self count of 1 shows.
    for (const CertRow &row : {a, noKey, other, elseSameId}) ASSERT_GT(db().InsertCert(row), 0);

    // Unknown identifier: 0, nothing deleted.
    EXPECT_EQ(QNT_DeleteSelfCertificate("self-unknown"), QNT_OK);
    EXPECT_EQ(Rows("CertTbl"), 4);
    EXPECT_EQ(Rows("SKTbl"), 2);

    // Takes the self row and its key row keyOfA. The else row under the same identifier stays, and
    // so does keyOfOther, which two other rows point to.
    EXPECT_EQ(QNT_DeleteSelfCertificate("self-a"), QNT_OK);
    EXPECT_EQ(Rows("CertTbl"), 3);
    EXPECT_EQ(db().QueryInt("select count(*) from SKTbl where SKID=?", {SqlValue::Int(keyOfA)}), 0);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl where UniqueID='self-a'"), 1);

    // A certificate without a key (SKID -1) leaves every key row alone.
    EXPECT_EQ(QNT_DeleteSelfCertificate("self-nokey"), QNT_OK);
    EXPECT_EQ(Rows("CertTbl"), 2);
    EXPECT_EQ(Rows("SKTbl"), 1);
    EXPECT_EQ(QNT_GetSelfTotalNumber(), 1);
}

TEST_P(StoresTest, DeleteSelfCertificateLeavesNoKeyOfADuplicateIdentifierBehind) {
    int k1 = db().InsertKey(KeyRow{});
    int k2 = db().InsertKey(KeyRow{});
    CertRow first;
    first.uniqueId = "twice";
    first.skid = k1;
    CertRow second = first;
    second.skid = k2;
    ASSERT_GT(db().InsertCert(first), 0);
    ASSERT_GT(db().InsertCert(second), 0);
    // Both rows share the identifier; both are deleted, and each row's own key row with it.
    EXPECT_EQ(QNT_DeleteSelfCertificate("twice"), QNT_OK);
    EXPECT_EQ(Rows("CertTbl"), 0);
    EXPECT_EQ(Rows("SKTbl"), 0);
}

TEST_P(StoresTest, RootAndElseDeletionsTakeOnlyTheirKind) {
    // One row of each type under one identifier. The root deletion may take only type 0 and the
    // else deletion only type 2, which leaves types 1 and 5.
    for (int type : {0, 1, 2, 5}) {
        CertRow row;
        row.certType = type;
        row.uniqueId = "shared";
        ASSERT_GT(db().InsertCert(row), 0);
    }
    EXPECT_EQ(QNT_DeleteRootCertificate("shared"), QNT_OK);
    EXPECT_EQ(QNT_DeleteElseCertificate("shared"), QNT_OK);
    // As with the self store, an unknown identifier returns QNT_OK.
    EXPECT_EQ(QNT_DeleteElseCertificate("not-there"), QNT_OK);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl where CertType in (1,5)"), 2);
    EXPECT_EQ(Rows("CertTbl"), 2);
}

TEST_P(StoresTest, AddedElseCertificateIsListedAndFoundUnderItsSerialText) {
    const std::string pem = GetTestCa().B64("user-sign");
    // Only the certificate text is passed in; identifier, name, e-mail and status are read out of
    // the certificate itself.
    ASSERT_EQ(QNT_AddElseCertificate(pem.c_str()), QNT_OK);
    const Family &f = kFamilies[2];
    std::vector<Listing> listed = Enumerate(f);
    ASSERT_EQ(listed.size(), 1u);
    // Serial 0A1B as upper-case hex without leading zeros.
    EXPECT_EQ(listed[0].uniqueId.str(), "A1B");
    EXPECT_EQ(listed[0].userName.str(), "Zhang San");
    EXPECT_EQ(listed[0].email.str(), "zhangsan@example.com");
    EXPECT_EQ(listed[0].status.str(), "0");
    EXPECT_EQ(listed[0].pem.str(), pem);
    Lookup l = Find(f, "A1B");
    ASSERT_EQ(l.rc, QNT_OK);
    EXPECT_EQ(l.pem.str(), pem);
    // The columns it does not name keep the data source's defaults.
    EXPECT_EQ(db().QueryInt("select SKID from CertTbl"), -1);
    EXPECT_EQ(db().QueryInt("select CertCheckClass from CertTbl"), 3);
    // No uniqueness check: a second addition makes a second row.
    ASSERT_EQ(QNT_AddElseCertificate(pem.c_str()), QNT_OK);
    EXPECT_EQ(QNT_GetElseTotalNumber(), 2);
}

TEST_P(StoresTest, AddedRootIsListedUnderItsCommonNameCutToTheRootBuffer) {
    const std::string root = GetTestCa().B64("root");
    const std::string inter = GetTestCa().B64("inter");
    ASSERT_EQ(QNT_AddRootCert(root.c_str()), QNT_OK);
    ASSERT_EQ(QNT_AddRootCert(inter.c_str()), QNT_OK);
    // The identifier is cut to the 20-byte root uniqueId buffer, not to the 19 characters of a
    // longer column.
    EXPECT_EQ(db().QueryText("select UniqueID from CertTbl where PEM=?", {SqlValue::Text(inter)}),
              "QNT Test Intermedia");  // "QNT Test Intermediate" cut to 19
    std::vector<Listing> listed = Enumerate(kFamilies[1]);
    ASSERT_EQ(listed.size(), 2u);
    std::vector<std::string> ids = {listed[0].uniqueId.str(), listed[1].uniqueId.str()};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"QNT Test Intermedia", "QNT Test Root"}));
    // The listed identifier leads back to the certificate.
    Guarded pem(QNT_STORE_PEM_SIZE);
    unsigned int length = 0;
    ASSERT_EQ(QNT_GetRootCert("QNT Test Intermedia", pem.data(), &length), QNT_OK);
    EXPECT_EQ(pem.str(), inter);
    // The intermediate's text is below 2047 characters, so length is its full size.
    EXPECT_EQ(length, inter.size());
    EXPECT_EQ(Find(kFamilies[1], "QNT Test Root").rc, QNT_OK);
    EXPECT_EQ(QNT_DeleteRootCertificate("QNT Test Intermedia"), QNT_OK);
    EXPECT_EQ(QNT_GetRootTotalNumber(), 1);
}

TEST_P(StoresTest, BadCertificateTextsAreRefusedAndNothingIsStored) {
    const std::string good = GetTestCa().B64("root");
    struct Case {
        const char *what;
        std::string pem;
    };
    // Every case must be refused with QNT_E_FORMAT by both insertions before any row is written,
    // including the one that decodes to more DER than the library accepts.
    const Case cases[] = {
        {"1025 characters", std::string(1025, 'A')},
        {"not a multiple of 4", good.substr(0, good.size() - 1)},
        {"cut certificate", good.substr(0, 400)},
        {"not base64", std::string(400, '*')},
        {"empty", ""},
        {"decodes beyond the DER limit", std::string(4000, 'A')},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QNT_AddRootCert(c.pem.c_str()), QNT_E_FORMAT) << c.what;
        EXPECT_EQ(QNT_AddElseCertificate(c.pem.c_str()), QNT_E_FORMAT) << c.what;
    }
    EXPECT_EQ(Rows("CertTbl"), 0);
}

TEST_P(StoresTest, InsertionsNeedTheEngine) {
    // The engine is unloaded inside the test; TearDown clears the environment a second time.
    QNT_ClearEnvironment();
    // Without the engine, valid certificates are reported as format errors and nothing is written.
    EXPECT_EQ(QNT_AddElseCertificate(GetTestCa().B64("user-sign").c_str()), QNT_E_FORMAT);
    EXPECT_EQ(QNT_AddRootCert(GetTestCa().B64("root").c_str()), QNT_E_FORMAT);
    EXPECT_EQ(Rows("CertTbl"), 0);
}

QNT_INSTANTIATE_DB_TEST(StoresTest);

// InChild runs |body| in a child process, whose ODBC driver manager has
// not cached any data source yet, and returns the child's exit code.
template <typename Body>
int InChild(Body body) {
    pid_t pid = fork();
    // _exit ends the child with body's result and skips the exit handlers and test framework
    // teardown it inherited from the parent.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 marks a child that did not exit normally, for example one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Without a reachable CertDB every call reports the failure, never success
// or an empty store, and frees what it allocated.
TEST(StoresWithoutDatabaseTest, EveryCallReportsTheDatabaseFailure) {
    // A plain test without the database fixture, so no CertDB data source is prepared here.
    qnt::test::UseBuiltModules();
    ASSERT_TRUE(GetTestCa().ok());
    const std::string pem = GetTestCa().B64("user-sign");
    qnt_test::TempHome home;
    // The data source file names only OtherDB, with a driver path that does not exist, so every
    // call that opens CertDB must fail.
    home.WriteFile("odbc.ini", "[OtherDB]\nDriver = /nonexistent.so\n");
    // The exit code says where the child stopped. The tens digit is the family (10 self, 20 root,
    // 30 else) and the unit digit the check, so 24 is the root lookup. Codes 50 to 52 are the
    // calls after the loop, and 1 is a failed environment start.
    int rc = InChild([&pem] {
        if (QNT_InitEnvironment() != 0) return 1;
        int step = 10;
        for (const Family &f : kFamilies) {
            DbHandle h{};
            if (f.init(&h) != QNT_E_DATABASE) return step + 1;
            // Close is called even though init failed, and the handle must come back with all
            // three members null.
            f.close(&h);
            if (h.env != nullptr || h.dbc != nullptr || h.stmt != nullptr) return step + 2;
            if (f.count() != QNT_E_DATABASE) return step + 3;
            char b[QNT_STORE_PEM_SIZE];
            if (f.lookup("x", b, b, b, b) != QNT_E_DATABASE) return step + 4;
            if (f.remove("x") != QNT_E_DATABASE) return step + 5;
            step += 10;
        }
        char b[QNT_STORE_PEM_SIZE];
        unsigned int length = 0;
        if (QNT_GetRootCert("x", b, &length) != QNT_E_DATABASE) return 50;
        if (QNT_AddRootCert(pem.c_str()) != QNT_E_DATABASE) return 51;
        if (QNT_AddElseCertificate(pem.c_str()) != QNT_E_DATABASE) return 52;
        return 0;
    });
    // Zero only when every check in the child passed.
    EXPECT_EQ(rc, 0);
}

}  // namespace
