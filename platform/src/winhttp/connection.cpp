#include "winhttp/connection.h"

#include "winhttp/handles.h"
#include "winhttp/libraries.h"
#include "openssl.h"

#include <win32/winhttp.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <poll.h>

namespace win32::winhttp {

namespace {

// Trust added for tests: the certificates of MVK_EXTRA_CA_FILE join the system's.
CURLcode AddExtraTrust(CURL*, void* sslContext, void*) {
  const char* file = std::getenv("MVK_EXTRA_CA_FILE");
  if (file == nullptr || *file == '\0') return CURLE_OK;
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return ossl::X509_STORE_load_file(store, file) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The header lines of the proxy's answer to CONNECT, kept for when it refuses the tunnel.
size_t KeepHeader(char* data, size_t size, size_t count, void* head) {
  auto* text = static_cast<std::string*>(head);
  const size_t length = size * count;
  if (text->size() + length <= 65536) text->append(data, length);
  return length;
}

int CancelProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

DWORD FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    default:
      return ERROR_WINHTTP_CANNOT_CONNECT;
  }
}

// The last answer's status line and headers (curl passes every answer of the CONNECT exchange),
// without its framing: the body stayed with curl, so the head says there is none.
std::string RefusalHead(const std::string& received) {
  size_t start = received.rfind("HTTP/1.");
  if (start == std::string::npos) return {};
  std::string head;
  for (size_t at = start; at < received.size();) {
    const size_t end = std::min(received.find("\r\n", at), received.size());
    const std::string line = received.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length" || name == "transfer-encoding" || name == "content-encoding") continue;
    head += line + "\r\n";
  }
  return head + "Content-Length: 0\r\n\r\n";
}

}  // namespace

void TrustExtraCertificates(void* curl) {
  lib::curl_setopt(static_cast<CURL*>(curl), CURLOPT_SSL_CTX_FUNCTION, &AddExtraTrust);
}

Connection::Connection(int cancelFd, const std::atomic<bool>& cancelled) : cancelFd_(cancelFd), cancelled_(cancelled) {}

Connection::~Connection() {
  if (curl_ != nullptr) lib::curl_cleanup(curl_);
}

DWORD Connection::Open(const Target& target) {
  curl_ = lib::curl_init();
  if (curl_ == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Through a proxy, plain http goes to the proxy itself (the request line names the target);
  // https is tunnelled with CONNECT.
  const bool tunnel = target.secure && !target.proxy.empty();
  std::string url;
  if (!target.secure && !target.proxy.empty())
    url = "http://" + target.proxy + "/";
  else
    url = std::string(target.secure ? "https://" : "http://") + BracketedHost(target.host) + ":" +
          std::to_string(target.port) + "/";
  lib::curl_setopt(curl_, CURLOPT_URL, url.c_str());
  lib::curl_setopt(curl_, CURLOPT_CONNECT_ONLY, 1L);
  lib::curl_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // The proxy environment is WinHttpGetDefaultProxyConfiguration's business, not this one's.
  lib::curl_setopt(curl_, CURLOPT_PROXY, tunnel ? target.proxy.c_str() : "");
  if (tunnel) {
    lib::curl_setopt(curl_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    lib::curl_setopt(curl_, CURLOPT_USERAGENT, target.agent.c_str());
    lib::curl_setopt(curl_, CURLOPT_HEADERFUNCTION, &KeepHeader);
    lib::curl_setopt(curl_, CURLOPT_HEADERDATA, &connectHead_);
  }
  lib::curl_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib::curl_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  lib::curl_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  TrustExtraCertificates(curl_);
  lib::curl_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(target.connectMs));
  lib::curl_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  lib::curl_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CancelProgress);
  lib::curl_setopt(curl_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled_));
  if (DWORD code = FromCurl(lib::curl_perform(curl_))) {
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    long answer = 0;
    if (tunnel && lib::curl_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &answer) == CURLE_OK && answer >= 300)
      refusedTunnel_ = RefusalHead(connectHead_);
    return code;
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (lib::curl_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
    return ERROR_WINHTTP_CANNOT_CONNECT;
  socket_ = socket;
  return ERROR_SUCCESS;
}

DWORD Connection::Wait(short events, DWORD timeoutMs) {
  pollfd fds[2] = {{socket_, events, 0}, {cancelFd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, static_cast<int>(timeoutMs));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_WINHTTP_CONNECTION_ERROR;
    if (fds[1].revents != 0) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (n == 0) return ERROR_WINHTTP_TIMEOUT;
    return ERROR_SUCCESS;
  }
}

DWORD Connection::SendAll(const char* data, size_t size, DWORD timeoutMs) {
  while (size > 0) {
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    size_t sent = 0;
    const CURLcode rc = lib::curl_send(curl_, data, size, &sent);
    if (rc == CURLE_AGAIN) {
      if (DWORD code = Wait(POLLOUT, timeoutMs)) return code;
      continue;
    }
    if (rc != CURLE_OK) return ERROR_WINHTTP_CONNECTION_ERROR;
    data += sent;
    size -= sent;
  }
  return ERROR_SUCCESS;
}

DWORD Connection::Receive(char* buffer, size_t capacity, DWORD timeoutMs, size_t* got) {
  for (;;) {
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    // Asked before waiting: TLS may hold decrypted bytes that the socket no longer shows.
    const CURLcode rc = lib::curl_recv(curl_, buffer, capacity, got);
    if (rc == CURLE_AGAIN) {
      if (DWORD code = Wait(POLLIN, timeoutMs)) return code;
      continue;
    }
    if (rc != CURLE_OK) return ERROR_WINHTTP_CONNECTION_ERROR;
    return ERROR_SUCCESS;
  }
}

}  // namespace win32::winhttp
