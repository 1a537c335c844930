/*
 * Checks GetAdaptersAddresses against the network interfaces the host really has. The first test
 * walks the size handshake (no buffer, one byte short, large enough) and then follows the linked
 * list from the start of the caller's buffer. The second limits the list to IPv6 and tries
 * arguments that must be refused. The byte vector has to outlive the walk, since the list starts
 * inside it.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>
#include <win32/iphlpapi.h>

#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

TEST(Adapters, OverflowGivesTheSizeNeededThenTheList) {
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size),
            static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
  // One byte short is the closest failing size. The call must write the full requirement back, so
  // tooSmall ends equal to size.
  ULONG tooSmall = size - 1;
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &tooSmall),
            static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(tooSmall, size);
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size),
            static_cast<ULONG>(ERROR_SUCCESS));

  bool sawLoopback = false;
  for (auto* a = list; a != nullptr; a = a->Next) {
    EXPECT_EQ(a->u.s.IfIndex, if_nametoindex(a->AdapterName)) << a->AdapterName;
    if (std::string(a->AdapterName) != "lo") continue;
    sawLoopback = true;
    EXPECT_EQ(a->IfType, static_cast<ULONG>(IF_TYPE_SOFTWARE_LOOPBACK));
    EXPECT_EQ(a->PhysicalAddressLength, 0u);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
      EXPECT_EQ(u->Address.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in)));
      EXPECT_EQ(u->OnLinkPrefixLength, 8);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST(Adapters, FamilyFilterAndBadArguments) {
  ULONG size = 1 << 16;
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_INET6, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_SUCCESS));
  for (auto* a = list; a != nullptr; a = a->Next)
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) EXPECT_EQ(u->Address.lpSockaddr->sa_family, AF_INET6);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNIX, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  // The third parameter is reserved in the Win32 API, so a non-null pointer there is refused.
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, list, list, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}
