// ratio_report.h - the summary a ratio benchmark program ends with.
//
// A ratio benchmark times our call and its baseline in alternating rounds
// of one loop and reports ours/baseline as the counter "ratio", so both
// sides see the same machine load. Run with --benchmark_repetitions=N, the
// median of the repetitions is what counts: RatioReporter prints the
// console report as usual and keeps, per benchmark, the counters and real
// time of its median run (or of its only run when not repeated);
// PrintSummary then prints one line per goal.
#ifndef QNT_BENCH_RATIO_REPORT_H
#define QNT_BENCH_RATIO_REPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qnt_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a program given its own reporter does not
  // get the --benchmark_color handling of the default one.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &run : runs) Keep(run);
  }

  // Counter |counter| of benchmark |name| ("BM_StoreRatio/sqlite/GetCertById",
  // "BM_Enumerate/1"):
  // the median when repeated; 0 when the benchmark did not run or failed.
  double Counter(const std::string &name, const std::string &counter) const {
      auto it = kept_.find(name);
      if (it == kept_.end()) return 0;
      auto c = it->second.counters.find(counter);
      return c == it->second.counters.end() ? 0 : c->second.value;
  }
  // Real time per iteration of |name| in the benchmark's unit; 0 as above.
  double Time(const std::string &name) const {
      auto it = kept_.find(name);
      return it == kept_.end() ? 0 : it->second.GetAdjustedRealTime();
  }

 private:
  // Keep stores a plain run, and a median over it: the aggregates of a
  // benchmark are reported after its repetitions.
  void Keep(const Run &run) {
      if (run.error_occurred) return;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") return;
      kept_[NameOf(run)] = run;
  }
  // NameOf is the benchmark's name with its arguments, without the
  // suffixes of its options ("/real_time", "/repeats:5").
  static std::string NameOf(const Run &run) {
      const benchmark::BenchmarkName &n = run.run_name;
      return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
  }

  std::map<std::string, Run> kept_;
};

// Goal: the benchmark |name|'s ratio (counter |counter|, or the real time of
// |name| over that of |baseline| when a baseline benchmark is named) is at
// most |most|.
struct Goal {
    std::string label;
    std::string name;
    double most;
    std::string baseline = "";
    std::string counter = "ratio";
};

// PrintSummary prints "label: 1.05x (goal at most 1.20x, met)" per goal,
// or that the benchmark did not run.
inline void PrintSummary(const RatioReporter &reporter, const std::vector<Goal> &goals) {
    std::printf("\nRatios (median of the repetitions):\n");
    for (const Goal &g : goals) {
        double ratio = 0;
        if (g.baseline.empty()) {
            ratio = reporter.Counter(g.name, g.counter);
        } else if (reporter.Time(g.baseline) > 0) {
            ratio = reporter.Time(g.name) / reporter.Time(g.baseline);
        }
        if (ratio <= 0) {
            std::printf("  %-64s not run\n", g.label.c_str());
            continue;
        }
        std::printf("  %-64s %6.2fx (goal at most %.2fx, %s)\n", g.label.c_str(), ratio,
                    g.most, ratio <= g.most ? "met" : "NOT met");
    }
    std::fflush(stdout);
}

}  // namespace qnt_bench

#endif
