// store_bench.cpp - single-row store calls against the same statement on an
// already-open ODBC connection, on SQLite and on PostgreSQL through psqlODBC.
//
// BM_StoreRatio/<backend>/<call> runs rounds of an export (QNT_GetCertById,
// QNT_GetCertStatus, QNT_GetRootCert) and rounds of its baseline in turn,
// in one loop, on the same rows in the same order. The baseline works on
// the very connection the store keeps open, borrowed before its round and
// given back after it, outside the timed part; per call it allocates a
// statement, prepares the export's statement text, binds the same
// parameter the same way, executes, fetches the row, reads the same columns
// into buffers of the same sizes and frees the statement. What the export
// costs beyond that is its own per-call price of reaching the database.
// (One connection for both sides matters on PostgreSQL: each connection is
// a server process of its own, and on a busy machine two processes can be
// served very differently for seconds at a time.)
//
// Rounds are timed on the wall clock, since on PostgreSQL half of the work
// is the server's, and the side that goes first rotates. The counter
// "ratio" is export/baseline; the program ends with the medians and the
// goal (at most 1.2x). A third side, for comparison, runs the baseline on
// a connection of the program's own (counter own_conn_us).
//
// The home holds kCerts user certificates and kIssuers issuer rows with
// 1.5 KB of PEM-like text each, written through a connection of the
// program's own in one transaction. The PostgreSQL benchmarks need
// QNT_TEST_PG (tests/scripts/postgres.sh prints it); without it they are
// not registered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_odbc.h"
#include "qnt.h"
#include "ratio_report.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt_bench::OdbcConnection;
using qnt_bench::Param;
using qnt_bench::Stmt;
using qnt_test::Backend;
using Clock = std::chrono::steady_clock;

constexpr int kCerts = 1000;
constexpr int kIssuers = 100;
constexpr std::size_t kPemLength = 1500;
// Calls per side per loop iteration. Few, so that a burst of other work on
// the machine falls on both sides alike.
constexpr int kRound = 2;
constexpr double kGoal = 1.2;
// Size of the status text QNT_GetCertStatus delivers (9 bytes with the
// terminator).
constexpr std::size_t kStatusSize = 9;

// ---- the home ------------------------------------------------------------------

// Key is what one call looks a row up by.
struct Key {
    SQLINTEGER certId;
    std::string certIdText;
    std::string uniqueId;
};

// Home is a test database of one backend with its rows, a connection of
// the program's own for filling it, and the keys in the order both sides
// visit them.
struct Home {
    Backend backend;
    std::unique_ptr<qnt_test::TestDatabase> db;
    OdbcConnection conn;  // declared after db: closed before the database goes
    std::vector<Key> keys;
};

std::unique_ptr<Home> g_home;

std::string PemLikeText(std::mt19937 &rng) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(kPemLength, 'A');
    for (char &c : text) c = kAlphabet[rng() % 64];
    return text;
}

bool FillHome(SQLHDBC dbc) {
    std::mt19937 rng(7);
    auto cert = [&](int i) {
        return std::vector<Param>{"5F3A" + std::to_string(100000 + i),
                                  "CN=User " + std::to_string(i) + ",O=Example",
                                  PemLikeText(rng)};
    };
    auto issuer = [&](int i) {
        return std::vector<Param>{"CN=Issuer " + std::to_string(i), PemLikeText(rng)};
    };
    return qnt_bench::InsertRows(dbc,
                                 "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,"
                                 "Status,PEM) values(1,3,?,?,'00000011',?)",
                                 kCerts, cert) &&
           qnt_bench::InsertRows(dbc,
                                 "insert into CertPTb(ParentID,CertCommonName,Status,PemCert) "
                                 "values(0,?,'00000011',?)",
                                 kIssuers, issuer);
}

// ReadKeys lists the user rows' keys, shuffled, so both sides visit the
// rows in the same scattered order.
bool ReadKeys(Home *home) {
    Stmt stmt(home->conn.dbc());
    if (!stmt.Prepare("select CertID, UniqueID from CertTbl") || !stmt.Execute()) return false;
    while (stmt.Fetch()) {
        Key key;
        char uid[QNT_UNIQUE_ID_SIZE];
        if (!stmt.ReadInt(1, &key.certId) || !stmt.ReadText(2, uid, sizeof(uid))) return false;
        key.certIdText = std::to_string(key.certId);
        key.uniqueId = uid;
        home->keys.push_back(std::move(key));
    }
    std::shuffle(home->keys.begin(), home->keys.end(), std::mt19937(11));
    return static_cast<int>(home->keys.size()) == kCerts;
}

std::unique_ptr<Home> MakeHome(Backend backend, std::string *error) {
    auto home = std::make_unique<Home>();
    home->backend = backend;
    home->db = qnt_test::TestDatabase::Create(backend, error);
    if (!home->db) return nullptr;
    if (!home->conn.Open()) {
        *error = "cannot connect to CertDB";
    } else if (!FillHome(home->conn.dbc()) || !ReadKeys(home.get())) {
        *error = "cannot fill the test database";
    } else {
        return home;
    }
    return nullptr;
}

// UseHome returns the home of |backend|, made on first use. One home
// exists at a time: the homes point the process environment (QNT_HOME,
// ODBCINI) at themselves, and the benchmarks of one backend run together.
Home *UseHome(Backend backend, std::string *error) {
    if (g_home && g_home->backend == backend) return g_home.get();
    g_home.reset();
    g_home = MakeHome(backend, error);
    return g_home.get();
}

// ---- the calls and their baselines ------------------------------------------------

// Output buffers of one call, as large as the export's contract says.
struct Out {
    char pem[QNT_CERT_PEM_SIZE];
    char status[kStatusSize];
    int checkClass;
    unsigned int pemLength;
};

bool ExportById(const Key &k, Out *out) {
    return QNT_GetCertById(k.certIdText.c_str(), 0, out->pem) == QNT_OK;
}

bool BaselineById(SQLHDBC dbc, const Key &k, Out *out) {
    Stmt stmt(dbc);
    SQLINTEGER id = k.certId;
    return stmt.Prepare("select PEM from CertTbl where CertID=?") && stmt.BindInt(1, &id) &&
           stmt.Execute() && stmt.Fetch() && stmt.ReadText(1, out->pem, QNT_CERT_PEM_SIZE);
}

bool ExportStatus(const Key &k, Out *out) {
    return QNT_GetCertStatus(k.certId, 0, &out->checkClass, out->status) == QNT_OK;
}

bool BaselineStatus(SQLHDBC dbc, const Key &k, Out *out) {
    Stmt stmt(dbc);
    SQLINTEGER id = k.certId;
    SQLINTEGER checkClass = 0;
    bool ok = stmt.Prepare("select CertCheckClass, Status from CertTbl where CertID= ?") &&
              stmt.BindInt(1, &id) && stmt.Execute() && stmt.Fetch() &&
              stmt.ReadInt(1, &checkClass) && stmt.ReadText(2, out->status, kStatusSize);
    out->checkClass = checkClass;
    return ok;
}

bool ExportRoot(const Key &k, Out *out) {
    return QNT_GetRootCert(k.uniqueId.c_str(), out->pem, &out->pemLength) == QNT_OK;
}

bool BaselineRoot(SQLHDBC dbc, const Key &k, Out *out) {
    Stmt stmt(dbc);
    SQLLEN indicator = 0;
    return stmt.Prepare("select PEM from CertTbl where UniqueID=?") &&
           stmt.BindText(1, k.uniqueId, &indicator) && stmt.Execute() && stmt.Fetch() &&
           stmt.ReadText(1, out->pem, QNT_STORE_PEM_SIZE);
}

struct StoreCall {
    const char *name;
    bool (*exported)(const Key &, Out *);
    bool (*baseline)(SQLHDBC, const Key &, Out *);
};

const StoreCall kCalls[] = {
    {"GetCertById", ExportById, BaselineById},
    {"GetCertStatus", ExportStatus, BaselineStatus},
    {"GetRootCert", ExportRoot, BaselineRoot},
};

// Agree runs both sides on the first rows and compares what they read, so
// the two sides are known to do the same work before they are timed.
bool Agree(const Home &home, const StoreCall &call) {
    auto ours = std::make_unique<Out>();
    auto theirs = std::make_unique<Out>();
    for (int i = 0; i < 5; ++i) {
        *ours = Out{};
        *theirs = Out{};
        const Key &k = home.keys[static_cast<std::size_t>(i)];
        if (!call.exported(k, ours.get()) || !call.baseline(home.conn.dbc(), k, theirs.get()) ||
            std::strcmp(ours->pem, theirs->pem) != 0 ||
            std::strcmp(ours->status, theirs->status) != 0 ||
            ours->checkClass != theirs->checkClass) {
            return false;
        }
    }
    return true;
}

// RunRound makes kRound calls of one side from key |next| on and returns
// how long they took; |ok| turns false when a call fails.
template <typename CallFn>
Clock::duration RunRound(const Home &home, std::size_t next, Out *out, bool *ok, CallFn call) {
    auto start = Clock::now();
    for (int i = 0; i < kRound; ++i) {
        *ok = call(home.keys[(next + static_cast<std::size_t>(i)) % home.keys.size()], out) && *ok;
    }
    return Clock::now() - start;
}

// BaselineRound is RunRound of the baseline on the store's kept
// connection, borrowed around the timed part.
Clock::duration BaselineRound(const Home &home, const StoreCall &call, std::size_t next,
                              Out *out, bool *ok) {
    qnt::Connection kept;
    if (!kept.Connect().ok()) {
        *ok = false;
        return {};
    }
    SQLHDBC dbc = kept.dbc();
    return RunRound(home, next, out, ok,
                    [&](const Key &k, Out *o) { return call.baseline(dbc, k, o); });
}

// Side of BM_StoreRatio.
enum Side { kExport, kBaseline, kOwnConnection, kSides };

double Micros(Clock::duration d, double calls) {
    return std::chrono::duration<double, std::micro>(d).count() / calls;
}

void BM_StoreRatio(benchmark::State &state, Backend backend, const StoreCall *call) {
    std::string error;
    Home *home = UseHome(backend, &error);
    if (home == nullptr) return state.SkipWithError(error.c_str());
    if (!Agree(*home, *call)) return state.SkipWithError("the export and its baseline differ");
    auto out = std::make_unique<Out>();
    bool ok = true;
    auto exported = [&](const Key &k, Out *o) { return call->exported(k, o); };
    auto onOwn = [&](const Key &k, Out *o) { return call->baseline(home->conn.dbc(), k, o); };
    // The sides, in the order of Side: the export, the baseline on the
    // store's connection, and the baseline on the program's own connection.
    std::function<Clock::duration(std::size_t)> sides[kSides] = {
        [&](std::size_t next) { return RunRound(*home, next, out.get(), &ok, exported); },
        [&](std::size_t next) { return BaselineRound(*home, *call, next, out.get(), &ok); },
        [&](std::size_t next) { return RunRound(*home, next, out.get(), &ok, onOwn); },
    };
    // An untimed round of each side first: the first calls on a fresh
    // connection pay for the driver's and the server's first-use work.
    for (auto &side : sides) side(0);
    Clock::duration spent[kSides] = {};
    std::size_t next = 0;
    int first = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSides; ++i) {
            const int side = (first + i) % kSides;
            spent[side] += sides[side](next);
        }
        first = (first + 1) % kSides;
        next += kRound;
    }
    if (!ok) return state.SkipWithError("a call failed");
    const double calls = static_cast<double>(state.iterations()) * kRound;
    state.counters["export_us"] = Micros(spent[kExport], calls);
    state.counters["baseline_us"] = Micros(spent[kBaseline], calls);
    state.counters["own_conn_us"] = Micros(spent[kOwnConnection], calls);
    state.counters["ratio"] = Micros(spent[kExport], 1) / Micros(spent[kBaseline], 1);
}

std::string BenchName(Backend backend, const StoreCall &call) {
    return std::string("BM_StoreRatio/") + qnt_test::BackendLabel(backend) + "/" + call.name;
}

// RegisterAll registers the SQLite benchmarks, and the PostgreSQL ones when
// QNT_TEST_PG names a server, and returns their goals.
std::vector<qnt_bench::Goal> RegisterAll() {
    std::vector<Backend> backends{Backend::kSqlite};
    if (!qnt_test::PostgresSettings().empty()) {
        backends.push_back(Backend::kPostgres);
    } else {
        std::fprintf(stderr, "store_bench: QNT_TEST_PG is not set; PostgreSQL not measured\n");
    }
    std::vector<qnt_bench::Goal> goals;
    for (Backend backend : backends) {
        for (const StoreCall &call : kCalls) {
            std::string name = BenchName(backend, call);
            benchmark::RegisterBenchmark(name.c_str(), BM_StoreRatio, backend, &call)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
            goals.push_back({std::string("QNT_") + call.name + " / open-connection statement, " +
                                 qnt_test::BackendLabel(backend),
                             name, kGoal});
        }
    }
    return goals;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qnt::test::UseBuiltModules();
    std::vector<qnt_bench::Goal> goals = RegisterAll();
    qnt_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_home.reset();
    qnt_bench::PrintSummary(reporter, goals);
    benchmark::Shutdown();
    return 0;
}
