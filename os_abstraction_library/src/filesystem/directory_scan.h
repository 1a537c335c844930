// The state behind a directory listing, shared by the plain and the recursive iterator.
#pragma once

#include <mvk/filesystem/directory_entry.h>
#include <mvk/filesystem/directory_iterator.h>
#include <mvk/filesystem/path.h>

#include "filesystem/handles.h"

#include <string_view>

namespace mvk::filesystem::detail {

struct DirectoryEntryAccess {
  static directory_entry Make(path p, DWORD attributes);
};

struct DirectoryScan {
  UniqueFindHandle find;
  path directory;
  directory_entry current;
  // What the listing says of the current entry itself, links not followed.
  DWORD currentOwnAttributes = 0xFFFFFFFF;
  bool atEnd = false;
  unsigned options = 0;
};

bool IsDotOrDotDot(std::u16string_view name) noexcept;
// dir + separator + name, on the stored text.
path ChildPath(const path& dir, std::u16string_view name);
// dir + separator + "*", what FindFirstFileW lists a directory with.
std::u16string ListingPattern(const path& dir);

// Opens the listing and moves to its first entry. A missing directory (and, with
// skip_permission_denied, a denied one) is an empty listing.
void OpenDirectoryScan(DirectoryScan& scan, const path& dir, directory_options options);
void AdvanceDirectoryScan(DirectoryScan& scan);

}  // namespace mvk::filesystem::detail
