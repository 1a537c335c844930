// Processes that find the key file missing, empty or half made at the same time.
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

using mvkfl::crypto::Cipher;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes Encrypt(const Bytes& plain) {
  Cipher cipher(Cipher::Operation::Encrypt);
  Bytes out = cipher.Update(plain);
  const Bytes last = cipher.Finalize();
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

bool Decrypts(const Bytes& stream, const Bytes& plain) {
  try {
    Cipher cipher(Cipher::Operation::Decrypt);
    Bytes out = cipher.Update(stream);
    const Bytes last = cipher.Finalize();
    out.insert(out.end(), last.begin(), last.end());
    return out == plain;
  } catch (const std::exception&) {
    return false;
  }
}

int Temporaries(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".mvk.", 0) == 0) ++count;
  return count;
}

// Every process that reports success encrypted under the key that stays in the file.
TEST(KeyFileRace, ProcessesFindingAnEmptyKeyFileAgreeOnOneKey) {
  mvkfl::test::TempFolder folder;
  const std::string key = folder / "key.bin";
  constexpr int kProcesses = 24, kRounds = 12;
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  for (int round = 0; round < kRounds; ++round) {
    mvkfl::test::WriteAll(key, "");
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        int code = 1;
        try {
          mvkfl::crypto::SetKeyStoragePath(key);
          const Bytes stream = Encrypt(plain);
          mvkfl::test::WriteAll(folder / ("out" + std::to_string(i)), std::string(stream.begin(), stream.end()));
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
    // A later process reads every stream back with the key in the file.
    EXPECT_EQ(mvktest::RunInChild([&] {
                mvkfl::crypto::SetKeyStoragePath(key);
                for (int i = 0; i < kProcesses; ++i) {
                  const std::string text = mvkfl::test::ReadAll(folder / ("out" + std::to_string(i)));
                  if (!Decrypts(Bytes(text.begin(), text.end()), plain)) return 1;
                }
                return 0;
              }),
              0)
        << "round " << round;
    EXPECT_EQ(Temporaries(folder.path()), 0);
  }
}

// A first creation killed at any moment leaves nothing beside the key file once a later process
// has the key.
TEST(KeyFileRace, KilledFirstCreationsLeaveNoTemporaries) {
  mvkfl::test::TempFolder folder;
  const std::string key = folder / "key.bin";
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    std::filesystem::remove(key);
    const pid_t pid = ::fork();
    if (pid == 0) {
      mvkfl::crypto::SetKeyStoragePath(key);
      try {
        Encrypt({1});
      } catch (...) {
      }
      ::pause();
      ::_exit(0);
    }
    ::usleep(random() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(mvktest::RunInChild([&] {
                mvkfl::crypto::SetKeyStoragePath(key);
                const Bytes stream = Encrypt({1, 2, 3});
                return Decrypts(stream, {1, 2, 3}) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(Temporaries(folder.path()), 0) << "round " << round;
  }
}

}  // namespace
