/*
 * Maps errno values to Win32 codes and Win32 codes to text, and provides the LocalAlloc heap. One
 * table of messages, sorted by code, answers both the std::error_category and the FormatMessage
 * calls through a binary search in system_message. FormatMessage can hand its text out in a
 * LocalAlloc block, which the caller then gives back to LocalFree. The exported calls report
 * failure through the calling thread's last error.
 */
#include <win32/errors.h>
#include <win32/winhttp.h>

#include "winhttp/connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct MessageEntry {
  DWORD code;
  const char* text;
};

constexpr MessageEntry kMessages[] = {
#define MSG(code, text) {code, text},
#include "messages.inc"
#undef MSG
};

constexpr bool MessagesSorted() {
  // The comparison is strict, so a code listed twice stops the build as well as one out of order.
  for (size_t i = 1; i < sizeof(kMessages) / sizeof(kMessages[0]); ++i)
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  return true;
}
static_assert(MessagesSorted(), "messages.inc must be sorted by code for the binary search");

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    // This one names the file as well, which a fixed text cannot.
    if (static_cast<DWORD>(code) == MVK_ERROR_EXTRA_CA_UNREADABLE)
      return std::string(win32::system_message(static_cast<DWORD>(code))) + ": '" + win32::winhttp::UnreadableTrustFile() + "'";
    // A code without a text falls through to the number itself: 99999 missing from the table reads
    // "Unknown error 99999".
    if (const char* text = win32::system_message(static_cast<DWORD>(code))) return text;
    return "Unknown error " + std::to_string(code);
  }
};

// Allocations made by LocalAlloc carry their size in front so LocalFree can release them with free().
struct alignas(std::max_align_t) LocalHeader {
  size_t size;
};

}  // namespace

namespace win32 {

const std::error_category& system_category() noexcept {
  // std::error_code compares categories by address, so there must be just one object; a function
  // static is also ready for callers that run during static initialization.
  static const Win32Category category;
  return category;
}

// Returns a pointer into the constant table, never to be freed, or nullptr for a code that has no
// entry. 0x80070005 is looked up as 5.
const char* system_message(DWORD code) noexcept {
  // An HRESULT of the Win32 facility carries the text of its Win32 code, as on Windows.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  size_t lo = 0, hi = sizeof(kMessages) / sizeof(kMessages[0]);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kMessages[mid].code == code) return kMessages[mid].text;
    if (kMessages[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Several errno values share one code, so the mapping cannot be reversed. On Linux EWOULDBLOCK
// equals EAGAIN and ENOTSUP equals EOPNOTSUPP; a case of their own would be a duplicate label.
DWORD errno_to_win32(int err) noexcept {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EAGAIN: return ERROR_NO_DATA;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ESPIPE: return ERROR_NEGATIVE_SEEK;
    case EIO: return ERROR_GEN_FAILURE;
    case ENXIO:
    case ENODEV: return ERROR_BAD_UNIT;
    case EFAULT: return ERROR_NOACCESS;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes errno as an argument so that the caller captures it before another call can overwrite it.
DWORD set_last_error_from_errno(int err) noexcept {
  DWORD code = errno_to_win32(err);
  SetLastError(code);
  return code;
}

}  // namespace win32

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only fixed memory is offered
    return nullptr;
  }
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, sizeof(LocalHeader) + uBytes)
                                          : std::malloc(sizeof(LocalHeader) + uBytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  static_cast<LocalHeader*>(block)->size = uBytes;
  // The caller's memory starts after the header, whose alignment keeps it fit for any ordinary
  // type. The pointer is therefore not one free() accepts; it has to go back through LocalFree.
  return static_cast<LocalHeader*>(block) + 1;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (hMem != nullptr) std::free(static_cast<LocalHeader*>(hMem) - 1);
  return nullptr;
}

namespace {

// Returns the length in characters without the terminator, or 0 with the last error set.
template <typename Char>
DWORD FormatSystemMessage(DWORD flags, DWORD id, Char* buffer, DWORD size) {
  constexpr DWORD kSupported = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kSupported) != 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = win32::system_message(id);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Messages are ASCII, so a byte is a code unit in either width.
  std::basic_string<Char> out(text, text + std::strlen(text));
  out += Char('\r');
  out += Char('\n');
  const DWORD count = static_cast<DWORD>(out.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // When allocating, size is a minimum: a 3-letter text becomes 5 units with its line end, so
    // size 0 allocates 6 units and size 64 allocates 64. Zeroed memory supplies the terminator,
    // and buffer is really the address of the caller's pointer.
    DWORD units = count + 1 > size ? count + 1 : size;
    auto* block = static_cast<Char*>(LocalAlloc(LMEM_ZEROINIT, units * sizeof(Char)));
    if (block == nullptr) return 0;
    std::memcpy(block, out.data(), count * sizeof(Char));
    *reinterpret_cast<Char**>(buffer) = block;
  } else {
    // Nothing is written when the text does not fit; a count of 5 needs a size of 6 for the
    // terminator.
    if (size < count + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, out.data(), count * sizeof(Char));
    buffer[count] = Char(0);
  }
  return count;
}

}  // namespace

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                            void*) {
  return FormatSystemMessage(dwFlags, dwMessageId, lpBuffer, nSize);
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                            void*) {
  return FormatSystemMessage(dwFlags, dwMessageId, lpBuffer, nSize);
}
