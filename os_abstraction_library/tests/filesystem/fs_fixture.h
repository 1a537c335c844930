// Scratch folders and child processes for the file-system tests.
#pragma once

#include <gtest/gtest.h>
#include <mvk/filesystem/path.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fstest {

// A temporary folder that the test owns; it also holds the stand-in's machine state.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/mvk-fs-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));  // a child under another uid may enter
    std::filesystem::create_directory(root_ / "state");
    setenv("MVK_PLATFORM_ROOT", (root_ / "state").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Absolute name below the folder, as the standard path and as hostkit's.
  std::string operator()(const std::string& rel) const { return (root_ / rel).string(); }
  mvk::filesystem::path P(const std::string& rel) const { return mvk::filesystem::path((*this)(rel)); }

  void File(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::filesystem::create_symlink(target, root_ / rel);
  }
  // A listening Unix socket's file, the way a local IPC endpoint looks.
  int Socket(const std::string& rel) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = (*this)(rel);
    name.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("socket bind failed");
    return fd;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline constexpr uid_t kOtherUid = 65534;

// Runs f in a forked child and returns its exit code (f's result); -1 when the child died.
inline int RunInChild(const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 101;
    try {
      code = f();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// As RunInChild, in a child that has dropped to another uid and so holds no capabilities.
inline int RunAsOtherUser(const std::function<int()>& f) {
  return RunInChild([&] {
    if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) return 100;
    return f();
  });
}

#define FSTEST_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid in a child"

}  // namespace fstest
