// The values of one key, with their data, from a snapshot taken when the iterator is made.
#pragma once

#include <mvk/export.h>
#include <mvk/registry/entries.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace mvk::registry {

class RegistryKey;

class MVK_HOSTKIT_API ValueIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = ValueEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const ValueEntry*;
  using reference = const ValueEntry&;

  ValueIterator();
  ValueIterator(const ValueIterator& other);
  ValueIterator& operator=(const ValueIterator& other);
  ValueIterator(ValueIterator&& other) noexcept;
  ValueIterator& operator=(ValueIterator&& other) noexcept;
  ~ValueIterator();

  // At the end of the snapshot these give an empty entry.
  const ValueEntry& operator*() const;
  const ValueEntry* operator->() const;
  ValueIterator& operator++();
  ValueIterator operator++(int);
  // Equal when both reached the end of their own snapshots, or at the same index of equal snapshots.
  bool operator==(const ValueIterator& other) const;
  bool operator!=(const ValueIterator& other) const;

 private:
  friend class RegistryKey;
  struct Impl;
  ValueIterator(std::shared_ptr<const std::vector<ValueEntry>> snapshot, size_t index);

  std::unique_ptr<Impl> impl_;
};

}  // namespace mvk::registry
