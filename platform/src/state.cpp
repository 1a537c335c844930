#include <win32/state.h>

#include <cstdlib>
#include <sys/stat.h>

namespace win32 {

std::string state_root() {
  const char* env = std::getenv("MVK_PLATFORM_ROOT");
  std::string root = env != nullptr && *env != '\0' ? env : "/var/lib/mvkplatform";
  // Best effort: callers report their own error when the folder is unusable.
  (void)::mkdir(root.c_str(), 0755);
  return root;
}

std::string user_sid_string(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return "S-1-22-1-" + std::to_string(uid);
}

std::string group_sid_string(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

}  // namespace win32
