// Archives as users run them, whole processes: our extraction and compression (mvk_zip_tool)
// beside unzip and zip -r -9 -q -y on the same trees; and gzip::Compress of 64 MiB beside zlib's
// own deflate with the same parameters, whose output must be byte-identical. Our extraction
// restores files, folders, links and modes but no times, so unzip runs with -DD (no timestamps
// restored) to do the same work.
#include <benchmark/benchmark.h>

#include <mvkfl/util/gzip.h>

#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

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

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Text that compresses like logs and documents do.
std::string Payload(size_t size, unsigned seed) {
  static const char* words[] = {"agent ", "telemetry ", "policy ", "registration ", "endpoint ", "status ", "\n"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += words[random() % 7];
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
    fs::remove(out);
    state.ResumeTiming();
    const int rc = ours ? Shell(std::string(MVK_ZIP_TOOL) + " compress '" + out.string() + "' '" + f.small.string() + "'")
                        : Shell("cd '" + Scratch().string() + "' && zip -r -9 -q -y '" + out.string() + "' small");
    if (rc != 0) state.SkipWithError("compression failed");
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<uint8_t> RawGzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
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
  if (mvkfl::util::gzip::Compress(input.data(), input.size()) != RawGzip(input))
    state.SkipWithError("the outputs differ");
  for (auto _ : state) {
    auto out = ours ? mvkfl::util::gzip::Compress(input.data(), input.size()) : RawGzip(input);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Extract, small, true, false)->Name("Ours/Extract2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, small, false, false)->Name("Raw/Extract2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, big, true, true)->Name("Ours/Extract256MiB")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, big, false, true)->Name("Raw/Extract256MiB")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress, small, true)->Name("Ours/Compress2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress, small, false)->Name("Raw/Compress2000Small")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gzip, big, true)->Name("Ours/Gzip64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gzip, big, false)->Name("Raw/Gzip64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
