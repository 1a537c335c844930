/*
 * Runs a shell command and folds its wait status into one exit code; death by signal 9, for
 * example, gives 137.
 */
#include "cmd/command_line.h"

#include <cstdlib>
#include <sys/wait.h>

namespace mvkcli::cmd::detail {

int DecodeSystemStatus(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunCommandLine(const std::string& commandLine) { return DecodeSystemStatus(std::system(commandLine.c_str())); }

}  // namespace mvkcli::cmd::detail
