// A temporary folder of one test, with the platform's state root pointed into it.
#pragma once

#include <mvkfl/log/log.h>
#include <mvkfl/testing/reset.h>
#include <mvktest/temp_dir.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mvkfl::test {

// A temporary folder of one test, with the platform's state root pointed into it.
class TempFolder : public mvktest::TempDir {
 public:
  TempFolder() : mvktest::TempDir("mvkfl", true) {}
};

// The process's log in a file of its own folder, from the state a fresh process has (no logger,
// global severity info) and back to that afterwards, so that no later test writes here.
struct LogFile {
  explicit LogFile(const std::string& name = "agent.log") : path(folder / name) {
    test_hooks::ResetLog();
    log::Initialize(path, nullptr);
  }
  ~LogFile() { test_hooks::ResetLog(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  TempFolder folder;
  const std::string path;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace mvkfl::test
