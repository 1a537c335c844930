/*
 * Turns passwd names into SID texts, and SID texts into an account name, a domain and a kind.
 * AccountOfSid answers the fixed SIDs itself, then parses the number out of a Unix SID and asks
 * the process-wide name cache, which runs a passwd or group lookup only on a miss. Unix accounts
 * get NetBiosName as their domain, so the test hook in HostName changes these results too.
 */
#include "accounts.h"

#include <win32/state.h>

#include <cctype>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace win32::detail {

namespace {

constexpr int kSidTypeUser = 1;
constexpr int kSidTypeGroup = 2;
constexpr int kSidTypeAlias = 4;
constexpr int kSidTypeWellKnownGroup = 5;

// Accepts the prefix followed by one to ten decimal digits: S-1-22-1-1000 gives 1000. The digit
// limit keeps strtoul in range where long has 64 bits, and the last check refuses ten-digit values
// above 4294967295. *id may be written even when the result is false.
bool ParseId(const std::string& text, const std::string& prefix, unsigned long* id) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = text.substr(prefix.size());
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *id = std::strtoul(digits.c_str(), nullptr, 10);
  return *id <= 0xFFFFFFFFul;
}

// Names of uids and gids, kept while the passwd and group files stay the same (the lookups run
// once or more for every logon event, and each would read the files again). The files are
// looked at again at most once a second.
class NameCache {
 public:
  // The cached name, or looks it up with `lookup` (false when there is no such id).
  template <typename Lookup>
  bool Find(char kind, unsigned long id, std::string* name, Lookup lookup) {
    // Held during the lookup as well, so concurrent misses run one after another. A lookup must
    // not call Find itself, as the mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // An empty signature forces the check, which covers the very first call whatever the clock
    // reads.
    if (now - checked_ >= std::chrono::seconds(1) || signature_.empty()) {
      checked_ = now;
      const std::string signature = Signature();
      if (signature != signature_) {
        names_.clear();
        signature_ = signature;
      }
    }
    // The kind is part of the key because uid 1000 and gid 1000 are different accounts.
    const auto key = std::make_pair(kind, id);
    auto found = names_.find(key);
    if (found == names_.end()) {
      std::optional<std::string> looked;
      std::string text;
      // An id without a name is stored too, as an empty optional, so repeated queries for it cost
      // no further lookups.
      if (lookup(&text)) looked = text;
      found = names_.emplace(key, looked).first;
    }
    if (!found->second) return false;
    *name = *found->second;
    return true;
  }

 private:
  // Joins device, inode, size and modification time of both files. The inode catches a file
  // replaced by renaming a new one over it, even if size and time agree.
  static std::string Signature() {
    std::string signature;
    for (const char* path : {"/etc/passwd", "/etc/group"}) {
      struct stat st {};
      if (::stat(path, &st) != 0) return {};
      signature += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                   ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
    }
    return signature;
  }

  std::mutex lock_;
  std::chrono::steady_clock::time_point checked_{};
  std::string signature_;
  std::map<std::pair<char, unsigned long>, std::optional<std::string>> names_;
};

NameCache& Names() {
  static NameCache cache;
  return cache;
}

}  // namespace

bool HostName(std::string* out) {
  // A variable that is set but empty counts as unset.
  if (const char* hook = std::getenv("MVK_COMPUTER_NAME"); hook != nullptr && *hook != '\0') {
    *out = hook;
    return true;
  }
  struct utsname uts {};
  if (::uname(&uts) != 0) return false;
  *out = uts.nodename;
  return true;
}

std::string NetBiosName() {
  std::string name;
  if (!HostName(&name)) return {};
  // Cutting at the dot comes before the length limit: fileserver-backup.lan becomes
  // fileserver-backup, then fileserver-back, and FILESERVER-BACK after the loop.
  name = name.substr(0, name.find('.')).substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string SidOfAccountName(const std::string& name) {
  // The strings of the passwd entry point into this buffer, so it has to outlive their use; here
  // only the uid is read.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return user_sid_string(found->pw_uid);
}

bool AccountOfSid(const std::string& sid, AccountName* out) {
  if (sid == "S-1-5-18") {
    *out = {"SYSTEM", "NT AUTHORITY", kSidTypeWellKnownGroup};
    return true;
  }
  if (sid == "S-1-0-0") {
    *out = {"NULL SID", "", kSidTypeWellKnownGroup};
    return true;
  }
  // The two accepted texts differ only in their last digit, so that digit picks the name.
  if (sid == "S-1-5-32-544" || sid == "S-1-5-32-545") {
    *out = {sid.back() == '4' ? "Administrators" : "Users", "BUILTIN", kSidTypeAlias};
    return true;
  }
  unsigned long id = 0;
  std::string name;
  // uid 0 is turned away here, since root is not presented as a Unix user; gid 0 below has no such
  // exception.
  if (ParseId(sid, "S-1-22-1-", &id) && id != 0) {
    // The inner out is the cache's own text, not the caller's result, which is filled only once a
    // name is found.
    if (!Names().Find('u', id, &name, [id](std::string* out) {
          std::vector<char> buffer(16384);
          struct passwd entry {};
          struct passwd* found = nullptr;
          if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 ||
              found == nullptr)
            return false;
          *out = found->pw_name;
          return true;
        }))
      return false;
    *out = {name, NetBiosName(), kSidTypeUser};
    return true;
  }
  if (ParseId(sid, "S-1-22-2-", &id)) {
    if (!Names().Find('g', id, &name, [id](std::string* out) {
          std::vector<char> buffer(16384);
          struct group entry {};
          struct group* found = nullptr;
          if (::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 ||
              found == nullptr)
            return false;
          *out = found->gr_name;
          return true;
        }))
      return false;
    *out = {name, NetBiosName(), kSidTypeGroup};
    return true;
  }
  return false;
}

}  // namespace win32::detail
