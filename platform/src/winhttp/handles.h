// The objects behind WinHTTP handles and what the calls share.
#pragma once

#include <win32/handles.h>
#include <win32/winhttp.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_info.h"
#include "winhttp/connection.h"
#include "winhttp/response.h"

namespace win32::winhttp {

struct Options {
  DWORD connectMs = 60000;
  DWORD sendMs = 30000;
  DWORD receiveMs = 30000;
  bool decompress = false;
  std::string proxy;  // the named proxy (a session: the list given); empty: direct
};

class Session final : public HandleObject {
 public:
  std::string agent;
  Options options;
};

class Connect final : public HandleObject {
 public:
  std::shared_ptr<Session> session;
  std::string host;
  WORD port = 0;
};

class Request final : public HandleObject {
 public:
  Request();
  ~Request() override;
  // Wakes a call that blocks on this request; it returns ERROR_WINHTTP_OPERATION_CANCELLED.
  void Cancel() noexcept;

  std::shared_ptr<Connect> connect;
  std::string verb, object;
  bool secure = false;
  Options options;
  std::vector<std::string> headers;  // "Name: value" lines in the order added
  win32::detail::UniqueFd cancel;
  std::atomic<bool> cancelled{false};
  std::atomic<int> waiting{0};  // calls inside a wait on cancel
  std::unique_ptr<Connection> connection;
  std::unique_ptr<Response> response;
  enum class State { Open, Sent, Received, Failed } state = State::Open;
};

bool IsSession(HINTERNET handle);

// The proxy of a WinHTTP proxy list ("a:1;b:2", "http=a:1;https=b:2") for a request of the
// scheme, without "scheme://"; empty when the list has none for it (the request goes direct).
std::string ProxyFor(const std::string& list, bool secure);

// A proxy address without "scheme://" and without trailing "/".
std::string BareProxy(std::string proxy);

// An IPv6 literal in "[...]", as URLs and Host lines write it; other hosts unchanged.
std::string BracketedHost(const std::string& host);

// %XX sequences of a URL piece turned into their bytes; anything else kept as it is.
std::string PercentDecoded(std::string_view text);

// Lets a curl transfer trust MVK_EXTRA_CA_FILE besides the system's bundle; when trust cannot
// be had, *failure (when given) says why.
void TrustExtraCertificates(void* curl, DWORD* failure = nullptr);

}  // namespace win32::winhttp
