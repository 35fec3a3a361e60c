#pragma once

// Google Benchmark's console table, keeping each run's real seconds per
// iteration and its counters so that a benchmark program can print its
// figures against their goals afterwards.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  KeepingReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        seconds[run.run_name.function_name][run.run_name.args] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
        for (const auto& [counter, value] : run.counters) {
          counters[run.run_name.function_name][counter][run.run_name.args] = value.value;
        }
      }
    }
  }
  // Function name → arguments ("" when none) → seconds per iteration.
  std::map<std::string, std::map<std::string, double>> seconds;
  // Function name → counter name → arguments → value.
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> counters;
};

}  // namespace bench
