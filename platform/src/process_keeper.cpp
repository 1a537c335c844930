#include "process_keeper.h"

#include <win32/errors.h>
#include <win32/processthreadsapi.h>
#include <win32/synchapi.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace win32::detail {

namespace {

// What the keeper reports, one record at a time (a pipe write this small is atomic).
enum Report : int32_t { kStarted = 1, kStartFailed = 2, kExited = 3, kTreeEnded = 4 };
struct Record {
  int32_t kind;
  int32_t value;  // the program's pid, errno, or wait status
};

// What the keeper is told.
constexpr char kKillProgram = 'k';
constexpr char kKillTree = 't';

constexpr int kTreeWaitMilliseconds = 5000;

// Everything below runs in the keeper or the program after fork() from a process that may have
// other threads: only async-signal-safe calls, no allocation.

void Send(int fd, Report kind, int32_t value) {
  const Record record{kind, value};
  while (::write(fd, &record, sizeof(record)) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor but the ones to keep (at most 8).
void CloseAllBut(const int* keep, int count) {
  int sorted[8];
  for (int i = 0; i < count; ++i) {
    int j = i;
    for (; j > 0 && sorted[j - 1] > keep[i]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = keep[i];
  }
  unsigned from = 0;
  for (int i = 0; i < count; ++i) {
    if (sorted[i] < 0) continue;
    const auto fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

void DefaultSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void RunProgram(const KeeperStart& start, char* const* argv, const char* const* paths, int execReport) {
  DefaultSignals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = start.stdio[target];
    if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, target) < 0) {
      const int error = errno;
      (void)!::write(execReport, &error, sizeof(error));
      ::_exit(127);
    }
  }
  const int keep[] = {0, 1, 2, execReport};
  CloseAllBut(keep, 4);
  if (!start.directory.empty() && ::chdir(start.directory.c_str()) != 0) {
    const int error = errno;
    (void)!::write(execReport, &error, sizeof(error));
    ::_exit(127);
  }
  // As execvp: a candidate that is missing or not permitted lets the next one try.
  int error = ENOENT;
  bool denied = false;
  for (const char* const* path = paths; *path != nullptr; ++path) {
    ::execve(*path, argv, environ);
    if (errno == EACCES) denied = true;
    else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      denied = false;
      break;
    }
  }
  if (denied) error = EACCES;
  (void)!::write(execReport, &error, sizeof(error));
  ::_exit(127);
}

// The parent pid of a live process from /proc/<pid>/stat ("pid (name) state ppid ..."; the name
// may hold anything, so parsing starts after its last ')'); -1 when it cannot be read or the
// process has already ended (a zombie waits only to be reaped).
pid_t ParentOf(const char* pid) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (const char* c = pid; *c != '\0' && at < sizeof(path) - 6; ++c) path[at++] = *c;
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* close = nullptr;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c == ')') close = c;
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[2] == 'Z' || close[3] != ' ') return -1;
  pid_t parent = 0;
  for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
  return parent;
}

// Room for the process table of a walk; a larger tree is ended over several walks.
constexpr int kMaxProcesses = 16384;
pid_t walkPids[kMaxProcesses];
pid_t walkParents[kMaxProcesses];
bool walkBelow[kMaxProcesses];

// Kills every live process beneath the keeper that one walk of /proc finds.
void KillDescendants() {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  int count = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (long offset = 0; offset < n && count < kMaxProcesses;) {
      struct Entry {
        uint64_t inode;
        int64_t next;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
      offset += entry->length;
      if (entry->name[0] < '0' || entry->name[0] > '9') continue;
      pid_t pid = 0;
      for (const char* c = entry->name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      const pid_t parent = ParentOf(entry->name);
      if (parent <= 0) continue;
      walkPids[count] = pid;
      walkParents[count] = parent;
      walkBelow[count] = false;
      ++count;
    }
  }
  ::close(dir);
  // Marks the keeper's descendants: its children, then theirs, until nothing changes.
  const pid_t self = ::getpid();
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 0; i < count; ++i) {
      if (walkBelow[i]) continue;
      bool below = walkParents[i] == self;
      for (int j = 0; j < count && !below; ++j) below = walkBelow[j] && walkPids[j] == walkParents[i];
      if (below) walkBelow[i] = changed = true;
    }
  }
  for (int i = 0; i < count; ++i)
    if (walkBelow[i]) ::kill(walkPids[i], SIGKILL);
}

// Reaps what has ended; the program's status is reported. True when no child is left.
bool Reap(int status, pid_t program, bool& programDone, bool block) {
  for (;;) {
    int wstatus = 0;
    const pid_t pid = ::waitpid(-1, &wstatus, block ? 0 : WNOHANG);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return errno == ECHILD;
    }
    if (pid == 0) return false;
    if (pid == program && !programDone) {
      programDone = true;
      Send(status, kExited, wstatus);
    }
  }
}

[[noreturn]] void KeeperMain(const KeeperStart& start, char* const* argv, const char* const* paths, int status,
                             int control) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A group of its own, which the program and what it starts share unless they leave it.
  ::setpgid(0, 0);
  DefaultSignals();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &children, nullptr);
  const int keep[] = {status, control, start.stdio[0], start.stdio[1], start.stdio[2]};
  CloseAllBut(keep, 5);
  // Nothing of the caller's stays open here, its standard streams included.
  for (int fd = 0; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) (void)::open("/dev/null", O_RDWR | O_CLOEXEC);

  int execReport[2];
  if (::pipe2(execReport, O_CLOEXEC) != 0) {
    Send(status, kStartFailed, errno);
    ::_exit(0);
  }
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(execReport[0]);
    RunProgram(start, argv, paths, execReport[1]);
  }
  const int forkError = errno;
  ::close(execReport[1]);
  for (int fd : start.stdio)
    if (fd >= 0) ::close(fd);
  if (program < 0) {
    Send(status, kStartFailed, forkError);
    ::_exit(0);
  }
  int execError = 0;
  ssize_t got;
  while ((got = ::read(execReport[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
  }
  ::close(execReport[0]);
  if (got == sizeof(execError)) {
    int wstatus;
    while (::waitpid(program, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Send(status, kStartFailed, execError);
    ::_exit(0);
  }
  Send(status, kStarted, program);

  const int exits = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  bool programDone = false;
  bool listening = true;
  for (;;) {
    if (Reap(status, program, programDone, false)) break;  // nothing left beneath the keeper
    pollfd items[2] = {{exits, POLLIN, 0}, {listening ? control : -1, POLLIN, 0}};
    // Without a signalfd the keeper looks again every 100 ms.
    if (::poll(items, 2, exits < 0 ? 100 : -1) < 0 && errno != EINTR) break;
    if (items[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(exits, &info, sizeof(info)) > 0) {
      }
    }
    if (items[1].revents == 0) continue;
    char command = 0;
    const ssize_t n = ::read(control, &command, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The caller has let go: what runs beneath goes on, and the keeper reaps it as it ends.
      listening = false;
      continue;
    }
    if (command == kKillProgram && !programDone) ::kill(program, SIGKILL);
    if (command == kKillTree) {
      // Walks until no child is left: a process born while a walk ran is orphaned to the keeper
      // when its killed parent goes, and the next walk finds it.
      for (;;) {
        KillDescendants();
        if (Reap(status, program, programDone, false)) break;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
      }
      Send(status, kTreeEnded, 0);
      ::_exit(0);
    }
  }
  Send(status, kTreeEnded, 0);
  ::_exit(0);
}

}  // namespace

std::shared_ptr<KeptChild> KeptChild::Start(const KeeperStart& start) {
  // Everything the keeper and the program need is made before the fork.
  std::vector<std::string> args = start.args;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<const char*> paths;
  for (const auto& path : start.candidates) paths.push_back(path.c_str());
  paths.push_back(nullptr);

  // Above the standard descriptors, so that the keeper's own cannot collide with them.
  auto pipeAbove2 = [](UniqueFd& read, UniqueFd& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = UniqueFd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 3));
    write = UniqueFd(::fcntl(fds[1], F_DUPFD_CLOEXEC, 3));
    ::close(fds[0]);
    ::close(fds[1]);
    return read && write;
  };
  UniqueFd statusRead, statusWrite, controlRead, controlWrite;
  if (!pipeAbove2(statusRead, statusWrite)) return nullptr;
  // A socket, so that telling a keeper that has already gone fails with EPIPE and no SIGPIPE.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  controlRead = UniqueFd(::fcntl(pair[0], F_DUPFD_CLOEXEC, 3));
  controlWrite = UniqueFd(::fcntl(pair[1], F_DUPFD_CLOEXEC, 3));
  ::close(pair[0]);
  ::close(pair[1]);
  if (!controlRead || !controlWrite) return nullptr;

  // No handler of this process may run in the keeper before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t keeper = ::fork();
  if (keeper == 0) KeeperMain(start, argv.data(), paths.data(), statusWrite.get(), controlRead.get());
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper < 0) {
    errno = forkError;
    return nullptr;
  }
  statusWrite = UniqueFd();
  controlRead = UniqueFd();

  Record first{};
  size_t got = 0;
  while (got < sizeof(first)) {
    const ssize_t n = ::read(statusRead.get(), reinterpret_cast<char*>(&first) + got, sizeof(first) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof(first) || first.kind != kStarted) {
    int wstatus;
    while (::waitpid(keeper, &wstatus, 0) < 0 && errno == EINTR) {
    }
    errno = got == sizeof(first) && first.kind == kStartFailed ? first.value : ECHILD;
    return nullptr;
  }
  ::fcntl(statusRead.get(), F_SETFL, O_NONBLOCK);
  return std::shared_ptr<KeptChild>(new KeptChild(keeper, first.value, std::move(statusRead), std::move(controlWrite)));
}

KeptChild::~KeptChild() {
  control_ = UniqueFd();
  const pid_t keeper = keeper_;
  if (treeEnded_) {
    int wstatus;
    while (::waitpid(keeper, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // The keeper stays while anything beneath it runs; it is reaped when it goes.
  try {
    std::thread([keeper] {
      int wstatus;
      while (::waitpid(keeper, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

void KeptChild::Pump() {
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(status_.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) pending_.append(chunk, static_cast<size_t>(n));
    while (pending_.size() >= sizeof(Record)) {
      Record record;
      std::memcpy(&record, pending_.data(), sizeof(record));
      pending_.erase(0, sizeof(record));
      if (record.kind == kExited && !exited_) {
        exited_ = true;
        const int wstatus = record.value;
        if (WIFEXITED(wstatus))
          exitCode_ = static_cast<uint32_t>(WEXITSTATUS(wstatus));
        else if (terminated_ && WTERMSIG(wstatus) == SIGKILL)
          exitCode_ = terminateCode_;
        else
          exitCode_ = 128 + static_cast<uint32_t>(WTERMSIG(wstatus));
      } else if (record.kind == kTreeEnded) {
        treeEnded_ = true;
      }
    }
    if (n == 0) {
      // The keeper has gone: a program it did not report on has lost its status.
      if (!exited_) {
        exited_ = true;
        exitCode_ = 1;
      }
      treeEnded_ = true;
    }
    if (n <= 0) return;
  }
}

bool KeptChild::Command(char command) {
  if (!control_) return false;
  ssize_t n;
  while ((n = ::send(control_.get(), &command, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

uint32_t KeptChild::Wait(uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      Pump();
      if (exited_) return WAIT_OBJECT_0;
    }
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WAIT_TIMEOUT;
      timeout = static_cast<int>(left.count());
    }
    pollfd item{status_.get(), POLLIN, 0};
    ::poll(&item, 1, timeout);
  }
}

uint32_t KeptChild::ExitCode() {
  std::lock_guard lock(mutex_);
  Pump();
  return exited_ ? exitCode_ : STILL_ACTIVE;
}

bool KeptChild::Terminate(uint32_t code) {
  std::lock_guard lock(mutex_);
  Pump();
  if (exited_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!terminated_) {
    terminated_ = true;
    terminateCode_ = code;
  }
  // The keeper alone reaps the program, so the pid it kills is still the program's.
  Command(kKillProgram);
  return true;
}

bool KeptChild::TerminateTree(uint32_t code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTreeWaitMilliseconds);
  {
    std::lock_guard lock(mutex_);
    Pump();
    if (treeEnded_) return true;
    if (!exited_ && !terminated_) {
      terminated_ = true;
      terminateCode_ = code;
    }
    if (!Command(kKillTree)) return false;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      Pump();
      if (treeEnded_) return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd item{status_.get(), POLLIN, 0};
    ::poll(&item, 1, static_cast<int>(left.count()));
  }
}

}  // namespace win32::detail
