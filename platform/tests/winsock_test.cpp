/*
 * Checks the counting of startups, the error codes left by socket calls and the mapping from errno
 * to Winsock codes. The startup count outlives a single call, so the first test cleans up each
 * successful startup and ends at zero.
 */
#include <win32/errors.h>
#include <win32/winsock2.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(Winsock, StartupIsCountedAndCleanupNeedsAMatchingStartup) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));  // capped at the highest version served
  EXPECT_EQ(win32::winsock_startup_count(), 2);
  // A version below those served is refused, and a refused startup must not raise the count, or
  // the two cleanups below would not bring it back to zero.
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 1), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(win32::winsock_startup_count(), 2);

  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  // The third cleanup has no startup left to match; it fails and leaves the count at zero instead
  // of below it.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(win32::winsock_startup_count(), 0);
}

TEST(Winsock, LastErrorOfASocketCallIsTheWsaCode) {
  SOCKET first = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_NE(second, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one.
  ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(first, 1), 0);
  socklen_t len = sizeof(addr);
  // Writes the chosen port back into addr, so that the second bind asks for an address already
  // taken.
  ASSERT_EQ(getsockname(first, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(bind(second, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(closesocket(first), 0);
  EXPECT_EQ(closesocket(second), 0);
  // The descriptor was closed just above, so closing it again must report a bad descriptor.
  EXPECT_EQ(closesocket(second), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);
}

TEST(Winsock, ErrnoTable) {
  // The expected codes are written as numbers, so the mapping is checked against the values
  // themselves and not against the header's constants.
  const struct {
    int err;
    int wsa;
  } cases[] = {{EADDRINUSE, 10048}, {ECONNREFUSED, 10061}, {EAGAIN, 10035}, {EINVAL, 10022},
               {ENOTSOCK, 10038}, {ETIMEDOUT, 10060}, {EACCES, 10013}, {EAFNOSUPPORT, 10047}};
  for (const auto& c : cases) EXPECT_EQ(win32::errno_to_wsa(c.err), c.wsa) << std::strerror(c.err);
}
