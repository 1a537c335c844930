// Gives a test its own machine state: a temporary folder named by MVK_PLATFORM_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

class PlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mvk-root-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("MVK_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string File(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

}  // namespace testing_support
