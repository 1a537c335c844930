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
#include "waitable.h"
#include "wide_text.h"

extern char** environ;

namespace {

using win32::detail::UniqueFd;

// One child, shared by its process and thread handles.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, bool leadsGroup) : pid_(pid), pidfd_(std::move(pidfd)), leadsGroup_(leadsGroup) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A child nobody waited for is reaped in the background, so no zombie stays behind.
  ~Child() {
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
    std::lock_guard lock(mutex_);
    return Reap() ? exitCode_ : STILL_ACTIVE;
  }

  BOOL Terminate(UINT code) {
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

  bool LeadsGroup() const { return leadsGroup_; }

  // Ends the child's process group: the child (with the code, while it runs) and whatever it
  // started that is still in the group.
  void TerminateGroup(UINT code) {
    std::lock_guard lock(mutex_);
    if (!Reap() && !terminated_) {
      terminated_ = true;
      terminateCode_ = code;
    }
    // The leader is not reaped before this object goes (see Reap), so the group's id is still
    // this group's.
    ::kill(-pid_, SIGKILL);
  }

 private:
  // Under the lock: true once the child has ended and its status is known. The ended child is
  // left unreaped (WNOWAIT) while this object lives, as Windows keeps a process object while
  // handles name it: its pid, and the id of the group it leads, cannot be given out again, so
  // ending the group later never reaches a stranger.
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
  const bool leadsGroup_;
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
  std::string directory;
  if (lpCurrentDirectory != nullptr) {
    if (!win32::posix_path(lpCurrentDirectory, directory)) return FALSE;
    posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
  }
  // A child starts with no blocked signals and default dispositions, whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int signal = 1; signal < 32; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&all, signal);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  const bool newGroup = (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  // The group is made before the program runs, so nothing it starts can escape it by being early.
  if (newGroup) posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                                 (newGroup ? POSIX_SPAWN_SETPGROUP : 0)));

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return Fail(win32::errno_to_win32(rc));

  auto child =
      std::make_shared<Child>(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), newGroup);
  lpProcessInformation->hProcess = win32::insert_handle(std::make_shared<ChildHandle>(child, true));
  lpProcessInformation->hThread = win32::insert_handle(std::make_shared<ChildHandle>(child, false));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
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
  if (!child->LeadsGroup()) return Fail(ERROR_NOT_SUPPORTED);
  std::lock_guard lock(job->mutex);
  job->members.push_back(std::move(child));
  return TRUE;
}

BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  auto job = win32::find_handle_as<Job>(hJob);
  if (!job) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard lock(job->mutex);
  for (const auto& child : job->members) child->TerminateGroup(uExitCode);
  return TRUE;
}
