// UTF-8 validation throughput beside a memchr scan of the same buffer: the fastest single pass
// over these bytes that the C library offers. The 1 MiB buffer stays in the processor's caches
// from one iteration to the next, so both sides run at cache speed; neither figure is the
// memory's bandwidth.
#include <benchmark/benchmark.h>
#include <mvk/string/utf.h>

#include <cstring>
#include <string>

#include "ratio_reporter.h"

namespace {

std::string Ascii() { return std::string(1 << 20, 'a'); }

std::string Mixed() {
  std::string s;
  while (s.size() < (1u << 20)) s += "plain text, caf\xC3\xA9, \xE2\x82\xAC 12, \xF0\x9F\x98\x80 ok. ";
  return s;
}

// Items are bytes, so the reporter's ratio is validation speed over memchr's scan speed.
void Validate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(mvk::string::IsValidUtf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Memchr(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), 0, text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// About one byte in a hundred is part of a multi-byte sequence, as in most real text.
std::string Sparse() {
  std::string s;
  while (s.size() < (1u << 20)) s += std::string(97, 'a') + "\xC3\xA9 ";
  return s;
}

const std::string kAscii = Ascii();
const std::string kSparse = Sparse();
const std::string kMixed = Mixed();

}  // namespace

BENCHMARK_CAPTURE(Validate, ascii, kAscii)->Name("Ours/ascii");
BENCHMARK_CAPTURE(Memchr, ascii, kAscii)->Name("Raw/ascii");
BENCHMARK_CAPTURE(Validate, sparse, kSparse)->Name("Ours/mixed1percent");
BENCHMARK_CAPTURE(Memchr, sparse, kSparse)->Name("Raw/mixed1percent");
BENCHMARK_CAPTURE(Validate, mixed, kMixed)->Name("Ours/mixed");
BENCHMARK_CAPTURE(Memchr, mixed, kMixed)->Name("Raw/mixed");

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
