// A child that a job can end with everything it started, whatever those processes do to their
// process group or session: the program runs beneath a keeper, a small process of ours forked from
// here that is a child subreaper (PR_SET_CHILD_SUBREAPER). Every descendant of the program stays
// beneath the keeper even when its parent ends, so the keeper can find and end them all. The
// calling process itself never becomes a subreaper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_info.h"

namespace win32::detail {

struct KeeperStart {
  std::vector<std::string> candidates;  // the program's paths to try in turn, as execvp would
  std::vector<std::string> args;
  int stdio[3] = {-1, -1, -1};  // descriptors for 0, 1, 2; -1 for /dev/null
  std::string directory;        // empty: the caller's
};

class KeptChild {
 public:
  // Starts the keeper and, beneath it, the program. On failure returns null with errno set to
  // what starting the program failed with.
  static std::shared_ptr<KeptChild> Start(const KeeperStart& start);

  // Once the program has ended its children may still run; the keeper then stays, reaping them,
  // until they have ended too.
  ~KeptChild();
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;

  pid_t Pid() const { return target_; }
  // WAIT_OBJECT_0 once the program has ended, WAIT_TIMEOUT after the time.
  uint32_t Wait(uint32_t milliseconds);
  // STILL_ACTIVE (259) while the program runs, then its exit code.
  uint32_t ExitCode();
  // Kills the program; false with ERROR_ACCESS_DENIED when it had already ended.
  bool Terminate(uint32_t code);
  // Kills the program and every process beneath it, and returns once they are gone (at most a few
  // seconds; false when the keeper did not report in that time).
  bool TerminateTree(uint32_t code);

 private:
  KeptChild(pid_t keeper, pid_t target, UniqueFd status, UniqueFd control)
      : keeper_(keeper), target_(target), status_(std::move(status)), control_(std::move(control)) {}
  // Under the lock: takes the keeper's reports that have arrived.
  void Pump();
  bool Command(char command);

  const pid_t keeper_;
  const pid_t target_;
  const UniqueFd status_;
  UniqueFd control_;
  std::mutex mutex_;
  std::string pending_;
  bool exited_ = false;
  uint32_t exitCode_ = 0;
  bool treeEnded_ = false;
  bool terminated_ = false;
  uint32_t terminateCode_ = 0;
};

}  // namespace win32::detail
