// Copy and move over POSIX files.
#include <win32/errors.h>
#include <win32/pathmap.h>
#include <win32/winbase.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_info.h"

using win32::detail::OpenErrorCode;
using win32::detail::ProcFd;
using win32::detail::UniqueFd;

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool Paths(LPCWSTR a, LPCWSTR b, std::string& pa, std::string& pb) {
  if (a == nullptr || b == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return win32::posix_path(a, pa) && win32::posix_path(b, pb);
}

// Both descriptors are used at their own file offsets, which copy_file_range advances as well. If
// it stops being possible partway, the read and write loop carries on from the same place. On
// failure errno is left for the caller.
bool CopyData(int from, int to) {
  // copy_file_range shares extents where it can; plain reads and writes elsewhere.
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    // A call copies at most 1 GiB and may copy less, so the loop runs until 0 marks the end of the
    // source.
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the buffer: after 40000 of 65536 bytes, the next round writes
    // the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string from, to;
  if (!Paths(lpExistingFileName, lpNewFileName, from, to)) return FALSE;
  // O_PATH gets hold of the file without opening it for data, so a FIFO cannot block and a device
  // is not touched before the type check. Reopening through the descriptor then gives the very
  // file that was checked, even if the path has changed.
  UniqueFd source(::open(from.c_str(), O_PATH | O_CLOEXEC));
  struct stat st;
  if (!source) return Fail(OpenErrorCode(errno, from));
  if (::fstat(source.get(), &st) != 0) return Fail(win32::errno_to_win32(errno));
  if (S_ISSOCK(st.st_mode)) return Fail(ERROR_CANT_ACCESS_FILE);
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  UniqueFd in(::open(ProcFd(source.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(win32::errno_to_win32(errno));

  UniqueFd out;
  bool created = false;
  if (UniqueFd target(::open(to.c_str(), O_PATH | O_CLOEXEC)); target) {
    struct stat tt;
    if (bFailIfExists) return Fail(ERROR_FILE_EXISTS);
    if (::fstat(target.get(), &tt) != 0) return Fail(win32::errno_to_win32(errno));
    if (!S_ISREG(tt.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // The source holds the file open without write sharing on Windows: a copy onto itself fails
    // before anything is truncated.
    if (tt.st_dev == st.st_dev && tt.st_ino == st.st_ino) return Fail(ERROR_SHARING_VIOLATION);
    out = UniqueFd(::open(ProcFd(target.get()).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!out) return Fail(win32::errno_to_win32(errno));
  } else {
    if (errno != ENOENT) return Fail(OpenErrorCode(errno, to));
    // O_EXCL makes sure this call creates the file, which is what later allows it to be deleted on
    // failure. The mask keeps the permission bits and drops set-user-id and the like.
    out = UniqueFd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return Fail(errno == EEXIST ? ERROR_ACCESS_DENIED : OpenErrorCode(errno, to));
    created = true;
  }
  if (!CopyData(in.get(), out.get())) {
    // Read before unlink, which may overwrite errno. Only a file created here is removed; a target
    // that existed before stays.
    const DWORD code = win32::errno_to_win32(errno);
    if (created) ::unlink(to.c_str());
    return Fail(code);
  }
  // The times are set after the data, since writing would update the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if ((dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  std::string from, to;
  if (!Paths(lpExistingFileName, lpNewFileName, from, to)) return FALSE;
  struct stat fs, ts;
  // lstat looks at a symbolic link itself, which is also what the rename moves, so a dangling link
  // can be moved.
  if (::lstat(from.c_str(), &fs) != 0) return Fail(OpenErrorCode(errno, from));
  // Stays in force when no target was found: should one appear before the rename, the kernel
  // answers EEXIST instead of replacing it.
  unsigned flags = RENAME_NOREPLACE;
  if (::lstat(to.c_str(), &ts) == 0) {
    // Source and target being the same file is not a replacement, so moving a file onto its own
    // name succeeds without MOVEFILE_REPLACE_EXISTING.
    const bool same = fs.st_dev == ts.st_dev && fs.st_ino == ts.st_ino;
    if (!same) {
      if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
      // Windows replaces files only, never a directory, and never a file by a directory.
      if (S_ISDIR(ts.st_mode) || S_ISDIR(fs.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    }
    flags = 0;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
    // The source was found just above, so a missing component here normally means the target's
    // directory.
    if (err == ENOENT || err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    if (err == EISDIR || err == ENOTEMPTY) return Fail(ERROR_ACCESS_DENIED);
    return Fail(win32::errno_to_win32(err));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
