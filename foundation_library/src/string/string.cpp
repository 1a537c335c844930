/*
 * String helpers for trimming, splitting, replacing, changing case, comparing and converting
 * between UTF-8 and UTF-16. They work on bytes, so case changes follow the C locale one byte at a
 * time. The split functions share one loop and differ in separator mode and number of cuts. The
 * comparisons that ignore case share one helper, which relies on its callers to check lengths
 * first.
 */
#include <mvkfl/string/string.h>
#include <win32/stringapiset.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace mvkfl::string {
namespace {

using ByteSet = std::array<bool, 256>;

// A table indexed by byte value makes each membership test a single lookup. The loop variable is
// unsigned so that bytes from 0x80 up do not become negative indexes.
ByteSet MakeSet(const std::string& characters) {
  ByteSet set{};
  for (unsigned char c : characters) set[c] = true;
  return set;
}

// A start at or past the end finds nothing, even for an empty separator. One-character separators
// mean the same in both modes and take the quicker search.
size_t FindSeparator(const std::string& text, const std::string& separator, Match mode, size_t start) {
  if (start >= text.size()) return std::string::npos;
  if (separator.size() == 1) return text.find(separator[0], start);
  if (mode == Match::Exact) return text.find(separator, start);
  if (separator.empty()) return std::string::npos;
  return text.find_first_of(separator, start);
}

// Makes at most limit cuts, and the rest of the text becomes the last piece: "a,b,c" with limit 1
// gives "a" and "b,c". Neighbouring separators give empty pieces, so "a, b" cut at any of ", "
// gives "a", "" and "b".
std::vector<std::string> SplitLimited(const std::string& text, const std::string& separator, Match mode,
                                      size_t limit) {
  std::vector<std::string> pieces;
  // Empty text gives no pieces at all, not one empty piece, and returns before the mode is
  // checked.
  if (text.empty()) return pieces;
  if (mode != Match::AnyOf && mode != Match::Exact)
    throw std::runtime_error("Unknown match mode: " + std::to_string(static_cast<int>(mode)));
  // AnyOf matches a single character of the set, however many the set holds, so it steps over just
  // one.
  const size_t step = mode == Match::AnyOf ? 1 : separator.size();
  size_t pos = 0;
  size_t cuts = 0;
  for (size_t match; cuts < limit && (match = FindSeparator(text, separator, mode, pos)) != std::string::npos;
       ++cuts) {
    pieces.push_back(text.substr(pos, match - pos));
    pos = match + step;
    // An empty Exact separator never advances; one cut at the start is all it can give.
    if (step == 0) break;
  }
  // Pushed even when nothing is left, so "a," ends with an empty piece.
  pieces.push_back(pos < text.size() ? text.substr(pos) : std::string());
  return pieces;
}

// Both buffers must hold at least n bytes. The casts are needed because toupper is undefined for
// negative values other than EOF.
bool EqualUpper(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string& TrimPrefix(std::string& text, const std::string& characters) {
  const ByteSet set = MakeSet(characters);
  size_t i = 0;
  while (i < text.size() && set[static_cast<unsigned char>(text[i])]) ++i;
  // One erase at the end moves the remaining text once rather than once per character.
  text.erase(0, i);
  return text;
}

std::string& TrimSuffix(std::string& text, const std::string& characters) {
  const ByteSet set = MakeSet(characters);
  size_t n = text.size();
  while (n > 0 && set[static_cast<unsigned char>(text[n - 1])]) --n;
  text.resize(n);
  return text;
}

// The suffix goes first, so that removing the prefix has fewer bytes to move.
std::string& Trim(std::string& text, const std::string& characters) {
  return TrimPrefix(TrimSuffix(text, characters), characters);
}

std::string TrimCopy(const std::string& text, const std::string& characters) {
  std::string copy = text;
  return Trim(copy, characters);
}

std::string TrimPrefixCopy(const std::string& text, const std::string& characters) {
  std::string copy = text;
  return TrimPrefix(copy, characters);
}

std::string TrimSuffixCopy(const std::string& text, const std::string& characters) {
  std::string copy = text;
  return TrimSuffix(copy, characters);
}

std::vector<std::string> Split(const std::string& text, const std::string& separator, Match mode) {
  return SplitLimited(text, separator, mode, std::string::npos);
}

std::vector<std::string> SplitOnFirst(const std::string& text, const std::string& separator, Match mode) {
  return SplitLimited(text, separator, mode, 1);
}

std::vector<std::string> SplitString(const std::string& text, char separator) {
  return SplitLimited(text, std::string(1, separator), Match::Exact, std::string::npos);
}

// Changes text in place and also returns a copy of it.
std::string Replace(std::string& text, const std::string& from, const std::string& to) {
  if (text.empty() || from.empty()) return text;
  // The search resumes after the inserted text, so replacing "a" with "aa" turns "aba" into
  // "aabaa" and ends, instead of matching its own output.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string& ToLower(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string ToLower(const std::string& text) {
  std::string copy = text;
  // The copy is not const, so this picks the in-place overload and does not call itself.
  return ToLower(copy);
}

std::string& ToUpper(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ToUpper(const std::string& text) {
  std::string copy = text;
  return ToUpper(copy);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An empty prefix gives false here, as an empty suffix does in ends_with, whereas contains finds
// an empty part in any text.
bool starts_with(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return !suffix.empty() && suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool icontains(const std::string& text, const std::string& part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  // Stops at the last place where part still fits: for 5 bytes of text and a part of 2, i runs
  // from 0 to 3.
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (EqualUpper(text.data() + i, part.data(), part.size())) return true;
  return false;
}

bool istarts_with(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && prefix.size() <= text.size() && EqualUpper(text.data(), prefix.data(), prefix.size());
}

bool iends_with(const std::string& text, const std::string& suffix) {
  return !suffix.empty() && suffix.size() <= text.size() &&
         EqualUpper(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size());
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && EqualUpper(a.data(), b.data(), a.size());
}

// Converts in two passes: the first asks how many UTF-16 units are needed, the second fills a
// string of that size. Only the second passes the flag that refuses malformed input, and that
// refusal becomes an exception.
std::u16string Utf8ToUtf16(const std::string& text) {
  if (text.empty()) return {};
  // The API takes the length as an int, so a larger size would not survive the cast.
  if (text.size() > 0x7FFFFFFF) throw std::runtime_error("Failed to get size to convert UTF-8 string to UTF-16");
  // Passing the length explicitly keeps zero bytes inside the text and leaves a terminator out of
  // the count.
  const int size = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (count == 0) throw std::runtime_error("Failed to get size to convert UTF-8 string to UTF-16");
  std::u16string out(static_cast<size_t>(count), u'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), count) == 0)
    throw std::runtime_error("Failed converting UTF-8 string to UTF-16");
  return out;
}

// The same two passes in the other direction, with the count in bytes: the single unit U+20AC
// needs 3. An unpaired surrogate makes the second pass fail.
std::string Utf16ToUtf8(const std::u16string& text) {
  if (text.empty()) return {};
  if (text.size() > 0x7FFFFFFF) throw std::runtime_error("Failed to get size to convert UTF-16 string to UTF-8");
  const int size = static_cast<int>(text.size());
  const int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (count == 0) throw std::runtime_error("Failed to get size to convert UTF-16 string to UTF-8");
  std::string out(static_cast<size_t>(count), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), count, nullptr, nullptr) == 0)
    throw std::runtime_error("Failed converting UTF-16 string to UTF-8");
  return out;
}

// With no arguments nothing is substituted, so braces in the text stay as they are.
std::string Format(const std::string& format) { return format; }

}  // namespace mvkfl::string
