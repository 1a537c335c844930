// Processes that find the key file missing, empty or half made at the same time. The key material
// is loaded or made directly, so that no key a process derived earlier hides the file's state.
#include <gtest/gtest.h>
#include <mvkfl/crypto/cipher.h>
#include <mvktest/child.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../temp_folder.h"

namespace detail = mvkfl::crypto::detail;
using Bytes = std::vector<unsigned char>;

namespace {

int Temporaries(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".mvk.", 0) == 0) ++count;
  return count;
}

// Every process that reports success holds the key material that stays in the file.
TEST(KeyFileRace, ProcessesFindingAnEmptyKeyFileAgreeOnOneKey) {
  mvkfl::test::TempFolder folder;
  const std::string key = folder / "key.bin";
  constexpr int kProcesses = 24, kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    mvkfl::test::WriteAll(key, "");
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        int code = 1;
        try {
          mvkfl::crypto::SetKeyStoragePath(key);
          const Bytes material = detail::LoadOrCreateKeyMaterial();
          mvkfl::test::WriteAll(folder / ("out" + std::to_string(i)), std::string(material.begin(), material.end()));
          code = 0;
        } catch (const std::exception& e) {
          mvkfl::test::WriteAll(folder / ("error" + std::to_string(i)), e.what());
        }
        ::_exit(code);
      }
      children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ": " << mvkfl::test::ReadAll(folder / ("error" + std::to_string(i)));
    }
    const auto kept = detail::LoadKeyMaterial(key);
    ASSERT_TRUE(kept.has_value()) << "round " << round;
    for (int i = 0; i < kProcesses; ++i)
      EXPECT_EQ(mvkfl::test::ReadAll(folder / ("out" + std::to_string(i))), std::string(kept->begin(), kept->end()))
          << "round " << round << ", process " << i;
    EXPECT_EQ(Temporaries(folder.path()), 0);
  }
}

// A first creation killed at any moment leaves nothing beside the key file once a later process
// has the key.
TEST(KeyFileRace, KilledFirstCreationsLeaveNoTemporaries) {
  mvkfl::test::TempFolder folder;
  const std::string key = folder / "key.bin";
  mvkfl::crypto::SetKeyStoragePath(key);
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    std::filesystem::remove(key);
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        detail::LoadOrCreateKeyMaterial();
      } catch (...) {
      }
      ::pause();
      ::_exit(0);
    }
    ::usleep(random() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const Bytes material = detail::LoadOrCreateKeyMaterial();
    EXPECT_EQ(material.size(), 64u);
    EXPECT_EQ(Temporaries(folder.path()), 0) << "round " << round;
  }
}

}  // namespace
