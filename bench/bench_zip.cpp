// Archives as users run them, whole processes: our extraction and compression (mvk_zip_tool)
// beside unzip and zip -r -9 -q -y on the same trees; and gzip::Compress of 64 MiB beside zlib's
// own deflate with the same parameters, whose output must be byte-identical. Our extraction
// restores files, folders, links and modes but no times, so unzip runs with -DD (no timestamps
// restored) to do the same work. The Reader's listing of 1,000,000 zip64 entries beside a plain
// libzip program listing them, both as processes of the same tool: their peak memory (each
// process's own high-water mark of resident memory) is printed as a ratio at the end.
#include <benchmark/benchmark.h>

#include <mvkfl/util/gzip.h>

#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Scratch() {
  static const mvkbench::ScratchFolder folder("mvkbench-zip");
  return folder.path();
}

// Returns the wait status from system rather than a plain exit code, so only a comparison with
// zero is meaningful.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Text that compresses like logs and documents do.
std::string Payload(size_t size, unsigned seed) {
  static const char* words[] = {"agent ", "telemetry ", "policy ", "registration ", "endpoint ", "status ", "\n"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += words[random() % 7];
  // The loop can overshoot by part of a word, so the text is cut to the exact size.
  text.resize(size);
  return text;
}

// The two trees, each zipped once by the zip program.
struct Fixtures {
  fs::path small, big, smallZip, bigZip;
  Fixtures() {
    small = Scratch() / "small";
    for (int i = 0; i < 2000; ++i) {
      const fs::path file = small / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << Payload(2000, static_cast<unsigned>(i));
    }
    big = Scratch() / "big";
    fs::create_directories(big);
    std::ofstream(big / "big.bin") << Payload(size_t{256} << 20, 1);
    smallZip = Scratch() / "small.zip";
    bigZip = Scratch() / "big.zip";
    Shell("cd '" + Scratch().string() + "' && zip -r -9 -q -y small.zip small && zip -r -9 -q -y big.zip big");
  }
};

const Fixtures& TheFixtures() {
  static const Fixtures fixtures;
  return fixtures;
}

void Extract(benchmark::State& state, bool ours, bool big) {
  const Fixtures& f = TheFixtures();
  const std::string archive = (big ? f.bigZip : f.smallZip).string();
  const fs::path out = Scratch() / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    const int rc = ours ? Shell(std::string(MVK_ZIP_TOOL) + " extract '" + archive + "' '" + out.string() + "'")
                        : Shell("unzip -q -DD '" + archive + "' -d '" + out.string() + "'");
    if (rc != 0) state.SkipWithError("extraction failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void Compress(benchmark::State& state, bool ours) {
  const Fixtures& f = TheFixtures();
  const fs::path out = Scratch() / "out.zip";
  for (auto _ : state) {
    state.PauseTiming();
    // The zip program updates an archive that already exists, so a leftover file would change the
    // work being measured.
    fs::remove(out);
    state.ResumeTiming();
    const int rc = ours ? Shell(std::string(MVK_ZIP_TOOL) + " compress '" + out.string() + "' '" + f.small.string() + "'")
                        : Shell("cd '" + Scratch().string() + "' && zip -r -9 -q -y '" + out.string() + "' small");
    if (rc != 0) state.SkipWithError("compression failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// An archive of n empty stored entries with zip64 end records, written directly: a writer of
// zip files takes minutes for a million.
void WriteManyEntries(const fs::path& path, uint32_t n) {
  std::string out, directory;
  const auto u16 = [](std::string& s, uint32_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8 & 0xFF)); };
  const auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  const auto u64 = [&](std::string& s, uint64_t v) { u32(s, uint32_t(v)), u32(s, uint32_t(v >> 32)); };
  char name[32];
  for (uint32_t i = 0; i < n; ++i) {
    const int length = std::snprintf(name, sizeof(name), "d%02u/entry%07u.txt", i % 100, i);
    const auto offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
    u32(out, 0), u32(out, 0), u32(out, 0), u16(out, uint32_t(length)), u16(out, 0);
    out.append(name, size_t(length));
    u32(directory, 0x02014b50), u16(directory, 0x314), u16(directory, 20), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u16(directory, 0x21), u32(directory, 0), u32(directory, 0), u32(directory, 0);
    u16(directory, uint32_t(length)), u16(directory, 0), u16(directory, 0), u16(directory, 0), u16(directory, 0);
    u32(directory, 0100644u << 16), u32(directory, offset);
    directory.append(name, size_t(length));
  }
  const uint64_t at = out.size();
  out += directory;
  const uint64_t record = out.size();
  u32(out, 0x06064b50), u64(out, 44), u16(out, 45), u16(out, 45), u32(out, 0), u32(out, 0);
  u64(out, n), u64(out, n), u64(out, directory.size()), u64(out, at);
  u32(out, 0x07064b50), u32(out, 0), u64(out, record), u32(out, 1);
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, 0xFFFF), u16(out, 0xFFFF);
  u32(out, uint32_t(directory.size())), u32(out, uint32_t(at)), u16(out, 0);
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

const fs::path& ManyEntries() {
  static const fs::path path = [] {
    const fs::path p = Scratch() / "million.zip";
    WriteManyEntries(p, 1000000);
    return p;
  }();
  return path;
}

// The largest peak of the children run, by benchmark.
std::map<std::string, long>& Peaks() {
  static std::map<std::string, long> peaks;
  return peaks;
}

// Runs the tool and returns the peak resident size it reports in KiB, or -1.
long PeakOf(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, size_t(n));
  ::close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const size_t at = text.find("peak ");
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 5, nullptr, 10);
}

void List(benchmark::State& state, bool ours) {
  const std::string archive = ManyEntries().string();
  long peak = 0;
  for (auto _ : state) {
    const long kib = PeakOf({MVK_ZIP_TOOL, ours ? "list" : "raw-list", archive});
    if (kib < 0) {
      state.SkipWithError("listing failed");
      break;
    }
    peak = std::max(peak, kib);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  auto& slot = Peaks()[ours ? "ours" : "raw"];
  slot = std::max(slot, peak);
  state.SetItemsProcessed(state.iterations());
}

std::vector<uint8_t> RawGzip(const std::string& data) {
  z_stream z{};
  // A window setting of 31 is 15 + 16: a 32 KiB window with a gzip header and trailer instead of
  // the zlib ones.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The bound is taken after the parameters are set and covers the worst case, so a single deflate
  // call with Z_FINISH can complete the stream.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out is the space left unused: with a bound of 1000 and 300 left, 700 bytes are kept.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

const std::string& GzipInput() {
  static const std::string input = Payload(size_t{64} << 20, 9);
  return input;
}

void Gzip(benchmark::State& state, bool ours) {
  const std::string& input = GzipInput();
  // Compared once before timing. A difference marks the run as failed, because speeds for
  // different output would not be comparable.
  if (mvkfl::util::gzip::Compress(input.data(), input.size()) != RawGzip(input))
    state.SkipWithError("the outputs differ");
  for (auto _ : state) {
    auto out = ours ? mvkfl::util::gzip::Compress(input.data(), input.size()) : RawGzip(input);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are input bytes here, unlike the archive benchmarks, and both sides of the pair count
  // them the same way.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Extract, small, true, false)->Name("Ours/Extract2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, small, false, false)->Name("Raw/Extract2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, big, true, true)->Name("Ours/Extract256MiB")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, big, false, true)->Name("Raw/Extract256MiB")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress, small, true)->Name("Ours/Compress2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress, small, false)->Name("Raw/Compress2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(List, million, true)->Name("Ours/ListMillionZip64")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(List, million, false)->Name("Raw/ListMillionZip64")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gzip, big, true)->Name("Ours/Gzip64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gzip, big, false)->Name("Raw/Gzip64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const int rc = mvkbench::RunWithRatios(argc, argv);
  const auto& peaks = Peaks();
  if (peaks.count("ours") != 0 && peaks.count("raw") != 0 && peaks.at("raw") > 0)
    std::printf("\npeak memory (ours / raw, listing 1,000,000 zip64 entries): %ld KiB / %ld KiB = %.3f\n",
                peaks.at("ours"), peaks.at("raw"), static_cast<double>(peaks.at("ours")) / peaks.at("raw"));
  return rc;
}
