/*
 * Takes a path's attributes and reparse tag from a one-entry search; dwReserved0 is a tag only
 * when the reparse attribute is set.
 */
#include "filesystem/own_entry.h"

#include "filesystem/fs_error.h"
#include "filesystem/handles.h"

namespace mvk::filesystem::detail {

OwnEntry LookUpOwnEntry(const path& p) noexcept {
  WIN32_FIND_DATAW data{};
  UniqueFindHandle find(FindFirstFileW(Wide(p), &data));
  if (!find) return {};
  return {true, data.dwFileAttributes, data.dwReserved0};
}

}  // namespace mvk::filesystem::detail
