#include "util/zip/destination.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <mvkfl/util/detail/file_walk.h>

#include "util/zip/archive_stream.h"

namespace mvkfl::util::zip::detail {

namespace {

constexpr int kLinkHops = 40;

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

int32_t Destination::Refuse(int error, const std::vector<std::string>& path, size_t count) {
  const std::string shown = "'" + Join(path, count) + "'";
  switch (error) {
    case ELOOP: problem_ = shown + " is a link."; return kLinkError;
    case ENOTDIR: problem_ = shown + " is a file where a folder is needed."; return kWriteError;
    case EISDIR: problem_ = shown + " is a folder where a file is to be written."; return kWriteError;
    default: problem_ = shown + ": " + ErrnoText(error) + "."; return kWriteError;
  }
}

Destination::Destination(const std::string& destination) {
  // The parents are walked (made where missing, with fixed modes) without following a link that
  // another user could have planted; the last folder is made by one exclusive mkdir and held by
  // its descriptor from then on, so nothing planted at its name is ever written through.
  util::detail::WalkedFolder parent = util::detail::OpenParent(destination, true, 0755);
  if (!parent) throw std::runtime_error("Could not create the destination directory: " + parent.problem);
  const char* leaf = parent.leaf.c_str();
  if (::mkdirat(parent.fd, leaf, 0755) != 0) {
    if (errno == EEXIST) throw std::runtime_error("The destination directory '" + destination + "' already exists.");
    throw std::runtime_error("Could not create the destination directory: " + ErrnoText(errno));
  }
  root_ = ::openat(parent.fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // Another user may have swapped the name since: only the folder this process made is used.
  if (root_ >= 0 && (::fstat(root_, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(root_, 0755) != 0)) {
    ::close(root_);
    root_ = -1;
    errno = EPERM;
  }
  if (root_ < 0) throw std::runtime_error("Could not create the destination directory: " + ErrnoText(errno));
}

Destination::~Destination() {
  if (cachedFd_ >= 0) ::close(cachedFd_);
  if (root_ >= 0) ::close(root_);
}

std::vector<std::string> Destination::Components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of("/\\", start), name.size());
    std::string piece = name.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return parts;
}

int Destination::Parent(const std::vector<std::string>& path, bool create) {
  const std::vector<std::string> folder(path.begin(), path.end() - (path.empty() ? 0 : 1));
  if (folder.empty()) return root_;
  if (cachedFd_ >= 0 && folder == cachedPath_) return cachedFd_;
  int at = root_;
  for (size_t i = 0; i < folder.size(); ++i) {
    const int next = util::detail::OpenChildFolder(at, folder[i], create, 0755);
    if (at != root_) ::close(at);
    if (next < 0) return Refuse(-next, folder, i + 1);
    at = next;
  }
  if (cachedFd_ >= 0) ::close(cachedFd_);
  cachedFd_ = at;
  cachedPath_ = folder;
  return at;
}

int32_t Destination::MakeFolder(const std::vector<std::string>& path, uint32_t mode) {
  if (path.empty()) return 0;  // the destination itself
  const int parent = Parent(path, true);
  if (parent < 0) return parent;
  const int fd = util::detail::OpenChildFolder(parent, path.back(), true, 0755);
  if (fd < 0) return Refuse(-fd, path, path.size());
  ::close(fd);
  if (mode != 0) folderModes_.emplace_back(path, Masked(mode));
  return 0;
}

int Destination::CreateFile(const std::vector<std::string>& path, uint32_t mode) {
  if (path.empty()) {
    problem_ = "Its name names no file below the destination.";
    return kWriteError;
  }
  const int parent = Parent(path, true);
  if (parent < 0) return parent;
  const char* leaf = path.back().c_str();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, leaf, flags, 0644);
  // A later entry of the same name replaces a file or link made before, never writes through it.
  if (fd < 0 && errno == EEXIST) {
    struct stat st {};
    if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return Refuse(ELOOP, path, path.size());
    if (S_ISDIR(st.st_mode)) return Refuse(EISDIR, path, path.size());
    if (::unlinkat(parent, leaf, 0) == 0) fd = ::openat(parent, leaf, flags, 0644);
  }
  if (fd < 0) return Refuse(errno, path, path.size());
  if (mode != 0) ::fchmod(fd, Masked(mode));
  return fd;
}

void Destination::RemoveFile(const std::vector<std::string>& path) {
  const int parent = Parent(path, false);
  if (parent >= 0 && !path.empty()) ::unlinkat(parent, path.back().c_str(), 0);
}

int32_t Destination::MakeLink(const std::vector<std::string>& path, const std::string& target) {
  if (path.empty()) {
    problem_ = "Its name names no file below the destination.";
    return kWriteError;
  }
  // The folders first: the target is judged against what is on disk.
  const int parent = Parent(path, true);
  if (parent < 0) return parent;
  if (!TargetInside({path.begin(), path.end() - 1}, target)) {
    problem_ = "Its target '" + target + "' lies outside the destination.";
    return kLinkError;
  }
  // An existing name is never replaced by a link: links checked before may pass through it.
  if (::symlinkat(target.c_str(), parent, path.back().c_str()) != 0) return Refuse(errno, path, path.size());
  return 0;
}

bool Destination::TargetInside(const std::vector<std::string>& folder, const std::string& target) const {
  if (target.empty() || target[0] == '/' || target[0] == '\\' || (target.size() >= 2 && target[1] == ':'))
    return false;
  // Resolved as the kernel would, through the links on disk: `at` only ever holds real folders
  // (or, once `missing`, names that do not exist yet, below which ".." cannot be judged).
  std::vector<std::string> at = folder;
  bool missing = false;
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push = [&pending](const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
      const size_t end = std::min(text.find('/', start), text.size());
      pieces.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.end(), pieces.rbegin(), pieces.rend());
  };
  push(target);
  int hops = 0;
  while (!pending.empty()) {
    const std::string piece = std::move(pending.back());
    pending.pop_back();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (missing || at.empty()) return false;
      at.pop_back();
      continue;
    }
    if (missing) {
      at.push_back(piece);
      continue;
    }
    at.push_back(piece);
    struct stat st {};
    const std::string name = Join(at, at.size());
    if (::fstatat(root_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing = true;  // made later, as a folder or a file
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kLinkHops) return false;
      char buffer[PATH_MAX];
      const ssize_t n = ::readlinkat(root_, name.c_str(), buffer, sizeof(buffer));
      if (n <= 0) return false;
      const std::string next(buffer, static_cast<size_t>(n));
      if (next[0] == '/') return false;
      at.pop_back();  // the link's target is seen from the link's folder
      push(next);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) missing = true;  // nothing resolves through a file
  }
  return true;
}

void Destination::FinishFolders() {
  // Deepest first, so a folder without write permission for its owner is closed last.
  for (auto it = folderModes_.rbegin(); it != folderModes_.rend(); ++it) {
    const auto& [path, mode] = *it;
    const int parent = Parent(path, false);
    if (parent < 0) continue;
    const int fd = util::detail::OpenChildFolder(parent, path.back());
    if (fd < 0) continue;
    ::fchmod(fd, mode);
    ::close(fd);
  }
  folderModes_.clear();
}

}  // namespace mvkfl::util::zip::detail
