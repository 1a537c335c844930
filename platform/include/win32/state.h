// Where the stand-in keeps machine state (registry hives and other data), and who the caller is.
#pragma once

#include <win32/base.h>

#include <string>
#include <sys/types.h>

namespace win32 {

// The machine-state root: $MVK_PLATFORM_ROOT, else /var/lib/mvkplatform. Created on demand.
MVK_PLATFORM_API std::string state_root();

// SID strings of accounts as the stand-in presents them: root is LocalSystem S-1-5-18,
// another uid S-1-22-1-<uid>, a gid S-1-22-2-<gid>.
MVK_PLATFORM_API std::string user_sid_string(uid_t uid);
MVK_PLATFORM_API std::string group_sid_string(gid_t gid);

}  // namespace win32
