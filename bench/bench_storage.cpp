// Encrypted files: EncryptStream and DecryptStream on a 256 MiB file beside a raw OpenSSL
// AES-256-GCM + MD5 loop that writes and reads the same bytes in the same layout. The first cipher
// of a process (key file, DPAPI and PBKDF2) is timed on its own. A 5-byte EncryptStream in a
// folder of 100,000 files is compared with the same write in an empty folder (its "Raw" side):
// finding the leftovers of killed writers must not cost a read of the folder.
#include <benchmark/benchmark.h>
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/storage/file_metadata.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times writing and reading one large encrypted file through the library's streams and through a
// plain OpenSSL loop, so that the two rates can be divided. Both sides take their plaintext and
// scratch folder from one lazily built Setup, which also sets the key path before a cipher exists.
// Each encrypt benchmark leaves its file in that folder, and the matching decrypt benchmark reads
// it or makes it first if it is absent. The raw writer and reader must agree on a key held only in
// memory and on byte offsets worked out by hand.
constexpr size_t kFileBytes = 256u << 20;
constexpr size_t kPiece = 64u << 10;

struct Setup {
  std::filesystem::path folder;
  std::vector<unsigned char> plain;
  Setup() {
    char pattern[] = "/tmp/mvk-bench-storage-XXXXXX";
    folder = ::mkdtemp(pattern);
    std::filesystem::create_directory(folder / "state");
    ::setenv("MVK_PLATFORM_ROOT", (folder / "state").c_str(), 1);
    // The key path has to be in place before the first cipher, because a path set after the key
    // was derived has no effect.
    mvkfl::crypto::SetKeyStoragePath((folder / "key.bin").string());
    plain.resize(kPiece);
    // The multiplier is odd, so the bytes run through all 256 values before repeating: 7, 138,
    // then 269 wrapped to 13.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 131 + 7);
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Built on the first call and destroyed at normal process exit, which removes the folder. Every
// benchmark calls this before its timing loop, so the setup is never timed.
Setup& Shared() {
  static Setup setup;
  return setup;
}

// The raw loop's own key, the same for its writing and its reading.
const unsigned char* RawKey() {
  static unsigned char key[32];
  // The static initializer draws the key once and later calls return the same bytes. A fresh draw
  // per call would make the tag check in Raw_decrypt fail.
  static const bool drawn = RAND_bytes(key, sizeof(key)) == 1;
  (void)drawn;
  return key;
}

void Bytes(benchmark::State& state) {
  // Items are bytes here, because the ratio reporter compares items per second and ignores a
  // benchmark that reports none.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void Ours_encrypt(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = (s.folder / "ours.enc").string();
  for (auto _ : state) {
    mvkfl::storage::EncryptStream out(path);
    // 256 MiB in 64 KiB pieces makes 4096 writes, the same split as in the raw loop.
    for (size_t done = 0; done < kFileBytes; done += kPiece)
      out.write(reinterpret_cast<const char*>(s.plain.data()), static_cast<int64_t>(kPiece));
    // Closing inside the iteration keeps the work at the end of the stream within the measured
    // time.
    out.close();
  }
  Bytes(state);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The same layout as EncryptStream writes: nonce, ciphertext, tag, MD5, marker, trailer.
void WriteRaw(const std::string& path, const std::vector<unsigned char>& plain) {
  const unsigned char* key = RawKey();
  std::vector<unsigned char> out(kPiece);
  FILE* file = std::fopen(path.c_str(), "wb");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof(nonce));
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  // The digest takes nonce, ciphertext and tag in file order, so a reader can hash that range
  // straight from the disk.
  EVP_DigestUpdate(md.get(), nonce, sizeof(nonce));
  std::fwrite(nonce, 1, sizeof(nonce), file);
  for (size_t done = 0; done < kFileBytes; done += kPiece) {
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(kPiece));
    // GCM works as a stream cipher, so n equals the piece length and no output is held back for
    // the final call.
    EVP_DigestUpdate(md.get(), out.data(), static_cast<size_t>(n));
    std::fwrite(out.data(), 1, static_cast<size_t>(n), file);
  }
  int n = 0;
  unsigned char tag[16];
  // GCM adds no bytes here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(ctx.get(), out.data(), &n);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_DigestUpdate(md.get(), tag, sizeof(tag));
  std::fwrite(tag, 1, sizeof(tag), file);
  unsigned char sum[16];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), sum, &length);
  std::fwrite(sum, 1, sizeof(sum), file);
  mvkfl::storage::FileMetadata trailer;
  trailer.digestType = 1;
  trailer.cipherType = 1;
  trailer.plaintextLength = kFileBytes;
  // The data range is 12 nonce bytes, the ciphertext and 16 tag bytes: 268435456 + 28 = 268435484.
  // The digest starts right after it, so its offset is the same number.
  trailer.dataLength = trailer.digestOffset = kFileBytes + 28;
  trailer.digestLength = 16;
  std::fwrite(mvkfl::storage::kFileMarker.data(), 1, 5, file);
  std::fwrite(trailer.Serialize().data(), 1, mvkfl::storage::FileMetadata::kSize, file);
  std::fclose(file);
}

void Raw_encrypt(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = (s.folder / "raw.enc").string();
  for (auto _ : state) WriteRaw(path, s.plain);
  Bytes(state);
}

void Ours_decrypt(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = (s.folder / "ours.enc").string();
  // Runs may be interleaved at random or filtered, so this one can come before Ours_encrypt. The
  // file is then made here, outside the timing.
  if (!std::filesystem::exists(path)) {
    mvkfl::storage::EncryptStream out(path);
    for (size_t done = 0; done < kFileBytes; done += kPiece)
      out.write(reinterpret_cast<const char*>(s.plain.data()), static_cast<int64_t>(kPiece));
  }
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    mvkfl::storage::DecryptStream in(path);
    size_t total = 0;
    while (in) {
      in.read(buffer.data(), static_cast<int64_t>(buffer.size()));
      // Adding the count after every read includes a short last piece, which also ends the loop.
      total += static_cast<size_t>(in.gcount());
    }
    if (total != kFileBytes) state.SkipWithError("short read");
  }
  Bytes(state);
}

// Reads the file twice as DecryptStream does: the digest over the data range, then decryption.
void Raw_decrypt(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = (s.folder / "raw.enc").string();
  const unsigned char* key = RawKey();
  if (!std::filesystem::exists(path)) WriteRaw(path, s.plain);
  std::vector<unsigned char> in(kPiece), out(kPiece);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
    // Covers nonce, ciphertext and tag, and stops before the stored digest.
    size_t left = kFileBytes + 28;
    while (left > 0) {
      const size_t got = std::fread(in.data(), 1, std::min(left, in.size()), file);
      // A file shorter than expected ends the loop here, since left would otherwise never reach
      // zero.
      if (got == 0) break;
      EVP_DigestUpdate(md.get(), in.data(), got);
      left -= got;
    }
    unsigned char sum[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), sum, &length);
    benchmark::DoNotOptimize(sum);

    // The second pass starts over at the nonce, which is needed before decryption can be set up.
    std::fseek(file, 0, SEEK_SET);
    unsigned char nonce[12];
    if (std::fread(nonce, 1, sizeof(nonce), file) != sizeof(nonce)) break;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce);
    // Only the ciphertext is counted, so the file position ends exactly at the tag.
    left = kFileBytes;
    while (left > 0) {
      const size_t got = std::fread(in.data(), 1, std::min(left, in.size()), file);
      if (got == 0) break;
      int n = 0;
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(got));
      benchmark::DoNotOptimize(out.data());
      left -= got;
    }
    // The tag is checked, as the stream's last call checks it.
    unsigned char tag[16];
    int n = 0;
    // The order matters: the tag is read, handed to the context, and then compared by the final
    // call, which fails on a mismatch.
    if (std::fread(tag, 1, sizeof(tag), file) != sizeof(tag) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data(), &n) != 1)
      state.SkipWithError("tag mismatch");
    std::fclose(file);
  }
  Bytes(state);
}

constexpr int kCrowd = 100000;

// A folder of 100,000 files and an empty one, made once for the run and removed with it.
struct Folders {
  std::filesystem::path crowded, empty;
  Folders() {
    crowded = Shared().folder / "crowded";
    empty = Shared().folder / "empty";
    std::filesystem::create_directory(crowded);
    std::filesystem::create_directory(empty);
    for (int i = 0; i < kCrowd; ++i) std::fclose(std::fopen((crowded / ("f" + std::to_string(i))).c_str(), "w"));
  }
};

Folders& SmallWriteFolders() {
  static Folders folders;
  return folders;
}

void SmallWrite(benchmark::State& state, const std::filesystem::path& folder) {
  mvkfl::crypto::detail::GetCipherKey();  // the key is derived before the timing
  const std::filesystem::path target = folder / "small.enc";
  for (auto _ : state) {
    mvkfl::storage::EncryptStream out(target);
    out.write("hello", 5);
    out.close();
    if (!out) state.SkipWithError("the write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Ours_small_write(benchmark::State& state) { SmallWrite(state, SmallWriteFolders().crowded); }
void Raw_small_write(benchmark::State& state) { SmallWrite(state, SmallWriteFolders().empty); }

// What the first cipher of a process pays once: the key file, DPAPI and 10,000 PBKDF2 rounds.
void First_cipher_key(benchmark::State& state) {
  // Called only for its side effect of setting the key path, and kept outside the loop so that the
  // folder setup is not timed.
  Shared();
  for (auto _ : state) benchmark::DoNotOptimize(mvkfl::crypto::detail::DeriveCipherKey());
}

}  // namespace

BENCHMARK(Ours_encrypt)->Name("Ours/encrypt_256MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Raw_encrypt)->Name("Raw/encrypt_256MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours_decrypt)->Name("Ours/decrypt_256MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Raw_decrypt)->Name("Raw/decrypt_256MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours_small_write)->Name("Ours/encrypt_5B_in_100000_file_folder")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Raw_small_write)->Name("Raw/encrypt_5B_in_100000_file_folder")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(First_cipher_key)->Name("First/cipher_key")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
