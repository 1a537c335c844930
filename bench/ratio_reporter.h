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

  // With repetitions only the medians compare; the spread rows are no ratios.
  void Finalize() override {
    ConsoleReporter::Finalize();
    bool medians = false;
    for (const auto& entry : rates_) medians = medians || EndsWith(entry.first, "_median");
    std::printf("\nratio (ours / raw, items per second%s):\n", medians ? ", medians" : "");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("Ours/", 0) != 0) continue;
      if (medians && !EndsWith(name, "_median")) continue;
      const auto raw = rates_.find("Raw/" + name.substr(5));
      if (raw == rates_.end() || raw->second == 0) continue;
      std::printf("  %-48s %8.3f\n", name.substr(5).c_str(), rate / raw->second);
    }
  }

 private:
  static bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
  std::map<std::string, double> rates_;
};

// Repetitions run interleaved (ours and raw in random turns), so that a change in the machine's
// speed during the run weighs on both sides of a ratio alike; a later flag on the command line
// overrides this.
inline int RunWithRatios(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace mvkbench
