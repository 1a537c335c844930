/*
 * Answers yes-or-no questions about a path from its attributes, its own directory entry, its text
 * or its size. The functions open to callers are noexcept and have no error channel, so a failed
 * lookup comes out as false. IsEmpty hands directories to IsDirectoryEmpty and measures anything
 * else through a handle.
 */
#include <mvk/filesystem/operations.h>

#include "filesystem/attributes.h"
#include "filesystem/directory_scan.h"
#include "filesystem/fs_error.h"
#include "filesystem/handles.h"
#include "filesystem/own_entry.h"

#include <cstring>

namespace mvk::filesystem {
namespace detail {

// Looks for one entry other than "." and "..", which a listing may contain even when the directory
// holds nothing. A directory that cannot be listed counts as not empty.
bool IsDirectoryEmpty(const path& dir) {
  const std::u16string pattern = ListingPattern(dir);
  WIN32_FIND_DATAW data{};
  UniqueFindHandle find(FindFirstFileW(pattern.c_str(), &data));
  if (!find) return false;
  do {
    if (!IsDotOrDotDot(data.cFileName)) return false;
  } while (FindNextFileW(find.get(), &data));
  return true;
}

}  // namespace detail

bool Exists(const path& p) noexcept { return GetFileAttributesW(detail::Wide(p)) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const path& p) noexcept { return detail::HasDirectory(detail::GetAttributesByHandle(p)); }

bool IsRegularFile(const path& p) noexcept {
  const DWORD a = detail::GetAttributesByHandle(p);
  return detail::Known(a) && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool IsSymlink(const path& p) noexcept { return detail::HasReparsePoint(detail::GetAttributesByHandle(p)); }

bool IsIpcFile(const path& p) noexcept { return detail::IsIpcEntry(detail::LookUpOwnEntry(p)); }

bool IsCharDevice(const path& p) noexcept {
  try {
    // Building the string can throw, hence the try block in this noexcept function. Only the
    // prefix is compared and no device is opened: "\\.\COM1" and "//./COM1" both give true.
    const std::string text = p.string();
    return text.size() > 3 && (text.compare(0, 4, "\\\\.\\") == 0 || text.compare(0, 4, "//./") == 0);
  } catch (...) {
    return false;
  }
}

bool IsBlockDevice(const path&) noexcept { return false; }

bool IsEmpty(const path& p) noexcept {
  try {
    const DWORD a = detail::GetAttributesByHandle(p);
    if (!detail::Known(a)) return false;
    // Directories must branch off here, because the CreateFileW call below lacks the flag Windows
    // needs to open one.
    if (a & FILE_ATTRIBUTE_DIRECTORY) return detail::IsDirectoryEmpty(p);
    detail::UniqueHandle h(CreateFileW(detail::Wide(p), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
    LARGE_INTEGER size{};
    // The size is read only from a valid handle; a failed open or size query gives false, the same
    // answer as for a file with content.
    return h && GetFileSizeEx(h.get(), &size) && size.QuadPart == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace mvk::filesystem
