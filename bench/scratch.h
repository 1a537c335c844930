// A scratch folder of one benchmark run, removed with everything in it when the run ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace mvkbench {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& stem) {
    std::string name = "/tmp/" + stem + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes a folder, and ends the processes handed to it, once this process has ended, however it
// ends (a crash, a signal, SIGKILL): a child waits on a pipe whose only writer is this process and
// does the clean-up when it closes. Make it before any thread starts. The child ignores the
// terminal's and the group's signals, so that Ctrl-C or a kill of the group ends the run but not
// the clean-up.
class Leftovers {
 public:
  explicit Leftovers(const std::filesystem::path& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    if (::fork() != 0) {
      ::close(ends[0]);
      writer_ = ends[1];  // open, unused but for the pids, until this process is gone
      return;
    }
    Watch(ends[0], folder);
  }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  // pid is sent SIGTERM if this process ends before Forget(pid).
  void EndWithThis(pid_t pid) { Tell(pid); }
  void Forget(pid_t pid) { Tell(-pid); }

 private:
  void Tell(pid_t value) {
    if (writer_ >= 0 && ::write(writer_, &value, sizeof(value)) != sizeof(value)) {
      // A watcher that is gone cleans nothing up; the run goes on.
    }
  }

  [[noreturn]] static void Watch(int reader, const std::filesystem::path& folder) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    // Hold nothing of the parent's open: a pipe into which its output goes must close with it.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != reader) ::close(fd);
    pid_t pids[64] = {};
    for (pid_t value = 0;;) {
      const ssize_t n = ::read(reader, &value, sizeof(value));
      if (n < 0 && errno == EINTR) continue;
      if (n != sizeof(value)) break;
      for (pid_t& slot : pids)
        if (value > 0 ? slot == 0 : slot == -value) {
          slot = value > 0 ? value : 0;
          break;
        }
    }
    for (pid_t pid : pids)
      if (pid > 0) ::kill(pid, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ::_exit(0);
  }

  int writer_ = -1;
};

}  // namespace mvkbench
