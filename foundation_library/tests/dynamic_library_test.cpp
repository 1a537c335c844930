/*
 * Exercises loading a shared library, finding a function in it and giving the module up again.
 * Failures come back as results with a reason text instead of exceptions, so the tests compare
 * these texts. Ownership is observed from outside: copies of one test library under different
 * names count as separate modules, and the system is asked whether each is still loaded.
 */
#include <gtest/gtest.h>
#include <mvkfl/string/string.h>
#include <mvkfl/util/dynamic_library.h>

#include <win32/windows.h>

#include "temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

using mvkfl::DynamicLibrary;
using mvkfl::test::TempFolder;

namespace {

// Each copy of the test library is a module of its own, so its release can be observed.
std::string CopyOfTestLibrary(const TempFolder& folder, const std::string& name) {
  const auto copy = folder.path() / name;
  std::filesystem::copy_file(MVKFL_TEST_LIBRARY, copy);
  return copy.string();
}

// GetModuleHandleW does not raise the module's reference count, so asking doesn't keep the library
// loaded.
bool IsLoaded(const std::string& path) { return GetModuleHandleW(mvkfl::string::Utf8ToUtf16(path).c_str()) != nullptr; }

// The cast must match the exported function, which takes nothing and returns an int. The library
// has to stay open until the call is over, or the pointer would lead into unmapped memory.
int CallEntry(const DynamicLibrary& library) {
  auto entry = library.GetEntrypointPointer("mvkfl_test_entry");
  return reinterpret_cast<int (*)()>(entry.Get())();
}

}  // namespace

TEST(DynamicLibrary, LoadsAndFindsTheEntryPoint) {
  DynamicLibrary library;
  // The check for a loaded library comes before the check of the name, so the same empty name
  // gives another reason once a library is open.
  EXPECT_EQ(library.GetEntrypointPointer("").Reason(), "Could not get the entrypoint pointer. No library was loaded.");
  EXPECT_EQ(library.OpenLibrary("").Reason(), "Could not load the library. No library path was provided.");
  ASSERT_TRUE(library.OpenLibrary(MVKFL_TEST_LIBRARY).HasValue());
  EXPECT_EQ(CallEntry(library), 42);
  EXPECT_EQ(library.GetEntrypointPointer("").Reason(),
            "Could not get the entrypoint pointer. No library path was provided.");
  EXPECT_EQ(library.GetEntrypointPointer("absent").Reason(),
            "Could not get the entrypoint pointer. 'absent' was not found.");
  // The Windows form of the same path names the same file.
  std::string windowsPath = std::string("C:") + MVKFL_TEST_LIBRARY;
  // Turns a path such as /a/b.so into C:\a\b.so, which must open the same file.
  std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
  DynamicLibrary again;
  ASSERT_TRUE(again.OpenLibrary(windowsPath).HasValue()) << windowsPath;
  EXPECT_EQ(CallEntry(again), 42);
}

TEST(DynamicLibrary, FailedLoadsKeepTheModuleHeldBefore) {
  TempFolder folder;
  const std::string text = folder / "notes.so";
  mvkfl::test::WriteAll(text, "not a library\n");
  DynamicLibrary library;
  ASSERT_TRUE(library.OpenLibrary(MVKFL_TEST_LIBRARY).HasValue());
  const std::string missing = folder / "missing.so";
  struct Case {
    std::string path, reason;
  };
  // The codes are the Windows errors 126 for a module not found, 193 for a file that is no valid
  // library and 87 for an invalid parameter, given to a relative path with a folder in it.
  for (const Case& c : {Case{missing, "Could not load '" + missing + "'. Error code: 0x00007e"},
                        Case{text, "Could not load '" + text + "'. Error code: 0x0000c1"},
                        Case{"sub/lib.so", "Could not load 'sub/lib.so'. Error code: 0x000057"}}) {
    EXPECT_EQ(library.OpenLibrary(c.path).Reason(), c.reason);
    // The old module must still work after each failure, so it may be released only when the new
    // one has been loaded.
    EXPECT_EQ(CallEntry(library), 42) << c.path;
  }
}

TEST(DynamicLibrary, DefaultSearchNeverUsesTheCurrentDirectory) {
  TempFolder folder;
  // The file really exists in the folder that becomes current, so a search there would find it and
  // the load would succeed.
  CopyOfTestLibrary(folder, "libmvkfl_here.so");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  DynamicLibrary library;
  const auto result = library.OpenLibrary("libmvkfl_here.so");
  // The current directory belongs to the whole process, so it is restored before the result is
  // checked and the folder goes away.
  std::filesystem::current_path(previous);
  EXPECT_EQ(result.Reason(), "Could not load 'libmvkfl_here.so'. Error code: 0x00007e");
}

TEST(DynamicLibrary, MoveAssignmentReleasesTheReplacedModule) {
  TempFolder folder;
  const std::string first = CopyOfTestLibrary(folder, "first.so"), second = CopyOfTestLibrary(folder, "second.so");
  {
    DynamicLibrary a, b;
    ASSERT_TRUE(a.OpenLibrary(first).HasValue());
    ASSERT_TRUE(b.OpenLibrary(second).HasValue());
    // The assignment has to free the first library, take over the second and leave b empty.
    // Without the release the first would stay loaded with no owner.
    a = std::move(b);
    EXPECT_FALSE(IsLoaded(first));
    EXPECT_TRUE(IsLoaded(second));
    EXPECT_EQ(CallEntry(a), 42);
    EXPECT_EQ(b.GetEntrypointPointer("mvkfl_test_entry").Reason(),
              "Could not get the entrypoint pointer. No library was loaded.");
    // Construction by move leaves a empty, so c alone holds the second library from here on.
    DynamicLibrary c(std::move(a));
    EXPECT_EQ(CallEntry(c), 42);
    // A later load swaps the module and frees the old one.
    ASSERT_TRUE(c.OpenLibrary(first).HasValue());
    EXPECT_FALSE(IsLoaded(second));
  }
  // Only c still held a module when the block ended, so its destructor must have freed it.
  EXPECT_FALSE(IsLoaded(first));
}
