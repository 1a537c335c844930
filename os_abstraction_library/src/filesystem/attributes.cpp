/*
 * Opens a path just long enough to read its attributes or identity from the handle. The three
 * queries share ReadInformation and differ in whether a link is followed and in which fields they
 * keep. A failure comes back as kUnknownAttributes or nullopt, with the thread's last error still
 * telling why.
 */
#include "filesystem/attributes.h"

#include "filesystem/fs_error.h"
#include "filesystem/handles.h"

namespace mvk::filesystem::detail {
namespace {

UniqueHandle OpenForAttributes(const path& p, DWORD flags) noexcept {
  // Full sharing lets this open coexist with handles that others hold for reading, writing or
  // deleting.
  return UniqueHandle(CreateFileW(Wide(p), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
}

bool ReadInformation(const path& p, DWORD flags, BY_HANDLE_FILE_INFORMATION& info) noexcept {
  UniqueHandle h = OpenForAttributes(p, flags);
  if (!h) return false;
  const BOOL ok = GetFileInformationByHandle(h.get(), &info);
  const DWORD error = GetLastError();
  h.reset();
  SetLastError(error);  // the caller reads why it failed, not what the close said
  return ok != FALSE;
}

}  // namespace

DWORD GetAttributesByHandle(const path& p) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; without it directories
  // would report unknown attributes.
  return ReadInformation(p, FILE_FLAG_BACKUP_SEMANTICS, info) ? info.dwFileAttributes : kUnknownAttributes;
}

DWORD GetOwnAttributes(const path& p) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  return ReadInformation(p, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, info) ? info.dwFileAttributes
                                                                                              : kUnknownAttributes;
}

std::optional<FileIdentity> GetIdentity(const path& p) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!ReadInformation(p, FILE_FLAG_BACKUP_SEMANTICS, info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace mvk::filesystem::detail
