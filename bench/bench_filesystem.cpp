// hostkit's recursive walk and tree deletion beside std::filesystem on the same tree of 100,000
// entries. Each benchmark times both in every iteration; "ratio" is hostkit's time over std's.
#include <benchmark/benchmark.h>
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/recursive_directory_iterator.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 999;  // with the directories: 100,000 entries

// Makes a fresh folder and points MVK_PLATFORM_ROOT at it, replacing an earlier value. The pattern
// must be a writable array because mkdtemp fills in the X's in place; the returned path is a copy.
// The calling benchmark removes the folder.
sfs::path Scratch() {
  char pattern[] = "/tmp/mvk-bench-fs-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) std::abort();
  setenv("MVK_PLATFORM_ROOT", made, 1);
  return made;
}

void BuildTree(const sfs::path& root) {
  sfs::create_directories(root);
  for (int d = 0; d < kDirectories; ++d) {
    const sfs::path dir = root / ("dir" + std::to_string(d));
    sfs::create_directory(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      const int fd = ::open((dir / ("file" + std::to_string(f) + ".dat")).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Both times are sums over the iterations, and kAvgIterations divides them when they are printed.
// The ratio of the two sums needs no such division: 2.0 s and 1.0 s over 5 iterations show as 0.4,
// 0.2 and a ratio of 2.
void Report(benchmark::State& state, double hostkit, double standard) {
  state.counters["hostkit_s"] = benchmark::Counter(hostkit, benchmark::Counter::kAvgIterations);
  state.counters["std_s"] = benchmark::Counter(standard, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = standard > 0 ? hostkit / standard : 0;
}

// Walking changes nothing, so one tree built before the loop serves every iteration.
void RecursiveIteration(benchmark::State& state) {
  const sfs::path scratch = Scratch();
  const sfs::path tree = scratch / "tree";
  BuildTree(tree);
  const mvk::filesystem::path root(tree.string());
  double hostkit = 0, standard = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    size_t a = 0;
    for (mvk::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) ++a;
    const double h = Seconds(start);
    start = Clock::now();
    size_t b = 0;
    for (sfs::recursive_directory_iterator it(tree), end; it != end; ++it) ++b;
    standard += Seconds(start);
    hostkit += h;
    if (a != b) state.SkipWithError("the two walks saw different trees");
    benchmark::DoNotOptimize(a + b);
    // Only hostkit's walk is reported as the iteration's time; the standard walk shows up in the
    // counters alone.
    state.SetIterationTime(h);
  }
  Report(state, hostkit, standard);
  sfs::remove_all(scratch);
}

// Deleting uses up the trees, so each iteration builds two equal ones, both before the first clock
// starts.
void DeleteAll(benchmark::State& state) {
  const sfs::path scratch = Scratch();
  double hostkit = 0, standard = 0;
  for (auto _ : state) {
    BuildTree(scratch / "a");
    BuildTree(scratch / "b");
    auto start = Clock::now();
    mvk::filesystem::DeleteAll(mvk::filesystem::path((scratch / "a").string()));
    const double h = Seconds(start);
    start = Clock::now();
    sfs::remove_all(scratch / "b");
    const double s = Seconds(start);
    hostkit += h;
    standard += s;
    state.SetIterationTime(h);
  }
  Report(state, hostkit, standard);
  sfs::remove_all(scratch);
}

}  // namespace

// The iteration counts are fixed because manual time leaves out the building of trees: the library
// could not see that cost when choosing a count. Two DeleteAll iterations already create four
// trees, about 400,000 entries.
BENCHMARK(RecursiveIteration)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(DeleteAll)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

BENCHMARK_MAIN();
