// Snapshots of a key's subkey names and of its values with their data.
#pragma once

#include <mvk/registry/entries.h>
#include <win32/errors.h>
#include <win32/winreg.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mvk::registry::detail {

// In the platform's enumeration order; path names the key in error texts.
std::vector<std::string> SnapshotSubkeyNames(HKEY key, const std::string& path);
// A value of a type outside ValueType, or a DWORD/QWORD of the wrong size, fails the whole snapshot.
std::vector<ValueEntry> SnapshotValues(HKEY key, const std::string& path);

// What a key keeps of its one-level snapshots of one kind: the last one taken, weakly, and the
// entries of one that is no longer in use, whose buffers the next snapshot fills again, so that
// listing a key over and over does not fault in fresh memory each time.
template <class T>
struct SnapshotMemory {
  std::mutex mutex;
  std::weak_ptr<const std::vector<T>> last;
  std::vector<T> spare;
};

struct KeySnapshots {
  SnapshotMemory<std::string> keys;
  SnapshotMemory<ValueEntry> values;
};

// The same, read anew, as a shared snapshot. When what was read equals the last snapshot of
// memory and that one is still in use (a begin and an end iterator of one loop), it is shared
// rather than copied. Safe to call from several threads at once.
std::shared_ptr<const std::vector<std::string>> SharedSubkeyNames(
    HKEY key, const std::string& path, const std::shared_ptr<SnapshotMemory<std::string>>& memory);
std::shared_ptr<const std::vector<ValueEntry>> SharedValues(HKEY key, const std::string& path,
                                                           const std::shared_ptr<SnapshotMemory<ValueEntry>>& memory);

// The snapshots of iterators made without a key.
const std::shared_ptr<const std::vector<std::string>>& EmptyKeySnapshot();
const std::shared_ptr<const std::vector<ValueEntry>>& EmptyValueSnapshot();

bool SameEntry(const ValueEntry& a, const ValueEntry& b);

}  // namespace mvk::registry::detail
