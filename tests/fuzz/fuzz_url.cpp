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
  // The user information of an http(s) URL's authority never appears in a refusal.
  const size_t slashes = text.find("//");
  if ((text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) || slashes == std::string::npos) return;
  const size_t start = slashes + 2;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return;
  // The user information as it stands, "user:password@"; where the same bytes stand elsewhere in
  // the text they may be quoted from there.
  const std::string userinfo = text.substr(start, at + 1 - start);
  if (userinfo.find(':') == std::string::npos || userinfo.size() < 10) return;
  // User information that ends in the mask itself matches the hidden text it is replaced by.
  if (userinfo.size() >= 4 && userinfo.compare(userinfo.size() - 4, 4, "***@") == 0) return;
  if (mvkfl::rest::detail::HideUserInfo(text).find(userinfo) != std::string::npos) return;
  if (std::string(error.what()).find(userinfo) != std::string::npos) std::abort();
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
