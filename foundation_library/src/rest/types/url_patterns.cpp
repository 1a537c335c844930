/*
 * Builds the regular expression texts from smaller pieces by concatenation. Strings in one source
 * file are initialized in the order of their definitions, so a piece must stand above the patterns
 * that use it.
 */
#include "rest/types/url_patterns.h"

namespace mvkfl::rest::detail {

const std::string Hex16 = "[0-9a-fA-F]{1,4}";
// The alternatives limit the value to 255: "249" matches as "24" and "9", while "256" fits none of
// them as a whole.
const std::string DecOctet = "(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])";
const std::string Ipv4Address = "(" + DecOctet + "\\.){3,3}" + DecOctet;
const std::string Hex16Group = "(" + Hex16 + ":)";
const std::string BracketedIpv6 = "\\[((" + Hex16 + ":){7,7}" + Hex16 + "|" + Hex16Group + "{1,7}:|" + Hex16Group +
                                  "{1,6}:" + Hex16 + "|" + Hex16Group + "{1,5}(:" + Hex16 + "){1,2}|" + Hex16Group +
                                  "{1,4}(:" + Hex16 + "){1,3}|" + Hex16Group + "{1,3}(:" + Hex16 + "){1,4}|" +
                                  Hex16Group + "{1,2}(:" + Hex16 + "){1,5}|" + Hex16 + ":((:" + Hex16 +
                                  "){1,6})|:((:" + Hex16 + "){1,7}|:)|[Ff][Ee]80:(:" + Hex16 +
                                  "){2,2}%[0-9a-zA-Z]{1,}|::([fF]{4}(:0{1,4}){0,1}:){0,1}" + Ipv4Address + "|(" +
                                  Hex16 + ":){1,4}:" + Ipv4Address + ")\\]";
const std::string UrlPattern = "^(([^:/?#]+):)?(//([^/?#]+))([^?#]*)?(\\?([^#]*))?(#(.*))?$";
// The lookahead takes "name:" as user only when text and an '@' follow, so in "h:80" the "h" is
// left for the host.
const std::string AuthorityPattern =
    "^((([^:/?#]+):)(?=[^:/?#@]+@.*))?(([^:/?#@]+)@)?([^:/?#@]+|" + BracketedIpv6 + ")(:([0-9]+))?$";
const std::string ProxyPattern = "^(([^:/?#]+)://)?(([^/?#]+))$";
const std::string WhitespacePattern = ".*\\s.*";

}  // namespace mvkfl::rest::detail
