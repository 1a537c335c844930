// A console reporter that also prints, for each "Ours/..." benchmark, its items per second
// as a ratio of the matching "Raw/..." one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mvkbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio (ours / raw, items per second):\n");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("Ours/", 0) != 0) continue;
      const auto raw = rates_.find("Raw/" + name.substr(5));
      if (raw == rates_.end() || raw->second == 0) continue;
      std::printf("  %-48s %8.3f\n", name.substr(5).c_str(), rate / raw->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

inline int RunWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace mvkbench
