// db_fixture.h - temporary homes with a ready certificate database, on the
// SQLite3 ODBC driver or on PostgreSQL through psqlODBC, for the store
// tests and benchmarks.
//
// Store tests derive from DbTest and are instantiated over both backends
// with QNT_INSTANTIATE_DB_TEST. The PostgreSQL variants need QNT_TEST_PG
// to hold a libpq connection string (tests/scripts/postgres.sh prints one);
// without it they are skipped. Each PostgreSQL test works in a schema of
// its own, so test programs may run side by side on one database.
#ifndef QNT_TESTS_SUPPORT_DB_FIXTURE_H
#define QNT_TESTS_SUPPORT_DB_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/db.h"

namespace qnt_test {

enum class Backend { kSqlite, kPostgres };

// "sqlite" or "postgres", for test names.
const char *BackendLabel(Backend backend);
std::string BackendName(const ::testing::TestParamInfo<Backend> &info);

// PostgresSettings parses QNT_TEST_PG ("host=... port=... dbname=...
// user=... password=..."); empty when the variable is unset or empty.
std::map<std::string, std::string> PostgresSettings();

// TempHome makes a fresh folder under the temporary directory and points
// QNT_HOME, ODBCINI (<home>/odbc.ini) and ODBCSYSINI (<home>) at it; the
// destructor restores the variables and removes the folder.
//
// unixODBC caches the entries of odbc.ini for 20 seconds per search mode
// (keyed by the logical file name, not the path ODBCINI names) and keeps
// the first ODBCSYSINI it saw for the life of the process. TempHome
// therefore sets ODBCSEARCH to one mode per backend (SQLite: user data
// sources only, PostgreSQL: user then system; both find <home>/odbc.ini
// through ODBCINI first), and WriteFile makes the drivers reread their
// entries. Within one process keep the [CertDB] Driver of a backend the
// same in every home; a test that needs CertDB missing or pointing
// elsewhere runs that part in a child process (fork), whose caches start
// empty.
class TempHome {
 public:
  explicit TempHome(Backend backend = Backend::kSqlite);
  ~TempHome();
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;

  const std::string &path() const { return path_; }
  std::string Path(const std::string &name) const { return path_ + "/" + name; }
  // WriteFile replaces <home>/|name| with |content|.
  void WriteFile(const std::string &name, const std::string &content) const;

 private:
  std::string path_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Rows for the insert helpers; every field has a usable default.
struct CertRow {
  int certId = 0;  // 0: assigned by the database
  int certType = 1;
  int checkClass = 3;
  std::string uniqueId = "UID-1";
  std::string userName = "user";
  std::string viaName;
  std::string email;
  std::string status = "00000000";
  int skid = -1;
  int rootCertId = 0;
  std::string crlUrl;
  int parentCertId = 0;
  std::string pem = "MIIBPEM";
};

struct ChainRow {
  int id = 0;  // 0: assigned by the database
  int parentId = 0;
  std::string commonName = "CA";
  std::string serialNo = "01";
  int checkClass = 0;
  std::string status = "00000000";
  std::string pem = "MIIBCHAIN";
};

struct KeyRow {
  int storeMedium = 0;
  std::string storePath;
  std::string pem = "ENCRYPTEDKEYPEMTEXT";
};

// TestDatabase is a TempHome whose odbc.ini names [CertDB] on a fresh
// database holding the schema of sql/sqlite.sql or sql/postgresql.sql.
class TestDatabase {
 public:
  // Create returns null and describes the failure in |error|.
  static std::unique_ptr<TestDatabase> Create(Backend backend, std::string *error);
  ~TestDatabase();

  Backend backend() const { return backend_; }
  const TempHome &home() const { return home_; }

  // Exec runs one statement with bound |params| on a new connection.
  bool Exec(const std::string &sql, std::vector<qnt::SqlValue> params = {}) const;
  // ApplySchemaFile runs the statements of |file| (split at ';' at line
  // ends, as an installer does).
  bool ApplySchemaFile(const std::string &file, std::string *error) const;
  // Query helpers: column 1 of the first row; "" / -999999 when no row.
  std::string QueryText(const std::string &sql, std::vector<qnt::SqlValue> params = {}) const;
  int QueryInt(const std::string &sql, std::vector<qnt::SqlValue> params = {}) const;

  // Insert helpers; each returns the row key, or -1 after a failed insert.
  int InsertCert(const CertRow &row) const;
  int InsertChainCert(const ChainRow &row) const;
  int InsertKey(const KeyRow &row) const;

 private:
  explicit TestDatabase(Backend backend);
  bool Setup(std::string *error);
  int InsertRow(const std::string &table, const std::string &keyColumn, int key,
                std::vector<std::string> columns, std::vector<qnt::SqlValue> values) const;

  Backend backend_;
  TempHome home_;
  std::string schema_;  // PostgreSQL only
  mutable std::string last_error_;  // diagnostics of the last failed Exec
};

// DbTest gives each test a fresh TestDatabase of its parameter's backend.
class DbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  TestDatabase &db() { return *db_; }

  std::unique_ptr<TestDatabase> db_;
};

}  // namespace qnt_test

#define QNT_INSTANTIATE_DB_TEST(Suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                               \
                           ::testing::Values(::qnt_test::Backend::kSqlite,                \
                                             ::qnt_test::Backend::kPostgres),             \
                           ::qnt_test::BackendName)

#endif
