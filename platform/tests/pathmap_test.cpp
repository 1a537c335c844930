/*
 * Tests the translation between Windows paths and the POSIX paths of this machine. posix_path
 * turns a Windows path into a POSIX one or refuses it with a last error, and windows_name turns
 * the bytes of a file name into UTF-16. Drive roots come from MVK_DRIVE_ variables, which belong
 * to the whole process, so tests that depend on one set or clear it before mapping.
 * GetFullPathNameW is checked apart from these, since its results stay in Windows form.
 */
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <vector>

#include "test_support.h"

namespace {

struct Mapping {
  std::u16string windows;
  std::string posix;
};

TEST(PathMap, MapsWindowsFormsOntoThisMachine) {
  ::unsetenv("MVK_DRIVE_C");
  ::setenv("MVK_DRIVE_D", "/mnt/data/", 1);
  // The root of D is set with a trailing slash, which must not be doubled: D:\logs\a.txt gives
  // /mnt/data/logs/a.txt. C has no entry and falls back to the root directory. A separator at the
  // end of the input is kept.
  const std::vector<Mapping> cases = {
      {u"C:\\Windows\\System32", "/Windows/System32"},
      {u"c:/x/y/", "/x/y/"},
      {u"C:\\", "/"},
      {u"D:\\logs\\a.txt", "/mnt/data/logs/a.txt"},
      {u"D:", "/mnt/data"},  // not the current directory's drive: its root
      {u"\\var\\tmp", "/var/tmp"},
      {u"/var//tmp/./x", "/var/tmp/x"},
      {u"C:\\a\\..\\..\\..\\b", "/b"},  // never above the drive root
      {u"D:\\..\\etc", "/mnt/data/etc"},
      {u"rel\\sub\\..\\f", "rel/f"},
      {u"..\\..\\f", "../../f"},
      {u".", "."},
      {u"C:rel", "rel"},  // drive-relative on the current directory's drive
      {u"\\\\?\\C:\\a\\..\\b", "/b"},  // literal, but ".." resolved against the names before it
      {u"\\\\?\\C:\\a\\.\\b\\", "/a/./b/"},
      {u"\\\\?\\D:\\..\\x", "/mnt/data/x"},  // never above the drive root, in any form
      {u"\\\\?\\D:\\a\\..\\..\\..\\etc", "/mnt/data/etc"},
      {u"\\\\?\\D:\\x", "/mnt/data/x"},
      {u"\\\\.\\C:", "/"},
      {u"\\\\.\\D:\\x\\..\\y", "/mnt/data/y"},
      {u"name:stream", "name:stream"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(win32::posix_path(c.windows, out)) << c.posix;
    EXPECT_EQ(out, c.posix);
  }
  ::unsetenv("MVK_DRIVE_D");
}

TEST(PathMap, DriveTableEntryReplacesC) {
  ::setenv("MVK_DRIVE_C", "/srv/c", 1);
  std::string out;
  ASSERT_TRUE(win32::posix_path(u"C:\\Program Files\\x", out));
  EXPECT_EQ(out, "/srv/c/Program Files/x");
  ASSERT_TRUE(win32::posix_path(u"\\abs", out));  // a rooted path stays on the one root
  EXPECT_EQ(out, "/abs");
  ::unsetenv("MVK_DRIVE_C");
}

TEST(PathMap, RefusesWhatNamesNoFileHere) {
  ::unsetenv("MVK_DRIVE_Q");
  struct Refused {
    std::u16string windows;
    DWORD code;
  };
  // The rows cover network names, drives and devices that are absent here, and names that have no
  // valid byte form. The embedded NUL needs the explicit length of 3, or the string would end
  // after the a.
  const std::vector<Refused> cases = {
      {u"\\\\server\\share\\f", ERROR_BAD_NETPATH},
      {u"//server/share", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {u"\\\\.\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {u"Q:\\x", ERROR_PATH_NOT_FOUND},
      {u"\\\\?\\Volume{x}\\", ERROR_PATH_NOT_FOUND},
      {u"\\\\.\\COM1", ERROR_FILE_NOT_FOUND},
      {u"", ERROR_PATH_NOT_FOUND},
      {std::u16string(u"a\0b", 3), ERROR_INVALID_NAME},
      {u"C:\\bad\xD800name", ERROR_INVALID_NAME},      // lone high surrogate
      {u"C:\\bad\xDC41name", ERROR_INVALID_NAME},      // escape of a byte that needs none
      {u"C:\\\xDCC3\xDCA9", ERROR_INVALID_NAME},        // escapes spelling valid UTF-8 ("é")
  };
  for (const auto& c : cases) {
    std::string out;
    SetLastError(0);
    EXPECT_FALSE(win32::posix_path(c.windows, out)) << out;
    EXPECT_EQ(GetLastError(), c.code) << out;
  }
}

TEST(PathMap, NamesThatAreNotUtf8RoundTripThroughLoneSurrogates) {
  const std::string raw = "caf\xE9-\xFF\\x";  // Latin-1 bytes and a backslash
  const std::u16string wide = win32::windows_name(raw);
  // A byte that is not valid UTF-8 becomes the lone surrogate 0xDC00 plus the byte, so 0xE9 gives
  // 0xDCE9. The backslash 0x5C is escaped to 0xDC5C in the same way, because as itself it would
  // read as a separator.
  EXPECT_EQ(wide, std::u16string(u"caf\xDCE9-\xDCFF\xDC5Cx"));
  EXPECT_EQ(win32::windows_name("\xC3\xA9\xF0\x9F\x98\x80"), u"\u00E9\U0001F600");

  test::TempDir dir;
  const int fd = ::open((dir / raw).c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The name as enumeration reports it reaches the same file again.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((test::W(dir.path()) + u"\\caf*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(data.cFileName), wide);
  FindClose(find);
  // Built from the reported name, so the calls below must turn the surrogates back into the raw
  // bytes to find the file.
  const std::u16string full = test::W(dir.path()) + u"\\" + data.cFileName;
  EXPECT_EQ(GetFileAttributesW(full.c_str()), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(DeleteFileW(full.c_str()));
  EXPECT_EQ(GetFileAttributesW(full.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(PathMap, FullPathNameResolvesLexicallyWithSlashes) {
  test::TempDir dir;
  // The current directory belongs to the whole process, so the test leaves it again before dir
  // goes out of scope.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::u16string cwd = test::W(dir.path());
  struct Full {
    std::u16string in, out;
  };
  const std::vector<Full> cases = {
      {u"a\\b\\..\\c", cwd + u"/a/c"},
      {u"..\\x", test::W(std::filesystem::path(dir.path()).parent_path().string()) + u"/x"},
      {u"\\x\\.\\y\\", u"/x/y/"},
      {u"C:\\a\\..\\b", u"C:/b"},
      {u"\\\\server\\share\\..\\x", u"//server/share/x"},
      {u"\\\\?\\C:\\a\\..", u"\\\\?\\C:\\a\\.."},
  };
  for (const auto& c : cases) {
    WCHAR buffer[512];
    LPWSTR part = nullptr;
    const DWORD n = GetFullPathNameW(c.in.c_str(), 512, buffer, &part);
    EXPECT_EQ(std::u16string(buffer, n), c.out);
  }
  WCHAR small[2];
  // The 5 is a slash, three letters and the terminator. When the buffer is large enough, the
  // result leaves the terminator out, as the loop above relies on.
  EXPECT_EQ(GetFullPathNameW(u"abc", 2, small, nullptr), cwd.size() + 5);  // size with the terminator
  WCHAR buffer[512];
  LPWSTR part = nullptr;
  GetFullPathNameW(u"dir\\file.txt", 512, buffer, &part);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"file.txt");
  // A path that ends in a separator has no file part, so the pointer left by the previous call
  // must become null.
  GetFullPathNameW(u"dir\\", 512, buffer, &part);
  EXPECT_EQ(part, nullptr);
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
