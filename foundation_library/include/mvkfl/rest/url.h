// A request URL split into its texts, and the authority part between "//" and the path.
#pragma once

#include <mvkfl/export.h>

#include <string>
#include <string_view>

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

// URLs in failure and log texts: user information can hold a password, so it never appears.
// The text with the user information of its authority ("user:password@") replaced by "***@".
// The authority follows "//" when there is one, else it starts the text (an authority or a
// proxy address without scheme); it ends at the first '/', '?' or '#', and its user
// information ends at its last '@'. Text without user information comes back as it is.
MVKFL_API std::string HideUserInfo(std::string_view text);

}  // namespace detail

}  // namespace mvkfl::rest
