/*
 * Tests the Win32 file calls on a temporary tree with a directory, a file, three symlinks, a FIFO
 * and a bound socket. The fixture builds the tree with POSIX calls before each test; the tests
 * then go through the Win32 calls and often confirm the outcome with std::filesystem. P gives the
 * UTF-16 path of a name in the tree, and dir / name the POSIX path of the same object. Tables of
 * cases run in order on one tree, so an earlier row can matter to a later one.
 */
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

#include "test_support.h"

namespace {

using test::W;

// A tree with one object of every kind the file calls tell apart.
class Objects : public ::testing::Test {
 protected:
  // Link targets are given as bare names, so each link resolves inside the temporary directory
  // wherever that lies.
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    Write("file", "hello");
    ASSERT_EQ(::symlink("sub", (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("file", (dir / "filelink").c_str()), 0);
    // Nothing named missing is created, so following this link fails while the link itself can
    // still be examined.
    ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The bind below is what creates the entry in the directory. No listen is needed, because the
    // tests only inspect, open, copy or delete that entry.
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "endpoint";
    // sun_path is an array of fixed size; snprintf keeps the copy within it and terminates it.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  // Closes the descriptor only; closing a bound socket does not remove its entry from the
  // directory.
  void TearDown() override { ::close(listener); }

  // An existing file is emptied first, so the file holds exactly content afterwards. A failed
  // ASSERT returns from this helper, not from the test that called it.
  void Write(const std::string& name, const std::string& content) {
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // The string is returned by value, so a c_str() taken from the result is valid only until the
  // end of the full expression.
  std::u16string P(const std::string& name) const { return W(dir / name); }

  test::TempDir dir;
  int listener = -1;
};

// The attributes of each object are read by path and again through FindFirstFileW, and both must
// agree. A link reports itself, but the directory bit on dirlink still depends on what it points
// to; a dangling link counts as a file.
TEST_F(Objects, AttributesDoNotFollowTheLastLink) {
  struct Case {
    std::string name;
    DWORD attributes;
    // Expected in dwReserved0, where find data carries the reparse tag; 0 for objects that are no
    // reparse points.
    DWORD tag;
  };
  const std::vector<Case> cases = {
      {"sub", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0},
      {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_SYMLINK},
      {"filelink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK},
      {"endpoint", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_AF_UNIX},
      {"fifo", FILE_ATTRIBUTE_DEVICE, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesW(P(c.name).c_str()), c.attributes) << c.name;
    // Find data without a wildcard: the entry itself, with its reparse tag.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(P(c.name).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.name;
    EXPECT_EQ(data.dwReserved0, c.tag) << c.name;
    EXPECT_EQ(std::u16string(data.cFileName), W(c.name));
    // A pattern without wildcards matches one entry, so the first step onward already finds the
    // end.
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
  }
  EXPECT_EQ(GetFileAttributesW(u"/dev/null"), FILE_ATTRIBUTE_DEVICE);
  // The code tells which part is missing. An absent last name gives ERROR_FILE_NOT_FOUND; a parent
  // that is absent, or is a file, gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(P("nothing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(P("nothing/x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(P("file/x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// What the attribute read through a handle sees: CreateFileW(FILE_READ_ATTRIBUTES) with
// backup semantics, with or without FILE_FLAG_OPEN_REPARSE_POINT, then GetFileInformationByHandle.
DWORD AttributesByHandle(const std::u16string& path, DWORD flags, DWORD* error) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    // The error is written only on the failing paths, so a caller that wants to see 0 for success
    // has to set it beforehand.
    return INVALID_FILE_ATTRIBUTES;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD result = INVALID_FILE_ATTRIBUTES;
  if (GetFileInformationByHandle(h, &info))
    result = info.dwFileAttributes;
  else
    *error = GetLastError();
  // Closing comes last, so that it cannot replace the last error before it has been saved.
  CloseHandle(h);
  return result;
}

// Each object is opened twice. The plain open goes through links, so dirlink yields the attributes
// of sub and dangling finds nothing. With FILE_FLAG_OPEN_REPARSE_POINT the entry itself is opened,
// which also works for the socket. The FIFO is no reparse point, so it fails both ways.
TEST_F(Objects, OpeningFollowsLinksExceptIntoSockets) {
  struct Case {
    std::string name;
    // The first two belong to the plain open, own to the open with FILE_FLAG_OPEN_REPARSE_POINT.
    DWORD followed, followedError, own;
  };
  constexpr DWORD kUnknown = INVALID_FILE_ATTRIBUTES;
  const std::vector<Case> cases = {
      {"sub", FILE_ATTRIBUTE_DIRECTORY, 0, FILE_ATTRIBUTE_DIRECTORY},
      {"dirlink", FILE_ATTRIBUTE_DIRECTORY, 0, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"filelink", FILE_ATTRIBUTE_ARCHIVE, 0, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
      {"dangling", kUnknown, ERROR_FILE_NOT_FOUND, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
      {"endpoint", kUnknown, ERROR_CANT_ACCESS_FILE, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
      {"fifo", kUnknown, ERROR_INVALID_FUNCTION, kUnknown},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(AttributesByHandle(P(c.name), 0, &error), c.followed) << c.name;
    EXPECT_EQ(error, c.followedError) << c.name;
    // Only the attributes are compared for this open; error is not looked at again.
    EXPECT_EQ(AttributesByHandle(P(c.name), FILE_FLAG_OPEN_REPARSE_POINT, &error), c.own) << c.name;
  }
  DWORD error = 0;
  EXPECT_EQ(AttributesByHandle(u"/dev/null", 0, &error), kUnknown);
  EXPECT_EQ(error, ERROR_INVALID_FUNCTION);
  // A directory opens only with backup semantics.
  EXPECT_EQ(CreateFileW(P("sub").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A successful open has a defined last error too: CREATE_ALWAYS and OPEN_ALWAYS report
// ERROR_ALREADY_EXISTS if the file was there, and other successes report ERROR_SUCCESS. That is
// why the code is compared on every row and not just on failures.
TEST_F(Objects, DispositionsAndTheirCodes) {
  struct Case {
    std::string name;
    DWORD disposition;
    bool opens;
    DWORD lastError;
    std::string contentAfter;  // "-" when no file is there afterwards
  };
  const std::vector<Case> cases = {
      {"file", CREATE_NEW, false, ERROR_FILE_EXISTS, "hello"},
      {"new1", CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"file", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"new2", CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {"file", OPEN_EXISTING, true, ERROR_SUCCESS, "hello"},
      {"none", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, "-"},
      {"none/x", OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, "-"},
      {"none/x", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, "-"},
      {"file", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "hello"},
      {"new3", OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"file", TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {"none", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, "-"},
      {"dangling", OPEN_ALWAYS, false, ERROR_ACCESS_DENIED, "-"},  // never creates a link's target
  };
  for (const auto& c : cases) {
    // Some rows empty this file, so it is restored before each one. The new names are not reset,
    // which is why every creating row needs a name of its own.
    Write("file", "hello");
    HANDLE h = CreateFileW(P(c.name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Saved at once, before the checks and CloseHandle can change it.
    const DWORD error = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.name << " " << c.disposition;
    EXPECT_EQ(error, c.lastError) << c.name << " " << c.disposition;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    std::error_code ec;
    if (c.contentAfter == "-") {
      // exists follows symlinks, so for dangling this asks about the target and not about the
      // link.
      EXPECT_FALSE(std::filesystem::exists(dir / c.name, ec)) << c.name;
    } else {
      // Only the size is compared: 5 for an untouched file, 0 for a new or emptied one.
      EXPECT_EQ(std::filesystem::file_size(dir / c.name), c.contentAfter.size()) << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(Objects, ReadWriteSeekAndSize) {
  HANDLE h = CreateFileW(P("data").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  LARGE_INTEGER size{}, at{}, move{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  // Four back from the end of 10 bytes is offset 6, so the next read gets the last four digits.
  move.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(h, move, &at, FILE_END));
  EXPECT_EQ(at.QuadPart, 6);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &n, nullptr));
  // The buffer has room for 16 bytes but only 4 are left. A short read is a success, and n tells
  // how much arrived.
  EXPECT_EQ(std::string(buffer, n), "6789");
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &n, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(n, 0u);
  move.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, move, &at, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // The move methods end at FILE_END, which is 2. The distance is still -1, yet the bad method
  // decides the error.
  EXPECT_FALSE(SetFilePointerEx(h, move, &at, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));

  // The handle's access decides, not the file's mode.
  h = CreateFileW(P("data").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing needs write access, so a handle opened for reading is refused.
  EXPECT_FALSE(FlushFileBuffers(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  h = CreateFileW(P("data").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(ReadFile(h, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

// The same file is opened and closed three times, and no handle value may come back. If values
// were reused, a stale handle could reach a file opened later.
TEST_F(Objects, ClosedHandlesStayInvalid) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = CreateFileW(P("file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(seen.insert(h).second) << "handle value reused";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    char c;
    DWORD n;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // Find handles close only through FindClose, file handles never through it.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((W(dir.path()) + u"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // Each handle is first given to the wrong close function. That must fail and leave the handle
  // open, since the right function still has to succeed on it below.
  EXPECT_FALSE(CloseHandle(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE file = CreateFileW(P("file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(FindClose(file));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(FindClose(find));
  // The current process is named by a pseudo handle, which needs no closing but is accepted here.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST_F(Objects, EnumerationListsEveryEntryOnce) {
  // A multiset keeps duplicates, so an entry reported twice would make the comparison fail.
  std::multiset<std::u16string> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((W(dir.path()) + u"/*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileW already delivers the first entry, so it is stored before the next one is
  // requested.
  do names.insert(data.cFileName);
  while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(find);
  const std::multiset<std::u16string> expected = {u".", u"..", u"sub", u"file", u"dirlink", u"filelink",
                                                  u"dangling", u"fifo", u"endpoint"};
  EXPECT_EQ(names, expected);

  // Wildcards in the last name, ASCII case ignored.
  find = FindFirstFileW((W(dir.path()) + u"\\*LINK").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  names.clear();
  do names.insert(data.cFileName);
  while (FindNextFileW(find, &data));
  FindClose(find);
  // The pattern goes by name, not by kind: dangling is a link too but does not end in link.
  EXPECT_EQ(names, (std::multiset<std::u16string>{u"dirlink", u"filelink"}));

  struct Failure {
    std::u16string pattern;
    DWORD code;
  };
  // The codes separate a directory without a match, a missing directory, and a file where the
  // directory should be. A trailing separator leaves no last name to look for, so the last row
  // fails although sub exists.
  const std::vector<Failure> failures = {
      {W(dir.path()) + u"\\*.none", ERROR_FILE_NOT_FOUND},
      {W(dir.path()) + u"\\missing\\*", ERROR_PATH_NOT_FOUND},
      {W(dir.path()) + u"\\file\\*", ERROR_DIRECTORY},
      {W(dir.path()) + u"\\missing", ERROR_FILE_NOT_FOUND},
      {W(dir.path()) + u"\\sub\\", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(FindFirstFileW(f.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), f.code);
  }
}

TEST_F(Objects, CreateRemoveAndDeleteCodes) {
  EXPECT_TRUE(CreateDirectoryW(P("made").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(P("made").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(P("file").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(P("none/made").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Keeps sub from being empty, so RemoveDirectoryW must refuse it. It also lets the end of the
  // test show that removing dirlink did not touch the contents behind it.
  Write("sub/inner", "x");
  struct Case {
    // RemoveDirectoryW and DeleteFileW share this signature, so one table can drive both.
    BOOL (*call)(LPCWSTR);
    std::string name;
    DWORD code;  // 0: succeeds
  };
  // Refusals come first and removals last. dirlink and filelink are each refused by the wrong call
  // and must survive that, because a later row removes them with the right one.
  const std::vector<Case> cases = {
      {RemoveDirectoryW, "sub", ERROR_DIR_NOT_EMPTY},
      {RemoveDirectoryW, "file", ERROR_DIRECTORY},
      {RemoveDirectoryW, "filelink", ERROR_DIRECTORY},
      {RemoveDirectoryW, "none", ERROR_FILE_NOT_FOUND},
      {DeleteFileW, "sub", ERROR_ACCESS_DENIED},
      {DeleteFileW, "dirlink", ERROR_ACCESS_DENIED},
      {DeleteFileW, "none", ERROR_FILE_NOT_FOUND},
      {DeleteFileW, "none/x", ERROR_PATH_NOT_FOUND},
      {RemoveDirectoryW, "dirlink", 0},  // the link goes, its target stays
      {DeleteFileW, "filelink", 0},
      {DeleteFileW, "dangling", 0},
      {DeleteFileW, "endpoint", 0},
      {RemoveDirectoryW, "made", 0},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(P(c.name).c_str()), c.code == 0 ? TRUE : FALSE) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(GetLastError(), c.code) << c.name;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "sub/inner"));
  EXPECT_TRUE(std::filesystem::exists(dir / "file"));
  // symlink_status does not follow the link, so this asks about dirlink itself and not about sub.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "dirlink")));
}

TEST_F(Objects, CopyCodesAndContent) {
  EXPECT_TRUE(CopyFileW(P("file").c_str(), P("copy").c_str(), FALSE));
  EXPECT_EQ(std::filesystem::file_size(dir / "copy"), 5u);
  // The copy takes over the modification time of its source.
  EXPECT_EQ(std::filesystem::last_write_time(dir / "copy"), std::filesystem::last_write_time(dir / "file"));
  // This is 1 MiB, so the copy below must also grow the existing 5-byte target.
  Write("big", std::string(1 << 20, 'z'));
  EXPECT_TRUE(CopyFileW(P("big").c_str(), P("copy").c_str(), FALSE));  // overwrites
  EXPECT_EQ(std::filesystem::file_size(dir / "copy"), 1u << 20);

  struct Case {
    std::string from, to;
    BOOL failIfExists;
    DWORD code;
  };
  // Every row fails. The first one needs the copy made above to exist, and the two sharing
  // violations cover one file given as both source and target.
  const std::vector<Case> cases = {
      {"file", "copy", TRUE, ERROR_FILE_EXISTS},
      {"file", "file", FALSE, ERROR_SHARING_VIOLATION},
      {"file", "filelink", FALSE, ERROR_SHARING_VIOLATION},  // the same file through a link
      {"none", "copy", FALSE, ERROR_FILE_NOT_FOUND},
      {"sub", "copy", FALSE, ERROR_ACCESS_DENIED},
      {"file", "sub", FALSE, ERROR_ACCESS_DENIED},
      {"endpoint", "copy", FALSE, ERROR_CANT_ACCESS_FILE},
      {"file", "none/copy", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(CopyFileW(P(c.from).c_str(), P(c.to).c_str(), c.failIfExists)) << c.from << " " << c.to;
    EXPECT_EQ(GetLastError(), c.code) << c.from << " " << c.to;
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "file"), 5u);  // intact after the copy onto itself
}

TEST_F(Objects, MoveCodes) {
  // The sizes differ, 1 byte against 2, so the size of b later shows whose content it holds.
  Write("a", "a");
  Write("b", "bb");
  EXPECT_FALSE(MoveFileExW(P("a").c_str(), P("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(P("a").c_str(), P("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(std::filesystem::file_size(dir / "b"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));

  // Even a directory with nothing in it must not give way to a file.
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  struct Case {
    std::string from, to;
    DWORD code;
  };
  const std::vector<Case> cases = {
      {"b", "empty", ERROR_ACCESS_DENIED},    // a directory is never replaced
      {"sub", "file", ERROR_ACCESS_DENIED},   // nor a file by a directory
      {"none", "c", ERROR_FILE_NOT_FOUND},
      {"b", "none/c", ERROR_PATH_NOT_FOUND},
  };
  // MOVEFILE_REPLACE_EXISTING is set on every row, so a refusal comes from the kind of object or a
  // missing name, not merely from an existing target.
  for (const auto& c : cases) {
    EXPECT_FALSE(MoveFileExW(P(c.from).c_str(), P(c.to).c_str(), MOVEFILE_REPLACE_EXISTING)) << c.from;
    EXPECT_EQ(GetLastError(), c.code) << c.from;
  }
  EXPECT_FALSE(MoveFileExW(P("b").c_str(), P("c").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Directories and links move as themselves.
  EXPECT_TRUE(MoveFileExW(P("sub").c_str(), P("moved").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(MoveFileExW(P("dangling").c_str(), P("stilldangling").c_str(), 0));
  // is_symlink looks at the entry itself, so a link without a target still counts.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "stilldangling"));
}

}  // namespace
