// Files and directories over POSIX descriptors.
#include <win32/errors.h>
#include <win32/fileapi.h>
#include <win32/handles.h>
#include <win32/handleapi.h>
#include <win32/io.h>
#include <win32/pathmap.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_info.h"
#include "namedpipe.h"
#include "security.h"

using win32::detail::OpenErrorCode;
using win32::detail::ProcFd;
using win32::detail::UniqueFd;

namespace {

// GENERIC_ALL is in both masks, so it opens for reading and writing; MAXIMUM_ALLOWED is only in
// this one, so alone it gives a read-only handle.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// An open file: the descriptor (O_PATH when the handle moves no data), the access it was
// opened with, and the path it was opened by (for a link's target).
class File final : public win32::HandleObject {
 public:
  File(UniqueFd fd, DWORD access, std::string path, bool regular)
      : fd(std::move(fd)), access(access), path(std::move(path)), regular(regular) {}
  bool CanRead() const { return (access & kReadRights) != 0; }
  bool CanWrite() const { return (access & kWriteRights) != 0; }
  // Owned for the life of the object. A caller that holds the shared_ptr from FindFile keeps it
  // open even if CloseHandle runs on another thread meanwhile.
  const UniqueFd fd;
  // The mask as the caller asked for it; CanRead and CanWrite test this, not the flags of the
  // descriptor.
  const DWORD access;
  const std::string path;
  // ReadFile goes on after a short read only when this is set.
  const bool regular;
};

// Sets the last error itself for an unknown handle or one of another type, so callers just return
// on null.
std::shared_ptr<File> FindFile(HANDLE handle) {
  auto file = win32::find_handle_as<File>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
BOOL FailErrno() {
  win32::set_last_error_from_errno(errno);
  return FALSE;
}

// The caller's descriptor, checked before anything is created.
bool ReadSecurity(LPSECURITY_ATTRIBUTES sa, win32::detail::Descriptor& d, bool& has) {
  // No attributes, or attributes without a descriptor, count as success with has false; creation
  // then uses the default mode.
  has = sa != nullptr && sa->lpSecurityDescriptor != nullptr;
  if (!has) return true;
  if (!win32::detail::ParseDescriptor(sa->lpSecurityDescriptor, d)) return false;
  // A descriptor with neither an owner nor a DACL has nothing to apply and is treated like none at
  // all.
  has = d.daclPresent || d.owner != nullptr;
  return true;
}

// Sets the owner first, then the DACL, and stops at the first failure. The code is returned rather
// than set as last error, because the caller first has to remove what it created.
DWORD ApplySecurity(int fd, const win32::detail::Descriptor& d) {
  if (d.owner != nullptr)
    if (DWORD code = win32::detail::ApplyOwner(fd, d.owner)) return code;
  if (d.daclPresent) return win32::detail::ApplyDacl(fd, d.dacl, d.daclProtected);
  return ERROR_SUCCESS;
}

int DataFlags(bool read, bool write, DWORD access) {
  // open() needs some access mode even when no data will move.
  if (!read && !write) return O_RDONLY;
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Append mode applies only if appending is the sole write right. FILE_APPEND_DATA alone gives
  // O_WRONLY | O_APPEND; together with GENERIC_WRITE the flag is left out and writes land at the
  // file position.
  if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) flags |= O_APPEND;
  return flags;
}

}  // namespace

namespace win32::detail {

// The caller owns the copy, and the handle stays valid. Both descriptors share one file position,
// so a seek through either moves the other. On failure the result is empty and the last error is
// set.
UniqueFd DuplicateFileDescriptor(HANDLE handle) {
  auto file = FindFile(handle);
  if (!file) return UniqueFd();
  UniqueFd copy(::fcntl(file->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) win32::set_last_error_from_errno(errno);
  return copy;
}

}  // namespace win32::detail

// Probes the name with O_PATH, checks what it found, then reopens that same object for data; a
// missing name is created with O_EXCL instead. The share mode is not looked at, so opens never
// conflict with one another.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (win32::detail::IsPipeName(lpFileName))
    return win32::detail::OpenPipeClient(lpFileName, dwDesiredAccess, lpSecurityAttributes, dwCreationDisposition,
                                         dwFlagsAndAttributes);
  // The range test relies on the dispositions being consecutive numbers. Overlapped I/O,
  // delete-on-close and templates are refused rather than silently ignored.
  if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwFlagsAndAttributes & (FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE)) != 0 || hTemplateFile != nullptr)
    return FailHandle(ERROR_INVALID_PARAMETER);
  const bool read = (dwDesiredAccess & kReadRights) != 0;
  const bool write = (dwDesiredAccess & kWriteRights) != 0;
  if (dwCreationDisposition == TRUNCATE_EXISTING && !write) return FailHandle(ERROR_INVALID_PARAMETER);
  const bool openLink = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  const bool backup = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool truncate = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
  const bool creates = dwCreationDisposition == CREATE_NEW || dwCreationDisposition == CREATE_ALWAYS ||
                       dwCreationDisposition == OPEN_ALWAYS;
  win32::detail::Descriptor security;
  bool hasSecurity = false;
  if (!ReadSecurity(lpSecurityAttributes, security, hasSecurity)) return INVALID_HANDLE_VALUE;
  std::string path;
  if (!win32::posix_path(lpFileName, path)) return INVALID_HANDLE_VALUE;

  // The name can appear or vanish between the probe and the creation. Each retry starts again from
  // the probe, and the bound keeps a name that keeps changing from holding the caller here
  // forever.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_PATH needs no permission on the file itself, does not block on a FIFO and does not trigger
    // a device's open. With O_NOFOLLOW it yields the link itself instead of failing.
    UniqueFd object(::open(path.c_str(), O_PATH | O_CLOEXEC | (openLink ? O_NOFOLLOW : 0)));
    if (object) {
      struct stat st;
      if (::fstat(object.get(), &st) != 0) return win32::set_last_error_from_errno(errno), INVALID_HANDLE_VALUE;
      // Tested before the kind of object, so CREATE_NEW reports an existing directory this way
      // too.
      if (dwCreationDisposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
      // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, and never with a disposition that
      // would truncate it.
      if (S_ISDIR(st.st_mode) && (!backup || truncate)) return FailHandle(ERROR_ACCESS_DENIED);
      // A socket is a reparse point that only FILE_FLAG_OPEN_REPARSE_POINT opens.
      if (S_ISSOCK(st.st_mode) && !openLink) return FailHandle(ERROR_CANT_ACCESS_FILE);
      UniqueFd fd = std::move(object);
      // Links and sockets cannot be reopened for data and keep the O_PATH descriptor, as does a
      // handle that asks for neither reading nor writing; that is enough for fstat. A directory is
      // reopened read-only even if write access was asked for, since open() refuses to write to
      // one.
      if ((read || write || truncate) && !S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // Reopen the object just checked, not whatever the name holds by now.
        const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY
                                              : DataFlags(read, write, dwDesiredAccess) | O_NOCTTY |
                                                    (truncate ? O_TRUNC : 0);
        // The probe did not test the requested access, so a file the caller may not read or write
        // fails here.
        UniqueFd data(::open(ProcFd(fd.get()).c_str(), flags | O_CLOEXEC));
        if (!data) return win32::set_last_error_from_errno(errno), INVALID_HANDLE_VALUE;
        fd = std::move(data);
      }
      // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file but still set
      // ERROR_ALREADY_EXISTS, which is how a caller tells opened from created. The last error is
      // set after insert_handle so that nothing overwrites it.
      const bool existed = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
      HANDLE h = win32::insert_handle(
          std::make_shared<File>(std::move(fd), dwDesiredAccess, path, S_ISREG(st.st_mode)));
      SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return h;
    }
    // Only a missing name goes on to creation. ENOENT also comes from a missing parent folder or a
    // dangling link, and the creation below then fails for those.
    if (errno != ENOENT || !creates) return FailHandle(OpenErrorCode(errno, path));

    // O_EXCL: a dangling link is never followed to create its target elsewhere.
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | DataFlags(read, write, dwDesiredAccess),
                       hasSecurity ? 0600 : 0666));
    if (!fd) {
      if (errno == EEXIST) {
        struct stat st;
        // A dangling link gives ENOENT to the probe but EEXIST to the creation, so each retry
        // would end the same way. It is refused at once.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
          return FailHandle(ERROR_ACCESS_DENIED);
        continue;  // made by someone else meanwhile: open it as existing
      }
      return FailHandle(OpenErrorCode(errno, path));
    }
    if (hasSecurity) {
      // The file was created with mode 0600, so other users cannot open it before its real rights
      // are set. If they cannot be set, the new file is removed and the call fails.
      if (DWORD code = ApplySecurity(fd.get(), security)) {
        ::unlink(path.c_str());
        return FailHandle(code);
      }
    }
    // O_CREAT with O_EXCL can only have made a regular file, so no fstat is needed.
    HANDLE h = win32::insert_handle(std::make_shared<File>(std::move(fd), dwDesiredAccess, path, true));
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  // Reached when every attempt found the name missing and then already taken.
  return FailHandle(ERROR_ACCESS_DENIED);
}

// Reads until the buffer is full or the file ends. End of file is success with a short or zero
// count: asking for 4096 bytes of a 100-byte file reads 100, then 0, and returns TRUE with 100.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  // Cleared before any check, so a call that fails early reports zero bytes.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  // A null buffer is accepted when zero bytes are asked for.
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (!file->CanRead()) return Fail(ERROR_ACCESS_DENIED);
  DWORD total = 0;
  while (total < nNumberOfBytesToRead) {
    const ssize_t n = ::read(file->fd.get(), static_cast<char*>(lpBuffer) + total, nNumberOfBytesToRead - total);
    if (n < 0) {
      // A signal interrupted the call before any data moved; try again.
      if (errno == EINTR) continue;
      // Bytes read before the error are still reported, as the file position has already moved
      // past them.
      if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = total;
      // A directory handle can hold a readable descriptor, but read() on it gives EISDIR.
      return errno == EISDIR ? Fail(ERROR_INVALID_FUNCTION) : FailErrno();
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
    if (!file->regular) break;  // pipes and devices deliver what they have
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = total;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  // Pipe ends are a different handle type that FindFile would reject, so they are looked for
  // first.
  if (auto pipe = win32::detail::FindPipeEnd(hFile))
    return win32::detail::WritePipe(*pipe, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  DWORD total = 0;
  // write() may take only part of the data, on a nearly full disk for example. The loop goes on
  // with the rest until all is written or a call fails.
  while (total < nNumberOfBytesToWrite) {
    const ssize_t n =
        ::write(file->fd.get(), static_cast<const char*>(lpBuffer) + total, nNumberOfBytesToWrite - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Tells the caller how much was written before the failure.
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = total;
      return FailErrno();
    }
    total += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = total;
  return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // Guards the table index below; the table relies on FILE_BEGIN, FILE_CURRENT and FILE_END being
  // 0, 1 and 2.
  if (dwMoveMethod > FILE_END) return Fail(ERROR_INVALID_PARAMETER);
  const off_t at = ::lseek(file->fd.get(), liDistanceToMove.QuadPart, kWhence[dwMoveMethod]);
  // The whence value is known to be valid, so EINVAL concerns the resulting offset: moving by -20
  // from position 10 fails here and leaves the position at 10.
  if (at < 0) return errno == EINVAL ? Fail(ERROR_NEGATIVE_SEEK) : FailErrno();
  if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = at;
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  if (lpFileSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(file->fd.get(), &st) != 0) return FailErrno();
  // Directories, links and devices report zero, whatever st_size holds for them.
  lpFileSize->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  // fsync() would accept a read-only descriptor, so the write right has to be checked here.
  if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  // Pipes and devices have nothing to force out.
  if (::fsync(file->fd.get()) != 0 && errno != EINVAL && errno != EROFS) return FailErrno();
  return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  if (lpFileInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(file->fd.get(), &st) != 0) return FailErrno();
  // Devices and FIFOs have no file information to give; directories, links and sockets go on.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return Fail(ERROR_INVALID_FUNCTION);
  DWORD tag;
  BY_HANDLE_FILE_INFORMATION& info = *lpFileInformation;
  // The attributes need the path as well as the stat data. The tag has no field in this structure
  // and is dropped.
  info.dwFileAttributes = win32::detail::AttributesOf(st, AT_FDCWD, file->path.c_str(), &tag);
  // st_ctim is the time of the last status change, so a chmod moves the reported creation time.
  info.ftCreationTime = win32::detail::ToFileTime(st.st_ctim);
  info.ftLastAccessTime = win32::detail::ToFileTime(st.st_atim);
  info.ftLastWriteTime = win32::detail::ToFileTime(st.st_mtim);
  info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  const auto size = static_cast<uint64_t>(S_ISREG(st.st_mode) ? st.st_size : 0);
  // Splits the 64-bit size into halves: 5 GiB is 0x140000000, giving 1 in the high part and
  // 0x40000000 in the low part.
  info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info.nFileSizeLow = static_cast<DWORD>(size);
  info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // The inode number, split like the size. Two handles refer to the same file when this and the
  // volume number agree.
  info.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  info.nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  std::string path;
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!win32::posix_path(lpFileName, path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // lstat, so a link is described itself and a dangling one still has attributes.
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastError(OpenErrorCode(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD tag;
  return win32::detail::AttributesOf(st, AT_FDCWD, path.c_str(), &tag);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  win32::detail::Descriptor security;
  bool hasSecurity = false;
  if (!ReadSecurity(lpSecurityAttributes, security, hasSecurity)) return FALSE;
  std::string path;
  if (!win32::posix_path(lpPathName, path)) return FALSE;
  // With a descriptor to apply, the directory stays private to its creator until the rights are
  // set; otherwise the umask narrows 0777 as usual.
  if (::mkdir(path.c_str(), hasSecurity ? 0700 : 0777) != 0)
    return Fail(errno == EEXIST                       ? ERROR_ALREADY_EXISTS
                : errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                      : win32::errno_to_win32(errno));
  if (hasSecurity) {
    // O_NOFOLLOW and O_DIRECTORY make sure the rights go to a real directory and not to the target
    // of a link now at that name.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Failing to open the new directory counts like failing to secure it: it is removed again and
    // the call fails.
    const DWORD code = fd ? ApplySecurity(fd.get(), security) : win32::errno_to_win32(errno);
    if (code != ERROR_SUCCESS) {
      ::rmdir(path.c_str());
      return Fail(code);
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!win32::posix_path(lpPathName, path)) return FALSE;
  if (::rmdir(path.c_str()) == 0) return TRUE;
  // Saved because the lstat and stat calls below overwrite errno, and the last return still needs
  // the first cause.
  const int err = errno;
  // POSIX lets rmdir() report a directory that is not empty with either code.
  if (err == ENOTEMPTY || err == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
  // Trailing slashes go first because lstat on "link/" would resolve the link; a lone "/" is kept.
  if (err == ENOTDIR) {
    // A link to a directory goes as a directory entry of its own; a file is not a directory.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st, target;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 &&
        S_ISDIR(target.st_mode)) {
      if (::unlink(path.c_str()) == 0) return TRUE;
      return FailErrno();
    }
    // The name exists but is no directory. If lstat fails as well, a parent in the path is at
    // fault and the saved error is reported.
    if (::lstat(path.c_str(), &st) == 0) return Fail(ERROR_DIRECTORY);
  }
  return Fail(OpenErrorCode(err, path));
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!win32::posix_path(lpFileName, path)) return FALSE;
  struct stat st, target;
  if (::lstat(path.c_str(), &st) != 0) return Fail(OpenErrorCode(errno, path));
  // Directories and links to them are left to RemoveDirectoryW. A dangling link passes, because
  // stat fails on it, and unlink then removes the link itself.
  if (S_ISDIR(st.st_mode) ||
      (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)))
    return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(path.c_str()) != 0) return Fail(OpenErrorCode(errno, path));
  return TRUE;
}

// Turns a file handle into a descriptor and takes the handle over: on success the handle is closed
// and the caller owns the descriptor, on failure the handle stays open. The flags are ignored.
int _open_osfhandle(intptr_t osfhandle, int) {
  auto* handle = reinterpret_cast<HANDLE>(osfhandle);
  UniqueFd fd = win32::detail::DuplicateFileDescriptor(handle);
  if (!fd) {
    errno = EBADF;
    return -1;
  }
  // The descriptor is a duplicate, so closing the handle does not close it.
  CloseHandle(handle);
  return fd.release();
}
