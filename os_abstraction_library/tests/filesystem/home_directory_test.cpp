#include <gtest/gtest.h>
#include <mvk/filesystem/operations.h>

#include "fs_fixture.h"

#include <pwd.h>

using namespace mvk::filesystem;

TEST(GetUserHomeDirectory, FromTheAccountsProfile) {
  fstest::Scratch s;  // the registry hive of this test lives in its scratch folder
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const auto home = GetUserHomeDirectory(root->pw_name);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->string(), root->pw_dir);

  EXPECT_FALSE(GetUserHomeDirectory("").has_value());
  EXPECT_FALSE(GetUserHomeDirectory("no-such-user-here").has_value());
  // An account whose profile folder does not exist has no home directory.
  if (const passwd* nobody = getpwnam("nobody"); nobody && !std::filesystem::is_directory(nobody->pw_dir)) {
    EXPECT_FALSE(GetUserHomeDirectory("nobody").has_value());
  }
  EXPECT_THROW(GetUserHomeDirectory("bad\xFF"), std::runtime_error);
}
