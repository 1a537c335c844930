// One exchange over the stand-in's WinHTTP against loopback peers in their own processes: the
// exact bytes a server receives, size limits, TLS trust, streaming and cancellation.
#include <gtest/gtest.h>
#include <mvktest/child.h>
#include <mvktest/env.h>
#include <mvktest/loopback_http.h>

#include <mvkfl/util/exception.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <map>
#include <zlib.h>
#include <functional>
#include <sstream>
#include <thread>

#include "../../src/rest/types/impl/win/win_http.h"

namespace mvkfl::rest::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returned by value, so the result outlives the local copy of the request list. When nothing has
// been recorded a default Recorded comes back, because back() on an empty vector is undefined; the
// caller's comparison then fails with a readable difference.
mvktest::LoopbackHttp::Recorded LastRequest(const mvktest::LoopbackHttp& server) {
  const auto requests = server.Requests();
  return requests.empty() ? mvktest::LoopbackHttp::Recorded{} : requests.back();
}

struct Outcome {
  std::string body;
  WinHttpResult result;
};

// Built with designated initializers, which must follow the declaration order below. Each member
// has a default, so a test names only what differs from a bodiless GET without a proxy.
struct Call {
  std::string url = {};
  // 0 is sent as GET and 1 as POST; TransportFailuresCarryTheirCodes shows 2 being refused.
  int32_t method = 0;
  HeaderMap headers = {};
  std::vector<std::string> pieces = {};
  // Zero means no limit: SizeLimits reads 5000 bytes with it.
  uint64_t maxBytes = 0;
  std::string proxy = {};
  int64_t timeout = 10;
};

// Runs one request from start to end. Limits and headers are set before Send, the body pieces
// follow it, and Receive comes last. Anything thrown on the way leaves through here, so a caller
// sees either a complete Outcome or none.
Outcome Exchange(const Call& call) {
  WinHttpRequest request(Url(call.url), call.method, "mvk-test/1.0",
                         call.proxy.empty() ? ProxyAddress() : ProxyAddress(call.proxy));
  request.SetMaxDownloadBytes(call.maxBytes);
  request.SetRequestTimeout(call.timeout);
  request.AddHeaders(call.headers);
  uint32_t total = 0;
  // Send needs the body's full size before the first piece is written, since the head may announce
  // it: pieces of 5 and 2 bytes give the "Content-Length: 7" expected in
  // ExactRequestBytesOfAGetAndAPost.
  for (const auto& piece : call.pieces) total += static_cast<uint32_t>(piece.size());
  request.Send(total);
  for (const auto& piece : call.pieces) request.Write(piece);
  std::ostringstream body;
  Outcome outcome;
  outcome.result = request.Receive(body);
  outcome.body = body.str();
  return outcome;
}

// Turns the result of an action into text that can be compared. A library exception gives its bare
// message, another standard exception gets the prefix "std: ", and a normal return gives "no
// failure", so the three can be told apart in one EXPECT_EQ. An exception of an unrelated type
// passes through.
std::string Failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const mvkfl::util::Exception& e) {
    // This check does not stop the function, so the message is still returned and compared when
    // the recorded file differs.
    EXPECT_EQ(e.file, "src/rest/types/impl/win/win_http");
    return e.what();
  } catch (const std::exception& e) {
    return std::string("std: ") + e.what();
  }
  return "no failure";
}

class WinHttpTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so files that one test puts here are not
  // seen by another.
  mvktest::TempDir state{"mvkrest", true};
};

TEST_F(WinHttpTest, ExactRequestBytesOfAGetAndAPost) {
  mvktest::LoopbackHttp server;
  const std::string host = "Host: " + server.Authority() + "\r\n";
  // X-Empty is given first but expected last of the two, because the headers are written in sorted
  // order. Its empty value is expected as a bare name without a colon.
  Outcome get = Exchange({.url = server.Url("/echo?q=1"), .headers = {{"X-Empty", ""}, {"Accept", "text/plain"}}});
  EXPECT_EQ(LastRequest(server).head,
            "GET /echo?q=1 HTTP/1.1\r\n" + host +
                "User-Agent: mvk-test/1.0\r\nAccept: text/plain\r\nX-Empty\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
  EXPECT_EQ(get.body, "");
  // The raw headers keep the status line and the closing blank line, so this comparison covers the
  // whole head.
  EXPECT_EQ(get.result.rawHeaders, "HTTP/1.1 200 X\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get.result.bytes, 0u);

  Outcome post = Exchange({.url = server.Url("/echo"),
                           .method = 1,
                           .headers = {{"Content-Type", "application/json"}},
                           .pieces = {"{\"a\":", "1}"}});
  const auto sent = LastRequest(server);
  // The caller's header stands between User-Agent and Accept-Encoding, and the length comes last.
  // The GET above has no Content-Length at all, so a bodiless request must not gain one.
  EXPECT_EQ(sent.head, "POST /echo HTTP/1.1\r\n" + host +
                           "User-Agent: mvk-test/1.0\r\nContent-Type: application/json\r\nAccept-Encoding: gzip, "
                           "deflate\r\nContent-Length: 7\r\n\r\n");
  EXPECT_EQ(sent.raw, "{\"a\":1}");
  EXPECT_EQ(post.body, "{\"a\":1}");
  EXPECT_EQ(post.result.bytes, 7u);
  EXPECT_GE(post.result.elapsed, 0.0f);
  // Over plain http there is no TLS session to describe, so both fields stay empty.
  EXPECT_TRUE(post.result.tlsProtocol.empty() && post.result.cipherSuite.empty());
}

TEST_F(WinHttpTest, ChunkedBodiesAreFramedOnceAndGzipIsInflated) {
  mvktest::LoopbackHttp server;
  const std::string ten = "0123456789", big(16384, 'b');
  // The header is spelled in unusual case on purpose: name and value must both be recognised
  // whatever their case. The pieces are handed over unframed, so any framing on the wire was added
  // by the request.
  Outcome out = Exchange(
      {.url = server.Url("/echo"), .method = 1, .headers = {{"transfer-encoding", "Chunked"}}, .pieces = {ten, big}});
  const auto sent = LastRequest(server);
  EXPECT_EQ(sent.head.find("Content-Length"), std::string::npos) << sent.head;
  // Each written piece becomes one chunk with its size in upper-case hex: 10 is A and 16384 is
  // 4000. The zero chunk ends the body, and a second layer of framing would show up in these raw
  // bytes.
  EXPECT_EQ(sent.raw, "A\r\n" + ten + "\r\n4000\r\n" + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(out.body, ten + big);

  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "hello gzip ";
  // The test sets no Accept-Encoding itself. The caller gets the 100 * 11 = 1100 inflated bytes,
  // not the coded ones.
  EXPECT_EQ(Exchange({.url = server.Url("/gzip")}).body, expected);
}

TEST_F(WinHttpTest, SizeLimits) {
  mvktest::LoopbackHttp server;
  const std::string tooLarge = "Response exceeds maximum size";
  struct Case {
    std::string path;
    uint64_t limit;
    bool accepted;
  };
  // The limit is inclusive: 1000 bytes under a limit of 1000 pass and 1001 fail. The pair is
  // repeated for three paths so that the limit does not depend on one way of delivering the body.
  for (const Case& c : {Case{"/bytes/1000", 1000, true}, Case{"/bytes/1001", 1000, false},
                        Case{"/bytes-close/1000", 1000, true}, Case{"/bytes-close/1001", 1000, false},
                        Case{"/bytes-chunked/1000", 1000, true}, Case{"/bytes-chunked/1001", 1000, false},
                        Case{"/bytes/5000", 0, true}}) {
    std::string body;
    // The body is assigned inside the action, so it stays empty when Exchange throws.
    const std::string failure = Failure([&] { body = Exchange({.url = server.Url(c.path), .maxBytes = c.limit}).body; });
    if (c.accepted) {
      EXPECT_EQ(failure, "no failure") << c.path;
      // The expected size is the number after the path's last slash, so "/bytes-close/1000" must
      // give 1000 bytes.
      EXPECT_EQ(body.size(), std::stoul(c.path.substr(c.path.rfind('/') + 1))) << c.path;
    } else {
      EXPECT_EQ(failure, tooLarge) << c.path;
    }
  }
  // A Content-Length above the limit is refused before a body byte is read: the server sends none.
  const auto start = Clock::now();
  EXPECT_EQ(Failure([&] { Exchange({.url = server.Url("/announce/5000"), .maxBytes = 1000}); }), tooLarge);
  // The time bound is the real check here. The same message could also come after waiting for body
  // bytes, but not this soon.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(WinHttpTest, TlsIsVerifiedAgainstTheSystemAndTheAddedTrust) {
  mvktest::TestCa ca;
  mvktest::LoopbackHttp good(mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key"));
  mvktest::LoopbackHttp stranger(mvktest::LoopbackHttp::Tls(ca / "stranger.pem", ca / "stranger.key"));
  mvktest::LoopbackHttp other(mvktest::LoopbackHttp::Tls(ca / "other.pem", ca / "other.key"));
  // 12175 is WinHTTP's ERROR_WINHTTP_SECURE_FAILURE. One text covers an unknown issuer and a wrong
  // name alike, so the cases below differ only in the peer they call.
  const std::string secure = "Failed to send request: WinSvcErr [12175]: A security error occurred";
  // The test CA is not trusted until the setting adds it.
  EXPECT_EQ(Failure([&] { Exchange({.url = good.Url("/bytes/3")}); }), secure);
  ::setenv("MVK_EXTRA_CA_FILE", (ca / "ca.pem").c_str(), 1);
  // The same process was refused a moment ago, so the setting has to be consulted again after a
  // failed request and not only once at start-up.
  EXPECT_EQ(Exchange({.url = good.Url("/bytes/3")}).body, "xxx");
  EXPECT_EQ(Exchange({.url = good.Url("/bytes/2", "localhost")}).body, "xx");
  // These two run with the CA still added: extra trust widens the set of issuers and must not
  // switch off verification.
  EXPECT_EQ(Failure([&] { Exchange({.url = stranger.Url("/bytes/3")}); }), secure);
  EXPECT_EQ(Failure([&] { Exchange({.url = other.Url("/bytes/3")}); }), secure) << "a certificate for another name";
  ::unsetenv("MVK_EXTRA_CA_FILE");
}

// Added trust that cannot be read fails with a text naming the setting and the file, and is not
// kept: once the file is there, the next request takes it.
TEST_F(WinHttpTest, AddedTrustThatCouldNotBeReadIsReadAgain) {
  mvktest::TestCa ca;
  mvktest::LoopbackHttp good(mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key"));
  // Only the path is chosen here. Nothing exists under it yet, which makes the first request the
  // case of an absent file.
  const std::string file = state / "later.pem";
  ::setenv("MVK_EXTRA_CA_FILE", file.c_str(), 1);
  const std::string unreadable = "Failed to send request: WinSvcErr [536920066]: MVK_EXTRA_CA_FILE names a file whose "
                                 "certificates could not be read: '" + file + "'";
  EXPECT_EQ(Failure([&] { Exchange({.url = good.Url("/bytes/3")}); }), unreadable) << "missing";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and
  // closed before the next request reads it. The mode is then set explicitly because under a
  // permissive umask a root process would refuse the file for its mode instead of its content.
  std::ofstream(file) << "not a certificate\n";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(Failure([&] { Exchange({.url = good.Url("/bytes/3")}); }), unreadable) << "no certificate in it";
  // The junk file already occupies this path, and copy_file reports an error for an existing
  // target unless told to overwrite.
  std::filesystem::copy_file(ca / "ca.pem", file, std::filesystem::copy_options::overwrite_existing);
  ::chmod(file.c_str(), 0644);
  std::string body;
  const std::string failure = Failure([&] { body = Exchange({.url = good.Url("/bytes/3")}).body; });
  // The failure text is streamed into the message because an empty body alone would not say why
  // the request failed.
  EXPECT_EQ(body, "xxx") << failure;
  ::unsetenv("MVK_EXTRA_CA_FILE");
}

// A root process takes added trust only from a regular file that root owns and nobody else may
// write: anything else fails every secure request with a text that names the setting.
TEST_F(WinHttpTest, AddedTrustOfARootProcessIsRootsAlone) {
  // The effective user id decides, and without root the chown to another owner would not work
  // either.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rule is a root process's";
  mvktest::TestCa ca;
  mvktest::LoopbackHttp good(mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key"));
  // Read once and written anew for each case, so the certificate text is the same everywhere and
  // only the file's owner, mode or kind can change the verdict.
  const std::string pem = [&] {
    std::ifstream in(ca / "ca.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string refused =
      "Failed to send request: WinSvcErr [536920065]: MVK_EXTRA_CA_FILE is refused: a process running as root "
      "trusts it only when it is a regular file that root owns and no one else may write";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool trusted;
  };
  // Each refused case breaks one condition: 0664 adds the group's write bit, 0646 the write bit
  // for others, chown changes the owner, and the last puts a symbolic link where the regular file
  // was. The first case is the control that shows the content itself is acceptable.
  const std::vector<Case> cases = {
      {"root-0644", [](const std::string& f) { ::chmod(f.c_str(), 0644); }, true},
      {"group-writable", [](const std::string& f) { ::chmod(f.c_str(), 0664); }, false},
      {"other-writable", [](const std::string& f) { ::chmod(f.c_str(), 0646); }, false},
      {"another-owner", [](const std::string& f) { ::chown(f.c_str(), mvktest::kOtherUid, mvktest::kOtherUid); }, false},
      {"link", [](const std::string& f) {
         ::rename(f.c_str(), (f + ".real").c_str());
         ::symlink((f + ".real").c_str(), f.c_str());
       }, false},
  };
  for (const auto& c : cases) {
    const std::string file = state / (c.name + ".pem");
    // The file is created by root and closed before make runs, so make starts from a finished file
    // that root owns. Each case has its own name, which keeps a changed owner or link from
    // reaching the next one.
    std::ofstream(file) << pem;
    c.make(file);
    ::setenv("MVK_EXTRA_CA_FILE", file.c_str(), 1);
    std::string body;
    const std::string failure = Failure([&] { body = Exchange({.url = good.Url("/bytes/3")}).body; });
    if (c.trusted) {
      EXPECT_EQ(body, "xxx") << c.name << ": " << failure;
    } else {
      EXPECT_EQ(failure, refused) << c.name;
    }
  }
  ::unsetenv("MVK_EXTRA_CA_FILE");
}

TEST_F(WinHttpTest, StreamedPiecesArriveAsSentWithoutWaiting) {
  mvktest::LoopbackHttp server;
  // The two paths deliver the same pieces and differ in whether the end is known from the head.
  // That decides what IsComplete may say once the third piece has been read.
  for (const bool withLength : {true, false}) {
    WinHttpRequest request(Url(server.Url(withLength ? "/stream/cl" : "/stream/nocl")), 0, "mvk-test/1.0",
                           ProxyAddress());
    request.Send(0);
    request.StartStreaming();
    std::vector<std::string> pieces;
    std::chrono::nanoseconds longestCall{0};
    const auto end = Clock::now() + 3s;
    // Polling stops at three pieces or after three seconds, so a stalled stream fails the
    // comparison below instead of hanging the test.
    while (Clock::now() < end && pieces.size() < 3) {
      const auto before = Clock::now();
      std::string piece = request.ReadAvailable();
      // Keeps the slowest single call, since an average would hide one that blocked. std::max
      // needs both arguments to have one type, so Clock's duration has to be nanoseconds here.
      longestCall = std::max(longestCall, Clock::now() - before);
      // An empty string means that nothing has arrived yet, not that the stream has ended.
      if (!piece.empty()) pieces.push_back(piece);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"first;", "second;", "third;"}));
    EXPECT_LT(longestCall, 50ms) << "ReadAvailable waited";
    // With a length the request knows it has everything. Without one, all three pieces are in hand
    // and the body still does not count as complete.
    EXPECT_EQ(request.IsComplete(), withLength);
    const WinHttpResult result = request.GetResult();
    // 6 + 7 + 6 = 19 bytes for "first;", "second;" and "third;". The result can be asked for
    // although one of the two streams is not complete.
    EXPECT_EQ(result.bytes, 19u);
    EXPECT_NE(result.rawHeaders.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  }
}

TEST_F(WinHttpTest, AbortFromAnotherThreadEndsABlockedReadAtOnce) {
  mvktest::LoopbackHttp server;
  WinHttpRequest request(Url(server.Url("/hang")), 0, "mvk-test/1.0", ProxyAddress());
  // Long enough that the time-out cannot be what ends the read within the two seconds allowed
  // below.
  request.SetRequestTimeout(30);
  request.Send(0);
  std::thread aborter([&] {
    // The delay gives the main thread time to block inside Receive, so Abort has to wake a waiting
    // read and not merely prevent a new one.
    std::this_thread::sleep_for(300ms);
    request.Abort();
  });
  const auto start = Clock::now();
  std::ostringstream body;
  const std::string failure = Failure([&] { request.Receive(body); });
  // Joined before anything leaves this scope: the thread holds a reference to request, and
  // destroying a joinable std::thread terminates the process. Failure catches the expected
  // exception, so this line is reached.
  aborter.join();
  EXPECT_LT(Clock::now() - start, 2s);
  // rfind with position 0 can match only at the start, so this is a prefix test, used the same way
  // further down. 12017 is WinHTTP's code for a cancelled operation, which tells the abort from a
  // time-out (12002).
  EXPECT_EQ(failure.rfind("Failed to query request data: WinSvcErr [12017]", 0), 0u) << failure;
}

TEST_F(WinHttpTest, TransportFailuresCarryTheirCodes) {
  const int closedPort = mvktest::ClosedLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  EXPECT_EQ(Failure([&] { Exchange({.url = url}); }),
            "Failed to send request: WinSvcErr [12029]: A connection with the server could not be established");
  // Names under .invalid are reserved and never resolve, so the outcome does not depend on a real
  // host. Only the prefix with the code is compared.
  EXPECT_EQ(Failure([&] { Exchange({.url = "http://name.invalid/x"}); }).rfind("Failed to send request: WinSvcErr [12007]", 0),
            0u);
  EXPECT_EQ(Failure([&] { Exchange({.url = "ftp://127.0.0.1/x"}); }),
            "Failed to break URL down: WinSvcErr [12006]: The URL does not use a recognized protocol");
  // An unknown method is a plain standard exception without a WinHTTP code, hence the "std: " that
  // Failure puts in front.
  EXPECT_EQ(Failure([&] { WinHttpRequest(Url("http://h/"), 2, "", ProxyAddress()).Send(0); }),
            "std: Unknown request method encountered: 2");
  // FormatWinHttpError takes the code from the thread's last error, so it must be called before
  // anything else can overwrite that value. Zero has no description, and the text then ends after
  // the code.
  SetLastError(0);
  EXPECT_EQ(FormatWinHttpError("Nothing"), "Nothing: WinSvcErr [0]");
  SetLastError(12002);
  EXPECT_EQ(FormatWinHttpError("Slow"), "Slow: WinSvcErr [12002]: The operation timed out");
}

TEST_F(WinHttpTest, ThroughANamedProxy) {
  mvktest::TestCa ca;
  ::setenv("MVK_EXTRA_CA_FILE", (ca / "ca.pem").c_str(), 1);
  mvktest::LoopbackHttp plain, secure(mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key")),
      proxy(mvktest::LoopbackHttp::Proxy());
  EXPECT_EQ(Exchange({.url = plain.Url("/bytes/4"), .proxy = proxy.Authority()}).body, "xxxx");
  EXPECT_EQ(Exchange({.url = secure.Url("/bytes/5"), .proxy = "http://" + proxy.Authority()}).body, "xxxxx");
  const auto lines = proxy.Requests();
  // Fatal on purpose, because both entries are indexed next. The https exchange counts once: the
  // proxy records the CONNECT, while the GET inside the tunnel is encrypted and passes unseen.
  ASSERT_EQ(lines.size(), 2u);
  // A plain request reaches the proxy with the full URL in its request line, whereas https names
  // only host and port in a CONNECT.
  EXPECT_EQ(lines[0].line, "GET " + plain.Url("/bytes/4") + " HTTP/1.1");
  EXPECT_EQ(lines[1].line, "CONNECT " + secure.Authority() + " HTTP/1.1");
  // The origin saw only the path.
  EXPECT_EQ(LastRequest(plain).head.rfind("GET /bytes/4 HTTP/1.1\r\n", 0), 0u);
  ::unsetenv("MVK_EXTRA_CA_FILE");
}


// Compresses text in one call. windowBits selects the wrapper by zlib's convention: 15 gives a
// zlib stream, 31 (15 + 16) a gzip member and -15 raw deflate data with no wrapper.
std::string Zlib(const std::string& text, int windowBits) {
  // Zeroing the structure leaves the allocator fields null, which makes zlib use its default
  // allocation functions.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper limit for the output, so a single deflate call with Z_FINISH has
  // room for the whole stream and no loop is needed. It has to be asked after deflateInit2, as the
  // limit depends on those settings.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out now holds the unused room, so subtracting it leaves exactly the bytes written.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A peer that answers each path with exactly the bytes given, in pieces.
class RawAnswers : public WinHttpTest {
 protected:
  using Answer = mvktest::RawOrigin::Answer;
  void Set(const std::string& path, const Answer& a) { origin_.Set(path, a); }
  std::string Get(const std::string& path, int64_t timeout = 10) {
    return Exchange({.url = origin_.Server().Url(path), .timeout = timeout}).body;
  }
  // One origin per test, shared by Set and Get: an answer has to be set under a path before that
  // path is requested.
  mvktest::RawOrigin origin_;
};

// Adds the status line and the blank line. Each line passed in must bring its own CRLF, otherwise
// the blank line would not end the head.
std::string Head(const std::string& lines) { return "HTTP/1.1 200 OK\r\n" + lines + "\r\n"; }

// A compressed body is whole only when zlib reaches the end of its stream, whatever the framing
// and the piece sizes; "deflate" without its zlib wrapper inflates from its first byte.
TEST_F(RawAnswers, CompressedBodiesEndWithTheirStream) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressed body\n";
  const std::string gzip = Zlib(text, 31), zlib = Zlib(text, 15), raw = Zlib(text, -15);
  const std::string cut = "Failed to query request data: WinSvcErr [12030]";
  struct Case {
    std::string name, bytes;
    std::vector<size_t> pieces;
    bool whole;
  };
  // The length announced is that of the bytes given, even for a cut stream. The framing is then
  // satisfied, and only the unfinished zlib stream can reveal the loss.
  const auto length = [](const std::string& body, const std::string& coding) {
    return Head("Content-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body;
  };
  // The whole body travels as one chunk with a proper zero chunk after it, so here too the framing
  // is complete although the coded data may be cut.
  const auto chunked = [](const std::string& body, const std::string& coding) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zX\r\n", body.size());
    return Head("Content-Encoding: " + coding + "\r\nTransfer-Encoding: chunked\r\n") + size + body + "\r\n0\r\n\r\n";
  };
  // A gzip member ends with an 8-byte trailer, so dropping 9 bytes removes it and the last byte of
  // the deflate data.
  const std::string half = gzip.substr(0, gzip.size() / 2), noEnd = gzip.substr(0, gzip.size() - 9);
  // The sizes in braces say how the answer is cut up for sending. For "raw-3" the first piece is
  // 19 + 40 = 59 bytes, which ends inside the Content-Length line, so head and body both arrive in
  // fragments. "close-half" has neither a length nor chunks, so the connection's end is its only
  // framing.
  for (const Case& c : std::vector<Case>{
           {"gzip", length(gzip, "gzip"), {}, true},
           {"gzip-bytes", length(gzip, "gzip"), {1}, true},
           {"zlib", length(zlib, "deflate"), {}, true},
           {"raw", length(raw, "deflate"), {}, true},
           {"raw-bytes", length(raw, "deflate"), {1}, true},
           {"raw-3", length(raw, "deflate"), {Head("").size() + 40, 1, 1, 3}, true},
           {"gzip-half", length(half, "gzip"), {}, false},
           {"gzip-half-bytes", length(half, "gzip"), {7}, false},
           {"gzip-no-trailer", length(noEnd, "gzip"), {}, false},
           {"chunked-half", chunked(half, "gzip"), {}, false},
           {"chunked-whole", chunked(gzip, "gzip"), {5}, true},
           {"close-half", Head("Content-Encoding: gzip\r\n") + half, {}, false},
       }) {
    Set("/" + c.name, {c.bytes, c.pieces});
    std::string body;
    const std::string failure = Failure([&] { body = Get("/" + c.name); });
    if (c.whole) {
      EXPECT_EQ(failure, "no failure") << c.name;
      // Compared with EXPECT_TRUE so that a mismatch prints the size and not two long texts.
      EXPECT_TRUE(body == text) << c.name << ": " << body.size() << " bytes";
    } else {
      EXPECT_EQ(failure.rfind(cut, 0), 0u) << c.name << ": " << failure;
    }
  }
}

// Interim answers and trailers are bounded as a head is: in size and by the receive time-out.
TEST_F(RawAnswers, InterimAnswersAndTrailersAreBounded) {
  // Each interim answer is 25 bytes, so 2800 of them make 70000. Every one is tiny, and only a
  // bound on their sum, such as the 65536 bytes allowed for a head, can stop them.
  std::string many;
  while (many.size() < 70000) many += "HTTP/1.1 100 Continue\r\n\r\n";
  Set("/many", {many + Head("Content-Length: 2\r\n") + "ok"});
  EXPECT_EQ(Failure([&] { Get("/many"); }).rfind("Failed to receive response: WinSvcErr [12152]", 0), 0u);
  std::string drip;
  for (int i = 0; i < 40; ++i) drip += "HTTP/1.1 100 Continue\r\n\r\n";
  // 40 * 25 = 1000 bytes is far below the size bound, so only time can end this one. Each piece is
  // a whole interim answer, and a time-out that restarted with every piece would never expire: it
  // has to cover the entire wait for the final head.
  Set("/drip", {drip + Head("Content-Length: 2\r\n") + "ok", {25}, 0.25});
  const auto start = Clock::now();
  EXPECT_EQ(Failure([&] { Get("/drip", 2); }).rfind("Failed to receive response: WinSvcErr [12002]", 0), 0u);
  EXPECT_LT(Clock::now() - start, 8s);
  std::string trailers = "2\r\nok\r\n0\r\n";
  while (trailers.size() < 70000) trailers += "X-Trailer: value\r\n";
  Set("/trailers", {Head("Transfer-Encoding: chunked\r\n") + trailers + "\r\n"});
  // The same code as for the interim answers, but from the later stage: the head was accepted, and
  // the trailers are read while the body is being received.
  EXPECT_EQ(Failure([&] { Get("/trailers"); }).rfind("Failed to query request data: WinSvcErr [12152]", 0), 0u);
  // A few interim answers and trailers are fine.
  Set("/fine", {"HTTP/1.1 100 Continue\r\n\r\n" + Head("Transfer-Encoding: chunked\r\n") + "2\r\nok\r\n0\r\nX-T: 1\r\n\r\n"});
  EXPECT_EQ(Get("/fine"), "ok");
}

// A head of exactly `size` bytes (blank line included) whose body is two bytes long.
std::string Filled(size_t size) {
  // The fixed part is 44 bytes and the closing CRLF CRLF takes 4, so a size of 65536 gets 65488
  // fill characters. size must be at least 48, since the subtraction is unsigned and would wrap
  // round.
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
}

TEST_F(RawAnswers, HeaderRulesOfHttp11) {
  const std::string invalid = "Failed to receive response: WinSvcErr [12152]";
  struct Case {
    // head holds either bare field lines or, when it begins with "HTTP/", a complete head with its
    // own status line and blank line.
    std::string name, head, body;
    std::string expected;  // the body read, or the failure's start
  };
  // The literal after "\x0b" is split because a hex escape takes every hex digit that follows, and
  // the C of "Content" is one. Repeated lengths pass only when they agree. 9223372036854775807 is
  // the largest signed 64-bit value and is accepted, one more is refused; that case uses a 304,
  // which has no body, so the length announces nothing to wait for.
  for (const Case& c : std::vector<Case>{
           {"space-before-colon", "Content-Length : 2\r\n", "ok", invalid},
           {"tab-before-colon", "X-A\t: 1\r\nContent-Length: 2\r\n", "ok", invalid},
           {"name-not-a-token", "Content-Length: 2\r\n\x0b" "Content-Length: 3\r\n", "ok", invalid},
           {"name-with-slash", "X/Y: 1\r\nContent-Length: 2\r\n", "ok", invalid},
           {"two-te", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "2\r\nok\r\n0\r\n\r\n", invalid},
           {"two-lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "okk", invalid},
           {"same-lengths", "Content-Length: 2\r\nContent-Length: 2\r\n", "ok", "ok"},
           // Transfer codings: a list whose empty items do not count; chunked once and last; any
           // other coding one that is undone, never handed over as the body.
           {"xchunked", "Transfer-Encoding: xchunked\r\n", "2\r\nok\r\n0\r\n\r\n", invalid},
           {"chunked-not-last", "Transfer-Encoding: chunked, identity\r\n", "2\r\nok\r\n0\r\n\r\n", invalid},
           {"unknown-then-chunked", "Transfer-Encoding: br, Chunked\r\n", "2\r\nok\r\n0\r\n\r\n", invalid},
           {"chunked-twice", "Transfer-Encoding: chunked, chunked\r\n", "2\r\nok\r\n0\r\n\r\n", invalid},
           {"chunked-comma", "Transfer-Encoding: chunked,\r\n", "2\r\nok\r\n0\r\n\r\n", "ok"},
           {"comma-chunked", "Transfer-Encoding: , \tChunked ,,\r\n", "2\r\nok\r\n0\r\n\r\n", "ok"},
           {"empty-list", "Transfer-Encoding: ,\r\n", "ok", invalid},
           {"coding-and-length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "2\r\nok\r\n0\r\n\r\n", invalid},
           // The status line is a line as the others are; a length every reader takes alike.
           {"status-bare-lf", "HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\n", "ok", invalid},
           {"status-cr", "HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\n", "ok", invalid},
           {"length-beyond-63-bits", "Content-Length: 9223372036854775808\r\n", "ok", invalid},
           {"length-signed", "Content-Length: +2\r\n", "ok", invalid},
           {"length-63-bits", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9223372036854775807\r\n\r\n", "", ""},
           // The head's limit, 65536 bytes with its blank line, wherever its end arrives.
           {"head-at-limit", Filled(65536), "ok", "ok"},
           {"head-over-limit", Filled(65537), "ok", invalid},
       }) {
    // Only heads without a status line go through Head. The complete ones are sent untouched,
    // since wrapping them would hide the malformed line under test.
    Set("/" + c.name, {(c.head.rfind("HTTP/", 0) == 0 ? c.head : Head(c.head)) + c.body});
    std::string body;
    const std::string failure = Failure([&] { body = Get("/" + c.name); });
    if (c.expected == invalid)
      EXPECT_EQ(failure.rfind(invalid, 0), 0u) << c.name << ": " << failure;
    else
      EXPECT_EQ(body, c.expected) << c.name << ": " << failure;
  }
}

// Frames body as one chunk followed by the zero chunk. body must not be empty, because a chunk
// size of 0 already marks the end.
std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zX\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

// A gzip body is every member in turn (as gzip -d reads it), and bytes after the last member
// that do not begin one are refused; transfer codings are undone, outermost last.
TEST_F(RawAnswers, GzipMembersAndTransferCodings) {
  std::string a, b;
  for (int i = 0; i < 800; ++i) a += "first member line " + std::to_string(i) + "\n";
  for (int i = 0; i < 900; ++i) b += "second member line " + std::to_string(i) + "\n";
  const std::string ga = Zlib(a, 31), gb = Zlib(b, 31);
  const auto length = [](const std::string& body) {
    return Head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body;
  };
  // invalid names no stage, so it is searched for anywhere in the failure text. cut includes the
  // stage, since a truncated body can show itself only while the body is being read.
  const std::string invalid = "WinSvcErr [12152]", cut = "Failed to query request data: WinSvcErr [12030]";
  struct Case {
    std::string name, bytes;
    std::vector<size_t> pieces;
    std::string expected;  // the body, or a part of the failure
  };
  // What follows a member decides the code: bytes that cannot start another are invalid, whereas
  // "\x1f\x8b" is the gzip signature, so the body counts as cut off inside a new member. A deflate
  // body has no such sequence of members, and one extra byte is refused. "te-and-content" is
  // compressed twice: the outer layer belongs to the transfer coding and the inner one to
  // Content-Encoding.
  for (const Case& c : std::vector<Case>{
           {"two-members", length(ga + gb), {}, a + b},
           {"two-members-bytes", length(ga + gb), {3}, a + b},
           {"empty-member-between", length(ga + Zlib("", 31) + gb), {}, a + b},
           {"member-then-garbage", length(ga + "garbage"), {}, invalid},
           {"member-then-zeros", length(ga + std::string(8, '\0')), {}, invalid},
           {"member-then-magic-only", length(ga + "\x1f\x8b"), {}, cut},
           {"member-then-half", length(ga + gb.substr(0, gb.size() / 2)), {}, cut},
           {"zlib-then-more", Head("Content-Encoding: deflate\r\n") + Zlib(a, 15) + "x", {}, invalid},
           {"te-gzip-chunked", Head("Transfer-Encoding: gzip, chunked\r\n") + Chunked(ga), {}, a},
           {"te-two-fields", Head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + Chunked(ga), {}, a},
           {"te-deflate-chunked", Head("Transfer-Encoding: deflate, chunked\r\n") + Chunked(Zlib(a, 15)), {7}, a},
           {"te-gzip-close", Head("Transfer-Encoding: gzip\r\n") + ga, {}, a},
           {"te-gzip-close-cut", Head("Transfer-Encoding: gzip\r\n") + ga.substr(0, ga.size() / 2), {}, cut},
           {"te-and-content", Head("Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n") + Chunked(Zlib(ga, 31)),
            {}, a},
       }) {
    Set("/" + c.name, {c.bytes, c.pieces});
    std::string body;
    const std::string failure = Failure([&] { body = Get("/" + c.name); });
    if (c.expected == invalid || c.expected == cut)
      EXPECT_NE(failure.find(c.expected), std::string::npos) << c.name << ": " << failure;
    else
      EXPECT_TRUE(failure == "no failure" && body == c.expected)
          << c.name << ": " << failure << ", " << body.size() << " of " << c.expected.size() << " bytes";
  }
}

// A streamed gzip body is complete at the end of its coded bytes: a cut one never is and fails
// as a cut plain body does.
TEST_F(RawAnswers, StreamedGzipCompletesAtTheEndOfTheCodedBody) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "data: event " + std::to_string(i) + "\n\n";
  const std::string gzip = Zlib(text, 31);
  const std::string head =
      Head("Content-Type: text/event-stream\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n");
  // The first piece is exactly the head and the body follows in pieces of 500 bytes, so
  // ReadAvailable meets the gzip stream in fragments that do not line up with the events in it.
  Set("/whole", {head + gzip, {head.size(), 500}, 0.002});
  // The head still announces the full gzip size, so both the promised length and the zlib stream
  // are left unfinished.
  Set("/cut", {head + gzip.substr(0, gzip.size() / 2), {head.size(), 500}, 0.002});
  for (const std::string path : {"/whole", "/cut"}) {
    WinHttpRequest request(Url(origin_.Server().Url(path)), 0, "mvk-test/1.0", ProxyAddress());
    request.SetRequestTimeout(10);
    request.Send(0);
    request.StartStreaming();
    std::string got;
    const std::string failure = Failure([&] {
      const auto end = Clock::now() + 10s;
      // Ends on completion, on an exception caught by Failure, or at the deadline, so a stream
      // that never completes cannot hang the test.
      while (!request.IsComplete() && Clock::now() < end) {
        // got lives outside the action, so the text read before a failure is still there for the
        // messages below.
        got += request.ReadAvailable();
        std::this_thread::sleep_for(1ms);
      }
    });
    if (path == "/whole") {
      EXPECT_EQ(failure, "no failure");
      EXPECT_TRUE(request.IsComplete());
      EXPECT_TRUE(got == text) << got.size() << " of " << text.size();
    } else {
      EXPECT_FALSE(request.IsComplete()) << got.size() << " of " << text.size() << " bytes";
      EXPECT_EQ(failure.rfind("Failed to query request data: WinSvcErr [12030]", 0), 0u) << failure;
    }
  }
}

// A proxy's refusal of a tunnel is the response, read from its own status line: a status text
// inside another line is not one.
TEST_F(RawAnswers, ARefusedTunnelIsTheProxysOwnAnswer) {
  // The host cannot be resolved, so an answer can only come from the proxy.
  const std::string target = "origin.invalid:443";
  struct Case {
    std::string name, answer, status;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", "HTTP/1.1 403 Forbidden\r\n"},
           {"status-inside-a-line",
            "HTTP/1.1 407 Proxy Authentication Required\r\nX-A: 1\rHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 407 Proxy Authentication Required\r\n"},
       }) {
    // The answer is stored under "host:port" without a slash, because that is the request target
    // of a CONNECT.
    Set(target, {c.answer});
    Outcome outcome;
    const std::string failure = Failure([&] {
      outcome = Exchange({.url = "https://" + target + "/x", .proxy = origin_.Server().Authority()});
    });
    // A bare CR inside a line makes the proxy's head invalid, as an origin's would be: the
    // refusal then fails; what it may never be is a 200.
    if (c.name == "status-inside-a-line" && failure.find("WinSvcErr [12152]") != std::string::npos) continue;
    EXPECT_EQ(failure, "no failure") << c.name;
    EXPECT_EQ(outcome.result.rawHeaders.rfind(c.status, 0), 0u) << c.name << ": " << outcome.result.rawHeaders;
    // The first refusal carries the four bytes "nope". They are not handed on as the body of the
    // https request; only the head is reported.
    EXPECT_EQ(outcome.body, "") << c.name;
  }
}

// Credentials in the proxy value: on a tunnel's CONNECT and, for plain http, on the request the
// proxy forwards; a proxy that refuses them answers 407, which comes back as that response.
// An http origin, an https one trusted through a test CA, and a proxy that wants credentials.
struct ProxyPeers {
  // Members are initialised in the order they are declared, not in the order of this list. ca
  // therefore has to stay first, since trust and secure both use its files.
  explicit ProxyPeers(const std::string& auth)
      : trust("MVK_EXTRA_CA_FILE", ca / "ca.pem"),
        secure(mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key")),
        proxy([&] {
          // Starts from the ordinary proxy options and adds the credentials, so everything else
          // matches the proxy in ThroughANamedProxy.
          mvktest::LoopbackHttp::Options options = mvktest::LoopbackHttp::Proxy();
          options.auth = auth;
          return options;
        }()) {}
  mvktest::TestCa ca;
  mvktest::ScopedEnv trust;
  mvktest::LoopbackHttp plain, secure, proxy;
};

TEST_F(WinHttpTest, ProxyCredentials) {
  ProxyPeers peers("agent:s3cr/t@x");
  auto &plain = peers.plain, &secure = peers.secure, &proxy = peers.proxy;
  // The password contains a slash and an '@', which are written as %2F and %40 in the proxy value.
  // The proxy was given the plain form, so it accepts the requests only if the encoding is undone
  // first.
  const std::string good = "agent:s3cr%2Ft%40x@" + proxy.Authority(), bad = "agent:wrong@" + proxy.Authority();
  EXPECT_EQ(Exchange({.url = plain.Url("/bytes/4"), .proxy = good}).body, "xxxx");
  EXPECT_EQ(Exchange({.url = secure.Url("/bytes/5"), .proxy = "http://" + good}).body, "xxxxx");
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].auth, "Basic YWdlbnQ6czNjci90QHg=");
  // The CONNECT carries the same header as the forwarded GET above, so the tunnel does not depend
  // on being challenged first.
  EXPECT_EQ(seen[1].auth, "Basic YWdlbnQ6czNjci90QHg=");
  for (const std::string& url : {plain.Url("/bytes/4"), secure.Url("/bytes/5")}) {
    // Exchange returns normally here: a 407 is a response and not a failure, both for the
    // forwarded request and for the refused tunnel.
    const Outcome refused = Exchange({.url = url, .proxy = bad});
    EXPECT_EQ(refused.result.rawHeaders.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u)
        << url << ": " << refused.result.rawHeaders;
  }
}

// A named proxy given to WinHTTP itself (the client's own proxy texts are stricter): the proxy
// is the address after the value's last '@', whatever the user information before it holds, and
// the credentials go there and nowhere else. An address, or a server name, that is not one host
// (and port) is not connected to.
TEST_F(WinHttpTest, ProxyCredentialsGoToTheAddressAfterTheLastAt) {
  ProxyPeers peers("a/b:c");
  auto &plain = peers.plain, &secure = peers.secure, &proxy = peers.proxy;
  // The status of a GET of /bytes/3 on server through the proxy value, or the call's error.
  const auto get = [](const std::string& value, const mvktest::LoopbackHttp& server, bool tls,
                      const char16_t* name = u"127.0.0.1") -> DWORD {
    // Widens byte by byte, which is right only for ASCII values such as these.
    const std::u16string wide(value.begin(), value.end());
    // The handles are destroyed in reverse order, so the request closes before its connection and
    // the connection before its session.
    WinHttpHandle session(WinHttpOpen(u"mvk-test", WINHTTP_ACCESS_TYPE_NAMED_PROXY, wide.c_str(), nullptr, 0));
    WinHttpHandle connect(WinHttpConnect(session.get(), name, static_cast<INTERNET_PORT>(server.Port()), 0));
    WinHttpHandle request(WinHttpOpenRequest(connect.get(), u"GET", u"/bytes/3", nullptr, nullptr, nullptr,
                                             tls ? WINHTTP_FLAG_SECURE : 0));
    // WinHttpReceiveResponse runs only if sending worked. The error is read as the return value,
    // before the handles close and could change it.
    if (!WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
      return GetLastError();
    char16_t head[256] = {};
    // The size is in bytes and leaves out one element, so the zeroed buffer stays terminated.
    DWORD size = sizeof(head) - sizeof(char16_t);
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, head, &size, nullptr);
    // The first 12 characters hold the version and status, and the number starts at index 9. A
    // status has three digits and WinHTTP errors start at 12000, so one DWORD can carry either
    // without confusion.
    const std::string line(head, head + 12);  // "HTTP/1.1 200"
    return static_cast<DWORD>(std::atoi(line.c_str() + 9));
  };
  // The user name holds an unencoded slash. Reading the value as an ordinary URL would end the
  // address at that slash and take "a" for the host.
  const std::string value = "a/b:c@" + proxy.Authority();
  EXPECT_EQ(get(value, plain, false), 200u);
  EXPECT_EQ(get(value, secure, true), 200u);
  EXPECT_EQ(get("http=http://" + value, plain, false), 200u);  // "scheme=" then "scheme://"
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) EXPECT_EQ(request.auth, "Basic YS9iOmM=");  // RFC 7617: base64 of "a/b:c"
  EXPECT_EQ(get("a:c@" + proxy.Authority() + "/elsewhere", plain, false), ERROR_WINHTTP_NAME_NOT_RESOLVED);
  EXPECT_EQ(get("a:c@" + proxy.Authority() + "/elsewhere", secure, true), ERROR_WINHTTP_NAME_NOT_RESOLVED);
  // Here the proxy value is sound and the server name is not: it contains a slash and an '@', so
  // it must not end up in a CONNECT line.
  EXPECT_EQ(get("a:c@" + proxy.Authority(), secure, true, u"127.0.0.1/x@127.0.0.1"), ERROR_WINHTTP_NAME_NOT_RESOLVED);
  // Still the three from before: the refused calls never reached the proxy, so their credentials
  // were not sent.
  EXPECT_EQ(proxy.Requests().size(), 3u);
}

TEST(WinHttpHeaders, FormatAndCrackUrl) {
  EXPECT_EQ(FormatHeaders({}), u"");
  // Sorting ignores case, so "A" comes before "b", and an empty value leaves the bare name. There
  // is no CRLF after the last line.
  EXPECT_EQ(FormatHeaders({{"b", "2"}, {"A", "1"}, {"c", ""}}), u"A: 1\r\nb: 2\r\nc");
  struct Case {
    std::u16string url;
    INTERNET_SCHEME scheme;
    INTERNET_PORT port;
    std::u16string host, path, extra;
  };
  // Without a port the scheme supplies it (443 for https). User information is kept out of the
  // host, an IPv6 host keeps its brackets, and the query and fragment arrive together as the extra
  // part.
  for (const Case& c : {Case{u"https://h/p?q#f", INTERNET_SCHEME_HTTPS, 443, u"h", u"/p", u"?q#f"},
                        Case{u"http://u:pw@h:8080", INTERNET_SCHEME_HTTP, 8080, u"h", u"", u""},
                        Case{u"HTTP://[::1]:81/a/b", INTERNET_SCHEME_HTTP, 81, u"[::1]", u"/a/b", u""}}) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A null pointer with a non-zero length asks for pointers into the URL string itself. They are
    // not terminated, so the checks below build strings from pointer and length, and c.url has to
    // outlive parts.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    ASSERT_TRUE(WinHttpCrackUrl(c.url.c_str(), static_cast<DWORD>(c.url.size()), 0, &parts));
    EXPECT_EQ(parts.nScheme, c.scheme);
    EXPECT_EQ(parts.nPort, c.port);
    EXPECT_EQ(std::u16string(parts.lpszHostName, parts.dwHostNameLength), c.host);
    EXPECT_EQ(std::u16string(parts.lpszUrlPath, parts.dwUrlPathLength), c.path);
    EXPECT_EQ(std::u16string(parts.lpszExtraInfo, parts.dwExtraInfoLength), c.extra);
  }
  // A text without a known scheme gets one code, and a known scheme with a malformed rest gets the
  // other: a single slash, a port above 65535, or an empty host.
  for (const auto& [url, code] : std::vector<std::pair<std::u16string, DWORD>>{
           {u"ftp://h/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
           {u"nothing", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
           {u"http:/h", ERROR_WINHTTP_INVALID_URL},
           {u"http://h:99999/", ERROR_WINHTTP_INVALID_URL},
           {u"http://:80/", ERROR_WINHTTP_INVALID_URL}}) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of 0 tells WinHttpCrackUrl that the URL is zero-terminated. No component is
    // requested, as only the verdict and the error code matter.
    EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts));
    EXPECT_EQ(GetLastError(), code);
  }
}

}  // namespace
}  // namespace mvkfl::rest::detail
