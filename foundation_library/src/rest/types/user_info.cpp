#include <mvkfl/rest/url.h>

namespace mvkfl::rest::detail {

std::string HideUserInfo(std::string_view text) {
  const size_t slashes = text.find("//");
  const size_t delimiter = text.find_first_of("/?#");
  // "//" opens the authority only where it is the first delimiter ("scheme://" or "//host").
  const size_t start = slashes != std::string_view::npos && slashes == delimiter ? slashes + 2 : 0;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string shown(text.substr(0, start));
  shown += "***";
  shown += text.substr(start + at);
  return shown;
}

}  // namespace mvkfl::rest::detail
