// What systemd knows of this process and of its units (or the test stand-in in its place).
#pragma once

#include <optional>
#include <string>

namespace win32::detail {

// The unit that holds the process in systemd's hierarchy ("" when none can be read).
std::string OwnSystemdUnit();

// Whether a service manager runs: the test stand-in's folder, else systemd booted the machine.
bool ServiceManagerAvailable();

struct UnitState {
  std::string activeState;  // "active", "activating", ...
  unsigned long mainPid = 0;
};

// The unit's state; nullopt when systemd does not know the unit.
std::optional<UnitState> QueryUnit(const std::string& unit);

}  // namespace win32::detail
