/*
 * Exercises the mvkfl::filesystem functions on real files in a temporary folder. Failure texts are
 * compared with the paths that went in: in full where the wording is fixed, and by their opening
 * words where more text follows. Predicates, path texts and the handling of an unknown permission
 * value are covered as well, the last by reading back the log the call wrote to.
 */
#include <gtest/gtest.h>
#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/log/log.h>

#include "temp_folder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>

namespace fs = mvkfl::filesystem;
using mvkfl::test::TempFolder;
using std::filesystem::perms;

TEST(FilesystemWrapper, FailureTextsNameTheirPaths) {
  TempFolder folder;
  const std::string dir = folder / "tree";
  // One call has to make tree, a and b, since none of them exists yet.
  ASSERT_TRUE(fs::CreatePath(dir + "/a/b", perms::owner_all, fs::ExtendedPermissions::None).HasValue());
  mvkfl::test::WriteAll(dir + "/a/b/found.txt", "x");

  auto found = fs::FindFile(dir, std::string("found.txt"));
  ASSERT_TRUE(found.HasValue()) << found.Reason();
  EXPECT_EQ(found.Get(), dir + "/a/b/found.txt");
  EXPECT_EQ(fs::FindFile(std::filesystem::path(dir), std::filesystem::path("found.txt")).Get(),
            std::filesystem::path(dir + "/a/b/found.txt"));
  EXPECT_EQ(fs::FindFile(dir, std::string("absent.txt")).Reason(), "Could not find 'absent.txt' in '" + dir + "'.");
  const auto missingDir = fs::FindFile(dir + "/none", std::string("x"));
  // rfind with start position 0 can match at index 0 or not at all, so a result of 0 means the
  // text begins with the given words. What follows the colon is left open.
  EXPECT_EQ(missingDir.Reason().rfind("Could not find 'x' in '" + dir + "/none': ", 0), 0u) << missingDir.Reason();

  const std::string missing = folder / "missing";
  EXPECT_EQ(fs::Move(missing, folder / "to").Reason().rfind("Could not move '" + missing + "' to '" + (folder / "to") + "': ", 0), 0u);
  EXPECT_EQ(fs::Permissions(missing, perms::owner_all, fs::ExtendedPermissions::None).Reason().rfind(
                "Failed to change permissions of path: '" + missing + "' error: '", 0),
            0u);
  EXPECT_EQ(fs::TakeOwnership(missing).Reason().rfind("Failed to take ownership of path: '" + missing + "' error: '", 0), 0u);
  const std::string file = dir + "/a/b/found.txt";
  // found.txt is a regular file, so no directory can be made below it.
  EXPECT_EQ(fs::CreatePath(file + "/sub", perms::owner_all, fs::ExtendedPermissions::None).Reason().rfind(
                "Could not create directory '" + file + "/sub': ", 0),
            0u);

  EXPECT_TRUE(fs::Delete(missing).HasValue());  // nothing to delete is no failure
  EXPECT_TRUE(fs::Delete(dir).HasValue());
  EXPECT_FALSE(fs::Exists(dir));
}

TEST(FilesystemWrapper, PredicatesAndPathTexts) {
  TempFolder folder;
  const std::string file = folder / "f";
  mvkfl::test::WriteAll(file, "");
  EXPECT_TRUE(fs::Exists(file));
  EXPECT_TRUE(fs::IsRegularFile(file));
  EXPECT_TRUE(fs::IsEmpty(file));
  EXPECT_FALSE(fs::IsDirectory(file));
  EXPECT_TRUE(fs::IsDirectory(folder.path()));
  EXPECT_FALSE(fs::IsSymlink(file));
  EXPECT_FALSE(fs::IsIpcFile(file));
  EXPECT_FALSE(fs::Exists(folder / "none"));
  // '/' is the preferred separator on this build.
  EXPECT_EQ(fs::Normalize(std::string("C:\\a\\b")), "C:/a/b");
  // The .. cancels the a before it, which turns C:/a/../b into C:/b.
  EXPECT_EQ(fs::Collapse(std::string("C:/a/../b")), "C:/b");
}

TEST(FilesystemWrapper, UnknownExtendedPermissionIsLoggedAndNoneUsed) {
  TempFolder folder;
  // The log must be open before CreatePath runs, or its error record would not reach this file.
  mvkfl::log::Initialize(folder / "log.txt", nullptr);
  const std::string dir = folder / "made";
  EXPECT_TRUE(fs::CreatePath(dir, perms::owner_all, static_cast<fs::ExtendedPermissions>(5)).HasValue());
  EXPECT_TRUE(fs::IsDirectory(dir));
  std::istringstream lines(mvkfl::test::ReadAll(folder / "log.txt"));
  std::vector<std::string> errors;
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    // Records of other levels are passed over, so the comparison below fails on a missing or a
    // second error but not on other output.
    if (record["level"] == "error") errors.push_back(record["message"]);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Unknown ExtendedPermissions value (5), defaulting to None"});
}
