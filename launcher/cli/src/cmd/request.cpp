/*
 * Builds the frame in argument order: nullopt adds nothing, while an empty string still adds its
 * blank.
 */
#include "cmd/request.h"

namespace mvkcli::cmd::detail {

std::string ComposeRequest(std::string_view name, std::initializer_list<std::optional<std::string>> values) {
  std::string request(name);
  for (const auto& value : values) {
    if (value) {
      request += ' ';
      request += *value;
    }
  }
  return request;
}

}  // namespace mvkcli::cmd::detail
