// ratio_report.h - the summary a ratio benchmark program ends with.
//
// A ratio benchmark times our call and its baseline in alternating rounds
// of one loop and reports ours/baseline as the counter "ratio", so both
// sides see the same machine load. Run with --benchmark_repetitions=N, the
// median of the repetitions is what counts: RatioReporter prints the
// console report as usual and keeps, per benchmark, the counters and real
// time of its median run (or of its only run when not repeated), and the
// ratios of the single repetitions when they are reported (not with
// --benchmark_report_aggregates_only); PrintSummary then prints one line
// per goal, with the range of the repetitions.
#ifndef QNT_BENCH_RATIO_REPORT_H
#define QNT_BENCH_RATIO_REPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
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
  // "BM_Enumerate/1"): the median when repeated; 0 when the benchmark did
  // not run or failed.
  double Counter(const std::string &name, const std::string &counter) const {
      auto it = kept_.find(name);
      if (it == kept_.end()) return 0;
      auto c = it->second.counters.find(counter);
      return c == it->second.counters.end() ? 0 : c->second.value;
  }
  // The counter "ratio" of each repetition of |name| seen, in run order.
  std::vector<double> Repetitions(const std::string &name) const {
      auto it = repetitions_.find(name);
      return it == repetitions_.end() ? std::vector<double>{} : it->second;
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
      auto ratio = run.counters.find("ratio");
      if (run.run_type == Run::RT_Iteration && ratio != run.counters.end()) {
          repetitions_[NameOf(run)].push_back(ratio->second.value);
      }
  }
  // NameOf is the benchmark's name with its arguments, without the
  // suffixes of its options ("/real_time", "/repeats:5").
  static std::string NameOf(const Run &run) {
      const benchmark::BenchmarkName &n = run.run_name;
      return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
  }

  std::map<std::string, Run> kept_;
  std::map<std::string, std::vector<double>> repetitions_;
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

// RangeOf is ", repetitions 0.98-1.10" for two or more values, else "".
inline std::string RangeOf(const std::vector<double> &values) {
    if (values.size() < 2) return "";
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof(text), ", %zu repetitions %.2f-%.2f", values.size(), *low,
                  *high);
    return text;
}

// PrintSummary prints "label: 1.05x (goal at most 1.20x, met, 5 repetitions
// 0.98-1.10)" per goal, or that the benchmark did not run.
inline void PrintSummary(const RatioReporter &reporter, const std::vector<Goal> &goals) {
    std::cout.flush();  // the console report goes through std::cout
    std::printf("\nRatios (median of the repetitions):\n");
    for (const Goal &g : goals) {
        double ratio = 0;
        std::string range;
        if (g.baseline.empty()) {
            ratio = reporter.Counter(g.name, g.counter);
            if (g.counter == "ratio") range = RangeOf(reporter.Repetitions(g.name));
        } else if (reporter.Time(g.baseline) > 0) {
            ratio = reporter.Time(g.name) / reporter.Time(g.baseline);
        }
        if (ratio <= 0) {
            std::printf("  %-64s not run\n", g.label.c_str());
            continue;
        }
        std::printf("  %-64s %6.2fx (goal at most %.2fx, %s%s)\n", g.label.c_str(), ratio,
                    g.most, ratio <= g.most ? "met" : "NOT met", range.c_str());
    }
    std::fflush(stdout);
}

}  // namespace qnt_bench

#endif
