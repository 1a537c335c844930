// Log records per second through mvkfl::log beside a raw spdlog logger with the same rotating
// file sink and pattern: distinct records, all duplicates, and records filtered by severity.
#include <benchmark/benchmark.h>
#include <mvkfl/log/log.h>

#include "ratio_reporter.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

std::filesystem::path g_folder;
std::shared_ptr<spdlog::logger> g_raw;

// The raw side's %N: a fixed component, as cheap as a flag can be.
class FixedName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr char kName[] = "bench";
    dest.append(kName, kName + sizeof kName - 1);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<FixedName>(); }
};

void SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mvk-bench-log-XXXXXX").string();
  g_folder = ::mkdtemp(pattern.data());
  // The platform's systemd stand-in puts the process in a service unit, so the log adds no
  // console sink and both sides write only to their files.
  std::filesystem::create_directories(g_folder / "state" / "systemd");
  std::ofstream(g_folder / "state" / "systemd" / "cgroup") << "0::/system.slice/bench.service\n";
  ::setenv("MVK_PLATFORM_ROOT", (g_folder / "state").c_str(), 1);

  mvkfl::log::Initialize((g_folder / "ours.log").string(), nullptr);

  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((g_folder / "raw.log").string(), 52428800, 7, false);
  g_raw = std::make_shared<spdlog::logger>("raw", sink);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
  formatter->add_flag<FixedName>('N').set_pattern(
      R"({"time": "%Y-%m-%d %T.%e%z", "name": "%N", "level": "%l", "message": %v})");
  g_raw->set_formatter(std::move(formatter));
  g_raw->flush_on(spdlog::level::trace);
  g_raw->set_level(spdlog::level::info);
}

void TearDown() {
  g_raw.reset();
  mvkfl::log::Initialize("", nullptr);  // releases the file sink before the folder goes
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
}

std::string Distinct(int64_t i) { return "record number " + std::to_string(i) + " of the benchmark"; }

void Ours_distinct(benchmark::State& state) {
  int64_t i = state.thread_index() * 1000000000LL;
  for (auto _ : state) mvkfl::log::Write(mvkfl::log::Severity::Info, Distinct(i++));
  state.SetItemsProcessed(state.iterations());
}

void Raw_distinct(benchmark::State& state) {
  int64_t i = state.thread_index() * 1000000000LL;
  for (auto _ : state) g_raw->info("\"{}\"", Distinct(i++));
  state.SetItemsProcessed(state.iterations());
}

// Not like with like, and named so: our filter drops a repeated record, raw spdlog writes each one.
void Ours_duplicates(benchmark::State& state) {
  const std::string message = Distinct(0);
  for (auto _ : state) mvkfl::log::Write(mvkfl::log::Severity::Info, message);
  state.SetItemsProcessed(state.iterations());
}

void Raw_duplicates(benchmark::State& state) {
  const std::string message = Distinct(0);
  for (auto _ : state) g_raw->info("\"{}\"", message);
  state.SetItemsProcessed(state.iterations());
}

void Ours_filtered(benchmark::State& state) {
  const std::string message = Distinct(0);
  for (auto _ : state) mvkfl::log::Write(mvkfl::log::Severity::Debug, message);
  state.SetItemsProcessed(state.iterations());
}

void Raw_filtered(benchmark::State& state) {
  const std::string message = Distinct(0);
  for (auto _ : state) g_raw->debug("\"{}\"", message);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Ours_distinct)->Name("Ours/distinct")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Raw_distinct)->Name("Raw/distinct")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Ours_duplicates)->Name("Ours/duplicates_dropped_beside_written")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Raw_duplicates)->Name("Raw/duplicates_dropped_beside_written")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Ours_filtered)->Name("Ours/filtered")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Raw_filtered)->Name("Raw/filtered")->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
  SetUp();
  const int rc = mvkbench::RunWithRatios(argc, argv);
  TearDown();
  return rc;
}
