#include "util/zip/destination.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "util/zip/archive_stream.h"

namespace mvkfl::util::zip::detail {

namespace fs = std::filesystem;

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

// One folder below `at`, never through a link; made when missing and asked for.
int OpenFolder(int at, const std::string& name, bool create) {
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return kWriteError;
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return kLinkError;
  return errno == ENOENT ? kExistError : kWriteError;
}

}  // namespace

Destination::Destination(const std::string& destination) {
  // The last folder is made by one exclusive mkdir and held by its descriptor from then on, so
  // nothing planted at its name (a link, another user's folder) is ever written through.
  fs::path last = fs::path(destination).lexically_normal();
  if (!last.has_filename()) last = last.parent_path();  // "out/" names "out"
  std::error_code ec;
  if (last.has_parent_path()) fs::create_directories(last.parent_path(), ec);
  if (!ec && ::mkdir(last.c_str(), 0755) != 0) {
    if (errno == EEXIST) throw std::runtime_error("The destination directory '" + destination + "' already exists.");
    ec.assign(errno, std::generic_category());
  }
  if (ec) throw std::runtime_error("Could not create the destination directory: " + ec.message());
  root_ = ::open(last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // Another user may have swapped the name since: only the folder this process made is used.
  if (root_ >= 0 && (::fstat(root_, &st) != 0 || st.st_uid != ::geteuid())) {
    ::close(root_);
    root_ = -1;
    errno = EPERM;
  }
  if (root_ < 0)
    throw std::runtime_error("Could not create the destination directory: " +
                             std::error_code(errno, std::generic_category()).message());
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
  for (const auto& piece : folder) {
    const int next = OpenFolder(at, piece, create);
    if (at != root_) ::close(at);
    if (next < 0) return next;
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
  const int fd = OpenFolder(parent, path.back(), true);
  if (fd < 0) return fd;
  ::close(fd);
  if (mode != 0) folderModes_.emplace_back(path, Masked(mode));
  return 0;
}

int Destination::CreateFile(const std::vector<std::string>& path, uint32_t mode) {
  if (path.empty()) return kWriteError;
  const int parent = Parent(path, true);
  if (parent < 0) return parent;
  const char* leaf = path.back().c_str();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, leaf, flags, 0644);
  // A later entry of the same name replaces a file or link made before, never writes through it.
  if (fd < 0 && errno == EEXIST) {
    struct stat st {};
    if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return kLinkError;
    if (::unlinkat(parent, leaf, 0) == 0) fd = ::openat(parent, leaf, flags, 0644);
  }
  if (fd < 0) return errno == ELOOP ? kLinkError : kExistError;
  if (mode != 0) ::fchmod(fd, Masked(mode));
  return fd;
}

void Destination::RemoveFile(const std::vector<std::string>& path) {
  const int parent = Parent(path, false);
  if (parent >= 0 && !path.empty()) ::unlinkat(parent, path.back().c_str(), 0);
}

int32_t Destination::MakeLink(const std::vector<std::string>& path, const std::string& target) {
  if (path.empty()) return kLinkError;
  // The folders first: the target is judged against what is on disk.
  const int parent = Parent(path, true);
  if (parent < 0) return parent;
  if (!TargetInside({path.begin(), path.end() - 1}, target)) return kLinkError;
  // An existing name is never replaced by a link: links checked before may pass through it.
  if (::symlinkat(target.c_str(), parent, path.back().c_str()) != 0) return kLinkError;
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
    const int fd = OpenFolder(parent, path.back(), false);
    if (fd < 0) continue;
    ::fchmod(fd, mode);
    ::close(fd);
  }
  folderModes_.clear();
}

}  // namespace mvkfl::util::zip::detail
