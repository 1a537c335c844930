// A proxy given as an authority with an optional scheme and "://" in front.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::rest::detail {

struct ProxyAddress {
  // No text: the direct connection.
  ProxyAddress() = default;
  // Throws std::runtime_error when the text is not a proxy address; a missing scheme is http.
  MVKFL_API explicit ProxyAddress(const std::string& text);

  std::string url;
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
};

}  // namespace mvkfl::rest::detail
