// db.h - connections to the certificate database "CertDB" and the statement
// runner every store operation uses.
//
// A store operation borrows a connection for the length of one call
// (Connection) from a small per-process set of kept connections, and gives
// it back at the end; only the enumerations keep a DbHandle of their own
// open between calls. Every value a caller supplies reaches the database
// as a bound parameter of a prepared statement, never as statement text.
//
// Kept connections: opened on first use and reused by later calls on any
// thread, one thread at a time each. One is closed instead of kept when
// its link was lost, when it ends a call in a transaction or with a
// statement still open, and when the data source files it was opened from
// change (another home, an edited odbc.ini: see kIniRecheckMillis). A forked child never touches
// its parent's connections: it forgets them and opens its own. Idle
// connections are closed at process exit.
#ifndef QNT_STORE_DB_H
#define QNT_STORE_DB_H

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secure.h"
#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// Name of the data source. unixODBC matches data source names without
// regard to case, so "Certdb" reaches the same one.
constexpr const char *kDataSourceName = "CertDB";

// Failures of the connection operations. They keep the numbers these
// operations have always reported; the enumeration close calls hand
// kDbReleaseFailed to their callers as it is.
//   kDbEnvFailed        no ODBC environment
//   kDbConnectFailed    no connection handle, or CertDB unreachable
//   kDbStatementFailed  no statement handle
//   kDbReleaseFailed    a disconnect or free failed
inline constexpr Status kDbEnvFailed = Status::Code(-1);
inline constexpr Status kDbConnectFailed = Status::Code(-2);
inline constexpr Status kDbStatementFailed = Status::Code(-3);
inline constexpr Status kDbReleaseFailed = Status::Code(-1);
// kDbNoHandle is how the key row lookups and the self certificate
// deletion report a connection or statement handle they could not get.
inline constexpr Status kDbNoHandle = Status::Code(-4);

// ForgetKeptConnections makes every call that starts afterwards, in any
// thread, use a connection opened after it: for the library's own
// (re)creation of a database, which may have replaced the file a kept
// connection has open.
void ForgetKeptConnections();

// DbConnect allocates the environment and connection handles into |db| and
// connects to CertDB with the user and password of its data source entry.
// Returns Ok, kDbEnvFailed or kDbConnectFailed. Handles allocated before a
// failure stay in |db| for DbRelease.
Status DbConnect(DbHandle *db);

// DbConnectWithStatement is DbConnect followed by allocating a statement
// handle into |db|->stmt (kDbStatementFailed when that fails).
Status DbConnectWithStatement(DbHandle *db);

// DbRelease disconnects and frees the connection handle, then frees the
// environment handle, attempting every step even after a failed one, and
// zeroes the fields it freed. The statement handle is not freed here: its
// owner frees it first. Returns Ok, or kDbReleaseFailed if any step failed.
Status DbRelease(DbHandle *db);

// DbReachesPostgres asks the driver of |dbc| which database it reaches:
// true when the server's product name mentions "postgres" in any case
// (PostgreSQL), false for anything else (the embedded SQLite).
// kStatusDatabase when the driver does not answer.
Result<bool> DbReachesPostgres(SQLHDBC dbc);

// Whether a query that succeeds only with a warning counts as started.
enum class QueryWarnings { kAccept, kRefuse };

// DbStartQuery starts an enumeration in the caller's |db|: it empties |db|,
// connects it with a statement handle and runs |sql| (no parameters) on
// it. Whatever was allocated stays in |db| for DbCloseQuery, also after a
// failure. Returns Ok, or QNT_E_DATABASE when any step fails (with
// kRefuse, also when the query succeeded only with a warning).
Status DbStartQuery(DbHandle *db, const char *sql, QueryWarnings warnings);

// DbCloseQuery ends an enumeration: it frees the statement handle if there
// is one, then releases the connection. Returns the DbRelease result; a
// handle with nothing in it gives Ok.
Status DbCloseQuery(DbHandle *db);

// ParseDecimalId reads a whole text as a decimal integer: an optional sign
// and at least one digit, nothing else, within 32 bits. Leading zeros are
// allowed ("00000007" is 7). Returns false for anything else.
bool ParseDecimalId(const char *text, int32_t *value);

// SqlValue is one parameter of a statement: a text (bytes passed
// unchanged) or a 32-bit integer. An identifier that arrives as decimal
// text is parsed with ParseDecimalId; a text that is not a number makes
// the value invalid, and a statement with an invalid value fails without
// reaching the database.
class SqlValue {
 public:
  static SqlValue Text(std::string_view text);
  static SqlValue Int(int32_t value);
  static SqlValue IdText(const char *text);

  bool valid() const { return valid_; }

 private:
  friend class Statement;
  enum class Kind { kText, kInt };
  Kind kind_ = Kind::kInt;
  bool valid_ = true;
  std::string text_;
  int32_t int_ = 0;
  SQLLEN indicator_ = 0;
};

// Column readers for a statement positioned on a row. Columns count from 1
// and are read in increasing order.
//
// ReadTextColumn copies the column into |buf| of |size| bytes: cut to
// size - 1 bytes and always terminated; SQL NULL or a failed read gives the
// empty text. When |length| is not null it receives the number of bytes
// delivered (without the terminator). Nothing happens when |size| is 0.
void ReadTextColumn(SQLHSTMT stmt, int column, char *buf, std::size_t size,
                    int *length = nullptr);
// ReadIntColumn returns the column as a 32-bit integer; 0 for SQL NULL or a
// failed read.
int32_t ReadIntColumn(SQLHSTMT stmt, int column);

// Outcome of fetching a row.
enum class FetchResult { kRow, kNoRow, kError };
FetchResult FetchRow(SQLHSTMT stmt);

// One connection of the kept set (db.cpp).
struct KeptConnection;

// A thread looks at the user odbc.ini again (its size, time and inode) at
// most this often, in milliseconds: an edit of the file in place reaches
// the store calls that start this long after it. A change of home or of
// ODBCINI counts at once.
constexpr int kIniRecheckMillis = 200;

// A kept connection that sat idle this long, in milliseconds, is asked
// whether its server still answers (one trivial statement) before a call
// gets it; one that does not is closed and a new one opened.
constexpr int kIdleProbeMillis = 1000;

// Connection holds a connection to CertDB for the length of a call: a kept
// one borrowed by Connect, given back (or closed, see above) by the
// destructor. Destroy every Statement on it first.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Connect borrows an idle kept connection to the current data source, or
  // opens a new one; returns Ok or the DbConnect result. A failed Connect
  // leaves no usable connection (dbc() still names the handle, for its
  // diagnostics), and statements allocated on it fail.
  Status Connect();
  SQLHDBC dbc() const;

 private:
  KeptConnection *kept_ = nullptr;
};

// Transaction makes the statements run on a connection one unit: Begin
// turns autocommit off, Commit makes everything run since durable, and a
// transaction destroyed without a successful Commit rolls it back. Either
// way autocommit is on again afterwards, so the connection can go on with
// single statements. Declare it after its Connection (it ends first), and
// connect before Begin.
class Transaction {
 public:
  explicit Transaction(const Connection &conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // Begin turns autocommit off on the connection: Ok, or QNT_E_DATABASE.
  Status Begin();
  // Commit makes the statements durable and ends the transaction: Ok, or
  // QNT_E_DATABASE when the database refuses (what it refused is rolled
  // back) or no transaction was begun.
  Status Commit();
  // active tells whether a transaction is begun and not yet ended.
  bool active() const { return active_; }

 private:
  void End();

  const Connection &conn_;
  bool active_ = false;
};

// How long a write transaction is tried again while another connection
// holds the database's write lock, in milliseconds. Each try also waits as
// long as the data source's own lock timeout allows (the SQLite driver's
// Timeout entry) before it reports the lock.
constexpr int kBusyRetryMillis = 5000;

// Error log entry (asn1/errlog.h) of a write that gave up on the lock:
// function number kDbLockLogFunc, error number kDbLockLogErr.
constexpr int kDbLockLogFunc = 300;
constexpr int kDbLockLogErr = 5;

// RunWriteTransaction runs |work| on a connection of its own inside one
// transaction and commits it. When a statement or the commit fails because
// another connection holds the lock (SQLite's busy or locked database, a
// serialization failure or deadlock on PostgreSQL), the try is rolled back
// and the whole of |work| runs again after a growing pause, for at most
// kBusyRetryMillis; |work| must therefore start from scratch on every call.
// Returns Ok; |work|'s failure when it failed for another reason;
// QNT_E_DATABASE when CertDB cannot be reached, the commit is refused, or
// the lock outlasted the retries (then the error log holds one line naming
// the lock). A try that lost the link to the server before its commit
// runs once more on a new connection.
Status RunWriteTransaction(const std::function<Status(SQLHDBC)> &work);

// Statement owns one statement handle on a connection and runs one
// prepared statement on it.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc);
  ~Statement();
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  // allocated tells whether a statement handle could be allocated.
  bool allocated() const { return stmt_ != SQL_NULL_HSTMT; }

  // Run prepares |sql| (with ? markers), binds |params| in order and
  // executes it. True when the statement ran, also when an update or delete
  // matched no row; false when a value is invalid or any ODBC step failed.
  // When the link to the server turns out lost, a statement that cannot
  // have taken effect (a select, or one the server never ran) runs once
  // more on a new link, outside transactions only.
  bool Run(const char *sql, std::vector<SqlValue> params = {});

  // Exec is Run with its outcome as a Status: Ok, or |failed|.
  Status Exec(const char *sql, std::vector<SqlValue> params = {},
              Status failed = kStatusDatabase) {
    return Run(sql, std::move(params)) ? Status::Ok() : failed;
  }

  FetchResult Fetch();
  void ReadText(int column, char *buf, std::size_t size, int *length = nullptr) {
    ReadTextColumn(stmt_, column, buf, size, length);
  }
  // ReadString returns the column as a text of at most |maxBytes| bytes.
  std::string ReadString(int column, std::size_t maxBytes);
  // ReadSecret is ReadString for a column that holds a secret (a password
  // text, a key text): the text lives only in self-wiping memory.
  SecretString ReadSecret(int column, std::size_t maxBytes);
  int32_t ReadInt(int column) { return ReadIntColumn(stmt_, column); }

  SQLHSTMT handle() const { return stmt_; }

  // QueryRow runs |sql| with |params| and fetches its first row: kRow
  // (columns ready to read), kNoRow, or kError when the statement could
  // not be allocated, prepared, bound, run or fetched.
  FetchResult QueryRow(const char *sql, std::vector<SqlValue> params = {});

  // ReadOneRow is the single-row lookup every table uses: QueryRow, then
  // |read| (called with this Statement) on the row. Returns Ok after
  // |read|, |noRow| when nothing matched, |failed| when the database
  // failed.
  template <typename ReadRow>
  Status ReadOneRow(const char *sql, std::vector<SqlValue> params, ReadRow read, Status noRow,
                    Status failed) {
    switch (QueryRow(sql, std::move(params))) {
      case FetchResult::kRow:
        read(*this);
        return Status::Ok();
      case FetchResult::kNoRow:
        return noRow;
      case FetchResult::kError:
        break;
    }
    return failed;
  }

 private:
  bool Bind();
  bool RunOnce(const char *sql);
  bool RunAgainOnNewLink(const char *sql);

  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool used_ = false;      // the handle has run a statement
  bool prepared_ = false;  // the last RunOnce got past SQLPrepare
  std::vector<SqlValue> params_;  // bound buffers; kept alive until the handle is freed
};

// ExecOnNewConnection runs |sql| with |params| on a connection of its own
// for the call (a kept one, see Connection), for the operations that are
// one statement. Ok; |noConnection| when
// CertDB cannot be reached; |failed| when the statement does not run.
Status ExecOnNewConnection(const char *sql, std::vector<SqlValue> params,
                           Status failed = kStatusDatabase,
                           Status noConnection = kStatusDatabase);

// InsertReturningKey runs |insertSql|, an INSERT with ? markers, with
// |params| on |dbc| and stores the key the database assigned to the new row
// (column |keyColumn|) in |key|. The key comes back from the insert itself
// (RETURNING), so concurrent inserts on other connections cannot be
// mistaken for this one. Returns false when the insert failed or returned
// no key.
bool InsertReturningKey(SQLHDBC dbc, const std::string &insertSql, const char *keyColumn,
                        std::vector<SqlValue> params, int32_t *key);

}  // namespace qnt

#endif  // QNT_STORE_DB_H
