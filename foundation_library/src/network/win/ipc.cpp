/*
 * Supplies a Unix socket support test, a free TCP port and a small file that carries the port
 * number to other processes. GeneratePortFile lets the system pick a port, writes it as decimal
 * digits into a newly created file and returns the same digits. ReadPortFile gives the digits
 * back, or an empty string if the file cannot be opened or is not accepted. The picked port is not
 * reserved, because its socket is closed before the number is used, so a later bind to it can
 * still fail.
 */
#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>

#include <win32/winsock2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "network/win/winsock_guard.h"

namespace mvkfl::network::ipc {

namespace {

constexpr char kSource[] = "src/network/win/ipc";
// Readable by everybody who connects, written by its owner only.
constexpr mode_t kPortFileMode = 0644;

[[noreturn]] void Fail(const std::string& message, int line) {
  throw mvkfl::util::Exception(message, kSource, line);
}

struct AddrInfoRelease {
  void operator()(addrinfo* info) const noexcept { freeaddrinfo(info); }
};

// Closes the socket on each way out, including the exceptions that Fail throws.
class SocketHolder {
 public:
  explicit SocketHolder(SOCKET s) : s(s) {}
  ~SocketHolder() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  SOCKET get() const { return s; }

 private:
  SOCKET s;
};

}  // namespace

namespace detail {

std::vector<unsigned long> ParseOsVersion() {
  auto version = mvkfl::inventory::GetOsVersion();
  if (!version.HasValue()) Fail(version.Reason(), __LINE__);
  std::vector<unsigned long> numbers;
  for (const auto& piece : mvkfl::string::Split(version.Get(), ".", mvkfl::string::Match::AnyOf)) {
    // The first piece without a leading number, or with one too large, ends the parsing and keeps
    // what came before: "10.0.x" gives {10, 0}. Both stoul exceptions derive from logic_error.
    try {
      numbers.push_back(std::stoul(piece, nullptr, 10));
    } catch (const std::logic_error&) {
      break;
    }
  }
  return numbers;
}

void WritePortFile(const std::string& path, int port) {
  // Whatever holds the name goes (a directory stays: unlink refuses it), and the file is made
  // anew with O_EXCL, which never follows a link that somebody planted meanwhile.
  (void)::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPortFileMode);
  if (fd < 0) Fail("Could not write port file '" + path + "'", __LINE__);
  const std::string digits = std::to_string(port);
  // The mode does not depend on the umask.
  const bool written = ::fchmod(fd, kPortFileMode) == 0 &&
                       ::write(fd, digits.data(), digits.size()) == static_cast<ssize_t>(digits.size());
  // The close comes first in the condition so that the descriptor is released even when the write
  // failed.
  if (::close(fd) != 0 || !written) Fail("Could not write port file '" + path + "'", __LINE__);
}

}  // namespace detail

bool UnixDomainSocketIsSupported() {
  // The comparison is strict and goes number by number: 10.0.19041 itself gives false, 10.0.19042
  // gives true, and a version cut short to {10, 0} gives false.
  static constexpr std::array<unsigned long, 3> kFirstUnsupported{10, 0, 19041};
  const auto parsed = detail::ParseOsVersion();
  return std::lexicographical_compare(kFirstUnsupported.begin(), kFirstUnsupported.end(), parsed.begin(),
                                      parsed.end());
}

int GetAvailableTcpPort() {
  // Declared first so that it is destroyed last: the socket and the address list are released
  // while Winsock is still started.
  mvkfl::network::detail::WinsockGuard winsock;
  if (!winsock.Started()) Fail("WSAStartup failed with error: " + std::to_string(winsock.Error()), __LINE__);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // With no service name the port in the result is zero, which makes bind choose a free one;
  // getsockname then reads it back.
  const int rc = getaddrinfo("127.0.0.1", nullptr, &hints, &found);
  if (rc != 0) Fail("getaddrinfo failed with error: " + std::to_string(rc), __LINE__);
  std::unique_ptr<addrinfo, AddrInfoRelease> list(found);

  SocketHolder sock(socket(list->ai_family, list->ai_socktype, list->ai_protocol));
  if (sock.get() == INVALID_SOCKET) Fail("socket failed with error: " + std::to_string(WSAGetLastError()), __LINE__);
  if (bind(sock.get(), list->ai_addr, static_cast<socklen_t>(list->ai_addrlen)) == SOCKET_ERROR)
    Fail("bind failed with error: " + std::to_string(WSAGetLastError()), __LINE__);
  sockaddr_in bound{};
  socklen_t size = sizeof(bound);
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &size) == SOCKET_ERROR)
    Fail("getsockname failed with error: " + std::to_string(WSAGetLastError()), __LINE__);
  return ntohs(bound.sin_port);
}

std::string ReadPortFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link. The
  // checks below use the open descriptor, so the file examined is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  // Five characters hold the highest port, 65535. There is no terminator; got says how many are
  // valid.
  char digits[5];
  ssize_t got = 0;
  // Only a file of this user or of root names the port: in a folder that every user may write,
  // another user's file would redirect this user's peers.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0)) {
    // A read may return less than asked, so it repeats until the buffer is full or the file ends.
    for (ssize_t n; got < static_cast<ssize_t>(sizeof(digits)) &&
                    (n = ::read(fd, digits + got, sizeof(digits) - static_cast<size_t>(got))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += n;
    }
  }
  ::close(fd);
  return std::string(digits, static_cast<size_t>(got));
}

std::string GeneratePortFile(const std::string& path) {
  const int port = GetAvailableTcpPort();
  detail::WritePortFile(path, port);
  return std::to_string(port);
}

}  // namespace mvkfl::network::ipc
