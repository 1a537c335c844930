/*
 * Lists the network adapters that are up, each with its hardware address and IP addresses.
 * GetAdapters starts Winsock for its own scope, fetches the linked adapter list into one buffer
 * and walks it, turning unicast addresses into text with a reverse-resolved host name. Loopback
 * and tunnel adapters are left out, as are link-local and Teredo IPv6 addresses. An adapter
 * without an accepted address still appears, with an empty address list.
 */
#include <mvkfl/network/adapter.h>
#include <mvkfl/util/conversion.h>

#include <win32/errors.h>
#include <win32/iphlpapi.h>
#include <win32/winsock2.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "network/win/winsock_guard.h"

namespace mvkfl::network {

namespace {

constexpr ULONG kInitialBufferSize = 16384;
constexpr int kMaxQueries = 3;

// The buffer comes from malloc, so unique_ptr has to release it with free rather than delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using AdapterBuffer = std::unique_ptr<IP_ADAPTER_ADDRESSES, FreeDeleter>;

std::string MacText(const IP_ADAPTER_ADDRESSES& adapter) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string mac;
  const ULONG length = adapter.PhysicalAddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? adapter.PhysicalAddressLength
                                                                                 : MAX_ADAPTER_ADDRESS_LENGTH;
  for (ULONG i = 0; i < length; ++i) {
    if (i != 0) mac += '-';
    // High half of the byte first: the bytes 0x0A and 0x1F become "0A-1F".
    mac += kHex[adapter.PhysicalAddress[i] >> 4];
    mac += kHex[adapter.PhysicalAddress[i] & 0xF];
  }
  return mac;
}

std::string ReverseLookup(const sockaddr* address, socklen_t length) {
  char host[1025] = {};
  // NI_NAMEREQD makes the lookup fail when the address has no name, instead of returning the
  // address as text, so the host name is then empty.
  if (::getnameinfo(address, length, host, static_cast<socklen_t>(util::SafeCast(sizeof(host))), nullptr, 0,
                    NI_NAMEREQD) != 0)
    return {};
  return host;
}

std::optional<IpAddress> ToIpAddress(const SOCKET_ADDRESS& socketAddress) {
  const sockaddr* address = socketAddress.lpSockaddr;
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  socklen_t length;
  if (address->sa_family == AF_INET) {
    char text[22] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text)) == nullptr)
      return std::nullopt;
    ip.address = text;
    ip.version = IpVersion::IPv4;
    // The size of a sockaddr_in, which getnameinfo expects for this family; the IPv6 branch uses
    // 28, the size of a sockaddr_in6.
    length = 16;
  } else if (address->sa_family == AF_INET6) {
    char text[65] = {};
    if (::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text)) ==
        nullptr)
      return std::nullopt;
    ip.address = text;
    // The prefix fe80::/10 leaves 8, 9, a or b as the third hex digit. Lower case is enough
    // because inet_ntop writes no capitals; fe80::1 is dropped here.
    const bool linkLocal = ip.address.size() >= 3 && ip.address.compare(0, 2, "fe") == 0 &&
                           (ip.address[2] == '8' || ip.address[2] == '9' || ip.address[2] == 'a' || ip.address[2] == 'b');
    const bool teredo = ip.address.compare(0, 7, "2001:0:") == 0;
    if (linkLocal || teredo) return std::nullopt;
    ip.version = IpVersion::IPv6;
    length = 28;
  } else {
    return std::nullopt;
  }
  ip.hostname = ReverseLookup(address, length);
  return ip;
}

}  // namespace

Result<std::vector<Adapter>> GetAdapters() {
  detail::WinsockGuard winsock;
  if (!winsock.Started())
    return Result<std::vector<Adapter>>::Failure(fmt::format("Failed to initialize WinSock : {}", winsock.Error()));

  ULONG size = kInitialBufferSize;
  AdapterBuffer buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The status starts as an overflow to enter the loop. A call that overflows stores the size it
  // needs in size, so the next attempt allocates that much; the list can grow in between, hence
  // more than one retry. A failed malloc leaves the overflow status, which ends in the failure
  // below.
  for (int attempt = 0; attempt < kMaxQueries && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size)));
    if (!buffer) break;
    status = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, buffer.get(), &size);
  }
  if (status != ERROR_SUCCESS) return Result<std::vector<Adapter>>::Failure("Failed to get system network information.");

  std::vector<Adapter> adapters;
  // The entries and the addresses they point to live inside buffer, so it must outlast this walk.
  for (const IP_ADAPTER_ADDRESSES* a = buffer.get(); a != nullptr; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->IfType == IF_TYPE_TUNNEL || a->OperStatus != IfOperStatusUp)
      continue;
    Adapter adapter;
    adapter.mac = MacText(*a);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (std::optional<IpAddress> ip = ToIpAddress(u->Address)) adapter.addresses.push_back(std::move(*ip));
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace mvkfl::network
