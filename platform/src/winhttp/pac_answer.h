// The answer of a proxy auto-config script, as WinHTTP reports it.
#pragma once

#include <string>

namespace win32::winhttp {

// "PROXY a:1; PROXY b:2; DIRECT" -> "a:1;b:2"; SOCKS and DIRECT entries add nothing.
std::string PacProxyList(const std::string& answer);

}  // namespace win32::winhttp
