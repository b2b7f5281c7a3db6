// usercerts_bench.cpp - enumerating user certificates through the ODBC
// store against a plain SQLite select of the same rows from the same file,
// and single-certificate lookups per second.
//
// The program builds one temporary home with 10,000 user certificates
// (ParentCertID 0, 1.5 KB of PEM text each) and 55 issuer rows, runs the
// benchmarks and ends with the ratio of the enumeration to its SQLite
// baseline, and of the enumeration with issuer chains to the same one
// without (medians when run with --benchmark_repetitions). The chains
// figure comes from BM_ChainsRatio, which runs both enumerations in turn in
// one loop; BM_EnumerateIssuerChains/0 and /1 time each on its own. With
// QNT_TEST_PG set (tests/scripts/postgres.sh prints it), the enumeration
// with and without issuer chains is also measured on PostgreSQL through
// psqlODBC, in a second home filled the same way over ODBC; those
// benchmarks run last, as that home takes over the process environment.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bench_odbc.h"
#include "qnt.h"
#include "ratio_report.h"
#include "support/db_fixture.h"

namespace {

constexpr int kRows = 10000;
constexpr std::size_t kPemLength = 1500;

std::unique_ptr<qnt_test::TestDatabase> g_db;
int g_firstId = 0;

// Fill writes kRows user certificates straight into the SQLite file in one
// transaction (the ODBC path is what is measured, not the loading).
bool Fill(const std::string &file) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    const char *sql =
        "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,ViaName,Email,Status,"
        "SKID,ParentCertID,PEM) values(1,3,?,?,?,?,'00000011',-1,0,?)";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    std::mt19937 rng(7);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string pem(kPemLength, 'A');
    for (int i = 0; i < kRows; ++i) {
        for (char &c : pem) c = alphabet[rng() % 64];
        std::string uid = "5F3A" + std::to_string(100000 + i);
        std::string user = "CN=User " + std::to_string(i) + ",O=Example,C=CN";
        std::string email = "user" + std::to_string(i) + "@example.com";
        sqlite3_bind_text(stmt, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, "via", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, email.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 5, pem.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) return false;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    return true;
}

// Issuer rows: kRoots tops (ID 1..kRoots) and kSubs issuers below them
// (ID kFirstSub..), so the user rows given issuers share a few chains of
// two rows.
constexpr int kRoots = 5;
constexpr int kSubs = 50;
constexpr int kFirstSub = 11;

// FillIssuers writes the issuer rows into CertPTb of the SQLite file.
bool FillIssuers(const std::string &file) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "insert into CertPTb(ID,ParentID,CertCommonName) values(?,?,?)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    bool ok = true;
    auto insert = [&](int id, int parent, const std::string &name) {
        sqlite3_bind_int(stmt, 1, id);
        sqlite3_bind_int(stmt, 2, parent);
        sqlite3_bind_text(stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
    };
    for (int i = 0; i < kRoots; ++i) insert(1 + i, 0, "CN=Root " + std::to_string(i));
    for (int i = 0; i < kSubs; ++i) {
        insert(kFirstSub + i, 1 + i % kRoots, "CN=Issuer " + std::to_string(i) + ",O=Example");
    }
    sqlite3_finalize(stmt);
    return ok;
}

// IssuerUpdate is the statement that gives every user row an issuer (one
// of the kSubs, so its chain has two rows) or none.
std::string IssuerUpdate(bool on) {
    return on ? "update CertTbl set ParentCertID = " + std::to_string(kFirstSub) +
                    " + CertID % " + std::to_string(kSubs)
              : "update CertTbl set ParentCertID = 0";
}

bool SetIssuers(bool on) {
    sqlite3 *db = nullptr;
    std::string file = g_db->home().Path("certdb.sqlite");
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
    return sqlite3_exec(db, IssuerUpdate(on).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Caller buffers of the enumeration, as an application holds them.
struct Buffers {
    int certId = 0, chainCount = 0;
    char userName[QNT_NAME_SIZE], viaName[QNT_NAME_SIZE], uniqueId[QNT_UNIQUE_ID_SIZE],
        status[QNT_STATUS_SIZE], pem[QNT_CERT_PEM_SIZE], chainIds[QNT_CHAIN_IDS_SIZE],
        chainNames[QNT_CHAIN_NAMES_SIZE];
};

// UseStepApi rewrites the data source with the SQLite ODBC driver's
// StepAPI option on or off. Off the driver reads the whole result when the
// query starts; on, it steps through the rows as they are fetched, which is
// how `qnt init` sets up a home (with WAL so writers are not held up).
void UseStepApi(bool on) {
    g_db->home().WriteFile(
        "odbc.ini", "[CertDB]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n"
                    "Database = " + g_db->home().Path("certdb.sqlite") +
                    "\nTimeout = 5000\n" + (on ? "StepAPI = 1\nJournalMode = WAL\n" : ""));
}

// Argument: 0 the default data source, 1 with StepAPI.
void BM_EnumerateOdbc(benchmark::State &state) {
    UseStepApi(state.range(0) == 1);
    auto b = std::make_unique<Buffers>();
    for (auto _ : state) {
        DbHandle h{};
        if (QNT_InitialDataBase(&h) != QNT_OK) state.SkipWithError("initial failed");
        int n = 0;
        while (QNT_GetUserCertificateLists(&h, &b->certId, b->userName, b->viaName, b->uniqueId,
                                           b->status, b->pem, b->chainIds, b->chainNames,
                                           &b->chainCount) == QNT_OK) {
            ++n;
        }
        QNT_CloseDataBase(&h);
        if (n != kRows) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(b->pem[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// EnumerateOnce enumerates every user certificate of CertDB and checks the
// chain length of each row (2 with issuers, 1 without) and the row count.
bool EnumerateOnce(Buffers *b, bool chains) {
    DbHandle h{};
    bool ok = QNT_InitialDataBase(&h) == QNT_OK;
    int n = 0;
    while (ok && QNT_GetUserCertificateLists(&h, &b->certId, b->userName, b->viaName,
                                             b->uniqueId, b->status, b->pem, b->chainIds,
                                             b->chainNames, &b->chainCount) == QNT_OK) {
        ok = b->chainCount == (chains ? 2 : 1);
        ++n;
    }
    QNT_CloseDataBase(&h);
    benchmark::DoNotOptimize(b->chainNames[0]);
    return ok && n == kRows;
}

// EnumerateChains times EnumerateOnce after one untimed run, so the first
// reads after the issuers changed are not counted.
void EnumerateChains(benchmark::State &state, bool chains) {
    auto b = std::make_unique<Buffers>();
    bool ok = EnumerateOnce(b.get(), chains);
    for (auto _ : state) ok = EnumerateOnce(b.get(), chains) && ok;
    if (!ok) state.SkipWithError("wrong rows or chains");
    state.SetItemsProcessed(state.iterations() * kRows);
}

// ChainsRatio enumerates with issuer chains and without in turn within one
// loop, each after |setIssuers|(on) switched the rows (not timed), and
// reports with/without as the counter "ratio": both kinds of enumeration
// run under the same load on the machine, and each follows an update.
template <typename SetIssuersFn>
void ChainsRatio(benchmark::State &state, SetIssuersFn setIssuers) {
    using Clock = std::chrono::steady_clock;
    auto b = std::make_unique<Buffers>();
    Clock::duration with{}, without{};
    bool ok = true;
    for (auto _ : state) {
        for (bool chains : {true, false}) {
            ok = setIssuers(chains) && ok;
            auto start = Clock::now();
            ok = EnumerateOnce(b.get(), chains) && ok;
            (chains ? with : without) += Clock::now() - start;
        }
    }
    if (!ok) return state.SkipWithError("cannot set the issuers, or wrong rows or chains");
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["chains_ms"] = ms(with);
    state.counters["plain_ms"] = ms(without);
    state.counters["ratio"] = ms(with) / ms(without);
}

void BM_ChainsRatio(benchmark::State &state) {
    UseStepApi(true);
    ChainsRatio(state, SetIssuers);
    SetIssuers(false);
}

// Argument: 0 every row without issuer, 1 every row with a chain of two
// issuer rows. StepAPI on, as `qnt init` sets up a home.
void BM_EnumerateIssuerChains(benchmark::State &state) {
    UseStepApi(true);
    const bool chains = state.range(0) == 1;
    if (!SetIssuers(chains)) state.SkipWithError("cannot set the issuers");
    EnumerateChains(state, chains);
    SetIssuers(false);
}

// ---- the same on PostgreSQL

// PgHome is the PostgreSQL home with its own ODBC connection for filling
// it and setting the issuers.
struct PgHome {
    std::unique_ptr<qnt_test::TestDatabase> db;
    qnt_bench::OdbcConnection conn;  // closed before the database goes
};
std::unique_ptr<PgHome> g_pg;

// FillPg writes the rows of Fill and FillIssuers through |dbc|.
bool FillPg(SQLHDBC dbc) {
    using qnt_bench::Param;
    std::mt19937 rng(7);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string pem(kPemLength, 'A');
    auto user = [&](int i) {
        for (char &c : pem) c = alphabet[rng() % 64];
        return std::vector<Param>{"5F3A" + std::to_string(100000 + i),
                                  "CN=User " + std::to_string(i) + ",O=Example,C=CN", "via",
                                  "user" + std::to_string(i) + "@example.com", pem};
    };
    auto issuer = [](int i) {
        if (i < kRoots) return std::vector<Param>{1 + i, 0, "CN=Root " + std::to_string(i)};
        int sub = i - kRoots;
        return std::vector<Param>{kFirstSub + sub, 1 + sub % kRoots,
                                  "CN=Issuer " + std::to_string(sub) + ",O=Example"};
    };
    return qnt_bench::InsertRows(dbc,
                                 "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,"
                                 "ViaName,Email,Status,SKID,ParentCertID,PEM) "
                                 "values(1,3,?,?,?,?,'00000011',-1,0,?)",
                                 kRows, user) &&
           qnt_bench::InsertRows(dbc,
                                 "insert into CertPTb(ID,ParentID,CertCommonName) values(?,?,?)",
                                 kRoots + kSubs, issuer);
}

// UsePg makes the PostgreSQL home on first use.
PgHome *UsePg(std::string *error) {
    if (g_pg) return g_pg.get();
    auto pg = std::make_unique<PgHome>();
    pg->db = qnt_test::TestDatabase::Create(qnt_test::Backend::kPostgres, error);
    if (!pg->db) return nullptr;
    if (!pg->conn.Open() || !FillPg(pg->conn.dbc())) {
        *error = "cannot fill the PostgreSQL database";
        return nullptr;
    }
    g_pg = std::move(pg);
    return g_pg.get();
}

// SetIssuersPg is SetIssuers on PostgreSQL. The update leaves a dead
// version of every row behind; vacuum clears them, so both kinds of
// enumeration read a table of the same shape.
bool SetIssuersPg(bool on) {
    return qnt_bench::ExecSql(g_pg->conn.dbc(), IssuerUpdate(on).c_str()) &&
           qnt_bench::ExecSql(g_pg->conn.dbc(), "vacuum analyze CertTbl");
}

void BM_EnumerateIssuerChainsPg(benchmark::State &state) {
    std::string error;
    if (UsePg(&error) == nullptr) return state.SkipWithError(error.c_str());
    const bool chains = state.range(0) == 1;
    if (!SetIssuersPg(chains)) return state.SkipWithError("cannot set the issuers");
    EnumerateChains(state, chains);
}

void BM_ChainsRatioPg(benchmark::State &state) {
    std::string error;
    if (UsePg(&error) == nullptr) return state.SkipWithError(error.c_str());
    ChainsRatio(state, SetIssuersPg);
}

// CopyColumn copies a text column the way the store delivers it: cut to
// the buffer and terminated.
void CopyColumn(sqlite3_stmt *stmt, int column, char *buf, std::size_t size) {
    const unsigned char *text = sqlite3_column_text(stmt, column);
    std::size_t n = text ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) : 0;
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(buf, text, n);
    buf[n] = '\0';
}

void BM_EnumerateSqliteBaseline(benchmark::State &state) {
    auto b = std::make_unique<Buffers>();
    std::string file = g_db->home().Path("certdb.sqlite");
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "select CertID,CertType,UserName,ViaName,UniqueID,Status,ParentCertId,"
                           "PEM from CertTbl",
                           -1, &stmt, nullptr);
        int n = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            int id = sqlite3_column_int(stmt, 0);
            if (sqlite3_column_int(stmt, 1) == 5) continue;
            CopyColumn(stmt, 2, b->userName, sizeof(b->userName));
            CopyColumn(stmt, 3, b->viaName, sizeof(b->viaName));
            CopyColumn(stmt, 4, b->uniqueId, sizeof(b->uniqueId));
            CopyColumn(stmt, 5, b->status, sizeof(b->status));
            int parent = sqlite3_column_int(stmt, 6);
            CopyColumn(stmt, 7, b->pem, sizeof(b->pem));
            b->certId = id + 10000;
            if (parent == 0) {
                std::strcpy(b->chainIds, "0");
                b->chainCount = 1;
            }
            ++n;
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        if (n != kRows) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(b->pem[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_GetCertById(benchmark::State &state) {
    UseStepApi(false);
    std::mt19937 rng(11);
    std::vector<char> pem(QNT_CERT_PEM_SIZE);
    char id[16];
    for (auto _ : state) {
        std::snprintf(id, sizeof(id), "%d", g_firstId + static_cast<int>(rng() % kRows));
        if (QNT_GetCertById(id, 0, pem.data()) != QNT_OK) state.SkipWithError("lookup failed");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EnumerateOdbc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateSqliteBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateIssuerChains)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainsRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GetCertById)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::string error;
    g_db = qnt_test::TestDatabase::Create(qnt_test::Backend::kSqlite, &error);
    if (!g_db) {
        std::fprintf(stderr, "cannot make the test database: %s\n", error.c_str());
        return 1;
    }
    if (!Fill(g_db->home().Path("certdb.sqlite")) ||
        !FillIssuers(g_db->home().Path("certdb.sqlite"))) {
        std::fprintf(stderr, "cannot fill the test database\n");
        return 1;
    }
    g_firstId = g_db->QueryInt("select min(CertID) from CertTbl");
    std::vector<qnt_bench::Goal> goals{
        {"enumeration, ODBC store / SQLite C API, default data source", "BM_EnumerateOdbc/0",
         2.0, "BM_EnumerateSqliteBaseline"},
        {"enumeration, ODBC store / SQLite C API, StepAPI = 1", "BM_EnumerateOdbc/1", 2.0,
         "BM_EnumerateSqliteBaseline"},
        {"enumeration with issuer chains / without, sqlite", "BM_ChainsRatio", 1.2},
    };
    if (!qnt_test::PostgresSettings().empty()) {
        benchmark::RegisterBenchmark("BM_EnumerateIssuerChainsPg", BM_EnumerateIssuerChainsPg)
            ->Arg(0)
            ->Arg(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ChainsRatioPg", BM_ChainsRatioPg)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2);
        goals.push_back(
            {"enumeration with issuer chains / without, postgres", "BM_ChainsRatioPg", 1.2});
    } else {
        std::fprintf(stderr, "usercerts_bench: QNT_TEST_PG is not set; PostgreSQL not measured\n");
    }
    qnt_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_pg.reset();
    g_db.reset();
    qnt_bench::PrintSummary(reporter, goals);
    benchmark::Shutdown();
    return 0;
}
