/*
 * An input-style iterator over one directory, a thin shell around a DirectoryScan that it owns.
 * Constructing with a directory opens the listing on its first entry, and each increment advances
 * the scan until atEnd is set. A default-constructed iterator starts out with atEnd set, which
 * makes it the end marker.
 */
#include <mvk/filesystem/directory_iterator.h>

#include "filesystem/directory_scan.h"

namespace mvk::filesystem {

directory_iterator::directory_iterator() : scan_(std::make_unique<detail::DirectoryScan>()) { scan_->atEnd = true; }

directory_iterator::directory_iterator(const path& dir) : directory_iterator(dir, directory_options::none) {}

directory_iterator::directory_iterator(const path& dir, directory_options opts)
    : scan_(std::make_unique<detail::DirectoryScan>()) {
  detail::OpenDirectoryScan(*scan_, dir, opts);
}

// A find handle cannot be duplicated, so a copy opens the directory again and stands on its first
// entry, not on the entry other has reached. Copying an ended iterator opens nothing.
directory_iterator::directory_iterator(const directory_iterator& other) : directory_iterator() {
  if (!other.scan_->atEnd)
    detail::OpenDirectoryScan(*scan_, other.scan_->directory, static_cast<directory_options>(other.scan_->options));
}

directory_iterator& directory_iterator::operator=(const directory_iterator& other) {
  if (this != &other) {
    // Opening the new listing may throw, so it is done on the side: this iterator keeps its scan
    // until the swap, and fresh then closes the old one.
    directory_iterator fresh(other);
    scan_.swap(fresh.scan_);
  }
  return *this;
}

// The moved-from iterator has no scan left and must not be dereferenced, advanced or compared.
directory_iterator::directory_iterator(directory_iterator&& other) noexcept = default;
directory_iterator& directory_iterator::operator=(directory_iterator&& other) noexcept = default;
directory_iterator::~directory_iterator() = default;

const directory_entry& directory_iterator::operator*() const { return scan_->current; }
const directory_entry* directory_iterator::operator->() const { return &scan_->current; }

directory_iterator& directory_iterator::operator++() {
  detail::AdvanceDirectoryScan(*scan_);
  return *this;
}

directory_iterator directory_iterator::operator++(int) {
  directory_iterator copy(*this);
  ++*this;
  return copy;
}

bool directory_iterator::operator==(const directory_iterator& other) const {
  // Ended iterators are equal to each other whatever they listed, and never equal to a live one.
  // Two live ones are compared by directory, not by position.
  if (scan_->atEnd || other.scan_->atEnd) return scan_->atEnd == other.scan_->atEnd;
  return scan_->directory == other.scan_->directory;
}

bool directory_iterator::operator!=(const directory_iterator& other) const { return !(*this == other); }

directory_options directory_iterator::options() const { return static_cast<directory_options>(scan_->options); }

directory_iterator begin(directory_iterator it) noexcept { return it; }
// The argument does not matter, since any ended iterator serves as the end.
directory_iterator end(const directory_iterator&) noexcept { return directory_iterator(); }

}  // namespace mvk::filesystem
