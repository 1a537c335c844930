// A temporary folder of one test, with the platform's state root pointed into it.
#pragma once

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
