// Snapshots of a key's subkey names and of its values with their data.
#pragma once

#include <mvk/registry/entries.h>
#include <win32/errors.h>
#include <win32/winreg.h>

#include <memory>
#include <string>
#include <vector>

namespace mvk::registry::detail {

// In the platform's enumeration order; path names the key in error texts.
std::vector<std::string> SnapshotSubkeyNames(HKEY key, const std::string& path);
// A value of a type outside ValueType, or a DWORD/QWORD of the wrong size, fails the whole snapshot.
std::vector<ValueEntry> SnapshotValues(HKEY key, const std::string& path);

// The same, read anew, as a shared snapshot. When what was read equals the snapshot last taken
// through last and that one is still in use (a begin and an end iterator of one loop), it is
// shared rather than copied; last then refers to the result.
std::shared_ptr<const std::vector<std::string>> SharedSubkeyNames(
    HKEY key, const std::string& path, std::weak_ptr<const std::vector<std::string>>& last);
std::shared_ptr<const std::vector<ValueEntry>> SharedValues(HKEY key, const std::string& path,
                                                           std::weak_ptr<const std::vector<ValueEntry>>& last);

// The snapshots of iterators made without a key.
const std::shared_ptr<const std::vector<std::string>>& EmptyKeySnapshot();
const std::shared_ptr<const std::vector<ValueEntry>>& EmptyValueSnapshot();

bool SameEntry(const ValueEntry& a, const ValueEntry& b);

}  // namespace mvk::registry::detail
