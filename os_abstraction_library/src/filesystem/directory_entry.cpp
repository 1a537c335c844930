/*
 * Keeps a path together with the attributes read when the entry was made, so the queries answer
 * from that snapshot and do not see later changes on disk. Constructing from a path or copying
 * reads the attributes afresh; moving hands over the state as it is. Directory listings build
 * entries through DirectoryEntryAccess, with attributes they already have.
 */
#include <mvk/filesystem/directory_entry.h>

#include "filesystem/attributes.h"
#include "filesystem/directory_scan.h"

namespace mvk::filesystem {

struct directory_entry::Impl {
  mvk::filesystem::path path;
  DWORD attributes = detail::kUnknownAttributes;
};

directory_entry::directory_entry() : impl_(std::make_unique<Impl>()) {}

directory_entry::directory_entry(const mvk::filesystem::path& p)
    : impl_(std::make_unique<Impl>(Impl{p, detail::GetAttributesByHandle(p)})) {}

// Delegates to the path constructor, so the copy may differ from other if the file has changed
// since.
directory_entry::directory_entry(const directory_entry& other) : directory_entry(other.impl_->path) {}

directory_entry& directory_entry::operator=(const directory_entry& other) {
  if (this != &other) {
    impl_->path = other.impl_->path;
    impl_->attributes = detail::GetAttributesByHandle(impl_->path);
  }
  return *this;
}

// Moving leaves other without an Impl, and the accessors dereference it unchecked: a moved-from
// entry may only be assigned to by a move or destroyed.
directory_entry::directory_entry(directory_entry&& other) noexcept = default;
directory_entry& directory_entry::operator=(directory_entry&& other) noexcept = default;
directory_entry::~directory_entry() = default;

const mvk::filesystem::path& directory_entry::path() const { return impl_->path; }
const mvk::filesystem::path& directory_entry::GetPath() const { return impl_->path; }
directory_entry::operator const mvk::filesystem::path&() const { return impl_->path; }

bool directory_entry::exists() const { return detail::Known(impl_->attributes); }
bool directory_entry::is_directory() const { return detail::HasDirectory(impl_->attributes); }
bool directory_entry::is_regular_file() const {
  // The unknown value has all bits set and would fail the mask test as well; Known states the rule
  // outright.
  return detail::Known(impl_->attributes) &&
         !(impl_->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}
bool directory_entry::is_symlink() const { return detail::HasReparsePoint(impl_->attributes); }

namespace detail {

// Spares the file access that the path constructor would make for the attributes.
directory_entry DirectoryEntryAccess::Make(mvk::filesystem::path p, DWORD attributes) {
  directory_entry entry;
  entry.impl_->path = std::move(p);
  entry.impl_->attributes = attributes;
  return entry;
}

}  // namespace detail
}  // namespace mvk::filesystem
