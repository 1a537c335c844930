// Bytes per second through mvkfl::crypto::Digest (MD5, one digest per message) beside OpenSSL's
// EVP_Digest, for a small and a large message.
#include <benchmark/benchmark.h>
#include <mvkfl/crypto/digest.h>
#include <openssl/evp.h>

#include "ratio_reporter.h"

#include <vector>

namespace {

void Ours_md5(benchmark::State& state) {
  const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    mvkfl::crypto::Digest digest(mvkfl::crypto::Digest::Algorithm::MD5);
    digest.Update(data);
    benchmark::DoNotOptimize(digest.Finalize());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Raw_md5(benchmark::State& state) {
  const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  for (auto _ : state) {
    std::vector<unsigned char> out(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(Ours_md5)->Name("Ours/md5")->Arg(64)->Arg(64 << 10)->ArgName("bytes");
BENCHMARK(Raw_md5)->Name("Raw/md5")->Arg(64)->Arg(64 << 10)->ArgName("bytes");

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
