// The IP Helper's adapter list over the system's interface list (getifaddrs, which reads netlink,
// so a process sees its own network namespace).
//
// Adapters come in interface-index order with the interface name as AdapterName and FriendlyName;
// unicast addresses in the order the kernel lists them, as this system's sockaddr_in and
// sockaddr_in6 (AF_INET, AF_INET6 are this system's numbers). IfType: Ethernet 6, loopback 24,
// tunnels 131, PPP 23, anything else 1. OperStatus is up when the interface is up and running,
// dormant when the kernel says so, down otherwise.
#pragma once

#include <win32/base.h>

#include <sys/socket.h>

#define MAX_ADAPTER_ADDRESS_LENGTH 8

#define GAA_FLAG_SKIP_UNICAST 0x0001
#define GAA_FLAG_SKIP_ANYCAST 0x0002
#define GAA_FLAG_SKIP_MULTICAST 0x0004
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008
#define GAA_FLAG_INCLUDE_PREFIX 0x0010
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020

#define IF_TYPE_OTHER 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_PPP 23
#define IF_TYPE_SOFTWARE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131

enum IF_OPER_STATUS {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7
};

struct SOCKET_ADDRESS {
  sockaddr* lpSockaddr;
  INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    } s;
  } u;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  INT PrefixOrigin;
  INT SuffixOrigin;
  INT DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  uint8_t OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

struct IP_ADAPTER_ADDRESSES {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    } s;
  } u;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  PWSTR DnsSuffix;
  PWSTR Description;
  PWSTR FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  IF_OPER_STATUS OperStatus;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

// Family AF_UNSPEC, AF_INET or AF_INET6; Reserved must be null. A buffer smaller than the list
// gives ERROR_BUFFER_OVERFLOW with the size needed in *SizePointer; no adapter at all ERROR_NO_DATA.
// Returns the error code (the last error is left alone, as on Windows).
WINBASEAPI ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                             PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer);
