/*
 * Checks on a POSIX system the functions that create a file for its owner alone and that open a
 * file to everyone. Results are read back through file modes and, when run as root, through child
 * processes that switch to another account and try to read. Failures are compared as text with
 * eight-digit Windows error codes. Links and files made by another user are tried too, and there
 * neither the link's target nor the old file may receive anything.
 */
#include <gtest/gtest.h>
#include <mvkfl/os/storage.h>
#include <mvkfl/util/exception.h>

#include "temp_folder.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using mvkfl::os::storage::AllowAllAccess;
using mvkfl::os::storage::CreateRestrictedFile;
using mvkfl::test::ReadAll;
using mvkfl::test::TempFolder;
using mvkfl::test::WriteAll;

namespace {

// lstat looks at the link itself where stat would follow it. The mask 07777 keeps the setuid,
// setgid and sticky bits, so one of them set by mistake also fails a comparison.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const mvkfl::util::Exception& e) {
    EXPECT_EQ(e.file, "src/os/win/storage");
    return e.what();
  }
  return "no exception";
}

// Whether another account can open the file for reading (a child with uid/gid 65534).
bool ReadableByOthers(const std::string& path) {
  // The identity is given up in a child, because the parent must stay root for the rest of the
  // test.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first: once the user id is dropped, the process may no longer change
    // its group. The child leaves through _exit so that it does not run the test program's exit
    // handlers.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(RestrictedFile, NewAndExistingFilesAreOwnerReadWriteOnly) {
  TempFolder folder;
  ::chmod(folder.path().c_str(), 0755);
  // The folder was opened to 0755 above, so whether another account can read a file depends on the
  // file's own mode.
  const std::string fresh = folder / "key.bin", existing = folder / "old.bin";
  CreateRestrictedFile(fresh);
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
  EXPECT_EQ(Mode(fresh), 0600);
  WriteAll(existing, "secret material");
  ::chmod(existing.c_str(), 0644);
  CreateRestrictedFile(existing);
  EXPECT_EQ(ReadAll(existing), "");  // emptied
  EXPECT_EQ(Mode(existing), 0600);
  // The checks above need no special rights and have already run; only the rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try another account";
  EXPECT_FALSE(ReadableByOthers(existing));
  AllowAllAccess(existing);
  EXPECT_TRUE(ReadableByOthers(existing));
}

TEST(RestrictedFile, MissingFolderFailsWithTheCreateFileCode) {
  TempFolder folder;
  EXPECT_EQ(Failure([&] { CreateRestrictedFile(folder / "none/key.bin"); }),
            "'CreateFileW' failed with error code: 00000003");
  EXPECT_NO_THROW(AllowAllAccess(""));
  // The prefix holds seven of the eight digits, so the last digit of the code is left open.
  EXPECT_EQ(Failure([&] { AllowAllAccess(folder / "none/key.bin"); }).rfind("'SetFileSecurityW' failed with error code: 0000000", 0),
            0u);
}

TEST(RestrictedFile, SymbolicLinkIsNeverFollowed) {
  TempFolder folder;
  const std::string target = folder / "target", link = folder / "link";
  WriteAll(target, "keep me");
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_symlink(target, link);
  const std::string failure = Failure([&] { CreateRestrictedFile(link); });
  EXPECT_EQ(failure, "'CreateFileW' failed with error code: 00000780");
  EXPECT_EQ(ReadAll(target), "keep me");
  EXPECT_EQ(Mode(target), 0644);
  // A dangling link does not create its target either.
  std::filesystem::create_symlink(folder / "absent", folder / "dangling");
  EXPECT_EQ(Failure([&] { CreateRestrictedFile(folder / "dangling"); }), "'CreateFileW' failed with error code: 00000780");
  EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
  // Opening a file to everyone does not go through a link either.
  EXPECT_EQ(Failure([&] { AllowAllAccess(link); }), "'SetFileSecurityW' failed with error code: 00000005");
  EXPECT_EQ(Mode(target), 0644);
}

TEST(RestrictedFile, AFileThatAnotherUserMadeIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file as another account";
  TempFolder folder;
  ::chmod(folder.path().c_str(), 0777);
  const std::string key = folder / "key.bin";
  // The other user makes the file first, open to itself, and keeps a descriptor on it.
  int fds[2];
  // The pipe tells the parent when the file exists. Without it CreateRestrictedFile could run
  // first, and the child's O_EXCL would then fail.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::open(key.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) ::_exit(3);
    ::fchmod(fd, 0666);
    char c = 'r';
    (void)!::write(fds[1], &c, 1);
    ::sleep(2);  // holds the descriptor while root writes
    // Reads through the old descriptor from offset 0. Exit code 4 means that bytes written by root
    // reached it; the wait before gives root time to write.
    char buffer[64];
    ::_exit(::pread(fd, buffer, sizeof(buffer), 0) > 0 ? 4 : 0);
  }
  ::close(fds[1]);
  char c;
  // The parent has closed its own write end, so if the child exits early this read returns 0 and
  // the test stops instead of hanging.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  CreateRestrictedFile(key);
  struct stat st {};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  // Tightening the mode alone would leave the other user as owner and its descriptor open on the
  // same file. Root as owner shows that a new file took its place.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  WriteAll(key, "secret material");
  EXPECT_FALSE(ReadableByOthers(key));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user read what root wrote";
}
