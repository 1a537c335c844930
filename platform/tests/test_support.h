// Temporary folders, wide-text helpers and child processes for the platform tests.
#pragma once

#include <mvktest/child.h>
#include <mvktest/temp_dir.h>
#include <win32/pathmap.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

// A temporary folder of the test; the platform tests set their state root themselves.
class TempDir : public mvktest::TempDir {
 public:
  TempDir() : mvktest::TempDir("mvkplatform") {}
  std::string path() const { return mvktest::TempDir::path().string(); }
};

inline std::u16string W(const std::string& text) { return win32::windows_name(text); }

inline int InChild(const std::function<int()>& body) { return mvktest::RunInChild(body); }
inline bool BecomeNobody() { return mvktest::BecomeOtherUser(); }

}  // namespace test
