// The position of a one-level iterator in its shared, immutable snapshot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace mvk::registry::detail {

template <class Entry, class Element>
struct SnapshotCursor {
  std::shared_ptr<const std::vector<Element>> snapshot;
  size_t index = 0;
  Entry current;

  bool AtEnd() const noexcept { return !snapshot || index >= snapshot->size(); }

  // Callers do not dereference an end iterator; if they do they get an empty entry.
  template <class Make>
  const Entry& Current(Make make) {
    current = AtEnd() ? Entry{} : make((*snapshot)[index]);
    return current;
  }

  void Advance() noexcept {
    if (!AtEnd()) ++index;
  }

  // Both at the end of their own snapshots, or the same index of snapshots with equal elements.
  // Since begin and end take separate snapshots, a loop from one to the other ends even when the
  // key changed in between.
  template <class Same>
  bool Equals(const SnapshotCursor& other, Same same) const {
    if (AtEnd() && other.AtEnd()) return true;
    if (index != other.index || !snapshot || !other.snapshot) return false;
    if (snapshot == other.snapshot) return true;
    return std::equal(snapshot->begin(), snapshot->end(), other.snapshot->begin(), other.snapshot->end(), same);
  }
};

}  // namespace mvk::registry::detail
