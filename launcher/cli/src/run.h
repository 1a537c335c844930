// The program's one pass: parse the command line and dispatch at most one command.
#pragma once

namespace mvkcli {

// Returns the exit code; throws std::runtime_error "Command not recognized." on any failure.
int Run(int argc, char** argv);

}  // namespace mvkcli
