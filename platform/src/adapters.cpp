/*
 * Describes the machine's network interfaces in one caller-supplied block, as a linked list whose
 * texts and addresses lie in the same block. ListInterfaces gathers the records of getifaddrs into
 * one Interface per name, SizeOf adds up the space they need, and GetAdaptersAddresses carves the
 * block up piece by piece. The sizing and the carving must change together, since a piece that is
 * taken but not counted would run past the end. A caller can pass no buffer first to learn the
 * size.
 */
#include <win32/errors.h>
#include <win32/iphlpapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <string>
#include <vector>

#include "wide_text.h"

namespace {

// Kernel values that glibc's headers lack.
constexpr unsigned short kArphrdIp6Gre = 823;
constexpr unsigned kIffDormant = 0x20000;

struct Address {
  std::vector<unsigned char> sockaddrBytes;  // a sockaddr_in or sockaddr_in6
  uint8_t prefix = 0;
};

// One interface merged from several records. Index 0 means not yet known, and a hwType left at
// ARPHRD_VOID, when no link-layer record was seen, is reported as IF_TYPE_OTHER.
struct Interface {
  unsigned index = 0;
  std::string name;
  unsigned flags = 0;
  unsigned short hwType = ARPHRD_VOID;
  std::vector<unsigned char> hw;
  std::vector<Address> addresses;
};

// Frees getifaddrs' list on every path.
struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) ::freeifaddrs(list);
  }
};

// Tunnel kinds that the kernel tells apart share one Windows type, and unlisted hardware falls to
// IF_TYPE_OTHER.
ULONG TypeOf(unsigned short hwType) {
  switch (hwType) {
    case ARPHRD_ETHER: return IF_TYPE_ETHERNET_CSMACD;
    case ARPHRD_LOOPBACK: return IF_TYPE_SOFTWARE_LOOPBACK;
    case ARPHRD_PPP: return IF_TYPE_PPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
    case ARPHRD_NONE: return IF_TYPE_TUNNEL;
    default: return IF_TYPE_OTHER;
  }
}

// The tests run from the strongest to the weakest: an interface that is not up is down whatever
// its other flags, and dormant wins over running.
IF_OPER_STATUS StatusOf(unsigned flags) {
  if ((flags & IFF_UP) == 0) return IfOperStatusDown;
  if (flags & kIffDormant) return IfOperStatusDormant;
  // IFF_RUNNING is the kernel's "operationally up" (state up, or unknown for drivers that do not
  // report one, such as loopback).
  return (flags & IFF_RUNNING) ? IfOperStatusUp : IfOperStatusLowerLayerDown;
}

uint8_t PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes;
  size_t n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < n; ++i) bits = static_cast<uint8_t>(bits + __builtin_popcount(bytes[i]));
  return bits;
}

// The family filters addresses, not interfaces: one without a matching address is still listed,
// with an empty address list. False means getifaddrs failed, and the caller reads errno for the
// reason.
bool ListInterfaces(ULONG family, std::vector<Interface>* out) {
  IfAddrs addrs;
  if (::getifaddrs(&addrs.list) != 0) return false;
  std::map<std::string, Interface> byName;
  for (const ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs yields a separate record for each address, so records with the same name are
    // merged here. This happens before the address is looked at, so an interface without one still
    // gets its name and flags.
    Interface& itf = byName[a->ifa_name];
    itf.name = a->ifa_name;
    itf.flags = a->ifa_flags;
    if (a->ifa_addr == nullptr) continue;
    const int af = a->ifa_addr->sa_family;
    if (af == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      itf.index = static_cast<unsigned>(ll->sll_ifindex);
      itf.hwType = ll->sll_hatype;
      // Some links have longer addresses, such as the 20 bytes of InfiniBand, so the length is cut
      // to what the adapter structure can hold.
      const size_t len = std::min<size_t>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
      itf.hw.assign(ll->sll_addr, ll->sll_addr + len);
    } else if ((af == AF_INET || af == AF_INET6) && (family == AF_UNSPEC || family == static_cast<ULONG>(af))) {
      // The general sockaddr type is too short for IPv6, so the number of bytes to copy follows
      // from the family.
      const size_t size = af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      Address address;
      const auto* bytes = reinterpret_cast<const unsigned char*>(a->ifa_addr);
      address.sockaddrBytes.assign(bytes, bytes + size);
      address.prefix = PrefixLength(a->ifa_netmask);
      itf.addresses.push_back(std::move(address));
    }
  }
  for (auto& [name, itf] : byName) {
    // Without a link-layer record the index is still 0 and is asked for by name.
    if (itf.index == 0) itf.index = ::if_nametoindex(name.c_str());
    // All-zero hardware addresses (loopback) are no physical address.
    if (std::all_of(itf.hw.begin(), itf.hw.end(), [](unsigned char b) { return b == 0; })) itf.hw.clear();
    out->push_back(std::move(itf));
  }
  // The map delivered the interfaces by name; callers get them by index.
  std::sort(out->begin(), out->end(), [](const Interface& l, const Interface& r) { return l.index < r.index; });
  return true;
}

// Rounds up to a multiple of 8, so that each piece starts aligned for the pointers in the
// structures: 13 becomes 16, and 16 stays 16.
constexpr size_t Align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Space for one adapter: the structure, the narrow name, three wide texts and, if wanted, a
// structure and a socket address per unicast address. For the name eth0 the texts take Align(5) =
// 8 and 3 * Align(10) = 48 bytes.
size_t SizeOf(const Interface& itf, bool unicast) {
  size_t n = Align(sizeof(IP_ADAPTER_ADDRESSES)) + Align(itf.name.size() + 1) +
             3 * Align((itf.name.size() + 1) * sizeof(WCHAR));
  if (unicast)
    for (const Address& a : itf.addresses)
      n += Align(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Align(a.sockaddrBytes.size());
  return n;
}

}  // namespace

ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                  PULONG SizePointer) {
  if (Reserved != nullptr || SizePointer == nullptr ||
      (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6))
    return ERROR_INVALID_PARAMETER;
  std::vector<Interface> interfaces;
  if (!ListInterfaces(Family, &interfaces)) return win32::errno_to_win32(errno);
  if (interfaces.empty()) return ERROR_NO_DATA;
  const bool unicast = (Flags & GAA_FLAG_SKIP_UNICAST) == 0;
  size_t needed = 0;
  for (const Interface& itf : interfaces) needed += SizeOf(itf, unicast);
  if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  // The interfaces are listed afresh on each call, so a size learned earlier can be too small if
  // an address was added since. The caller then gets the new size and has to try again.
  if (AdapterAddresses == nullptr || *SizePointer < needed) {
    *SizePointer = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Later steps rely on these zeros: the last Next pointers stay null, and texts that are not
  // filled in read as empty.
  std::memset(AdapterAddresses, 0, needed);
  auto* cursor = reinterpret_cast<unsigned char*>(AdapterAddresses);
  // Hands out the next piece and moves on by its rounded size, with the same rounding as SizeOf.
  // It checks no bounds, because the whole size was checked above.
  auto take = [&cursor](size_t n) {
    unsigned char* p = cursor;
    cursor += Align(n);
    return p;
  };
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const Interface& itf : interfaces) {
    auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
    if (previous != nullptr) previous->Next = adapter;
    previous = adapter;
    adapter->u.s.Length = sizeof(IP_ADAPTER_ADDRESSES);
    adapter->u.s.IfIndex = itf.index;
    adapter->AdapterName = reinterpret_cast<char*>(take(itf.name.size() + 1));
    std::memcpy(adapter->AdapterName, itf.name.c_str(), itf.name.size() + 1);
    const std::u16string wide = win32::detail::WideText(itf.name);
    PWSTR* texts[] = {&adapter->DnsSuffix, &adapter->Description, &adapter->FriendlyName};
    // Each text gets its room even when it stays empty, so the pointers are never null and the
    // space used matches SizeOf.
    for (PWSTR* text : texts) {
      *text = reinterpret_cast<PWSTR>(take((itf.name.size() + 1) * sizeof(WCHAR)));
      if (text == &adapter->DnsSuffix) continue;  // stays empty
      if (text == &adapter->FriendlyName && (Flags & GAA_FLAG_SKIP_FRIENDLY_NAME)) continue;
      std::memcpy(*text, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    }
    std::memcpy(adapter->PhysicalAddress, itf.hw.data(), itf.hw.size());
    adapter->PhysicalAddressLength = static_cast<ULONG>(itf.hw.size());
    adapter->IfType = TypeOf(itf.hwType);
    adapter->OperStatus = StatusOf(itf.flags);
    // The adapter is complete at this point; its address pointer stays null when addresses are
    // skipped.
    if (!unicast) continue;
    IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
    for (const Address& a : itf.addresses) {
      auto* entry = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
      entry->u.s.Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      auto* sa = take(a.sockaddrBytes.size());
      std::memcpy(sa, a.sockaddrBytes.data(), a.sockaddrBytes.size());
      entry->Address.lpSockaddr = reinterpret_cast<sockaddr*>(sa);
      entry->Address.iSockaddrLength = static_cast<INT>(a.sockaddrBytes.size());
      // getifaddrs reports no lifetimes, so all three get the largest value.
      entry->ValidLifetime = entry->PreferredLifetime = entry->LeaseLifetime = 0xFFFFFFFFu;
      // Without this flag the prefix length stays 0.
      if (Flags & GAA_FLAG_INCLUDE_PREFIX) entry->OnLinkPrefixLength = a.prefix;
      // Appending at the tail keeps the addresses in the order getifaddrs gave them.
      if (last == nullptr)
        adapter->FirstUnicastAddress = entry;
      else
        last->Next = entry;
      last = entry;
    }
  }
  *SizePointer = static_cast<ULONG>(needed);
  return ERROR_SUCCESS;
}
