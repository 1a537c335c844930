// The pattern texts of the URL, authority and proxy parsers, built once at load; each parse
// compiles what it needs anew.
#pragma once

#include <cstddef>
#include <string>

namespace mvkfl::rest::detail {

extern const std::string Hex16;
extern const std::string DecOctet;
extern const std::string Ipv4Address;
extern const std::string Hex16Group;
extern const std::string BracketedIpv6;
extern const std::string UrlPattern;
extern const std::string AuthorityPattern;
extern const std::string ProxyPattern;
extern const std::string WhitespacePattern;

// libstdc++'s matcher recurses per character and would overflow the stack on long input, so
// the regular expressions only see texts up to this length; longer ones are refused.
inline constexpr size_t kMaxRegexInput = 1024;

}  // namespace mvkfl::rest::detail
