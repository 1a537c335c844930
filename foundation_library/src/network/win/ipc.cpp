#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>

#include <win32/winsock2.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "network/win/winsock_guard.h"

namespace mvkfl::network::ipc {

namespace {

constexpr char kSource[] = "src/network/win/ipc";

[[noreturn]] void Fail(const std::string& message, int line) {
  throw mvkfl::util::Exception(message, kSource, line);
}

struct AddrInfoRelease {
  void operator()(addrinfo* info) const noexcept { freeaddrinfo(info); }
};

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
    try {
      numbers.push_back(std::stoul(piece, nullptr, 10));
    } catch (const std::logic_error&) {
      break;
    }
  }
  return numbers;
}

void WritePortFile(const std::string& path, int port) {
  // Only a file may be replaced here; a directory in its place is somebody else's data.
  if (mvkfl::filesystem::IsDirectory(path)) Fail("Could not write port file '" + path + "'", __LINE__);
  // Removes a file only: the directory case is refused above and Delete would recurse.
  mvkfl::filesystem::Delete(path);
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open()) Fail("Could not write port file '" + path + "'", __LINE__);
  out << std::to_string(port);
  out.close();
}

}  // namespace detail

bool UnixDomainSocketIsSupported() {
  static constexpr std::array<unsigned long, 3> kFirstUnsupported{10, 0, 19041};
  const auto parsed = detail::ParseOsVersion();
  return std::lexicographical_compare(kFirstUnsupported.begin(), kFirstUnsupported.end(), parsed.begin(),
                                      parsed.end());
}

int GetAvailableTcpPort() {
  mvkfl::network::detail::WinsockGuard winsock;
  if (!winsock.Started()) Fail("WSAStartup failed with error: " + std::to_string(winsock.Error()), __LINE__);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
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
  std::ifstream in(path);
  if (!in.is_open()) return "";
  char digits[5];
  in.read(digits, sizeof(digits));
  return std::string(digits, static_cast<size_t>(in.gcount()));
}

std::string GeneratePortFile(const std::string& path) {
  const int port = GetAvailableTcpPort();
  detail::WritePortFile(path, port);
  return std::to_string(port);
}

}  // namespace mvkfl::network::ipc
