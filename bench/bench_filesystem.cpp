// hostkit's recursive walk and tree deletion on a tree of 100,000 entries, beside the raw calls
// that do the same work: the walk reports each entry's attributes, so its raw side reads each
// directory with readdir and stats each entry with fstatat; the deletion is beside
// std::filesystem::remove_all. Each benchmark times both in every iteration, in turns (one first
// in even iterations, the other in odd ones), so that neither always finds the caches warmed by
// the other; "ratio" is hostkit's time over the raw side's.
#include "scratch.h"

#include <benchmark/benchmark.h>
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/recursive_directory_iterator.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 999;  // with the directories: 100,000 entries

// One scratch folder per run, removed however the run ends.
const sfs::path& Scratch() {
  static const sfs::path made = [] {
    char pattern[] = "/tmp/mvk-bench-fs-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    setenv("MVK_PLATFORM_ROOT", pattern, 1);
    return sfs::path(pattern);
  }();
  static mvkbench::Leftovers leftovers(made);
  return made;
}

// The entries beneath the directory open as dir (which it closes), each stated without following
// a link, directories entered: what a walk that reports every entry's attributes must do.
size_t RawWalk(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return 0;
  }
  size_t entries = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++entries;
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) entries += RawWalk(child);
    }
  }
  ::closedir(stream);
  return entries;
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

void Report(benchmark::State& state, double hostkit, double raw) {
  state.counters["hostkit_s"] = benchmark::Counter(hostkit, benchmark::Counter::kAvgIterations);
  state.counters["raw_s"] = benchmark::Counter(raw, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = raw > 0 ? hostkit / raw : 0;
}

// Runs ours and raw in the iteration's order; their seconds.
template <typename Ours, typename Raw>
std::pair<double, double> InTurns(benchmark::IterationCount iteration, const Ours& ours, const Raw& raw) {
  double h = 0, r = 0;
  const auto time = [](const auto& side) {
    const auto start = Clock::now();
    side();
    return Seconds(start);
  };
  if (iteration % 2 == 0) {
    h = time(ours);
    r = time(raw);
  } else {
    r = time(raw);
    h = time(ours);
  }
  return {h, r};
}

void RecursiveIteration(benchmark::State& state) {
  const sfs::path tree = Scratch() / "tree";
  BuildTree(tree);
  const mvk::filesystem::path root(tree.string());
  double hostkit = 0, raw = 0;
  benchmark::IterationCount iteration = 0;
  for (auto _ : state) {
    size_t a = 0, b = 0;
    const auto [h, r] = InTurns(
        iteration++,
        [&] {
          for (mvk::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) ++a;
        },
        [&] { b = RawWalk(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
    hostkit += h;
    raw += r;
    if (a != b) state.SkipWithError("the two walks saw different trees");
    benchmark::DoNotOptimize(a + b);
    state.SetIterationTime(h);
  }
  Report(state, hostkit, raw);
  sfs::remove_all(tree);
}

void DeleteAll(benchmark::State& state) {
  const sfs::path a = Scratch() / "a", b = Scratch() / "b";
  double hostkit = 0, raw = 0;
  benchmark::IterationCount iteration = 0;
  for (auto _ : state) {
    BuildTree(a);
    BuildTree(b);
    const auto [h, r] = InTurns(
        iteration++, [&] { mvk::filesystem::DeleteAll(mvk::filesystem::path(a.string())); },
        [&] { sfs::remove_all(b); });
    hostkit += h;
    raw += r;
    state.SetIterationTime(h);
  }
  Report(state, hostkit, raw);
}

}  // namespace

// The iteration counts are fixed because manual time leaves out the building of trees: the library
// could not see that cost when choosing a count. Two DeleteAll iterations already create four
// trees, about 400,000 entries.
BENCHMARK(RecursiveIteration)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(DeleteAll)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

BENCHMARK_MAIN();
