// The console program against the test agent: the frame the agent received, standard output,
// standard error and the exit code of each run.

#include "child_process.h"

#include <gtest/gtest.h>
#include <mvktest/child.h>
#include <win32/winreg.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string Timeout = "Timed out waiting for response. Please ensure Morvik-OXT is running.";
const std::string NotRecognized = "Command not recognized.\nType \"/help\" for a usage statement.\n";

// One temporary machine: ProgramData with the product's Comm folder, the stand-in's state root
// and the agent's frame record.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/mvkcli-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    ::chmod(root.c_str(), 0755);
    programData = root / "ProgramData";
    comm = programData / "Morvik-OXT" / "Comm";
    fs::create_directories(comm);
    for (const auto& p : {programData, programData / "Morvik-OXT", comm}) ::chmod(p.c_str(), 0755);
    platformRoot = root / "platform";
    fs::create_directory(platformRoot);
    record = root / "frames";
  }

  void TearDown() override {
    agent.reset();
    fs::remove_all(root);
  }

  e2e::Options Env() const {
    return {{"ProgramData=" + programData.string(), "MVK_PLATFORM_ROOT=" + platformRoot.string()}, std::nullopt};
  }

  // Starts the agent with the given answer options and waits until it is bound.
  void StartAgent(std::vector<std::string> answer, std::optional<uid_t> uid = std::nullopt) {
    agent.reset();
    std::vector<std::string> args{"--program-data", programData.string(), "--record", record.string()};
    args.insert(args.end(), answer.begin(), answer.end());
    e2e::Options options = Env();
    options.uid = uid;
    agent = std::make_unique<e2e::Child>(MVK_CLI_TEST_AGENT, args, options);
    std::string line = agent->ReadLine(10000);
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << "agent did not start: " << line;
  }

  e2e::Outcome Cli(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) const {
    e2e::Options options = Env();
    options.uid = uid;
    return e2e::Run(MVK_CLI_PROGRAM, args, options);
  }

  // The frames the agent has recorded so far ("<size>\n<bytes>\n" each).
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    std::ifstream in(record, std::ios::binary);
    size_t size = 0;
    while (in >> size) {
      in.get();
      std::string frame(size, '\0');
      in.read(frame.data(), static_cast<std::streamsize>(size));
      in.get();
      frames.push_back(frame);
    }
    return frames;
  }

  // Stores the last OS build without Unix-domain sockets, so every process takes the tcp transport.
  void UseTcp() const {
    const int code = mvktest::RunInChild([&] {
      ::setenv("MVK_PLATFORM_ROOT", platformRoot.c_str(), 1);
      const char build[] = "19041";
      return static_cast<int>(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                              "CurrentBuildNumber", REG_SZ, build, sizeof(build)));
    });
    ASSERT_EQ(code, 0);
  }

  template <typename F>
  static bool WaitFor(F&& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      ::usleep(10000);
    }
    return false;
  }

  fs::path root, programData, comm, platformRoot, record;
  std::unique_ptr<e2e::Child> agent;
};

std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

}  // namespace

TEST_F(CliTest, EachCommandSendsItsFrame) {
  StartAgent({"--reply", "ok"});
  struct Case {
    std::vector<std::string> args;
    std::string frame;
  };
  const std::vector<Case> cases{
      {{"log", "/l", "debug"}, "log debug"},
      {{"log", "/c", "vexa"}, "log vexa"},
      {{"log", "/c", "vexa", "/l", "debug"}, "log vexa debug"},
      {{"log", "/level", "debug", "/component", "vexa"}, "log vexa debug"},
      {{"log"}, "log"},
      {{"update", "/f", "/s"}, "update settings featurePack"},
      {{"update", "/featurePack"}, "update featurePack"},
      {{"update"}, "update"},
      {{"register", "/deployment", "A=1,B=2", "/secret", "s"}, "register A=1,B=2 s"},
      {{"register", "/s", "two words"}, "register two words"},
      {{"deregister", "/secret="}, "deregister "},
      {{"deregister", "/secret=a=b"}, "deregister a=b"},
      {{"deregister", "/s=/abc"}, "deregister /abc"},
      {{"register", "/d=/tmp/file.json"}, "register /tmp/file.json"},
      {{"deregister"}, "deregister"},
      {{"getlogs"}, "getlogs local_cli"},
      {{"diagnostics"}, "diagnostics"},
      {{"restart"}, "restart"},
      {{"status"}, "status"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    e2e::Outcome r = Cli(c.args);
    EXPECT_EQ(r.out, "ok\n") << Join(c.args);
    EXPECT_EQ(r.err, "") << Join(c.args);
    EXPECT_EQ(r.code, 0) << Join(c.args);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), ++sent) << Join(c.args);
    EXPECT_EQ(frames.back(), c.frame) << Join(c.args);
  }
  e2e::Outcome v = Cli({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(Frames().back(), "version");
}

// On an OS build without Unix-domain sockets every command goes over tcp to the port the agent
// wrote in its endpoint file, with the same frames and replies.
TEST_F(CliTest, CommandsOverTheTcpTransport) {
  UseTcp();
  StartAgent({"--transport", "tcp", "--reply", "over tcp"});
  const std::string port = [&] {
    std::ifstream in(comm / "cli.mvk");
    std::string text;
    std::getline(in, text);
    return text;
  }();
  ASSERT_FALSE(port.empty());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"status"}, "status"}, {{"log", "/l", "debug"}, "log debug"}, {{"getlogs"}, "getlogs local_cli"},
      {{"register", "/deployment", "A=1", "/secret", "s"}, "register A=1 s"}};
  size_t sent = 0;
  for (const auto& [args, frame] : cases) {
    e2e::Outcome r = Cli(args);
    EXPECT_EQ(r.out, "over tcp\n") << Join(args);
    EXPECT_EQ(r.err, "") << Join(args);
    EXPECT_EQ(r.code, 0) << Join(args);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), ++sent) << Join(args);
    EXPECT_EQ(frames.back(), frame) << Join(args);
  }
  e2e::Outcome version = Cli({"version"});
  EXPECT_EQ(version.out, "over tcpCLI: 1.16.9.40\n\n");
  EXPECT_EQ(version.code, 0);
  // No socket file: the endpoint file holds the port.
  struct stat st {};
  ASSERT_EQ(::lstat((comm / "cli.mvk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(CliTest, RepliesArePrintedAndTheEndpointFileSurvives) {
  StartAgent({"--reply", "Agent is running"});
  e2e::Outcome status = Cli({"status"});
  EXPECT_EQ(status.out, "Agent is running\n");
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.code, 0);

  // The CLI line follows the reply directly unless the reply ends with a line end.
  e2e::Outcome version = Cli({"version"});
  EXPECT_EQ(version.out, "Agent is runningCLI: 1.16.9.40\n\n");
  EXPECT_EQ(version.code, 0);
  StartAgent({"--reply", "Agent: 2.0\n"});
  version = Cli({"version"});
  EXPECT_EQ(version.out, "Agent: 2.0\nCLI: 1.16.9.40\n\n");
  EXPECT_EQ(version.code, 0);

  // The program only connected: the agent's socket file is still there after it ended.
  struct stat st {};
  ASSERT_EQ(::lstat((comm / "cli.mvk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(Frames().size(), 3u);
}

TEST_F(CliTest, UninstallReplies) {
  const fs::path marker = root / "uninstalled";
  struct Case {
    std::string reply;
    std::string out;
    int code;
    bool runs;
  };
  const std::vector<Case> cases{
      {"", Timeout + "\n", 1, false},
      {"Error: Uninstall command failed (5)", "Error: Uninstall command failed (5)\n", 1, false},
      {"Uninstalling on this operating system is not supported.",
       "Uninstalling on this operating system is not supported.\n", 1, false},
      {"touch " + marker.string() + "; exit 3", "Uninstall could not be initiated, error code: 3\n", 3, true},
      // A command killed by a signal is a failure, never a success.
      {"touch " + marker.string() + "; kill -9 $$", "Uninstall could not be initiated, error code: 137\n", 137, true},
      {"touch " + marker.string(), "Uninstall has been initiated successfully.\n", 0, true},
  };
  for (const Case& c : cases) {
    fs::remove(marker);
    fs::remove(record);
    StartAgent({"--reply", c.reply});
    e2e::Outcome r = Cli({"uninstall", "/secret", "s3"});
    EXPECT_EQ(r.out, c.out) << c.reply;
    EXPECT_EQ(r.err, "") << c.reply;
    EXPECT_EQ(r.code, c.code) << c.reply;
    EXPECT_EQ(fs::exists(marker), c.runs) << c.reply;
    EXPECT_EQ(Frames(), std::vector<std::string>{"uninstall s3"}) << c.reply;
  }
}

TEST_F(CliTest, NothingIsSentToAnEndpointOthersCouldHaveSetUp) {
  const fs::path marker = root / "uninstalled";
  StartAgent({"--reply", "touch " + marker.string()});
  ASSERT_EQ(::chmod(comm.c_str(), 0777), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"uninstall", "/secret", "s3"}, {"status"}}) {
    e2e::Outcome r = Cli(args);
    EXPECT_EQ(r.err.rfind("Refusing to send the request", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is writable by other users"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 1);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(Frames().empty());
}

TEST_F(CliTest, ARootAgentWithASocketAnyoneMayConnectToIsAccepted) {
  StartAgent({"--reply", "fine", "--socket-mode", "777"});
  struct stat st {};
  ASSERT_EQ(::lstat((comm / "cli.mvk").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0777u);
  e2e::Outcome r = Cli({"status"});
  EXPECT_EQ(r.out, "fine\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST_F(CliTest, AnotherUsersAgentIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another uid";
  const fs::path marker = root / "uninstalled";
  // Over ipc the other user can only bind in a folder it controls.
  ASSERT_EQ(::chown(comm.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  ::chmod(root.c_str(), 0777);  // the agent's record file
  StartAgent({"--reply", "touch " + marker.string()}, mvktest::kOtherUid);
  e2e::Outcome r = Cli({"uninstall", "/secret", "s3"});
  EXPECT_EQ(r.err.rfind("Refusing to send the request", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("does not belong to root"), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(Frames().empty());
}

TEST_F(CliTest, AnotherUserOnTheTcpPortIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another uid";
  UseTcp();
  ::chmod(root.c_str(), 0777);  // the agent's record file
  const fs::path portFile = comm / "cli.mvk";
  const fs::path marker = root / "uninstalled";

  // The root agent is served and answered over tcp.
  StartAgent({"--transport", "tcp", "--reply", "fine"});
  EXPECT_EQ(Cli({"status"}).out, "fine\n");
  agent.reset();
  fs::remove(record);
  ASSERT_TRUE(fs::exists(portFile)) << "a port file outlives its agent";

  // The agent died and left its port file; another user binds that port.
  StartAgent({"--transport", "tcp", "--reply", "touch " + marker.string()}, mvktest::kOtherUid);
  e2e::Outcome r = Cli({"uninstall", "/secret", "s3"});
  EXPECT_EQ(r.err.rfind("Refusing to send the request", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("is served by uid 65534"), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 1);
  agent.reset();

  // No port file: the program writes one, and the other user binds the port it names while
  // the program waits for the agent.
  fs::remove(portFile);
  auto cli = std::make_unique<e2e::Child>(MVK_CLI_PROGRAM, std::vector<std::string>{"deregister", "/secret", "s4"},
                                          Env());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(portFile) && fs::file_size(portFile) > 0; }));
  StartAgent({"--transport", "tcp", "--reply", "gone"}, mvktest::kOtherUid);
  EXPECT_EQ(cli->Wait(10000), 1);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(Frames().empty());
}

// The agent stops for a moment after the console has checked its connection, and another user
// binds the port: the console's request must not travel to it over a new connection.
TEST_F(CliTest, AnotherUserWhoTakesThePortAfterTheCheckGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another uid";
  UseTcp();
  ::chmod(root.c_str(), 0777);  // the agent's record file
  const fs::path marker = root / "uninstalled";

  // Root's stand-in agent: takes the console's connection, stays a moment (long enough for the
  // console to check it and queue its request) and goes away without ever answering.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::ofstream(comm / "cli.mvk") << port;
  auto gone = std::async(std::launch::async, [listener] {
    const int accepted = ::accept(listener, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(listener);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  });

  auto cli = std::make_unique<e2e::Child>(MVK_CLI_PROGRAM, std::vector<std::string>{"uninstall", "/secret", "s3"},
                                          Env());
  ASSERT_TRUE(gone.get()) << "the console did not connect";
  StartAgent({"--transport", "tcp", "--reply", "touch " + marker.string()}, mvktest::kOtherUid);
  EXPECT_EQ(cli->Wait(30000), 1);
  EXPECT_TRUE(Frames().empty()) << "the other user received the request";
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CliTest, RootOfAUserNamespaceIsNoAdministrator) {
  // unshare maps the caller to uid 0 of a new user namespace.
  if (std::system("unshare --user --map-root-user true 2>/dev/null") != 0)
    GTEST_SKIP() << "user namespaces cannot be created here";
  StartAgent({"--reply", "ok"});
  e2e::Outcome r = e2e::Run("/usr/bin/unshare", {"--user", "--map-root-user", MVK_CLI_PROGRAM, "status"}, Env());
  EXPECT_EQ(r.err, "The CLI must be run as an administrator.\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Frames().empty());
}

TEST_F(CliTest, NoAgentTimesOutAfterFiveSeconds) {
  e2e::Outcome r = Cli({"status"});
  EXPECT_EQ(r.out, Timeout + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_GE(r.seconds, 4.5);
  EXPECT_LT(r.seconds, 9.0);
}

TEST_F(CliTest, GetLogsWaitsLongerThanFiveSeconds) {
  StartAgent({"--reply", "uploaded", "--delay-ms", "6500"});
  e2e::Outcome r = Cli({"getlogs"});
  EXPECT_EQ(r.out, "uploaded\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_GE(r.seconds, 6.0);
}

TEST_F(CliTest, EachCommandWaitsItsOwnTime) {
  // The command chosen talks over the connection the first command (deregister, 15 s) made at
  // start; it must still give up after its own five seconds.
  StartAgent({"--reply", "late", "--delay-ms", "6500"});
  e2e::Outcome r = Cli({"status"});
  EXPECT_EQ(r.out, Timeout + "\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_GE(r.seconds, 4.5);
  EXPECT_LT(r.seconds, 6.4);
}

TEST_F(CliTest, VersionTimeOutForm) {
  StartAgent({"--no-reply"});
  e2e::Outcome r = Cli({"version"});
  EXPECT_EQ(r.out, Timeout + "\nCLI: 1.16.9.40\n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Frames(), std::vector<std::string>{"version"});
}

TEST_F(CliTest, ParseErrorsSendNothing) {
  StartAgent({"--reply", "ok"});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"statuss"},
           {"deregister", "/secret"},
           {"deregister", "/x"},
           {"status", "extra"},
           {"deregister", "/s", "a", "/secret", "b"},
           {"update", "/s", "/settings"},
           {"deregister", "-s", "x"},
           {"/x", "status"},
           {"log", "/c", "/l", "debug"},
       }) {
    e2e::Outcome r = Cli(args);
    EXPECT_EQ(r.err, NotRecognized) << Join(args);
    EXPECT_EQ(r.out, "") << Join(args);
    EXPECT_EQ(r.code, 1) << Join(args);
  }
  EXPECT_TRUE(Frames().empty());
}

TEST_F(CliTest, Help) {
  StartAgent({"--reply", "ok"});
  const std::vector<std::pair<std::string, std::string>> commands{
      {"deregister",
       "Deregister the agent with the cloud. This will cause the agent to revert to a freshly installed state, "
       "awaiting deployment."},
      {"diagnostics", "Trigger collection of diagnostic information."},
      {"getlogs", "Retrieve agent logs and upload them to the server."},
      {"log",
       "Set the log level of the entire agent or an individual component. Providing no arguments will return the "
       "current configuration."},
      {"register",
       "Register the agent with the cloud. This will cause the agent to revert to a freshly installed state and "
       "then attempt to register with the provided options.\nIt is important to verify that the agent successfully "
       "registers.\nIf the agent cannot register, no monitoring will take place."},
      {"restart", "Instruct the agent to restart."},
      {"status", "Get a collection of status information."},
      {"uninstall", "Uninstall the application."},
      {"update",
       "Instruct the agent to retrieve and apply an update. This will not have an immediate effect if the agent is "
       "offline or not fully operational."},
      {"version", "Retrieve the current version of the application."},
  };
  for (const char* help : {"/help", "/h"}) {
    e2e::Outcome r = Cli({help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("morvik-oxt-cli.exe"), std::string::npos);
    EXPECT_NE(r.out.find("shows help message and exits"), std::string::npos);
    size_t at = 0;
    for (const auto& [name, description] : commands) {
      size_t found = r.out.find(name, at);
      ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << r.out;
      at = r.out.find(description, found);
      ASSERT_NE(at, std::string::npos) << "description of " << name;
    }
  }

  e2e::Outcome status = Cli({"status", "/h"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "");
  EXPECT_NE(status.out.find("Get a collection of status information."), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("Retrieve the current version"), std::string::npos) << "status help only";

  e2e::Outcome reg = Cli({"register", "/help"});
  EXPECT_EQ(reg.code, 1);
  EXPECT_NE(reg.out.find("/d, /deployment"), std::string::npos);
  EXPECT_NE(reg.out.find("DEPLOYMENT_URL=<console_url>,DEPLOYMENT_POLICY_TOKEN=<token>,DEPLOYMENT_SECRET=<secret>\n"),
            std::string::npos);

  e2e::Outcome none = Cli({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(Frames().empty());
}

TEST_F(CliTest, ConnectionsAreSetUpBeforeParsing) {
  // An endpoint path longer than a Unix socket address can hold: connecting fails, so every run
  // ends unrecognised, help included.
  fs::path longData = root / std::string(120, 'd');
  fs::create_directories(longData / "Morvik-OXT" / "Comm");
  e2e::Options options{{"ProgramData=" + longData.string(), "MVK_PLATFORM_ROOT=" + platformRoot.string()},
                       std::nullopt};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"/help"}, {"status"}}) {
    e2e::Outcome r = e2e::Run(MVK_CLI_PROGRAM, args, options);
    EXPECT_EQ(r.err, NotRecognized) << Join(args);
    EXPECT_EQ(r.out, "") << Join(args);
    EXPECT_EQ(r.code, 1) << Join(args);
  }
}

TEST_F(CliTest, NotAnAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another uid";
  StartAgent({"--reply", "ok"});
  // Writable by anyone, so that a run that went on would leave files behind.
  ::chmod(platformRoot.c_str(), 0777);
  ::chmod(comm.c_str(), 0777);
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.insert(e.path().string());
    return names;
  };
  const auto before = listing();
  e2e::Outcome r = Cli({"status"}, 65534);
  ASSERT_NE(r.code, 126) << "could not switch to uid 65534";
  EXPECT_EQ(r.err, "The CLI must be run as an administrator.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(Frames().empty());
}
