// Runs a program as a child process with its own environment, optionally as another user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;  // exit code, or -1 when the child did not exit normally
  double seconds = 0;
};

struct Options {
  std::vector<std::string> environment;  // NAME=value entries added to (or replacing) ours
  std::optional<uid_t> uid;              // run as this uid and gid, without supplementary groups
};

// Runs the program to its end and collects what it wrote.
Outcome Run(const std::string& program, const std::vector<std::string>& args, const Options& options = {});

// A child that keeps running: started with its standard output on a pipe.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const Options& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output up to the next line end; empty after the time-out or at end of file.
  std::string ReadLine(int timeoutMs);
  // SIGTERM, then waits; returns the exit code or -1.
  int Stop();
  // Waits for the child to end by itself, up to the time-out (then as Stop); the exit code or -1.
  int Wait(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace e2e
