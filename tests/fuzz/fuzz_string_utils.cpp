// foundation's string utilities on any text, split by the first byte into a subject and a
// separator.
#include <mvkfl/string/string.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Runs each utility on the two strings cut from the input. Some calls only have to return, while
// trimming, case mapping, searching, replacing and UTF conversion are also checked against a
// property of their result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The cap keeps the separator within the input: a first byte of 13 asks for 5 bytes, but with
  // size 4 it gets 3 and the text is empty.
  const size_t cut = std::min<size_t>(data[0] % 8, size - 1);
  const std::string separator(reinterpret_cast<const char*>(data + 1), cut);
  const std::string text(reinterpret_cast<const char*>(data + 1 + cut), size - 1 - cut);
  using namespace mvkfl::string;
  for (const Match mode : {Match::AnyOf, Match::Exact}) {
    (void)Split(text, separator, mode);
    (void)SplitOnFirst(text, separator, mode);
  }
  if (!separator.empty()) (void)SplitString(text, separator[0]);
  const std::string trimmed = TrimCopy(text);
  if (TrimCopy(trimmed) != trimmed) std::abort();
  (void)TrimPrefixCopy(text, separator);
  (void)TrimSuffixCopy(text, separator);
  if (ToLower(ToUpper(text)).size() != text.size()) std::abort();
  if (icontains(text, separator) != contains(ToLower(text), ToLower(separator))) std::abort();
  (void)istarts_with(text, separator);
  (void)iends_with(text, separator);
  if (!separator.empty()) {
    std::string copy = text;
    (void)Replace(copy, separator, "x");
    // A separator of 'x' is exempt because the replacement puts it straight back.
    if (copy.find(separator) != std::string::npos && separator.find('x') == std::string::npos &&
        separator.size() == 1)
      std::abort();
  }
  try {
    const std::u16string wide = Utf8ToUtf16(text);
    // Text that fails to convert may throw, but converted text must return byte for byte.
    if (Utf16ToUtf8(wide) != text) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
