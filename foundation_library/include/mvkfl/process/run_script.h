// Runs a PowerShell script in a child process and collects what it writes.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/thread/manual_reset_event.h>

#include <string>
#include <utility>
#include <vector>

namespace mvkfl::process {

// The script goes to the child's standard input; the result is {standard output with CR LF
// turned into LF, standard error as written}. The run ends after `timeoutSeconds` or as soon as
// `reset` is set. Every failure, a non-zero exit code included, is a std::runtime_error.
MVKFL_API std::pair<std::string, std::string> RunScript(const std::string& script, unsigned timeoutSeconds,
                                                        const ManualResetEvent& reset);

// Not offered on this platform: always throws std::runtime_error.
MVKFL_API std::pair<std::string, std::string> RunCommand(const std::vector<std::string>& arguments,
                                                         const std::string& text, unsigned timeoutSeconds,
                                                         const ManualResetEvent& reset);

}  // namespace mvkfl::process
