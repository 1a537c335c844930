// Trimming, splitting, replacing, ASCII case, tests, printf-style formatting and UTF-8/UTF-16.
#pragma once

#include <mvkfl/export.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace mvkfl::string {

// Declares helpers for trimming, splitting, case, tests and UTF conversion, and implements
// printf-style formatting as a template. The trimming functions share this character set as their
// default. Formatting runs snprintf twice, first to measure and then to print into a string of
// that size, and passes each argument through detail::FormatArg so that a std::string works with
// %s.
inline const std::string kWhitespace = " \f\n\r\t\v";

enum class Match : int { AnyOf = 0, Exact = 1 };

MVKFL_API std::string& Trim(std::string& text, const std::string& characters = kWhitespace);
MVKFL_API std::string TrimCopy(const std::string& text, const std::string& characters = kWhitespace);
MVKFL_API std::string& TrimPrefix(std::string& text, const std::string& characters = kWhitespace);
MVKFL_API std::string TrimPrefixCopy(const std::string& text, const std::string& characters = kWhitespace);
MVKFL_API std::string& TrimSuffix(std::string& text, const std::string& characters = kWhitespace);
MVKFL_API std::string TrimSuffixCopy(const std::string& text, const std::string& characters = kWhitespace);

MVKFL_API std::vector<std::string> Split(const std::string& text, const std::string& separator, Match mode);
MVKFL_API std::vector<std::string> SplitOnFirst(const std::string& text, const std::string& separator, Match mode);
MVKFL_API std::vector<std::string> SplitString(const std::string& text, char separator);

MVKFL_API std::string Replace(std::string& text, const std::string& from, const std::string& to);

// A const string or a temporary picks this overload; a non-const variable picks the one below,
// which takes it by mutable reference.
MVKFL_API std::string ToLower(const std::string& text);
MVKFL_API std::string& ToLower(std::string& text);
MVKFL_API std::string ToUpper(const std::string& text);
MVKFL_API std::string& ToUpper(std::string& text);

MVKFL_API bool contains(const std::string& text, const std::string& part);
MVKFL_API bool starts_with(const std::string& text, const std::string& prefix);
MVKFL_API bool ends_with(const std::string& text, const std::string& suffix);
MVKFL_API bool icontains(const std::string& text, const std::string& part);
MVKFL_API bool istarts_with(const std::string& text, const std::string& prefix);
MVKFL_API bool iends_with(const std::string& text, const std::string& suffix);
MVKFL_API bool iequals(const std::string& a, const std::string& b);

MVKFL_API std::u16string Utf8ToUtf16(const std::string& text);
MVKFL_API std::string Utf16ToUtf8(const std::u16string& text);

MVKFL_API std::string Format(const std::string& format);

namespace detail {

// The pointer is borrowed from the caller's string, which outlives the snprintf call; a zero byte
// inside that string ends what %s prints.
template <typename T>
decltype(auto) FormatArg(const T& value) {
  if constexpr (std::is_same_v<T, std::string>)
    return value.c_str();
  else
    return value;
}

}  // namespace detail

template <typename... Args>
std::string Format(const std::string& format, const Args&... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  const int n = std::snprintf(nullptr, 0, format.c_str(), detail::FormatArg(args)...);
  if (n < 0) {
    // After a formatting error the result is the raw format followed directly by the arguments, so
    // each argument type needs a stream operator<< even if this never runs.
    std::ostringstream out;
    out << format;
    (out << ... << args);
    return out.str();
  }
  std::string result(static_cast<size_t>(n), '\0');
  // The extra one is for the terminator: "%s-%d" with "ab" and 7 measures 4, so the size passed is
  // 5; with 4 the "7" would be cut off.
  const int written = std::snprintf(result.data(), static_cast<size_t>(n) + 1, format.c_str(), detail::FormatArg(args)...);
#pragma GCC diagnostic pop
  result.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return result;
}

}  // namespace mvkfl::string
