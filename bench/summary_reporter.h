// A console reporter that also keeps one counter of every iteration run by
// benchmark name, so that a benchmark's main can print ratios between runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto value = run.counters.find(counter_);
      if (value != run.counters.end()) rates[run.benchmark_name()] = value->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> rates;

 private:
  std::string counter_;
};
