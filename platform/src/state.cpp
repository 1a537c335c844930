#include <win32/state.h>

#include <win32/errors.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace win32 {

std::string state_root() {
  const char* env = std::getenv("MVK_PLATFORM_ROOT");
  std::string root = env != nullptr && *env != '\0' ? env : "/var/lib/mvkplatform";
  // Best effort: callers check it themselves (ensure_state_folder) before they keep state there.
  (void)ensure_state_folder(root, 0755);
  return root;
}

DWORD ensure_state_folder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // The umask took bits away, or added nothing: the mode is the one asked for either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, mode);
      ::close(fd);
    }
    return ERROR_SUCCESS;
  }
  if (errno != EEXIST) return errno_to_win32(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_to_win32(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::string user_state_root() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return state_root();
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  struct stat st {};
  // Only a home of the user's own: another one could be read or replaced by its owner.
  if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  const std::string root = home + "/.mvkplatform";
  if (DWORD code = ensure_state_folder(root, 0700)) {
    SetLastError(code);
    return {};
  }
  return root;
}

std::string user_sid_string(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return "S-1-22-1-" + std::to_string(uid);
}

std::string group_sid_string(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

}  // namespace win32
