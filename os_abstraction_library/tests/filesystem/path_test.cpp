/*
 * Pins down the text rules of the path type: how a string splits into root, directories and file
 * name, and how paths are joined, normalized, compared and converted. The path keeps 16-bit units,
 * visible through native(), while string() and c_str() give UTF-8, so several tests check that
 * both views stay in step after changes. Most cases are tables of input and expected text that
 * need nothing on disk; AbsolutePath is the exception, as it depends on the current directory.
 */
#include <gtest/gtest.h>
#include <mvk/filesystem/path.h>

#include <stdexcept>
#include <string>
#include <vector>

using mvk::filesystem::path;
namespace fs = mvk::filesystem;

// Paths in these tables are written with both separators; results that a separator is
// written into show '/', the preferred separator of this build.

TEST(PathGrammar, DecompositionTable) {
  // In each row rootName, rootDir and relative joined together give the input again, so no
  // character is lost or rewritten by the split. For "c:/a/b.txt" they are "c:", "/" and
  // "a/b.txt".
  struct {
    const char* in;
    const char* rootName;
    const char* rootDir;
    const char* relative;
    // The parent of a bare root is that root, so going upwards repeatedly ends at "C:\" and never
    // at an empty text. A trailing separator counts as an empty last name, which makes "foo" the
    // parent of "foo/".
    const char* parent;
    const char* filename;
    // Stem and extension split at the last dot, so "b.tar.gz" gives "b.tar" and ".gz". A leading
    // dot doesn't start an extension, and "." and ".." are all stem. Text from a colon on belongs
    // to the file name but to neither of these two: "file.txt:stream" gives "file" and ".txt".
    const char* stem;
    const char* ext;
    // A drive without a separator, as in "C:foo", is relative, but "\\server" is absolute even
    // without a root directory.
    bool absolute;
  } cases[] = {
      {"", "", "", "", "", "", "", "", false},
      {"foo", "", "", "foo", "", "foo", "foo", "", false},
      {"C:", "C:", "", "", "C:", "", "", "", false},
      {"C:foo", "C:", "", "foo", "C:", "foo", "foo", "", false},
      {"C:\\", "C:", "\\", "", "C:\\", "", "", "", true},
      {"C:\\foo", "C:", "\\", "foo", "C:\\", "foo", "foo", "", true},
      {"c:/a/b.txt", "c:", "/", "a/b.txt", "c:/a", "b.txt", "b", ".txt", true},
      {"\\\\server\\share\\x", "\\\\server", "\\", "share\\x", "\\\\server\\share", "x", "x", "", true},
      {"\\\\server", "\\\\server", "", "", "\\\\server", "", "", "", true},
      {"\\\\?\\C:\\x", "\\\\?", "\\", "C:\\x", "\\\\?\\C:", "x", "x", "", true},
      {"\\\\.\\COM1", "\\\\.", "\\", "COM1", "\\\\.\\", "COM1", "COM1", "", true},
      {"\\??\\x", "\\??", "\\", "x", "\\??\\", "x", "x", "", true},
      {"\\\\\\x", "", "\\\\\\", "x", "\\\\\\", "x", "x", "", true},
      // One root on this build: a rooted path without a root name is absolute.
      {"\\foo", "", "\\", "foo", "\\", "foo", "foo", "", true},
      {"/foo", "", "/", "foo", "/", "foo", "foo", "", true},
      {"foo/", "", "", "foo/", "foo", "", "", "", false},
      {"a//b", "", "", "a//b", "a", "b", "b", "", false},
      {"file.txt:stream", "", "", "file.txt:stream", "", "file.txt:stream", "file", ".txt", false},
      {"x/.bashrc", "", "", "x/.bashrc", "x", ".bashrc", ".bashrc", "", false},
      {"..", "", "", "..", "", "..", "..", "", false},
      {".", "", "", ".", "", ".", ".", "", false},
      {"name.", "", "", "name.", "", "name.", "name", ".", false},
      {"b.tar.gz", "", "", "b.tar.gz", "", "b.tar.gz", "b.tar", ".gz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const path p(c.in);
    EXPECT_EQ(p.root_name().string(), c.rootName);
    EXPECT_EQ(p.root_directory().string(), c.rootDir);
    // The root path has no column, because it must be exactly the two root parts joined.
    EXPECT_EQ(p.root_path().string(), std::string(c.rootName) + c.rootDir);
    EXPECT_EQ(p.relative_path().string(), c.relative);
    EXPECT_EQ(p.parent_path().string(), c.parent);
    EXPECT_EQ(p.filename().string(), c.filename);
    EXPECT_EQ(p.stem().string(), c.stem);
    EXPECT_EQ(p.extension().string(), c.ext);
    EXPECT_EQ(p.is_absolute(), c.absolute);
    EXPECT_EQ(p.is_relative(), !c.absolute);
    // Each has_ query must agree with its part being non-empty; the first character of the
    // expected text is zero exactly when that text is empty.
    EXPECT_EQ(p.has_root_name(), *c.rootName != 0);
    EXPECT_EQ(p.has_root_directory(), *c.rootDir != 0);
    EXPECT_EQ(p.has_relative_path(), *c.relative != 0);
    EXPECT_EQ(p.has_parent_path(), *c.parent != 0);
    EXPECT_EQ(p.has_filename(), *c.filename != 0);
    EXPECT_EQ(p.has_stem(), *c.stem != 0);
    EXPECT_EQ(p.has_extension(), *c.ext != 0);
  }
}

// Root name and root directory are elements of their own. Between names a run of separators yields
// nothing, while a run that forms the root directory stays whole, as in "//\a". A trailing
// separator adds an empty last element, so "a//b/" gives "a", "b" and "".
TEST(PathGrammar, IterationElements) {
  struct {
    const char* in;
    std::vector<std::string> elements;
  } cases[] = {
      {"", {}},
      {"\\\\server\\share\\x", {"\\\\server", "\\", "share", "x"}},
      {"a//b/", {"a", "b", ""}},
      {"C:\\", {"C:", "\\"}},
      {"C:", {"C:"}},
      {"C:x", {"C:", "x"}},
      {"//\\a", {"//\\", "a"}},
      {"\\\\?\\C:\\x", {"\\\\?", "\\", "C:", "x"}},
      {"/a\\\\b", {"/", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const path p(c.in);
    std::vector<std::string> got;
    for (const path& e : p) got.push_back(e.string());
    EXPECT_EQ(got, c.elements);
    std::vector<std::string> backwards;
    // Walking back from the end and inserting at the front restores the forward order, so one
    // expected list serves both directions.
    auto it = p.end();
    while (it != p.begin()) backwards.insert(backwards.begin(), (*--it).string());
    EXPECT_EQ(backwards, c.elements);
  }
}

TEST(PathGrammar, LexicallyNormalTable) {
  // A ".." removes the name before it. With no name left it is dropped directly below a root
  // directory, but kept in a relative path. So "../../x/../.." loses "x" to the first following
  // ".." and keeps the second, giving "../../..". "C:..\x" keeps its ".." because it has no root
  // directory. A result that would vanish becomes ".", while "a/b/.." keeps a separator at its end
  // and becomes "a/".
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a/./b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"./", "."},
      {"a/b/..", "a/"},
      {"a/.", "a/"},
      {"C:/../x", "C:/x"},
      {"C:..\\x", "C:../x"},
      {"../a", "../a"},
      {"../../x/../..", "../../.."},
      {"//server/share/../x", "//server/x"},
      {"\\\\server\\share\\..\\x", "//server/x"},
      {"\\\\?\\C:\\x\\..", "//?/C:/"},
      {"/../a", "/a"},
      {"a\\\\b\\", "a/b/"},
      {"C:\\\\a//.//b", "C:/a/b"},
      {"x/../../y/..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path(c.in).lexically_normal().string(), c.out);
    // Collapse must agree with lexically_normal on every row, the empty path included.
    EXPECT_EQ(fs::Collapse(path(c.in)).string(), c.out);
  }
  EXPECT_TRUE(fs::Collapse(path()).empty());
  EXPECT_EQ(fs::LexicallyNormalizedPath(path("a\\.\\b\\..\\c")).string(), "a/c");
}

TEST(PathGrammar, JoinAppendsRightSideUnchanged) {
  // The right side is appended as it stands even when it is absolute, unlike std::filesystem,
  // where an absolute right side replaces the left. A '/' goes in between unless the left side is
  // empty or already ends in a separator of either kind. So "a" and "/abs" give "a//abs", and "C:"
  // and "x" give "C:/x", which has a root directory that "C:" lacked.
  struct {
    const char* a;
    const char* b;
    const char* out;
  } cases[] = {
      {"a", "b", "a/b"},      {"a\\", "b", "a\\b"},           {"a/", "b", "a/b"},
      {"", "b", "b"},         {"a", "", "a/"},                {"C:\\x", "D:\\y", "C:\\x/D:\\y"},
      {"C:", "x", "C:/x"},    {"a", "/abs", "a//abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ((path(c.a) / path(c.b)).string(), c.out);
    path p(c.a);
    p /= path(c.b);
    EXPECT_EQ(p.string(), c.out);
  }
  // Plain + joins the texts without a separator.
  EXPECT_EQ((path("a") + path("b")).string(), "ab");
}

TEST(PathGrammar, ReplaceFilenameAndExtension) {
  // An absolute replacement takes over the whole path. A drive-relative one with the same root
  // name contributes only its name: "C:\a\b" with "C:x" becomes "C:\a\x". No separator is put
  // after a bare drive, so "C:" with "x" gives "C:x", whereas "\\server" does get one before
  // "share".
  struct {
    const char* in;
    const char* with;
    const char* out;
  } filenames[] = {
      {"\\\\server", "share", "\\\\server/share"},
      {"C:\\a\\b", "D:\\x", "D:\\x"},
      {"dir/f.txt", "g.txt", "dir/g.txt"},
      {"C:\\a\\b", "C:x", "C:\\a\\x"},
      {"C:", "x", "C:x"},
      {"a", "b", "b"},
      {"dir/f.txt", "/abs", "/abs"},
      {"C:\\a\\b", "\\\\srv\\x", "\\\\srv\\x"},
  };
  for (const auto& c : filenames) {
    SCOPED_TRACE(std::string(c.in) + " | " + c.with);
    path p(c.in);
    EXPECT_EQ(p.replace_filename(path(c.with)).string(), c.out);
  }
  // The dot is added when the replacement lacks it, and an empty replacement removes the extension
  // together with its dot. The part from a colon on is lost: "f.txt:alt" becomes "f.md". Dots in
  // directory names don't count, so "d.d/f" gains an extension instead of losing one.
  struct {
    const char* in;
    const char* with;
    const char* out;
  } extensions[] = {
      {"f.txt", "md", "f.md"},    {"f.txt", "", "f"},          {"f.txt", ".md", "f.md"},
      {"f", "md", "f.md"},        {"d.d/f", "x", "d.d/f.x"},   {"f.txt:alt", "md", "f.md"},
      {".bashrc", "x", ".bashrc.x"},
  };
  for (const auto& c : extensions) {
    SCOPED_TRACE(std::string(c.in) + " | " + c.with);
    path p(c.in);
    EXPECT_EQ(p.replace_extension(path(c.with)).string(), c.out);
  }
}

TEST(PathGrammar, ComparisonByCodeUnit) {
  EXPECT_LT(path("a/b").compare(path("a\\b")), 0);  // no separator equivalence
  EXPECT_LT(path("A"), path("a"));                   // no case folding
  EXPECT_LT(path("a"), path("ab"));
  EXPECT_EQ(path("x\\y").compare("x\\y"), 0);
  EXPECT_GT(path("b").compare("a"), 0);
  EXPECT_TRUE(path("a") != path("b") && path("a") <= path("a") && path("b") >= path("a") && path("b") > path("a"));
  // A null pointer compares like an empty text, so it equals the empty path and sorts before "a".
  EXPECT_EQ(path().compare(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(path("a").compare(static_cast<const char*>(nullptr)), 1);
  // Unit by unit, not by code point: the high surrogate 0xD83D sorts before U+FF21.
  EXPECT_LT(path(u"\xD83D\xDE00"), path(u"\xFF21"));
  // Units compare as unsigned 16-bit values: U+E000 and every surrogate sort after ASCII.
  EXPECT_GT(path(u"\xE000").compare(path("a")), 0);
  // The previous comparison with its sides swapped must change sign, otherwise sorted containers
  // of paths would break.
  EXPECT_LT(path("a").compare(path(u"\xE000")), 0);
  EXPECT_GT(path(u"x\x8000").compare("x\x7F"), 0);
  // Read as signed 16-bit values, 0xFFFF would be -1 and sort below 0x7FFF, which is the mistake
  // this line would catch.
  EXPECT_GT(path(u"\xFFFF").compare(path(u"\x7FFF")), 0);
}

TEST(PathText, ConstructionAndConversions) {
  // Null pointers give an empty path instead of failing, for narrow and wide text alike.
  EXPECT_TRUE(path(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(path(static_cast<const wchar_t*>(nullptr)).empty());
  EXPECT_TRUE(path(std::string()).empty());
  // The last character lies above U+FFFF, so it is stored as a surrogate pair, two units, and must
  // come back as one four-byte UTF-8 sequence.
  EXPECT_EQ(path(L"caf\u00e9\U0001F600").native(), u"caf\u00e9\U0001F600");
  EXPECT_EQ(path(L"caf\u00e9\U0001F600").string(), "caf\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(path("x\\y").generic_string(), "x/y");
  // Normalize only changes separators; resolving "." and ".." is the work of Collapse and
  // lexically_normal.
  EXPECT_EQ(fs::Normalize(path("a\\b/c")).string(), "a/b/c");
  EXPECT_EQ(std::filesystem::path(path("dir/f")).native(), "dir/f");

  // A file name that is not UTF-8 survives the trip through the standard path.
  const std::filesystem::path raw("d/a\xFF");
  const path p(raw);
  // The byte 0xFF can't be decoded, so it is kept as the lone low surrogate 0xDC00 + 0xFF =
  // 0xDCFF. Converting back turns that unit into the same byte, which lets such a file still be
  // opened by name.
  EXPECT_EQ(p.native(), u"d/a\xDCFF");
  EXPECT_EQ(std::filesystem::path(p).native(), raw.native());

  // Text given as std::string is checked strictly, unlike a standard path: 0xC3 announces a second
  // byte, and '(' can't be one.
  try {
    path bad(std::string("a\xC3("));
    FAIL() << "bad UTF-8 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 sequence: 1113");
  }
}

TEST(PathText, FailedModifiersLeaveThePathUnchanged) {
  path p("abc");
  try {
    // 0xC3 alone is only the start of a longer sequence, so the char overload refuses it with
    // invalid_argument, while bad text in a string gives runtime_error.
    p += static_cast<char>(0xC3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "path::operator+=(char): non-ASCII byte detected. Use operator+=(const std::string&) for "
                 "multi-byte UTF-8 sequences.");
  }
  EXPECT_THROW(p += std::string("\xFF"), std::runtime_error);
  // compare converts its argument too, so bad UTF-8 throws here instead of counting as unequal.
  EXPECT_THROW((void)p.compare(std::string("\xFF")), std::runtime_error);
  p += static_cast<const char*>(nullptr);
  // Checked after three failed calls and one null append, so a partial append by any of them would
  // show.
  EXPECT_EQ(p.string(), "abc");
  // += adds no separator by itself; the '/' has to be appended explicitly.
  p += '/';
  p += "d";
  EXPECT_EQ(p.string(), "abc/d");
}

TEST(PathText, UnpairedSurrogateShowsReplacementCharacter) {
  const path p(u"dir/x\xD800.t\xDC00");
  // Each lone surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and the conversion doesn't
  // throw. The dot between them still separates stem and extension.
  EXPECT_EQ(p.string(), "dir/x\xEF\xBF\xBD.t\xEF\xBF\xBD");
  EXPECT_EQ(p.filename().string(), "x\xEF\xBF\xBD.t\xEF\xBF\xBD");
  EXPECT_EQ(p.stem().string(), "x\xEF\xBF\xBD");
  EXPECT_EQ(std::string(p.c_str()), p.string());
  // The stored units still decide the comparison.
  EXPECT_NE(path(u"\xD800"), path(u"\xD801"));
  // Different paths can therefore share one UTF-8 text, so string() is no reliable identity for a
  // path.
  EXPECT_EQ(path(u"\xD800").string(), path(u"\xD801").string());
}

TEST(PathText, CacheFollowsEveryChange) {
  path p("a");
  // The characters are copied here, since a pointer from c_str() can't be relied on once the path
  // changes.
  const std::string before = p.c_str();
  p /= path("b");
  EXPECT_EQ(std::string(p.c_str()), "a/b");
  // The text was read just before this change, so a stale conversion would show in the next line.
  // The same pattern repeats for q around clear().
  p.replace_extension(path("x"));
  EXPECT_EQ(p.string(), "a/b.x");
  path q("zz");
  q = p;
  EXPECT_EQ(q.string(), "a/b.x");
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.string(), "");
  EXPECT_EQ(before, "a");
}

TEST(PathValue, MoveCopyAndSwap) {
  path a("one/two");
  path b(std::move(a));
  // A moved-from path is guaranteed to be empty, so appending "x" afterwards gives just "x"
  // without a separator.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from paths are usable
  a /= path("x");
  EXPECT_EQ(a.string(), "x");
  path c;
  c = std::move(b);
  EXPECT_EQ(c.string(), "one/two");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  auto& self = c;
  // Assigning a path to itself must not lose its text.
  c = self;
  EXPECT_EQ(c.string(), "one/two");
  c.swap(a);
  EXPECT_EQ(c.string(), "x");
  EXPECT_EQ(a.string(), "one/two");
}

TEST(PathIterator, SnapshotBoundsAndEquality) {
  path p("a/b");
  auto it = p.begin();
  // The path is replaced while an iterator made from it is still in use.
  p = path("x/y/z");
  EXPECT_EQ(it->string(), "a");  // elements were taken when the iterator was made
  ++it;
  EXPECT_EQ(it->string(), "b");
  ++it;
  EXPECT_THROW(*it, std::out_of_range);
  ++it;  // stays at the end
  EXPECT_THROW(*it, std::out_of_range);
  // A single step back from the end reaches "b", which proves that the second ++ at the end didn't
  // move the position further.
  --it;
  EXPECT_EQ(it->string(), "b");

  auto first = p.begin();
  --first;  // stays at the start
  EXPECT_EQ(first->string(), "x");
  // Iterators are equal when they belong to the same path and stand at the same position. Equal
  // elements aren't enough, as the comparison with a temporary path below shows.
  EXPECT_EQ(first, p.begin());
  auto old = first++;
  EXPECT_EQ(old->string(), "x");
  EXPECT_EQ(first->string(), "y");
  EXPECT_NE(first, p.begin());
  EXPECT_NE(p.begin(), path("x/y/z").begin());  // another owner

  // A default-made iterator belongs to no path. Reading it throws just like reading at the end,
  // and two of them are equal.
  path::iterator none;
  EXPECT_THROW(*none, std::out_of_range);
  EXPECT_EQ(none, path::iterator());
  try {
    (void)*none;
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "path::iterator::operator*: out of bounds access");
  }
}

TEST(PathFunctions, ErrorCodeFormsReportNoError) {
  // The code starts out as an error, because only then does the check show that a successful call
  // clears it.
  std::error_code ec(5, std::generic_category());
  EXPECT_EQ(fs::Normalize(path("a\\b"), ec).string(), "a/b");
  EXPECT_FALSE(ec);
  ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(fs::LexicallyNormalizedPath(path("a\\..\\b"), ec).string(), "b");
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs::Collapse(path(), ec).empty());
  EXPECT_FALSE(ec);
}

TEST(PathFunctions, AbsolutePathResolvesAgainstTheCurrentDirectory) {
  // The expected texts are built from the directory in force at run time, so the test doesn't
  // depend on where it is started.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(fs::AbsolutePath(path("x\\y")).string(), cwd + "/x/y");
  // A path that is already absolute takes nothing from the current directory but is still
  // normalized.
  EXPECT_EQ(fs::AbsolutePath(path("/a/./b/../c")).string(), "/a/c");
  // An empty path stays empty and does not turn into the current directory.
  EXPECT_TRUE(fs::AbsolutePath(path()).empty());
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(fs::AbsolutePath(path("z"), ec).string(), cwd + "/z");
  EXPECT_FALSE(ec);
}
