/*
 * Keeps a path as UTF-16 text and derives everything else from it. Edits change that text and drop
 * the cached UTF-8 form, which is rebuilt when next asked for. Questions about parts go to the
 * grammar functions, and the pieces they mark are copied into new paths. Iterators walk a list of
 * parts split off when they are created. The error_code overloads at the end run the throwing
 * functions through one guard that turns exceptions into codes.
 */
#include <mvk/filesystem/path.h>
#include <mvk/string/utf.h>

#include "filesystem/path_grammar.h"
#include "filesystem/path_text.h"

#include <win32/errors.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace mvk::filesystem {

// native is the authority and cache only its UTF-8 copy. cacheMutex guards cache and cacheValid
// but not native, so editing a path while another thread uses it needs outside locking.
struct path::Impl {
  std::u16string native;
  std::string cache;
  std::mutex cacheMutex;
  bool cacheValid = false;

  Impl() = default;
  explicit Impl(std::u16string text) : native(std::move(text)) {}
  Impl(std::u16string text, std::string utf8)
      : native(std::move(text)), cache(std::move(utf8)), cacheValid(true) {}

  // Const accessors fill the cache, so concurrent readers need the lock. The returned reference
  // outlives the lock and holds until the path is next changed.
  const std::string& Utf8() {
    std::lock_guard lock(cacheMutex);
    if (!cacheValid) {
      cache = string::Utf16ToUtf8(native);
      cacheValid = true;
    }
    return cache;
  }

  // Must follow every edit of native; otherwise string() and c_str() would go on returning the old
  // text.
  void InvalidateCache() {
    std::lock_guard lock(cacheMutex);
    cache.clear();
    cacheValid = false;
  }

  // Orders by UTF-16 code unit, with no case folding and no separator matching: "a/b" and "a\b"
  // differ. A prefix sorts first, so "ab" against "abc" gives -1.
  static int Compare(std::u16string_view a, std::u16string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return static_cast<uint16_t>(a[i]) < static_cast<uint16_t>(b[i]) ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }
};

namespace {

// Every part handed out is built through UTF-8, so it starts with its cache primed.
path Part(std::u16string_view text) { return path(string::Utf16ToUtf8(std::u16string(text))); }

}  // namespace

path::path() : impl_(std::make_unique<Impl>()) {}
// Copies only the text, so the source's cache is not touched and its lock is not needed.
path::path(const path& other) : impl_(std::make_unique<Impl>(other.impl_->native)) {}
path::path(path&& other) noexcept : impl_(std::move(other.impl_)) {
  // The other methods dereference impl_ unchecked, so a moved-from path gets a fresh empty Impl
  // and stays usable as an empty path.
  other.impl_ = std::make_unique<Impl>();
}
path::path(const std::filesystem::path& p) : impl_(std::make_unique<Impl>(detail::NameToUtf16(p.native()))) {}
// The caller's own bytes prime the cache, so string() returns them exactly until the first edit;
// after that the UTF-8 is derived from native.
path::path(const std::string& text) : impl_(std::make_unique<Impl>(string::Utf8ToUtf16(text), text)) {}
path::path(const char* text) : path(text ? path(std::string(text)) : path()) {}
path::path(const std::u16string& text) : impl_(std::make_unique<Impl>(text)) {}
path::path(const char16_t* text) : impl_(std::make_unique<Impl>(text ? std::u16string(text) : std::u16string())) {}
path::path(const std::wstring& text) : impl_(std::make_unique<Impl>(detail::Utf32ToUtf16(text))) {}
path::path(const wchar_t* text)
    : impl_(std::make_unique<Impl>(text ? detail::Utf32ToUtf16(text) : std::u16string())) {}
path::~path() = default;

path& path::operator=(path&& other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
    other.impl_ = std::make_unique<Impl>();
  }
  return *this;
}

path& path::operator=(const path& other) {
  // Each path owns its own Impl, so equal pointers mean self-assignment. Otherwise the text is
  // copied into the existing Impl, since its mutex cannot be copied.
  if (impl_ != other.impl_) {
    impl_->native = other.impl_->native;
    impl_->InvalidateCache();
  }
  return *this;
}

// NameBytes undoes the escaping done by NameToUtf16, so a name that was not UTF-8 gets its
// original bytes back.
path::operator std::filesystem::path() const { return std::filesystem::path(detail::NameBytes(impl_->native)); }

// Text and cache live in the same Impl, so exchanging the pointers keeps each cache with its text.
void path::swap(path& other) noexcept { impl_.swap(other.impl_); }

std::string path::string() const { return impl_->Utf8(); }
std::string path::u8string() const { return impl_->Utf8(); }
// The pointer leads into the cache, so it dangles once the path is edited, assigned to or
// destroyed.
const char* path::c_str() const { return impl_->Utf8().c_str(); }

std::string path::generic_string() const {
  std::string s = impl_->Utf8();
  // Replacing byte by byte is sound in UTF-8, where a backslash byte never occurs inside a
  // multi-byte sequence.
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}
std::string path::generic_u8string() const { return generic_string(); }

bool path::empty() const noexcept { return impl_->native.empty(); }

void path::clear() {
  impl_->native.clear();
  impl_->InvalidateCache();
}

path& path::operator/=(const path& p) {
  // Always '/', and the right side goes on unchanged: no root-name or absolute-path rules.
  std::u16string& s = impl_->native;
  // "a" with "b" gives "a/b", and so does "a/" with "b". An empty left side gets no separator, so
  // "b" does not turn into "/b".
  if (!s.empty() && !detail::IsSeparator(s.back())) s += u'/';
  s += p.impl_->native;
  impl_->InvalidateCache();
  return *this;
}

path& path::operator+=(const path& p) {
  impl_->native += p.impl_->native;
  impl_->InvalidateCache();
  return *this;
}

path& path::operator+=(const std::string& text) {
  impl_->native += string::Utf8ToUtf16(text);
  impl_->InvalidateCache();
  return *this;
}

path& path::operator+=(const char* text) {
  if (!text) return *this;
  return *this += std::string(text);
}

path& path::operator+=(char c) {
  if (static_cast<unsigned char>(c) & 0x80)
    throw std::invalid_argument(
        "path::operator+=(char): non-ASCII byte detected. Use operator+=(const std::string&) for "
        "multi-byte UTF-8 sequences.");
  impl_->native += static_cast<char16_t>(c);
  impl_->InvalidateCache();
  return *this;
}

path& path::replace_extension(const path& replacement) {
  std::u16string& s = impl_->native;
  // For "dir/a.txt" and "md" the name starts at 4 and the stem is one long, so the text is cut to
  // "dir/a" and becomes "dir/a.md". An empty replacement just removes the extension. A stream name
  // after ':' is cut off as well.
  const size_t nameAt = detail::FilenameOffset(s);
  const auto parts = detail::SplitFilename(std::u16string_view(s).substr(nameAt));
  s.resize(nameAt + parts.stem.size());
  const std::u16string& r = replacement.impl_->native;
  if (!r.empty() && r.front() != u'.') s += u'.';
  s += r;
  impl_->InvalidateCache();
  return *this;
}

path& path::replace_filename(const path& replacement) {
  // Built in a separate string, because r is a view that must stay readable even when replacement
  // is this same path.
  std::u16string s = impl_->native.substr(0, detail::FilenameOffset(impl_->native));
  const std::u16string_view r = replacement.impl_->native;
  const size_t rRootName = detail::RootNameLength(r);
  const size_t rootName = detail::RootNameLength(s);
  // An absolute replacement, or one with another root name, takes over the whole path: "C:/a/b"
  // with "D:x" becomes "D:x". Root names are compared exactly, so "c:" and "C:" count as
  // different.
  if (detail::IsAbsolute(r) || (rRootName > 0 && r.substr(0, rRootName) != std::u16string_view(s).substr(0, rootName))) {
    s = r;
  } else {
    if (detail::RootPathLength(r) > rRootName) {
      s.resize(rootName);
    } else if ((s.size() == rootName && rootName >= 3) ||
               (s.size() > rootName && !detail::IsSeparator(s.back()))) {
      // A bare server name needs a separator, so "//srv" with "x" gives "//srv/x". A bare drive
      // has a root name of 2 and gets none, because "C:/x" would no longer be drive-relative like
      // "C:x".
      s += detail::kPreferredSeparator;
    }
    // A root name in r equals the one already in s here, so it is left out: "C:/a/b" with "C:x"
    // gives "C:/a/x".
    s += r.substr(rRootName);
  }
  impl_->native = std::move(s);
  impl_->InvalidateCache();
  return *this;
}

path path::root_name() const {
  return Part(std::u16string_view(impl_->native).substr(0, detail::RootNameLength(impl_->native)));
}

path path::root_directory() const {
  const size_t name = detail::RootNameLength(impl_->native);
  return Part(std::u16string_view(impl_->native).substr(name, detail::RootPathLength(impl_->native) - name));
}

path path::root_path() const {
  return Part(std::u16string_view(impl_->native).substr(0, detail::RootPathLength(impl_->native)));
}

path path::relative_path() const {
  return Part(std::u16string_view(impl_->native).substr(detail::RootPathLength(impl_->native)));
}

path path::parent_path() const { return Part(detail::ParentPath(impl_->native)); }
path path::filename() const { return Part(detail::Filename(impl_->native)); }
path path::stem() const { return Part(detail::SplitFilename(detail::Filename(impl_->native)).stem); }
path path::extension() const { return Part(detail::SplitFilename(detail::Filename(impl_->native)).extension); }

bool path::has_root_name() const { return detail::RootNameLength(impl_->native) > 0; }
bool path::has_root_directory() const {
  return detail::RootPathLength(impl_->native) > detail::RootNameLength(impl_->native);
}
bool path::has_root_path() const { return detail::RootPathLength(impl_->native) > 0; }
bool path::has_relative_path() const { return detail::RootPathLength(impl_->native) < impl_->native.size(); }
// A path that is all root is its own parent, so this is true for "/" but false for "a".
bool path::has_parent_path() const { return !detail::ParentPath(impl_->native).empty(); }
bool path::has_filename() const { return !detail::Filename(impl_->native).empty(); }
bool path::has_stem() const { return !detail::SplitFilename(detail::Filename(impl_->native)).stem.empty(); }
bool path::has_extension() const {
  return !detail::SplitFilename(detail::Filename(impl_->native)).extension.empty();
}
bool path::is_absolute() const { return detail::IsAbsolute(impl_->native); }
bool path::is_relative() const { return !is_absolute(); }

path path::lexically_normal() const { return Part(detail::LexicallyNormal(impl_->native)); }

int path::compare(const path& other) const noexcept { return Impl::Compare(impl_->native, other.impl_->native); }
int path::compare(const std::string& text) const { return Impl::Compare(impl_->native, string::Utf8ToUtf16(text)); }
int path::compare(const char* text) const {
  // Null compares like empty text: equal to an empty path and less than any other.
  if (!text) return empty() ? 0 : 1;
  return compare(std::string(text));
}

const std::u16string& path::native() const noexcept { return impl_->native; }

// ---- iterator ----

struct path::iterator::State {
  // Serves as identity for comparisons; null marks a default-constructed iterator.
  const path* owner = nullptr;
  // A snapshot of the parts, so later edits of the path do not show in an existing iterator.
  std::vector<path> elements;
  size_t index = 0;
};

path::iterator path::begin() const { return iterator(this, false); }
path::iterator path::end() const { return iterator(this, true); }

path::iterator::iterator() : state_(std::make_unique<State>()) {}
path::iterator::iterator(const path* owner, bool atEnd) : state_(std::make_unique<State>()) {
  state_->owner = owner;
  // begin() and end() each split the path anew. If it is edited between the two calls, their
  // indexes may belong to lists of different lengths and the loop may never meet its end.
  for (const std::u16string& e : detail::Elements(owner->impl_->native)) state_->elements.push_back(Part(e));
  state_->index = atEnd ? state_->elements.size() : 0;
}
// Deep copy, so advancing one iterator leaves the other where it is.
path::iterator::iterator(const iterator& other) : state_(std::make_unique<State>(*other.state_)) {}
path::iterator& path::iterator::operator=(const iterator& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}
path::iterator::~iterator() = default;

// The reference points into this iterator's own list, not into the path. It dangles once the
// iterator is gone, as with a reference kept from *p.begin().
const path& path::iterator::operator*() const {
  if (!state_->owner || state_->index >= state_->elements.size())
    throw std::out_of_range("path::iterator::operator*: out of bounds access");
  return state_->elements[state_->index];
}
const path* path::iterator::operator->() const { return &**this; }

path::iterator& path::iterator::operator++() {
  // Stops at the end instead of running past it; operator-- likewise stops at the first element.
  if (state_->owner && state_->index < state_->elements.size()) ++state_->index;
  return *this;
}
path::iterator path::iterator::operator++(int) {
  iterator previous(*this);
  ++*this;
  return previous;
}
path::iterator& path::iterator::operator--() {
  if (state_->index > 0) --state_->index;
  return *this;
}
path::iterator path::iterator::operator--(int) {
  iterator previous(*this);
  --*this;
  return previous;
}
bool path::iterator::operator==(const iterator& other) const noexcept {
  // Iterators over different path objects are unequal even when the texts match. Two without an
  // owner are equal, which the next line covers.
  if (state_->owner != other.state_->owner) return false;
  return !state_->owner || state_->index == other.state_->index;
}
bool path::iterator::operator!=(const iterator& other) const noexcept { return !(*this == other); }

// ---- free functions ----

bool operator==(const path& a, const path& b) noexcept { return a.compare(b) == 0; }
bool operator!=(const path& a, const path& b) noexcept { return a.compare(b) != 0; }
bool operator<(const path& a, const path& b) noexcept { return a.compare(b) < 0; }
bool operator<=(const path& a, const path& b) noexcept { return a.compare(b) <= 0; }
bool operator>(const path& a, const path& b) noexcept { return a.compare(b) > 0; }
bool operator>=(const path& a, const path& b) noexcept { return a.compare(b) >= 0; }

path operator/(const path& a, const path& b) {
  path out(a);
  out /= b;
  return out;
}

path operator+(const path& a, const path& b) {
  path out(a);
  out += b;
  return out;
}

// Changes separators only; dots and doubled separators stay, so "a\b//.." becomes "a/b//..".
path Normalize(const path& p) {
  if (p.empty()) return p;
  // On the stored text, so a name that was not UTF-8 on disk keeps its bytes.
  std::u16string s = p.native();
  for (char16_t& c : s)
    if (detail::IsSeparator(c)) c = detail::kPreferredSeparator;
  return path(s);
}

// Resolves dots purely on the text, without asking the file system, so a ".." after a link is
// cancelled against the link's name, not its target. Empty input stays empty and does not become
// ".".
path Collapse(const path& p) {
  if (p.empty()) return p;
  return p.lexically_normal();
}

path LexicallyNormalizedPath(const path& p) { return Normalize(Collapse(p)); }

namespace {

// Failures become codes: out of memory 12, anything else 22, both generic.
template <typename F>
path Guarded(const path& p, std::error_code& ec, F&& f, bool emptyOnFailure) noexcept {
  // Cleared first, so success does not leave an earlier error behind.
  ec = win32::make_error_code(0);
  try {
    return f(p);
  } catch (const std::filesystem::filesystem_error& e) {
    // Keeps the platform code the exception carries; the handlers below would reduce it to a
    // generic one.
    ec = e.code();
  } catch (const std::bad_alloc&) {
    ec = std::error_code(12, std::generic_category());
  } catch (...) {
    ec = std::error_code(22, std::generic_category());
  }
  // Copying p allocates and may throw again, which would end the program in a noexcept function,
  // so the last resort is an empty path.
  try {
    return emptyOnFailure ? path() : path(p);
  } catch (...) {
    return path();
  }
}

}  // namespace

path Normalize(const path& p, std::error_code& ec) noexcept {
  return Guarded(p, ec, [](const path& x) { return Normalize(x); }, false);
}
path Collapse(const path& p, std::error_code& ec) noexcept {
  return Guarded(p, ec, [](const path& x) { return Collapse(x); }, false);
}
path LexicallyNormalizedPath(const path& p, std::error_code& ec) noexcept {
  return Guarded(p, ec, [](const path& x) { return LexicallyNormalizedPath(x); }, false);
}
path AbsolutePath(const path& p, std::error_code& ec) noexcept {
  // Empty on failure, because handing p back could pass for an absolute result; the three lexical
  // functions return their input instead.
  return Guarded(p, ec, [](const path& x) { return AbsolutePath(x); }, true);
}

}  // namespace mvk::filesystem
