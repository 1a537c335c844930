#include <mvk/filesystem/operations.h>

#include "filesystem/attributes.h"
#include "filesystem/fs_error.h"
#include "filesystem/path_grammar.h"

namespace mvk::filesystem {
namespace {

// to joined with from's filename, on the stored text so no name is altered.
path IntoDirectory(const path& to, const path& from) {
  return to / path(std::u16string(detail::Filename(from.native())));
}

}  // namespace

void Copy(const path& from, const path& to) {
  if (!Exists(from)) detail::ThrowFilesystemError("Could not copy file: source does not exist", from, to, ERROR_FILE_NOT_FOUND);
  if (!IsRegularFile(from))
    detail::ThrowFilesystemError("Could not copy: source is not a regular file", from, to, ERROR_INVALID_PARAMETER);
  const path target = IsDirectory(to) ? IntoDirectory(to, from) : to;
  // Copying a file onto itself would empty it before reading it; Windows refuses it the same way.
  const auto source = detail::GetIdentity(from);
  const auto existing = detail::GetIdentity(target);
  if (source && existing && *source == *existing) detail::ThrowFilesystemError("CopyFile", from, ERROR_SHARING_VIOLATION);
  if (!CopyFileW(detail::Wide(from), detail::Wide(target), FALSE)) detail::ThrowFilesystemError("CopyFile", from);
}

void Move(const path& from, const path& to) {
  if (IsDirectory(from) && IsRegularFile(to))
    detail::ThrowFilesystemError("Could not move directory to file", from, to, ERROR_BAD_UNIT);
  const path target = IsRegularFile(from) && IsDirectory(to) ? IntoDirectory(to, from) : to;
  if (!MoveFileExW(detail::Wide(from), detail::Wide(target), MOVEFILE_REPLACE_EXISTING))
    detail::ThrowFilesystemError("MoveFileEx", from);
}

}  // namespace mvk::filesystem
