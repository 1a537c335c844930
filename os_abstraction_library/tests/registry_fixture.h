// A private registry for each test, and a helper that returns the text a call throws.
#pragma once

#include <gtest/gtest.h>
#include <mvktest/error_of.h>
#include <mvktest/temp_dir.h>
#include <sys/stat.h>
#include <win32/errors.h>
#include <win32/winreg.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<mvktest::TempDir>("mvk-hostkit-registry");
    root_ = dir_->path().string();
    setenv("MVK_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

  std::unique_ptr<mvktest::TempDir> dir_;
  std::string root_;
};

using mvktest::ErrorOf;

// Raw platform writes below HKEY_CURRENT_USER, for data the typed writers cannot produce.
inline void SetRaw(const std::string& path, const char16_t* name, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.substr(path.find('\\') + 1).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::string Bytes16(const std::u16string& units) {
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
}
