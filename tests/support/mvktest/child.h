// Child processes for tests that change the process itself (user ids, capabilities).
#pragma once

#include <functional>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mvktest {

inline constexpr uid_t kOtherUid = 65534;

// Runs body in a forked child and returns its result as the exit code; -1 when the child died.
// An exception in the child exits with 101.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 101;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Drops the calling (child) process to kOtherUid; false when that is not possible.
inline bool BecomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
         ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0;
}

}  // namespace mvktest
