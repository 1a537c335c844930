// The stand-in's proxy texts, reached through its WinHTTP calls against a peer in this process
// on a loopback port: the proxy environment, a proxy list with its credentials and the request
// headers sent through it, a proxy's answer to CONNECT, and a downloaded auto-config script.
//
// Input: byte 0 chooses the case; the rest are fields separated by the byte 0x01.
// Oracles, from the texts that define them:
// - environment (README): an http URL takes http_proxy, an https URL https_proxy, each
//   all_proxy when its own is not set, without "scheme://" and a trailing "/"; no_proxy is not
//   read; read as a WinHTTP list ("http=a" serves http only, an item without "scheme=" both,
//   "scheme://" may follow "scheme=");
// - a proxy "user:password@host:port": Basic credentials (RFC 7617) of the percent-decoded
//   (RFC 3986 2.1) user information; the request line names the whole target (RFC 9112 3.2.2);
//   caller headers arrive as the lines given, and a block with a line break or NUL inside a line
//   is refused; a list without a proxy for the request's scheme is refused, never sent direct;
// - CONNECT (RFC 9110 9.3.6): any 2xx answer is a tunnel; another final answer is the response
//   of the request, with no body;
// - the script's answer: the list read from it by hand (pac_oracle.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <win32/winhttp.h>

#include "pac_oracle.h"

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }  // ASCII only

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// One connection on a loopback port: what arrives up to the end of its head is kept, then the
// answer is sent and the connection closed.
class Peer {
 public:
  explicit Peer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // What arrived; call after the exchange ended.
  const std::string& Received() const { return received_; }
  bool Connected() const { return connected_; }

 private:
  void Serve() {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0 || (wait.revents & POLLIN) == 0) return;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    connected_ = true;
    char buffer[65536];
    while (received_.find("\r\n\r\n") == std::string::npos && received_.size() < (1u << 20)) {
      pollfd in{conn, POLLIN, 0};
      if (::poll(&in, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    for (size_t at = 0; at < answer_.size();) {
      const ssize_t n = ::send(conn, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(conn, SHUT_WR);
    // Until the client is done, so that it never meets a reset.
    while (::recv(conn, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(conn);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::string received_;
  bool connected_ = false;
  std::thread thread_;
};

std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(data[i]);
  }
  return fields;
}

std::string Field(const std::vector<std::string>& fields, size_t i) { return i < fields.size() ? fields[i] : ""; }

// Only the bytes a proxy text of this case may hold: no list separator, no path or query, no
// line break; so that every address the list gives is the loopback peer's.
std::string Keep(const std::string& text, const std::string& refused) {
  std::string out;
  for (const char c : text)
    if (c > 0x20 && c < 0x7F && refused.find(c) == std::string::npos) out += c;
  return out;
}

bool SameAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A proxy's address without "scheme://" (a scheme as RFC 3986 3.1 writes it) and trailing
// slashes.
std::string Bare(std::string text) {
  const size_t scheme = text.find("://");
  bool isScheme = scheme != std::string::npos && scheme > 0 && std::isalpha(static_cast<unsigned char>(text[0])) != 0;
  for (size_t i = 0; isScheme && i < scheme; ++i) {
    const char ch = text[i];
    isScheme = std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '-' || ch == '.';
  }
  if (isScheme) text.erase(0, scheme + 3);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The proxy a WinHTTP list gives a request of the scheme, read as the list's rules say.
std::string ListProxy(const std::string& list, bool secure) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find_first_of("; ", at);
    if (end == std::string::npos) end = list.size();
    std::string item = Bare(list.substr(at, end - at));
    at = end + 1;
    const size_t equals = item.find('=');
    if (equals != std::string::npos) {
      const std::string qualifier = item.substr(0, equals);
      if (SameAscii(qualifier, "http") || SameAscii(qualifier, "https")) {
        if (!SameAscii(qualifier, secure ? "https" : "http")) continue;
        item = Bare(item.substr(equals + 1));
      }
    }
    if (!item.empty()) return item;
  }
  return {};
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::vector<std::string> HeadLines(const std::string& head) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// The proxy environment, as the system proxies.
void Environment(const std::vector<std::string>& fields) {
  static const char* const kNames[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  std::string values[4];
  for (int i = 0; i < 4; ++i) {
    // A value that itself reads as "http=..." would be a list item of its own: left out.
    values[i] = Keep(Field(fields, i), ";=");
    std::string upper = kNames[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ::unsetenv(upper.c_str());
    if (values[i].empty()) ::unsetenv(kNames[i]);
    else ::setenv(kNames[i], values[i].c_str(), 1);
  }
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) std::abort();
  const std::string list = Narrow(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) std::abort();  // no bypass list is read
  GlobalFree(info.lpszProxy);
  for (const bool secure : {false, true}) {
    const std::string own = values[secure ? 1 : 0].empty() ? values[2] : values[secure ? 1 : 0];
    // The value without its "scheme://", then read back as a list item, which may write one more.
    if (ListProxy(list, secure) != Bare(Bare(own))) std::abort();
  }
  if ((info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) == list.empty()) std::abort();
  for (const char* name : kNames) ::unsetenv(name);
}

// A request for http://origin.invalid/x through a proxy list that leads to the loopback peer.
void ThroughAProxy(const std::vector<std::string>& fields) {
  const std::string qualifier = Keep(Field(fields, 0), "; =/?#@:");
  const std::string scheme = Keep(Field(fields, 1), "; =/?#@:");
  const std::string user = Keep(Field(fields, 2), "; /?#");
  std::string block = Field(fields, 3);
  for (char& c : block)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';  // the block is ASCII text here
  const bool exactLength = !Field(fields, 4).empty();
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string item = peer.Authority();
  if (!user.empty()) item = user + "@" + item;
  if (!scheme.empty()) item = scheme + "://" + item;
  if (!qualifier.empty()) item = qualifier + "=" + item;
  const std::string list = item + std::string(std::min<size_t>(Field(fields, 5).size(), 3), '/');

  Handle session{WinHttpOpen(u"fuzz", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0)};
  if (session.h == nullptr) std::abort();
  std::u16string wideList = Wide(list);
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, wideList.data(), nullptr};
  const std::string expectedProxy = ListProxy(list, false);
  const bool anyProxy = !expectedProxy.empty() || !ListProxy(list, true).empty();
  if (WinHttpSetOption(session.h, WINHTTP_OPTION_PROXY, &info, sizeof(info)) != anyProxy) std::abort();
  if (!anyProxy) return;
  Handle connect{WinHttpConnect(session.h, u"origin.invalid", 80, 0)};
  Handle request{WinHttpOpenRequest(connect.h, u"GET", u"/x", nullptr, nullptr, nullptr, 0)};
  // A list without an http proxy gives no way for this request: never a direct one.
  if ((request.h != nullptr) != !expectedProxy.empty()) std::abort();
  if (request.h == nullptr) return;
  DWORD timeout = 10000;
  WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));

  // Lines end with CR LF; none may hold another break or (with a length given) a NUL.
  bool clean = true;
  std::vector<std::string> given;
  for (size_t at = 0; at <= block.size();) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) clean = false;
    if (!line.empty()) given.push_back(line);
    at = end + 2;
  }
  const bool hasNul = block.find('\0') != std::string::npos;
  const std::u16string wideBlock = Wide(block);
  const BOOL added = WinHttpAddRequestHeaders(request.h, wideBlock.c_str(),
                                              exactLength ? static_cast<DWORD>(wideBlock.size()) : static_cast<DWORD>(-1),
                                              WINHTTP_ADDREQ_FLAG_ADD);
  // Without a length the block ends at its first NUL.
  if (!exactLength && hasNul) return;
  if ((added != FALSE) != (clean || block.empty())) std::abort();
  if (!added) given.clear();
  if (!WinHttpSendRequest(request.h, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(request.h, nullptr))
    return;  // a header the peer could not take, say
  const std::vector<std::string> lines = HeadLines(peer.Received());
  if (lines.empty() || lines[0] != "GET http://origin.invalid/x HTTP/1.1") std::abort();
  for (const std::string& line : given)
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) std::abort();
  // Credentials: the user information before the address's last '@', percent-decoded, as Basic.
  const std::string bare = Bare(expectedProxy);
  const size_t at = bare.rfind('@');
  const std::string credentials = at == std::string::npos ? "" : PercentDecode(bare.substr(0, at));
  const std::string wanted = credentials.empty() ? "" : "Proxy-Authorization: Basic " + Base64(credentials);
  const bool given_auth = std::any_of(given.begin(), given.end(), [](const std::string& l) {
    return SameAscii(l.substr(0, std::min(l.find(':'), l.size())), "Proxy-Authorization");
  });
  if (!wanted.empty() && !given_auth && std::find(lines.begin(), lines.end(), wanted) == lines.end()) std::abort();
}

// The answer of a proxy to CONNECT, for a request to https://origin.invalid/.
void ConnectAnswer(const std::vector<std::string>& fields) {
  const std::string answer = Field(fields, 0);
  Peer peer(answer);
  Handle session{WinHttpOpen(u"fuzz", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0)};
  std::u16string proxy = Wide(peer.Authority());
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.data(), nullptr};
  if (!WinHttpSetOption(session.h, WINHTTP_OPTION_PROXY, &info, sizeof(info))) std::abort();
  const DWORD timeout = 10000;
  WinHttpSetOption(session.h, WINHTTP_OPTION_CONNECT_TIMEOUT, const_cast<DWORD*>(&timeout), sizeof(DWORD));
  WinHttpSetOption(session.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&timeout), sizeof(DWORD));
  Handle connect{WinHttpConnect(session.h, u"origin.invalid", 443, 0)};
  Handle request{WinHttpOpenRequest(connect.h, u"GET", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE)};
  if (request.h == nullptr) std::abort();
  if (!WinHttpSendRequest(request.h, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(request.h, nullptr))
    return;
  // Nothing but the proxy's own answer can have come back: there is no origin behind it.
  DWORD size = 0;
  WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size, nullptr);
  std::u16string text(size / sizeof(char16_t) + 1, u'\0');
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, text.data(), &size, nullptr)) std::abort();
  const std::string head = Narrow(text.c_str());
  const std::string status = head.substr(0, head.find("\r\n"));
  const int code = std::atoi(status.c_str() + std::min<size_t>(9, status.size()));
  // Its version and code as the proxy sent them, at the start of a line (the reason phrase may
  // hold bytes that are not ASCII, which the UTF-16 text carries otherwise).
  const std::string version = status.substr(0, 12);
  if (code < 300 || (answer.rfind(version, 0) != 0 && answer.find("\r\n" + version) == std::string::npos))
    std::abort();
  DWORD available = 1;
  if (WinHttpQueryDataAvailable(request.h, &available) && available != 0) std::abort();
}

// A script downloaded from the loopback peer that returns the answer given.
void Script(const std::vector<std::string>& fields) {
  std::string spaced;  // blanks kept between words: the field's 0x02 bytes become spaces
  for (const char c : Field(fields, 0)) {
    if (c == 0x02) spaced += ' ';
    else if (c > 0x20 && c < 0x7F && c != '\'' && c != '\\') spaced += c;
  }
  const std::string script = "function FindProxyForURL(url, host) { return '" + spaced + "'; }";
  const bool found = Field(fields, 1).empty();
  Peer peer(found ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) + "\r\n\r\n" + script
                  : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  Handle session{WinHttpOpen(u"fuzz PAC", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0)};
  const std::u16string scriptUrl = Wide("http://" + peer.Authority() + "/proxy.pac");
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = scriptUrl.c_str();
  WINHTTP_PROXY_INFO info{};
  const BOOL ok = WinHttpGetProxyForUrl(session.h, u"http://h/", &options, &info);
  const DWORD error = GetLastError();
  if (!found) {
    if (ok || error != ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT) std::abort();
    return;
  }
  const std::optional<std::string> expected = mvkfuzz::ExpectedPacList(spaced);
  if (!ok) {
    // Not takeable, or an evaluation that failed (a time bound on a loaded machine).
    if (expected && error != ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) std::abort();
    if (!expected && error != ERROR_NOT_SUPPORTED && error != ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) std::abort();
    return;
  }
  const std::string list = Narrow(info.lpszProxy);
  GlobalFree(info.lpszProxy);
  GlobalFree(info.lpszProxyBypass);
  if (!expected || list != *expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> fields = Fields(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Environment(fields); break;
    case 1: ThroughAProxy(fields); break;
    case 2: ConnectAnswer(fields); break;
    default: Script(fields); break;
  }
  return 0;
}
