// Reads a file written by EncryptStream, or any file without its trailer as plain bytes.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace mvkfl::storage {

// The constructor checks the trailer, the digest and the cipher byte, and throws
// mvkfl::util::Exception when one is not sound; a wrong tag throws from read at the end.
class MVKFL_API DecryptStream {
 public:
  explicit DecryptStream(const std::string& file);
  explicit DecryptStream(const std::filesystem::path& file);
  ~DecryptStream();
  DecryptStream(const DecryptStream&) = delete;
  DecryptStream& operator=(const DecryptStream&) = delete;

  // Fills up to n bytes of plaintext; gcount tells how many.
  DecryptStream& read(char* buffer, int64_t n);
  int64_t gcount() const;
  uint64_t Size() const;
  void Reset();
  void close();
  bool is_open() const;
  explicit operator bool() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mvkfl::storage
