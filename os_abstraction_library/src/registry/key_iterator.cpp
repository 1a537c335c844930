/*
 * Iterates over a fixed list of subkey names, taken beforehand, so later registry changes do not
 * alter a walk in progress. The iterator owns a cursor made of the shared list and an index;
 * dereferencing turns the current name into a KeyEntry and incrementing moves the cursor. A
 * moved-from iterator has no cursor, and the operators accept that state.
 */
#include <mvk/registry/key_iterator.h>

#include "registry/snapshot.h"
#include "registry/snapshot_cursor.h"

namespace mvk::registry {
namespace {

KeyEntry MakeEntry(const std::string& name) { return KeyEntry{name}; }

}  // namespace

struct KeyIterator::Impl : detail::SnapshotCursor<KeyEntry, std::string> {};

// A default iterator uses the empty list at index 0, so it still has a cursor.
KeyIterator::KeyIterator() : KeyIterator(detail::EmptyKeySnapshot(), 0) {}

KeyIterator::KeyIterator(std::shared_ptr<const std::vector<std::string>> snapshot, size_t index)
    : impl_(std::make_unique<Impl>()) {
  impl_->snapshot = std::move(snapshot);
  impl_->index = index;
}

// The copy gets a cursor of its own, so advancing one iterator does not move the other.
KeyIterator::KeyIterator(const KeyIterator& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}

KeyIterator& KeyIterator::operator=(const KeyIterator& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}

KeyIterator::KeyIterator(KeyIterator&& other) noexcept = default;
KeyIterator& KeyIterator::operator=(KeyIterator&& other) noexcept = default;
KeyIterator::~KeyIterator() = default;

const KeyEntry& KeyIterator::operator*() const {
  // Static because the operator returns a reference, which must outlive the call.
  static const KeyEntry empty;
  return impl_ ? impl_->Current(MakeEntry) : empty;
}

const KeyEntry* KeyIterator::operator->() const { return &**this; }

KeyIterator& KeyIterator::operator++() {
  if (impl_) impl_->Advance();
  return *this;
}

KeyIterator KeyIterator::operator++(int) {
  KeyIterator before(*this);
  ++*this;
  return before;
}

bool KeyIterator::operator==(const KeyIterator& other) const {
  // Stands in for a missing cursor, so a moved-from iterator can be compared without dereferencing
  // null.
  static const Impl empty;
  const Impl& a = impl_ ? *impl_ : empty;
  const Impl& b = other.impl_ ? *other.impl_ : empty;
  return a.Equals(b, [](const std::string& x, const std::string& y) { return x == y; });
}

bool KeyIterator::operator!=(const KeyIterator& other) const { return !(*this == other); }

}  // namespace mvk::registry
