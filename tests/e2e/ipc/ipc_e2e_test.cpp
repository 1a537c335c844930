// Publishers, subscribers and proxies in separate processes; in every pair at least one side is
// raw libzmq, so a fault in our addressing cannot hide on both sides.
#include <gtest/gtest.h>
#include <win32/winreg.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Below the sockets' high-water mark of 1000: a burst beyond it is dropped by design of PUB/SUB.
constexpr int kCount = 500;

// A peer process with its stdin and stdout on pipes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), IPC_E2E_PEER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, IPC_E2E_PEER, &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild = in[1];
    fromChild = out[0];
  }
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait(5s);
    }
    ::close(toChild);
    ::close(fromChild);
  }

  void Tell(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(toChild, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line the peer printed, or nullopt when none came in time.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto pos = buffer.find('\n'); pos != std::string::npos) {
        std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fromChild, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(fromChild, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void Expect(const std::string& line, std::chrono::milliseconds limit = 20s) { EXPECT_EQ(Line(limit), line); }

  // The exit code, or -1 when the peer did not end in time (or died of a signal).
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void Kill() {
    ::kill(pid, SIGKILL);
    Wait(5s);
  }

 private:
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
  std::string buffer;
};

const char* const kProxyFiles[] = {"pb.mvk", "sb.mvk", "ct.mvk"};

class IpcEndToEnd : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    // A peer that died must fail the test, not end the test program when it is told something.
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/mvkipce2eXXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "pd" / "Morvik-OXT" / "Comm" / "Ext");
    std::filesystem::create_directories(root / "pf");
    std::filesystem::create_directories(root / "state");
    ::setenv("ProgramData", (root / "pd").c_str(), 1);
    ::setenv("ProgramFiles", (root / "pf").c_str(), 1);
    ::setenv("MVK_PLATFORM_ROOT", (root / "state").c_str(), 1);
    if (Tcp()) UseTcpTransport();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  bool Tcp() const { return std::get<0>(GetParam()); }
  bool User() const { return std::get<1>(GetParam()); }
  std::string Scope() const { return User() ? "user" : "machine"; }
  std::string Transport() const { return Tcp() ? "tcp" : "ipc"; }
  std::filesystem::path Dir() const {
    auto dir = root / "pd" / "Morvik-OXT" / "Comm";
    return User() ? dir / "Ext" : dir;
  }

  void UseTcpTransport();

  std::unique_ptr<Peer> StartProxy() {
    auto proxy = std::make_unique<Peer>(std::vector<std::string>{"proxy", Scope()});
    proxy->Expect("starting");
    for (const char* name : kProxyFiles) WaitFor(Dir() / name);
    return proxy;
  }

  void WaitFor(const std::filesystem::path& file) {
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  // A publisher and a subscriber exchange kCount frames through whatever proxy runs.
  void Exchange(const std::string& publisher, const std::string& subscriber) {
    std::vector<std::string> subArgs{subscriber, Scope()};
    if (subscriber == "raw-sub") subArgs.push_back(Transport());
    Peer sub(subArgs);
    sub.Expect("ready");
    std::vector<std::string> pubArgs{publisher, Scope()};
    if (publisher == "raw-pub") pubArgs.push_back(Transport());
    pubArgs.push_back(std::to_string(kCount));
    Peer pub(pubArgs);
    pub.Expect("ready");
    sub.Expect("warm");
    pub.Tell("go");
    pub.Expect("sent");
    sub.Expect("seq ok " + std::to_string(kCount));
    EXPECT_EQ(sub.Wait(5s), 0);
    pub.Tell("quit");
    EXPECT_EQ(pub.Wait(5s), 0);
  }

  void StopProxy(Peer& proxy) {
    proxy.Tell("stop");
    const auto line = proxy.Line();
    ASSERT_TRUE(line && line->rfind("stopped ", 0) == 0) << line.value_or("<nothing>");
    // Stop waits one second for its connection, then one round trip.
    EXPECT_LT(std::stoi(line->substr(8)), 2500);
    proxy.Expect("ended", 2s);
    EXPECT_EQ(proxy.Wait(5s), 0);
    for (const char* name : kProxyFiles) EXPECT_FALSE(std::filesystem::exists(Dir() / name)) << name;
  }

  std::filesystem::path root;
};

// Every process of the test reads the OS version from the same stand-in registry: 10.0.19041 is
// the last version without Unix-domain sockets.
void IpcEndToEnd::UseTcpTransport() {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const char build[] = "19041";
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "CurrentBuildNumber", REG_SZ, build, sizeof(build)), 0);
}

TEST_P(IpcEndToEnd, OurProxyBetweenRawPeersStopsRestartsAndSurvivesAKill) {
  {
    auto proxy = StartProxy();
    Exchange("raw-pub", "raw-sub");
    StopProxy(*proxy);
  }
  {
    auto restarted = StartProxy();
    Exchange("raw-pub", "raw-sub");
    restarted->Kill();
  }
  for (const char* name : kProxyFiles) EXPECT_TRUE(std::filesystem::exists(Dir() / name)) << name;
  auto next = StartProxy();
  Exchange("raw-pub", "raw-sub");
  StopProxy(*next);
}

TEST_P(IpcEndToEnd, OurPeersThroughARawProxy) {
  std::vector<std::string> args{"raw-proxy", Scope(), Transport()};
  Peer proxy(args);
  proxy.Expect("ready");
  Exchange("fl-pub", "fl-sub");
  proxy.Tell("stop");
  proxy.Expect("ended");
}

TEST_P(IpcEndToEnd, OurPublisherToRawSubscriberAndRawPublisherToOurSubscriber) {
  auto proxy = StartProxy();
  Exchange("fl-pub", "raw-sub");
  Exchange("raw-pub", "fl-sub");
  StopProxy(*proxy);
}

// A user-scope endpoint takes connections from every user; the proxy runs as root with a service's
// usual soft limit of 1024 descriptors.
class UserEndpointFlood : public IpcEndToEnd {};

TEST_P(UserEndpointFlood, AnotherUsersConnectionsNeitherEndNorStallTheProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  for (auto dir = Dir();; dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
    if (dir == root) break;
  }
  ::setenv("MVK_E2E_NOFILE", "1024", 1);
  auto proxy = StartProxy();
  ::unsetenv("MVK_E2E_NOFILE");

  Peer sub({"raw-sub", Scope(), Transport()});
  sub.Expect("ready");
  Peer pub({"raw-pub", Scope(), Transport(), std::to_string(kCount)});
  pub.Expect("ready");
  sub.Expect("warm");
  Peer flood({"flood", Scope(), "5000"});
  flood.Expect("flooding", 60s);
  pub.Tell("go");
  pub.Expect("sent");
  sub.Expect("seq ok " + std::to_string(kCount));
  flood.Expect("flooded 5000", 120s);

  // Peers that come after the flood are served too.
  Exchange("fl-pub", "fl-sub");
  // Each endpoint keeps at most 64 of the other user's connections open.
  flood.Tell("count");
  const auto open = flood.Line();
  ASSERT_TRUE(open && open->rfind("open ", 0) == 0) << open.value_or("<nothing>");
  EXPECT_GT(std::stoi(open->substr(5)), 0);
  EXPECT_LE(std::stoi(open->substr(5)), 3 * 64);
  flood.Tell("quit");
  EXPECT_EQ(flood.Wait(10s), 0);
  pub.Tell("quit");
  StopProxy(*proxy);
}

INSTANTIATE_TEST_SUITE_P(UserScope, UserEndpointFlood, ::testing::Values(std::tuple{false, true}),
                         [](const auto&) { return std::string("Ipc"); });

INSTANTIATE_TEST_SUITE_P(Transports, IpcEndToEnd,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tcp" : "Ipc") +
                                  (std::get<1>(info.param) ? "User" : "Machine");
                         });

}  // namespace
