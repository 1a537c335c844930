// The encrypted-file reader on any file: open (trailer, digest, cipher byte), read everything in
// odd sizes, start over once; failing only with the reader's own exceptions. An input that starts
// with "MUT" instead edits a valid file of this process's key (3-byte edits: offset, xor; xor 0
// cuts the file there): whatever reads to its end without a failure must be the original
// plaintext, or the file's own bytes read as a plain file.
#include <mvktest/temp_dir.h>
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/util/exception.h>

#include <unistd.h>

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

void CheckMutated(const uint8_t* data, size_t size) {
  const bool whole_block = size > 3 && (data[3] & 1) != 0;
  std::string file = ValidFile(whole_block);
  for (size_t at = 4, edits = 0; at + 3 <= size && edits < 16; at += 3, ++edits) {
    if (file.empty()) break;
    const size_t offset = (data[at] | (data[at + 1] << 8)) % file.size();
    if (data[at + 2] == 0) {
      file.resize(offset);
    } else {
      file[offset] = static_cast<char>(file[offset] ^ data[at + 2]);
    }
  }
  const std::string path = Folder() + "/input";
  WriteFile(path, file.data(), file.size());
  std::string out;
  try {
    mvkfl::storage::DecryptStream in(path);
    char buffer[61];
    for (int i = 0; i < 100000 && in; ++i) {
      in.read(buffer, sizeof(buffer));
      out.append(buffer, static_cast<size_t>(in.gcount()));
      if (in.gcount() == 0) break;
    }
  } catch (const mvkfl::util::Exception&) {
    return;
  } catch (const std::runtime_error&) {
    return;
  }
  if (out != Plaintext(whole_block ? 16 : 100) && out != file) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 3 && std::memcmp(data, "MUT", 3) == 0) {
    CheckMutated(data, size);
    return 0;
  }
  const std::string path = Folder() + "/input";
  WriteFile(path, data, size);
  try {
    mvkfl::storage::DecryptStream in(path);
    char buffer[777];
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t total = 0;
      for (int64_t step = 1; in && total <= size; step = step * 5 % 777 + 1) {
        in.read(buffer, step);
        if (in.gcount() < 0 || in.gcount() > step) std::abort();
        total += static_cast<uint64_t>(in.gcount());
        if (in.gcount() == 0) break;
      }
      // Never more plaintext than the file had bytes.
      if (total > size) std::abort();
      in.Reset();
    }
  } catch (const mvkfl::util::Exception&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
