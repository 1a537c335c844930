// System proxies from this machine's proxy environment, and proxy auto-configuration scripts
// evaluated by pacparser.
#include <win32/winhttp.h>


#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "wide_text.h"
#include "winhttp/handles.h"
#include "winhttp/libraries.h"
#include "winhttp/pac_answer.h"

namespace lib = win32::winhttp::lib;

namespace {

// Sets the thread's last error and yields FALSE, so a failing path can end in one return
// statement.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A zero-terminated UTF-16 copy that the caller releases with GlobalFree.
LPWSTR GlobalText(const std::string& text) {
  const std::u16string wide = win32::detail::WideText(text);
  // LPTR zeroes the block, so the extra unit is already the terminator and only the text itself is
  // copied.
  auto* out = static_cast<LPWSTR>(LocalAlloc(LPTR, (wide.size() + 1) * sizeof(char16_t)));
  if (out != nullptr) std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return out;
}

// Tries the name as given, then in upper case. A variable that is set but empty counts as unset,
// so the search goes on past it.
std::string Environment(const char* name) {
  for (const std::string& variant : {std::string(name), [&] {
         std::string upper(name);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()}) {
    const char* value = std::getenv(variant.c_str());
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// "http://user:pw@host:port/" stays "user:pw@host:port"; each piece of a ";" list alike.
std::string WithoutSchemeAndSlash(const std::string& value) {
  std::string out;
  std::stringstream pieces(value);
  std::string piece;
  bool first = true;
  while (std::getline(pieces, piece, ';')) {
    // The separator depends on the position of the piece, not on whether out is empty, so a piece
    // that comes out empty keeps its place.
    if (!first) out += ';';
    out += win32::winhttp::BareProxy(piece);
    first = false;
  }
  return out;
}

// Write callback for libcurl, which aborts the transfer when fewer bytes are reported than it
// offered. Returning 0 therefore stops a script that would pass 4 << 20 = 4194304 bytes.
size_t Collect(char* data, size_t size, size_t count, void* into) {
  auto* text = static_cast<std::string*>(into);
  constexpr size_t kMaxScript = 4 << 20;
  if (text->size() + size * count > kMaxScript) return 0;
  text->append(data, size * count);
  return size * count;
}

// The script itself, fetched directly (never through a proxy), TLS verified as every request.
DWORD DownloadScript(const std::string& url, std::string& script) {
  CURL* curl = lib::curl_init();
  if (curl == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  lib::curl_setopt(curl, CURLOPT_URL, url.c_str());
  lib::curl_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  lib::curl_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would affect the other threads of the
  // process.
  lib::curl_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Makes an HTTP status of 400 or above fail the transfer; otherwise the body of an error page
  // would be taken for the script.
  lib::curl_setopt(curl, CURLOPT_FAILONERROR, 1L);
  lib::curl_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  lib::curl_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  lib::curl_setopt(curl, CURLOPT_WRITEDATA, &script);
  win32::winhttp::TrustExtraCertificates(curl);
  const CURLcode rc = lib::curl_perform(curl);
  lib::curl_cleanup(curl);
  return rc == CURLE_OK ? ERROR_SUCCESS : ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
}

int QuietErrors(const char*, va_list) { return 0; }

// pacparser keeps one engine for the process: one evaluation at a time.
DWORD Evaluate(const std::string& script, const std::string& url, const std::string& host, std::string& answer) {
  static std::mutex engine;
  // Held from init to cleanup, so no other thread can replace the script between parsing and
  // evaluation.
  std::lock_guard lock(engine);
  const lib::PacApi* pac = lib::Pac();
  if (pac == nullptr) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  pac->set_error_printer(&QuietErrors);
  if (!pac->init()) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  DWORD code = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  if (pac->parse_pac_string(script.c_str())) {
    if (const char* found = pac->find_proxy(url.c_str(), host.c_str()); found != nullptr) {
      // Copied before cleanup tears the engine down.
      answer = found;
      code = ERROR_SUCCESS;
    }
  }
  // Needed after every successful init, also when parsing or evaluation failed, so the next call
  // starts with a fresh engine.
  pac->cleanup();
  return code;
}

}  // namespace

BOOL WINAPI WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  std::string proxy;
  // The first variable with a value wins, and no_proxy is read only when one was found.
  for (const char* name : {"https_proxy", "http_proxy", "all_proxy"})
    if (proxy = Environment(name); !proxy.empty()) break;
  if (!proxy.empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = GlobalText(WithoutSchemeAndSlash(proxy));
    if (const std::string bypass = Environment("no_proxy"); !bypass.empty()) info->lpszProxyBypass = GlobalText(bypass);
    if (info->lpszProxy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpGetProxyForUrl(HINTERNET hSession, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* options,
                                  WINHTTP_PROXY_INFO* info) {
  if (!win32::winhttp::IsSession(hSession)) return Fail(ERROR_INVALID_HANDLE);
  // The flags must equal WINHTTP_AUTOPROXY_CONFIG_URL exactly, so auto-detection is refused, alone
  // or combined with it.
  if (lpcwszUrl == nullptr || options == nullptr || info == nullptr ||
      options->dwFlags != WINHTTP_AUTOPROXY_CONFIG_URL || options->lpszAutoConfigUrl == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  const std::string url = win32::detail::NarrowText(lpcwszUrl);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A nonzero length with a null pointer asks for a pointer into the URL instead of a copy. That
  // text is not zero-terminated, so the returned length must be used with it.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(lpcwszUrl, 0, 0, &parts)) return FALSE;
  std::string host = win32::detail::NarrowText(std::u16string(parts.lpszHostName, parts.dwHostNameLength).c_str());
  // An IPv6 host loses its brackets for the script: "[::1]" has 5 characters, and substr(1, 3)
  // leaves "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  std::string script, answer;
  if (DWORD code = DownloadScript(win32::detail::NarrowText(options->lpszAutoConfigUrl), script)) return Fail(code);
  if (DWORD code = Evaluate(script, url, host, answer)) return Fail(code);
  // The caller's structure is written only from here on, so a failed download or evaluation leaves
  // it as it was. An answer with only DIRECT or SOCKS entries gives an empty list, which is a
  // success with no proxy.
  const std::string list = win32::winhttp::PacProxyList(answer);
  *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  if (!list.empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = GlobalText(list);
    if (info->lpszProxy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Must stay paired with the LocalAlloc in GlobalText.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }
