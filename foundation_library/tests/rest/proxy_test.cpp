// Proxy selection: the attempts each request gets, the cache and its keys, and requests through a
// recording proxy chosen by name, by the proxy environment and by an auto-configuration script.
#include <gtest/gtest.h>
#include <mvktest/child.h>
#include <mvktest/loopback_http.h>
#include <mvktest/rest_state.h>

#include <mvkfl/rest/proxy.h>
#include <mvkfl/util/exception.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <sstream>

#include "rest/types/impl/win/proxy_discovery.h"
#include "rest/types/impl/win/win_http.h"

namespace mvkfl::rest {
namespace {

using proxy::Method;
using proxy::Setting;

std::string Shown(const std::vector<Setting>& attempts) {
  std::ostringstream out;
  for (size_t i = 0; i < attempts.size(); ++i) out << (i ? ", " : "") << attempts[i];
  return out.str();
}

// The proxies a script file gives for http://h/, each followed by ';', or the failure's text.
std::string Evaluated(const std::string& script) {
  try {
    std::string joined;
    for (const auto& proxy : detail::GetPacProxies(Url("http://h/"), "file://" + script)) joined += proxy + ";";
    return joined;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

class ProxyTest : public ::testing::Test {
 protected:
  mvktest::FreshRest fresh;  // also takes the proxy environment away, and puts it back after
  mvktest::TempDir state{"mvkproxy", true};
  Proxy& proxy = Proxy::GetInstance();
};

TEST_F(ProxyTest, AttemptsAndTheirOrder) {
  EXPECT_EQ(Shown(proxy.GetProxies("https://a/x")), "None");
  proxy.Set(Method::Named, "proxy:8080");
  EXPECT_EQ(Shown(proxy.GetProxies("https://a/x")), "Named:[proxy:8080], None");
  proxy.Remember("https://b/y", "");  // one entry serves every URL under Named
  EXPECT_EQ(Shown(proxy.GetProxies("https://a/x")), "None, Named:[proxy:8080]");
  proxy.Remember("https://a/x", "proxy:8080");
  EXPECT_EQ(Shown(proxy.GetProxies("https://a/x")), "Named:[proxy:8080], None");
  proxy.AllowDirectFallback(false);
  EXPECT_EQ(Shown(proxy.GetProxies("https://a/x")), "Named:[proxy:8080]");

  // The proxy environment: empty pieces are dropped, the fallback comes last.
  ::setenv("all_proxy", "http://a;b;;c/", 1);
  proxy.Set(Method::System, "");
  proxy.AllowDirectFallback(true);
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/")), "Named:[a], Named:[b], Named:[c], None");
  ::unsetenv("all_proxy");
  proxy.Reset();
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/")), "None");
  proxy.AllowDirectFallback(false);
  EXPECT_TRUE(proxy.GetProxies("https://h/").empty());

  // Printed without user information.
  std::ostringstream printed;
  printed << Setting(Method::Named, "user:secret@p:1");
  EXPECT_EQ(printed.str(), "Named:[***@p:1]");
}

TEST_F(ProxyTest, CacheKeysAndTheDisabledState) {
  ::setenv("all_proxy", "first:1", 1);
  proxy.Set(Method::System, "");
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/?a")), "Named:[first:1], None");
  ::setenv("all_proxy", "second:2", 1);
  // Resolved once per URL text: the same text keeps its entry, another query is another key.
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/?a")), "Named:[first:1], None");
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/?b")), "Named:[second:2], None");
  // The same setting keeps the cache; another one empties it.
  proxy.Set(Method::System, "");
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/?a")), "Named:[first:1], None");

  // A URL that does not parse switches proxies off; the same setting keeps them off.
  EXPECT_THROW(proxy.GetProxies("not a url"), std::runtime_error);
  EXPECT_FALSE(proxy.IsEnabled());
  EXPECT_EQ(Shown(proxy.GetProxies("https://h/?a")), "None");
  proxy.Set(Method::System, "");
  EXPECT_FALSE(proxy.IsEnabled());
  proxy.Set(Method::Named, "n:3");
  EXPECT_TRUE(proxy.IsEnabled());
  EXPECT_EQ(proxy.GetSetting(), std::make_pair(Method::Named, std::string("n:3")));

  // Remember after a resolution failure neither throws nor loses the answer: it switches off.
  proxy.Set(Method::System, "");
  EXPECT_NO_THROW(proxy.Remember("not a url", ""));
  EXPECT_FALSE(proxy.IsEnabled());
}

TEST(ProxyMethod, ParseAndNames) {
  for (const auto& [text, method] : std::vector<std::pair<std::string, Method>>{{"", Method::None},
                                                                                {"NONE", Method::None},
                                                                                {"System", Method::System},
                                                                                {"named", Method::Named},
                                                                                {"PAC", Method::AutoConfig},
                                                                                {"AutoConfig", Method::AutoConfig}})
    EXPECT_EQ(proxy::MethodEx::Parse(text), method) << text;
  try {
    proxy::MethodEx::Parse(" none");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not determine incoming proxy method: ` none'");
  }
  EXPECT_EQ(proxy::MethodEx::to_string(Method::AutoConfig), "AutoConfig");
  try {
    proxy::MethodEx::to_string(static_cast<Method>(7));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not determine incoming proxy method: 7");
  }
}

// One exchange with the attempt, as the request pipeline makes it.
std::string Fetch(const std::string& url, const Setting& attempt) {
  detail::WinHttpRequest request(Url(url), 0, "mvk-test/1.0",
                                 attempt.proxy.empty() ? detail::ProxyAddress() : detail::ProxyAddress(attempt.proxy));
  request.SetRequestTimeout(10);
  request.Send(0);
  std::ostringstream body;
  request.Receive(body);
  return body.str();
}

// Tries the attempts in order until one answers; remembers it as the pipeline does.
std::string FetchWithAttempts(Proxy& proxy, const std::string& url, std::vector<std::string>* failures = nullptr) {
  for (const Setting& attempt : proxy.GetProxies(url)) {
    try {
      std::string body = Fetch(url, attempt);
      proxy.Remember(url, attempt.proxy);
      return body;
    } catch (const std::exception& e) {
      if (failures != nullptr) failures->push_back(e.what());
    }
  }
  return "<no attempt worked>";
}

std::vector<std::string> Lines(const mvktest::LoopbackHttp& proxy) {
  std::vector<std::string> lines;
  for (const auto& request : proxy.Requests()) lines.push_back(request.line);
  return lines;
}

TEST_F(ProxyTest, RequestsThroughTheChosenProxiesWithTheDirectFallback) {
  mvktest::LoopbackHttp origin, recorder(mvktest::LoopbackHttp::Proxy());
  const std::string url = origin.Url("/bytes/3");
  const std::string line = "GET " + url + " HTTP/1.1";

  proxy.Set(Method::Named, recorder.Authority());
  EXPECT_EQ(FetchWithAttempts(proxy, url), "xxx");
  ::setenv("HTTP_PROXY", ("http://" + recorder.Authority() + "/").c_str(), 1);
  proxy.Set(Method::System, "");
  EXPECT_EQ(FetchWithAttempts(proxy, url), "xxx");
  EXPECT_EQ(Lines(recorder), (std::vector<std::string>{line, line}));

  // The proxy's port is closed: the attempt fails to connect and the direct one answers; it is
  // tried first from then on.
  const int closed = mvktest::ClosedLoopbackPort();
  proxy.Set(Method::Named, "127.0.0.1:" + std::to_string(closed));
  std::vector<std::string> failures;
  EXPECT_EQ(FetchWithAttempts(proxy, url, &failures), "xxx");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("Failed to send request: WinSvcErr [12029]", 0), 0u) << failures[0];
  EXPECT_EQ(Shown(proxy.GetProxies(url)), "None, Named:[127.0.0.1:" + std::to_string(closed) + "]");
}

TEST_F(ProxyTest, AutoConfigurationScripts) {
  mvktest::LoopbackHttp first(mvktest::LoopbackHttp::Proxy()), second(mvktest::LoopbackHttp::Proxy());
  const std::string pac = state / "proxy.pac";
  std::ofstream(pac) << "function FindProxyForURL(url, host) {\n"
                        "  if (shExpMatch(url, '*/direct/*')) return 'DIRECT';\n"
                        "  if (host == 'socks.invalid') return 'SOCKS s:1; PROXY p:2';\n"
                        "  if (host == 'socks-only.invalid') return 'SOCKS5 s:1080';\n"
                        "  if (host == 'direct-first.invalid') return 'DIRECT; PROXY p:8080';\n"
                        "  if (host == 'user-info.invalid') return url == 'http://user-info.invalid/x' ? 'PROXY clean:1' : 'PROXY ' + url.length + ':1';\n"
                        "  return 'PROXY "
                     << first.Authority() << "; PROXY " << second.Authority()
                     << "; DIRECT';\n"
                        "}\n";
  mvktest::LoopbackHttp origin(mvktest::LoopbackHttp::Pac(pac));
  proxy.Set(Method::AutoConfig, origin.Url("/proxy.pac"));
  const std::string url = origin.Url("/bytes/2");
  EXPECT_EQ(Shown(proxy.GetProxies(url)),
            "Named:[" + first.Authority() + "], Named:[" + second.Authority() + "], None");
  EXPECT_EQ(FetchWithAttempts(proxy, url), "xx");
  EXPECT_EQ(Lines(first), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
  EXPECT_TRUE(Lines(second).empty());
  EXPECT_EQ(Shown(proxy.GetProxies(origin.Url("/direct/x"))), "None");
  EXPECT_EQ(detail::GetPacProxies(Url("http://socks.invalid/"), origin.Url("/proxy.pac")),
            std::vector<std::string>{"p:2"});
  // The script comes from a file as well.
  EXPECT_EQ(detail::GetPacProxies(Url("http://h/"), "file://" + pac).size(), 2u);
  // The script is not shown the URL's user information.
  EXPECT_EQ(detail::GetPacProxies(Url("http://u:pw@user-info.invalid/x"), origin.Url("/proxy.pac")),
            std::vector<std::string>{"clean:1"});
  // The script's order holds: a direct step first stays first.
  EXPECT_EQ(Shown(proxy.GetProxies("http://direct-first.invalid/")), "None, Named:[p:8080]");
  // An answer made only of steps this transport cannot take is a failure, not a direct request.
  try {
    detail::GetPacProxies(Url("http://socks-only.invalid/"), origin.Url("/proxy.pac"));
    ADD_FAILURE() << "a SOCKS answer gave a list";
  } catch (const mvkfl::util::Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to retrieve PAC proxies: Failed to open a connection: WinSvcErr [50]: The request is not supported.");
  }

  // A script that cannot be downloaded, and one that fails, switch proxies off.
  const auto failure = [&](const std::string& script) {
    proxy.Set(Method::AutoConfig, script);
    try {
      proxy.GetProxies(url);
    } catch (const mvkfl::util::Exception& e) {
      EXPECT_FALSE(proxy.IsEnabled());
      EXPECT_EQ(Shown(proxy.GetProxies(url)), "None");
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const std::string prefix = "Failed to retrieve PAC proxies: Failed to open a connection: WinSvcErr [";
  EXPECT_EQ(failure(origin.Url("/status/404")), prefix + "12167]: The PAC file could not be downloaded");
  std::ofstream(state / "bad.pac") << "function FindProxyForURL(url, host) { throw 'no'; }";
  EXPECT_EQ(failure("file://" + state / "bad.pac"),
            prefix + "12166]: An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file");
}


// A script's evaluation is bounded in time and memory, and holds up no other evaluation.
TEST_F(ProxyTest, ScriptsThatLoopOrGrowFailOnTheirOwn) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const std::string good = state / "good.pac", loop = state / "loop.pac", grow = state / "grow.pac";
  std::ofstream(good) << "function FindProxyForURL(url, host) { return 'PROXY p:1'; }";
  std::ofstream(loop) << "function FindProxyForURL(url, host) { while (true) {} }";
  std::ofstream(grow) << "function FindProxyForURL(url, host) { var a = []; while (true) a.push(new Array(100000).join('x') + a.length); }";
  const std::string failed = "Failed to retrieve PAC proxies: Failed to open a connection: WinSvcErr [12166]";
  for (const std::string& script : {loop, grow}) {
    const auto start = Clock::now();
    std::string meanwhile;
    Clock::time_point otherDone;
    std::thread other([&] {
      std::this_thread::sleep_for(200ms);
      meanwhile = Evaluated(good);
      otherDone = Clock::now();
    });
    const std::string result = Evaluated(script);
    const Clock::time_point done = Clock::now();
    other.join();
    EXPECT_EQ(result.rfind(failed, 0), 0u) << script << ": " << result;
    EXPECT_LT(done - start, 60s) << script;
    EXPECT_EQ(meanwhile, "p:1;") << script;
    // The other evaluation ends first: it did not wait for the endless one (a growing script may
    // end sooner, at its memory limit).
    if (script == loop) {
      EXPECT_LT(otherDone, done) << "the other evaluation waited";
    }
  }
}

// A script from a file decides where traffic goes: only a file that root or this user owns, in
// folders nobody else may write, and not through a link.
TEST_F(ProxyTest, LocalScriptsOnlyFromTrustedFiles) {
  const std::string script = "function FindProxyForURL(url, host) { return 'PROXY p:1'; }";
  const std::string refused = "Failed to retrieve PAC proxies: Failed to open a connection: WinSvcErr [12167]";
  const std::string plain = state / "plain.pac";
  std::ofstream(plain) << script;
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(Evaluated(plain), "p:1;");
  const std::string writable = state / "writable.pac";
  std::ofstream(writable) << script;
  ::chmod(writable.c_str(), 0666);
  EXPECT_EQ(Evaluated(writable).rfind(refused, 0), 0u);
  const std::filesystem::path open = state.path() / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  std::ofstream(open / "in.pac") << script;
  ::chmod((open / "in.pac").c_str(), 0644);
  EXPECT_EQ(Evaluated((open / "in.pac").string()).rfind(refused, 0), 0u) << "a folder anyone may write";
  std::filesystem::create_symlink(plain, state / "link.pac");
  EXPECT_EQ(Evaluated(state / "link.pac").rfind(refused, 0), 0u);
  if (::geteuid() == 0) {
    const std::string foreign = state / "foreign.pac";
    std::ofstream(foreign) << script;
    ::chmod(foreign.c_str(), 0644);
    ASSERT_EQ(::chown(foreign.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
    EXPECT_EQ(Evaluated(foreign).rfind(refused, 0), 0u) << "another user's file";
  }
}
// The system proxies are the proxy environment by scheme: http URLs take http_proxy, https URLs
// https_proxy, both all_proxy when their own is not set; no_proxy is not read. An attempt
// through a list with no proxy for the URL's scheme fails rather than going direct.
TEST_F(ProxyTest, TheProxyEnvironmentByScheme) {
  mvktest::TestCa ca;
  ::setenv("MVK_EXTRA_CA_FILE", (ca / "ca.pem").c_str(), 1);
  mvktest::LoopbackHttp plain, secure(mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key"));
  mvktest::LoopbackHttp forHttp(mvktest::LoopbackHttp::Proxy()), forHttps(mvktest::LoopbackHttp::Proxy());
  ::setenv("http_proxy", ("http://" + forHttp.Authority() + "/").c_str(), 1);
  ::setenv("HTTPS_PROXY", forHttps.Authority().c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(detail::GetSystemProxies(),
            (std::vector<std::string>{"http=" + forHttp.Authority(), "https=" + forHttps.Authority()}));
  proxy.Set(Method::System, "");
  proxy.AllowDirectFallback(false);
  EXPECT_EQ(FetchWithAttempts(proxy, plain.Url("/bytes/2")), "xx");
  EXPECT_EQ(FetchWithAttempts(proxy, secure.Url("/bytes/3")), "xxx");
  EXPECT_EQ(Lines(forHttp), std::vector<std::string>{"GET " + plain.Url("/bytes/2") + " HTTP/1.1"});
  EXPECT_EQ(Lines(forHttps), std::vector<std::string>{"CONNECT " + secure.Authority() + " HTTP/1.1"});
  EXPECT_EQ(plain.Requests().size(), 1u);
  // https_proxy alone: an http URL has no proxy, and with no direct fallback no way.
  ::unsetenv("http_proxy");
  EXPECT_EQ(detail::GetSystemProxies(), std::vector<std::string>{"https=" + forHttps.Authority()});
  proxy.Reset();
  std::vector<std::string> failures;
  EXPECT_EQ(FetchWithAttempts(proxy, plain.Url("/bytes/2"), &failures), "<no attempt worked>");
  EXPECT_EQ(plain.Requests().size(), 1u) << "went direct";
  // all_proxy serves the scheme without its own.
  ::setenv("ALL_PROXY", forHttp.Authority().c_str(), 1);
  EXPECT_EQ(detail::GetSystemProxies(),
            (std::vector<std::string>{"http=" + forHttp.Authority(), "https=" + forHttps.Authority()}));
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(detail::GetSystemProxies(), std::vector<std::string>{forHttp.Authority()});
  for (const char* name : {"ALL_PROXY", "no_proxy", "MVK_EXTRA_CA_FILE"}) ::unsetenv(name);
}

// The outcome of an evaluation is what the evaluating child reports, not its exit status: a
// host that ignores SIGCHLD, or reaps children on a thread of its own, still sees a failing
// script fail. Each host runs in a child of the test so that the test program keeps its own
// child handling.
TEST_F(ProxyTest, EvaluationOutcomesDoNotRestOnTheHostsChildHandling) {
  const std::string good = state / "good.pac", thrown = state / "thrown.pac", broken = state / "broken.pac";
  std::ofstream(good) << "function FindProxyForURL(url, host) { return 'PROXY p:1'; }";
  std::ofstream(thrown) << "function FindProxyForURL(url, host) { throw 'no'; }";
  std::ofstream(broken) << "function FindProxyForURL(url, host) { return 'PROXY p:1' ";
  const std::string failed = "Failed to retrieve PAC proxies: Failed to open a connection: WinSvcErr [12166]";
  // 0 when no failing script gave a list and the good one gave its own (it may fail on a loaded
  // machine, by its time bound, but never give anything else).
  const auto outcomes = [&] {
    bool answered = false;
    for (int i = 0; i < 25; ++i) {
      const std::string answer = Evaluated(good);
      if (answer != "p:1;" && answer.rfind(failed, 0) != 0) return 1;
      answered = answered || answer == "p:1;";
      if (Evaluated(thrown).rfind(failed, 0) != 0) return 2;
      if (Evaluated(broken).rfind(failed, 0) != 0) return 3;
    }
    return answered ? 0 : 4;
  };
  EXPECT_EQ(mvktest::RunInChild([&] {
              ::signal(SIGCHLD, SIG_IGN);
              return outcomes();
            }),
            0)
      << "SIGCHLD ignored";
  EXPECT_EQ(mvktest::RunInChild([&] {
              std::atomic<bool> stop{false};
              std::thread reaper([&] {
                while (!stop)
                  if (::waitpid(-1, nullptr, 0) < 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
              });
              const int result = outcomes();
              stop = true;
              reaper.join();
              return result;
            }),
            0)
      << "a reaper thread";
}

// A process that may not start another is told so, not that memory ran out.
TEST_F(ProxyTest, AFailedForkIsReportedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test drops to another user, whom the process limit binds";
  // Readable by that user and trusted: root's file in root's folder that others may not write.
  ::chmod(state.path().c_str(), 0755);
  const std::string good = state / "good.pac";
  std::ofstream(good) << "function FindProxyForURL(url, host) { return 'PROXY p:1'; }";
  ::chmod(good.c_str(), 0644);
  EXPECT_EQ(mvktest::RunInChild([&] {
              if (!mvktest::BecomeOtherUser()) return 10;
              const struct rlimit none {0, 0};
              if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
              try {
                detail::GetPacProxies(Url("http://h/"), "file://" + good);
              } catch (const std::exception& e) {
                return std::string(e.what()) ==
                               "Failed to retrieve PAC proxies: Failed to open a connection: WinSvcErr [89]: The system "
                               "cannot start another process at this time."
                           ? 0
                           : 12;
              }
              return 13;
            }),
            0);
}

}  // namespace
}  // namespace mvkfl::rest
