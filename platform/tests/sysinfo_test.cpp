/*
 * Compares the computer name and the tick count with what the system reports through gethostname
 * and /proc/uptime.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>
#include <win32/sysinfoapi.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "../src/wide_text.h"

TEST(ComputerName, PhysicalDnsHostnameIsTheFirstLabel) {
  // The zeroed array and the length one short of it keep the name terminated even if it is cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  std::string expected(host);
  // Without a dot, find returns npos and substr keeps the whole name.
  expected = expected.substr(0, expected.find('.'));

  WCHAR buffer[128];
  DWORD size = 128;
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer, &size));
  EXPECT_EQ(win32::detail::NarrowText(buffer), expected);
  // On success the size leaves out the terminator, unlike the size reported on failure below.
  EXPECT_EQ(size, expected.size());

  // Too small: the size needed, terminator included.
  size = static_cast<DWORD>(expected.size());
  EXPECT_FALSE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, expected.size() + 1);
}

TEST(TickCount, CountsFromBootLikeTheKernelUptime) {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  const double ticks = static_cast<double>(GetTickCount64());
  // The kernel gives seconds and the call milliseconds; the one-second tolerance absorbs rounding
  // and the time between the two reads.
  EXPECT_NEAR(ticks, seconds * 1000.0, 1000.0);
}
