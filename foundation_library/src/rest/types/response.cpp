/*
 * Judges a response by its status code and words the two failure messages, one for an HTTP status
 * and one for a system error.
 */
#include <fmt/format.h>
#include <mvkfl/rest/response.h>

#include <mvkfl/rest/url.h>

namespace mvkfl::rest::ResponseEx {

// 209 to 225 and everything from 227 up count as failures, redirects included, and so does 0.
bool IsSuccessful(const Response& response) {
  const int32_t code = response.statusCode;
  return (code >= 200 && code <= 208) || code == 226;
}

// Both texts are written into logs: the URL goes without its user information.
std::string Error(const Response& response) {
  // Status 0 stands for no answer, so the body text gives way to a fixed phrase.
  return fmt::format("Request failed with response {} : {} to '{}'. Response text: {}", response.statusCode,
                     response.reason, detail::HideUserInfo(response.url), response.statusCode != 0 ? response.text : "No response");
}

std::string SystemError(const Response& response) {
  return fmt::format("Request failed with system error {} : {} to '{}'.", response.systemErrorCode,
                     response.systemErrorMessage, detail::HideUserInfo(response.url));
}

}  // namespace mvkfl::rest::ResponseEx
