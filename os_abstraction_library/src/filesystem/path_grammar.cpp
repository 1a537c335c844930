/*
 * Splits Windows path text by position and without touching the file system. The length of the
 * root name is found first, the separators after it complete the root, and the filename, parent
 * and element functions work only beyond that limit. Most results are views into the caller's
 * text, which must outlive them; the element list and the normal form are new strings.
 */
#include "filesystem/path_grammar.h"

namespace mvk::filesystem::detail {
namespace {

bool IsDriveLetter(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// separatorAfter records whether a separator followed the name, which lets "a/b/" keep its
// trailing one.
struct Component {
  std::u16string_view name;
  bool separatorAfter;
};

}  // namespace

// Gives 2 for "C:", 3 for a device prefix, 5 for "//srv/share" (the share is not included) and 0
// when there is no root name.
size_t RootNameLength(std::u16string_view s) noexcept {
  const size_t n = s.size();
  if (n < 2) return 0;
  if (IsDriveLetter(s[0]) && s[1] == u':') return 2;
  if (!IsSeparator(s[0])) return 0;
  // \\?\, \\.\ and \??\ device forms.
  if (n >= 4 && IsSeparator(s[3]) && (n == 4 || !IsSeparator(s[4])) &&
      ((IsSeparator(s[1]) && (s[2] == u'?' || s[2] == u'.')) || (s[1] == u'?' && s[2] == u'?')))
    return 3;
  // \\server
  if (n >= 3 && IsSeparator(s[1]) && !IsSeparator(s[2])) {
    size_t i = 3;
    while (i < n && !IsSeparator(s[i])) ++i;
    return i;
  }
  return 0;
}

size_t RootPathLength(std::u16string_view s) noexcept {
  size_t i = RootNameLength(s);
  while (i < s.size() && IsSeparator(s[i])) ++i;
  return i;
}

// Scans back to the last separator but never into the root: "/a/b" gives 3, while "//srv" gives 5,
// its full size, so a server name is not taken for a filename.
size_t FilenameOffset(std::u16string_view s) noexcept {
  const size_t root = RootPathLength(s);
  for (size_t i = s.size(); i > root; --i)
    if (IsSeparator(s[i - 1])) return i;
  return root;
}

std::u16string_view Filename(std::u16string_view s) noexcept { return s.substr(FilenameOffset(s)); }

std::u16string_view ParentPath(std::u16string_view s) noexcept {
  const size_t root = RootPathLength(s);
  if (root == s.size()) return s;
  // Drops the name and then the separators before it, but keeps the root: "/a//b" gives "/a", "/a"
  // gives "/", and "a/b/" gives "a/b".
  size_t end = FilenameOffset(s);
  while (end > root && IsSeparator(s[end - 1])) --end;
  return s.substr(0, end);
}

StemExtension SplitFilename(std::u16string_view filename) noexcept {
  const std::u16string_view range = filename.substr(0, filename.find(u':'));
  if (range.size() <= 1 || range == u"..") return {range, {}};
  const size_t dot = range.rfind(u'.');
  // A leading dot starts no extension, so ".profile" is all stem. "a.tar.gz" splits at the last
  // dot into "a.tar" and ".gz".
  if (dot == std::u16string_view::npos || dot == 0) return {range, {}};
  return {range.substr(0, dot), range.substr(dot)};
}

bool IsAbsolute(std::u16string_view s) noexcept {
  const size_t rootName = RootNameLength(s);
  if (rootName == 2) return s.size() >= 3 && IsSeparator(s[2]);  // C: alone is drive-relative
  if (rootName > 0) return true;
  return RootPathLength(s) > 0;  // one root on this build: /x is absolute
}

std::vector<std::u16string> Elements(std::u16string_view s) {
  std::vector<std::u16string> out;
  const size_t rootName = RootNameLength(s);
  const size_t root = RootPathLength(s);
  if (rootName > 0) out.emplace_back(s.substr(0, rootName));
  if (root > rootName) out.emplace_back(s.substr(rootName, root - rootName));
  size_t i = root;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && !IsSeparator(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    while (j < s.size() && IsSeparator(s[j])) ++j;
    i = j;
  }
  // A trailing separator beyond the root adds an empty last element: "/a//b/" gives "/", "a", "b"
  // and "".
  if (s.size() > root && IsSeparator(s.back())) out.emplace_back();
  return out;
}

std::u16string LexicallyNormal(std::u16string_view s) {
  if (s.empty()) return {};
  const size_t rootName = RootNameLength(s);
  const size_t root = RootPathLength(s);
  std::u16string out(s.substr(0, rootName));
  for (char16_t& c : out)
    if (IsSeparator(c)) c = kPreferredSeparator;
  const bool hasRootDirectory = root > rootName;
  if (hasRootDirectory) out += kPreferredSeparator;

  // Dots go, and each name/.. pair cancels; the stack holds what is left.
  std::vector<Component> kept;
  for (size_t i = root; i < s.size();) {
    size_t j = i;
    while (j < s.size() && !IsSeparator(s[j])) ++j;
    const Component c{s.substr(i, j - i), j < s.size()};
    while (j < s.size() && IsSeparator(s[j])) ++j;
    i = j;
    if (c.name == u".") continue;
    // Only a real name can be cancelled. In "a/../../b" the first ".." removes "a", the second
    // finds nothing and stays, and the result is "../b".
    if (c.name == u".." && !kept.empty() && kept.back().name != u"..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  size_t first = 0;
  // With a root directory, leading ".." entries are skipped, so "/../a" becomes "/a"; in "C:../a"
  // they stay.
  if (hasRootDirectory)  // nothing lies above the root
    while (first < kept.size() && kept[first].name == u"..") ++first;
  // A final ".." carries no separator, so "../" becomes "..".
  if (first < kept.size() && kept.back().name == u"..") kept.back().separatorAfter = false;
  for (size_t k = first; k < kept.size(); ++k) {
    out += kept[k].name;
    if (kept[k].separatorAfter) out += kPreferredSeparator;
  }
  // Everything cancelled, as in "a/..", leaves the current directory.
  if (out.empty()) out.push_back(u'.');
  return out;
}

}  // namespace mvk::filesystem::detail
