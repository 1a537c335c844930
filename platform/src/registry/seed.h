// What a new hive holds: the machine facts the system reads, taken from this machine.
#pragma once

namespace win32::registry {

class Hive;

// These run inside the hive's set-up transaction.
void SeedMachineHive(Hive& hive);
void SeedUserHive(Hive& hive);
// Adds a ProfileList entry for every account of the passwd database that has none.
void SyncProfiles(Hive& hive);

}  // namespace win32::registry
