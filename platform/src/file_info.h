// Internal helpers of the file calls: descriptors, error codes, attributes and times.
#pragma once

#include <win32/base.h>

#include <string>
#include <sys/stat.h>

namespace win32::detail {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// "/proc/self/fd/<fd>": reaches the object of an O_PATH descriptor for calls that take a path.
std::string ProcFd(int fd);

// The code Windows gives when a path cannot be opened: a missing last name is
// ERROR_FILE_NOT_FOUND, a missing or non-directory parent ERROR_PATH_NOT_FOUND.
DWORD OpenErrorCode(int err, const std::string& path);

// Windows attributes of an object found without following a link. A link's directory bit comes
// from its target, read through dirfd/name (following). *tag gets the reparse tag or 0.
DWORD AttributesOf(const struct stat& st, int dirfd, const char* name, DWORD* tag);

FILETIME ToFileTime(const struct timespec& ts);

// A duplicate of the descriptor behind a file handle; empty (last error set) for other handles.
UniqueFd DuplicateFileDescriptor(HANDLE handle);

}  // namespace win32::detail
