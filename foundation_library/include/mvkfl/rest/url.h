// A request URL split into its texts, and the authority part between "//" and the path.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::rest {

struct Url {
  Url() = default;
  // Throws std::runtime_error when the text is not a URL with an authority.
  MVKFL_API explicit Url(const std::string& text);

  std::string url;  // the whole text
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

struct Authority {
  Authority() = default;
  // Throws std::runtime_error when the text is not user:password@host:port or a part of it.
  MVKFL_API explicit Authority(const std::string& text);

  std::string user;
  std::string password;
  std::string host;  // a bracketed IPv6 address keeps its brackets
  std::string port;
};

namespace detail {

inline bool IsEmpty(const Url& url) { return url.url.empty(); }

}  // namespace detail

}  // namespace mvkfl::rest
