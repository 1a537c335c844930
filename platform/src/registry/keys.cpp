/*
 * Turns registry handles into a hive plus a key id, and opens each hive file at most once per
 * process. Predefined roots are worked out anew on every call from the state root and the
 * effective user, while other handles are looked up in a table filled by AddHandle and emptied by
 * RemoveHandle. Handles and hives are two process-wide tables with a mutex each, and no function
 * here holds both at once. HKEY_USERS has no hive of its own: its subkeys come from listing the
 * hive files on disk.
 */
#include "registry/keys.h"

#include <win32/state.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "registry/text.h"

namespace win32::registry {
namespace {

constexpr uintptr_t kFirstHandle = 0x10000;
constexpr uintptr_t kHandleStep = 4;
const char kHiveSuffix[] = ".hive";

struct Handles {
  std::mutex mutex;
  std::unordered_map<uintptr_t, OpenKey> open;
  uintptr_t next = kFirstHandle;
};

// The mutex covers every field. RegistryDir and OpenHive use them without locking, so their
// callers must already hold it. Hives are keyed by full path, so after a change of state root the
// old ones stay open beside the new.
struct Hives {
  std::mutex mutex;
  std::string rootEnv;
  bool haveRoot = false;
  std::string dir;  // <state root>/registry
  DWORD dirStatus = ERROR_SUCCESS;
  std::unordered_map<std::string, std::shared_ptr<Hive>> open;
};

// Never destroyed: a registry call made while the process exits must still find them.
Handles& TheHandles() {
  static Handles* handles = new Handles;
  return *handles;
}
Hives& TheHives() {
  static Hives* hives = new Hives;
  return *hives;
}

// The registry folder under the current state root (which tests change through the environment).
std::string RegistryDir(Hives& hives) {
  const char* env = std::getenv("MVK_PLATFORM_ROOT");
  const std::string current = env != nullptr ? env : "";
  // rootEnv starts empty, just like an unset variable, so haveRoot is what forces the first pass.
  // A folder error is kept in dirStatus too and is not tried again until the variable changes.
  if (!hives.haveRoot || current != hives.rootEnv) {
    const std::string root = state_root();
    hives.dir = root + "/registry";
    hives.dirStatus = ensure_state_folder(root, 0755);
    if (hives.dirStatus == ERROR_SUCCESS) hives.dirStatus = ensure_state_folder(hives.dir, 0755);
    hives.rootEnv = current;
    hives.haveRoot = true;
  }
  return hives.dir;
}

LONG OpenHive(const std::string& path, Hive::Kind kind, std::shared_ptr<Hive>* out) {
  Hives& hives = TheHives();
  auto it = hives.open.find(path);
  if (it != hives.open.end()) {
    *out = it->second;
    return ERROR_SUCCESS;
  }
  const LONG status = Hive::Open(path, kind, out);
  // Only a successful open is remembered; after a failure the next call tries the file again.
  if (status == ERROR_SUCCESS) hives.open.emplace(path, *out);
  return status;
}

LONG MachineHive(std::shared_ptr<Hive>* out) {
  Hives& hives = TheHives();
  std::lock_guard<std::mutex> lock(hives.mutex);
  const std::string dir = RegistryDir(hives);
  if (hives.dirStatus != ERROR_SUCCESS) return static_cast<LONG>(hives.dirStatus);
  return OpenHive(dir + "/machine" + kHiveSuffix, Hive::Kind::Machine, out);
}

// "S-1-5-18" and the like, upper-cased; empty when the text is no SID (it names a file).
std::string CanonicalSid(const std::u16string& text) {
  if (text.size() < 3 || text.size() > 184 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return {};
  std::string sid = "S";
  bool digit = false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'-') {
      // The hyphen right after S needs no digit before it, but each later one does: "S-1--5" stops
      // here, and "S-1-" fails at the final return. Only S, digits and hyphens reach the result,
      // so it cannot add a path separator to the file name.
      if (i > 1 && !digit) return {};
      digit = false;
    } else if (c >= u'0' && c <= u'9') {
      digit = true;
    } else {
      return {};
    }
    sid.push_back(static_cast<char>(c));
  }
  return digit ? sid : std::string();
}

// A predefined key that shows a key of the machine hive, created when it has gone.
LONG MachineAlias(const std::u16string& path, KeyRef* out) {
  std::shared_ptr<Hive> hive;
  LONG status = MachineHive(&hive);
  if (status != ERROR_SUCCESS) return status;
  int64_t id = kHiveRoot;
  status = hive->Run(false, [&] {
    // For SOFTWARE\Classes the first pass takes units 0 to 7 and moves start to 9; the second ends
    // at 16, and start 17 ends the loop.
    for (size_t start = 0; start < path.size();) {
      size_t end = path.find(u'\\', start);
      if (end == std::u16string::npos) end = path.size();
      if (!hive->Child(id, path.substr(start, end - start), &id)) return ERROR_FILE_NOT_FOUND;
      start = end + 1;
    }
    return ERROR_SUCCESS;
  });
  // Writing is the exception, so the usual lookup needs no write transaction. id may have stopped
  // halfway down the path, hence the restart from the root; EnsurePath adds only what is missing,
  // even if another process created the key in between.
  if (status == ERROR_FILE_NOT_FOUND && hive->writable()) {
    status = hive->Run(true, [&] {
      id = hive->EnsurePath(kHiveRoot, path);
      return ERROR_SUCCESS;
    });
  }
  if (status != ERROR_SUCCESS) return status;
  *out = KeyRef{hive, id, true};
  return ERROR_SUCCESS;
}

LONG PredefinedKey(uint32_t value, KeyRef* out) {
  std::shared_ptr<Hive> hive;
  LONG status;
  switch (value) {
    case 0x80000002:
      status = MachineHive(&hive);
      break;
    case 0x80000001:
      status = UserHive(Widen(user_sid_string(::geteuid())), true, &hive);
      break;
    case 0x80000003:
      *out = KeyRef{nullptr, 0, true};
      return ERROR_SUCCESS;
    case 0x80000000:
      return MachineAlias(u"SOFTWARE\\Classes", out);
    case 0x80000005:
      return MachineAlias(u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", out);
    default:
      return ERROR_INVALID_HANDLE;
  }
  if (status != ERROR_SUCCESS) return status;
  *out = KeyRef{hive, kHiveRoot, true};
  return ERROR_SUCCESS;
}

}  // namespace

// Predefined handles are 32-bit values with the top bit set, sign-extended.
bool IsPredefined(HKEY handle) noexcept {
  // With 64-bit pointers the limit is 0xFFFFFFFF80000000. ResolveHandle cuts such a value back to
  // 32 bits, so 0xFFFFFFFF80000002 becomes the case 0x80000002.
  return reinterpret_cast<uintptr_t>(handle) >= static_cast<uintptr_t>(static_cast<intptr_t>(INT32_MIN));
}

// The caller gets a copy that shares ownership of the hive, so closing the handle on another
// thread does not take the hive away in mid-call.
LONG ResolveHandle(HKEY handle, OpenKey* out) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (IsPredefined(handle)) {
    out->access = KEY_ALL_ACCESS;
    return PredefinedKey(static_cast<uint32_t>(value), &out->key);
  }
  Handles& handles = TheHandles();
  std::lock_guard<std::mutex> lock(handles.mutex);
  auto it = handles.open.find(value);
  if (it == handles.open.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY AddHandle(OpenKey key) {
  Handles& handles = TheHandles();
  std::lock_guard<std::mutex> lock(handles.mutex);
  const uintptr_t value = handles.next;
  handles.next += kHandleStep;
  handles.open.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(value);
}

LONG RemoveHandle(HKEY handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  // Declared outside the locked block so that the reference to the hive is dropped after the mutex
  // is released. Predefined roots are not in the table and get ERROR_INVALID_HANDLE.
  OpenKey key;
  {
    Handles& handles = TheHandles();
    std::lock_guard<std::mutex> lock(handles.mutex);
    auto it = handles.open.find(value);
    if (it == handles.open.end()) return ERROR_INVALID_HANDLE;
    key = std::move(it->second);
    handles.open.erase(it);
  }
  return ERROR_SUCCESS;
}

bool IsOwnSid(const std::u16string& sid) { return CanonicalSid(sid) == user_sid_string(::geteuid()); }

LONG UserHive(const std::u16string& sidText, bool create, std::shared_ptr<Hive>* out) {
  const std::string sid = CanonicalSid(sidText);
  if (sid.empty()) return ERROR_FILE_NOT_FOUND;
  Hives& hives = TheHives();
  std::lock_guard<std::mutex> lock(hives.mutex);
  std::string dir = RegistryDir(hives) + "/users";
  if (hives.dirStatus != ERROR_SUCCESS) return static_cast<LONG>(hives.dirStatus);
  // A user other than root keeps its own hive in a folder of its own, not in root's tree.
  const bool ownElsewhere = ::geteuid() != 0 && sid == user_sid_string(::geteuid());
  if (ownElsewhere) {
    const std::string root = user_state_root();
    if (root.empty()) return static_cast<LONG>(GetLastError());
    dir = root + "/registry";
  }
  const std::string path = dir + "/" + sid + kHiveSuffix;
  // Opening a hive creates a missing file, so without this check merely looking up an unknown SID
  // would leave a new hive behind. A hive that is already open skips it.
  if (hives.open.count(path) == 0) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      if (DWORD code = ensure_state_folder(dir, ownElsewhere ? 0700 : 0755)) return static_cast<LONG>(code);
    }
  }
  return OpenHive(path, Hive::Kind::User, out);
}

std::vector<std::u16string> UserSids() {
  std::string dir;
  {
    Hives& hives = TheHives();
    std::lock_guard<std::mutex> lock(hives.mutex);
    dir = RegistryDir(hives) + "/users";
  }
  std::vector<std::u16string> sids;
  if (DIR* d = ::opendir(dir.c_str())) {
    // sizeof counts the terminating null, so suffix is 5 and "S-1-5-18.hive" yields "S-1-5-18".
    const size_t suffix = sizeof kHiveSuffix - 1;
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kHiveSuffix) != 0) continue;
      const std::u16string sid = Widen(name.substr(0, name.size() - suffix));
      if (!CanonicalSid(sid).empty()) sids.push_back(sid);
    }
    ::closedir(d);
  }
  // A user other than root sees its own hive too, which lives in a folder of its own.
  if (::geteuid() != 0) {
    const std::u16string own = Widen(user_sid_string(::geteuid()));
    struct stat st;
    const std::string root = user_state_root();
    if (!root.empty() && ::lstat((root + "/registry/" + user_sid_string(::geteuid()) + kHiveSuffix).c_str(), &st) == 0 &&
        std::find(sids.begin(), sids.end(), own) == sids.end())
      sids.push_back(own);
  }
  // readdir gives no fixed order, and callers need a repeatable one. It is text order, not
  // numeric: S-1-5-21 comes before S-1-5-9.
  std::sort(sids.begin(), sids.end(), [](const std::u16string& a, const std::u16string& b) {
    return FoldName(a) < FoldName(b);
  });
  return sids;
}

}  // namespace win32::registry
