// store_conn_test.cpp - the kept database connections: reuse across calls,
// threads, fork, a lost link to the server, a change of data source, and
// the visibility of what other connections commit, on SQLite and
// PostgreSQL.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qnt.h"
#include "store/db.h"
#include "support/db_fixture.h"

namespace {

using qnt::SqlValue;
using qnt_test::Backend;
using qnt_test::CertRow;
using qnt_test::DbTest;

class StoreConnTest : public DbTest {
 protected:
  // Pem reads CertTbl row |id| through the lookup export.
  static std::string Pem(int id) {
    char pem[QNT_CERT_PEM_SIZE] = {};
    const int rc = QNT_GetCertById(std::to_string(id).c_str(), 0, pem);
    return rc == 0 ? std::string(pem) : "rc=" + std::to_string(rc);
  }

  // Status reads the status text of CertTbl row |id| through the export.
  static std::string StatusOf(int id) {
    int checkClass = -1;
    char status[16] = {};
    const int rc = QNT_GetCertStatus(id, 0, &checkClass, status);
    return rc == 0 ? std::string(status) : "rc=" + std::to_string(rc);
  }

  int AddCert(const std::string &uniqueId, const std::string &pem) {
    CertRow row;
    row.uniqueId = uniqueId;
    row.pem = pem;
    return db().InsertCert(row);
  }

  // MarkSession leaves a temporary table on the connection a store call
  // would use now; SessionMarked tells whether the next call's connection
  // has it, that is, whether it is the same session.
  static bool MarkSession() {
    return qnt::ExecOnNewConnection("create temporary table qnt_conn_mark(x integer)", {})
        .ok();
  }
  static bool SessionMarked() {
    qnt::Connection conn;
    if (!conn.Connect().ok()) return false;
    qnt::Statement stmt(conn.dbc());
    return stmt.QueryRow("select count(*) from qnt_conn_mark") == qnt::FetchResult::kRow;
  }

  // BackendPid is the server process behind the connection a store call
  // would use now (PostgreSQL only).
  static int BackendPid() {
    qnt::Connection conn;
    if (!conn.Connect().ok()) return -1;
    qnt::Statement stmt(conn.dbc());
    if (stmt.QueryRow("select pg_backend_pid()") != qnt::FetchResult::kRow) return -1;
    return stmt.ReadInt(1);
  }

  // OnOwnConnection runs |sql| on a connection of its own, outside the
  // kept ones, and closes it again.
  static bool OnOwnConnection(const std::string &sql, std::vector<SqlValue> params = {}) {
    DbHandle h{};
    bool ran = false;
    if (qnt::DbConnect(&h).ok()) {
      qnt::Statement stmt(static_cast<SQLHDBC>(h.dbc));
      ran = stmt.Run(sql.c_str(), std::move(params));
    }
    static_cast<void>(qnt::DbRelease(&h));
    return ran;
  }

  // EndSession has the server end session |pid| from another connection,
  // as a restart or an administrator would, and waits until it is gone.
  static bool EndSession(int pid) {
    if (!OnOwnConnection("select pg_terminate_backend(?)", {SqlValue::Int(pid)})) return false;
    for (int i = 0; i < 500; ++i) {
      DbHandle h{};
      int left = -1;
      if (qnt::DbConnect(&h).ok()) {
        qnt::Statement stmt(static_cast<SQLHDBC>(h.dbc));
        if (stmt.QueryRow("select count(*) from pg_stat_activity where pid = ?",
                          {SqlValue::Int(pid)}) == qnt::FetchResult::kRow) {
          left = stmt.ReadInt(1);
        }
      }
      static_cast<void>(qnt::DbRelease(&h));
      if (left == 0) return true;
      usleep(10000);
    }
    return false;
  }
};

// Calls in a row are served by one kept session; a connection given back
// holds no statement open.
TEST_P(StoreConnTest, CallsInARowShareOneSession) {
  const int id = AddCert("UID-1", "PEM-ONE");
  ASSERT_TRUE(MarkSession());
  EXPECT_EQ(Pem(id), "PEM-ONE");
  EXPECT_EQ(StatusOf(id), "00000000");
  EXPECT_TRUE(SessionMarked());
}

// The kept session stays after the data source is stamped again. On
// SQLite the process's first connection made the database file, which did
// not exist when the data source was first stamped: the new stamp, which
// finds the file, must not read as a file replaced.
TEST_P(StoreConnTest, SessionOutlivesTheNextStamp) {
  const int id = AddCert("UID-1", "PEM-ONE");
  ASSERT_TRUE(MarkSession());
  std::this_thread::sleep_for(std::chrono::milliseconds(qnt::kIniRecheckMillis + 50));
  EXPECT_EQ(Pem(id), "PEM-ONE");
  EXPECT_TRUE(SessionMarked());
}

// A transaction that ends without a commit rolls back, and the connection
// is kept with autocommit on again: a later single statement is committed
// on its own, seen at once by another connection.
TEST_P(StoreConnTest, KeptConnectionLeavesTransactionsBehind) {
  {
    qnt::Connection conn;
    ASSERT_TRUE(conn.Connect().ok());
    qnt::Transaction txn(conn);
    ASSERT_TRUE(txn.Begin().ok());
    qnt::Statement stmt(conn.dbc());
    ASSERT_TRUE(stmt.Run("insert into SKTbl(StoreMedium,StorePath,Pem) values(1,'rolled','k')"));
  }
  ASSERT_TRUE(qnt::ExecOnNewConnection(
                  "insert into SKTbl(StoreMedium,StorePath,Pem) values(2,'single','k')", {})
                  .ok());
  DbHandle h{};
  ASSERT_TRUE(qnt::DbConnect(&h).ok());
  {
    qnt::Statement stmt(static_cast<SQLHDBC>(h.dbc));
    ASSERT_EQ(stmt.QueryRow("select count(*) from SKTbl where StorePath = 'single'"),
              qnt::FetchResult::kRow);
    EXPECT_EQ(stmt.ReadInt(1), 1);
    ASSERT_EQ(stmt.QueryRow("select count(*) from SKTbl where StorePath = 'rolled'"),
              qnt::FetchResult::kRow);
    EXPECT_EQ(stmt.ReadInt(1), 0);
  }
  static_cast<void>(qnt::DbRelease(&h));
}

// What another connection commits between two calls - one of this process
// outside the kept set, or another process - shows in the next call, and
// so does a change of a row already read.
TEST_P(StoreConnTest, CommitsOfOtherConnectionsShowInTheNextCall) {
  const int id = AddCert("UID-1", "PEM-OLD");
  ASSERT_EQ(Pem(id), "PEM-OLD");
  const struct {
    const char *writer;
    std::function<bool(const std::string &, std::vector<SqlValue>)> run;
  } kWriters[] = {
      {"own connection", [](const std::string &sql,
                            std::vector<SqlValue> params) { return OnOwnConnection(sql, params); }},
      {"other process",
       [](const std::string &sql, std::vector<SqlValue> params) {
         std::fflush(nullptr);
         const pid_t pid = fork();
         if (pid == 0) _exit(OnOwnConnection(sql, params) ? 0 : 1);
         int status = 0;
         waitpid(pid, &status, 0);
         return WIFEXITED(status) && WEXITSTATUS(status) == 0;
       }},
  };
  int round = 0;
  for (const auto &w : kWriters) {
    SCOPED_TRACE(w.writer);
    const std::string pem = "PEM-" + std::to_string(++round);
    ASSERT_TRUE(w.run("update CertTbl set PEM = ? where CertID = ?",
                      {SqlValue::Text(pem), SqlValue::Int(id)}));
    EXPECT_EQ(Pem(id), pem);
    const int added = 1000 + round;
    ASSERT_TRUE(w.run("insert into CertTbl(CertID,CertType,UniqueID,PEM) values(?,1,?,?)",
                      {SqlValue::Int(added), SqlValue::Text("UID-" + pem), SqlValue::Text(pem)}));
    EXPECT_EQ(Pem(added), pem);
  }
}

// Several threads call lookups and updates at once; every answer belongs
// to the thread's own row.
TEST_P(StoreConnTest, ThreadsCallAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<int> ids;
  for (int t = 0; t < kThreads; ++t) {
    ids.push_back(AddCert("UID-" + std::to_string(t), "PEM-T" + std::to_string(t)));
    ASSERT_GT(ids.back(), 0);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string want = "PEM-T" + std::to_string(t);
      const std::string id = std::to_string(ids[t]);
      for (int i = 0; i < kRounds; ++i) {
        if (Pem(ids[t]) != want) ++wrong;
        if (i % 10 != 0) continue;
        char status[16];
        std::snprintf(status, sizeof status, "%08d", t * 1000 + i);
        if (QNT_SetCertStatus(id.c_str(), 0, "3", status) != 0) ++wrong;
        if (StatusOf(ids[t]) != status) ++wrong;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A forked child never uses the parent's connections: it works on its own
// and exits cleanly, and the parent goes on with the session it had.
TEST_P(StoreConnTest, ForkedChildUsesItsOwnConnection) {
  const int id = AddCert("UID-1", "PEM-PARENT");
  ASSERT_TRUE(MarkSession());
  ASSERT_EQ(Pem(id), "PEM-PARENT");
  const int parentPid = GetParam() == Backend::kPostgres ? BackendPid() : 0;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int failed = 0;
    if (SessionMarked()) failed |= 1;  // would be the parent's session
    if (Pem(id) != "PEM-PARENT") failed |= 2;
    if (QNT_SetCertStatus(std::to_string(id).c_str(), 0, "3", "00000011") != 0) failed |= 4;
    if (StatusOf(id) != "00000011") failed |= 8;
    // exit, not _exit: the exit handlers run in the child too.
    std::exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(StatusOf(id), "00000011");
  EXPECT_TRUE(SessionMarked());
  if (GetParam() == Backend::kPostgres) {
    EXPECT_EQ(BackendPid(), parentPid);
  }
}

// A new home, or an edited odbc.ini, reaches the next call: the kept
// connection of the old data source is not used for it.
TEST_P(StoreConnTest, ChangeOfDataSourceReachesTheNextCall) {
  const int id = AddCert("UID-1", "PEM-FIRST-HOME");
  ASSERT_EQ(Pem(id), "PEM-FIRST-HOME");
  std::ifstream in(db().home().Path("odbc.ini"));
  std::stringstream ini;
  ini << in.rdbuf();
  {
    std::string error;
    auto other = qnt_test::TestDatabase::Create(GetParam(), &error);
    ASSERT_NE(other, nullptr) << error;
    CertRow row;
    row.certId = id;
    row.pem = "PEM-SECOND-HOME";
    ASSERT_EQ(other->InsertCert(row), id);
    EXPECT_EQ(Pem(id), "PEM-SECOND-HOME");
  }
  // Back in the first home; writing its odbc.ini again makes unixODBC
  // forget the entries it cached from the second (see TempHome).
  db().home().WriteFile("odbc.ini", ini.str());
  EXPECT_EQ(Pem(id), "PEM-FIRST-HOME");

  ASSERT_TRUE(MarkSession());
  ASSERT_TRUE(SessionMarked());
  db().home().WriteFile("odbc.ini", ini.str() + "# edited\n");
  // An edit in place is looked for only every kIniRecheckMillis.
  std::this_thread::sleep_for(std::chrono::milliseconds(qnt::kIniRecheckMillis + 50));
  EXPECT_FALSE(SessionMarked());
  EXPECT_EQ(Pem(id), "PEM-FIRST-HOME");
}

// A SQLite database file deleted and made anew under the same name is a
// new database at once: the next call reaches the new file, not the
// deleted one a kept connection still has open.
TEST_P(StoreConnTest, RecreatedSqliteFileReachesTheNextCall) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "a database file";
  const int id = AddCert("UID-1", "PEM-OLD-FILE");
  ASSERT_EQ(Pem(id), "PEM-OLD-FILE");
  ASSERT_EQ(std::remove(db().home().Path("certdb.sqlite").c_str()), 0);
  int failed = -1;
  ASSERT_EQ(QNT_PrepareDatabase(&failed), 0) << failed;
  EXPECT_NE(Pem(id), "PEM-OLD-FILE");
  const int again = AddCert("UID-2", "PEM-NEW-FILE");
  EXPECT_EQ(Pem(again), "PEM-NEW-FILE");
}

// A database file another program deletes and makes anew is a new data
// source for the calls that start kIniRecheckMillis after it.
TEST_P(StoreConnTest, SqliteFileReplacedByAnotherProgramIsSeenAfterTheRecheck) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "a database file";
  const int id = AddCert("UID-1", "PEM-OLD-FILE");
  ASSERT_EQ(Pem(id), "PEM-OLD-FILE");
  const std::string file = db().home().Path("certdb.sqlite");
  ASSERT_EQ(std::remove(file.c_str()), 0);
  const std::string make = "sqlite3 '" + file + "' < '" QNT_SOURCE_DIR "/sql/sqlite.sql'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(qnt::kIniRecheckMillis + 50));
  EXPECT_NE(Pem(id), "PEM-OLD-FILE");
}

// When the server ends the kept session (a restart, an administrator),
// the next call of each kind still works: a lookup, a single update and a
// write transaction.
TEST_P(StoreConnTest, CallAfterTheServerEndedTheSessionWorks) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "needs a server";
  const int id = AddCert("UID-1", "PEM-ONE");
  const int doomed = AddCert("UID-2", "PEM-TWO");
  const struct {
    const char *call;
    std::function<bool()> run;
  } kCalls[] = {
      {"lookup", [&] { return Pem(id) == "PEM-ONE"; }},
      {"status read", [&] { return StatusOf(id) == "00000000"; }},
      {"single update",
       [&] {
         return QNT_SetCertStatus(std::to_string(id).c_str(), 0, "3", "00000101") == 0 &&
                StatusOf(id) == "00000101" &&
                QNT_SetCertStatus(std::to_string(id).c_str(), 0, "3", "00000000") == 0;
       }},
      {"write transaction",
       [&] {
         return QNT_DeleteCertificate(std::to_string(doomed).c_str(), 2) == 0 &&
                Pem(doomed) == "rc=" + std::to_string(QNT_SQL_NO_DATA);
       }},
  };
  for (const auto &c : kCalls) {
    SCOPED_TRACE(c.call);
    const int before = BackendPid();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(EndSession(before));
    EXPECT_TRUE(c.run());
    const int after = BackendPid();
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
  }
}

// A kept connection whose session ended while it sat idle is found out
// before a call gets it, so even a caller's own transaction, whose
// statements are never run twice, starts on a working connection.
TEST_P(StoreConnTest, ConnectionIdleAfterTheServerEndedTheSessionIsReplaced) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "needs a server";
  const int before = BackendPid();
  ASSERT_GT(before, 0);
  ASSERT_TRUE(EndSession(before));
  std::this_thread::sleep_for(std::chrono::milliseconds(qnt::kIdleProbeMillis + 100));
  {
    qnt::Connection conn;
    ASSERT_TRUE(conn.Connect().ok());
    qnt::Transaction txn(conn);
    ASSERT_TRUE(txn.Begin().ok());
    qnt::Statement insert(conn.dbc());
    EXPECT_TRUE(insert.Run("insert into SKTbl(StoreMedium,StorePath,Pem) values(1,'idle','k')"));
    EXPECT_TRUE(txn.Commit().ok());
  }
  EXPECT_EQ(db().QueryInt("select count(*) from SKTbl where StorePath = 'idle'"), 1);
  EXPECT_NE(BackendPid(), before);
}

QNT_INSTANTIATE_DB_TEST(StoreConnTest);

}  // namespace
