// System proxies from this machine's proxy environment, and proxy auto-configuration scripts
// evaluated by pacparser.
#include <win32/errors.h>
#include <win32/winhttp.h>


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <optional>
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

constexpr size_t kMaxScript = 4 << 20;

size_t Collect(char* data, size_t size, size_t count, void* into) {
  auto* text = static_cast<std::string*>(into);
  if (text->size() + size * count > kMaxScript) return 0;
  text->append(data, size * count);
  return size * count;
}

// Whether a file (or a folder above it) may decide where this process's traffic goes: owned by
// root or by this process's user, and writable by nobody else (a folder with the sticky bit
// lets others write only their own entries).
bool Trusted(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (S_ISDIR(st.st_mode)) return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
  return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0;
}

// A file:// script, read through one descriptor that followed no link, and only when the file
// and every folder above it are trusted.
DWORD ReadLocalScript(const std::string& url, std::string& script) {
  std::string path = win32::winhttp::PercentDecoded(std::string_view(url).substr(7));  // after "file://"
  if (path.rfind("localhost/", 0) == 0) path.erase(0, 9);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    struct stat st {};
    if (::lstat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !Trusted(st))
      return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  }
  struct stat root {};
  if (::lstat("/", &root) != 0 || !Trusted(root)) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  DWORD code = ::fstat(fd, &st) == 0 && Trusted(st) ? ERROR_SUCCESS : ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  char buffer[65536];
  while (code == ERROR_SUCCESS) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || script.size() + static_cast<size_t>(std::max<ssize_t>(n, 0)) > kMaxScript)
      code = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    if (n <= 0) break;
    script.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return code;
}

// The script itself, fetched directly (never through a proxy), TLS verified as every request.
DWORD DownloadScript(const std::string& url, std::string& script) {
  if (url.size() >= 7 && std::equal(url.begin(), url.begin() + 7, "file://", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return ReadLocalScript(url, script);
  CURL* curl = lib::curl_init();
  if (curl == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  lib::curl_setopt(curl, CURLOPT_URL, url.c_str());
  lib::curl_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib::curl_setopt(curl, CURLOPT_PROXY, "");
  lib::curl_setopt(curl, CURLOPT_NOSIGNAL, 1L);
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

constexpr int kEvaluationMs = 5000;
constexpr uint64_t kEvaluationMemory = 512ull << 20;
constexpr size_t kMaxAnswer = 65536;

// What the child reports through its pipe: 'S', the answer's length in 8 bytes, the answer;
// or 'F' for a script that failed. Only a whole report counts: the outcome never rests on the
// child's exit status, which a host that ignores SIGCHLD or reaps children itself takes away.
constexpr size_t kReportHead = 9;

void WriteAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string Report(const char* found) {
  if (found == nullptr) return "F";
  const uint64_t length = std::min(std::strlen(found), kMaxAnswer);
  std::string report = "S";
  for (int shift = 56; shift >= 0; shift -= 8) report += static_cast<char>((length >> shift) & 0xFF);
  return report.append(found, length);
}

// The answer of a whole report of success; nothing for anything else.
std::optional<std::string> ReadReport(const std::string& report) {
  if (report.size() < kReportHead || report[0] != 'S') return std::nullopt;
  uint64_t length = 0;
  for (size_t i = 1; i < kReportHead; ++i) length = (length << 8) | static_cast<unsigned char>(report[i]);
  if (length > kMaxAnswer || report.size() != kReportHead + length) return std::nullopt;
  return report.substr(kReportHead);
}

// The script evaluated by pacparser in a child of its own: bounded in time (killed after 5 s)
// and in memory (its address space may grow by 512 MiB), so a script that loops or grows without
// end fails as a failing script does, and no other request of this process waits behind it.
DWORD Evaluate(const std::string& script, const std::string& url, const std::string& host, std::string& answer) {
  const lib::PacApi* pac = lib::Pac();
  if (pac == nullptr) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return win32::errno_to_win32(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(channel[0]);
    ::close(channel[1]);
    return error == EAGAIN ? ERROR_NO_PROC_SLOTS : win32::errno_to_win32(error);
  }
  if (child == 0) {
    ::close(channel[0]);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + kEvaluationMemory;
    const struct rlimit memory {limit, limit};
    ::setrlimit(RLIMIT_AS, &memory);
    pac->set_error_printer(&QuietErrors);
    const char* found = nullptr;
    if (pac->init() && pac->parse_pac_string(script.c_str())) found = pac->find_proxy(url.c_str(), host.c_str());
    WriteAll(channel[1], Report(found));
    ::_exit(0);
  }
  ::close(channel[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEvaluationMs);
  std::string received;
  bool whole = false;  // the child closed its end: nothing more comes
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{channel[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(channel[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      whole = true;
      break;
    }
    if (received.size() + static_cast<size_t>(n) > kReportHead + kMaxAnswer) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(channel[0]);
  // Ended in every case; its status is not read (another may have taken it already).
  if (!whole) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  const std::optional<std::string> report = whole ? ReadReport(received) : std::nullopt;
  if (!report) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  answer = *report;
  return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  // Each scheme's own variable, else all_proxy; one proxy for both is one item, two differing
  // ones a list by scheme ("http=a:1;https=b:2"). No bypass list is read: no_proxy has no effect.
  const std::string all = Environment("all_proxy");
  std::string http = Environment("http_proxy"), https = Environment("https_proxy");
  if (http.empty()) http = all;
  if (https.empty()) https = all;
  std::string proxy;
  if (http == https)
    proxy = WithoutSchemeAndSlash(http);
  else
    for (const auto& [scheme, value] : {std::pair{"http=", &http}, std::pair{"https=", &https}}) {
      std::stringstream pieces(WithoutSchemeAndSlash(*value));
      for (std::string piece; std::getline(pieces, piece, ';');)
        if (!piece.empty()) proxy += (proxy.empty() ? "" : ";") + (scheme + piece);
    }
  if (!proxy.empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = GlobalText(proxy);
    if (info->lpszProxy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WinHttpGetProxyForUrl(HINTERNET hSession, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* options,
                                  WINHTTP_PROXY_INFO* info) {
  if (!win32::winhttp::IsSession(hSession)) return Fail(ERROR_INVALID_HANDLE);
  if (lpcwszUrl == nullptr || options == nullptr || info == nullptr ||
      options->dwFlags != WINHTTP_AUTOPROXY_CONFIG_URL || options->lpszAutoConfigUrl == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(lpcwszUrl, 0, 0, &parts)) return FALSE;
  // The script sees the URL without its user information, which is no business of a script
  // that may come from elsewhere: "scheme://" and what follows from the host on.
  const std::u16string_view whole(lpcwszUrl);
  const size_t authority = whole.find(u"//") + 2;
  const std::string url = win32::detail::NarrowText(
      (std::u16string(whole.substr(0, authority)) + std::u16string(parts.lpszHostName)).c_str());
  std::string host = win32::detail::NarrowText(std::u16string(parts.lpszHostName, parts.dwHostNameLength).c_str());
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  std::string script, answer;
  if (DWORD code = DownloadScript(win32::detail::NarrowText(options->lpszAutoConfigUrl), script)) return Fail(code);
  if (DWORD code = Evaluate(script, url, host, answer)) return Fail(code);
  // An answer whose every step this transport cannot take fails, rather than going direct.
  const std::optional<std::string> list = win32::winhttp::PacProxyList(answer);
  if (!list) return Fail(ERROR_NOT_SUPPORTED);
  *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  if (!list->empty()) {
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = GlobalText(*list);
    if (info->lpszProxy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Must stay paired with the LocalAlloc in GlobalText.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }
