#include "winhttp/connection.h"

#include "winhttp/handles.h"
#include "winhttp/libraries.h"
#include "openssl.h"

#include <win32/winhttp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32::winhttp {

namespace {

// The certificates every connection trusts: the system's bundle and those of MVK_EXTRA_CA_FILE,
// read once per process into one store that every TLS context shares (reading the bundle costs
// tens of milliseconds of processor time).
struct TrustStore {
  X509_STORE* store = nullptr;
  DWORD failure = ERROR_SUCCESS;  // why there is none
};

// The PEM certificates of one open file into the store; false when it holds none.
bool AddCertificates(X509_STORE* store, int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > (64u << 20)) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  BIO* bio = ossl::BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return false;
  int added = 0;
  while (X509* certificate = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += ossl::X509_STORE_add_cert(store, certificate) == 1;
    ossl::X509_free(certificate);
  }
  ossl::BIO_free(bio);
  return added > 0;
}

// One store per value of MVK_EXTRA_CA_FILE seen (a process normally sees one), each read once
// it has been read well; a failed read is not kept, so a later request reads again.
struct TrustStores {
  std::mutex lock;
  std::map<std::string, X509_STORE*> stores;
  std::string systemBundle;
  std::string unreadable;  // the file of the last added trust that could not be read
  // Made after OpenSSL started, so released before it cleans up at exit.
  ~TrustStores() {
    for (auto& entry : stores) ossl::X509_STORE_free(entry.second);
  }
};

TrustStores& AllStores() {
  static TrustStores all;
  return all;
}

TrustStore Trust(const char* bundle) {
  TrustStores& all = AllStores();
  const char* setting = std::getenv("MVK_EXTRA_CA_FILE");
  const std::string extra = setting != nullptr ? setting : "";
  std::lock_guard guard(all.lock);
  if (bundle != nullptr && all.systemBundle.empty()) all.systemBundle = bundle;
  if (const auto found = all.stores.find(extra); found != all.stores.end()) return {found->second, ERROR_SUCCESS};
  X509_STORE* store = ossl::X509_STORE_new();
  if (store == nullptr || (!all.systemBundle.empty() && ossl::X509_STORE_load_file(store, all.systemBundle.c_str()) != 1)) {
    if (store != nullptr) ossl::X509_STORE_free(store);
    return {nullptr, ERROR_WINHTTP_SECURE_FAILURE};
  }
  if (!extra.empty()) {
    // Trust that a root process takes from a file must be root's alone: a file another user owns
    // or may write would let that user vouch for any server.
    const int fd = ::open(extra.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool link = fd < 0 && errno == ELOOP;
    struct stat st {};
    const bool owned = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (::geteuid() != 0 || (st.st_uid == 0 && (st.st_mode & 022) == 0));
    const bool loaded = owned && AddCertificates(store, fd);
    if (fd >= 0) ::close(fd);
    if (!loaded) {
      ossl::X509_STORE_free(store);
      const bool refused = ::geteuid() == 0 && (fd < 0 ? link : !owned);
      if (refused) return {nullptr, MVK_ERROR_EXTRA_CA_REFUSED};
      all.unreadable = extra;
      return {nullptr, MVK_ERROR_EXTRA_CA_UNREADABLE};
    }
  }
  all.stores.emplace(extra, store);
  return {store, ERROR_SUCCESS};
}

// Called by curl for each TLS context; data is where the connection keeps why trust failed.
CURLcode ShareTrust(CURL*, void* sslContext, void* failure) {
  const TrustStore trust = Trust(nullptr);
  if (failure != nullptr) *static_cast<DWORD*>(failure) = trust.failure;
  if (trust.store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  ossl::SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), trust.store);  // shared, counted
  return CURLE_OK;
}

// The header lines of the proxy's answer to CONNECT, kept for when it refuses the tunnel.
size_t KeepHeader(char* data, size_t size, size_t count, void* head) {
  auto* text = static_cast<std::string*>(head);
  const size_t length = size * count;
  if (text->size() + length <= 65536) text->append(data, length);
  return length;
}

// A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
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
std::string RefusalHead(const std::string& received, long code) {
  // The last answer begins with the last line that is a status line (never a piece of a line),
  // and it is the answer curl judged.
  size_t start = std::string::npos;
  for (size_t at = 0; at < received.size();) {
    if (received.compare(at, 7, "HTTP/1.") == 0) start = at;
    const size_t end = received.find("\r\n", at);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  if (start == std::string::npos || received.size() < start + 12 ||
      std::string_view(received).substr(start + 9, 3) != std::to_string(code))
    return {};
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

void TrustExtraCertificates(void* curl, DWORD* failure) {
  auto* handle = static_cast<CURL*>(curl);
  // The bundle libcurl was built to use, read by the shared store instead of by each handle.
  char* bundle = nullptr;
  if (lib::curl_getinfo(handle, CURLINFO_CAINFO, &bundle) != CURLE_OK) bundle = nullptr;
  {
    std::lock_guard guard(AllStores().lock);
    if (bundle != nullptr && AllStores().systemBundle.empty()) AllStores().systemBundle = bundle;
  }
  lib::curl_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  lib::curl_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  lib::curl_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ShareTrust);
  lib::curl_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(failure));
}

std::string UnreadableTrustFile() {
  std::lock_guard guard(AllStores().lock);
  return AllStores().unreadable;
}

Connection::Connection(int cancelFd, const std::atomic<bool>& cancelled, std::atomic<int>& waiting)
    : cancelFd_(cancelFd), cancelled_(cancelled), waiting_(waiting) {}

Connection::~Connection() {
  // This also closes the connection, so socket_ is only borrowed from curl and needs no close of
  // its own.
  if (curl_ != nullptr) lib::curl_cleanup(curl_);
}

DWORD Connection::Open(const Target& target) {
  curl_ = lib::curl_init();
  if (curl_ == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Through a proxy, plain http goes to the proxy itself (the request line names the target);
  // https is tunnelled with CONNECT.
  const bool tunnel = target.secure && !target.proxy.empty();
  // Names are handed on inside a URL: one that a URL reads otherwise (with a path, user
  // information or blanks in it) would reach another host than the one it names.
  const auto readsAsItStands = [](const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || std::strchr("/?#@\\", c) != nullptr;
    });
  };
  if (!readsAsItStands(target.host) || !readsAsItStands(target.proxy)) return ERROR_WINHTTP_NAME_NOT_RESOLVED;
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
  const std::string proxy = tunnel ? "http://" + target.proxy : std::string();
  lib::curl_setopt(curl_, CURLOPT_PROXY, proxy.c_str());
  // Nor is no_proxy, which libcurl would read from the environment and go around the proxy.
  lib::curl_setopt(curl_, CURLOPT_NOPROXY, "");
  if (tunnel) {
    lib::curl_setopt(curl_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!target.proxyCredentials.empty()) {
      const size_t colon = target.proxyCredentials.find(':');
      const std::string user = target.proxyCredentials.substr(0, colon);
      const std::string password = colon == std::string::npos ? "" : target.proxyCredentials.substr(colon + 1);
      lib::curl_setopt(curl_, CURLOPT_PROXYUSERNAME, user.c_str());
      lib::curl_setopt(curl_, CURLOPT_PROXYPASSWORD, password.c_str());
    }
    lib::curl_setopt(curl_, CURLOPT_USERAGENT, target.agent.c_str());
    lib::curl_setopt(curl_, CURLOPT_HEADERFUNCTION, &KeepHeader);
    lib::curl_setopt(curl_, CURLOPT_HEADERDATA, &connectHead_);
  }
  lib::curl_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib::curl_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  lib::curl_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  TrustExtraCertificates(curl_, &trustFailure_);
  lib::curl_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(target.connectMs));
  lib::curl_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  lib::curl_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CancelProgress);
  lib::curl_setopt(curl_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled_));
  if (DWORD code = FromCurl(lib::curl_perform(curl_))) {
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (code == ERROR_WINHTTP_SECURE_FAILURE && trustFailure_ != ERROR_SUCCESS) return trustFailure_;
    long answer = 0;
    if (tunnel && lib::curl_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &answer) == CURLE_OK && answer >= 300)
      refusedTunnel_ = RefusalHead(connectHead_, answer);
    return code;
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (lib::curl_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
    return ERROR_WINHTTP_CANNOT_CONNECT;
  socket_ = socket;
  return ERROR_SUCCESS;
}

DWORD Connection::Wait(short events, DWORD timeoutMs) {
  // Counted before the flag is read: a Cancel that comes later sees the count and signals.
  struct Counted {
    std::atomic<int>& n;
    explicit Counted(std::atomic<int>& count) : n(count) { ++n; }
    ~Counted() { --n; }
  } counted(waiting_);
  if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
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
    sent_ = true;
  }
  return ERROR_SUCCESS;
}

DWORD Connection::Receive(char* buffer, size_t capacity, DWORD timeoutMs, size_t* got) {
  // The first read after a request went out waits first: the answer cannot be there yet.
  if (sent_) {
    sent_ = false;
    if (DWORD code = Wait(POLLIN, timeoutMs)) return code;
  }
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
