/*
 * Checks that known folder paths come from environment variables when these are set and not empty,
 * and from fixed defaults otherwise.
 */
#include <gtest/gtest.h>
#include <win32/windows.h>

#include <cstdlib>

namespace {

std::u16string Folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::u16string out = SUCCEEDED(hr) && path != nullptr ? path : u"<failed>";
  // Runs after a failure too: CoTaskMemFree accepts null, and out already holds its own copy.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

TEST(KnownFolders, EnvironmentElseDefaults) {
  ::setenv("ProgramFiles", "/tmp/pf \xC3\xA9", 1);
  ::setenv("ProgramData", "/tmp/pd", 1);
  EXPECT_EQ(Folder(FOLDERID_ProgramFiles), u"/tmp/pf \u00E9");
  EXPECT_EQ(Folder(FOLDERID_ProgramData), u"/tmp/pd");
  ::unsetenv("ProgramFiles");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(Folder(FOLDERID_ProgramFiles), u"/opt");
  EXPECT_EQ(Folder(FOLDERID_ProgramData), u"/var/opt");
  // A non-null start value shows that the failing call resets the pointer.
  PWSTR path = reinterpret_cast<PWSTR>(1);
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(SHGetKnownFolderPath(other, 0, nullptr, &path), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(path, nullptr);
}
