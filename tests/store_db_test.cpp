// store_db_test.cpp - connections to CertDB, bound statements, the schema
// files, keys returned by inserts and transactions, on SQLite and
// PostgreSQL.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qnt.h"
#include "store/db.h"
#include "support/db_fixture.h"

namespace {

using qnt::SqlValue;
using qnt_test::DbTest;
using qnt_test::TempHome;

// InChild runs |body| in a child process, whose ODBC driver manager has
// not cached any data source yet, and returns the child's exit code.
template <typename Body>
int InChild(Body body) {
    // The child runs |body| and leaves through _exit with its return value, so it skips atexit
    // handlers and the test framework's state copied into it.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, gives 100; no body
    // here returns that, so the caller's check fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The child's data source list comes from this odbc.ini, which names only OtherDB, so CertDB
// cannot be found and every call below must fail in its own way.
TEST(DbConnectTest, FailsWithMinusTwoWhenCertDbIsNotConfigured) {
    TempHome home;
    home.WriteFile("odbc.ini", "[OtherDB]\nDriver = /nonexistent.so\n");
    int rc = InChild([] {
        DbHandle h{};
        if (qnt::DbConnect(&h) != qnt::kDbConnectFailed) return 1;
        if (h.env == nullptr || h.dbc == nullptr) return 2;  // left for the release call
        static_cast<void>(qnt::DbRelease(&h));
        // Even after a failed connect, DbRelease must free both handles and set them to null.
        if (h.env != nullptr || h.dbc != nullptr) return 3;
        DbHandle s{};
        // With no connection there must be no statement handle either, so the release after it
        // only frees the environment and the connection handle.
        if (qnt::DbConnectWithStatement(&s) != qnt::kDbConnectFailed) return 4;
        if (s.stmt != nullptr) return 5;
        static_cast<void>(qnt::DbRelease(&s));
        // The exports report the missing data source and free what they made.
        DbHandle e{};
        if (QNT_InitialDataBase(&e) != QNT_E_DATABASE) return 6;
        QNT_CloseDataBase(&e);
        if (e.env != nullptr || e.dbc != nullptr || e.stmt != nullptr) return 7;
        char pem[QNT_CERT_PEM_SIZE];
        // With no data source the lookup of id "1" reports QNT_E_DATABASE rather than an empty
        // result; |pem| only serves as the output buffer.
        if (QNT_GetCertById("1", 0, pem) != QNT_E_DATABASE) return 8;
        int skid, medium;
        // The same buffer is passed for both output strings; only the return value -4 is checked.
        if (QNT_GetPrivateKeyPemByCertId(1, &skid, pem, &medium, pem) != -4) return 9;
        // Each nonzero return names the first check that failed, so the exit code tells which one
        // it was.
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Accepted: an optional sign, leading zeros and the whole int32 range. Rejected: overflow, empty
// text, a lone sign, any space, hex, or trailing characters.
TEST(ParseDecimalIdTest, AcceptsOnlyWholeDecimalNumbers) {
    struct Case {
        const char *text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"7", true, 7},           {"00000007", true, 7},      {"-1", true, -1},
        {"+12", true, 12},        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0}, {"99999999999", false, 0}, {"", false, 0},
        {"-", false, 0},          {"1 OR 1=1", false, 0},     {" 7", false, 0},
        {"7 ", false, 0},         {"0x10", false, 0},         {"7;", false, 0},
    };
    for (const Case &c : cases) {
        // |v| starts at 12345 and is compared only when parsing succeeds; its value after a
        // failure is not checked.
        int32_t v = 12345;
        EXPECT_EQ(qnt::ParseDecimalId(c.text, &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    int32_t v;
    // Null text is rejected like empty text.
    EXPECT_FALSE(qnt::ParseDecimalId(nullptr, &v));
}

// The fixture runs on each backend; GetParam() tells SQLite from PostgreSQL.
class StoreDbTest : public DbTest {};

TEST_P(StoreDbTest, ConnectAndRelease) {
    DbHandle h{};
    // The statement handle is freed here and nulled, so DbRelease gets only the environment and
    // connection handles.
    ASSERT_TRUE(qnt::DbConnectWithStatement(&h).ok());
    EXPECT_NE(h.stmt, nullptr);
    SQLFreeHandle(SQL_HANDLE_STMT, h.stmt);
    h.stmt = nullptr;
    EXPECT_TRUE(qnt::DbRelease(&h).ok());
    EXPECT_EQ(h.env, nullptr);
    EXPECT_EQ(h.dbc, nullptr);

    // A release with no connection handle only frees the environment.
    ASSERT_TRUE(qnt::DbConnect(&h).ok());
    // The connection is closed and freed by hand, leaving only the environment for DbRelease to
    // free.
    SQLDisconnect(h.dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, h.dbc);
    h.dbc = nullptr;
    EXPECT_TRUE(qnt::DbRelease(&h).ok());
    EXPECT_EQ(h.env, nullptr);
}

TEST_P(StoreDbTest, DataSourceNamesMatchWithoutRegardToCase) {
    // Each spelling opens a second connection on the same environment, using no user and no
    // password.
    for (const char *name : {"Certdb", "CERTDB", "certdb"}) {
        DbHandle h{};
        ASSERT_TRUE(qnt::DbConnect(&h).ok());
        SQLHDBC other = SQL_NULL_HDBC;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, h.env, &other)));
        SQLRETURN rc = SQLConnect(other, reinterpret_cast<SQLCHAR *>(const_cast<char *>(name)),
                                  SQL_NTS, nullptr, 0, nullptr, 0);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << name;
        // The connection is disconnected only if it opened, but the handle is freed either way.
        if (SQL_SUCCEEDED(rc)) SQLDisconnect(other);
        SQLFreeHandle(SQL_HANDLE_DBC, other);
        static_cast<void>(qnt::DbRelease(&h));
    }
}

TEST_P(StoreDbTest, TableAndColumnNamesMatchInEverySpelling) {
    int id = db().InsertCert({});
    for (const char *sql : {"select certId from CertTBL where CertID=?",
                            "select CERTID from certtbl where certid=?",
                            "select ParentCertId from CertTbl where certID=?"}) {
        // The row must be found under every spelling of the table and column names; -999999 is the
        // value this check counts as not found.
        EXPECT_NE(db().QueryInt(sql, {SqlValue::Int(id)}), -999999) << sql;
    }
    // Mixed-case column names work in cspKeyStore too.
    EXPECT_TRUE(db().Exec("insert into cspKeyStore(certID,uUid) values(1,'c')"));
    EXPECT_EQ(db().QueryText("select uuid from cspKeyStore where CertID=1"), "c");
    // The row stored with default fields reads SKID -1.
    EXPECT_EQ(db().QueryInt("select skid from CertTbl where CertId=?", {SqlValue::Int(id)}), -1);
}

TEST_P(StoreDbTest, SchemaDefaultsAndReapplyingKeepsData) {
    // Only CertType, UniqueID and PEM are given, so every other column takes its schema default.
    ASSERT_TRUE(db().Exec("insert into CertTbl(CertType,UniqueID,PEM) values(0,'root','P')"));
    std::string error;
    // The schema file is chosen by backend and found under QNT_SOURCE_DIR.
    const char *file = GetParam() == qnt_test::Backend::kSqlite ? "/sql/sqlite.sql"
                                                                 : "/sql/postgresql.sql";
    // Applying the schema again over a database that has data must succeed and leave the existing
    // row in place.
    ASSERT_TRUE(db().ApplySchemaFile(std::string(QNT_SOURCE_DIR) + file, &error)) << error;
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 1);
    // After the schema is applied again, CertCfg holds exactly one CertType 3 row.
    EXPECT_EQ(db().QueryInt("select count(*) from CertCfg where CertType=3"), 1);
    // The defaults checked: CertCheckClass 3, SKID -1, RootCertID and ParentCertID 0, and CRLURL
    // read back as empty text.
    EXPECT_EQ(db().QueryInt("select CertCheckClass from CertTbl"), 3);
    EXPECT_EQ(db().QueryInt("select SKID from CertTbl"), -1);
    EXPECT_EQ(db().QueryInt("select RootCertID from CertTbl"), 0);
    EXPECT_EQ(db().QueryInt("select ParentCertID from CertTbl"), 0);
    EXPECT_EQ(db().QueryText("select CRLURL from CertTbl"), "");
}

TEST_P(StoreDbTest, BoundTextsArriveAsBytes) {
    // The values are quotes, SQL-like text, bytes outside ASCII, a semicolon with a comment
    // marker, and an empty string. Bound as parameters, each must come back byte for byte.
    const std::string values[] = {"O'Brien", "x' OR '1'='1", "\xD6\xD0\xB9\xFA\xC8\xCB",
                                  "semi;colon -- dash", ""};
    for (const std::string &v : values) {
        int skid = db().InsertKey({0, v, "k"});
        ASSERT_GT(skid, 0);
        EXPECT_EQ(db().QueryText("select StorePath from SKTbl where SKID=?", {SqlValue::Int(skid)}),
                  v);
        // Looking a row up by the bound text finds the same SKID, the empty string included.
        EXPECT_EQ(db().QueryInt("select SKID from SKTbl where StorePath=?", {SqlValue::Text(v)}),
                  skid);
    }
    // Each value gave exactly one row.
    EXPECT_EQ(db().QueryInt("select count(*) from SKTbl"), 5);
}

TEST_P(StoreDbTest, InvalidIdTextFailsWithoutReachingTheDatabase) {
    int id = db().InsertCert({});
    qnt::Connection conn;
    ASSERT_TRUE(conn.Connect().ok());
    qnt::Statement stmt(conn.dbc());
    // Id text that is not a whole decimal number makes Run fail. The count check further on shows
    // that no row was deleted.
    EXPECT_FALSE(stmt.Run("delete from CertTbl where CertID=?", {SqlValue::IdText("1 OR 1=1")}));
    char padded[16];
    // Zero-padded to eight digits, so id 3 becomes "00000003". That is still a valid id and finds
    // the row.
    std::snprintf(padded, sizeof(padded), "%08d", id);
    EXPECT_TRUE(stmt.Run("select CertID from CertTbl where CertID=?", {SqlValue::IdText(padded)}));
    EXPECT_EQ(stmt.Fetch(), qnt::FetchResult::kRow);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 1);
}

TEST_P(StoreDbTest, ReadTextCutsTerminatesAndEmptiesNull) {
    ASSERT_GT(db().InsertKey({0, "abcdefghij", "k"}), 0);
    // The second row has a NULL StorePath and medium 1.
    ASSERT_TRUE(db().Exec("insert into SKTbl(StoreMedium,StorePath,Pem) values(1,NULL,'k')"));
    qnt::Connection conn;
    ASSERT_TRUE(conn.Connect().ok());
    qnt::Statement stmt(conn.dbc());
    // Ordering by SKID makes "abcdefghij" come first.
    ASSERT_TRUE(stmt.Run("select StorePath, StoreMedium from SKTbl order by SKID"));

    ASSERT_EQ(stmt.Fetch(), qnt::FetchResult::kRow);
    char buf[8];
    // The '#' fill shows which bytes ReadText wrote.
    std::memset(buf, '#', sizeof(buf));
    int length = -1;
    stmt.ReadText(1, buf, 5, &length);  // 4 bytes and the terminator
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(length, 4);
    // ReadText left the bytes past its 5-byte limit as they were.
    EXPECT_EQ(std::string(buf + 5, 3), "###");
    EXPECT_EQ(stmt.ReadInt(2), 0);

    ASSERT_EQ(stmt.Fetch(), qnt::FetchResult::kRow);
    std::memset(buf, '#', sizeof(buf));
    // A NULL column reads as an empty, terminated string.
    stmt.ReadText(1, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(stmt.ReadInt(2), 1);
    EXPECT_EQ(stmt.Fetch(), qnt::FetchResult::kNoRow);
}

// Two processes insert into SKTbl at the same time; every key the insert
// returns is distinct and names the row that process wrote.
TEST_P(StoreDbTest, InsertReturningKeyIsRaceFree) {
    // Two processes each insert 200 rows.
    constexpr int kRows = 200;
    constexpr int kProcs = 2;
    int pipes[kProcs][2];
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        // Each child writes every key it gets back into its own pipe; the parent reads them in
        // order.
        ASSERT_EQ(pipe(pipes[p]), 0);
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            close(pipes[p][0]);
            int status = 0;
            {
                qnt::Connection conn;
                if (!conn.Connect().ok()) _exit(2);
                for (int i = 0; i < kRows; ++i) {
                    int32_t key = -1;
                    // The path, such as "p0-17" for process 0, row 17, names the process and the
                    // order of the row.
                    std::string path = "p" + std::to_string(p) + "-" + std::to_string(i);
                    if (!qnt::InsertReturningKey(
                            conn.dbc(), "insert into SKTbl(StoreMedium,StorePath,Pem) values(?,?,?)",
                            "SKID", {SqlValue::Int(p), SqlValue::Text(path), SqlValue::Text("k")},
                            &key)) {
                        // On the first failed insert the child stops and exits 3. Keys sent before
                        // that stay in the pipe.
                        status = 3;
                        break;
                    }
                    // A short write to the pipe ends the child with 4.
                    if (write(pipes[p][1], &key, sizeof(key)) != sizeof(key)) _exit(4);
                }
            }
            close(pipes[p][1]);
            _exit(status);
        }
        // The parent closes its copy of the write end, so the read loop sees end of file once the
        // child closes its own.
        close(pipes[p][1]);
    }
    std::map<int32_t, std::string> rows;  // what each key was returned for
    for (int p = 0; p < kProcs; ++p) {
        std::vector<int32_t> keys;
        int32_t key;
        while (read(pipes[p][0], &key, sizeof(key)) == sizeof(key)) keys.push_back(key);
        close(pipes[p][0]);
        int status = 0;
        waitpid(pids[p], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << p;
        // A child that stopped early sends fewer than 200 keys and fails this check.
        ASSERT_EQ(keys.size(), static_cast<size_t>(kRows));
        for (int i = 0; i < kRows; ++i) {
            std::string path = "p" + std::to_string(p) + "-" + std::to_string(i);
            // emplace fails on a key seen before, so a duplicate from either process is reported.
            EXPECT_TRUE(rows.emplace(keys[i], path).second) << "key " << keys[i] << " returned twice";
        }
    }
    std::map<int32_t, std::string> stored;
    qnt::Connection conn;
    ASSERT_TRUE(conn.Connect().ok());
    qnt::Statement stmt(conn.dbc());
    ASSERT_TRUE(stmt.Run("select SKID, StorePath from SKTbl"));
    while (stmt.Fetch() == qnt::FetchResult::kRow) {
        int32_t key = stmt.ReadInt(1);
        stored[key] = stmt.ReadString(2, 64);
    }
    // Equality means no extra rows, no missing rows, and each key holds the path its process
    // wrote.
    EXPECT_EQ(stored, rows);
}

// A transaction makes its statements one unit: kept by Commit, gone when it
// ends without one. Either way the connection runs single statements again
// afterwards (autocommit is back on): the row inserted after it survives
// the connection's close.
TEST_P(StoreDbTest, TransactionCommitsOrRollsBackAndRestoresAutocommit) {
    struct Case {
        const char *label;
        bool commit;
        int keptInside;  // rows of the transaction left afterwards
    };
    const Case cases[] = {
        {"committed", true, 2},
        {"ended without commit", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The table is not emptied between cases; the tag keeps each case's rows apart.
        const SqlValue tag = SqlValue::Text(c.label);
        {
            qnt::Connection conn;
            ASSERT_TRUE(conn.Connect().ok());
            {
                // When there is no Commit, leaving this scope must discard both inserts.
                qnt::Transaction txn(conn);
                ASSERT_TRUE(txn.Begin().ok());
                EXPECT_TRUE(txn.active());
                for (int i = 0; i < 2; ++i) {
                    qnt::Statement insert(conn.dbc());
                    ASSERT_TRUE(insert.Run(
                        "insert into SKTbl(StoreMedium,StorePath,Pem) values(0,?,'in')", {tag}));
                }
                if (c.commit) {
                    EXPECT_TRUE(txn.Commit().ok());
                }
                // The transaction stays active until Commit succeeds.
                EXPECT_EQ(txn.active(), !c.commit);
            }
            // This runs after the Transaction is gone and must take effect on its own, without a
            // Commit.
            qnt::Statement after(conn.dbc());
            ASSERT_TRUE(
                after.Run("insert into SKTbl(StoreMedium,StorePath,Pem) values(0,?,'after')", {tag}));
        }
        EXPECT_EQ(db().QueryInt("select count(*) from SKTbl where StorePath=? and Pem='in'", {tag}),
                  c.keptInside);
        EXPECT_EQ(
            db().QueryInt("select count(*) from SKTbl where StorePath=? and Pem='after'", {tag}), 1);
    }

    // Commit without Begin, or a second time, has nothing to commit.
    qnt::Connection conn;
    ASSERT_TRUE(conn.Connect().ok());
    qnt::Transaction txn(conn);
    // Commit before Begin fails with QNT_E_DATABASE; so does a second Commit after one that
    // succeeded.
    EXPECT_EQ(txn.Commit().code(), QNT_E_DATABASE);
    ASSERT_TRUE(txn.Begin().ok());
    EXPECT_TRUE(txn.Commit().ok());
    EXPECT_EQ(txn.Commit().code(), QNT_E_DATABASE);
}

QNT_INSTANTIATE_DB_TEST(StoreDbTest);

}  // namespace
