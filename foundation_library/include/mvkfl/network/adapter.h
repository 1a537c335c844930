// The machine's active network adapters with their physical and unicast IP addresses.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <string>
#include <vector>

namespace mvkfl::network {

enum class IpVersion : int { IPv4 = 0, IPv6 = 1 };

struct IpAddress {
  std::string address;   // numeric text
  IpVersion version = IpVersion::IPv4;
  std::string hostname;  // reverse-lookup name; empty when there is none
};

struct Adapter {
  std::vector<IpAddress> addresses;  // in the system's order
  std::string mac;                   // "00-1A-2B-3C-4D-5E"; empty without a physical address
};

// Adapters that are up, except loopback and tunnels. Each address costs one reverse lookup.
MVKFL_API Result<std::vector<Adapter>> GetAdapters();

}  // namespace mvkfl::network
