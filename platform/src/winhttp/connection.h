// One connection of one request: made by libcurl (name resolution, proxy tunnel, verified TLS),
// then bytes in and out over it, each wait bounded by a time-out and by the request's cancel
// descriptor.
#pragma once

#include <win32/base.h>
#include <win32/errors.h>

#include <atomic>
#include <memory>
#include <string>

namespace win32::winhttp {

struct Target {
  bool secure = false;
  std::string host;  // as named in the URL; IPv6 literals with or without brackets
  WORD port = 0;
  std::string proxy;  // host:port, empty for a direct connection
  std::string proxyCredentials;  // "user:password", decoded, for a tunnel's CONNECT
  std::string agent;  // User-Agent of a proxy CONNECT
  DWORD connectMs = 0;
};

class Connection {
 public:
  // cancelled is set before cancelFd is signalled, which happens only while waiting counts a
  // wait; all three outlive the connection.
  Connection(int cancelFd, const std::atomic<bool>& cancelled, std::atomic<int>& waiting);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Win32 codes: 0 or ERROR_WINHTTP_*.
  DWORD Open(const Target& target);
  DWORD SendAll(const char* data, size_t size, DWORD timeoutMs);
  // Waits for bytes; *got = 0 when the peer closed the connection.
  DWORD Receive(char* buffer, size_t capacity, DWORD timeoutMs, size_t* got);
  // When a proxy refused the tunnel with an answer of its own: that answer's head, framed to end
  // there ("Content-Length: 0"); empty otherwise.
  const std::string& RefusedTunnel() const { return refusedTunnel_; }

 private:
  DWORD Wait(short events, DWORD timeoutMs);

  void* curl_ = nullptr;
  int socket_ = -1;
  std::string connectHead_;  // the proxy's answer to CONNECT, as it came
  std::string refusedTunnel_;
  const int cancelFd_;
  const std::atomic<bool>& cancelled_;
  std::atomic<int>& waiting_;
  bool sent_ = false;  // bytes went out since the last receive: nothing can be waiting yet
  DWORD trustFailure_ = ERROR_SUCCESS;  // why this connection had no trust store
};

// The file named by MVK_EXTRA_CA_FILE whose certificates could not be read, the last time one
// could not (the text of MVK_ERROR_EXTRA_CA_UNREADABLE names it).
std::string UnreadableTrustFile();

}  // namespace win32::winhttp
