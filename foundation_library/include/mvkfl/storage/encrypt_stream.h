// Writes a file encrypted and authenticated with the cipher and checked with an MD5 digest:
// nonce, ciphertext, tag, digest, marker, trailer.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace mvkfl::storage {

// The file is built under a name of its own beside the target and takes the target's name when
// it is finished, so the target holds either its old content or the whole new file.
class MVKFL_API EncryptStream {
 public:
  explicit EncryptStream(const std::string& file);
  explicit EncryptStream(const std::filesystem::path& file);
  ~EncryptStream();
  EncryptStream(const EncryptStream&) = delete;
  EncryptStream& operator=(const EncryptStream&) = delete;

  EncryptStream& write(const char* data, int64_t n);
  // Finishes the file (cipher end, digest, marker, trailer); a stream never written leaves an
  // empty file.
  void close();
  bool is_open() const;
  explicit operator bool() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mvkfl::storage
