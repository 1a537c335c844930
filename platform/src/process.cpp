// Child processes over posix_spawn, watched through pidfds.
#include <win32/errors.h>
#include <win32/pathmap.h>
#include <win32/processthreadsapi.h>
#include <win32/synchapi.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_info.h"
#include "namedpipe.h"
#include "process_keeper.h"
#include "waitable.h"
#include "wide_text.h"

extern char** environ;

namespace {

using win32::detail::UniqueFd;

using win32::detail::KeptChild;

// One child, shared by its process and thread handles: spawned directly, or beneath a keeper
// (CREATE_NEW_PROCESS_GROUP), which lets a job end everything it started.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  explicit Child(std::shared_ptr<KeptChild> kept) : pid_(kept->Pid()), kept_(std::move(kept)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A child nobody waited for is reaped in the background, so no zombie stays behind.
  ~Child() {
    if (kept_) return;
    std::lock_guard lock(mutex_);
    if (Reap()) {
      // Ended and seen: now the pid may go.
      int status;
      while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
      }
      return;
    }
    try {
      std::thread([pid = pid_] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
    }
  }

  DWORD Wait(DWORD milliseconds) {
    if (kept_) return kept_->Wait(milliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (Reap()) return WAIT_OBJECT_0;
      }
      int timeout = -1;
      if (milliseconds != INFINITE) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WAIT_TIMEOUT;
        timeout = static_cast<int>(left.count());
      }
      if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, timeout);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 || timeout > 5 ? 5 : timeout));
      }
    }
  }

  DWORD ExitCode() {
    if (kept_) return kept_->ExitCode();
    std::lock_guard lock(mutex_);
    return Reap() ? exitCode_ : STILL_ACTIVE;
  }

  BOOL Terminate(UINT code) {
    if (kept_) return kept_->Terminate(code) ? TRUE : FALSE;
    std::lock_guard lock(mutex_);
    if (Reap()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Not reaped yet, so the pid is still this child's.
    ::kill(pid_, SIGKILL);
    if (!terminated_) {
      terminated_ = true;
      terminateCode_ = code;
    }
    return TRUE;
  }

  pid_t Pid() const { return pid_; }
  bool Kept() const { return kept_ != nullptr; }

  // Ends the child and every process beneath it, and returns once they are gone.
  bool TerminateTree(UINT code) { return kept_ && kept_->TerminateTree(code); }

 private:
  // Under the lock: true once the child has ended and its status is known. The ended child is
  // left unreaped (WNOWAIT) while this object lives, as Windows keeps a process object while
  // handles name it: its pid cannot be given out again, so a late kill never reaches a stranger.
  bool Reap() {
    if (reaped_) return true;
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r == 0 && info.si_pid == 0) return false;
    reaped_ = true;
    if (r < 0)
      exitCode_ = 1;  // reaped by someone else: the status is lost
    else if (info.si_code == CLD_EXITED)
      exitCode_ = static_cast<DWORD>(info.si_status);
    else if (terminated_ && info.si_status == SIGKILL)
      exitCode_ = terminateCode_;
    else
      exitCode_ = 128 + static_cast<DWORD>(info.si_status);
    return true;
  }

  const pid_t pid_;
  const UniqueFd pidfd_;
  const std::shared_ptr<KeptChild> kept_;
  std::mutex mutex_;
  bool reaped_ = false;
  DWORD exitCode_ = 0;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
};

class ChildHandle final : public win32::detail::Waitable {
 public:
  ChildHandle(std::shared_ptr<Child> child, bool process) : child(std::move(child)), process(process) {}
  DWORD Wait(DWORD milliseconds) override { return child->Wait(milliseconds); }
  const std::shared_ptr<Child> child;
  const bool process;  // false: the child's main thread
};

class Job final : public win32::HandleObject {
 public:
  std::mutex mutex;
  std::vector<std::shared_ptr<Child>> members;
};

std::shared_ptr<Child> FindProcess(HANDLE handle) {
  auto object = win32::find_handle_as<ChildHandle>(handle);
  if (!object || !object->process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object->child;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The arguments of a command line as the C runtime splits it: the program name ends at the
// first blank outside quotes; then 2n backslashes before a quote give n and the quote
// toggles quoting, 2n+1 give n and a literal quote, "" inside quotes is a literal quote, and
// other backslashes stand for themselves.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return args;
  std::u16string current;
  bool quoted = false;
  for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == u'"')
      quoted = !quoted;
    else
      current += line[i];
  }
  args.push_back(std::move(current));
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return args;
    current.clear();
    quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      const char16_t c = line[i];
      if (c == u'\\') {
        size_t count = 0;
        while (i < line.size() && line[i] == u'\\') ++count, ++i;
        if (i < line.size() && line[i] == u'"') {
          current.append(count / 2, u'\\');
          if (count % 2 == 1) current += u'"', ++i;
        } else {
          current.append(count, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          current += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        current += c;
        ++i;
      }
    }
    args.push_back(std::move(current));
  }
}

// Owns the spawn settings.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

void Publish(std::shared_ptr<Child> child, PROCESS_INFORMATION& info) {
  const DWORD pid = static_cast<DWORD>(child->Pid());
  info.hProcess = win32::insert_handle(std::make_shared<ChildHandle>(child, true));
  info.hThread = win32::insert_handle(std::make_shared<ChildHandle>(child, false));
  info.dwProcessId = pid;
  info.dwThreadId = pid;
  SetLastError(ERROR_SUCCESS);
}

// A child beneath a keeper, with the same standard streams, arguments and directory rules.
BOOL CreateKeptProcess(const std::string& program, bool search, std::vector<std::string> args,
                       const std::string& directory, BOOL inherit, const STARTUPINFOW& startup,
                       PROCESS_INFORMATION& info) {
  win32::detail::KeeperStart start;
  start.args = std::move(args);
  start.directory = directory;
  if (search) {
    // The PATH search of execvp, made here: the keeper may not allocate.
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/bin:/usr/bin";
    for (size_t at = 0;;) {
      const size_t end = list.find(':', at);
      std::string dir = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      start.candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  } else {
    start.candidates.push_back(program);
  }
  std::vector<UniqueFd> copies;
  for (int target = 0; target < 3; ++target) {
    int source = target;  // without STARTF_USESTDHANDLES the caller's own
    if (startup.dwFlags & STARTF_USESTDHANDLES) {
      const HANDLE standard[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
      auto pipe = inherit ? win32::detail::FindPipeEnd(standard[target]) : nullptr;
      source = pipe && pipe->inheritable ? pipe->fd() : -1;
    }
    if (source < 0) continue;
    UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 3));
    if (!copy && errno != EBADF) return win32::set_last_error_from_errno(errno), FALSE;
    start.stdio[target] = copy.get();
    copies.push_back(std::move(copy));
  }
  auto kept = KeptChild::Start(start);
  if (!kept) return Fail(win32::errno_to_win32(errno));
  Publish(std::make_shared<Child>(std::move(kept)), info);
  return TRUE;
}

}  // namespace

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  if (lpStartupInfo == nullptr || lpProcessInformation == nullptr || (dwCreationFlags & ~CREATE_NEW_PROCESS_GROUP) != 0 ||
      lpEnvironment != nullptr || (lpApplicationName == nullptr && lpCommandLine == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args;
  for (const auto& arg : SplitCommandLine(lpCommandLine != nullptr ? lpCommandLine : u""))
    args.push_back(win32::detail::NarrowText(arg.c_str()));
  std::string program;
  bool search = false;
  if (lpApplicationName != nullptr) {
    if (!win32::posix_path(lpApplicationName, program)) return FALSE;
    if (args.empty()) args.push_back(program);
  } else {
    if (args.empty() || args[0].empty()) return Fail(ERROR_INVALID_PARAMETER);
    search = args[0].find_first_of("/\\") == std::string::npos;
    if (search)
      program = args[0];
    else if (!win32::posix_path(win32::detail::WideText(args[0]), program))
      return FALSE;
  }

  std::string directory;
  if (lpCurrentDirectory != nullptr && !win32::posix_path(lpCurrentDirectory, directory)) return FALSE;
  if ((dwCreationFlags & CREATE_NEW_PROCESS_GROUP) != 0)
    return CreateKeptProcess(program, search, std::move(args), directory, bInheritHandles, *lpStartupInfo,
                             *lpProcessInformation);

  SpawnSetup setup;
  std::vector<UniqueFd> copies;  // close-on-exec copies above 2, so no source is overwritten early
  if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) {
    const HANDLE standard[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
    for (int target = 0; target < 3; ++target) {
      auto pipe = bInheritHandles ? win32::detail::FindPipeEnd(standard[target]) : nullptr;
      if (pipe && pipe->inheritable) {
        UniqueFd copy(::fcntl(pipe->fd(), F_DUPFD_CLOEXEC, 3));
        if (!copy) return win32::set_last_error_from_errno(errno), FALSE;
        posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), target);
        copies.push_back(std::move(copy));
      } else {
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_RDWR, 0);
      }
    }
  }
  // Only the standard descriptors reach the child, whatever else this process holds open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
  // A child starts with no blocked signals and default dispositions, whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int signal = 1; signal < 32; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&all, signal);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return Fail(win32::errno_to_win32(rc));

  Publish(std::make_shared<Child>(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))),
          *lpProcessInformation);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto child = FindProcess(hProcess);
  if (!child) return FALSE;
  if (lpExitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *lpExitCode = child->ExitCode();
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto child = FindProcess(hProcess);
  if (!child) return FALSE;
  return child->Terminate(uExitCode);
}

HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName) {
  if (lpName != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return win32::insert_handle(std::make_shared<Job>());
}

BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
  auto job = win32::find_handle_as<Job>(hJob);
  if (!job) return Fail(ERROR_INVALID_HANDLE);
  auto child = FindProcess(hProcess);
  if (!child) return FALSE;
  if (!child->Kept()) return Fail(ERROR_NOT_SUPPORTED);
  std::lock_guard lock(job->mutex);
  job->members.push_back(std::move(child));
  return TRUE;
}

BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  auto job = win32::find_handle_as<Job>(hJob);
  if (!job) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard lock(job->mutex);
  bool ended = true;
  for (const auto& child : job->members) ended = child->TerminateTree(uExitCode) && ended;
  if (!ended) return Fail(ERROR_TIMEOUT);
  return TRUE;
}
