#include <mvkfl/rest/url.h>

namespace mvkfl::rest::detail {

std::string HideUserInfo(std::string_view text) {
  const size_t slashes = text.find("//");
  const size_t delimiter = text.find_first_of("/?#");
  // "//" opens the authority only where it is the first delimiter ("scheme://" or "//host").
  const size_t start = slashes != std::string_view::npos && slashes == delimiter ? slashes + 2 : 0;
  // A password may hold '/', '?', '#' and '@', so no delimiter tells where it ends: everything up
  // to the last '@' is hidden. A '@' in a path or query hides what stands before it too, which
  // loses a little of a log line but never shows a password.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string shown(text.substr(0, start));
  shown += "***";
  shown += text.substr(at);
  return shown;
}

}  // namespace mvkfl::rest::detail
