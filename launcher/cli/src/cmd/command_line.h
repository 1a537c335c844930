// Running the agent's uninstall command line.
#pragma once

#include <string>

namespace mvkcli::cmd::detail {

// The exit code of a command line from system()'s wait status: the shell's exit status, 128 plus
// the signal when it was killed, and -1 (as on Windows) when no shell could be started. Only a
// command that exited with 0 gives 0.
int DecodeSystemStatus(int status);

// Runs the command line through the shell and returns its decoded exit code.
int RunCommandLine(const std::string& commandLine);

}  // namespace mvkcli::cmd::detail
