#include <fmt/format.h>
#include <mvkfl/rest/response.h>

namespace mvkfl::rest::ResponseEx {

bool IsSuccessful(const Response& response) {
  const int32_t code = response.statusCode;
  return (code >= 200 && code <= 208) || code == 226;
}

std::string Error(const Response& response) {
  return fmt::format("Request failed with response {} : {} to '{}'. Response text: {}", response.statusCode,
                     response.reason, response.url, response.statusCode != 0 ? response.text : "No response");
}

std::string SystemError(const Response& response) {
  return fmt::format("Request failed with system error {} : {} to '{}'.", response.systemErrorCode,
                     response.systemErrorMessage, response.url);
}

}  // namespace mvkfl::rest::ResponseEx
