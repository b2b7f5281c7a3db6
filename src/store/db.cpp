// db.cpp - connections to CertDB, bound-parameter statements and column
// readers.
#include "store/db.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "asn1/errlog.h"
#include "platform/home.h"

namespace qnt {

namespace {

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Set when a failure on this thread came from another connection's lock;
// RunWriteTransaction clears it before each try and reads it after.
thread_local bool t_lockSeen = false;

// SQLite result codes the SQLite ODBC driver reports as the native error
// (the low byte: extended codes such as a stale WAL snapshot keep it).
constexpr SQLINTEGER kSqliteBusy = 5;
constexpr SQLINTEGER kSqliteLocked = 6;

// IsLockDiagnostic tells whether one diagnostic record says the database
// is held by another connection: SQLite's busy or locked database (native
// code, or the driver's message text), or PostgreSQL's serialization
// failure, deadlock and unavailable lock (SQLSTATE, passed on by psqlODBC).
bool IsLockDiagnostic(const char *state, SQLINTEGER native, const char *message) {
    for (const char *lockState : {"40001", "40P01", "55P03"}) {
        if (std::strcmp(state, lockState) == 0) return true;
    }
    // The SQLite driver reports a failed step as the general error with
    // SQLite's result code as the native error; other drivers use small
    // native numbers of their own, so the number counts only with that
    // state.
    const SQLINTEGER primary = native & 0xFF;
    const bool generalError = std::strcmp(state, "HY000") == 0 || std::strcmp(state, "S1000") == 0;
    if (generalError && (primary == kSqliteBusy || primary == kSqliteLocked)) return true;
    return std::strstr(message, "database is locked") != nullptr ||
           std::strstr(message, "database table is locked") != nullptr;
}

// NoteLockFailure reads the diagnostic records of a failed call on
// |handle| and sets t_lockSeen when one of them is another connection's
// lock.
void NoteLockFailure(SQLSMALLINT type, SQLHANDLE handle) {
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[512] = {};
        SQLSMALLINT length = 0;
        if (!Succeeded(SQLGetDiagRec(type, handle, record, state, &native, message,
                                     sizeof message, &length))) {
            return;
        }
        if (IsLockDiagnostic(reinterpret_cast<const char *>(state), native,
                             reinterpret_cast<const char *>(message))) {
            t_lockSeen = true;
            return;
        }
    }
}

// Pauses between tries of a write transaction: from kFirstPauseMillis,
// doubled up to kLongestPauseMillis, each with up to as much again at
// random so that waiting writers do not wake in step.
constexpr int kFirstPauseMillis = 10;
constexpr int kLongestPauseMillis = 250;

int Jittered(int pauseMillis) {
    thread_local std::minstd_rand random{std::random_device{}()};
    return pauseMillis + static_cast<int>(random() % static_cast<unsigned>(pauseMillis + 1));
}

// TryWriteTransaction is one try of RunWriteTransaction.
Status TryWriteTransaction(const std::function<Status(SQLHDBC)> &work) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Transaction txn(conn);
    QNT_RETURN_IF_ERROR(txn.Begin());
    QNT_RETURN_IF_ERROR(work(conn.dbc()));
    return txn.Commit();
}

// LogLockGivenUp leaves the one error log line of a write that gave up on
// another connection's lock.
void LogLockGivenUp(long long waitedMillis) {
    const std::string line = "CertDB write lock held by another connection; write given up after " +
                             std::to_string(waitedMillis) + " ms";
    ErrLogReset();
    ErrLogWrite(kDbLockLogFunc, kDbLockLogErr, line.c_str());
}

}  // namespace

Status DbConnect(DbHandle *db) {
    UseHomeDataSources();
    SQLHENV env = SQL_NULL_HENV;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return kDbEnvFailed;
    db->env = env;
    if (!Succeeded(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        return kDbEnvFailed;
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return kDbConnectFailed;
    db->dbc = dbc;
    SQLCHAR *name = reinterpret_cast<SQLCHAR *>(const_cast<char *>(kDataSourceName));
    if (!Succeeded(SQLConnect(dbc, name, SQL_NTS, nullptr, 0, nullptr, 0))) {
        NoteLockFailure(SQL_HANDLE_DBC, dbc);
        return kDbConnectFailed;
    }
    return Status::Ok();
}

Status DbConnectWithStatement(DbHandle *db) {
    QNT_RETURN_IF_ERROR(DbConnect(db));
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(db->dbc), &stmt))) {
        return kDbStatementFailed;
    }
    db->stmt = stmt;
    return Status::Ok();
}

Status DbRelease(DbHandle *db) {
    bool failed = false;
    if (db->dbc != nullptr) {
        SQLHDBC dbc = static_cast<SQLHDBC>(db->dbc);
        // A connection that never connected reports an error here; that is
        // a failed step like any other, and freeing still follows.
        if (!Succeeded(SQLDisconnect(dbc))) failed = true;
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_DBC, dbc))) failed = true;
        db->dbc = nullptr;
    }
    if (db->env != nullptr) {
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(db->env)))) failed = true;
        db->env = nullptr;
    }
    return failed ? kDbReleaseFailed : Status::Ok();
}

Status DbStartQuery(DbHandle *db, const char *sql, QueryWarnings warnings) {
    *db = DbHandle{};
    QNT_RETURN_IF_ERROR(DbConnectWithStatement(db).OrElse(QNT_E_DATABASE));
    SQLCHAR *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
    SQLRETURN rc = SQLExecDirect(static_cast<SQLHSTMT>(db->stmt), text, SQL_NTS);
    const bool started =
        rc == SQL_SUCCESS || (rc == SQL_SUCCESS_WITH_INFO && warnings == QueryWarnings::kAccept);
    return started ? Status::Ok() : kStatusDatabase;
}

Status DbCloseQuery(DbHandle *db) {
    if (db->stmt != nullptr) {
        // A statement handle that will not free is still dropped: the
        // connection release below is what the caller learns about.
        SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(db->stmt));
        db->stmt = nullptr;
    }
    return DbRelease(db);
}

bool ParseDecimalId(const char *text, int32_t *value) {
    if (text == nullptr) return false;
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (*p == '\0') return false;
    int64_t n = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

SqlValue SqlValue::Text(std::string_view text) {
    SqlValue v;
    v.kind_ = Kind::kText;
    v.text_.assign(text.data(), text.size());
    return v;
}

SqlValue SqlValue::Int(int32_t value) {
    SqlValue v;
    v.kind_ = Kind::kInt;
    v.int_ = value;
    return v;
}

SqlValue SqlValue::IdText(const char *text) {
    SqlValue v;
    v.kind_ = Kind::kInt;
    v.valid_ = ParseDecimalId(text, &v.int_);
    return v;
}

void ReadTextColumn(SQLHSTMT stmt, int column, char *buf, std::size_t size, int *length) {
    if (length != nullptr) *length = 0;
    if (buf == nullptr || size == 0) return;
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buf,
                              static_cast<SQLLEN>(size), &indicator);
    if (!Succeeded(rc) || indicator == SQL_NULL_DATA) {
        buf[0] = '\0';
        return;
    }
    // The driver terminates what it delivers; terminate again at the
    // delivered length so no driver quirk can leave the text open.
    std::size_t delivered = size - 1;
    if (indicator >= 0 && static_cast<std::size_t>(indicator) < size) {
        delivered = static_cast<std::size_t>(indicator);
    }
    buf[delivered] = '\0';
    if (length != nullptr) *length = static_cast<int>(delivered);
}

int32_t ReadIntColumn(SQLHSTMT stmt, int column) {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &value,
                              sizeof(value), &indicator);
    if (!Succeeded(rc) || indicator == SQL_NULL_DATA) return 0;
    return value;
}

FetchResult FetchRow(SQLHSTMT stmt) {
    SQLRETURN rc = SQLFetch(stmt);
    if (Succeeded(rc)) return FetchResult::kRow;
    if (rc == SQL_NO_DATA) return FetchResult::kNoRow;
    NoteLockFailure(SQL_HANDLE_STMT, stmt);
    return FetchResult::kError;
}

// Nobody is left to hear about a failed release here; every step of it is
// tried anyway.
Connection::~Connection() { static_cast<void>(DbRelease(&handle_)); }

Status Connection::Connect() { return DbConnect(&handle_); }

Transaction::~Transaction() {
    if (!active_) return;
    SQLEndTran(SQL_HANDLE_DBC, conn_.dbc(), SQL_ROLLBACK);
    End();
}

Status Transaction::Begin() {
    active_ = Succeeded(SQLSetConnectAttr(conn_.dbc(), SQL_ATTR_AUTOCOMMIT,
                                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                          SQL_IS_UINTEGER));
    return active_ ? Status::Ok() : kStatusDatabase;
}

Status Transaction::Commit() {
    if (!active_) return kStatusDatabase;
    const bool committed = Succeeded(SQLEndTran(SQL_HANDLE_DBC, conn_.dbc(), SQL_COMMIT));
    if (!committed) NoteLockFailure(SQL_HANDLE_DBC, conn_.dbc());
    // A refused commit leaves the transaction open in some drivers: end
    // it here, so nothing of it survives into the next statements.
    if (!committed) SQLEndTran(SQL_HANDLE_DBC, conn_.dbc(), SQL_ROLLBACK);
    End();
    return committed ? Status::Ok() : kStatusDatabase;
}

// End turns autocommit on again: the connection's later statements each
// stand alone, as on a connection that never had a transaction.
void Transaction::End() {
    SQLSetConnectAttr(conn_.dbc(), SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
    active_ = false;
}

Statement::Statement(SQLHDBC dbc) {
    if (dbc == SQL_NULL_HDBC) return;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) stmt_ = stmt;
}

Statement::~Statement() {
    if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

bool Statement::Run(const char *sql, std::vector<SqlValue> params) {
    if (stmt_ == SQL_NULL_HSTMT) return false;
    for (const SqlValue &v : params) {
        if (!v.valid()) return false;
    }
    // A statement handle can run several statements in turn.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    params_ = std::move(params);
    SQLCHAR *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
    if (!Succeeded(SQLPrepare(stmt_, text, SQL_NTS))) {
        NoteLockFailure(SQL_HANDLE_STMT, stmt_);
        return false;
    }
    if (!Bind()) return false;
    SQLRETURN rc = SQLExecute(stmt_);
    // ODBC 3 reports an update or delete that matched no row as SQL_NO_DATA.
    if (Succeeded(rc) || rc == SQL_NO_DATA) return true;
    NoteLockFailure(SQL_HANDLE_STMT, stmt_);
    return false;
}

bool Statement::Bind() {
    for (std::size_t i = 0; i < params_.size(); ++i) {
        SqlValue &v = params_[i];
        SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc;
        if (v.kind_ == SqlValue::Kind::kText) {
            v.indicator_ = static_cast<SQLLEN>(v.text_.size());
            // A column size of 0 is refused by some drivers; the empty text
            // is still sent as an empty text through its indicator.
            SQLULEN columnSize = v.text_.empty() ? 1 : v.text_.size();
            rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                  columnSize, 0, const_cast<char *>(v.text_.data()),
                                  v.indicator_, &v.indicator_);
        } else {
            v.indicator_ = 0;
            rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                  &v.int_, 0, &v.indicator_);
        }
        if (!Succeeded(rc)) return false;
    }
    return true;
}

std::string Statement::ReadString(int column, std::size_t maxBytes) {
    std::string out(maxBytes + 1, '\0');
    int length = 0;
    ReadText(column, out.data(), out.size(), &length);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

SecretString Statement::ReadSecret(int column, std::size_t maxBytes) {
    SecretString out(maxBytes + 1, '\0');
    int length = 0;
    ReadText(column, out.data(), out.size(), &length);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

Status ExecOnNewConnection(const char *sql, std::vector<SqlValue> params, Status failed,
                           Status noConnection) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(noConnection.code()));
    Statement stmt(conn.dbc());
    return stmt.Exec(sql, std::move(params), failed);
}

bool InsertReturningKey(SQLHDBC dbc, const std::string &insertSql, const char *keyColumn,
                        std::vector<SqlValue> params, int32_t *key) {
    if (key == nullptr || keyColumn == nullptr) return false;
    // The SQLite ODBC driver only delivers rows from statements whose first
    // word is SELECT, WITH or EXPLAIN, so the insert carries an empty WITH
    // clause; SQLite and PostgreSQL both accept WITH ... INSERT ... RETURNING.
    std::string sql = "with qnt_new_row(x) as (select 1) " + insertSql + " returning " + keyColumn;
    Statement stmt(dbc);
    if (!stmt.Run(sql.c_str(), std::move(params))) return false;
    if (stmt.Fetch() != FetchResult::kRow) return false;
    *key = stmt.ReadInt(1);
    // Reading the statement to its end completes the insert on drivers that
    // step lazily.
    while (stmt.Fetch() == FetchResult::kRow) {
    }
    return true;
}

FetchResult Statement::QueryRow(const char *sql, std::vector<SqlValue> params) {
    if (!allocated() || !Run(sql, std::move(params))) return FetchResult::kError;
    return Fetch();
}

Status RunWriteTransaction(const std::function<Status(SQLHDBC)> &work) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    int pause = kFirstPauseMillis;
    for (;;) {
        t_lockSeen = false;
        const Status result = TryWriteTransaction(work);
        if (result.ok() || !t_lockSeen) return result;
        const long long waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= kBusyRetryMillis) {
            LogLockGivenUp(waited);
            return kStatusDatabase;
        }
        const long long sleep = std::min<long long>(Jittered(pause), kBusyRetryMillis - waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
        pause = std::min(pause * 2, kLongestPauseMillis);
    }
}

}  // namespace qnt
