#include <mvkfl/util/json_error.h>

#include <array>
#include <string_view>

namespace mvkfl::util {

std::string JsonErrorText(const std::exception& error) {
  const std::string text = error.what();
  static constexpr std::string_view kLastRead = "; last read: '";
  const size_t at = text.find(kLastRead);
  if (at == std::string::npos) return text;
  // What follows the token is at most the name of the token the parser expected: one of its fixed
  // names, at the very end. Anything else after the quote belongs to the token.
  static constexpr std::array<std::string_view, 15> kExpected = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal"};
  for (const std::string_view name : kExpected) {
    const std::string tail = "'; expected " + std::string(name);
    if (text.size() >= at + kLastRead.size() + tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      return text.substr(0, at) + "; expected " + std::string(name);
  }
  return text.substr(0, at);
}

}  // namespace mvkfl::util
