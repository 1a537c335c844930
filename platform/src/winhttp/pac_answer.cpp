#include "winhttp/pac_answer.h"

#include <cctype>
#include <sstream>

namespace win32::winhttp {

std::optional<std::string> PacProxyList(const std::string& answer) {
  std::string list;
  bool any = false, served = false, leadingDirect = false;
  std::stringstream entries(answer);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    std::stringstream words(entry);
    std::string kind, address, more;
    if (!(words >> kind)) continue;  // an empty step
    words >> address >> more;
    any = true;
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "DIRECT" && address.empty()) {
      // First, it is a leading empty item (the direct attempt comes first); later, the list has
      // no place for it but the end, where the direct fallback stands.
      if (!served) leadingDirect = true;
      served = true;
    } else if ((kind == "PROXY" || kind == "HTTP") && !address.empty() && more.empty()) {
      list += (list.empty() && !leadingDirect ? "" : ";") + address;
      served = true;
    }
  }
  if (any && !served) return std::nullopt;
  return list;
}

}  // namespace win32::winhttp
