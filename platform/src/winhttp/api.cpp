// The WinHTTP entry points: handles, options, and one HTTP/1.1 exchange per request handle.
#include <win32/winhttp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#include <string_view>
#include <sys/eventfd.h>
#include <unistd.h>

#include "wide_text.h"
#include "winhttp/handles.h"

namespace win32::winhttp {

namespace {

// Cancel descriptors of finished requests, kept for later ones: a request then costs neither an
// eventfd nor its close.
struct CancelPool {
  std::mutex lock;
  std::vector<int> free;
};

// Never destroyed: a request may end after static destruction began.
CancelPool& Pool() {
  static CancelPool* const pool = new CancelPool;
  return *pool;
}

int TakeCancelFd() {
  {
    CancelPool& pool = Pool();
    std::lock_guard guard(pool.lock);
    if (!pool.free.empty()) {
      const int fd = pool.free.back();
      pool.free.pop_back();
      return fd;
    }
  }
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

}  // namespace

Request::Request() : cancel(TakeCancelFd()) {}

Request::~Request() {
  // The connection, which polls the descriptor, goes first; a descriptor that was signalled is
  // drained before another request takes it.
  connection.reset();
  if (!cancel) return;
  uint64_t count = 0;
  (void)!::read(cancel.get(), &count, sizeof(count));
  CancelPool& pool = Pool();
  std::lock_guard guard(pool.lock);
  if (pool.free.size() < 64) pool.free.push_back(cancel.release());
}

void Request::Cancel() noexcept {
  cancelled = true;
  // Only a call that waits needs waking (a request closed when done has none).
  if (waiting.load() > 0) {
    const uint64_t one = 1;
    (void)!::write(cancel.get(), &one, sizeof(one));
  }
}

std::string BareProxy(std::string proxy) {
  // Only a scheme (RFC 3986: a letter, then letters, digits, "+", "-", ".") before "://" goes.
  const size_t scheme = proxy.find("://");
  const auto schemeChar = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '-' || ch == '.';
  };
  if (scheme != std::string::npos && scheme > 0 && std::isalpha(static_cast<unsigned char>(proxy[0])) != 0 &&
      std::all_of(proxy.begin(), proxy.begin() + static_cast<std::ptrdiff_t>(scheme), schemeChar))
    proxy.erase(0, scheme + 3);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return proxy;
}

// An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]". Names, IPv4
// addresses and bracketed text come back unchanged; an empty host never reaches front(), as it
// holds no colon.
std::string BracketedHost(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

std::string PercentDecoded(std::string_view text) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto value = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsSession(HINTERNET handle) {
  return find_handle_as<Session>(static_cast<HANDLE>(handle)) != nullptr;
}

}  // namespace win32::winhttp

namespace {

using namespace win32::winhttp;
using win32::detail::NarrowText;
using win32::detail::WideText;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

HINTERNET FailHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// Tells two failures apart: a live handle of another kind gives the wrong-type error, an unknown
// one the invalid-handle error. The returned shared pointer keeps the object alive for the whole
// call, even if another thread closes the handle meanwhile.
template <typename T>
std::shared_ptr<T> Find(HINTERNET handle) {
  auto object = win32::find_handle_as<T>(static_cast<HANDLE>(handle));
  if (!object)
    SetLastError(win32::find_handle(static_cast<HANDLE>(handle)) ? ERROR_WINHTTP_INCORRECT_HANDLE_TYPE
                                                                 : ERROR_INVALID_HANDLE);
  return object;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: tolower is undefined for negative values other than EOF, which a
           // plain char can hold for non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A line without a colon counts as a name as a whole.
std::string_view NameOf(std::string_view line) { return line.substr(0, std::min(line.find(':'), line.size())); }

// Returns the first match as a pointer into the vector, so it is valid only until the vector
// changes.
const std::string* FindHeader(const std::vector<std::string>& lines, std::string_view name) {
  for (const auto& line : lines)
    if (SameName(NameOf(line), name)) return &line;
  return nullptr;
}

// The lines of a CRLF block; false when a line holds another line break or a NUL, so that no
// text can add a header that its caller did not mean to add.
bool SplitHeaders(std::string_view block, std::vector<std::string>& lines) {
  // Lines are gathered here first and appended only once the whole block has passed, so a refused
  // block leaves the request's headers untouched.
  std::vector<std::string> found;
  while (!block.empty()) {
    const size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    // The explicit length 3 makes the NUL part of the searched set. As the line was cut at the
    // first CRLF pair, a CR or LF still inside it stands alone.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    // Empty lines are skipped, so "A: 1\r\nB: 2\r\n" gives two lines and a blank line cannot end
    // the header block early.
    if (!line.empty()) found.emplace_back(line);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 2);
  }
  lines.insert(lines.end(), found.begin(), found.end());
  return true;
}

// The block as given; nothing when a length was given and the block holds a NUL, which would
// otherwise cut it short and drop every header after it.
std::optional<std::string> BlockText(LPCWSTR text, DWORD length) {
  if (text == nullptr) return std::string();
  if (length == static_cast<DWORD>(-1)) return NarrowText(text);
  const std::u16string block(text, length);
  if (block.find(u'\0') != std::u16string::npos) return std::nullopt;
  return NarrowText(block.c_str());
}

bool BreaksLines(const std::string& text) { return text.find_first_of(std::string_view("\r\n", 2)) != std::string::npos; }

}  // namespace

namespace win32::winhttp {

std::string ProxyFor(const std::string& list, bool secure) {
  // Items are separated by ";" or blanks; "http=a:1" serves http requests only, "https=b:2"
  // https ones, an item without such a prefix both; "scheme://" may stand before the address,
  // also after such a prefix ("http=http://a:1").
  const std::string_view scheme = secure ? "https" : "http";
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find_first_of("; ", at), list.size());
    std::string item = BareProxy(list.substr(at, end - at));
    at = end + 1;
    if (const size_t equals = item.find('='); equals != std::string::npos) {
      const std::string_view qualifier = std::string_view(item).substr(0, equals);
      if (SameName(qualifier, "http") || SameName(qualifier, "https")) {
        if (!SameName(qualifier, scheme)) continue;
        item = BareProxy(item.substr(equals + 1));
      }
    }
    if (!item.empty()) return item;
  }
  return {};
}

}  // namespace win32::winhttp

namespace {

// A proxy written "user:password@host:port" is read once, at its last '@': the credentials
// ("user:password", percent-decoded as in a URL) go to the address after it and nowhere else.
struct ProxyParts {
  std::string address;
  std::string credentials;
};

ProxyParts SplitProxy(const std::string& proxy) {
  const size_t at = proxy.rfind('@');
  if (at == std::string::npos) return {proxy, {}};
  return {proxy.substr(at + 1), PercentDecoded(std::string_view(proxy).substr(0, at))};
}

std::string Base64(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) |
                       (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0) |
                       (i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A body framed in chunks by the caller: chunked is the last coding of the list.
// A body framed in chunks by the caller: chunked is the last coding of the list.
bool IsChunked(const std::vector<std::string>& lines) {
  const std::string* line = FindHeader(lines, "Transfer-Encoding");
  if (line == nullptr) return false;
  const std::vector<std::string> codings = ListItems(std::string_view(*line).substr(std::min(line->find(':') + 1, line->size())));
  return !codings.empty() && codings.back() == "chunked";
}

}  // namespace

HINTERNET WINAPI WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW, LPCWSTR, DWORD dwFlags) {
  if (dwFlags != 0) return FailHandle(ERROR_INVALID_PARAMETER);  // blocking sessions only
  auto session = std::make_shared<Session>();
  session->agent = NarrowText(pszAgentW);
  // The agent becomes a header line of every request: it may not add another.
  if (BreaksLines(session->agent)) return FailHandle(ERROR_INVALID_PARAMETER);
  if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    if (pszProxyW == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    session->options.proxy = NarrowText(pszProxyW);
    if (ProxyFor(session->options.proxy, false).empty() && ProxyFor(session->options.proxy, true).empty())
      return FailHandle(ERROR_INVALID_PARAMETER);
  } else if (dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  SetLastError(ERROR_SUCCESS);
  return win32::insert_handle(std::move(session));
}

HINTERNET WINAPI WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort, DWORD) {
  auto session = Find<Session>(hSession);
  if (!session) return nullptr;
  if (pswzServerName == nullptr || *pswzServerName == u'\0') return FailHandle(ERROR_WINHTTP_INVALID_URL);
  auto connect = std::make_shared<Connect>();
  // Each object holds its parent by shared pointer, request to connect to session, so the handles
  // may be closed in any order.
  connect->session = session;
  connect->host = NarrowText(pswzServerName);
  // Addresses are stored without brackets; BracketedHost puts them back for the Host header. The
  // size test leaves a bare "[]" alone.
  if (connect->host.size() > 2 && connect->host.front() == '[' && connect->host.back() == ']')
    connect->host = connect->host.substr(1, connect->host.size() - 2);
  connect->port = nServerPort;
  SetLastError(ERROR_SUCCESS);
  return win32::insert_handle(std::move(connect));
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName, LPCWSTR pwszVersion,
                                    LPCWSTR, LPCWSTR*, DWORD dwFlags) {
  auto connect = Find<Connect>(hConnect);
  if (!connect) return nullptr;
  if ((dwFlags & ~WINHTTP_FLAG_SECURE) != 0) return FailHandle(ERROR_INVALID_PARAMETER);
  if (pwszVersion != nullptr && NarrowText(pwszVersion) != "HTTP/1.1") return FailHandle(ERROR_INVALID_PARAMETER);
  auto request = std::make_shared<Request>();
  if (!request->cancel) return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  request->connect = connect;
  request->verb = pwszVerb != nullptr ? NarrowText(pwszVerb) : "GET";
  request->object = pwszObjectName != nullptr ? NarrowText(pwszObjectName) : "";
  // A request target is never empty and never holds a blank or a line break.
  if (request->object.empty() || request->object.front() != '/') request->object.insert(0, "/");
  if (request->verb.empty() || request->verb.find_first_of(" \r\n") != std::string::npos ||
      request->object.find_first_of(" \r\n") != std::string::npos)
    return FailHandle(ERROR_WINHTTP_INVALID_URL);
  request->secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
  request->options = connect->session->options;
  if (!request->options.proxy.empty()) {
    // A list without a proxy for this scheme does not make the request go direct.
    request->options.proxy = ProxyFor(request->options.proxy, request->secure);
    if (request->options.proxy.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
  }
  SetLastError(ERROR_SUCCESS);
  return win32::insert_handle(std::move(request));
}

BOOL WINAPI WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
  Options* options = nullptr;
  const auto request = win32::find_handle_as<Request>(static_cast<HANDLE>(hInternet));
  if (auto session = win32::find_handle_as<Session>(static_cast<HANDLE>(hInternet)))
    options = &session->options;
  else if (request)
    options = &request->options;
  else
    return Fail(win32::find_handle(static_cast<HANDLE>(hInternet)) ? ERROR_WINHTTP_INCORRECT_HANDLE_TYPE
                                                                   : ERROR_INVALID_HANDLE);
  if (lpBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwOption) {
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
    case WINHTTP_OPTION_SEND_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
    case WINHTTP_OPTION_DECOMPRESSION: {
      if (dwBufferLength != sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      DWORD value;
      std::memcpy(&value, lpBuffer, sizeof(value));
      if (dwOption == WINHTTP_OPTION_CONNECT_TIMEOUT) options->connectMs = value;
      if (dwOption == WINHTTP_OPTION_SEND_TIMEOUT) options->sendMs = value;
      if (dwOption == WINHTTP_OPTION_RECEIVE_TIMEOUT) options->receiveMs = value;
      if (dwOption == WINHTTP_OPTION_DECOMPRESSION)
        options->decompress = (value & (WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE)) != 0;
      break;
    }
    case WINHTTP_OPTION_PROXY: {
      if (dwBufferLength < sizeof(WINHTTP_PROXY_INFO)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(lpBuffer);
      if (info->dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
        options->proxy.clear();
      } else if (info->dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info->lpszProxy != nullptr) {
        const std::string list = NarrowText(info->lpszProxy);
        if (ProxyFor(list, false).empty() && ProxyFor(list, true).empty()) return Fail(ERROR_INVALID_PARAMETER);
        // A session keeps the list, for each request to take its scheme's proxy from.
        options->proxy = request ? ProxyFor(list, request->secure) : list;
        if (options->proxy.empty()) return Fail(ERROR_INVALID_PARAMETER);
      } else {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      break;
    }
    default:
      return Fail(ERROR_WINHTTP_INVALID_OPTION);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                     DWORD dwModifiers) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  if (lpszHeaders == nullptr || (dwModifiers & ~WINHTTP_ADDREQ_FLAG_ADD) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (request->state != Request::State::Open) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const auto block = BlockText(lpszHeaders, dwHeadersLength);
  if (!block || !SplitHeaders(*block, request->headers)) return Fail(ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                               DWORD dwOptionalLength, DWORD dwTotalLength, DWORD_PTR) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::Open) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (lpszHeaders != nullptr) {
    const auto block = BlockText(lpszHeaders, dwHeadersLength);
    if (!block || !SplitHeaders(*block, request->headers)) return Fail(ERROR_INVALID_PARAMETER);
  }
  const Connect& connect = *request->connect;
  const bool viaProxy = !request->options.proxy.empty();
  const ProxyParts proxy = SplitProxy(request->options.proxy);
  const WORD defaultPort = request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  const std::string host = BracketedHost(connect.host) + (connect.port != defaultPort ? ":" + std::to_string(connect.port) : "");

  // Plain http through a proxy names the whole target; everything else names the path.
  std::string head = request->verb + " " +
                     (viaProxy && !request->secure ? "http://" + host + request->object : request->object) +
                     " HTTP/1.1\r\n";
  const auto& lines = request->headers;
  auto add = [&](std::string_view name, const std::string& value) {
    if (FindHeader(lines, name) == nullptr) head.append(name).append(": ").append(value).append("\r\n");
  };
  add("Host", host);
  if (!connect.session->agent.empty()) add("User-Agent", connect.session->agent);
  for (const auto& line : lines) head.append(line).append("\r\n");
  if (request->options.decompress) add("Accept-Encoding", "gzip, deflate");
  // Plain http goes to the proxy itself, which wants its credentials on the request; a tunnel
  // gives them on its CONNECT.
  if (viaProxy && !request->secure && !proxy.credentials.empty())
    add("Proxy-Authorization", "Basic " + Base64(proxy.credentials));
  if (!IsChunked(lines) && (dwTotalLength > 0 || (request->verb != "GET" && request->verb != "HEAD")))
    add("Content-Length", std::to_string(dwTotalLength));
  head += "\r\n";

  request->connection = std::make_unique<Connection>(request->cancel.get(), request->cancelled, request->waiting);
  Target target{request->secure,
                connect.host,
                connect.port,
                proxy.address,
                request->secure ? proxy.credentials : std::string(),
                connect.session->agent,
                request->options.connectMs};
  DWORD code = request->connection->Open(target);
  if (code != ERROR_SUCCESS && !request->connection->RefusedTunnel().empty()) {
    // The proxy answered the CONNECT itself (a 407 asking for credentials, say): that answer is
    // the response of this request.
    request->state = Request::State::Sent;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (code == ERROR_SUCCESS) code = request->connection->SendAll(head.data(), head.size(), request->options.sendMs);
  if (code == ERROR_SUCCESS && lpOptional != nullptr && dwOptionalLength > 0)
    code = request->connection->SendAll(static_cast<const char*>(lpOptional), dwOptionalLength,
                                        request->options.sendMs);
  if (code != ERROR_SUCCESS) {
    request->state = Request::State::Failed;
    return Fail(code);
  }
  request->state = Request::State::Sent;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Sends further body bytes as they are, so a caller that uses chunked encoding writes the chunk
// sizes and the final chunk itself. It may be called repeatedly until WinHttpReceiveResponse
// succeeds or something fails.
BOOL WINAPI WinHttpWriteData(HINTERNET hRequest, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                             LPDWORD lpdwNumberOfBytesWritten) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  if (lpBuffer == nullptr && dwNumberOfBytesToWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
  if (request->state != Request::State::Sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Zeroed before sending; a failed call reports 0 even if some of the bytes had already left.
  if (lpdwNumberOfBytesWritten != nullptr) *lpdwNumberOfBytesWritten = 0;
  if (DWORD code = request->connection->SendAll(static_cast<const char*>(lpBuffer), dwNumberOfBytesToWrite,
                                                request->options.sendMs)) {
    request->state = Request::State::Failed;
    return Fail(code);
  }
  if (lpdwNumberOfBytesWritten != nullptr) *lpdwNumberOfBytesWritten = dwNumberOfBytesToWrite;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET hRequest, LPVOID) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::Sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  Connection* connection = request->connection.get();
  if (!connection->RefusedTunnel().empty()) {
    // The proxy's own answer to the CONNECT, read from what it sent, then the end.
    auto answer = std::make_shared<std::string>(connection->RefusedTunnel());
    request->response = std::make_unique<Response>(
        [answer](char* buffer, size_t capacity, DWORD, size_t* got) {
          *got = std::min(capacity, answer->size());
          std::memcpy(buffer, answer->data(), *got);
          answer->erase(0, *got);
          return static_cast<DWORD>(ERROR_SUCCESS);
        },
        false, false);
  } else {
    request->response = std::make_unique<Response>(
        [connection](char* buffer, size_t capacity, DWORD timeoutMs, size_t* got) {
          return connection->Receive(buffer, capacity, timeoutMs, got);
        },
        request->options.decompress, request->verb == "HEAD");
  }
  if (DWORD code = request->response->ReadHead(request->options.receiveMs)) {
    request->state = Request::State::Failed;
    return Fail(code);
  }
  request->state = Request::State::Received;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                                LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::Received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Only whole-response queries are answered; lookup by name or by index is refused.
  if (lpdwBufferLength == nullptr || pwszName != nullptr || lpdwIndex != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const Response& response = *request->response;
  // The level must match exactly, number flag included; a content length asked for as text ends in
  // the invalid-parameter error at the bottom.
  if (dwInfoLevel == (WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER)) {
    if (!response.ContentLength()) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    // A length beyond 32 bits cannot be given as the number asked for.
    if (*response.ContentLength() > 0xFFFFFFFFu) return Fail(ERROR_INVALID_DATA);
    if (*lpdwBufferLength < sizeof(DWORD) || lpBuffer == nullptr) {
      *lpdwBufferLength = sizeof(DWORD);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const DWORD value = static_cast<DWORD>(*response.ContentLength());
    std::memcpy(lpBuffer, &value, sizeof(value));
    *lpdwBufferLength = sizeof(value);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (dwInfoLevel == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
    const std::u16string text = WideText(response.RawHeaders());
    // Sizes here are in bytes, not characters. The needed size includes the NUL and the reported
    // one does not: a text of 10 units needs 22 bytes and reports 20.
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    if (lpBuffer == nullptr || *lpdwBufferLength < needed) {
      *lpdwBufferLength = needed;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, text.c_str(), needed);
    *lpdwBufferLength = needed - sizeof(char16_t);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

// May block for up to the request's receive timeout while the response looks for body data. The
// count is capped at what a DWORD can hold.
BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::Received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  size_t count = 0;
  if (DWORD code = request->response->Available(request->options.receiveMs, &count)) return Fail(code);
  if (lpdwNumberOfBytesAvailable != nullptr)
    *lpdwNumberOfBytesAvailable = static_cast<DWORD>(std::min<size_t>(count, 0xFFFFFFFFu));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                            LPDWORD lpdwNumberOfBytesRead) {
  auto request = Find<Request>(hRequest);
  if (!request) return FALSE;
  // A null buffer is allowed only when no bytes are asked for. The byte count is required and is
  // zeroed before the state check, so later failures report 0.
  if (lpdwNumberOfBytesRead == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToRead > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  *lpdwNumberOfBytesRead = 0;
  if (request->state != Request::State::Received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  size_t count = 0;
  // Available runs first so that Take finds data ready. A read can return fewer bytes than asked
  // for, so callers go by the reported count.
  if (DWORD code = request->response->Available(request->options.receiveMs, &count)) return Fail(code);
  *lpdwNumberOfBytesRead =
      static_cast<DWORD>(request->response->Take(static_cast<char*>(lpBuffer), dwNumberOfBytesToRead));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpCloseHandle(HINTERNET hInternet) {
  // The filter limits removal to the three WinHTTP kinds. An event or token handle passed here by
  // mistake stays open, and the call fails.
  auto object = win32::remove_handle(static_cast<HANDLE>(hInternet), [](const win32::HandleObject& o) {
    return dynamic_cast<const Session*>(&o) != nullptr || dynamic_cast<const Connect*>(&o) != nullptr ||
           dynamic_cast<const Request*>(&o) != nullptr;
  });
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  // Cancelled after its removal from the table, so no new call can find the request, while one in
  // progress keeps it alive through its own shared pointer and gets the signal. Closing a session
  // or connect handle cancels nothing.
  if (auto* request = dynamic_cast<Request*>(object.get())) request->Cancel();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
