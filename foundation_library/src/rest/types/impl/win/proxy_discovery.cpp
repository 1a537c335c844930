/*
 * Lists the proxies the platform suggests for a URL. GetProxies picks the source from the method:
 * the system configuration, the one given value, or a script that WinHTTP evaluates for the URL.
 * Both WinHTTP sources fill a ProxyInfo, which splits the text into a list and frees it, and both
 * throw when the query fails.
 */
#include "rest/types/impl/win/proxy_discovery.h"

#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>

#include <stdexcept>

#include "rest/user_agent.h"

namespace mvkfl::rest::detail {

namespace {

constexpr char kSource[] = "src/rest/types/impl/win/win_http";

// Releases the strings of a proxy information record.
struct ProxyInfo {
  WINHTTP_PROXY_INFO info{};
  ~ProxyInfo() {
    // WinHTTP allocates these strings for the caller, who has to free them with GlobalFree.
    if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  }
  std::vector<std::string> List() const {
    // A null string means no proxy is configured, which gives an empty list and not an error.
    // Otherwise "a:80;b:81" is cut at the semicolon.
    if (info.lpszProxy == nullptr) return {};
    return string::Split(string::Utf16ToUtf8(info.lpszProxy), ";", string::Match::AnyOf);
  }
};

}  // namespace

std::vector<std::string> GetProxies(const Url& url, proxy::Method method, const std::string& value) {
  switch (method) {
    case proxy::Method::System:
      return GetSystemProxies();
    case proxy::Method::Named:
      return {value};
    // Here value is the script's address, while for Named it is the proxy itself.
    case proxy::Method::AutoConfig:
      return GetPacProxies(url, value);
    default:
      return {};
  }
}

std::vector<std::string> GetSystemProxies() {
  ProxyInfo proxy;
  if (!WinHttpGetDefaultProxyConfiguration(&proxy.info))
    throw mvkfl::util::Exception(FormatWinHttpError("Failed to retrieve system proxies"), kSource, __LINE__);
  return proxy.List();
}

WinHttpHandle OpenPacSession() {
  const std::u16string agent = string::Utf8ToUtf16(GetUserAgent() + " PAC Assessor");
  WinHttpHandle session(
      WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw std::runtime_error(FormatWinHttpError("Session could not be initialized"));
  return session;
}

std::vector<std::string> GetPacProxies(const Url& url, const std::string& scriptUrl) {
  WinHttpHandle session = OpenPacSession();
  const std::u16string target = string::Utf8ToUtf16(url.url);
  const std::u16string script = string::Utf8ToUtf16(scriptUrl);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  // The options hold a bare pointer, so script has to outlive the WinHttpGetProxyForUrl call.
  options.lpszAutoConfigUrl = script.c_str();
  options.fAutoLogonIfChallenged = FALSE;
  ProxyInfo proxy;
  if (!WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, &proxy.info))
    throw mvkfl::util::Exception(FormatWinHttpError("Failed to retrieve PAC proxies: Failed to open a connection"),
                                 kSource, __LINE__);
  return proxy.List();
}

}  // namespace mvkfl::rest::detail
