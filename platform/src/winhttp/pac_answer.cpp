/*
 * Splits a script's answer at semicolons and keeps, in order, the address of each entry whose
 * first word, in either case, is PROXY, HTTP or HTTPS.
 */
#include "winhttp/pac_answer.h"

#include <cctype>
#include <sstream>

namespace win32::winhttp {

std::string PacProxyList(const std::string& answer) {
  std::string list;
  std::stringstream entries(answer);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    std::stringstream words(entry);
    std::string kind, address;
    words >> kind >> address;
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A kept kind with no address after it is dropped too.
    if ((kind != "PROXY" && kind != "HTTP" && kind != "HTTPS") || address.empty()) continue;
    if (!list.empty()) list += ';';
    list += address;
  }
  return list;
}

}  // namespace win32::winhttp
