// Bytes per second through mvkfl::crypto::Digest (one digest per message) beside OpenSSL's
// EVP_Digest, for MD5, SHA-1 and SHA-256 and a small and a large message.
#include <benchmark/benchmark.h>
#include <mvkfl/crypto/digest.h>
#include <openssl/evp.h>

#include "ratio_reporter.h"

#include <vector>

namespace {

using Algorithm = mvkfl::crypto::Digest::Algorithm;

// The digest object is made, fed and finalized inside the loop, so each iteration pays the full
// cost of one message, setup included, just as one EVP_Digest call does in Raw.
void Ours(benchmark::State& state, Algorithm algorithm) {
  // Filled once before timing starts, so the loop measures hashing and not the making of the
  // message.
  const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    mvkfl::crypto::Digest digest(algorithm);
    digest.Update(data);
    benchmark::DoNotOptimize(digest.Finalize());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same work: a fresh result buffer per message, as Finalize returns one.
void Raw(benchmark::State& state, const char* name) {
  const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  // The algorithm is fetched once, outside the loop, so its lookup does not count against each
  // message. The fetch hands over a reference that EVP_MD_free must give back after the loop.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  for (auto _ : state) {
    std::vector<unsigned char> out(size);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// The text after the slash pairs an Ours entry with its Raw one, so both must keep the same suffix
// and arguments. 64 << 10 is 65,536 bytes.
BENCHMARK_CAPTURE(Ours, md5, Algorithm::MD5)->Name("Ours/md5")->Arg(64)->Arg(64 << 10)->ArgName("bytes");
BENCHMARK_CAPTURE(Raw, md5, "MD5")->Name("Raw/md5")->Arg(64)->Arg(64 << 10)->ArgName("bytes");
BENCHMARK_CAPTURE(Ours, sha1, Algorithm::SHA1)->Name("Ours/sha1")->Arg(64)->Arg(64 << 10)->ArgName("bytes");
BENCHMARK_CAPTURE(Raw, sha1, "SHA1")->Name("Raw/sha1")->Arg(64)->Arg(64 << 10)->ArgName("bytes");
BENCHMARK_CAPTURE(Ours, sha256, Algorithm::SHA256)->Name("Ours/sha256")->Arg(64)->Arg(64 << 10)->ArgName("bytes");
BENCHMARK_CAPTURE(Raw, sha256, "SHA256")->Name("Raw/sha256")->Arg(64)->Arg(64 << 10)->ArgName("bytes");

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
