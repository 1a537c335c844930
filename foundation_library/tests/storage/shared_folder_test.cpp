// The storage writers as root in a folder that another user may write.
#include <gtest/gtest.h>
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/storage/ofstream.h>
#include <mvktest/child.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../temp_folder.h"

using mvkfl::storage::DecryptStream;
using mvkfl::storage::EncryptStream;
using mvkfl::storage::OFStream;
using mvkfl::test::ReadAll;
using std::filesystem::perms;

namespace {

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    shared_ = folder_.path() / "shared";
    std::filesystem::create_directory(shared_);
    ::chmod(shared_.c_str(), 01777);
    mvkfl::crypto::SetKeyStoragePath(folder_ / "key.bin");
  }

  // The other user's own file at the name, open to everyone.
  void Plant(const std::filesystem::path& path, const std::string& text) {
    ASSERT_EQ(mvktest::RunInChild([&] {
                if (!mvktest::BecomeOtherUser()) return 1;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && ::fchmod(fd, 0666) == 0 &&
                               ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                               ::close(fd) == 0
                           ? 0
                           : 2;
              }),
              0);
  }

  // What the other user can do to the file afterwards: 0 nothing, else a bit per success.
  int OtherUserReachesIt(const std::filesystem::path& path) {
    return mvktest::RunInChild([&] {
      if (!mvktest::BecomeOtherUser()) return 100;
      int reached = 0;
      if (::open(path.c_str(), O_RDONLY) >= 0) reached |= 1;
      if (::open(path.c_str(), O_WRONLY) >= 0) reached |= 2;
      if (::chmod(path.c_str(), 0666) == 0) reached |= 4;
      return reached;
    });
  }

  mvkfl::test::TempFolder folder_;
  std::filesystem::path shared_;
};

// Root's encrypted file replaces the planted one: root's own, never writable by the other user,
// who therefore cannot put plain text there for root to read back.
TEST_F(SharedFolderTest, EncryptStreamOverAPlantedFile) {
  const auto path = shared_ / "data.enc";
  Plant(path, "planted");
  {
    EncryptStream out(path);
    out.write("root's secret", 13);
    out.close();
    ASSERT_TRUE(out);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(OtherUserReachesIt(path), 0);
  DecryptStream in(path);
  std::vector<char> buffer(64);
  in.read(buffer.data(), 64);
  EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(in.gcount())), "root's secret");
}

// A name the other user made first never receives root's content through OFStream.
TEST_F(SharedFolderTest, OFStreamRefusesAFileOfAnotherUser) {
  const auto path = shared_ / "report.txt";
  Plant(path, "planted");
  for (const int mode : {int(std::ios::out), int(std::ios::out | std::ios::app), int(std::ios::in | std::ios::out)}) {
    OFStream out(path, mode, perms::owner_read | perms::owner_write);
    EXPECT_TRUE(out.fail()) << mode;
    EXPECT_FALSE(out.is_open()) << mode;
    out << "root's text";
    out.close();
  }
  EXPECT_EQ(ReadAll(path), "planted");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << "the refused file keeps the mode its owner gave it";
}

// With no umask at all, every new file gets the mode the code gives it.
TEST(StorageModes, NewFilesIgnoreTheUmask) {
  mvkfl::test::TempFolder folder;
  mvkfl::crypto::SetKeyStoragePath(folder / "key.bin");
  const mode_t umask = ::umask(0);
  {
    EncryptStream out(folder / "data.enc");
    out.write("x", 1);
  }
  OFStream text(folder / "text.txt", std::ios::out, perms::owner_read | perms::owner_write | perms::group_read);
  text << "t";
  text.close();
  // The key file itself, whether or not this process derived a key before.
  mvkfl::crypto::detail::LoadOrCreateKeyMaterial();
  ::umask(umask);
  struct Case {
    std::string name;
    mode_t mode;
  };
  for (const Case& c : {Case{"data.enc", 0660}, Case{"text.txt", 0640}, Case{"key.bin", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((folder / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
}

}  // namespace
