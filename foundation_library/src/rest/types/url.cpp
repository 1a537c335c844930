#include <mvkfl/rest/url.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <utility>

#include "rest/types/proxy_address.h"
#include "rest/types/url_patterns.h"

namespace mvkfl::rest {

namespace {

// An optional group that took no part in the match gives an empty string, so callers cannot tell a
// missing field from an empty one.
std::string Group(const std::smatch& match, size_t index) {
  return index < match.size() && match[index].matched ? match[index].str() : std::string();
}

// The characters of the ECMAScript class \s for narrow text.
bool ContainsWhitespace(const std::string& text) { return text.find_first_of(" \t\n\v\f\r") != std::string::npos; }

struct UrlSplit {
  std::string scheme, authority, path, query, fragment;
};

// The split of UrlPattern done by one linear scan, because URLs (long queries) can be far longer
// than std::regex can match without exhausting the stack. A scheme is the text before a first
// ':' that comes before any '/', '?' or '#'; "//" and a non-empty authority must follow.
bool SplitUrl(const std::string& text, UrlSplit& split) {
  size_t position = 0;
  const size_t first = text.find_first_of(":/?#");
  if (first != std::string::npos && first > 0 && text[first] == ':') {
    split.scheme = text.substr(0, first);
    position = first + 1;
  }
  // position is at most text.size() here, which compare accepts; for "a:" it compares an empty
  // rest and the split fails.
  if (text.compare(position, 2, "//") != 0) return false;
  position += 2;
  // find_first_of gives npos when no delimiter follows; min turns that into the end of the text.
  const size_t authorityEnd = std::min(text.find_first_of("/?#", position), text.size());
  if (authorityEnd == position) return false;
  split.authority = text.substr(position, authorityEnd - position);
  position = authorityEnd;
  const size_t pathEnd = std::min(text.find_first_of("?#", position), text.size());
  split.path = text.substr(position, pathEnd - position);
  position = pathEnd;
  if (position < text.size() && text[position] == '?') {
    const size_t queryEnd = std::min(text.find('#', position), text.size());
    split.query = text.substr(position + 1, queryEnd - position - 1);
    position = queryEnd;
  }
  if (position < text.size()) split.fragment = text.substr(position + 1);
  return true;
}

}  // namespace

Url::Url(const std::string& text) {
  if (ContainsWhitespace(text)) {
    throw std::runtime_error("Url was not recognized, it contains whitespace: '" + detail::HideUserInfo(text) + "'");
  }
  UrlSplit split;
  if (!SplitUrl(text, split)) throw std::runtime_error("Url was not recognized: '" + detail::HideUserInfo(text) + "'");
  Authority authority;
  try {
    authority = Authority(split.authority);
  } catch (const std::runtime_error& error) {
    // A password may hold a '/' that ends the authority early: then the authority text is a
    // piece of the user information, which the outer text hides, and it is not shown either.
    std::string inner = error.what();
    const std::string quoted = "'" + split.authority + "'";
    if (split.authority.find('@') == std::string::npos && detail::HideUserInfo(text) != text)
      if (const size_t at = inner.find(quoted); at != std::string::npos) inner.replace(at, quoted.size(), "'***'");
    throw std::runtime_error("Url was not recognized: '" + detail::HideUserInfo(text) + "'. " + inner);
  }
  url = text;
  scheme = std::move(split.scheme);
  user = std::move(authority.user);
  password = std::move(authority.password);
  host = std::move(authority.host);
  port = std::move(authority.port);
  path = std::move(split.path);
  query = std::move(split.query);
  fragment = std::move(split.fragment);
}

Authority::Authority(const std::string& text) {
  // Compiled once: building the pattern costs far more than matching it.
  static const std::regex pattern(detail::AuthorityPattern, std::regex::ECMAScript);
  std::smatch match;
  // The length is tested first so that the matcher does not run on long text.
  if (text.size() > detail::kMaxRegexInput || !std::regex_search(text, match, pattern)) {
    throw std::runtime_error("Authority was not recognized: '" + detail::HideUserInfo(text) + "'");
  }
  // The numbers count opening parentheses in AuthorityPattern. The bracketed IPv6 alternative
  // inside group 6 holds groups 7 to 36, which puts the port digits at 38; a group added or
  // removed there shifts that number. "u:p@h:80" gives "u", "p", "h" and "80".
  user = Group(match, 3);
  password = Group(match, 5);
  host = Group(match, 6);
  port = Group(match, 38);
}

namespace detail {

ProxyAddress::ProxyAddress(const std::string& text) {
  static const std::regex pattern(ProxyPattern, std::regex::ECMAScript);
  std::smatch match;
  if (text.size() > kMaxRegexInput || !std::regex_search(text, match, pattern)) {
    throw std::runtime_error("Proxy url was not recognized: '" + HideUserInfo(text) + "'");
  }
  Authority authority;
  try {
    authority = Authority(Group(match, 4));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("Proxy url was not recognized: '" + HideUserInfo(text) + "'. " + error.what());
  }
  url = Group(match, 0);
  scheme = Group(match, 2);
  if (scheme.empty()) {
    scheme = "http";
    url = "http://" + text;
  }
  user = std::move(authority.user);
  password = std::move(authority.password);
  host = std::move(authority.host);
  port = std::move(authority.port);
}

}  // namespace detail

}  // namespace mvkfl::rest
