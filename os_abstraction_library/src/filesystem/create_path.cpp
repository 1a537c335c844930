/*
 * Creates a directory and whatever parents it lacks, each with a DACL built from the same perms.
 * CreatePath and CreateParentPath call each other: the calls climb until they meet a parent that
 * exists, then the directories are made from the top down as the calls return.
 */
#include <mvk/filesystem/operations.h>

#include "filesystem/attributes.h"
#include "filesystem/dacl.h"
#include "filesystem/fs_error.h"
#include "filesystem/path_grammar.h"

namespace mvk::filesystem {
namespace detail {
namespace {

// One trailing separator goes, unless it is the root directory itself.
std::u16string StripTrailingSeparator(const std::u16string& text) {
  // With a root length of 3, "C:\a\" has 5 characters and becomes "C:\a", while "C:\" is no longer
  // than its root and stays whole.
  if (text.size() > RootPathLength(text) && IsSeparator(text.back())) return text.substr(0, text.size() - 1);
  return text;
}

bool IsExistingDirectory(const std::u16string& text) noexcept {
  const DWORD a = GetFileAttributesW(text.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void CreateParentPath(const path& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  const path parent(std::u16string(ParentPath(p.native())));
  // The climb ends here: a path without a parent, or one that is its own parent, has nothing above
  // it to create.
  if (parent.empty() || parent == p) return;
  const std::u16string text = StripTrailingSeparator(parent.native());
  const DWORD a = GetFileAttributesW(text.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return CreatePath(parent, perms, ext);
  // Nothing failed here, so there is no last error to report; CreateDirectory gives 3 for this.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY))
    ThrowFilesystemError("Parent path exists but is not a directory", parent, ERROR_PATH_NOT_FOUND);
}

void CreateDirectoryWithDacl(const path& p, const std::u16string& text, std::filesystem::perms perms,
                             ExtendedPermissions ext) {
  CreationSecurity security(perms, ext, p);
  if (!CreateDirectoryW(text.c_str(), security.get())) {
    const DWORD error = GetLastError();
    // Another thread or process may make the directory between the caller's check and this call,
    // so finding it already there counts as success. The DACL is not applied in that case.
    if (error != ERROR_ALREADY_EXISTS) ThrowFilesystemError("CreateDirectory", p, error);
  }
}

}  // namespace
}  // namespace detail

void CreatePath(const path& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  if (Exists(p) && !IsDirectory(p))
    detail::ThrowFilesystemError("Could not create directory '" + detail::MessagePath(p) +
                                     "': path already exists but is not of type directory.",
                                 p, ERROR_FILE_EXISTS);
  const std::u16string text = detail::StripTrailingSeparator(p.native());
  if (detail::IsExistingDirectory(text)) return;
  detail::CreateParentPath(p, perms, ext);
  detail::CreateDirectoryWithDacl(p, text, perms, ext);
}

}  // namespace mvk::filesystem
