// URLs, authorities and proxy addresses on any text: parsed or refused with a runtime error, and
// no refusal text shows user information.
#include <mvkfl/rest/url.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rest/types/proxy_address.h"

namespace {

void RefusalHidesSecrets(const std::string& text, const std::exception& error) {
  // A password of eight or more characters in the authority of an http(s) URL never appears in a
  // refusal.
  const size_t slashes = text.find("//");
  if ((text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) || slashes == std::string::npos) return;
  const size_t start = slashes + 2;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return;
  const size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at || at < colon + 9) return;
  const std::string secret = text.substr(colon + 1, at - colon - 1);
  if (secret.find_first_of(" \t\r\n") != std::string::npos) return;
  // The same bytes elsewhere in the text (a path, a query) may be quoted from there.
  if (text.find(secret, at) != std::string::npos || text.find(secret) != colon + 1) return;
  if (std::string(error.what()).find(secret) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const mvkfl::rest::Url url(text);
    if (url.url != text) std::abort();
  } catch (const std::runtime_error& e) {
    RefusalHidesSecrets(text, e);
  }
  try {
    mvkfl::rest::Authority authority(text);
  } catch (const std::runtime_error& e) {
    RefusalHidesSecrets(text, e);
  }
  try {
    mvkfl::rest::detail::ProxyAddress proxy(text);
  } catch (const std::runtime_error& e) {
    RefusalHidesSecrets(text, e);
  }
  const std::string hidden = mvkfl::rest::detail::HideUserInfo(text);
  if (mvkfl::rest::detail::HideUserInfo(hidden) != hidden) std::abort();
  return 0;
}
