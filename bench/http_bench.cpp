// Download of a 1 MiB body from the loopback test server: HttpGetBody
// against the curl program fetching the same URL in the same run. curl is
// started per iteration with posix_spawn (output to /dev/null) and waited
// for, so its time includes starting a process, as a caller that shells
// out to it would pay. Both run on wall-clock time; the printed ratio is
// ours/curl per download (goal: at most 1.5). A third run starts curl
// without downloading, and a second ratio leaves that start-up out.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/http_server.h"

extern char **environ;

namespace {

constexpr std::size_t kBody = 1 << 20;

// Server is the one loopback server of the run, serving /body.
qnt::test::LoopbackHttpServer &Server() {
    static auto *server = [] {
        auto *s = new qnt::test::LoopbackHttpServer();
        std::mt19937 rng(1);
        std::string body(kBody, '\0');
        for (auto &c : body) c = static_cast<char>(rng());
        s->Route("/body", qnt::test::LoopbackHttpServer::OkResponse(body));
        return s;
    }();
    return *server;
}

void BM_HttpGetBody(benchmark::State &state) {
    const std::string url = Server().Url("/body");
    std::vector<unsigned char> body;
    for (auto _ : state) {
        int rc = qnt::HttpGetBody(url.c_str(), "", 0, "", "", 2 * kBody, &body);
        if (rc != 0 || body.size() != kBody) {
            state.SkipWithError("download failed");
            break;
        }
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(state.iterations() * kBody);
}

// RunCurl runs curl with |args| (output to /dev/null); true when curl
// exits 0.
bool RunCurl(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), "curl");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Curl(benchmark::State &state) {
    const std::string url = Server().Url("/body");
    for (auto _ : state) {
        if (!RunCurl({"-sf", "-o", "/dev/null", url})) {
            state.SkipWithError("curl failed (is it installed?)");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBody);
}

// What starting curl costs without a download, to tell its transfer time
// from its start-up in the report.
void BM_CurlStartOnly(benchmark::State &state) {
    for (auto _ : state) {
        if (!RunCurl({"--version"})) {
            state.SkipWithError("curl failed (is it installed?)");
            break;
        }
    }
}

BENCHMARK(BM_HttpGetBody)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlStartOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the time per download of ours against curl after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (!r.error_occurred && r.iterations > 0)
                seconds_[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double ours = Seconds("BM_HttpGetBody/real_time");
        double curl = Seconds("BM_Curl/real_time");
        double start = Seconds("BM_CurlStartOnly/real_time");
        if (ours > 0 && curl > 0) {
            std::printf("1 MiB download: ours/curl = %.2f (%.3f ms vs %.3f ms; goal <= 1.5)\n",
                        ours / curl, ours * 1e3, curl * 1e3);
        }
        if (ours > 0 && curl > start && start > 0) {
            std::printf("without curl's start-up (%.3f ms): ours/curl = %.2f\n", start * 1e3,
                        ours / (curl - start));
        }
    }

private:
    double Seconds(const std::string &name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
