// hostkit's path value: Windows path grammar, UTF-8 on its face, UTF-16 inside.
#pragma once

#include <mvk/export.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

namespace mvk::filesystem {

// The text lives behind impl_ and is reached through these members, so callers never depend on its
// layout. Strings and std::filesystem::path convert to this type implicitly, which lets functions
// taking const path& accept them directly; the price is a temporary path for each such argument.
class MVK_HOSTKIT_API path {
 public:
  // Only declared here, which is enough for the return types of begin() and end(); the definition
  // follows the class. const_iterator is the same type because iteration hands out const elements.
  class iterator;
  using const_iterator = iterator;

  path();
  path(const path& other);
  // Being noexcept lets std::vector<path> move its elements when it grows; otherwise it would copy
  // them.
  path(path&& other) noexcept;
  path(const std::filesystem::path& p);
  path(const std::string& text);
  // Needed for calls such as Exists("x"): going through std::string would take two user-defined
  // conversions, and the language applies only one implicitly.
  path(const char* text);
  // UTF-16 text, taken as given.
  path(const std::u16string& text);
  path(const char16_t* text);
  // The platform's wide form (UTF-32 here), converted to UTF-16.
  path(const std::wstring& text);
  path(const wchar_t* text);
  ~path();

  // There is no assignment from text, so p = "x" builds a temporary path and moves it in through
  // this operator.
  path& operator=(path&& other) noexcept;
  path& operator=(const path& other);
  operator std::filesystem::path() const;
  void swap(path& other) noexcept;

  std::string string() const;
  std::string u8string() const;
  // The stored text is UTF-16, so this pointer cannot point into native().
  const char* c_str() const;
  std::string generic_string() const;
  std::string generic_u8string() const;
  bool empty() const noexcept;
  void clear();

  path& operator/=(const path& p);
  path& operator+=(const path& p);
  path& operator+=(const std::string& text);
  // Without this overload p += "x" would be ambiguous, since a literal converts equally well to
  // path and to std::string.
  path& operator+=(const char* text);
  path& operator+=(char c);
  path& replace_extension(const path& replacement = path());
  path& replace_filename(const path& replacement);

  path root_name() const;
  path root_directory() const;
  path root_path() const;
  path relative_path() const;
  path parent_path() const;
  path filename() const;
  path stem() const;
  path extension() const;
  bool has_root_name() const;
  bool has_root_directory() const;
  bool has_root_path() const;
  bool has_relative_path() const;
  bool has_parent_path() const;
  bool has_filename() const;
  bool has_stem() const;
  bool has_extension() const;
  // In the Windows grammar a drive alone is not enough: C:foo has a root name but no root
  // directory and depends on the drive's current directory.
  bool is_absolute() const;
  bool is_relative() const;
  path lexically_normal() const;

  int compare(const path& other) const noexcept;
  // Unlike the path overload this may throw, so it is not noexcept.
  int compare(const std::string& text) const;
  int compare(const char* text) const;

  iterator begin() const;
  iterator end() const;

  // The UTF-16 text exactly as stored (no conversion, lone surrogates kept).
  const std::u16string& native() const noexcept;

 private:
  struct Impl;
  // Impl is incomplete here, so the destructor and the moves must be defined where it is complete.
  // unique_ptr also rules out a default copy.
  std::unique_ptr<Impl> impl_;
};

class MVK_HOSTKIT_API path::iterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = path;
  using difference_type = std::ptrdiff_t;
  using pointer = const path*;
  using reference = const path&;

  iterator();
  iterator(const iterator& other);
  iterator& operator=(const iterator& other);
  ~iterator();

  const path& operator*() const;
  const path* operator->() const;
  iterator& operator++();
  // Has to return a separate iterator with a State of its own; prefer the prefix form in loops.
  iterator operator++(int);
  iterator& operator--();
  iterator operator--(int);
  bool operator==(const iterator& other) const noexcept;
  bool operator!=(const iterator& other) const noexcept;

 private:
  friend class path;
  iterator(const path* owner, bool atEnd);

  struct State;
  // Each iterator owns its State. Because the copy operations are declared, no implicit move
  // exists, and moving an iterator copies it.
  std::unique_ptr<State> state_;
};

// noexcept covers only the comparison. In p == "x" the temporary path is built by the caller
// first, and that may throw.
MVK_HOSTKIT_API bool operator==(const path& a, const path& b) noexcept;
MVK_HOSTKIT_API bool operator!=(const path& a, const path& b) noexcept;
MVK_HOSTKIT_API bool operator<(const path& a, const path& b) noexcept;
MVK_HOSTKIT_API bool operator<=(const path& a, const path& b) noexcept;
MVK_HOSTKIT_API bool operator>(const path& a, const path& b) noexcept;
MVK_HOSTKIT_API bool operator>=(const path& a, const path& b) noexcept;

// As a free function it converts either operand, so "a" / p works, but at least one side must
// already be a path.
MVK_HOSTKIT_API path operator/(const path& a, const path& b);
MVK_HOSTKIT_API path operator+(const path& a, const path& b);

// Separators turned into the preferred one ('/' on this build).
MVK_HOSTKIT_API path Normalize(const path& p);
// Nothing can be thrown out of this form, so callers must look at ec before using the result.
MVK_HOSTKIT_API path Normalize(const path& p, std::error_code& ec) noexcept;
// lexically_normal(), the empty path kept empty.
MVK_HOSTKIT_API path Collapse(const path& p);
MVK_HOSTKIT_API path Collapse(const path& p, std::error_code& ec) noexcept;
MVK_HOSTKIT_API path LexicallyNormalizedPath(const path& p);
MVK_HOSTKIT_API path LexicallyNormalizedPath(const path& p, std::error_code& ec) noexcept;
// Resolved against the current directory by the platform.
MVK_HOSTKIT_API path AbsolutePath(const path& p);
MVK_HOSTKIT_API path AbsolutePath(const path& p, std::error_code& ec) noexcept;

}  // namespace mvk::filesystem
