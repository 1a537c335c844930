/*
 * Checks that a thread's description is read back in full while its kernel name holds a shortened
 * form, and that both calls can be looked up by name. KernelName and Description read the calling
 * thread, so they must run on the thread under test.
 */
#include <gtest/gtest.h>
#include <win32/windows.h>

#include <pthread.h>
#include <string>
#include <thread>

namespace {

std::string KernelName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::u16string Description() {
  PWSTR text = nullptr;
  EXPECT_EQ(GetThreadDescription(GetCurrentThread(), &text), S_OK);
  // A null text reads as empty, and the copy is made before LocalFree releases the buffer the call
  // handed out.
  std::u16string out = text != nullptr ? text : u"";
  LocalFree(text);
  return out;
}

}  // namespace

TEST(ThreadDescription, FullTextKeptKernelNameCutAtACharacterBoundary) {
  // A new thread starts without a description, which the first check relies on, and the renaming
  // does not touch the thread that runs the tests.
  std::thread([] {
    EXPECT_EQ(Description(), u"");
    // 14 ASCII bytes, then a three-byte character that would cross the kernel's 15 bytes.
    const std::u16string text = u"abcdefghijklmn\u20ACtail";
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), text.c_str()), S_OK);
    EXPECT_EQ(Description(), text);
    // The euro sign is dropped whole: 14 + 3 bytes exceed 15, and keeping one byte of it would
    // leave invalid UTF-8.
    EXPECT_EQ(KernelName(), "abcdefghijklmn");
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), u"short"), S_OK);
    EXPECT_EQ(KernelName(), "short");
  }).join();
}

TEST(ThreadDescription, ReachedThroughKernel32AndRefusesOtherThreads) {
  HMODULE kernel = GetModuleHandleW(u"Kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(GetProcAddress(kernel, "SetThreadDescription"), reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetThreadDescription)));
  EXPECT_EQ(GetProcAddress(kernel, "GetThreadDescription"), reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&GetThreadDescription)));
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchCall"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  PWSTR text = nullptr;
  // The value 1 is not the current thread's handle, and both calls refuse it.
  EXPECT_EQ(GetThreadDescription(reinterpret_cast<HANDLE>(1), &text), E_INVALIDARG);
  EXPECT_EQ(SetThreadDescription(reinterpret_cast<HANDLE>(1), u"x"), E_INVALIDARG);
}
