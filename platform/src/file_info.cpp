/*
 * Translates POSIX results into Windows terms: an errno into an open error, a stat result into
 * attributes and a reparse tag, a timespec into a FILETIME. It also holds the parts of UniqueFd
 * that close descriptors.
 */
#include <win32/errors.h>
#include <win32/winnt.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "file_info.h"

namespace win32::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ProcFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

DWORD OpenErrorCode(int err, const std::string& path) {
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  if (err != ENOENT) return errno_to_win32(err);
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // "/a/b/" gives parent "/a", "/a" gives "/", and a bare "a" gives the current directory.
  if (slash == std::string::npos)
    parent = ".";
  else
    parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD AttributesOf(const struct stat& st, int dirfd, const char* name, DWORD* tag) {
  *tag = 0;
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_ARCHIVE;
  if (S_ISLNK(st.st_mode)) {
    *tag = IO_REPARSE_TAG_SYMLINK;
    struct stat target;
    // A link whose target cannot be read counts as a file.
    const bool dir = ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT | (dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
  }
  if (S_ISSOCK(st.st_mode)) {
    *tag = IO_REPARSE_TAG_AF_UNIX;
    return FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  }
  return FILE_ATTRIBUTE_DEVICE;
}

FILETIME ToFileTime(const struct timespec& ts) {
  // 100-ns ticks since 1601-01-01.
  const int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
  // Times before 1601 become 0 instead of wrapping to a huge unsigned value.
  const auto value = static_cast<uint64_t>(ticks < 0 ? 0 : ticks);
  return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

}  // namespace win32::detail
