/*
 * Checks string resources registered at run time and the error codes of failed module loads.
 */
#include <gtest/gtest.h>
#include <win32/windows.h>

#include <string>

TEST(StringResource, RegisteredStringsAreCopiedAndCut) {
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  // Starts with a character, so the check after the failed load proves that the call ended the
  // buffer with a NUL.
  WCHAR buffer[8] = {u'x'};
  EXPECT_EQ(LoadStringW(self, 102, buffer, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(buffer[0], u'\0');
  // Ten units against a buffer of 8, so the load has to cut it.
  win32::set_string_resource(self, 102, u"Morvik-OXT");
  EXPECT_EQ(LoadStringW(self, 102, buffer, 8), 7);  // room for 7 units and the NUL
  EXPECT_EQ(std::u16string(buffer), u"Morvik-");
  EXPECT_EQ(LoadStringW(GetModuleHandleW(u"kernel32.dll"), 102, buffer, 8), 0);  // another module
  win32::remove_string_resource(self, 102);
  EXPECT_EQ(LoadStringW(self, 102, buffer, 8), 0);
}

TEST(Loader, ErrorCodesOfFailedLoads) {
  struct Case {
    const char16_t* name;
    DWORD code;
  };
  // /etc/hostname is expected to exist without being a library, which separates the bad format
  // code from the not found one. A relative path with a directory is refused, while a bare name is
  // looked up.
  for (const Case& c : {Case{u"/nonexistent/lib.so", ERROR_MOD_NOT_FOUND}, Case{u"libnonexistent-mvk.so", ERROR_MOD_NOT_FOUND},
                        Case{u"/etc/hostname", ERROR_BAD_EXE_FORMAT}, Case{u"rel/lib.so", ERROR_INVALID_PARAMETER},
                        Case{u"", ERROR_INVALID_PARAMETER}}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), nullptr);
    EXPECT_EQ(GetLastError(), c.code);
  }
  // The system modules are this layer; freeing them is harmless.
  HMODULE kernel = LoadLibraryExW(u"KERNEL32.DLL", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // The module name matches whatever its case.
  EXPECT_EQ(kernel, GetModuleHandleW(u"Kernel32.dll"));
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_NE(GetProcAddress(GetModuleHandleW(u"Kernel32.dll"), "GetLastError"), nullptr);
}
