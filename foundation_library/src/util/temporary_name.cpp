#include "util/temporary_name.h"

#include <win32/bcrypt.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

namespace mvkfl::util::detail {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::string_view kPrefix = ".mvk.";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kNameLength = kPrefix.size() + 16 + 1 + 16 + kSuffix.size();

void AppendHex(std::string& out, uint64_t value) {
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 15];
}

// FNV-1a of the target's file name: the same in every process, so every writer finds the others.
std::string PrefixFor(const std::filesystem::path& target) {
  uint64_t hash = 14695981039346656037ull;
  const std::string name = target.filename().native();
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  std::string prefix(kPrefix);
  AppendHex(prefix, hash);
  prefix += '.';
  return prefix;
}

bool IsHex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::filesystem::path TemporaryNameBeside(const std::filesystem::path& target) {
  if (!target.has_filename()) return target;
  uint64_t random = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      STATUS_SUCCESS)
    throw std::runtime_error("Failed to create random bytes for a temporary file name");
  std::string name = PrefixFor(target);
  AppendHex(name, random);
  name += kSuffix;
  return target.parent_path() / name;
}

void HoldTemporary(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

void RemoveLeftTemporaries(const std::filesystem::path& target, std::chrono::seconds age) {
  if (!target.has_filename()) return;
  const std::filesystem::path parent = target.parent_path();
  const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  const std::string prefix = PrefixFor(target);
  const time_t before = ::time(nullptr) - static_cast<time_t>(age.count());
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.size() != kNameLength || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix ||
        !IsHex(name.substr(prefix.size(), 16)))
      continue;
    const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // Only a file of ours that nobody holds, and still the file at that name when it goes.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == user && held.st_mtime <= before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlinkat(folder, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(listing);
  ::close(folder);
}

}  // namespace mvkfl::util::detail
