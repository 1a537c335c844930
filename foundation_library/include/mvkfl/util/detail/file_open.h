// Opening a file that is meant to be regular, and reading or writing a descriptor whole.
#pragma once

#include <mvkfl/export.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <streambuf>
#include <string>
#include <vector>

namespace mvkfl::util::detail {

// Owns one descriptor and closes it.
class MVKFL_API UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, going on after interruptions and short writes. False with errno set
// when the descriptor refused some of them (ENOSPC for a write that made no progress).
MVKFL_API bool WriteAll(int fd, const void* data, size_t size);

// Reads until `size` bytes are in or the file ends, going on after interruptions and short reads.
// The number of bytes read, or -1 with errno set.
MVKFL_API ssize_t ReadAll(int fd, void* data, size_t size);

// A buffered output stream buffer over a descriptor it does not own: every write goes through
// WriteAll, and a failed one fails the stream.
class MVKFL_API DescriptorWriter : public std::streambuf {
 public:
  explicit DescriptorWriter(int fd, size_t buffer = 64 * 1024);
  ~DescriptorWriter() override;
  DescriptorWriter(const DescriptorWriter&) = delete;
  DescriptorWriter& operator=(const DescriptorWriter&) = delete;
  // Writes out what is buffered; false when the descriptor refused it (errno set).
  bool Flush();
  uint64_t Written() const { return written_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;

 private:
  int fd_;
  std::vector<char> buffer_;
  uint64_t written_ = 0;  // bytes taken, buffered ones included
  bool failed_ = false;
};

// What may stand at a name opened as an existing file.
enum class Accept {
  kRegular,           // a regular file only
  kRegularOrDevice,   // also a character or block device named directly (the name is no link)
};

struct Opened {
  UniqueFd fd;
  struct stat st {};
  int error = 0;        // errno of the failure; 0 when open
  std::string problem;  // the failure as text, naming the path
  explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens an existing file without following a link at its name and without blocking (a FIFO
// opens at once), then decides by the descriptor: a FIFO, socket or (unless accepted) device is
// refused with ENXIO or ENODEV and a text naming the path. `flags` are the access flags (and
// O_APPEND, O_NOCTTY); O_CREAT and O_TRUNC are refused. The descriptor is blocking again when
// returned. `folder` is where a relative path starts.
MVKFL_API Opened OpenExisting(const std::filesystem::path& path, int flags, Accept accept = Accept::kRegular,
                              int folder = AT_FDCWD);

// "FIFO", "socket", "character device", ... for the text of a refusal.
MVKFL_API const char* KindOfFile(mode_t mode);

}  // namespace mvkfl::util::detail
