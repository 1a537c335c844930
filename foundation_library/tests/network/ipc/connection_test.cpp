/*
 * Exercises a Connection over real socket files: who creates and deletes the file, how waits and
 * timeouts behave, which errors come out as text, and how many connections other users may hold.
 * An IpcFolders is declared first in the tests that use an endpoint, so it outlives the
 * Connections working below it. Options are set before Start, whose argument chooses binding
 * (true) or connecting (false). The far side is a raw ZeroMQ socket or a plain Unix socket, so
 * results are checked without a second Connection.
 */
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/util/exception.h>

#include <gtest/gtest.h>
#include <mvktest/child.h>

#include <cstring>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc_fixture.h"

using namespace mvkfl::network::ipc;
using namespace std::chrono_literals;
using ipc_test::IpcFolders;
using ipc_test::RawSocket;

// The enum values must equal the library's constants, since a cast is all that lies between them
// here; adding or reordering an enumerator carelessly fails this test.
TEST(IpcConnection, OptionNumbersAreZeroMqs) {
  EXPECT_EQ(static_cast<int>(Type::Pub), ZMQ_PUB);
  EXPECT_EQ(static_cast<int>(Type::Sub), ZMQ_SUB);
  EXPECT_EQ(static_cast<int>(Type::Req), ZMQ_REQ);
  EXPECT_EQ(static_cast<int>(Type::Rep), ZMQ_REP);
  EXPECT_EQ(static_cast<int>(Type::XPub), ZMQ_XPUB);
  EXPECT_EQ(static_cast<int>(Type::XSub), ZMQ_XSUB);
  EXPECT_EQ(static_cast<int>(Option::Subscribe), ZMQ_SUBSCRIBE);
  EXPECT_EQ(static_cast<int>(Option::Unsubscribe), ZMQ_UNSUBSCRIBE);
  EXPECT_EQ(static_cast<int>(Option::Linger), ZMQ_LINGER);
  EXPECT_EQ(static_cast<int>(Option::MaxMsgSize), ZMQ_MAXMSGSIZE);
  EXPECT_EQ(static_cast<int>(Option::RcvTimeo), ZMQ_RCVTIMEO);
  EXPECT_EQ(static_cast<int>(Option::SndTimeo), ZMQ_SNDTIMEO);
}

TEST(IpcConnection, RequestToUnboundEndpointSendsAndTimesOut) {
  IpcFolders folders;
  Connection req(Type::Req, "cli.mvk", false);
  req.Set(Option::SndTimeo, 5000);
  req.Set(Option::RcvTimeo, 300);
  req.Start(false);
  // Succeeds with nobody listening, because a connecting ZeroMQ socket queues the message until a
  // peer appears. Only the wait for the reply runs out.
  req.Send("status", true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(req.Receive(true).has_value());
  // The bound sits 50 ms below the 300 ms timeout to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(IpcConnection, ReceiveWithoutWaitReturnsAtOnce) {
  IpcFolders folders;
  Connection rep(Type::Rep, "cli.mvk", false);
  // A long timeout on purpose: if Receive(false) waited for it, the 1 s limit below would be
  // broken.
  rep.Set(Option::RcvTimeo, 5000);
  rep.Start(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rep.Receive(false).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(IpcConnection, RequestAndReplyWithRawPeer) {
  IpcFolders folders;
  Connection rep(Type::Rep, "cli.mvk", false);
  rep.Set(Option::RcvTimeo, 5000);
  rep.Start(true);
  RawSocket raw(ZMQ_REQ);
  ASSERT_EQ(raw.Connect(ipc_test::IpcEndpoint(folders.Comm() / "cli.mvk")), 0);
  // The explicit length 3 keeps the embedded zero byte; built from the bare literal the string
  // would end after "a".
  const std::string binary("a\0b", 3);
  ASSERT_TRUE(raw.Send(binary));
  EXPECT_EQ(rep.Receive(true), binary);
  rep.Send("", true);
  // An empty frame yields "", whereas a timeout yields nullopt, so this also proves that the empty
  // reply arrived.
  EXPECT_EQ(raw.Receive(), "");
}

TEST(IpcConnection, OnlyTheBoundSideDeletesTheEndpointFile) {
  IpcFolders folders;
  const auto file = folders.Comm() / "cli.mvk";
  {
    Connection never(Type::Rep, "cli.mvk", false);  // never started
  }
  // Held by pointer so that reset() runs the destructor between the two checks of the file.
  auto server = std::make_unique<Connection>(Type::Rep, "cli.mvk", false);
  server->Start(true);
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    Connection client(Type::Req, "cli.mvk", false);
    client.Start(false);
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(IpcConnection, SecondBinderFailsAndFirstKeepsWorking) {
  IpcFolders folders;
  const auto file = folders.Comm() / "cli.mvk";
  Connection first(Type::Rep, "cli.mvk", false);
  first.Set(Option::RcvTimeo, 5000);
  first.Start(true);
  {
    Connection second(Type::Rep, "cli.mvk", false);
    // ThrownMessage returns "<no exception>" when nothing is thrown, so a second bind that
    // succeeds fails here too.
    EXPECT_EQ(ipc_test::ThrownMessage([&] { second.Start(true); }), "Could not bind socket: Address already in use");
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  RawSocket raw(ZMQ_REQ);
  ASSERT_EQ(raw.Connect(ipc_test::IpcEndpoint(file)), 0);
  ASSERT_TRUE(raw.Send("ping"));
  EXPECT_EQ(first.Receive(true), "ping");
}

TEST(IpcConnection, StaleSocketFileIsReplaced) {
  IpcFolders folders;
  const auto file = folders.Comm() / "cli.mvk";
  {
    // A socket file nobody listens on any more, as a killed binder leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, file.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::is_socket(file));
  Connection server(Type::Rep, "cli.mvk", false);
  server.Set(Option::RcvTimeo, 5000);
  server.Start(true);
  RawSocket raw(ZMQ_REQ);
  ASSERT_EQ(raw.Connect(ipc_test::IpcEndpoint(file)), 0);
  ASSERT_TRUE(raw.Send("again"));
  EXPECT_EQ(server.Receive(true), "again");
}

TEST(IpcConnection, UserScopeBinderProtectsItsFile) {
  IpcFolders folders;
  Connection user(Type::Rep, "cli.mvk", true);
  user.Start(true);
  struct stat st {};
  ASSERT_EQ(::stat((folders.CommExt() / "cli.mvk").c_str(), &st), 0);
  // 01766 is the sticky bit, full access for the owner, and read and write for everyone else; on
  // Linux, connecting to a Unix socket needs write permission on its file. The mask drops the file
  // type bits.
  EXPECT_EQ(st.st_mode & 07777, 01766u);

  Connection machine(Type::Rep, "cli.mvk", false);
  machine.Start(true);
  ASSERT_EQ(::stat((folders.Comm() / "cli.mvk").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 01766u);
}

namespace {

// Plain connections to a socket file; the descriptors of those that connected.
std::vector<int> ConnectMany(const std::filesystem::path& file, int count) {
  std::vector<int> fds;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, file.c_str(), sizeof(addr.sun_path) - 1);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
      fds.push_back(fd);
    else if (fd >= 0)
      ::close(fd);
  }
  return fds;
}

// How many of them the server has not ended, once that number stops falling (at most 5 s).
int StillOpen(const std::vector<int>& fds) {
  int open = 0;
  // Starting last at -1 forces at least two rounds, as open is never negative. Counts of 200, 64,
  // 64 end the loop in the third round with 64.
  for (int round = 0, last = -1; round < 50; ++round, last = open) {
    open = 0;
    for (int fd : fds) {
      char buffer[256];
      ssize_t n;
      // Reads away whatever the server has sent, because an end of stream shows only after the
      // pending bytes.
      while ((n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      }
      // EAGAIN means the connection is open but silent; 0 (closed by the server) or another error
      // counts as ended.
      open += n < 0 && errno == EAGAIN ? 1 : 0;
    }
    if (open == last) break;
    std::this_thread::sleep_for(100ms);
  }
  return open;
}

}  // namespace

// Every user may connect to a user-scope endpoint: each other user keeps at most 64 connections
// on it, while root's own are not counted and the binder goes on serving.
TEST(IpcConnection, UserScopeBinderBoundsEachOtherUsersConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  IpcFolders folders;
  // Opens each folder from Ext up to the temporary root, since the other user needs search
  // permission on all of them to reach the socket.
  for (auto p = folders.CommExt(); p != folders.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  Connection server(Type::Rep, "cli.mvk", true);
  server.Set(Option::RcvTimeo, 2000);
  server.Start(true);
  const auto file = folders.CommExt() / "cli.mvk";

  const int othersOpen = mvktest::RunInChild([&] {
    if (!mvktest::BecomeOtherUser()) return 255;
    const auto fds = ConnectMany(file, 200);
    // The connects themselves must all succeed; the limit shows afterwards, as connections the
    // server ends. 254 and 255 exceed any possible count, so either marker fails the check against
    // 64.
    if (fds.size() != 200) return 254;
    return StillOpen(fds);
  });
  EXPECT_GT(othersOpen, 0);
  EXPECT_LE(othersOpen, 64);

  // 100 is above the limit of 64, so these all staying open shows that the limit does not apply to
  // root.
  const auto mine = ConnectMany(file, 100);
  ASSERT_EQ(mine.size(), 100u);
  EXPECT_EQ(StillOpen(mine), 100);
  RawSocket raw(ZMQ_REQ);
  ASSERT_EQ(raw.Connect(ipc_test::IpcEndpoint(file)), 0);
  ASSERT_TRUE(raw.Send("still served"));
  EXPECT_EQ(server.Receive(true), "still served");
  for (int fd : mine) ::close(fd);
}

TEST(IpcConnection, FailuresCarryTheirTexts) {
  IpcFolders folders;
  Connection req(Type::Req, "cli.mvk", false);
  // Subscribe has the number 6 and is valid only on subscriber sockets, so a request socket
  // refuses it.
  EXPECT_EQ(ipc_test::ThrownMessage([&] { req.Set(Option::Subscribe, std::string("x")); }),
            "Unable to set option 6: Invalid argument");
  EXPECT_EQ(ipc_test::ThrownMessage([&] { req.Set(static_cast<Option>(9999), 1); }),
            "Unable to set option 9999: Invalid argument");
  // Not started, the socket has no peer to queue for, so a send without waiting fails at once. As
  // nothing was sent, the request socket is still in its sending state, and the receive below
  // fails for that reason rather than for lack of data.
  EXPECT_EQ(ipc_test::ThrownMessage([&] { req.Send("x", false); }), "Could not send message: Resource temporarily unavailable");
  EXPECT_EQ(ipc_test::ThrownMessage([&] { req.Receive(false); }), "Could not receive message: Operation cannot be accomplished in current state");

  // With the folder gone, bind has nowhere to create its file.
  std::filesystem::remove_all(folders.Comm());
  Connection orphan(Type::Rep, "cli.mvk", false);
  EXPECT_EQ(ipc_test::ThrownMessage([&] { orphan.Start(true); }), "Could not bind socket: No such file or directory");
  try {
    Connection bad(Type::Rep, "cli.mvk", false);
    bad.Start(true);
    // Reached only if Start did not throw; the catch is for the library's own type because
    // ThrownMessage would lose the file field.
    FAIL();
  } catch (const mvkfl::util::Exception& e) {
    EXPECT_EQ(e.file, "src/network/ipc/connection_impl");
  }
  // Here the constructor itself throws, before any Start.
  EXPECT_EQ(ipc_test::ThrownMessage([] { Connection(Type::Rep, "", false); }), "IPC file name must not be empty.");
}
