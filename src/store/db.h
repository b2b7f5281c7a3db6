// db.h - connections to the certificate database "CertDB" and the statement
// runner every store operation uses.
//
// A store operation connects, runs its statements and releases the
// connection within one call; only the enumerations keep a DbHandle open
// between calls. Every value a caller supplies reaches the database as a
// bound parameter of a prepared statement, never as statement text.
#ifndef QNT_STORE_DB_H
#define QNT_STORE_DB_H

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// Name of the data source. unixODBC matches data source names without
// regard to case, so "Certdb" reaches the same one.
constexpr const char *kDataSourceName = "CertDB";

// Results of the connection operations.
constexpr int kDbOk = 0;
constexpr int kDbEnvFailed = -1;       // no ODBC environment
constexpr int kDbConnectFailed = -2;   // no connection handle, or CertDB unreachable
constexpr int kDbStatementFailed = -3; // no statement handle

// DbConnect allocates the environment and connection handles into |db| and
// connects to CertDB with the user and password of its data source entry.
// Returns kDbOk, kDbEnvFailed or kDbConnectFailed. Handles allocated before
// a failure stay in |db| for DbRelease.
int DbConnect(DbHandle *db);

// DbConnectWithStatement is DbConnect followed by allocating a statement
// handle into |db|->stmt (kDbStatementFailed when that fails).
int DbConnectWithStatement(DbHandle *db);

// DbRelease disconnects and frees the connection handle, then frees the
// environment handle, attempting every step even after a failed one, and
// zeroes the fields it freed. The statement handle is not freed here: its
// owner frees it first. Returns 0, or -1 if any step failed.
int DbRelease(DbHandle *db);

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

// Connection owns a DbHandle connected to CertDB for the length of a call.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Open connects; returns the DbConnect result. A failed Open leaves no
  // usable connection, and statements allocated on it fail.
  int Open();
  SQLHDBC dbc() const { return static_cast<SQLHDBC>(handle_.dbc); }

 private:
  DbHandle handle_{};
};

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
  bool Run(const char *sql, std::vector<SqlValue> params = {});

  FetchResult Fetch() { return FetchRow(stmt_); }
  void ReadText(int column, char *buf, std::size_t size, int *length = nullptr) {
    ReadTextColumn(stmt_, column, buf, size, length);
  }
  std::string ReadString(int column, std::size_t maxBytes);
  int32_t ReadInt(int column) { return ReadIntColumn(stmt_, column); }

  SQLHSTMT handle() const { return stmt_; }

  // QueryRow runs |sql| with |params| and fetches its first row: kRow
  // (columns ready to read), kNoRow, or kError when the statement could
  // not be allocated, prepared, bound, run or fetched.
  FetchResult QueryRow(const char *sql, std::vector<SqlValue> params = {});

  // ReadOneRow is the single-row lookup every table uses: QueryRow, then
  // |read| on the row. Returns Ok after |read|, |noRow| when nothing
  // matched, |failed| when the database failed.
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

  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::vector<SqlValue> params_;  // bound buffers; kept alive until the handle is freed
};

// InsertReturningKey runs |insertSql|, an INSERT with ? markers, with
// |params| on |dbc| and stores the key the database assigned to the new row
// (column |keyColumn|) in |key|. The key comes back from the insert itself
// (RETURNING), so concurrent inserts on other connections cannot be
// mistaken for this one. Returns false when the insert failed or returned
// no key.
bool InsertReturningKey(SQLHDBC dbc, const std::string &insertSql, const char *keyColumn,
                        std::vector<SqlValue> params, int32_t *key);

}  // namespace qnt

#endif
