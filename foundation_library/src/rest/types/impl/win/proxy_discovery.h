// Candidate proxies from the platform: the system's configuration and auto-configuration scripts.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/proxy.h>
#include <mvkfl/rest/url.h>

#include <string>
#include <vector>

#include "rest/types/impl/win/win_http.h"

namespace mvkfl::rest::detail {

MVKFL_API std::vector<std::string> GetProxies(const Url& url, proxy::Method method, const std::string& value);
MVKFL_API std::vector<std::string> GetSystemProxies();
MVKFL_API std::vector<std::string> GetPacProxies(const Url& url, const std::string& scriptUrl);
MVKFL_API WinHttpHandle OpenPacSession();

}  // namespace mvkfl::rest::detail
