// The encrypted-file reader on any file: open (trailer, digest, cipher byte), read everything in
// odd sizes, start over once; failing only with the reader's own exceptions.
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/util/exception.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

std::string Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/mvkfuzz-enc-XXXXXX";
    std::string made = ::mkdtemp(name);
    std::filesystem::create_directory(made + "/state");
    ::setenv("MVK_PLATFORM_ROOT", (made + "/state").c_str(), 1);
    mvkfl::crypto::SetKeyStoragePath(made + "/key.bin");
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/input";
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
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
