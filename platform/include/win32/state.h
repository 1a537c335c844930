// Where the stand-in keeps machine state (registry hives and other data), and who the caller is.
#pragma once

#include <win32/base.h>

#include <string>
#include <sys/types.h>

namespace win32 {

// The machine-state root: $MVK_PLATFORM_ROOT, else /var/lib/mvkplatform. Created on demand
// (0755, whatever the umask).
MVK_PLATFORM_API std::string state_root();

// Makes the folder with the mode (whatever the umask) unless it exists. An existing folder must
// be a directory (not a link) that belongs to the caller or to root, or nobody else could be kept
// from replacing what is kept there. Returns a Win32 code (ERROR_ACCESS_DENIED for a folder of
// another user or a link).
MVK_PLATFORM_API DWORD ensure_state_folder(const std::string& path, mode_t mode);

// The folder of the caller's own state (its HKCU hive): the machine-state root for root, and for
// any other user <home>/.mvkplatform, where home is $HOME or else the account's home directory,
// made 0700. Empty, with the last error set, when it cannot be had.
MVK_PLATFORM_API std::string user_state_root();

// SID strings of accounts as the stand-in presents them: root is LocalSystem S-1-5-18,
// another uid S-1-22-1-<uid>, a gid S-1-22-2-<gid>.
MVK_PLATFORM_API std::string user_sid_string(uid_t uid);
MVK_PLATFORM_API std::string group_sid_string(gid_t gid);

}  // namespace win32
