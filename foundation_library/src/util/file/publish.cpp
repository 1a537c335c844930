#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_publish.h>
#include <mvkfl/util/detail/file_walk.h>

#include <win32/bcrypt.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mvkfl::util::detail {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr int kSlots = 16;
constexpr int kRandomAttempts = 16;
constexpr int kLinkLevels = 8;
// How long a replacer waits for another one's lock on the file it replaces.
constexpr auto kLockWait = std::chrono::seconds(10);

void AppendHex(std::string& out, uint64_t value) {
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 15];
}

// FNV-1a of the target's file name: the same in every process, so every writer finds the others'
// temporaries.
std::string PrefixFor(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  std::string prefix = ".mvk.";
  AppendHex(prefix, hash);
  prefix += '.';
  return prefix;
}

std::string TemporaryName(const std::string& prefix, uint64_t number) {
  std::string name = prefix;
  AppendHex(name, number);
  name += ".tmp";
  return name;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool StillNamed(int folder, const std::string& name, const struct stat& held) {
  struct stat named {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, held);
}

// A leftover of this user that no writer holds goes; anything else stays.
void Reclaim(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat held {};
  if (::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;  // a writer is at work on it
  if (StillNamed(folder, name, held)) ::unlinkat(folder, name.c_str(), 0);
}

bool LockWithin(int fd, std::chrono::steady_clock::duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool MemberOf(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

}  // namespace

struct Publication::State {
  std::filesystem::path target;
  std::filesystem::path temporaryPath;
  UniqueFd folder;
  UniqueFd fd;
  std::string name;       // the target's name in its folder
  std::string temporary;  // the temporary's name in that folder
  struct stat held {};
  int error = 0;
  std::string problem;

  bool Fail(int code, const std::string& text) {
    error = code;
    problem = text;
    return false;
  }
  bool FailErrno(const std::string& what) {
    const int code = errno;
    return Fail(code, what + ": " + std::strerror(code));
  }

  bool Resolve(const std::filesystem::path& asked, const PublishOptions& options, struct stat& existing,
               bool& replacing);
  bool Create(const PublishOptions& options);
};

bool Publication::State::Resolve(const std::filesystem::path& asked, const PublishOptions& options,
                                 struct stat& existing, bool& replacing) {
  target = asked;
  for (int level = 0;; ++level) {
    // The folders on the way are walked by descriptor, under the rule for links in a given path.
    WalkedFolder walked = OpenParent(target.string(), options.createFolders, options.folderMode);
    if (!walked) return Fail(walked.error, "The folder of '" + target.string() + "' cannot be opened: " + walked.problem);
    name = walked.leaf;
    if (name.empty() || name == "." || name == "..") return Fail(EISDIR, "'" + target.string() + "' names no file");
    const std::filesystem::path parent = target.parent_path();
    folder.Reset(walked.Release());
    if (::fstatat(folder.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return FailErrno("'" + target.string() + "' cannot be examined");
      replacing = false;
      return true;
    }
    if (S_ISLNK(existing.st_mode)) {
      if (!options.followTrustedLink || level >= kLinkLevels || !TrustedLink(folder.Get(), existing))
        return Fail(ELOOP, "'" + target.string() + "' is a symbolic link that is not followed");
      char link[4096];
      const ssize_t n = ::readlinkat(folder.Get(), name.c_str(), link, sizeof(link) - 1);
      if (n <= 0) return FailErrno("'" + target.string() + "' cannot be read as a link");
      const std::filesystem::path to(std::string(link, static_cast<size_t>(n)));
      target = to.is_absolute() ? to : parent / to;
      continue;
    }
    if (!S_ISREG(existing.st_mode)) {
      const int code = S_ISDIR(existing.st_mode) ? EISDIR : (S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode)) ? ENODEV : ENXIO;
      return Fail(code, "'" + target.string() + "' is a " + KindOfFile(existing.st_mode) + ", not a regular file");
    }
    replacing = true;
    return true;
  }
}

bool Publication::State::Create(const PublishOptions& options) {
  const std::string prefix = PrefixFor(name);
  for (int slot = 0; slot < kSlots; ++slot) Reclaim(folder.Get(), TemporaryName(prefix, static_cast<uint64_t>(slot)));
  for (int attempt = 0; attempt < kSlots + kRandomAttempts; ++attempt) {
    uint64_t number = static_cast<uint64_t>(attempt);
    if (attempt >= kSlots &&
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof(number), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
            STATUS_SUCCESS)
      return Fail(EIO, "Failed to create random bytes for a temporary file name");
    const std::string candidate = TemporaryName(prefix, number);
    UniqueFd made(::openat(folder.Get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
      if (errno == EEXIST) continue;
      return FailErrno("Could not make a temporary file beside '" + target.string() + "'");
    }
    // Held from now on, so no other writer takes it for a leftover; a writer that took it for one
    // in the moment before has removed it, and another name is tried.
    if (::flock(made.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(made.Get(), &held) != 0 ||
        !StillNamed(folder.Get(), candidate, held))
      continue;
    if (::fchmod(made.Get(), options.mode & 07777) != 0) {
      const int code = errno;
      ::unlinkat(folder.Get(), candidate.c_str(), 0);
      errno = code;
      return FailErrno("Could not set the mode of a temporary file beside '" + target.string() + "'");
    }
    fd = std::move(made);
    temporary = candidate;
    temporaryPath = target.parent_path() / candidate;
    return true;
  }
  return Fail(EEXIST, "Could not make a temporary file beside '" + target.string() + "': every name is taken");
}

Publication::Publication(const std::filesystem::path& target, const PublishOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  struct stat existing {};
  bool replacing = false;
  if (!s.Resolve(target, options, existing, replacing)) return;
  PublishOptions effective = options;
  // A replaced file keeps what it granted, as far as the caller grants it too.
  if (replacing) effective.mode = (options.mode & ~static_cast<mode_t>(0777)) | (options.mode & existing.st_mode & 0777);
  if (!s.Create(effective)) return;
  // Its group too, where the caller belongs to that group: another user's group never gets what
  // the caller writes.
  if (replacing && existing.st_gid != s.held.st_gid && MemberOf(existing.st_gid) &&
      ::fchown(s.fd.Get(), static_cast<uid_t>(-1), existing.st_gid) == 0)
    ::fchmod(s.fd.Get(), effective.mode & 07777);  // a group change may clear set-id bits
}

Publication::~Publication() { Discard(); }

Publication::operator bool() const { return static_cast<bool>(state_->fd); }
int Publication::Descriptor() const { return state_->fd.Get(); }
int Publication::Error() const { return state_->error; }
const std::string& Publication::Problem() const { return state_->problem; }
const std::filesystem::path& Publication::Target() const { return state_->target; }
const std::filesystem::path& Publication::Temporary() const { return state_->temporaryPath; }

void Publication::Discard() {
  State& s = *state_;
  if (!s.fd) return;
  if (StillNamed(s.folder.Get(), s.temporary, s.held)) ::unlinkat(s.folder.Get(), s.temporary.c_str(), 0);
  s.fd.Reset();
}

bool Publication::Commit() {
  State& s = *state_;
  if (!s.fd) return false;
  if (::fsync(s.fd.Get()) != 0) {
    s.FailErrno("Could not write '" + s.target.string() + "' to the disk");
    Discard();
    return false;
  }
  if (::renameat(s.folder.Get(), s.temporary.c_str(), s.folder.Get(), s.name.c_str()) != 0) {
    s.FailErrno("Could not rename a temporary file to '" + s.target.string() + "'");
    Discard();
    return false;
  }
  s.fd.Reset();
  // The rename itself reaches the disk: a power cut leaves the old or the new file.
  if (::fsync(s.folder.Get()) != 0) return s.FailErrno("Could not write the folder of '" + s.target.string() + "' to the disk");
  return true;
}

Publication::Outcome Publication::CommitIfUnchanged(const FileIdentity& expected) {
  State& s = *state_;
  if (!s.fd) return Outcome::kFailed;
  if (::fsync(s.fd.Get()) != 0) {
    s.FailErrno("Could not write '" + s.target.string() + "' to the disk");
    Discard();
    return Outcome::kFailed;
  }
  if (!expected.present) {
    // Takes the name only where none is.
    if (::renameat2(s.folder.Get(), s.temporary.c_str(), s.folder.Get(), s.name.c_str(), RENAME_NOREPLACE) != 0) {
      const int code = errno;
      if (code == EEXIST) {
        Discard();
        return Outcome::kChanged;
      }
      if (code != EINVAL && code != ENOSYS) {
        s.FailErrno("Could not rename a temporary file to '" + s.target.string() + "'");
        Discard();
        return Outcome::kFailed;
      }
      // A file system without the no-replace rename: a second name, then the temporary one goes.
      if (::linkat(s.folder.Get(), s.temporary.c_str(), s.folder.Get(), s.name.c_str(), 0) != 0) {
        const int linkError = errno;
        Discard();
        if (linkError == EEXIST) return Outcome::kChanged;
        errno = linkError;
        s.FailErrno("Could not link a temporary file to '" + s.target.string() + "'");
        return Outcome::kFailed;
      }
      ::unlinkat(s.folder.Get(), s.temporary.c_str(), 0);
    }
  } else {
    UniqueFd old(::openat(s.folder.Get(), s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!old || ::fstat(old.Get(), &st) != 0 || !(FileIdentity::Of(st) == expected)) {
      Discard();
      return Outcome::kChanged;
    }
    // Every replacer locks the file it replaces, so of those that saw it one replaces it and the
    // others find its successor at the name.
    if (!LockWithin(old.Get(), kLockWait)) {
      s.FailErrno("Could not lock '" + s.target.string() + "'");
      Discard();
      return Outcome::kFailed;
    }
    if (!StillNamed(s.folder.Get(), s.name, st)) {
      Discard();
      return Outcome::kChanged;
    }
    if (::renameat(s.folder.Get(), s.temporary.c_str(), s.folder.Get(), s.name.c_str()) != 0) {
      s.FailErrno("Could not rename a temporary file to '" + s.target.string() + "'");
      Discard();
      return Outcome::kFailed;
    }
  }
  s.fd.Reset();
  if (::fsync(s.folder.Get()) != 0) {
    s.FailErrno("Could not write the folder of '" + s.target.string() + "' to the disk");
    return Outcome::kFailed;
  }
  return Outcome::kPublished;
}

void RemoveLeftTemporaries(const std::filesystem::path& target) {
  WalkedFolder walked = OpenParent(target.string());
  const std::string name = walked.leaf;
  if (!walked || name.empty() || name == "." || name == "..") return;
  UniqueFd folder(walked.Release());
  const std::string prefix = PrefixFor(name);
  for (int slot = 0; slot < kSlots; ++slot) Reclaim(folder.Get(), TemporaryName(prefix, static_cast<uint64_t>(slot)));
}

FileIdentity IdentityAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return FileIdentity::Of(st);
}

}  // namespace mvkfl::util::detail
