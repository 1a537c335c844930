// Scratch folders and child processes for the file-system tests.
#pragma once

#include <gtest/gtest.h>
#include <mvk/filesystem/path.h>
#include <mvktest/child.h>
#include <mvktest/temp_dir.h>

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
class Scratch : public mvktest::TempDir {
 public:
  Scratch() : mvktest::TempDir("mvk-fs", true), root_(path()) {}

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
  const std::filesystem::path& root_;
};

using mvktest::kOtherUid;
using mvktest::RunInChild;

// As RunInChild, in a child that has dropped to another uid and so holds no capabilities.
inline int RunAsOtherUser(const std::function<int()>& f) {
  return RunInChild([&] {
    if (!mvktest::BecomeOtherUser()) return 100;
    return f();
  });
}

#define FSTEST_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid in a child"

}  // namespace fstest
