/*
 * Exercises the Win32 error layer: the last-error value, its mapping from errno, the message texts
 * and the std::error_code category that carries the same numbers. Failure checks read GetLastError
 * straight after the call under test, since a later call could replace the value. LocalFree
 * releases both LocalAlloc blocks and the text that FormatMessageW allocates.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>

#include <string>
#include <thread>

TEST(LastError, IsPerThread) {
  SetLastError(5);
  DWORD other = 0;
  std::thread([&] {
    other = GetLastError();
    // The 87 set here must not reach the main thread, which still expects its own 5 after the
    // join.
    SetLastError(87);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(ErrnoMap, CommonValues) {
  struct {
    int err;
    DWORD code;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EEXIST, 183}, {ENOTEMPTY, 145},
               {EBADF, 6},  {EINVAL, 87}, {ENOMEM, 8}, {ENOSPC, 112}};
  for (auto& c : cases) EXPECT_EQ(win32::errno_to_win32(c.err), c.code) << c.err;
  // The helper both stores the mapped code and returns it, so ENOENT gives 2 in each place.
  EXPECT_EQ(win32::set_last_error_from_errno(ENOENT), 2u);
  EXPECT_EQ(GetLastError(), 2u);
}

TEST(FormatMessage, AllocatesSystemTextWithLineEnd) {
  LPWSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The call stores a block there that the caller must release with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, 5, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"Access is denied.\r\n");
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(FormatMessage, FillsCallerBufferAndChecksItsSize) {
  char16_t buf[64];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 64, nullptr);
  EXPECT_EQ(std::u16string(buf, n), u"The system cannot find the file specified.\r\n");
  // Ten units cannot hold the text, so the call returns 0 instead of a shortened message.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[64];
  n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 87, 0, narrow, 64, nullptr);
  EXPECT_EQ(std::string(narrow, n), "The parameter is incorrect.\r\n");
}

TEST(FormatMessage, UnknownCodeFails) {
  LPWSTR text = nullptr;
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, 0xDEADBEEF, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr),
            0u);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(GetLastError(), 317u);
}

TEST(ErrorCategory, CarriesWin32NumbersAndTexts) {
  std::error_code ec = win32::make_error_code(1113);
  EXPECT_EQ(ec.value(), 1113);
  // Unlike the FormatMessage texts, the category's messages carry no trailing line end.
  EXPECT_EQ(ec.message(), "No mapping for the Unicode character exists in the target multi-byte code page.");
  EXPECT_EQ(win32::make_error_code(3).message(), "The system cannot find the path specified.");
  EXPECT_EQ(win32::make_error_code(424242).message(), "Unknown error 424242");
  EXPECT_EQ(&ec.category(), &win32::system_category());
}

TEST(LocalAlloc, ZeroInitAndFree) {
  auto* p = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, 40));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}
