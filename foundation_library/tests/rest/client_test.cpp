// The request pipeline and its session against loopback peers: attempts and the choice of
// result, the log trail, headers and queries as sent, responses, size limits and server-sent
// events; and the User-Agent and statistics beside it.
#include <gtest/gtest.h>
#include <mvktest/loopback_http.h>
#include <mvktest/rest_state.h>

#include <mvkfl/log/log.h>
#include <mvkfl/rest/client.h>
#include <mvkfl/rest/defaults.h>
#include <mvkfl/rest/proxy.h>
#include <mvkfl/rest/rest_request.h>
#include <mvkfl/rest/stats.h>
#include <mvkfl/thread/cancellation_token.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "rest/pipeline.h"
#include "rest/session.h"
#include "rest/user_agent.h"

namespace mvkfl::rest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The heads in the order the server lists its requests; the tests take back() as the latest one
// and size() as the number of requests that arrived.
std::vector<std::string> Heads(const mvktest::LoopbackHttp& server) {
  std::vector<std::string> heads;
  for (const auto& request : server.Requests()) heads.push_back(request.head);
  return heads;
}

// Collects the log lines of a call together with their severities, in the order they were
// reported.
struct Trail {
  std::vector<std::pair<int, std::string>> lines;
  // The callback holds a pointer to this Trail, so the Trail must stay in place and outlive each
  // call it is passed to.
  std::function<void(int, const std::string&)> Callback() {
    return [this](int severity, const std::string& line) { lines.emplace_back(severity, line); };
  }
  // The severity must match exactly, while the text may stand anywhere in the line.
  bool Has(int severity, const std::string& text) const {
    for (const auto& [s, line] : lines)
      if (s == severity && line.find(text) != std::string::npos) return true;
    return false;
  }
};

using mvktest::ClosedLoopbackPort;

class ClientTest : public ::testing::Test {
 protected:
  mvktest::FreshRest fresh;
  mvktest::TempDir state{"mvkclient", true};
  Proxy& proxy = Proxy::GetInstance();
};

TEST_F(ClientTest, OneDirectAttemptWithItsLogTrail) {
  mvktest::LoopbackHttp server;
  const std::string logFile = state / "log.json";
  log::Initialize(logFile, nullptr);
  // At Trace severity no line is held back for being too minor, so a missing "Session " line in
  // the file means that the callback took it.
  log::SetGlobalSeverity(log::Severity::Trace);
  Trail trail;
  Config config(trail.Callback());
  const Response r = client::Get(server.Url("/bytes/3"), config);
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.text, "xxx");
  EXPECT_EQ(r.url, server.Url("/bytes/3"));
  // The status line keeps the carriage return of its line end.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 X\r");
  EXPECT_EQ(r.downloadedBytes, 3);
  ASSERT_FALSE(trail.lines.empty());
  for (const auto& [severity, line] : trail.lines) {
    EXPECT_EQ(line.rfind("Session ", 0), 0u) << line;
    EXPECT_TRUE(severity >= 0 && severity <= 2) << line;
  }
  EXPECT_TRUE(trail.Has(1, "Using proxy type None and connecting to '" + server.Url("/bytes/3") + "'"));
  EXPECT_TRUE(trail.Has(0, "Proxy cache ['None']"));
  EXPECT_TRUE(trail.Has(0, "Attempting connection with proxy setting: None - ''"));
  // The exchange is plain HTTP, so the protocol and the cipher suite are both empty. As this line
  // comes once per process, the test expects that no request went out earlier in the same process.
  EXPECT_TRUE(trail.Has(2, "TLS protocol and cipher suite: '' - ''"));
  EXPECT_TRUE(trail.Has(1, "Succeeded [200]"));
  // With a log callback nothing reaches the log.
  std::ifstream written(logFile);
  const std::string logged((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(logged.find("Session "), std::string::npos) << logged;
  // Without one, the same lines go to the log.
  client::Get(server.Url("/bytes/1"), Config());
  std::ifstream again(logFile);
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(again)), {}).find("Session "), std::string::npos);
  // Numbers rise from call to call; the TLS line comes once per process.
  Trail second;
  client::Get(server.Url("/bytes/1"), Config(second.Callback()));
  EXPECT_FALSE(second.Has(2, "TLS protocol"));
  // Skips the eight characters of "Session "; stoul then stops at the first character that is not
  // a digit.
  const auto number = [](const Trail& t) { return std::stoul(t.lines.front().second.substr(8)); };
  // The call without a callback in between also took a number: if the first trail has 5, that call
  // has 6 and the second trail 7.
  EXPECT_EQ(number(second), number(trail) + 2);
}

TEST_F(ClientTest, TheResultIsTheFirstResponseWithAStatus) {
  // The first server is the origin; the recorder plays the proxy and passes requests on to it, so
  // a proxied request is seen by both.
  mvktest::LoopbackHttp server, recorder(mvktest::LoopbackHttp::Proxy());
  // A proxy that cannot be reached, then the direct attempt that answers 404.
  proxy.Set(proxy::Method::Named, "127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  Trail trail;
  const Response notFound = client::Get(server.Url("/status/404"), Config(trail.Callback()));
  EXPECT_EQ(notFound.statusCode, 404);
  EXPECT_TRUE(trail.Has(1, "Failed to connect to '" + server.Url("/status/404") + "' using proxies ["));

  // A 404 through the first attempt, then one without a status: the 404.
  ::setenv("http_proxy", (recorder.Authority() + ";127.0.0.1:" + std::to_string(ClosedLoopbackPort())).c_str(), 1);
  // The system method reads http_proxy, here a list of two entries: the recorder, then a port
  // nobody listens on. The direct fallback is switched off below so that these two are the only
  // attempts.
  proxy.Set(proxy::Method::System, "");
  proxy.AllowDirectFallback(false);
  EXPECT_EQ(client::Get(server.Url("/status/404"), Config()).statusCode, 404);
  EXPECT_EQ(recorder.Requests().size(), 1u);
  ::unsetenv("http_proxy");
  proxy.AllowDirectFallback(true);

  // A 401 through the first attempt ends the call: no second attempt, no statistics.
  proxy.Set(proxy::Method::Named, recorder.Authority());
  // Gives the origin's host a statistics entry, without which a success could not be observed
  // further down.
  ASSERT_TRUE(stats::Record("origin", server.Url("/")).HasValue());
  Trail denied;
  const Response unauthorized = client::Get(server.Url("/status/401"), Config(denied.Callback()));
  EXPECT_EQ(unauthorized.statusCode, 401);
  EXPECT_TRUE(denied.Has(1, "Succeeded [401]"));
  // The direct fallback is on again, so a second attempt after the 401 would have reached the
  // origin as a fourth request.
  EXPECT_EQ(Heads(server).size(), 3u) << "one request for each 404, one for the 401";
  // Zero means that no success was recorded. The log calls the 401 a success, since the exchange
  // itself worked, but the entry is only stamped by the /bytes/1 request that follows.
  EXPECT_EQ(stats::GetLastSuccess("origin"), 0);
  EXPECT_GT(client::Get(server.Url("/bytes/1"), Config()).statusCode, 0);
  EXPECT_GT(stats::GetLastSuccess("origin"), 0);

  // Every attempt without a status: the first one, and proxy selection starts afresh.
  ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(ClosedLoopbackPort())).c_str(), 1);
  proxy.Set(proxy::Method::System, "");
  // Both the proxy and the target lie on closed ports, so neither the proxied nor the direct
  // attempt can obtain a status.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/x";
  const Response none = client::Get(unreachable, Config());
  EXPECT_EQ(none.statusCode, 0);
  EXPECT_EQ(none.reason, "No Response");
  EXPECT_EQ(none.systemErrorCode, 1u);
  EXPECT_EQ(none.systemErrorMessage.rfind("Failed to send request: WinSvcErr [12029]", 0), 0u);
  EXPECT_TRUE(proxy.IsEnabled());

  // No attempt at all: a clear failure and nothing sent.
  ::unsetenv("http_proxy");
  // With http_proxy unset the system method finds no proxy, and without the direct fallback the
  // list of attempts is empty.
  proxy.Set(proxy::Method::System, "x");
  proxy.AllowDirectFallback(false);
  const Response nothing = client::Get(server.Url("/bytes/1"), Config());
  EXPECT_EQ(nothing.statusCode, 0);
  EXPECT_NE(nothing.systemErrorMessage.find("No connection was attempted"), std::string::npos);
  // The three requests counted above plus the /bytes/1 that stamped the statistics; the last call
  // added none.
  EXPECT_EQ(Heads(server).size(), 4u);
}

TEST_F(ClientTest, SwitchedOffProxiesComeBackEveryFiftiethRequest) {
  mvktest::LoopbackHttp server;
  // A script that cannot be had switches proxies off at the first resolution.
  proxy.Set(proxy::Method::AutoConfig, server.Url("/status/404"));
  // Sets the shared request counter, makes one request and tells from the log whether the script
  // was asked for again. The request itself must succeed each time, because the direct fallback
  // carries it.
  const auto resolvedAgain = [&](uint32_t number) {
    detail::RequestCounter = number;
    Trail trail;
    EXPECT_EQ(client::Get(server.Url("/bytes/1"), Config(trail.Callback())).statusCode, 200);
    return trail.Has(1, "Encountered an issue: Failed to retrieve PAC proxies");
  };
  // Ten is no multiple of fifty: the script is fetched here because proxies are still enabled, and
  // its failure is what switches them off for the calls below.
  EXPECT_TRUE(resolvedAgain(10));
  EXPECT_FALSE(proxy.IsEnabled());
  // The request raises the counter before it is tested: 48 becomes 49 and nothing happens, 49
  // becomes 50 and proxies are tried again, 50 becomes 51 and they stay off. The same holds for 98
  // and 99.
  EXPECT_FALSE(resolvedAgain(48));
  EXPECT_TRUE(resolvedAgain(49)) << "the counter reads 50 after request 49 took its number";
  EXPECT_FALSE(resolvedAgain(50));
  EXPECT_FALSE(resolvedAgain(98));
  EXPECT_TRUE(resolvedAgain(99));
  EXPECT_EQ(detail::JoinProxySettings({}, ", "), "");
}

TEST_F(ClientTest, HeadersQueriesAndBodiesAsSent) {
  mvktest::LoopbackHttp server;
  // Headers that the body and the bearer token supply win over entries of the map, whatever the
  // case of their names. A parameter without a key is dropped and one without a value is sent as
  // its bare key. The '&' and '=' inside a value are escaped, so "two words&d=3" cannot turn into
  // a further parameter d.
  const Response posted = client::Post(
      server.Url("/echo"),
      Config(Body("hello"), Bearer("t0k"),
             std::map<std::string, std::string, detail::CaseInsensitiveCompare>{
                 {"content-type", "ignored/x"}, {"AUTHORIZATION", "ignored"}, {"X-Empty", ""}},
             Parameters{{"a", "1"}, {"", "x"}, {"b", ""}, {"c", "two words&d=3"}}));
  EXPECT_EQ(posted.statusCode, 200);
  EXPECT_EQ(posted.text, "hello");
  EXPECT_EQ(posted.uploadedBytes, 5u);
  EXPECT_EQ(posted.url, server.Url("/echo?a=1&b&c=two%20words%26d%3D3"));
  const std::string head = Heads(server).back();
  // rfind with position 0 finds a match only at the very start, so this tests the beginning of the
  // head.
  EXPECT_EQ(head.rfind("POST /echo?a=1&b&c=two%20words%26d%3D3 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Bearer t0k\r\n"), std::string::npos) << head;
  // No content type was given, so the body brings its default.
  EXPECT_NE(head.find("Content-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("ignored"), std::string::npos) << head;
  // A header with an empty value goes out as its bare name, without a colon.
  EXPECT_NE(head.find("\r\nX-Empty\r\n"), std::string::npos) << head;

  client::Post(server.Url("/echo"), Config(Body("{}"), ContentType("application/json")));
  EXPECT_NE(Heads(server).back().find("Content-Type: application/json\r\n"), std::string::npos);

  // A long value is escaped whole.
  const std::string longValue(300, ' ');
  // Each space becomes the three characters %20, so 300 of them make 900.
  EXPECT_EQ(detail::Escape(longValue).size(), 900u);
  // Post with the stream type is an ordinary POST.
  EXPECT_EQ(client::Post(server.Url("/echo"), Config(Body("p"), RequestType{1})).text, "p");
}

TEST_F(ClientTest, MultipartWithAFileGoesOutChunkedOnEveryAttempt) {
  mvktest::LoopbackHttp server;
  // The closed proxy port makes the first attempt fail, so the upload is completed by the direct
  // attempt that follows.
  proxy.Set(proxy::Method::Named, "127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  const std::string content(40000, 'f');
  size_t at = 0;
  // On entry n is the room in the buffer, on return the number of bytes written; false means that
  // the file is at its end.
  File file("data.bin", [&](char* buffer, size_t& n) {
    // The largest size_t is no buffer size but the order to rewind. Without it, an attempt made
    // after the file was partly read would send only the rest.
    if (n == static_cast<size_t>(-1)) {
      at = 0;
      return true;
    }
    if (at == content.size()) return false;
    // The last piece is usually shorter than the buffer: with room for 16384 bytes, 40000 would go
    // out as 16384, 16384 and 7232.
    n = std::min(n, content.size() - at);
    std::memcpy(buffer, content.data() + at, n);
    at += n;
    return true;
  });
  const Response r = client::Post(server.Url("/echo"), Config(Multipart{Part(file, "file", "application/octet-stream"),
                                                                        Part(Text("v"), "note", "text/plain")}));
  ASSERT_EQ(r.statusCode, 200) << r.systemErrorMessage;
  EXPECT_NE(r.text.find(content), std::string::npos) << "the file part arrived whole";
  const std::string head = Heads(server).back();
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("multipart/form-data; boundary=--------------------------452010808685511110576809"),
            std::string::npos);
  // The file's 40000 bytes are not fully counted in uploadedBytes, unlike the text parts below,
  // where the count equals the body that arrived.
  EXPECT_LT(r.uploadedBytes, content.size());

  // Text parts only: the announced length, not chunked, is what arrives.
  proxy.Set(proxy::Method::None, "");
  const Response texts = client::Post(server.Url("/echo"), Config(Multipart{Part(Text("one"), "a", "text/plain"),
                                                                            Part(Text("two"), "b", "text/plain")}));
  ASSERT_EQ(texts.statusCode, 200);
  EXPECT_EQ(server.Requests().back().head.find("Transfer-Encoding"), std::string::npos) << server.Requests().back().head;
  EXPECT_EQ(texts.uploadedBytes, server.Requests().back().body.size());
}

TEST_F(ClientTest, LogLinesShowNoUserInformation) {
  mvktest::LoopbackHttp server;
  // Both passwords contain the word "secret", so the single search below covers the credentials of
  // the proxy and of the URL.
  proxy.Set(proxy::Method::Named, "proxyuser:proxysecret@127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  Trail trail;
  client::Get("http://user:secret@" + server.Authority() + "/bytes/1", Config(trail.Callback()));
  ASSERT_FALSE(trail.lines.empty());
  for (const auto& [severity, line] : trail.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  // The whole user part, name and password, is replaced by three asterisks, while the host stays
  // readable.
  EXPECT_TRUE(trail.Has(1, "connecting to 'http://***@" + server.Authority() + "/bytes/1'"));
}

TEST_F(ClientTest, ResponsesSizesAndDownloads) {
  mvktest::LoopbackHttp server;
  // One byte over the limit. The server answers normally; the 413 is made by the client, which
  // also discards the text.
  const Response tooLarge = client::Get(server.Url("/bytes/101"), Config(MaxDownloadBytes{100}));
  EXPECT_EQ(tooLarge.statusCode, 413);
  EXPECT_EQ(tooLarge.systemErrorMessage, "Response exceeds maximum size");
  EXPECT_EQ(tooLarge.systemErrorCode, 1u);
  EXPECT_EQ(tooLarge.text, "");

  std::string received;
  // Returning true asks for more data.
  const std::function<bool(const std::string&)> keep = [&](const std::string& data) {
    received += data;
    return true;
  };
  const Response downloaded = client::Download(server.Url("/bytes/7"), Config(keep));
  EXPECT_EQ(received, "xxxxxxx");
  EXPECT_EQ(downloaded.text, "");
  // Download needs a data callback: with none set, calling the empty std::function throws.
  EXPECT_THROW(client::Download(server.Url("/bytes/1"), Config()), std::bad_function_call);
  // The body streams to the callback as it arrives, so no download is held whole; an exchange
  // that fails on the way keeps no text, and one that fails before any byte calls nothing.
  received.clear();
  // Twice the limit is offered. Pieces that arrive before the limit is reached may already have
  // gone to the callback, so the test bounds what was received instead of expecting nothing.
  const Response cut = client::Download(server.Url("/bytes-close/200000"), Config(keep, MaxDownloadBytes{100000}));
  EXPECT_EQ(cut.statusCode, 413);
  EXPECT_EQ(cut.text, "");
  EXPECT_LE(received.size(), 100000u);
  received.clear();
  client::Download("http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/", Config(keep));
  EXPECT_EQ(received, "");
  const std::function<bool(const std::string&)> refuse = [](const std::string&) { return false; };
  // An ordinary Get does not use the data callback: this one refuses all data, yet the text
  // arrives complete.
  EXPECT_EQ(client::Get(server.Url("/bytes/2"), Config(refuse)).text, "xx");
  // A URL that cannot be parsed throws, whereas a connection that fails is reported through a
  // response with status 0.
  EXPECT_THROW(client::Get("not a url", Config()), std::runtime_error);

  // One raw header block, with either the expected status and size or the message of the expected
  // exception.
  struct Case {
    std::string headers;
    int status;
    int64_t downloaded;
    std::string failure;
  };
  // Of two Content-Length headers the last counts, giving 7. The lower-case spelling is not picked
  // up, so the size falls back to the 9 bytes set on the result. A status line without a reason
  // part is malformed, and a code that is not a number fails in stoi.
  for (const Case& c : {Case{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", 200, 7, ""},
                        Case{"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX:\r\n\r\n", 200, 9, ""},
                        Case{"HTTP/1.1 200\r\n\r\n", 0, 0, "Malformed status in response received: 'HTTP/1.1 200\r'"},
                        Case{"HTTP/1.1 abc OK\r\n\r\n", 0, 0,
                             "Invalid status code in response received: 'HTTP/1.1 abc OK\r' Error: stoi"}}) {
    detail::WinHttpResult result;
    result.rawHeaders = c.headers;
    // Differs from the lengths in the headers, so the size in the response shows which source it
    // came from.
    result.bytes = 9;
    try {
      const Response r = detail::MakeResponse(result);
      EXPECT_EQ(r.statusCode, c.status) << c.headers;
      EXPECT_EQ(r.downloadedBytes, c.downloaded) << c.headers;
      // Fails if the call returned although an exception was expected; the handler below fails in
      // the opposite case, because no message equals the empty string.
      EXPECT_EQ(c.failure, "") << c.headers;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.failure) << c.headers;
    }
  }
}

TEST_F(ClientTest, ServerSentEvents) {
  mvktest::LoopbackHttp server;
  auto source = std::make_shared<CancellationTokenSource>();
  std::vector<std::string> pieces;
  std::mutex mutex;
  const std::function<bool(const std::string&)> collect = [&](const std::string& data) {
    std::lock_guard lock(mutex);
    pieces.push_back(data);
    return true;
  };
  // No token, or one cancelled already: nothing is requested.
  EXPECT_EQ(client::Get(server.Url("/stream/cl"), Config(RequestType{1}, collect)).statusCode, 0);
  EXPECT_TRUE(Heads(server).empty());

  // A stream with a length: every piece reaches the callback, then the completed response.
  Trail trail;
  const Response complete =
      client::Get(server.Url("/stream/cl"), Config(RequestType{1}, collect, source->GetToken(), trail.Callback()));
  EXPECT_EQ(complete.statusCode, 200);
  EXPECT_EQ(complete.text, "");
  EXPECT_EQ(complete.error, "");
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "first;second;third;");

  // A short stream: its response, and no second request.
  const size_t before = Heads(server).size();
  const Response whole = client::Get(server.Url("/bytes/3"), Config(RequestType{1}, collect, source->GetToken()));
  EXPECT_EQ(whole.statusCode, 200);
  EXPECT_EQ(whole.downloadedBytes, 3);
  EXPECT_EQ(Heads(server).size(), before + 1);
  EXPECT_EQ(pieces.back(), "xxx");

  // Cancelled while pending: ends within about half a second, still pending.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source->Cancel();
  });
  Trail cancelled;
  const auto start = Clock::now();
  const Response stopped = client::Get(server.Url("/stream/nocl"),
                                       Config(RequestType{1}, collect, source->GetToken(), cancelled.Callback()));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(stopped.error, "SSE request still processing.");
  EXPECT_TRUE(cancelled.Has(1, "Failed to process async request. Response status: No Response. Error: "
                               "'Cancellation requested'"));

  // A stream without a length that the server ends cleanly completes with its response, by a
  // close and by the last chunk alike.
  for (const std::string path : {"/stream/nocl", "/bytes-chunked/2500"}) {
    pieces.clear();
    auto fresh = std::make_shared<CancellationTokenSource>();
    const Response ended = client::Get(server.Url(path), Config(RequestType{1}, collect, fresh->GetToken()));
    EXPECT_EQ(ended.statusCode, 200) << path;
    EXPECT_EQ(ended.error, "") << path;
    std::string all;
    for (const auto& p : pieces) all += p;
    EXPECT_EQ(all, path == "/stream/nocl" ? "first;second;third;" : std::string(2500, 'x')) << path;
  }

  // Nothing for longer than the heartbeat: the warning, and no failure line.
  auto quiet = std::make_shared<CancellationTokenSource>();
  Trail silent;
  const Response warned = client::Get(
      server.Url("/hang"), Config(RequestType{1}, collect, quiet->GetToken(), HeartbeatInterval{1}, silent.Callback()));
  EXPECT_EQ(warned.error, "Warning, SSE data not received within specified timeframe.");
  EXPECT_FALSE(silent.Has(1, "Failed to process async request"));
}

// Twenty streams, five in a row on each of four threads, are cancelled at different moments, so
// that starting, stopping and cleaning up overlap between threads.
TEST_F(ClientTest, ManyCancelledStreams) {
  mvktest::LoopbackHttp server;
  const std::function<bool(const std::string&)> ignore = [](const std::string&) { return true; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Each round needs its own source, since a cancelled one would keep the next request from
        // starting.
        auto source = std::make_shared<CancellationTokenSource>();
        std::thread canceller([&] {
          // The delays are 0, 20, 40, 60 and 80 ms. With no delay the cancellation races the start
          // of the request, which is why both outcomes are accepted below.
          std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
          source->Cancel();
        });
        const auto start = Clock::now();
        const Response r = client::Get(server.Url("/stream/nocl"), Config(RequestType{1}, ignore, source->GetToken()));
        // The canceller refers to source and i, so it has to finish before this round ends.
        canceller.join();
        EXPECT_LT(Clock::now() - start, 20ms * i + 1500ms);
        // Cancelled before it began: nothing requested; otherwise stopped while pending.
        if (r.error.empty()) EXPECT_EQ(r.statusCode, 0);
        else EXPECT_EQ(r.error, "SSE request still processing.");
      }
    });
  for (auto& thread : threads) thread.join();
}


// A peer whose paths answer with exactly the bytes given.
class RawPeer {
 public:
  void Answer(const std::string& path, const std::string& bytes) { origin_.Set(path, {bytes}); }
  std::string Authority() const { return origin_.Server().Authority(); }
  size_t Requests() const { return origin_.Server().Requests().size(); }

 private:
  mvktest::RawOrigin origin_;
};

// Only the attempt whose result is returned reaches the data callback: not a proxy that cut
// the body midway, nor a proxy's own error page before a direct attempt that worked.
TEST_F(ClientTest, OnlyTheReturnedAttemptReachesTheDataCallback) {
  RawPeer origin, proxyPeer;
  const std::string body(100000, 'B');
  origin.Answer("/file", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body);
  proxyPeer.Answer("/file", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'A'));
  proxyPeer.Answer("/login", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 15\r\n\r\nproxy login ...");
  origin.Answer("/login", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nright");
  // The proxy first every time, not the route that worked last.
  const auto proxyFirst = [&] {
    proxy.Set(proxy::Method::None, "");
    proxy.Set(proxy::Method::Named, proxyPeer.Authority());
  };
  proxy.AllowDirectFallback(true);
  const std::string url = "http://" + origin.Authority();
  for (const std::string path : {"/file", "/login"}) {
    proxyFirst();
    const std::string target = state / ("download" + path.substr(1));
    const auto downloaded = RestRequest::DownloadFile(url + path, target);
    ASSERT_TRUE(downloaded.HasValue()) << path << ": " << downloaded.Reason();
    std::ifstream in(target, std::ios::binary);
    const std::string got(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(got == (path == "/file" ? body : "right")) << path << ": " << got.size() << " bytes, starting "
                                                           << got.substr(0, 16);
    std::string received;
    const std::function<bool(const std::string&)> keep = [&](const std::string& data) {
      received += data;
      return true;
    };
    proxyFirst();
    const Response r = client::Get(url + path, Config(keep));
    EXPECT_EQ(r.statusCode, 200) << path;
    EXPECT_TRUE(received == (path == "/file" ? body : "right")) << path;
  }
  EXPECT_EQ(proxyPeer.Requests(), 4u);
  // A failure everywhere: the callback is not called at all, and a file downloaded before stays.
  const std::string kept = state / "kept.bin";
  std::ofstream(kept) << "old";
  proxyFirst();
  proxy.AllowDirectFallback(false);
  size_t calls = 0;
  const std::function<bool(const std::string&)> count = [&](const std::string&) { return ++calls, true; };
  EXPECT_EQ(client::Get(url + "/file", Config(count)).statusCode, 0);
  EXPECT_EQ(calls, 0u);
  EXPECT_FALSE(RestRequest::DownloadFile(url + "/file", kept).HasValue());
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  proxy.AllowDirectFallback(true);
}

// No caller text becomes a line of its own: a line break or a NUL in any part of the head fails
// the request before anything is sent.
TEST_F(ClientTest, CallerTextsAddNoHeaderLines) {
  mvktest::LoopbackHttp server;
  using Map = std::map<std::string, std::string, detail::CaseInsensitiveCompare>;
  struct Case {
    std::string name;
    Config config;
  };
  const std::vector<Case> cases = {
      {"header value", Config(Map{{"X-A", "1\r\nInjected: yes"}})},
      {"header value LF", Config(Map{{"X-A", "1\nInjected: yes"}})},
      {"header value NUL", Config(Map{{"X-A", std::string("1\0Injected", 10)}, {"X-Z", "after"}})},
      {"header name", Config(Map{{"X-A\r\nInjected", "yes"}})},
      {"bearer", Config(Bearer("token\r\nInjected: yes"))},
      {"content type", Config(ContentType("text/plain\r\nInjected: yes"), Body("x"))},
  };
  for (const auto& c : cases) {
    const size_t before = Heads(server).size();
    const Response r = client::Get(server.Url("/bytes/1"), c.config);
    EXPECT_EQ(r.statusCode, 0) << c.name;
    EXPECT_NE(r.systemErrorMessage.find("the request is not sent"), std::string::npos) << c.name << ": " << r.systemErrorMessage;
    EXPECT_EQ(Heads(server).size(), before) << c.name << ": something was sent";
  }
  defaults::ApplicationVersion("1.0\r\nInjected: yes");
  const size_t before = Heads(server).size();
  const Response agent = client::Get(server.Url("/bytes/1"), Config());
  defaults::ApplicationVersion("1.0");
  EXPECT_NE(agent.systemErrorMessage.find("The User-Agent holds a line break"), std::string::npos)
      << agent.systemErrorMessage;
  EXPECT_EQ(Heads(server).size(), before);
  EXPECT_EQ(client::Get(server.Url("/bytes/1"), Config()).statusCode, 200);
}

TEST_F(ClientTest, UserAgentAndStatistics) {
  // The versions are process-wide and cannot be cleared: another test may have set them, so the
  // text is taken apart at the blank after the system part.
  const std::string full = detail::BuildUserAgent();
  const std::string base = full.substr(0, full.find(") ") + 2);
  EXPECT_EQ(base.rfind("Corvane/7.4.3 (", 0), 0u) << base;
  defaults::ApplicationVersion("");
  defaults::FeaturePackVersion("");
  EXPECT_EQ(detail::BuildUserAgent(), full) << "an empty version changes nothing";
  defaults::FeaturePackVersion("7");
  defaults::ApplicationVersion("1.2");
  EXPECT_EQ(GetUserAgent(), base + "AppVersion/1.2 FeaturePack/7");

  EXPECT_EQ(stats::GetLastSuccess("never"), 0);
  const auto bad = stats::Record("x", "not a url");
  ASSERT_FALSE(bad.HasValue());
  EXPECT_EQ(bad.Reason().rfind("Could not record statistics for URL not a url: ", 0), 0u);
  // No part of a password in the reason, whole or cut at a '/'.
  for (const std::string url : {"http://u:PASSWORD@h:port/", "http://u:PASS/WORD@h/"}) {
    const auto secret = stats::Record("x", url);
    ASSERT_FALSE(secret.HasValue());
    EXPECT_EQ(secret.Reason().rfind("Could not record statistics for URL http://***@h", 0), 0u) << secret.Reason();
    EXPECT_EQ(secret.Reason().find("PASS"), std::string::npos) << secret.Reason();
  }
  ASSERT_TRUE(stats::Record("one", "https://h1/").HasValue());
  ASSERT_TRUE(stats::Record("one", "https://shared/").HasValue());
  ASSERT_TRUE(stats::Record("two", "https://shared/a").HasValue());
  stats::MarkSuccess("shared");
  EXPECT_GT(stats::GetLastSuccess("one"), 0);
  EXPECT_EQ(stats::GetLastSuccess("two"), 0) << "only the first entry of a host is stamped";
}

}  // namespace
}  // namespace mvkfl::rest
