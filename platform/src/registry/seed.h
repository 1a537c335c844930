// What a new hive holds: the machine facts the system reads, taken from this machine.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace win32::registry {

class Hive;

// These run inside the hive's set-up transaction.
void SeedMachineHive(Hive& hive);
void SeedUserHive(Hive& hive);
// The values that mirror this machine (machine id, processor, time zone with TZ honoured), taken
// anew by every process that reaches their keys. A value that someone else wrote since the
// stand-in last mirrored it is kept.
void RefreshMirrors(Hive& hive);
// Adds a ProfileList entry for every account of the passwd database that has none.
void SyncProfiles(Hive& hive);

// The machine facts above, each taken by a process only when it first reaches one of its keys:
// reading /proc/cpuinfo, the zone files and the passwd database (with its service modules) costs
// more than the rest of opening the hive, and most processes read none of those keys.
enum Fact : unsigned { kMirrors = 1, kProfiles = 2 };
// The keys that show each fact (created where missing): a walk that reaches one wants its fact.
std::unordered_map<int64_t, unsigned> FactKeys(Hive& hive);
void RefreshFacts(Hive& hive, unsigned facts);

}  // namespace win32::registry
