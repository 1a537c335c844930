/*
 * Deletes a single path or a whole tree without following links. Delete and DeleteAll both try the
 * path as a link first, then classify what it reaches. Delete removes a directory only when it is
 * empty, while DeleteAll goes through DeleteTree, which empties a directory by way of
 * DeleteDirectoryContents and recurses for each real subdirectory. A path that does not exist is
 * not an error.
 */
#include <mvk/filesystem/operations.h>

#include "filesystem/attributes.h"
#include "filesystem/directory_scan.h"
#include "filesystem/fs_error.h"
#include "filesystem/own_entry.h"

namespace mvk::filesystem {
namespace detail {

enum class PathKind { NotFound = 0, Special = 1, Directory = 2, File = 3 };

// Follows links, so callers deal with a link before asking. Failures other than the two not-found
// codes and the special case below are thrown.
PathKind ClassifyPath(const path& p) {
  if (IsIpcFile(p)) return PathKind::Special;
  const DWORD a = GetAttributesByHandle(p);
  if (Known(a)) return (a & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::File;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathKind::NotFound;
  // The object exists but cannot be opened through a handle. A query by path can still show that
  // it is not a directory, and then it is deleted like a file.
  if (error == ERROR_CANT_ACCESS_FILE) {
    const DWORD plain = GetFileAttributesW(Wide(p));
    if (plain != INVALID_FILE_ATTRIBUTES && !(plain & FILE_ATTRIBUTE_DIRECTORY)) return PathKind::Special;
  }
  ThrowFilesystemError("GetFileAttributes", p, error);
}

namespace {

void DeleteFileOrThrow(const path& p) {
  if (!DeleteFileW(Wide(p))) ThrowFilesystemError("DeleteFile", p);
}

// The link itself goes, never what it points at: a link to a file through DeleteFileW, a link to
// a directory through RemoveDirectoryW, which removes only the link.
void DeleteLink(const path& p, DWORD ownAttributes) {
  if (!(ownAttributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileOrThrow(p);
  if (RemoveDirectoryW(Wide(p))) return;
  // Saved before DeleteFileW overwrites it, so the exception reports why the directory removal
  // failed.
  const DWORD error = GetLastError();
  if (!DeleteFileW(Wide(p))) ThrowFilesystemError("RemoveDirectory", p, error);
}

void DeleteTree(const path& p);

void DeleteDirectoryContents(const path& dir) {
  WIN32_FIND_DATAW data{};
  // The find handle closes when this function returns, before DeleteTree removes dir; an open
  // listing would keep the directory from going away.
  UniqueFindHandle find(FindFirstFileW(ListingPattern(dir).c_str(), &data));
  // A listing that cannot be opened is not reported here: the second RemoveDirectoryW in
  // DeleteTree throws if the directory still cannot go.
  if (!find) return;
  do {
    if (IsDotOrDotDot(data.cFileName)) continue;
    const path child = ChildPath(dir, data.cFileName);
    // For a reparse point dwReserved0 holds the reparse tag, so the entry is judged from the
    // listing without being opened.
    const OwnEntry own{true, data.dwFileAttributes, data.dwReserved0};
    if (IsLink(own))
      DeleteLink(child, own.attributes);
    else if (IsIpcEntry(own) || !(own.attributes & FILE_ATTRIBUTE_DIRECTORY))
      DeleteFileOrThrow(child);
    else
      DeleteTree(child);
  } while (FindNextFileW(find.get(), &data));
  // The loop ends on any failure of FindNextFileW; ERROR_NO_MORE_FILES alone means that the
  // listing was read to its end.
  if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) ThrowFilesystemError("FindNextFile", dir, error);
}

void DeleteTree(const path& p) {
  switch (ClassifyPath(p)) {
    case PathKind::NotFound:
      return;
    case PathKind::Special:
    case PathKind::File:
      return DeleteFileOrThrow(p);
    case PathKind::Directory:
      // An empty directory goes at once, with no listing needed.
      if (RemoveDirectoryW(Wide(p))) return;
      DeleteDirectoryContents(p);
      if (!RemoveDirectoryW(Wide(p))) ThrowFilesystemError("RemoveDirectory", p);
      return;
  }
}

// True when p was a link and is gone.
bool DeletedAsLink(const path& p) {
  const OwnEntry own = LookUpOwnEntry(p);
  if (!IsLink(own)) return false;
  DeleteLink(p, own.attributes);
  return true;
}

}  // namespace
}  // namespace detail

void Delete(const path& p) {
  // This has to come before ClassifyPath, which would report the link's target and not the link.
  if (detail::DeletedAsLink(p)) return;
  switch (detail::ClassifyPath(p)) {
    case detail::PathKind::NotFound:
      return;
    case detail::PathKind::Special:
    case detail::PathKind::File:
      return detail::DeleteFileOrThrow(p);
    case detail::PathKind::Directory:
      if (!RemoveDirectoryW(detail::Wide(p))) detail::ThrowFilesystemError("RemoveDirectory", p);
      return;
  }
}

void DeleteAll(const path& p) {
  if (detail::DeletedAsLink(p)) return;
  detail::DeleteTree(p);
}

}  // namespace mvk::filesystem
