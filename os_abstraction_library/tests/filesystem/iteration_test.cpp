/*
 * Tests the flat and the recursive directory listing on small trees built in a scratch folder.
 * Covered are entry attributes, when iterators equal the end, what copies do, depths, followed
 * links and folders that may not be read. The order of entries within a folder is not assumed, so
 * results are gathered in sets and maps, or checked only for relative order. Several expectations
 * differ from the standard iterators, above all that a copy starts the listing again.
 */
#include <gtest/gtest.h>
#include <mvk/filesystem/directory_iterator.h>
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/recursive_directory_iterator.h>

#include "fs_fixture.h"

#include <map>
#include <set>
#include <vector>

using namespace mvk::filesystem;

namespace {

// Entry paths relative to base (entries are built as directory + '/' + name).
std::string Rel(const fstest::Scratch& s, const std::string& base, const path& p) {
  const std::string full = p.string(), prefix = s(base) + "/";
  // rfind with position 0 is a prefix test. With base "t", the entry for t/a/x becomes "a/x"; a
  // path outside the base is returned whole, so it stands out in a comparison.
  return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
}

// Maps each entry's relative name to its depth. A map would hide repeated entries, so the result
// of emplace is checked. Errors thrown by the iterator pass through to the caller.
std::map<std::string, int> Walk(const fstest::Scratch& s, const std::string& dir,
                                directory_options opts = directory_options::none) {
  std::map<std::string, int> out;
  for (recursive_directory_iterator it(s.P(dir), opts), end; it != end; ++it)
    EXPECT_TRUE(out.emplace(Rel(s, dir, it->path()), it.depth()).second) << "listed twice: " << it->path().string();
  return out;
}

}  // namespace

TEST(DirectoryIterator, ListsEntriesWithTheirAttributes) {
  fstest::Scratch s;
  s.File("d/a.txt");
  s.Dir("d/sub");
  s.Link("a.txt", "d/lnk");
  std::map<std::string, directory_entry> seen;
  // Stores copies of the entries, since they are examined after the iterator has moved on and is
  // gone.
  for (directory_iterator it(s.P("d")), end; it != end; ++it) seen.emplace(Rel(s, "d", it->path()), *it);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen["a.txt"].is_regular_file());
  EXPECT_TRUE(seen["sub"].is_directory());
  EXPECT_FALSE(seen["sub"].is_regular_file());
  // A link to a file carries the file's attributes.
  EXPECT_TRUE(seen["lnk"].is_regular_file());
  EXPECT_FALSE(seen["lnk"].is_symlink());
  EXPECT_TRUE(seen["lnk"].exists());
  EXPECT_FALSE(directory_entry().exists());
  EXPECT_FALSE(directory_entry(s.P("d/missing")).exists());

  // A trailing separator gives doubled separators in the entry paths.
  directory_iterator trailing(path(s("d") + "/"));
  EXPECT_EQ(trailing->path().string().rfind(s("d") + "//", 0), 0u);
}

TEST(DirectoryIterator, EmptyAndMissingDirectoriesEqualTheEnd) {
  fstest::Scratch s;
  s.Dir("empty");
  EXPECT_EQ(directory_iterator(s.P("empty")), directory_iterator());
  // A missing directory does not throw; it looks the same as an empty one.
  EXPECT_EQ(directory_iterator(s.P("missing")), directory_iterator());
  EXPECT_EQ(directory_iterator(s.P("missing/deeper")), end(directory_iterator()));
  // The options stay readable although this listing has already ended.
  EXPECT_EQ(directory_iterator(s.P("empty"), directory_options::skip_permission_denied).options(),
            directory_options::skip_permission_denied);
}

TEST(DirectoryIterator, CopiesStartAgainAndCompareByDirectory) {
  fstest::Scratch s;
  for (const char* n : {"d/1", "d/2", "d/3"}) s.File(n);
  directory_iterator it(s.P("d"));
  const std::string first = it->path().string();
  ++it;
  const std::string second = it->path().string();
  EXPECT_NE(first, second);

  directory_iterator copy(it);
  EXPECT_EQ(copy->path().string(), first);  // a copy lists again from the start
  EXPECT_EQ(copy, it);                      // same directory, different positions
  // The old value returned by it++ is itself a copy, so it starts again and shows the first entry,
  // not the second where the iterator stood.
  directory_iterator old = it++;
  EXPECT_EQ(old->path().string(), first);
  EXPECT_NE(it->path().string(), second);

  std::set<std::string> rest;
  for (; it != directory_iterator(); ++it) rest.insert(it->path().string());
  EXPECT_EQ(directory_iterator(it), directory_iterator());  // a copy of an ended listing has ended
  EXPECT_FALSE(it->path().empty());                         // the last entry stays readable
  ++it;                                                     // no effect at the end
  EXPECT_EQ(it, directory_iterator());
  // Both name the same folder, but the spellings differ and the iterators compare unequal:
  // equality does not resolve the paths.
  EXPECT_NE(directory_iterator(s.P("d")), directory_iterator(s.P("d/../d")));

  std::set<std::string> all;
  for (const directory_entry& e : directory_iterator(s.P("d"))) all.insert(e.path().string());
  EXPECT_EQ(all.size(), 3u);
}

TEST(RecursiveDirectoryIterator, DepthFirstWithDepths) {
  fstest::Scratch s;
  s.File("t/a/x");
  s.File("t/a/b/y");
  s.File("t/c");
  s.Dir("t/e");
  // Entries directly in the starting folder have depth 0, so a/b/y, two folders further down, has
  // depth 2.
  const std::map<std::string, int> expected{{"a", 0}, {"a/x", 1}, {"a/b", 1}, {"a/b/y", 2}, {"c", 0}, {"e", 0}};
  EXPECT_EQ(Walk(s, "t"), expected);

  // Each directory comes right before its contents.
  std::vector<std::string> order;
  recursive_directory_iterator it(s.P("t"));
  EXPECT_EQ(it.options(), directory_options::none);
  for (; it != recursive_directory_iterator(); ++it) order.push_back(Rel(s, "t", it->path()));
  // Gives the position of a name in the listing; a missing name gives the size of the list.
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // a/b holds a single entry, which must therefore follow at once. For a/x only "later than a" can
  // be required, because a/b and its content may come between.
  EXPECT_EQ(at("a/b") + 1, at("a/b/y"));
  EXPECT_LT(at("a"), at("a/x"));
  // Stepping past the last entry leaves depth -1, whereas a default-constructed iterator reports
  // 0; both still count as the end.
  EXPECT_EQ(it.depth(), -1);
  EXPECT_TRUE(it->path().empty());  // no levels left: the shared empty entry
  EXPECT_EQ(recursive_directory_iterator().depth(), 0);
  EXPECT_EQ(recursive_directory_iterator(s.P("t/e")), recursive_directory_iterator());
  EXPECT_EQ(recursive_directory_iterator(s.P("missing")), recursive_directory_iterator());
}

TEST(RecursiveDirectoryIterator, DisableRecursionPendingSkipsOneDirectory) {
  fstest::Scratch s;
  s.File("t/skip/inner");
  s.File("t/keep/inner");
  std::set<std::string> seen;
  for (recursive_directory_iterator it(s.P("t")), end; it != end; ++it) {
    const std::string rel = Rel(s, "t", it->path());
    seen.insert(rel);
    // The call affects the next increment: "skip" itself has already been listed, and only its
    // content is left out. "keep" must still be entered, whichever of the two comes first.
    if (rel == "skip") it.disable_recursion_pending();
  }
  EXPECT_EQ(seen, (std::set<std::string>{"skip", "keep", "keep/inner"}));
}

TEST(RecursiveDirectoryIterator, CopiesRestartAndCompareByDepth) {
  fstest::Scratch s;
  s.File("t/a/x");
  s.File("t/b/y");
  recursive_directory_iterator it(s.P("t"));
  const std::string first = it->path().string();
  while (it.depth() == 0) ++it;
  recursive_directory_iterator copy(it);
  EXPECT_EQ(copy->path().string(), first);
  EXPECT_EQ(copy.depth(), 0);
  // The copy is back at depth 0 while the original stands at depth 1, and that difference alone
  // makes them unequal here.
  EXPECT_NE(copy, it);
  ++copy;
  EXPECT_EQ(copy, it);  // both at depth 1, possibly in different directories
  recursive_directory_iterator old = it++;
  // Again the returned value has restarted, so it is at depth 0 although the iterator was at 1.
  EXPECT_EQ(old.depth(), 0);
}

TEST(RecursiveDirectoryIterator, LinksAreEnteredOnlyWhenAsked) {
  fstest::Scratch s;
  s.File("outside/g");
  s.File("t/real/f");
  s.Link(s("outside"), "t/ln");
  const auto plain = Walk(s, "t");
  // The link is listed as an entry with or without the option; the option decides only whether its
  // target is entered.
  EXPECT_TRUE(plain.count("ln"));
  EXPECT_FALSE(plain.count("ln/g"));
  const auto followed = Walk(s, "t", directory_options::follow_directory_symlink);
  ASSERT_TRUE(followed.count("ln/g"));
  EXPECT_EQ(followed.at("ln/g"), 1);
}

TEST(RecursiveDirectoryIterator, FollowedLinkLoopEnds) {
  fstest::Scratch s;
  s.File("t/sub/f");
  // One link leads to the starting folder and the other to the folder that contains it. Followed
  // blindly, they would give sub/up/sub/up and so on without end. Both must be listed once and not
  // entered.
  s.Link(s("t"), "t/sub/up");
  s.Link("../sub", "t/sub/self");
  const auto walked = Walk(s, "t", directory_options::follow_directory_symlink);
  EXPECT_EQ(walked, (std::map<std::string, int>{{"sub", 0}, {"sub/f", 1}, {"sub/up", 1}, {"sub/self", 1}}));
}

TEST(DirectoryIterator, DeniedDirectoryForAnotherUser) {
  // Root is not bound by permission bits, so a denial can be seen only from a child running under
  // another uid.
  FSTEST_REQUIRE_ROOT();
  fstest::Scratch s;
  s.File("t/locked/f");
  s.File("t/open/g");
  std::filesystem::permissions(s("t/locked"), std::filesystem::perms(0700));
  // Each failed check returns its own number, and 100 means that the change of user failed.
  const int code = fstest::RunAsOtherUser([&] {
    try {
      directory_iterator it(s.P("t/locked"));
      return 1;
    } catch (const std::filesystem::filesystem_error& e) {
      // 5 is the Windows code for access denied; Linux's own EACCES would be 13.
      if (e.code().value() != 5 || std::string(e.what()).find("FindFirstFile") == std::string::npos) return 2;
    }
    if (directory_iterator(s.P("t/locked"), directory_options::skip_permission_denied) != directory_iterator())
      return 3;
    const auto walked = Walk(s, "t", directory_options::skip_permission_denied);
    // The locked folder still appears as an entry, because reading its parent is allowed; only its
    // content is missing.
    if (walked != std::map<std::string, int>{{"locked", 0}, {"open", 0}, {"open/g", 1}}) return 4;
    try {
      // Without the option the same walk must throw once it tries to enter the locked folder.
      Walk(s, "t");
      return 5;
    } catch (const std::filesystem::filesystem_error& e) {
      if (e.code().value() != 5) return 6;
    }
    if (IsEmpty(s.P("t/locked"))) return 9;  // unreadable is not empty
    // FindFile passes on the walk's own code, never 0.
    try {
      // The only file named f lies in the locked folder, so the search cannot succeed before it
      // meets the denial.
      FindFile(s.P("t"), path("f"));
      return 7;
    } catch (const std::filesystem::filesystem_error& e) {
      if (e.code().value() != 5 || std::string(e.what()).find("encountered exception: '") == std::string::npos)
        return 8;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}
