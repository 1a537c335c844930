/*
 * Iterates over the values of one key by moving an index through a shared, immutable snapshot. The
 * logic sits in SnapshotCursor; this class adds value semantics and tolerates a missing Impl,
 * which is the state after a move. Such an iterator behaves like an end iterator.
 */
#include <mvk/registry/value_iterator.h>

#include "registry/snapshot.h"
#include "registry/snapshot_cursor.h"

namespace mvk::registry {
namespace {

// The cursor wants a function from element to entry; here both are the same type.
const ValueEntry& MakeEntry(const ValueEntry& entry) { return entry; }

}  // namespace

struct ValueIterator::Impl : detail::SnapshotCursor<ValueEntry, ValueEntry> {};

ValueIterator::ValueIterator() : ValueIterator(detail::EmptyValueSnapshot(), 0) {}

ValueIterator::ValueIterator(std::shared_ptr<const std::vector<ValueEntry>> snapshot, size_t index)
    : impl_(std::make_unique<Impl>()) {
  impl_->snapshot = std::move(snapshot);
  impl_->index = index;
}

// The copy shares the snapshot but has its own index.
ValueIterator::ValueIterator(const ValueIterator& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}

ValueIterator& ValueIterator::operator=(const ValueIterator& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}

ValueIterator::ValueIterator(ValueIterator&& other) noexcept = default;
ValueIterator& ValueIterator::operator=(ValueIterator&& other) noexcept = default;
ValueIterator::~ValueIterator() = default;

// Current overwrites the entry stored in the cursor, so a reference from an earlier dereference
// changes once the iterator has advanced and is dereferenced again.
const ValueEntry& ValueIterator::operator*() const {
  static const ValueEntry empty;
  return impl_ ? impl_->Current(MakeEntry) : empty;
}

const ValueEntry* ValueIterator::operator->() const { return &**this; }

ValueIterator& ValueIterator::operator++() {
  if (impl_) impl_->Advance();
  return *this;
}

ValueIterator ValueIterator::operator++(int) {
  ValueIterator before(*this);
  ++*this;
  return before;
}

bool ValueIterator::operator==(const ValueIterator& other) const {
  // Stands in for a missing Impl; its null snapshot counts as at the end.
  static const Impl empty;
  const Impl& a = impl_ ? *impl_ : empty;
  const Impl& b = other.impl_ ? *other.impl_ : empty;
  return a.Equals(b, detail::SameEntry);
}

bool ValueIterator::operator!=(const ValueIterator& other) const { return !(*this == other); }

}  // namespace mvk::registry
