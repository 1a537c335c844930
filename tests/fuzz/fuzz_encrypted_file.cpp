// The encrypted-file reader on any file: open (trailer, digest, cipher byte), Size, read everything
// in odd sizes through the final tag check, start over once; failing only with the reader's own
// exceptions. What it opens must give the size the trailer states (the file's size when there is
// no encrypted trailer) and, for a plain file, the file's own bytes. An input that starts with
// "MUT" instead edits a valid file of this process's key (3-byte edits: offset, xor; xor 0 cuts the
// file there): whatever reads to its end without a failure must be the original plaintext, or the
// file's own bytes read as a plain file. With bit 1 of its fourth byte set, the edits stay inside
// the cipher stream and the file's MD5 is computed again, so only the tag can tell: any change must
// then fail the read, and no change must read back the plaintext.
#include <mvktest/temp_dir.h>

#include <mvkfl/crypto/cipher.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/util/exception.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The key file, the inputs and the state root, removed when the process exits.
std::string Folder() {
  static const mvktest::TempDir folder("mvkfuzz-enc", true);
  static const bool keyed = [] {
    mvkfl::crypto::SetKeyStoragePath(folder / "key.bin");
    return true;
  }();
  (void)keyed;
  return folder.path().string();
}

std::string Plaintext(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + 3);
  return text;
}

// A valid file of this process's key with 16 (one whole block) or 100 bytes of plaintext.
const std::string& ValidFile(bool whole_block) {
  static std::string files[2];
  std::string& file = files[whole_block ? 1 : 0];
  if (file.empty()) {
    const std::string path = Folder() + (whole_block ? "/valid16" : "/valid100");
    {
      mvkfl::storage::EncryptStream out(path);
      const std::string plain = Plaintext(whole_block ? 16 : 100);
      out.write(plain.data(), static_cast<int64_t>(plain.size()));
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    file = bytes.str();
  }
  return file;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
}

constexpr char kMarker[] = "MVK\x05\x06";

// The plaintext size the format gives a file: the trailer's plaintext length for cipher type 1,
// else (no marker in the last 279 bytes, or cipher type 0) the file's size.
uint64_t FormatSize(const std::string& file, bool& plain) {
  const size_t window = std::min<size_t>(file.size(), 279);
  const size_t found = file.find(std::string(kMarker, 5), file.size() - window);
  // The trailer as a reader starts it: magic 0x02014B56, version 1, everything else 0.
  unsigned char trailer[48] = {0x56, 0x4B, 0x01, 0x02, 1};
  if (found != std::string::npos) {
    const size_t from = found + 5;
    std::memcpy(trailer, file.data() + from, std::min<size_t>(48, file.size() - from));
  }
  plain = trailer[7] == 0;
  if (plain) return file.size();
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = length << 8 | trailer[8 + i];
  return length;
}

// Reads the whole file as the caller would; throws what the reader throws.
std::string ReadWhole(mvkfl::storage::DecryptStream& in, size_t bound) {
  std::string out;
  char buffer[61];
  while (in && out.size() <= bound) {
    in.read(buffer, sizeof(buffer));
    out.append(buffer, static_cast<size_t>(in.gcount()));
    if (in.gcount() == 0) break;
  }
  return out;
}

std::string Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void CheckMutated(const uint8_t* data, size_t size) {
  const bool whole_block = size > 3 && (data[3] & 1) != 0;
  const bool sealed = size > 3 && (data[3] & 2) != 0;
  const std::string plaintext = Plaintext(whole_block ? 16 : 100);
  const std::string original = ValidFile(whole_block);
  std::string file = original;
  // The cipher stream: nonce, ciphertext, tag; its MD5 follows.
  const size_t stream = 28 + plaintext.size();
  for (size_t at = 4, edits = 0; at + 3 <= size && edits < 16; at += 3, ++edits) {
    if (file.empty()) break;
    const size_t offset = (data[at] | (data[at + 1] << 8)) % (sealed ? stream : file.size());
    if (data[at + 2] == 0) {
      if (!sealed) file.resize(offset);
    } else {
      file[offset] = static_cast<char>(file[offset] ^ data[at + 2]);
    }
  }
  if (sealed) file.replace(stream, 16, Md5(file.substr(0, stream)));
  const std::string path = Folder() + "/input";
  WriteFile(path, file.data(), file.size());
  std::string out;
  try {
    mvkfl::storage::DecryptStream in(path);
    bool plain = false;
    if (in.Size() != FormatSize(file, plain)) std::abort();
    out = ReadWhole(in, 1 << 20);
  } catch (const mvkfl::util::Exception&) {
    // The digest was made right: only the tag may refuse a sealed file.
    if (sealed) std::abort();
    return;
  } catch (const std::runtime_error&) {
    if (sealed && file == original) std::abort();
    return;
  }
  if (sealed && (file != original || out != plaintext)) std::abort();
  if (out != plaintext && out != file) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 3 && std::memcmp(data, "MUT", 3) == 0) {
    CheckMutated(data, size);
    return 0;
  }
  const std::string path = Folder() + "/input";
  WriteFile(path, data, size);
  const std::string file(reinterpret_cast<const char*>(data), size);
  try {
    mvkfl::storage::DecryptStream in(path);
    bool plain = false;
    if (in.Size() != FormatSize(file, plain)) std::abort();
    char buffer[777];
    for (int pass = 0; pass < 2; ++pass) {
      std::string out;
      for (int64_t step = 1; in && out.size() <= size; step = step * 5 % 777 + 1) {
        in.read(buffer, step);
        if (in.gcount() < 0 || in.gcount() > step) std::abort();
        out.append(buffer, static_cast<size_t>(in.gcount()));
        if (in.gcount() == 0) break;
      }
      // Never more plaintext than the file had bytes; a plain file is its own bytes.
      if (out.size() > size) std::abort();
      if (plain && out != file) std::abort();
      in.Reset();
    }
  } catch (const mvkfl::util::Exception&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
