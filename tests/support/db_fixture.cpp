// db_fixture.cpp - temporary homes and test databases for the store tests.
#include "support/db_fixture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qnt_test {

namespace {

// These driver paths are written verbatim as the Driver entry of the [CertDB] data source.
constexpr const char *kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char *kPostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so";
// The variables TempHome overwrites; their prior values are saved and restored by the destructor.
constexpr const char *kEnvNames[] = {"QNT_HOME", "ODBCINI", "ODBCSYSINI", "ODBCSEARCH"};

// A missing or unreadable file yields an empty string, which ApplySchemaFile reports as
// unreadable.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// SplitStatements cuts a schema file at semicolons that end a line and
// drops pieces holding only blanks and comment lines.
std::vector<std::string> SplitStatements(const std::string &text) {
    std::vector<std::string> out;
    std::string current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        current += line;
        current += '\n';
        std::size_t end = line.find_last_not_of(" \t\r");
        // A semicolon splits only when it is the last non-blank character of a line, so a ';' in
        // the middle of a line stays inside the statement.
        if (end != std::string::npos && line[end] == ';') {
            out.push_back(current);
            current.clear();
        }
    }
    // Text after the last terminator is kept as a piece. It is dropped below if it holds only
    // blanks or comments.
    out.push_back(current);
    std::vector<std::string> statements;
    for (std::string &piece : out) {
        std::istringstream lines(piece);
        std::string body;
        while (std::getline(lines, line)) {
            std::size_t start = line.find_first_not_of(" \t\r");
            // Only whole lines starting with "--" are removed; a trailing "--" comment on a code
            // line is kept.
            if (start == std::string::npos || line.compare(start, 2, "--") == 0) continue;
            body += line;
            body += '\n';
        }
        // For example, the piece "create table a(x int);\n" becomes "create table a(x int)":
        // trailing whitespace is trimmed, then one final ';' is removed.
        std::size_t end = body.find_last_not_of(" \t\r\n");
        if (end == std::string::npos) continue;
        body.erase(end + 1);
        if (body.back() == ';') body.pop_back();
        statements.push_back(body);
    }
    return statements;
}

// unixODBC keeps the profile entries it has read for 20 seconds, keyed by
// the logical file name rather than the path ODBCINI names, so within one
// process a new odbc.ini could go unnoticed. Two caches are involved:
// - the driver manager's own, for the data source's Driver entry. It is
//   also keyed by the search mode that ODBCSEARCH sets, so each backend
//   uses its own mode (both find <home>/odbc.ini through ODBCINI);
// - the one of libodbcinst, through which the drivers read their other
//   entries (Database, Servername, ...). Writing any profile entry clears
//   it: write one into a scratch file of the home.
void ForgetCachedDataSources(const std::string &scratchFile) {
    using WriteProfile = int (*)(const char *, const char *, const char *, const char *);
    // RTLD_NOLOAD returns a handle only if the library is already loaded, and never loads it.
    // dlclose then balances the reference that dlopen added.
    void *lib = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return;  // not loaded: nothing cached yet
    auto write = reinterpret_cast<WriteProfile>(dlsym(lib, "SQLWritePrivateProfileString"));
    // The section, key and value written are throwaway; only the cache-clearing side effect
    // matters.
    if (write != nullptr) write("qnt", "refresh", "1", scratchFile.c_str());
    dlclose(lib);
}

// Diagnostics joins the ODBC diagnostic records of |handle|.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    if (handle == nullptr) return "no handle";
    // Reads at most four records and stops at the first one that cannot be read. Each record is
    // joined as "STATE message; ". A message longer than the buffer is cut short.
    for (SQLSMALLINT i = 1; i <= 4; ++i) {
        SQLCHAR state[6] = {0};
        SQLCHAR message[512] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, message,
                                         sizeof(message), &length))) {
            break;
        }
        out += std::string(reinterpret_cast<char *>(state)) + " " +
               reinterpret_cast<char *>(message) + "; ";
    }
    return out;
}

std::string UniqueSchemaName() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, and the atomic counter
    // separates successive databases within one process, for example "qnt_t4242_1", then
    // "qnt_t4242_2".
    return "qnt_t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

const char *BackendLabel(Backend backend) {
    return backend == Backend::kSqlite ? "sqlite" : "postgres";
}

// Name generator for QNT_INSTANTIATE_DB_TEST, giving each test instance the suffix "sqlite" or
// "postgres".
std::string BackendName(const ::testing::TestParamInfo<Backend> &info) {
    return BackendLabel(info.param);
}

std::map<std::string, std::string> PostgresSettings() {
    std::map<std::string, std::string> settings;
    const char *env = std::getenv("QNT_TEST_PG");
    if (env == nullptr) return settings;
    std::istringstream in(env);
    std::string word;
    // Splits on whitespace and only at the first '='. For example, "host=db password=a=b junk"
    // gives host "db" and password "a=b", and "junk" is ignored. A later repeat of a key
    // overwrites the earlier value. Values cannot contain spaces.
    while (in >> word) {
        std::size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        settings[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return settings;
}

const char *SearchMode(Backend backend) {
    return backend == Backend::kSqlite ? "ODBC_USER_DSN" : "ODBC_BOTH_DSN";
}

TempHome::TempHome(Backend backend) {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::string pattern = (std::filesystem::temp_directory_path() / "qnt-home-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    for (const char *name : kEnvNames) {
        const char *old = std::getenv(name);
        // The flag records whether the variable was set at all, so the destructor can unset it
        // instead of setting it to an empty value.
        saved_[name] = {old != nullptr, old != nullptr ? old : ""};
    }
    setenv("QNT_HOME", path_.c_str(), 1);
    setenv("ODBCINI", Path("odbc.ini").c_str(), 1);
    setenv("ODBCSYSINI", path_.c_str(), 1);
    setenv("ODBCSEARCH", SearchMode(backend), 1);
    // An empty odbcinst.ini in the ODBCSYSINI folder means no driver is registered by name, so
    // data sources name their driver by path.
    WriteFile("odbcinst.ini", "");
}

TempHome::~TempHome() {
    for (const auto &[name, value] : saved_) {
        if (value.first) {
            setenv(name.c_str(), value.second.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempHome::WriteFile(const std::string &name, const std::string &content) const {
    {
        std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    ForgetCachedDataSources(Path("ini-refresh"));
}

// home_ is built here, before Setup runs, so the environment already points at the new home when
// odbc.ini is written.
TestDatabase::TestDatabase(Backend backend) : backend_(backend), home_(backend) {}

std::unique_ptr<TestDatabase> TestDatabase::Create(Backend backend, std::string *error) {
    // The constructor is private, so new is used instead of make_unique. If Setup fails, db is
    // destroyed here, and its destructor drops any schema it made.
    std::unique_ptr<TestDatabase> db(new TestDatabase(backend));
    if (!db->Setup(error)) return nullptr;
    return db;
}

bool TestDatabase::Setup(std::string *error) {
    std::string schemaFile;
    if (backend_ == Backend::kSqlite) {
        // The SQLite database file lives inside the home, so removing the home removes the
        // database.
        home_.WriteFile("odbc.ini", std::string("[CertDB]\nDriver = ") + kSqliteDriver +
                                        "\nDatabase = " + home_.Path("certdb.sqlite") +
                                        "\nTimeout = 5000\nSyncPragma = OFF\n"
                                        "StepAPI = 1\nJournalMode = WAL\n");
        schemaFile = std::string(QNT_SOURCE_DIR) + "/sql/sqlite.sql";
    } else {
        auto pg = PostgresSettings();
        if (pg.empty()) {
            *error = "QNT_TEST_PG is not set";
            return false;
        }
        // schema_ is set before any statement runs, so the destructor drops the schema even if a
        // later step fails.
        schema_ = UniqueSchemaName();
        // psqlODBC would otherwise pick the client encoding from the
        // locale; SQL_ASCII passes the text bytes unchanged. The schema of
        // this test comes first on the search path.
        home_.WriteFile("odbc.ini",
                        std::string("[CertDB]\nDriver = ") + kPostgresDriver +
                            "\nServername = " + pg["host"] + "\nPort = " + pg["port"] +
                            "\nDatabase = " + pg["dbname"] + "\nUsername = " + pg["user"] +
                            "\nPassword = " + pg["password"] +
                            "\nConnSettings = SET client_encoding TO 'SQL_ASCII';"
                            "SET search_path TO " + schema_ + "\n");
        // A leftover schema with the same name, such as one from an earlier process with the same
        // id, is dropped first so CREATE cannot fail on it.
        if (!Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE") ||
            !Exec("CREATE SCHEMA " + schema_)) {
            *error = "cannot create schema " + schema_ + " on PostgreSQL (" +
                     std::getenv("QNT_TEST_PG") + "): " + last_error_;
            return false;
        }
        schemaFile = std::string(QNT_SOURCE_DIR) + "/sql/postgresql.sql";
    }
    return ApplySchemaFile(schemaFile, error);
}

TestDatabase::~TestDatabase() {
    // Runs before the members are destroyed, so home_ and its odbc.ini still exist for this last
    // connection.
    if (!schema_.empty()) Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
}

bool TestDatabase::ApplySchemaFile(const std::string &file, std::string *error) const {
    std::string text = ReadFile(file);
    if (text.empty()) {
        *error = "cannot read " + file;
        return false;
    }
    // One connection serves every statement. The loop stops at the first failing statement;
    // statements that ran before it stay applied.
    qnt::Connection conn;
    if (!conn.Connect().ok()) {
        *error = "cannot connect: " + Diagnostics(SQL_HANDLE_DBC, conn.dbc());
        return false;
    }
    for (const std::string &statement : SplitStatements(text)) {
        qnt::Statement stmt(conn.dbc());
        if (!stmt.Run(statement.c_str())) {
            *error = "statement of " + file + " failed: " + statement + ": " +
                     Diagnostics(SQL_HANDLE_STMT, stmt.handle());
            return false;
        }
    }
    return true;
}

bool TestDatabase::Exec(const std::string &sql, std::vector<qnt::SqlValue> params) const {
    // Opens a new connection for each call. Failures go into last_error_ rather than into gtest,
    // so Setup can build its own message; last_error_ is mutable because Exec is const.
    qnt::Connection conn;
    if (!conn.Connect().ok()) {
        last_error_ = "connect: " + Diagnostics(SQL_HANDLE_DBC, conn.dbc());
        return false;
    }
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run(sql.c_str(), std::move(params))) {
        last_error_ = Diagnostics(SQL_HANDLE_STMT, stmt.handle());
        return false;
    }
    return true;
}

std::string TestDatabase::QueryText(const std::string &sql,
                                    std::vector<qnt::SqlValue> params) const {
    qnt::Connection conn;
    if (!conn.Connect().ok()) {
        // ADD_FAILURE records a non-fatal failure and lets the test go on, so the empty string
        // returned after a failure looks the same as a query with no row.
        ADD_FAILURE() << "cannot connect for: " << sql;
        return "";
    }
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run(sql.c_str(), std::move(params))) {
        ADD_FAILURE() << "query failed: " << sql;
        return "";
    }
    if (stmt.Fetch() != qnt::FetchResult::kRow) return "";
    return stmt.ReadString(1, 65536);
}

int TestDatabase::QueryInt(const std::string &sql, std::vector<qnt::SqlValue> params) const {
    qnt::Connection conn;
    if (!conn.Connect().ok()) {
        ADD_FAILURE() << "cannot connect for: " << sql;
        // -999999 is the same sentinel that is returned when no row comes back.
        return -999999;
    }
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run(sql.c_str(), std::move(params))) {
        ADD_FAILURE() << "query failed: " << sql;
        return -999999;
    }
    if (stmt.Fetch() != qnt::FetchResult::kRow) return -999999;
    return stmt.ReadInt(1);
}

int TestDatabase::InsertRow(const std::string &table, const std::string &keyColumn, int key,
                            std::vector<std::string> columns,
                            std::vector<qnt::SqlValue> values) const {
    // A key of 0 leaves the key column out so the database assigns it. Otherwise the key is put
    // first in both lists, keeping names and values aligned. For example, columns {"A","B"} with
    // key 7 give "insert into T(K,A,B) values(?,?,?)".
    if (key != 0) {
        columns.insert(columns.begin(), keyColumn);
        values.insert(values.begin(), qnt::SqlValue::Int(key));
    }
    std::string names, marks;
    for (const std::string &c : columns) {
        names += (names.empty() ? "" : ",") + c;
        marks += marks.empty() ? "?" : ",?";
    }
    // Table and column names go into the SQL text; only the values are bound as parameters.
    std::string sql = "insert into " + table + "(" + names + ") values(" + marks + ")";
    qnt::Connection conn;
    if (!conn.Connect().ok()) {
        ADD_FAILURE() << "cannot connect for: " << sql;
        return -1;
    }
    int32_t newKey = -1;
    if (!qnt::InsertReturningKey(conn.dbc(), sql, keyColumn.c_str(), std::move(values),
                                 &newKey)) {
        ADD_FAILURE() << "insert failed: " << sql;
        return -1;
    }
    return newKey;
}

int TestDatabase::InsertCert(const CertRow &r) const {
    using qnt::SqlValue;
    // The column names must stay in the same order as the values below; InsertRow pairs them by
    // position.
    return InsertRow("CertTbl", "CertID", r.certId,
                     {"CertType", "CertCheckClass", "UniqueID", "UserName", "ViaName", "Email",
                      "Status", "SKID", "RootCertID", "CRLURL", "ParentCertID", "PEM"},
                     {SqlValue::Int(r.certType), SqlValue::Int(r.checkClass),
                      SqlValue::Text(r.uniqueId), SqlValue::Text(r.userName),
                      SqlValue::Text(r.viaName), SqlValue::Text(r.email),
                      SqlValue::Text(r.status), SqlValue::Int(r.skid),
                      SqlValue::Int(r.rootCertId), SqlValue::Text(r.crlUrl),
                      SqlValue::Int(r.parentCertId), SqlValue::Text(r.pem)});
}

int TestDatabase::InsertChainCert(const ChainRow &r) const {
    using qnt::SqlValue;
    return InsertRow("CertPTb", "ID", r.id,
                     {"ParentID", "CertCommonName", "CertSerialNo", "CertCheckClass", "Status",
                      "PemCert"},
                     {SqlValue::Int(r.parentId), SqlValue::Text(r.commonName),
                      SqlValue::Text(r.serialNo), SqlValue::Int(r.checkClass),
                      SqlValue::Text(r.status), SqlValue::Text(r.pem)});
}

int TestDatabase::InsertKey(const KeyRow &r) const {
    using qnt::SqlValue;
    // The key is always 0 here, so SKID is always assigned by the database.
    return InsertRow("SKTbl", "SKID", 0, {"StoreMedium", "StorePath", "Pem"},
                     {SqlValue::Int(r.storeMedium), SqlValue::Text(r.storePath),
                      SqlValue::Text(r.pem)});
}

void DbTest::SetUp() {
    // The skip happens before any home or database is made. GTEST_SKIP returns from SetUp, so the
    // test body does not run.
    if (GetParam() == Backend::kPostgres && PostgresSettings().empty()) {
        GTEST_SKIP() << "PostgreSQL variant skipped: set QNT_TEST_PG to a libpq connection "
                        "string (tests/scripts/postgres.sh prints one)";
    }
    std::string error;
    db_ = TestDatabase::Create(GetParam(), &error);
    // A fatal assertion in SetUp keeps the test body from running against a null db_.
    ASSERT_NE(db_, nullptr) << BackendLabel(GetParam()) << ": " << error;
}

}  // namespace qnt_test
