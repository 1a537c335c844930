// The answer of a proxy auto-config script, as WinHTTP reports it.
#pragma once

#include <optional>
#include <string>

namespace win32::winhttp {

// The steps of the answer in its order, as a WinHTTP proxy list: "PROXY a:1; PROXY b:2; DIRECT"
// -> "a:1;b:2"; "DIRECT; PROXY p:8" -> ";p:8" (a leading empty item: the direct attempt comes
// first); "DIRECT" and an empty answer -> "". Steps this transport cannot take (SOCKS, a TLS proxy) are left out;
// an answer made only of such steps gives nothing, so that it is not taken as "go direct".
std::optional<std::string> PacProxyList(const std::string& answer);

}  // namespace win32::winhttp
