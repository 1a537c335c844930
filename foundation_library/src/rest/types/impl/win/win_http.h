// One HTTP exchange over WinHTTP, and the failure texts of the transport.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/options.h>
#include <mvkfl/rest/url.h>

#include <win32/winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "rest/types/proxy_address.h"

namespace mvkfl::rest::detail {

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveCompare>;

// Closes a WinHTTP handle when it goes.
class WinHttpHandle {
 public:
  WinHttpHandle() = default;
  explicit WinHttpHandle(HINTERNET handle) : handle_(handle) {}
  WinHttpHandle(WinHttpHandle&& other) noexcept : handle_(other.release()) {}
  WinHttpHandle& operator=(WinHttpHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~WinHttpHandle() { reset(); }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HINTERNET release() { return std::exchange(handle_, nullptr); }
  void reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_ = nullptr;
};

struct WinHttpResult {
  std::string rawHeaders;
  uint64_t bytes = 0;
  float elapsed = 0;
  std::string tlsProtocol;
  std::string cipherSuite;
};

// "<what>: WinSvcErr [<code>]" and, for a code other than 0, ": " and the system's text; the code
// is the calling thread's last error.
MVKFL_API std::string FormatWinHttpError(const std::string& what);

MVKFL_API WinHttpHandle OpenSession(const std::string& userAgent, const std::string& proxyText);
MVKFL_API WinHttpHandle OpenRequest(HINTERNET connection, int32_t method, const URL_COMPONENTS& components);
MVKFL_API std::u16string FormatHeaders(const HeaderMap& headers);

class MVKFL_API WinHttpRequest {
 public:
  WinHttpRequest(Url url, int32_t method, std::string userAgent, ProxyAddress proxy);
  ~WinHttpRequest();
  WinHttpRequest(const WinHttpRequest&) = delete;
  WinHttpRequest& operator=(const WinHttpRequest&) = delete;

  void SetConnectTimeout(int64_t seconds) { connectTimeout = seconds; }
  void SetRequestTimeout(int64_t seconds) { requestTimeout = seconds; }
  void SetMaxDownloadBytes(uint64_t bytes) { maxDownloadBytes = bytes; }
  // Entries whose key is already present keep their value.
  void AddHeaders(const HeaderMap& more);

  void Send(uint32_t totalLength);
  void Write(const std::string& data);
  // The body to `body`, or, when `direct` is given, appended to that text instead (read straight
  // into it, with room for the announced length made once).
  WinHttpResult Receive(std::ostream& body, std::string* direct = nullptr);

  // The streamed exchange: what has arrived since the last call, never waiting for more.
  void StartStreaming();
  std::string ReadAvailable();
  bool IsComplete() const;
  WinHttpResult GetResult();
  // From any thread: ends the exchange, so that no step of it stays blocked.
  void Abort();

 private:
  void WriteChunk(const std::string& data);
  void EndChunks();
  std::string ReadChunk();
  // The next piece straight into out's end; its size, 0 at the end of the body.
  size_t ReadInto(std::string& out);
  std::string GetRawHeaders();
  float Elapsed() const;
  std::optional<uint64_t> QueryContentLength();
  void ReadStream();

  Url url;
  int32_t method;
  std::string userAgent;
  ProxyAddress proxy;
  HeaderMap headers;
  int64_t connectTimeout = 0;
  int64_t requestTimeout = 0;
  uint64_t maxDownloadBytes = 0;
  std::chrono::steady_clock::time_point startTime;
  WinHttpHandle sessionHandle;
  WinHttpHandle connectionHandle;
  std::atomic<HINTERNET> requestHandle{nullptr};
  bool chunked = false;
  std::optional<uint64_t> contentLength;
  uint64_t bytesReceived = 0;
  bool coded = false;  // the streamed body has a content coding

  // The streamed exchange's reader: it waits on the transport so that ReadAvailable never does.
  struct Stream {
    std::mutex mutex;
    std::string arrived;
    bool ended = false;
    std::string failure;  // what the reader saw go wrong
  };
  std::shared_ptr<Stream> stream;
  std::thread reader;
};

}  // namespace mvkfl::rest::detail
