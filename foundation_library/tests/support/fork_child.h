// Runs a function in a forked child and hands back what it printed: for tests that change the
// process itself (namespaces, user ids) and must leave the test program as it was.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

struct ChildResult {
  int status = -1;  // exit code, or -1 when the child did not exit normally
  std::string output;
};

// The child's text goes through a pipe; the function's return value is its exit code.
inline ChildResult RunInChild(const std::function<int(std::string& out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int code = 99;
    try {
      code = body(out);
    } catch (...) {
      out += "exception\n";
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildResult result;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof(chunk))) > 0;) result.output.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Exit code of a child that could not set up what the test needs; its text is the reason.
constexpr int kChildSkip = 77;

}  // namespace testing_support
