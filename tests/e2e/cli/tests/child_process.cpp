/*
 * Runs programs as child processes for the end-to-end tests, with a chosen environment and, if
 * asked, another user. Run blocks until the program ends and collects both output streams, while
 * Child keeps a program running so that a test can read its standard output line by line and then
 * wait for it or stop it. Both fork and hand over to Exec, which does not return. In Child, a
 * positive pid_ means a process not yet reaped; Wait and Stop reset it to -1.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// Inherited entries come first, minus those that extra redefines. The comparison includes the '=',
// so "PATH=/x" replaces an inherited PATH entry but "PATHX=1" does not.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// In the child: becomes the requested user, wires the pipes and executes the program.
[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args, const Options& options,
                       int outFd, int errFd) {
  // dup2 clears close-on-exec on the copy, so the standard streams survive execve while the
  // original pipe ends close. A negative descriptor leaves that stream as inherited.
  if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
  if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
  if (options.uid) {
    // The uid number also serves as the group id. Groups must change before the user, because
    // giving up root first would remove the right to change them.
    gid_t gid = *options.uid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(*options.uid, *options.uid, *options.uid) != 0) {
      ::_exit(126);
    }
  }
  // envp and argv below only borrow pointers, so these strings must stay alive and unmoved until
  // execve. There is no PATH search: program must be a usable path.
  std::vector<std::string> env = MergedEnvironment(options.environment);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// Exit code 3 gives 3; death by a signal gives -1.
int DecodeWait(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Outcome Run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) Exec(program, args, options, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  // Both pipes are watched together, since a child blocked on a full error pipe would never finish
  // its output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a finished stream drops out. Testing for
      // nonzero revents also lets a bare hang-up through to read, which then reports the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reached only after both streams have ended, so a descendant that keeps a pipe open delays the
  // return too.
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.code = DecodeWait(status);
  return outcome;
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The -1 leaves standard error shared with the parent; only standard output is captured.
  if (pid_ == 0) Exec(program, args, options, out[1], -1);
  ::close(out[1]);
  out_ = out[0];
}

Child::~Child() {
  Stop();
  if (out_ >= 0) ::close(out_);
}

// Returns "" on timeout, at end of output and for a blank line alike. Text without a newline stays
// in buffered_ for the next call.
std::string Child::ReadLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (buffered_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return "";
    buffered_.append(buffer, static_cast<size_t>(n));
  }
  auto end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  // One read may bring several lines: from "a\nb\n" this call returns "a" and the next returns "b"
  // without polling.
  buffered_.erase(0, end + 1);
  return line;
}

// Checks every 10 ms, so 50 allows five checks. After that the child is stopped, and the result is
// whatever code it ends with.
int Child::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = 0;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the process id may be reused, so forgetting it keeps a later Stop from
      // signalling a stranger.
      pid_ = -1;
      return DecodeWait(status);
    }
    ::usleep(10000);
  }
  return Stop();
}

int Child::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A child that ignores the request is killed after five seconds.
  for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  // If the loop already reaped the child, this call returns -1 rather than 0, so the kill is
  // skipped and status keeps its value.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return DecodeWait(status);
}

}  // namespace e2e
