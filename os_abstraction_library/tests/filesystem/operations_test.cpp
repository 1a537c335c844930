/*
 * Runs the file operations against real files and compares the results with what std::filesystem
 * sees on disk. Each test, or each row of the Copy and Move tables, works in its own
 * fstest::Scratch, so leftovers of one case can't influence another. Calls that should be refused
 * go through Failure, which turns the thrown error into a code and a text, and the tests then
 * check that the files involved are still in place.
 */
#include <gtest/gtest.h>
#include <mvk/filesystem/operations.h>

#include <win32/errors.h>

#include "fs_fixture.h"

#include <sys/stat.h>

using namespace mvk::filesystem;
namespace sfs = std::filesystem;

namespace {

// Runs f and returns the filesystem_error it throws (code -1 when it throws none).
template <typename F>
std::pair<int, std::string> Failure(F&& f) {
  // Only filesystem_error is turned into a result; an exception of another type leaves this
  // function and fails the calling test.
  try {
    f();
  } catch (const sfs::filesystem_error& e) {
    // Categories are compared by address, because the same number under another category would be
    // a different error.
    EXPECT_EQ(&e.code().category(), &win32::system_category());
    return {e.code().value(), e.what()};
  }
  // The tables use the same -1 as the expected code of rows that should succeed, so one EXPECT_EQ
  // covers both outcomes.
  return {-1, ""};
}

// A substring test is used because what() of a filesystem_error holds more than the message it was
// built with.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// One directory holds a sample of each kind of file, and each row gives the answer of every
// predicate for one name. A dangling link counts as existing although its target doesn't, and is
// neither a file nor a directory. IsSymlink is expected to be false in all rows, including the
// three links.
TEST(Predicates, TableOverKindsOfFiles) {
  fstest::Scratch s;
  s.File("f", "data");
  s.File("e", "");
  s.File("d/child");
  s.Dir("ed");
  s.Link(s("f"), "lf");
  s.Link(s("d"), "ld");
  s.Link(s("nowhere"), "dangling");
  // The descriptor stays open while the predicates run and is closed after the loop.
  const int sock = s.Socket("sock");
  ASSERT_EQ(mkfifo(s("fifo").c_str(), 0600), 0);
  struct {
    const char* name;
    // The column empty is true for a file of zero length and for a directory without entries, such
    // as "e" and "ed". A missing name, a dangling link, the socket and the fifo are not empty.
    bool exists, dir, regular, symlink, ipc, empty;
  } cases[] = {
      {"f", true, false, true, false, false, false},
      {"e", true, false, true, false, false, true},
      {"d", true, true, false, false, false, false},
      {"ed", true, true, false, false, false, true},
      // Links report what they point at.
      {"lf", true, false, true, false, false, false},
      {"ld", true, true, false, false, false, false},
      {"dangling", true, false, false, false, false, false},
      {"sock", true, false, false, false, true, false},
      {"fifo", true, false, false, false, false, false},
      {"missing", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const path p = s.P(c.name);
    EXPECT_EQ(Exists(p), c.exists);
    EXPECT_EQ(IsDirectory(p), c.dir);
    EXPECT_EQ(IsRegularFile(p), c.regular);
    EXPECT_EQ(IsSymlink(p), c.symlink);
    EXPECT_EQ(IsIpcFile(p), c.ipc);
    EXPECT_EQ(IsEmpty(p), c.empty);
    // None of the sample files is a device, so these two expectations need no column of their own.
    EXPECT_FALSE(IsBlockDevice(p));
    EXPECT_FALSE(IsCharDevice(p));
  }
  close(sock);
  // These names are judged by their text; nothing is created for them. The prefix is two
  // separators, a dot and a third separator, in either style. Without the third separator, as in
  // the fifth entry, the name is no device, and the same shape with a question mark isn't one
  // either.
  struct {
    const char* text;
    bool device;
  } devices[] = {{"\\\\.\\COM1", true}, {"//./pipe/x", true}, {"\\\\.\\", true},
                 {"\\\\?\\C:\\x", false}, {"\\\\.", false},  {"", false}};
  for (const auto& d : devices) EXPECT_EQ(IsCharDevice(path(d.text)), d.device) << d.text;
}

TEST(CreatePath, MakesEveryMissingAncestor) {
  fstest::Scratch s;
  s.Dir("a");
  // Only "a" exists beforehand, so this call has to create two levels, "a/b" and then "a/b/c".
  CreatePath(s.P("a/b/c"), sfs::perms(0750), ExtendedPermissions::None);
  EXPECT_TRUE(sfs::is_directory(s("a/b")));
  EXPECT_TRUE(sfs::is_directory(s("a/b/c")));
  // A trailing separator names the same directory; an existing one is left as it is.
  CreatePath(path(s("x") + "/"), sfs::perms(0755), ExtendedPermissions::None);
  EXPECT_TRUE(sfs::is_directory(s("x")));
  // The mode is narrowed to 0700 first, so that the next call, which asks for 0777, would leave a
  // visible trace if it touched the existing directory.
  sfs::permissions(s("x"), sfs::perms(0700));
  CreatePath(path(s("x") + "\\"), sfs::perms(0777), ExtendedPermissions::Protected);
  EXPECT_EQ(sfs::status(s("x")).permissions() & sfs::perms::mask, sfs::perms(0700));
}

// A file at the requested path and a file among its ancestors are separate cases with separate
// codes, 80 and 3, and separate messages.
TEST(CreatePath, RefusesFilesInTheWay) {
  fstest::Scratch s;
  s.File("f");
  auto [code, what] = Failure([&] { CreatePath(path(s("f")), sfs::perms(0755), ExtendedPermissions::None); });
  EXPECT_EQ(code, 80);
  EXPECT_TRUE(Contains(what, "Could not create directory '" + s("f") +
                                 "': path already exists but is not of type directory."))
      << what;
  // The last component is two levels below the file, so the check has to reach an ancestor beyond
  // the direct parent "f/sub", which doesn't exist.
  std::tie(code, what) = Failure([&] { CreatePath(s.P("f/sub/deeper"), sfs::perms(0755), ExtendedPermissions::None); });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(Contains(what, "Parent path exists but is not a directory")) << what;
  // Neither refusal may have replaced or removed the file that was in the way.
  EXPECT_TRUE(sfs::is_regular_file(s("f")));
}

TEST(Delete, FilesEmptyDirectoriesAndRefusals) {
  fstest::Scratch s;
  // Deleting a name that doesn't exist counts as success, so callers need no existence check
  // first.
  EXPECT_NO_THROW(Delete(s.P("missing")));
  s.File("f");
  Delete(s.P("f"));
  EXPECT_FALSE(sfs::exists(s("f")));
  s.Dir("empty");
  Delete(s.P("empty"));
  EXPECT_FALSE(sfs::exists(s("empty")));

  // A directory with content is refused, not emptied; removing a whole tree is left to DeleteAll.
  s.File("full/child");
  auto [code, what] = Failure([&] { Delete(s.P("full")); });
  EXPECT_EQ(code, 145);
  EXPECT_TRUE(Contains(what, "RemoveDirectory")) << what;

  // A link given itself goes, whatever it points to; its target stays untouched.
  s.Link(s("full/child"), "link");
  // This link leads to a directory that is not empty. Deleting it must succeed all the same, since
  // only the link itself goes.
  s.Link(s("full"), "dirlink");
  s.Link(s("nowhere"), "dangling");
  for (const char* name : {"link", "dirlink", "dangling"}) {
    EXPECT_NO_THROW(Delete(path(s(name)))) << name;
    // symlink_status looks at the link itself. A plain exists() follows links and would report
    // "dangling" as absent even if it had never been deleted.
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(s(name)))) << name;
  }
  EXPECT_TRUE(sfs::is_regular_file(s("full/child")));
}

TEST(DeleteAll, RemovesTreeButNeverFollowsLinksOut) {
  fstest::Scratch s;
  // This file lies outside the tree but can be reached through two links inside it, so its content
  // shows whether the removal followed either one.
  s.File("outside/keep.txt", "precious");
  s.File("tree/a/b/f");
  s.File("tree/top.txt");
  s.Link(s("outside"), "tree/a/toOutside");
  s.Link(s("outside/keep.txt"), "tree/fileLink");
  s.Link(s("nowhere"), "tree/a/dangling");
  // The socket is still open during DeleteAll, so the tree also contains an endpoint in use.
  const int sock = s.Socket("tree/endpoint");
  DeleteAll(s.P("tree"));
  close(sock);
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(s("tree"))));
  EXPECT_EQ(s.Read("outside/keep.txt"), "precious");
  EXPECT_NO_THROW(DeleteAll(s.P("tree")));  // already gone

  // A link given itself is removed as a link: its target and what the target holds stay.
  s.Link(s("outside"), "toplink");
  s.Link(s("outside/keep.txt"), "filelink");
  DeleteAll(s.P("toplink"));
  DeleteAll(s.P("filelink"));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(s("toplink"))));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(s("filelink"))));
  EXPECT_EQ(s.Read("outside/keep.txt"), "precious");
}

TEST(Copy, Table) {
  // setup fills a fresh directory for its row, and from and to are names inside it. A null
  // checkFile means there is no content to compare. In "over a file" the old content is longer
  // than the new, so a target that wasn't cut to length would show up. In "into its own directory"
  // the target "d" resolves to "d/src.txt", the source itself, and gives the same code 32 as a
  // copy onto itself.
  struct {
    const char* name;
    std::function<void(fstest::Scratch&)> setup;
    const char* from;
    const char* to;
    int code;  // -1: succeeds
    const char* checkFile;
    const char* checkContent;
  } cases[] = {
      {"into a directory", [](fstest::Scratch& s) { s.File("src.txt", "new"); s.Dir("dir"); }, "src.txt", "dir", -1,
       "dir/src.txt", "new"},
      {"over a file", [](fstest::Scratch& s) { s.File("src.txt", "new"); s.File("dst.txt", "old content"); },
       "src.txt", "dst.txt", -1, "dst.txt", "new"},
      {"to a new name", [](fstest::Scratch& s) { s.File("src.txt", "new"); }, "src.txt", "fresh.txt", -1,
       "fresh.txt", "new"},
      {"missing source", [](fstest::Scratch&) {}, "nothing", "dst.txt", 2, nullptr, nullptr},
      {"directory source", [](fstest::Scratch& s) { s.Dir("d"); }, "d", "dst", 87, nullptr, nullptr},
      {"onto itself", [](fstest::Scratch& s) { s.File("src.txt", "keep me"); }, "src.txt", "src.txt", 32,
       "src.txt", "keep me"},
      {"into its own directory", [](fstest::Scratch& s) { s.File("d/src.txt", "keep me"); }, "d/src.txt", "d", 32,
       "d/src.txt", "keep me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::Scratch s;
    c.setup(s);
    const auto [code, what] = Failure([&] { Copy(s.P(c.from), s.P(c.to)); });
    EXPECT_EQ(code, c.code) << what;
    // This also runs for the two refused copies onto the source, where it proves that the source
    // wasn't truncated before the refusal.
    if (c.checkFile) {
      EXPECT_EQ(s.Read(c.checkFile), c.checkContent);
    }
  }
  fstest::Scratch s;
  EXPECT_TRUE(Contains(Failure([&] { Copy(s.P("nothing"), s.P("x")); }).second,
                       "Could not copy file: source does not exist"));
  s.Dir("d");
  EXPECT_TRUE(Contains(Failure([&] { Copy(s.P("d"), s.P("x")); }).second,
                       "Could not copy: source is not a regular file"));
}

TEST(Move, Table) {
  // gone names what must have disappeared and present what must exist afterwards; null skips the
  // check. The refused move of a directory onto a file expects "d/x" to be still there.
  struct {
    const char* name;
    std::function<void(fstest::Scratch&)> setup;
    const char* from;
    const char* to;
    int code;
    const char* gone;
    const char* present;
  } cases[] = {
      {"directory onto a file", [](fstest::Scratch& s) { s.File("d/x"); s.File("f"); }, "d", "f", 20, nullptr,
       "d/x"},
      {"file into a directory", [](fstest::Scratch& s) { s.File("f"); s.Dir("d"); }, "f", "d", -1, "f", "d/f"},
      {"file over a file", [](fstest::Scratch& s) { s.File("f", "new"); s.File("g", "old"); }, "f", "g", -1, "f",
       "g"},
      {"directory rename", [](fstest::Scratch& s) { s.File("d/x"); }, "d", "e", -1, "d", "e/x"},
      {"missing source", [](fstest::Scratch&) {}, "nothing", "e", 2, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::Scratch s;
    c.setup(s);
    const auto [code, what] = Failure([&] { Move(s.P(c.from), s.P(c.to)); });
    EXPECT_EQ(code, c.code) << what;
    if (c.gone) {
      EXPECT_FALSE(sfs::exists(s(c.gone)));
    }
    if (c.present) {
      EXPECT_TRUE(sfs::exists(s(c.present)));
    }
  }
  fstest::Scratch s;
  s.File("d/x");
  s.File("f");
  EXPECT_TRUE(Contains(Failure([&] { Move(s.P("d"), s.P("f")); }).second, "Could not move directory to file"));
  // For a missing source the text names the system call, while the directory-to-file case has a
  // message of its own.
  EXPECT_TRUE(Contains(Failure([&] { Move(s.P("nothing"), s.P("y")); }).second, "MoveFileEx"));
}

TEST(FindFile, MatchesWholeNamesBelowTheDirectory) {
  fstest::Scratch s;
  // At this point the only file is "xa.txt", so a comparison of mere text endings would wrongly
  // accept "a.txt".
  s.File("d/sub/xa.txt");
  EXPECT_FALSE(FindFile(s.P("d"), path("a.txt")).has_value());  // xa.txt is another name
  s.File("d/deep/er/a.txt");
  auto found = FindFile(s.P("d"), path("a.txt"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->string(), s("d/deep/er/a.txt"));
  // A name may have several components. It must then match the end of the found path, here
  // "er/a.txt" of "d/deep/er/a.txt".
  found = FindFile(s.P("d"), path("er\\a.txt"));  // either separator in the name
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->string(), s("d/deep/er/a.txt"));
  EXPECT_FALSE(FindFile(s.P("d"), path("deep")).has_value());  // directories are not results

  // An empty name matches any file. Two exist below "d" and either may come back, so only the kind
  // of the result is checked.
  found = FindFile(s.P("d"), path());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(sfs::is_regular_file(found->string()));

  // The file itself, when both arguments name it.
  found = FindFile(s.P("d/sub/xa.txt"), s.P("d/sub/xa.txt"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->string(), s("d/sub/xa.txt"));

  // A missing search directory is an error, unlike a missing file, which gives an empty result.
  // The arguments contain backslashes, yet the message shows both with '/'.
  const auto [code, what] = Failure([&] { FindFile(path(s("none") + "\\x"), path("a\\b")); });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(Contains(what, "Could not find 'a/b' in '" + s("none") + "/x' because the search path does not exist."))
      << what;
}
