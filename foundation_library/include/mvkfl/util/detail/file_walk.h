// The one walk of a file tree: from a held folder descriptor with openat, mkdirat and fdopendir,
// one component at a time, never through a link, so that no name another user swaps in
// redirects a read or a write. A link in a path the caller gave is followed only where it is
// trusted: root or the caller owns it, and no other user may write the folder holding it.
#pragma once

#include <mvkfl/export.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace mvkfl::util::detail {

// A folder opened by the walk: its descriptor (owned, closed with it), or why not.
class MVKFL_API WalkedFolder {
 public:
  WalkedFolder() = default;
  ~WalkedFolder();
  WalkedFolder(WalkedFolder&& other) noexcept;
  WalkedFolder& operator=(WalkedFolder&& other) noexcept;
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;

  explicit operator bool() const { return fd >= 0; }
  int Release();

  int fd = -1;
  int error = 0;        // errno of the failure; 0 when open
  std::string problem;  // the failure as text, naming the path or the link
  std::string leaf;     // OpenParent: the last component of the path, which is not opened
};

// The folder holding the last component of path (relative paths start at the working folder),
// and that component as leaf ("out" for "a/out/"). With create, missing folders are made with
// exactly mode (the umask plays no part), and each one made is checked to be the caller's.
MVKFL_API WalkedFolder OpenParent(const std::string& path, bool create = false, mode_t mode = 0755);

// The folder path names, its last component followed under the same rule as the others.
MVKFL_API WalkedFolder OpenFolder(const std::string& path, bool create = false, mode_t mode = 0755);

// One folder below a held one, never through a link. The descriptor, or -errno: -ELOOP where a
// link stands, -ENOTDIR where something else does. With create, made with exactly mode when
// missing (the caller's own, or -EPERM).
MVKFL_API int OpenChildFolder(int folder, const std::string& name, bool create = false, mode_t mode = 0755);

// The names a held folder holds, "." and ".." left out, in byte order; 0 or -errno.
MVKFL_API int ListFolder(int folder, std::vector<std::string>& names);

// Whether the link `link` (its lstat) in the held folder may be followed.
MVKFL_API bool TrustedLink(int folder, const struct stat& link);

// The components of a relative path below a folder (".", empty pieces dropped; ".." kept).
MVKFL_API std::vector<std::string> PathComponents(const std::string& path);

}  // namespace mvkfl::util::detail
