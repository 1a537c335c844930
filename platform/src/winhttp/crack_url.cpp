// WinHttpCrackUrl: scheme://[user[:password]@]host[:port][/path][?extra], pointers into the text.
#include <win32/winhttp.h>

#include <string_view>

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Only text is folded to lower case, so word must already be lower case: "HTTP" matches "http".
bool SameAscii(std::u16string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(word[i])) return false;
  }
  return true;
}

// Fills one component: a pointer into the text and its length, when the caller asked for it.
void Put(LPWSTR* pointer, DWORD* length, const char16_t* start, size_t size) {
  // A component is skipped only when its length is 0 and its pointer is null; a nonzero length
  // with a null pointer asks for it.
  if (*length == 0 && *pointer == nullptr) return;
  *pointer = const_cast<LPWSTR>(start);
  *length = static_cast<DWORD>(size);
}

}  // namespace

BOOL WINAPI WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTS c) {
  if (pwszUrl == nullptr || c == nullptr || c->dwStructSize != sizeof(URL_COMPONENTS) || dwFlags != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  // Copying out is not offered: every component asked for points into the text.
  const auto copies = [](LPWSTR p, DWORD n) { return p != nullptr && n != 0; };
  if (copies(c->lpszScheme, c->dwSchemeLength) || copies(c->lpszHostName, c->dwHostNameLength) ||
      copies(c->lpszUserName, c->dwUserNameLength) || copies(c->lpszPassword, c->dwPasswordLength) ||
      copies(c->lpszUrlPath, c->dwUrlPathLength) || copies(c->lpszExtraInfo, c->dwExtraInfoLength))
    return Fail(ERROR_INVALID_PARAMETER);
  size_t size = dwUrlLength;
  // A length of 0 means the text is null-terminated; any other length is taken as given.
  if (size == 0)
    for (; pwszUrl[size] != u'\0'; ++size) {
    }
  const std::u16string_view url(pwszUrl, size);
  const size_t colon = url.find(u':');
  // The first colon ends the scheme, so "host:80/" is refused here with "host" as its scheme.
  if (colon == std::u16string_view::npos || colon == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::u16string_view scheme = url.substr(0, colon);
  INTERNET_SCHEME number = 0;
  INTERNET_PORT defaultPort = 0;
  if (SameAscii(scheme, "http")) {
    number = INTERNET_SCHEME_HTTP;
    defaultPort = INTERNET_DEFAULT_HTTP_PORT;
  } else if (SameAscii(scheme, "https")) {
    number = INTERNET_SCHEME_HTTPS;
    defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  // A colon at the very end is fine for substr, which then yields an empty view that fails the
  // comparison.
  if (url.substr(colon + 1, 2) != u"//") return Fail(ERROR_WINHTTP_INVALID_URL);
  const size_t authorityStart = colon + 3;
  // Without a delimiter find_first_of returns npos, and min turns that into the end of the text.
  const size_t authorityEnd = std::min(url.find_first_of(u"/?#", authorityStart), url.size());
  std::u16string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  size_t hostStart = authorityStart;
  std::u16string_view user, password;
  // The last @ divides user information from host, so "a@b@h" has user "a@b" and host "h".
  if (const size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) {
    const std::u16string_view info = authority.substr(0, at);
    const size_t split = info.find(u':');
    // The first colon splits the information: "u:p:q" gives user "u" and password "p:q". Without a
    // colon, npos makes the whole of it the user.
    user = info.substr(0, split);
    if (split != std::u16string_view::npos) password = info.substr(split + 1);
    hostStart += at + 1;
    authority = authority.substr(at + 1);
  }
  // An IPv6 literal keeps its brackets; the port follows the closing one.
  size_t portColon = std::u16string_view::npos;
  if (!authority.empty() && authority.front() == u'[') {
    // In "[::1]:8443" the bracket closes at 4 and the port colon is at 5; searching for the first
    // colon would cut the address apart.
    const size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != u':') return Fail(ERROR_WINHTTP_INVALID_URL);
      portColon = close + 1;
    }
  } else {
    portColon = authority.find(u':');
  }
  const std::u16string_view host = authority.substr(0, portColon);
  if (host.empty()) return Fail(ERROR_WINHTTP_INVALID_URL);
  INTERNET_PORT port = defaultPort;
  if (portColon != std::u16string_view::npos) {
    const std::u16string_view digits = authority.substr(portColon + 1);
    // Five digits keep value at 99999 or less, so it cannot overflow before the range check. "h:"
    // is refused, while "h:00080" gives port 80.
    if (digits.empty() || digits.size() > 5) return Fail(ERROR_WINHTTP_INVALID_URL);
    DWORD value = 0;
    for (char16_t d : digits) {
      if (d < u'0' || d > u'9') return Fail(ERROR_WINHTTP_INVALID_URL);
      value = value * 10 + static_cast<DWORD>(d - u'0');
    }
    if (value == 0 || value > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
    port = static_cast<INTERNET_PORT>(value);
  }
  // A fragment stays in the extra part, since it starts at the first ? or #. Without either, the
  // extra part is empty and points at the end of the text.
  const size_t extraStart = std::min(url.find_first_of(u"?#", authorityEnd), url.size());
  Put(&c->lpszScheme, &c->dwSchemeLength, url.data(), scheme.size());
  c->nScheme = number;
  Put(&c->lpszHostName, &c->dwHostNameLength, url.data() + hostStart, host.size());
  c->nPort = port;
  // An absent user or password may have a null data pointer, so it is reported as length 0 at the
  // start of the authority.
  Put(&c->lpszUserName, &c->dwUserNameLength, user.empty() ? url.data() + authorityStart : user.data(), user.size());
  Put(&c->lpszPassword, &c->dwPasswordLength, password.empty() ? url.data() + authorityStart : password.data(),
      password.size());
  Put(&c->lpszUrlPath, &c->dwUrlPathLength, url.data() + authorityEnd, extraStart - authorityEnd);
  Put(&c->lpszExtraInfo, &c->dwExtraInfoLength, url.data() + extraStart, url.size() - extraStart);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
