#include "accounts.h"

#include <win32/state.h>

#include <cctype>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace win32::detail {

namespace {

constexpr int kSidTypeUser = 1;
constexpr int kSidTypeGroup = 2;
constexpr int kSidTypeAlias = 4;
constexpr int kSidTypeWellKnownGroup = 5;

bool ParseId(const std::string& text, const std::string& prefix, unsigned long* id) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = text.substr(prefix.size());
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *id = std::strtoul(digits.c_str(), nullptr, 10);
  return *id <= 0xFFFFFFFFul;
}

}  // namespace

std::string NetBiosName() {
  struct utsname uts {};
  if (::uname(&uts) != 0) return {};
  std::string name(uts.nodename);
  name = name.substr(0, name.find('.')).substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string SidOfAccountName(const std::string& name) {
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
  if (sid == "S-1-5-32-544" || sid == "S-1-5-32-545") {
    *out = {sid.back() == '4' ? "Administrators" : "Users", "BUILTIN", kSidTypeAlias};
    return true;
  }
  std::vector<char> buffer(16384);
  unsigned long id = 0;
  if (ParseId(sid, "S-1-22-1-", &id) && id != 0) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return false;
    *out = {found->pw_name, NetBiosName(), kSidTypeUser};
    return true;
  }
  if (ParseId(sid, "S-1-22-2-", &id)) {
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return false;
    *out = {found->gr_name, NetBiosName(), kSidTypeGroup};
    return true;
  }
  return false;
}

}  // namespace win32::detail
