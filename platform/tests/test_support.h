// Temporary folders, wide-text helpers and child processes for the platform tests.
#pragma once

#include <win32/pathmap.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/mvkplatform-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::u16string W(const std::string& text) { return win32::windows_name(text); }

// Runs body in a child process and returns its exit code (-1 when it did not exit normally).
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Drops the calling (child) process to uid and gid 65534; false when that is not possible.
inline bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

}  // namespace test
