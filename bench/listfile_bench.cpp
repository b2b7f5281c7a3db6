// listfile_bench.cpp - certificate list files of 10,000 certificates:
// exporting the table and importing the file, each against the same
// number of single inserts (QNT_InsertCertAndKey), with the peak memory.
//
// One round, in one loop so all three see the same machine load: the
// tables are emptied and 10,000 certificates with their key rows are
// inserted one call each (the baseline; it also fills the table), the
// table is exported to a 2.0 list file, the tables are emptied again and
// the file is imported. Counters: the time of each step in milliseconds,
// "ratio" (import / single inserts), "export_ratio" (export / single
// inserts) and "peak_rss_mb", the process's peak resident size after the
// round (the export holds the whole text and its cipher text at once).
//
// The rows count can be lowered for a quick look with QNT_BENCH_LIST_ROWS.
// SQLite only: the insert path is the same on PostgreSQL, and the program
// is about the list file's own cost over it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qnt.h"
#include "ratio_report.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

std::unique_ptr<qnt_test::TestDatabase> g_db;
std::string g_pem;
int g_rows = 10000;
const char kPassword[] = "bench-pw";
// A protected key text of the usual length (about 1.7 KB of base64).
const std::string kKeyText(1700, 'K');

double Millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool EmptyTables() { return g_db->Exec("delete from CertTbl") && g_db->Exec("delete from SKTbl"); }

// InsertSingly inserts g_rows certificates with their keys, one call each.
bool InsertSingly() {
    for (int i = 0; i < g_rows; ++i) {
        const std::string uid = "LIST" + std::to_string(100000 + i);
        const std::string path = "slot" + std::to_string(i % 7);
        if (QNT_InsertCertAndKey(uid.c_str(), "Bench User", "bench@example.com", g_pem.c_str(),
                                 kKeyText.c_str(), "0", path.c_str(), 0) != 0)
            return false;
    }
    return true;
}

double PeakRssMb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ListFileRatio(benchmark::State &state) {
    const std::string file = g_db->home().Path("bench.lst");
    double singles = 0, exported = 0, imported = 0;
    for (auto _ : state) {
        if (!EmptyTables()) return state.SkipWithError("cannot empty the tables");
        auto t0 = std::chrono::steady_clock::now();
        if (!InsertSingly()) return state.SkipWithError("single insert failed");
        auto t1 = std::chrono::steady_clock::now();
        if (QNT_ExportCertAll(file.c_str(), kPassword) != 0)
            return state.SkipWithError("export failed");
        auto t2 = std::chrono::steady_clock::now();
        if (!EmptyTables()) return state.SkipWithError("cannot empty the tables");
        auto t3 = std::chrono::steady_clock::now();
        if (QNT_ImportCertAll(file.c_str(), kPassword, 0) != 0)
            return state.SkipWithError("import failed");
        auto t4 = std::chrono::steady_clock::now();
        if (g_db->QueryInt("select count(*) from CertTbl") != g_rows)
            return state.SkipWithError("the import lost rows");
        singles += Millis(t1 - t0);
        exported += Millis(t2 - t1);
        imported += Millis(t4 - t3);
    }
    state.counters["singles_ms"] = singles / state.iterations();
    state.counters["export_ms"] = exported / state.iterations();
    state.counters["import_ms"] = imported / state.iterations();
    state.counters["ratio"] = imported / singles;
    state.counters["export_ratio"] = exported / singles;
    state.counters["peak_rss_mb"] = PeakRssMb();
}
BENCHMARK(BM_ListFileRatio)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Prepare makes the home: the test authority's issuers recorded (so each
// insert finds its chain in the table) and no directory to ask.
bool Prepare(std::string *error) {
    g_db = qnt_test::TestDatabase::Create(qnt_test::Backend::kSqlite, error);
    if (!g_db) return false;
    g_db->home().WriteFile("SolvantaQNTConfig.ini",
                           "[Solvanta CertMgr]\nDirectoryDefaultServer=127.0.0.1:1\n");
    const qnt::test::TestCa &ca = qnt::test::GetTestCa();
    if (!ca.ok()) return *error = "no test authority", false;
    g_pem = ca.B64("user-sign");
    int root = 0, inter = 0;
    if (QNT_InitEnvironment() != 0) return *error = "no engine", false;
    if (QNT_AddChainCert(ca.B64("root").c_str(), "QNT Test Root", "R", 0, &root) != 0 ||
        QNT_AddChainCert(ca.B64("inter").c_str(), "QNT Test Intermediate", "1001", root,
                         &inter) != 0)
        return *error = "cannot record the issuers", false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (const char *rows = std::getenv("QNT_BENCH_LIST_ROWS")) g_rows = std::atoi(rows);
    qnt::test::UseBuiltModules();
    std::string error;
    if (!Prepare(&error)) {
        std::fprintf(stderr, "listfile_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("listfile_bench: %d certificates with keys\n", g_rows);
    const std::vector<qnt_bench::Goal> goals{
        // The import is the same inserts plus deciphering and splitting the
        // file once: at most a tenth more.
        {"list file import / single inserts", "BM_ListFileRatio", 1.1},
        // The export reads the table in one query and writes one file.
        {"list file export / single inserts", "BM_ListFileRatio", 0.25, "", "export_ratio"},
    };
    qnt_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    QNT_ClearEnvironment();
    g_db.reset();
    qnt_bench::PrintSummary(reporter, goals);
    benchmark::Shutdown();
    return 0;
}
