#include "util/log_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace mvkfl::log::detail {

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

void CreateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return;
  CreateFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    ::chmod(folder.c_str(), kFolderMode);  // the umask took bits away
  } else if (errno != EEXIST) {
    spdlog::throw_spdlog_ex("Failed creating log folder " + folder.string(), errno);
  }
}

int OpenChecked(const std::string& name) {
  CreateFolders(std::filesystem::path(name).parent_path());
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) spdlog::throw_spdlog_ex("Failed opening file " + name + " for writing", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    spdlog::throw_spdlog_ex("Failed opening file " + name + " for writing: not a log file of this user");
  }
  // A file made just now: its mode without the umask. An existing one keeps what it was given.
  if (st.st_size == 0 && (st.st_mode & 07777) != kFileMode) ::fchmod(fd, kFileMode);
  return fd;
}

}  // namespace

spdlog::file_event_handlers SafeLogFileHandlers() {
  auto checked = std::make_shared<int>(-1);
  spdlog::file_event_handlers handlers;
  handlers.before_open = [checked](const spdlog::filename_t& name) {
    if (*checked >= 0) ::close(*checked);
    *checked = OpenChecked(name);
  };
  handlers.after_open = [checked](const spdlog::filename_t& name, std::FILE* stream) {
    const int fd = *checked;
    *checked = -1;
    if (fd < 0) return;
    // The stream now writes to the file that was checked, whatever the name reached meanwhile.
    const bool swapped = ::dup3(fd, ::fileno(stream), O_CLOEXEC) >= 0;
    ::close(fd);
    if (!swapped) spdlog::throw_spdlog_ex("Failed opening file " + name + " for writing", errno);
  };
  return handlers;
}

}  // namespace mvkfl::log::detail
