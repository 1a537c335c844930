// What a new hive holds: the machine facts the system reads, taken from this machine.
#pragma once

namespace win32::registry {

class Hive;

// These run inside the hive's set-up transaction.
void SeedMachineHive(Hive& hive);
void SeedUserHive(Hive& hive);
// The values that mirror this machine (machine id, processor, time zone with TZ honoured), taken
// anew at every open of the machine hive. A value that someone else wrote since the stand-in last
// mirrored it is kept.
void RefreshMirrors(Hive& hive);
// Adds a ProfileList entry for every account of the passwd database that has none.
void SyncProfiles(Hive& hive);

}  // namespace win32::registry
