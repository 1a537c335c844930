// A temporary folder owned by one test, optionally holding the stand-in's machine state.
#pragma once

#include <mvktest/env.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace mvktest {

class TempDir {
 public:
  // prefix names the folder under /tmp; withState points MVK_PLATFORM_ROOT at <folder>/state
  // until the folder goes.
  explicit TempDir(const std::string& prefix = "mvk", bool withState = false) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // A child that drops to another uid must still be able to enter.
    ::chmod(path_.c_str(), 0755);
    if (withState) {
      std::filesystem::create_directory(path_ / "state");
      stateRoot_ = std::make_unique<ScopedEnv>("MVK_PLATFORM_ROOT", (path_ / "state").string());
    }
  }
  ~TempDir() {
    stateRoot_.reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<ScopedEnv> stateRoot_;
};

}  // namespace mvktest
