// bench_odbc.h - plain ODBC for the benchmark programs: the baselines'
// own connection to CertDB, statements on it, and filling tables with rows.
//
// These go straight to the driver manager, as an application that keeps
// its connection open would, so a baseline shares nothing with the
// library's own connection handling.
#ifndef QNT_BENCH_BENCH_ODBC_H
#define QNT_BENCH_BENCH_ODBC_H

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qnt_bench {

inline bool OdbcOk(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// OdbcConnection is one connection to CertDB of the current home, made
// the way the library makes its own (SQLConnect to the data source name).
class OdbcConnection {
 public:
  OdbcConnection() = default;
  ~OdbcConnection() {
      if (dbc_ != SQL_NULL_HDBC) {
          SQLDisconnect(dbc_);
          SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      }
      if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  OdbcConnection(const OdbcConnection &) = delete;
  OdbcConnection &operator=(const OdbcConnection &) = delete;

  bool Open() {
      if (!OdbcOk(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)) ||
          !OdbcOk(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
          !OdbcOk(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
          return false;
      }
      SQLCHAR name[] = "CertDB";
      if (OdbcOk(SQLConnect(dbc_, name, SQL_NTS, nullptr, 0, nullptr, 0))) return true;
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = SQL_NULL_HDBC;
      return false;
  }
  SQLHDBC dbc() const { return dbc_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

// Stmt owns one statement handle of a connection; each step returns
// whether ODBC succeeded.
class Stmt {
 public:
  explicit Stmt(SQLHDBC dbc) {
      if (!OdbcOk(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_))) stmt_ = SQL_NULL_HSTMT;
  }
  ~Stmt() {
      if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  SQLHSTMT get() const { return stmt_; }
  bool Prepare(const char *sql) {
      return stmt_ != SQL_NULL_HSTMT &&
             OdbcOk(SQLPrepare(stmt_, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)),
                               SQL_NTS));
  }
  // BindInt and BindText bind parameter |n| as the library binds its
  // integers and texts; the value must outlive the execution.
  bool BindInt(SQLUSMALLINT n, SQLINTEGER *value) {
      return OdbcOk(SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                     value, 0, nullptr));
  }
  bool BindText(SQLUSMALLINT n, const std::string &text, SQLLEN *indicator) {
      *indicator = static_cast<SQLLEN>(text.size());
      SQLULEN columnSize = text.empty() ? 1 : text.size();
      return OdbcOk(SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                     columnSize, 0, const_cast<char *>(text.data()), *indicator,
                                     indicator));
  }
  bool Execute() { return OdbcOk(SQLExecute(stmt_)); }
  bool ExecDirect(const char *sql) {
      return stmt_ != SQL_NULL_HSTMT &&
             OdbcOk(SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)),
                                  SQL_NTS));
  }
  bool Fetch() { return OdbcOk(SQLFetch(stmt_)); }
  bool ReadText(SQLUSMALLINT column, char *buf, std::size_t size) {
      SQLLEN indicator = 0;
      return OdbcOk(SQLGetData(stmt_, column, SQL_C_CHAR, buf, static_cast<SQLLEN>(size),
                               &indicator));
  }
  bool ReadInt(SQLUSMALLINT column, SQLINTEGER *value) {
      SQLLEN indicator = 0;
      return OdbcOk(SQLGetData(stmt_, column, SQL_C_SLONG, value, sizeof(*value), &indicator));
  }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

// Param is one value of a row to insert: an integer or a text.
struct Param {
    Param(int value) : isInt(true), number(value) {}  // NOLINT: rows read as lists
    Param(std::string value) : text(std::move(value)) {}  // NOLINT
    Param(const char *value) : text(value) {}  // NOLINT
    bool isInt = false;
    SQLINTEGER number = 0;
    std::string text;
};

// InsertRows runs |sql| once per row, with the values |row|(i) returns
// (a std::vector<Param>) bound in order, in one transaction on |dbc|.
template <typename RowFn>
bool InsertRows(SQLHDBC dbc, const char *sql, int count, RowFn row) {
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                      0);
    bool ok = true;
    {
        Stmt stmt(dbc);
        ok = stmt.Prepare(sql);
        for (int i = 0; ok && i < count; ++i) {
            std::vector<Param> values = row(i);
            std::vector<SQLLEN> indicators(values.size());
            for (std::size_t p = 0; ok && p < values.size(); ++p) {
                auto n = static_cast<SQLUSMALLINT>(p + 1);
                ok = values[p].isInt ? stmt.BindInt(n, &values[p].number)
                                     : stmt.BindText(n, values[p].text, &indicators[p]);
            }
            ok = ok && stmt.Execute();
            SQLFreeStmt(stmt.get(), SQL_CLOSE);
        }
    }
    ok = OdbcOk(SQLEndTran(SQL_HANDLE_DBC, dbc, ok ? SQL_COMMIT : SQL_ROLLBACK)) && ok;
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
    return ok;
}

// ExecSql runs one statement without parameters on |dbc|.
inline bool ExecSql(SQLHDBC dbc, const char *sql) {
    Stmt stmt(dbc);
    return stmt.ExecDirect(sql);
}

}  // namespace qnt_bench

#endif
