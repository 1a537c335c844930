// Open registry keys: the handle table, the predefined roots and the hive files behind them.
#pragma once

#include <win32/winreg.h>

#include <memory>
#include <string>
#include <vector>

#include "registry/hive.h"

namespace win32::registry {

// A key as the calls see it: a key of a hive, or HKEY_USERS itself (no hive).
struct KeyRef {
  std::shared_ptr<Hive> hive;
  int64_t id = 0;
  bool predefined = false;  // one of the HKEY_* roots, which cannot be deleted

  bool users() const noexcept { return hive == nullptr; }
};

struct OpenKey {
  KeyRef key;
  REGSAM access = 0;
};

bool IsPredefined(HKEY handle) noexcept;
// The key behind a predefined root or an open handle; 6 for anything else.
LONG ResolveHandle(HKEY handle, OpenKey* out);
// Handle values are never reused, so a stale handle can never reach another key.
HKEY AddHandle(OpenKey key);
LONG RemoveHandle(HKEY handle);

// The hive of an account SID below HKEY_USERS: 2 when it is not there, unless create is set.
LONG UserHive(const std::u16string& sid, bool create, std::shared_ptr<Hive>* out);
bool IsOwnSid(const std::u16string& sid);
// The subkeys of HKEY_USERS: the SIDs whose hives exist.
std::vector<std::u16string> UserSids();

}  // namespace win32::registry
