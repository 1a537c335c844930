// One GET per request handle against a loopback server (timed in processor time), and a 256 MiB download, through our
// transport (WinHttpRequest over the stand-in's WinHTTP) and through the whole client
// (client::Get, RestRequest::DownloadFile into a file), each beside libcurl alone with the same
// settings: a new handle and connection per request, HTTP/1.1. The download also reports the
// peak resident memory it added, which must not grow with the body's size. Run with
// --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true: the loopback peers share
// the machine with everything else, so medians of interleaved runs are what compare.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include <mvktest/loopback_http.h>

#include <sys/resource.h>
#include <time.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mvkfl/rest/client.h>
#include <mvkfl/rest/rest_request.h>

#include <cstdio>
#include <cstdlib>

#include "../foundation_library/src/rest/types/impl/win/win_http.h"
#include "ratio_reporter.h"
#include "scratch.h"

namespace {

constexpr uint64_t kSmallBody = 64;
constexpr uint64_t kBigBody = uint64_t{256} << 20;
constexpr uint64_t kMibBody = uint64_t{1} << 20;

// Answers each connection's one request: a small body, or /big with 256 MiB, then closes.
class Server {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back for Url. The socket is listening before the thread starts, so a client may connect as
  // soon as the constructor returns.
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Server() {
    // Set before the shutdown, so that an accept woken by it finds the flag raised at the loop's
    // next test and the join can finish.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Accept() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd] { Serve(fd); }).detach();
    }
  }
  static void Serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const uint64_t size = head.rfind("GET /big ", 0) == 0   ? kBigBody
                          : head.rfind("GET /mib ", 0) == 0 ? kMibBody
                                                            : kSmallBody;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    static const std::string block(1 << 16, 'x');
    for (uint64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      const ssize_t sent = ::send(fd, block.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      left -= static_cast<uint64_t>(sent);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

Server& TheServer() {
  static Server server;
  return server;
}

// Counts what it is given and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  uint64_t count = 0;

 protected:
  // Returning n reports everything as written, which keeps the stream in a good state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<uint64_t>(n);
    return n;
  }
  // No put area is ever set, so characters written singly arrive here one by one.
  int overflow(int c) override {
    ++count;
    return c;
  }
};

uint64_t OursGet(const std::string& url) {
  mvkfl::rest::detail::WinHttpRequest request(mvkfl::rest::Url(url), 0, "bench/1.0",
                                              mvkfl::rest::detail::ProxyAddress());
  request.Send(0);
  CountingBuffer sink;
  std::ostream body(&sink);
  request.Receive(body);
  return sink.count;
}

// curl takes any return value other than the size it offered as a write error and ends the
// transfer.
size_t Discard(char*, size_t size, size_t count, void* counted) {
  *static_cast<uint64_t*>(counted) += size * count;
  return size * count;
}

uint64_t RawGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  uint64_t count = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals, which matters as this runs on up to 15 threads at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "bench/1.0");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &count);
  // A failed transfer counts as 0 bytes, which GetSmall and Download then report as a short body.
  if (curl_easy_perform(curl) != CURLE_OK) count = 0;
  curl_easy_cleanup(curl);
  return count;
}

// The whole client: pipeline, session, proxy selection and statistics around the transport.
uint64_t ClientGet(const std::string& url) {
  const mvkfl::rest::Response r = mvkfl::rest::client::Get(url, mvkfl::rest::Config());
  return r.statusCode == 200 ? r.text.size() : 0;
}

size_t Keep(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

// The body kept as the client keeps it: room for the announced length made once, before the
// first piece.
struct Kept {
  CURL* curl;
  std::string text;
};
size_t KeepReserved(char* data, size_t size, size_t count, void* into) {
  auto* kept = static_cast<Kept*>(into);
  if (kept->text.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(kept->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        length <= (curl_off_t{64} << 20))
      kept->text.reserve(static_cast<size_t>(length));
  }
  kept->text.append(data, size * count);
  return size * count;
}

// libcurl at its best for a body the caller keeps: one handle per thread, reused, the body
// collected into a string as the client returns it.
uint64_t RawKeptGet(const std::string& url) {
  thread_local CURL* curl = [] {
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "bench/1.0");
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &KeepReserved);
    return handle;
  }();
  Kept kept{curl, {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
  if (curl_easy_perform(curl) != CURLE_OK) return 0;
  return kept.text.size();
}

template <uint64_t (*Get)(const std::string&)>
void GetMib(benchmark::State& state) {
  const std::string url = TheServer().Url("/mib");
  for (auto _ : state)
    if (Get(url) != kMibBody) state.SkipWithError("short body");
  state.SetItemsProcessed(state.iterations());
}

// A TLS peer with a test CA; the system bundle plus that CA are what both sides trust.
struct SecurePeer {
  mvktest::TestCa ca;
  mvktest::LoopbackHttp server{mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key")};
  mvkbench::ScratchFolder folder{"mvkbench-tls"};
  std::string bundle = (folder.path() / "bundle.pem").string();
  SecurePeer() {
    std::ofstream out(bundle, std::ios::binary);
    for (const std::string& file : {std::string("/etc/ssl/certs/ca-certificates.crt"), ca / "ca.pem"}) {
      std::ifstream in(file, std::ios::binary);
      out << in.rdbuf() << "\n";
    }
    ::setenv("MVK_EXTRA_CA_FILE", (ca / "ca.pem").c_str(), 1);
  }
};

SecurePeer& ThePeer() {
  static SecurePeer peer;
  return peer;
}

// Processor time of the whole process: work that either side hands to another thread counts.
double CpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// 40 sequential HTTPS GETs of 1 KiB, each on a new connection, timed in processor time of this
// process (the TLS peer runs in its own): ours through client::Get; libcurl with the same certificates parsed once into a store
// that every TLS context of its handle shares (its own CA cache did not keep them here).
constexpr int kSecureGets = 40;

void OursSecure(benchmark::State& state) {
  const std::string url = ThePeer().server.Url("/bytes/1024");
  for (auto _ : state) {
    const double start = CpuSeconds();
    for (int i = 0; i < kSecureGets; ++i)
      if (mvkfl::rest::client::Get(url, mvkfl::rest::Config()).text.size() != 1024) state.SkipWithError("short body");
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kSecureGets);
}

void RawSecure(benchmark::State& state) {
  SecurePeer& peer = ThePeer();
  const std::string url = peer.server.Url("/bytes/1024");
  CURL* curl = curl_easy_init();
  std::string text;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  static X509_STORE* store = [&] {
    X509_STORE* made = X509_STORE_new();
    X509_STORE_load_file(made, peer.bundle.c_str());
    return made;
  }();
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* context, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
    return CURLE_OK;
  });
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  for (auto _ : state) {
    const double start = CpuSeconds();
    for (int i = 0; i < kSecureGets; ++i) {
      text.clear();
      if (curl_easy_perform(curl) != CURLE_OK || text.size() != 1024) state.SkipWithError("short body");
    }
    state.SetIterationTime(CpuSeconds() - start);
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kSecureGets);
}

std::string ScratchFile() {
  static const mvkbench::ScratchFolder folder("mvkbench-http");
  return (folder.path() / "download.bin").string();
}

uint64_t FileSize(const std::string& path) {
  // Opening at the end makes the first tellg the file's size; a file that cannot be opened counts
  // as 0.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<uint64_t>(in.tellg()) : 0;
}

uint64_t OursDownloadFile(const std::string& url) {
  const std::string path = ScratchFile();
  return mvkfl::RestRequest::DownloadFile(url, path).HasValue() ? FileSize(path) : 0;
}

// curl writing the body to the file itself, with the same durability (no sync).
uint64_t RawDownloadFile(const std::string& url) {
  const std::string path = ScratchFile();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // With no write function set, libcurl writes the body with fwrite to this FILE.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  // Must come before FileSize, since bytes still in the stdio buffer would be missing from the
  // size.
  std::fclose(file);
  return ok ? FileSize(path) : 0;
}

// A small GET is mostly waiting for the server's thread to be scheduled, which wall time would
// measure: timed in processor time of the process instead, the server's share (the same for
// both sides) included. With several threads each counts every thread's time, alike for both.
template <uint64_t (*Get)(const std::string&)>
void GetSmall(benchmark::State& state) {
  const std::string url = TheServer().Url("/small");
  for (auto _ : state) {
    const double start = CpuSeconds();
    if (Get(url) != kSmallBody) state.SkipWithError("short body");
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations());
}

// Peak resident memory since the last reset, in KiB (VmHWM, reset through clear_refs).
long PeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
long CurrentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

template <uint64_t (*Get)(const std::string&)>
void Download(benchmark::State& state) {
  const std::string url = TheServer().Url("/big");
  long added = 0;
  for (auto _ : state) {
    // Writing 5 resets VmHWM to the current resident size. The temporary stream is destroyed at
    // the end of this statement, so the write is out before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = CurrentKib();
    if (Get(url) != kBigBody) state.SkipWithError("short body");
    // Keeps the worst iteration. The server runs in this same process, so its memory is part of
    // the figure for both sides.
    added = std::max(added, PeakKib() - before);
  }
  // Items are bytes here, so the ratio compares bytes per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBigBody));
  state.counters["peak_added_MiB"] = static_cast<double>(added) / 1024.0;
}

}  // namespace

BENCHMARK(GetSmall<OursGet>)->Name("Ours/GetCpu")->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(GetSmall<RawGet>)->Name("Raw/GetCpu")->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(GetSmall<ClientGet>)->Name("Ours/ClientGetCpu")->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(GetSmall<RawGet>)->Name("Raw/ClientGetCpu")->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(OursSecure)->Name("Ours/HttpsGets40Cpu")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RawSecure)->Name("Raw/HttpsGets40Cpu")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GetMib<ClientGet>)->Name("Ours/ClientGet1MiB")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(GetMib<RawKeptGet>)->Name("Raw/ClientGet1MiB")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Download<OursDownloadFile>)->Name("Ours/DownloadFile256MiB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Download<RawDownloadFile>)->Name("Raw/DownloadFile256MiB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Download<OursGet>)->Name("Ours/Download256MiB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Download<RawGet>)->Name("Raw/Download256MiB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The client reads the machine's facts for its User-Agent from the stand-in's state.
  static const mvkbench::ScratchFolder state("mvkbench-state");
  if (std::getenv("MVK_PLATFORM_ROOT") == nullptr && !state.path().empty())
    ::setenv("MVK_PLATFORM_ROOT", state.path().c_str(), 1);
  return mvkbench::RunWithRatios(argc, argv);
}
