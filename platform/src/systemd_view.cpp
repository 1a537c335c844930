/*
 * Finds the systemd unit this process belongs to and asks for the state of units by name. Each
 * public call first checks for a fixture folder under the state root; when it exists, its files
 * replace /proc and systemctl. Otherwise the unit name comes from the process's cgroup file and
 * unit states from the output of a systemctl child process. The folder is checked anew on each
 * call, so nothing is cached between calls.
 */
#include "systemd_view.h"

#include <win32/state.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace win32::detail {

namespace {

std::string FixtureFolder() { return state_root() + "/systemd"; }

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool UseFixture() { return IsFolder(FixtureFolder()); }

// Runs systemctl without a shell and returns its standard output.
std::optional<std::string> RunSystemctl(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string program = "systemctl";
  argv.push_back(program.data());
  // posix_spawnp wants mutable char pointers, so argv points into these copies, which must stay
  // unchanged until the spawn returns.
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, the read loop below would never
  // see the end of the output.
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // The child is reaped even when its output will be discarded, or it would remain a zombie. Only
  // a normal exit with status 0 makes the output count.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string OwnSystemdUnit() {
  std::ifstream cgroups(UseFixture() ? FixtureFolder() + "/cgroup" : "/proc/self/cgroup");
  std::string line, v1, v2;
  while (std::getline(cgroups, line)) {
    // A unified line looks like "0::/system.slice/web.service" and a legacy one like
    // "1:name=systemd:/system.slice/web.service"; 14 is the length of ":name=systemd:". Either one
    // ends up as "web.service" below.
    if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
    const size_t named = line.find(":name=systemd:");
    if (named != std::string::npos) v1 = line.substr(named + 14);
  }
  // The legacy hierarchy is systemd's own where it exists; the unified one otherwise.
  const std::string& path = v1.empty() ? v2 : v1;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ServiceManagerAvailable() { return UseFixture() || IsFolder("/run/systemd/system"); }

std::optional<UnitState> QueryUnit(const std::string& unit) {
  // The name becomes part of a file path in the fixture case, so a slash or a leading dot is
  // refused; a leading dash would look like an option.
  if (unit.empty() || unit.find('/') != std::string::npos || unit.front() == '-' || unit.front() == '.') return std::nullopt;
  if (UseFixture()) {
    std::ifstream file(FixtureFolder() + "/units/" + unit);
    if (!file) return std::nullopt;
    // A fixture file holds the active state on its first line; mainPid keeps its default of 0.
    UnitState state;
    std::getline(file, state.activeState);
    return state;
  }
  const auto out = RunSystemctl({"show", "--property=LoadState,ActiveState,MainPID", "--", unit});
  if (!out) return std::nullopt;
  std::istringstream lines(*out);
  std::string line, load;
  UnitState state;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") load = value;
    if (key == "ActiveState") state.activeState = value;
    if (key == "MainPID") state.mainPid = std::strtoul(value.c_str(), nullptr, 10);
  }
  // systemctl show can succeed for a unit that does not exist, so the load state, not the exit
  // status, decides whether the unit is known.
  if (load != "loaded") return std::nullopt;
  return state;
}

}  // namespace win32::detail
