// What a path names itself, links not followed: the find data of the path without a wildcard.
#pragma once

#include <mvk/filesystem/path.h>
#include <win32/windows.h>

namespace mvk::filesystem::detail {

struct OwnEntry {
  bool found = false;
  DWORD attributes = 0;
  DWORD reparseTag = 0;
};

OwnEntry LookUpOwnEntry(const path& p) noexcept;

// A symbolic link or junction (as opposed to the reparse point of a local-socket endpoint).
inline bool IsLinkTag(DWORD tag) noexcept { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }
inline bool IsLink(const OwnEntry& e) noexcept {
  return e.found && (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(e.reparseTag);
}
inline bool IsIpcEntry(const OwnEntry& e) noexcept {
  return e.found && (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !IsLinkTag(e.reparseTag);
}

}  // namespace mvk::filesystem::detail
