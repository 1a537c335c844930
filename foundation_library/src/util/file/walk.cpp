/*
 * Opens folders one path component at a time with openat, so that each symbolic link met on the
 * way can be checked before it is followed. OpenParent and OpenFolder split the path, take a
 * starting descriptor from Start and hand both to Walk, which calls OpenChildFolder for a
 * component and TrustedLink for a link. A WalkedFolder owns the descriptor it holds; on failure it
 * carries an errno value and a text instead.
 */
#include <mvkfl/util/detail/file_walk.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace mvkfl::util::detail {

namespace {

constexpr int kLinkHops = 40;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string ErrnoText(int error) { return std::strerror(error); }

WalkedFolder Failed(int error, std::string problem) {
  WalkedFolder out;
  out.error = error;
  out.problem = std::move(problem);
  return out;
}

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Pieces of a path, separators dropped, in order.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    // find gives npos after the last separator, and min turns that into the end of the text.
    // "/a//b/" yields "a" and "b", since empty pieces are skipped.
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Walks the components from `at` (owned), following trusted links; `shown` is the path so far
// for the texts.
WalkedFolder Walk(int at, std::string shown, std::vector<std::string> pending, bool create, mode_t mode) {
  WalkedFolder current;
  current.fd = at;
  // With the next component at the back, a link's target can be put in front of the rest cheaply.
  // For "a/l/c" with l pointing to "x/y", pending is [c] once l is taken and becomes [c, y, x], so
  // x is opened next.
  std::reverse(pending.begin(), pending.end());  // the next component last
  int hops = 0;
  while (!pending.empty()) {
    const std::string piece = std::move(pending.back());
    pending.pop_back();
    if (piece == ".") continue;
    const std::string here = shown.empty() ? piece : shown == "/" ? "/" + piece : shown + "/" + piece;
    const int next = OpenChildFolder(current.fd, piece, create, mode);
    if (next >= 0) {
      ::close(current.fd);
      current.fd = next;
      // ".." is the physical parent, as the kernel resolves it after a link.
      shown = here;
      continue;
    }
    struct stat link {};
    if (next != -ELOOP || ::fstatat(current.fd, piece.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode))
      return Failed(-next, "'" + here + "': " + ErrnoText(-next) + ".");
    // The check uses the open descriptor of the holding folder, not its path, so it judges the
    // very folder the link is read from.
    if (!TrustedLink(current.fd, link))
      return Failed(ELOOP, "the link '" + here +
                               "' is not followed: it is not root's or the caller's, or another user may write "
                               "the folder that holds it.");
    // Counted over the whole walk, nested links included, so a cycle of links ends with ELOOP at
    // the 41st.
    if (++hops > kLinkHops) return Failed(ELOOP, "'" + here + "': " + ErrnoText(ELOOP));
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(current.fd, piece.c_str(), buffer, sizeof(buffer));
    // readlinkat cuts a long target silently and adds no terminator, so a full buffer may be a
    // truncated path and is refused. Refusing n <= 0 also guarantees that target[0] exists below.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return Failed(EINVAL, "'" + here + "': unreadable link");
    const std::string target(buffer, static_cast<size_t>(n));
    std::vector<std::string> parts = Split(target);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    // An absolute target restarts the walk at the root; a relative one goes on from the folder
    // that holds the link, so current.fd and shown stay as they are.
    if (target[0] == '/') {
      const int root = ::open("/", kFolderFlags);
      if (root < 0) return Failed(errno, "'/': " + ErrnoText(errno));
      ::close(current.fd);
      current.fd = root;
      shown = "/";
    }
  }
  return current;
}

WalkedFolder Start(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  WalkedFolder start;
  start.fd = ::open(absolute ? "/" : ".", kFolderFlags);
  if (start.fd < 0) return Failed(errno, "'" + std::string(absolute ? "/" : ".") + "': " + ErrnoText(errno));
  return start;
}

}  // namespace

WalkedFolder::~WalkedFolder() {
  if (fd >= 0) ::close(fd);
}

WalkedFolder::WalkedFolder(WalkedFolder&& other) noexcept
    : fd(other.Release()), error(other.error), problem(std::move(other.problem)), leaf(std::move(other.leaf)) {}

WalkedFolder& WalkedFolder::operator=(WalkedFolder&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.Release();
    error = other.error;
    problem = std::move(other.problem);
    leaf = std::move(other.leaf);
  }
  return *this;
}

int WalkedFolder::Release() {
  const int out = fd;
  fd = -1;
  return out;
}

// Group or other write permission on the folder is enough to refuse, whatever the sticky bit says:
// 0755 passes, 01777 does not. A failing fstat counts as untrusted.
bool TrustedLink(int folder, const struct stat& link) {
  struct stat holder {};
  return OwnedByUs(link) && ::fstat(folder, &holder) == 0 && OwnedByUs(holder) &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns a descriptor the caller owns, or a negated errno value. mode is applied only to a folder
// made here; one that already exists keeps its own.
int OpenChildFolder(int folder, const std::string& name, bool create, mode_t mode) {
  int fd = ::openat(folder, name.c_str(), kFolderFlags);
  if (fd >= 0) return fd;
  if (errno == ENOTDIR || errno == ELOOP) {
    // O_DIRECTORY meets a link before O_NOFOLLOW does: tell the two apart.
    struct stat st {};
    const bool link = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link ? -ELOOP : -ENOTDIR;
  }
  if (errno != ENOENT || !create) return -errno;
  if (::mkdirat(folder, name.c_str(), mode) != 0) {
    if (errno != EEXIST) return -errno;
    fd = ::openat(folder, name.c_str(), kFolderFlags);  // made meanwhile by another
    return fd >= 0 ? fd : -errno;
  }
  fd = ::openat(folder, name.c_str(), kFolderFlags);
  if (fd < 0) return -errno;
  // The name may have been swapped between the mkdir and the open: only our own folder is used.
  struct stat st {};
  // fchmod also undoes the umask, which mkdirat applies to mode: 0750 under umask 077 would
  // otherwise stay 0700.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd, mode) != 0) {
    ::close(fd);
    return -EPERM;
  }
  return fd;
}

int ListFolder(int folder, std::vector<std::string>& names) {
  names.clear();
  // Opening "." gives a separate read position, so the listing starts at the beginning and leaves
  // the caller's descriptor alone. closedir closes only this copy.
  const int copy = ::openat(folder, ".", kFolderFlags);
  if (copy < 0) return -errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return -error;
  }
  // readdir returns null both at the end and on an error; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return -error;
  std::sort(names.begin(), names.end());
  return 0;
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> out;
  for (auto& piece : Split(path))
    if (piece != ".") out.push_back(std::move(piece));
  return out;
}

// "/a/./b.txt" opens "/a" and sets leaf to "b.txt", which is neither opened nor checked here. "",
// "/" and "." leave no component and give EINVAL.
WalkedFolder OpenParent(const std::string& path, bool create, mode_t mode) {
  std::vector<std::string> parts = PathComponents(path);
  if (parts.empty()) return Failed(EINVAL, "'" + path + "' names no file in a folder");
  std::string leaf = std::move(parts.back());
  parts.pop_back();
  WalkedFolder start = Start(path);
  if (!start) return start;
  const bool absolute = path[0] == '/';
  WalkedFolder out = Walk(start.Release(), absolute ? "/" : "", std::move(parts), create, mode);
  out.leaf = std::move(leaf);
  return out;
}

// A path without components, such as "/" or "", gives the starting folder itself: the root or the
// current folder.
WalkedFolder OpenFolder(const std::string& path, bool create, mode_t mode) {
  WalkedFolder start = Start(path);
  if (!start) return start;
  return Walk(start.Release(), !path.empty() && path[0] == '/' ? "/" : "", PathComponents(path), create, mode);
}

}  // namespace mvkfl::util::detail
