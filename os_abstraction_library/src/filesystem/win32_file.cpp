/*
 * Gives a Win32 file handle the behaviour of a stream: Open turns ios_base mode bits into access
 * rights and a creation rule, and the other methods work on the handle's single file pointer.
 * Reads, writes and seeks record their outcome in the fail and bad flags instead of throwing. fail
 * alone means the request was refused before reaching Windows; fail with bad means the system call
 * failed or a write fell short.
 */
#include "filesystem/win32_file.h"

#include "filesystem/dacl.h"
#include "filesystem/fs_error.h"

#include <ios>

namespace mvk::filesystem::detail {
namespace {

// ReadFile and WriteFile take a 32-bit count. Without this limit the casts below would cut
// 0x100000000 down to 0 and report success.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFF;

bool Has(int mode, std::ios_base::openmode bit) noexcept { return (mode & static_cast<int>(bit)) != 0; }

}  // namespace

bool Win32File::CanRead() const noexcept { return Has(openmode_, std::ios_base::in); }
bool Win32File::CanWrite() const noexcept { return Has(openmode_, std::ios_base::out); }
bool Win32File::Appends() const noexcept { return Has(openmode_, std::ios_base::app); }

void Win32File::Open(const path& p, int openmode, std::filesystem::perms perms) {
  if (Has(openmode, std::ios_base::app)) openmode |= static_cast<int>(std::ios_base::out);
  // Stored before the access rights are worked out, because CanRead, CanWrite and Appends read the
  // member.
  openmode_ = openmode;
  CreationSecurity security(perms, ExtendedPermissions::None, p);

  DWORD access = 0;
  if (CanRead()) access |= GENERIC_READ;
  if (CanWrite()) access |= GENERIC_WRITE;
  // trunc empties a file only for a stream that writes: a reader must never lose data.
  DWORD disposition = OPEN_EXISTING;
  // For example, out alone creates a missing file and keeps an existing one, out with trunc starts
  // empty, and in with trunc still needs an existing file and leaves its content.
  if (CanWrite()) disposition = Has(openmode, std::ios_base::trunc) ? CREATE_ALWAYS : OPEN_ALWAYS;

  handle_.reset(CreateFileW(Wide(p), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle_) ThrowFilesystemError("CreateFile", p);
  if (Appends() || Has(openmode, std::ios_base::ate)) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_.get(), zero, nullptr, FILE_END)) {
      // The error is saved first because closing the handle can overwrite the thread's last error.
      const DWORD error = GetLastError();
      handle_.reset();
      ThrowFilesystemError("SetFilePointerEx", p, error);
    }
  }
}

// Closing a file that is not open succeeds. The flags and the read count are cleared, but
// openmode_ stays, so CanRead and CanWrite still describe the last open.
bool Win32File::Close() noexcept {
  bool ok = true;
  if (handle_) ok = CloseHandle(handle_.release()) != FALSE;
  SetFlags(false, false);
  lastCount_ = 0;
  return ok;
}

bool Win32File::Flush() noexcept {
  // A read-only handle has nothing to force out (and Windows refuses to flush one).
  if (!handle_ || !CanWrite()) return true;
  return FlushFileBuffers(handle_.get()) != FALSE;
}

uint64_t Win32File::Read(void* buffer, uint64_t n) noexcept {
  lastCount_ = 0;
  if (!handle_ || !CanRead() || n > kMaxTransfer) {
    SetFlags(true, false);
    return 0;
  }
  DWORD got = 0;
  if (!ReadFile(handle_.get(), buffer, static_cast<DWORD>(n), &got, nullptr)) {
    SetFlags(true, true);
    return 0;
  }
  // At the end of the file ReadFile succeeds with 0 bytes, so neither flag is set; callers
  // recognise the end, or a short read, by the count.
  lastCount_ = got;
  SetFlags(false, false);
  return got;
}

// lastCount_ is left alone, as it belongs to reads. If 60 of 100 bytes are written, the result is
// 60 with both flags set.
uint64_t Win32File::Write(const void* buffer, uint64_t n) noexcept {
  if (!handle_ || !CanWrite() || n > kMaxTransfer) {
    SetFlags(true, false);
    return 0;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(handle_.get(), buffer, static_cast<DWORD>(n), &written, nullptr);
  const bool complete = ok && written == n;
  SetFlags(!complete, !complete);
  return written;  // a write cut short still reports what reached the file
}

bool Win32File::Seek(int64_t offset, DWORD way) noexcept {
  if (!handle_) {
    SetFlags(true, false);
    return false;
  }
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  const bool ok = SetFilePointerEx(handle_.get(), distance, nullptr, way) != FALSE;
  SetFlags(!ok, !ok);
  return ok;
}

// Moves the pointer by zero to learn where it stands. Failure gives -1 and leaves the flags
// untouched.
int64_t Win32File::Tell() noexcept {
  if (!handle_) return -1;
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(handle_.get(), zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

// Returns 0 for a closed file or a failed query as well as for an empty file, so the result alone
// does not tell them apart.
uint64_t Win32File::Size() const noexcept {
  LARGE_INTEGER size{};
  if (!handle_ || !GetFileSizeEx(handle_.get(), &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace mvk::filesystem::detail
