#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/proxy.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <vector>
#include <thread>
#include <sys/stat.h>

#include <mvktest/child.h>

#include "ipc_fixture.h"

using namespace mvkfl::network::ipc;
using namespace std::chrono_literals;
using ipc_test::IpcFolders;
using ipc_test::RawSocket;

namespace {

const char* const kEndpointFiles[] = {"pb.mvk", "sb.mvk", "ct.mvk"};

// A proxy running on its own thread until Stop.
class RunningProxy {
 public:
  RunningProxy(const IpcFolders& folders, bool userScope) : dir(folders.Dir(userScope)), proxy(userScope) {
    run = std::async(std::launch::async, [this] { proxy.Start(); });
    for (const char* name : kEndpointFiles) EXPECT_TRUE(ipc_test::WaitForPath(dir / name, true)) << name;
  }
  ~RunningProxy() {
    if (run.valid()) {
      proxy.Stop();
      run.get();
    }
  }
  std::filesystem::path dir;
  Proxy proxy;
  std::future<void> run;
};

// Publishes a warm-up frame until the subscriber sees one, so no measured frame meets a
// subscription still on its way.
void WarmUp(RawSocket& pub, RawSocket& sub) {
  for (int i = 0; i < 100; ++i) {
    pub.Send("warm:<->:");
    zmq_pollitem_t item{sub.socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 50) == 1) {
      while (sub.Receive().value_or("") != "warm:<->:") {
      }
      // Drain what else the loop sent.
      while (zmq_poll(&item, 1, 100) == 1) sub.Receive();
      return;
    }
  }
  FAIL() << "no traffic through the proxy";
}

// The mode of the file once the binder has set it: a file is there from its bind on, and its
// mode follows a moment later.
mode_t SettledMode(const std::filesystem::path& file, mode_t expected) {
  struct stat st {};
  for (int i = 0; i < 200; ++i) {
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return st.st_mode & 07777;
}

}  // namespace

TEST(IpcProxy, ForwardsUntilStopAndLeavesNoFiles) {
  IpcFolders folders;
  auto running = std::make_unique<RunningProxy>(folders, false);
  RawSocket sub(ZMQ_SUB), pub(ZMQ_PUB);
  sub.Subscribe("");
  ASSERT_EQ(sub.Connect(ipc_test::IpcEndpoint(running->dir / "sb.mvk")), 0);
  ASSERT_EQ(pub.Connect(ipc_test::IpcEndpoint(running->dir / "pb.mvk")), 0);
  WarmUp(pub, sub);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub.Send("seq:<->:" + std::to_string(i)));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(sub.Receive(), "seq:<->:" + std::to_string(i));

  // An unknown control command is answered and changes nothing.
  {
    RawSocket control(ZMQ_REQ);
    ASSERT_EQ(control.Connect(ipc_test::IpcEndpoint(running->dir / "ct.mvk")), 0);
    ASSERT_TRUE(control.Send("HELLO"));
    EXPECT_EQ(control.Receive(), "");
  }
  ASSERT_TRUE(pub.Send("after:<->:control"));
  EXPECT_EQ(sub.Receive(), "after:<->:control");

  const auto start = std::chrono::steady_clock::now();
  running->proxy.Stop();
  EXPECT_EQ(running->run.wait_for(1s), std::future_status::ready);
  running->run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  for (const char* name : kEndpointFiles) EXPECT_FALSE(std::filesystem::exists(running->dir / name)) << name;

  // Stopping again finds nobody to answer.
  EXPECT_EQ(ipc_test::ThrownMessage([&] { running->proxy.Stop(); }),
            "Could not receive terminate reply: Resource temporarily unavailable");
}

TEST(IpcProxy, StopBeforeStartFails) {
  IpcFolders folders;
  Proxy proxy;
  EXPECT_EQ(ipc_test::ThrownMessage([&] { proxy.Stop(); }), "Could not initialize socket: Bad address");
}

TEST(IpcProxy, SecondProxyOfTheScopeFailsAndLeavesTheFirstAlone) {
  IpcFolders folders;
  RunningProxy first(folders, false);
  Proxy second;
  EXPECT_EQ(ipc_test::ThrownMessage([&] { second.Start(); }), "Could not bind socket: Address already in use");
  for (const char* name : kEndpointFiles) EXPECT_TRUE(std::filesystem::exists(first.dir / name)) << name;
  RawSocket sub(ZMQ_SUB), pub(ZMQ_PUB);
  sub.Subscribe("");
  ASSERT_EQ(sub.Connect(ipc_test::IpcEndpoint(first.dir / "sb.mvk")), 0);
  ASSERT_EQ(pub.Connect(ipc_test::IpcEndpoint(first.dir / "pb.mvk")), 0);
  WarmUp(pub, sub);
}

TEST(IpcProxy, UserScopeProtectsAllThreeFiles) {
  IpcFolders folders;
  {
    RunningProxy user(folders, true);
    for (const char* name : kEndpointFiles) {
      EXPECT_EQ(SettledMode(folders.CommExt() / name, 01766), 01766u) << name;
      EXPECT_FALSE(std::filesystem::exists(folders.Comm() / name)) << name;
    }
  }
  // Machine scope: only the owner may connect, whatever the umask.
  const mode_t umask = ::umask(0);
  RunningProxy machine(folders, false);
  ::umask(umask);
  for (const char* name : kEndpointFiles) EXPECT_EQ(SettledMode(folders.Comm() / name, 0700) & 07077, 0u) << name;
}

TEST(IpcProxy, OnlyItsOwnUserOrRootMayStopIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another uid";
  IpcFolders folders;
  RunningProxy running(folders, true);
  // The user-scope files let every user connect; the folders must let them reach the files.
  for (auto p = folders.CommExt(); p != folders.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  const std::string control = ipc_test::IpcEndpoint(running.dir / "ct.mvk");
  const int code = mvktest::RunInChild([&] {
    if (!mvktest::BecomeOtherUser()) return 77;
    RawSocket request(ZMQ_REQ);
    for (const char* word : {"PAUSE", "TERMINATE"}) {
      if (request.Connect(control) != 0 || !request.Send(word)) return 2;
      if (request.Receive() != std::optional<std::string>("")) return 3;
    }
    return 0;
  });
  ASSERT_EQ(code, 0) << "the other user's request was not answered";
  // Still running: traffic passes, and its own user stops it.
  RawSocket sub(ZMQ_SUB), pub(ZMQ_PUB);
  sub.Subscribe("");
  ASSERT_EQ(sub.Connect(ipc_test::IpcEndpoint(running.dir / "sb.mvk")), 0);
  ASSERT_EQ(pub.Connect(ipc_test::IpcEndpoint(running.dir / "pb.mvk")), 0);
  WarmUp(pub, sub);
  EXPECT_EQ(running.run.wait_for(0s), std::future_status::timeout);
}

// A machine-scope tcp port is reachable by every local user: another user's publisher is not
// forwarded and its stop and pause requests are answered but not obeyed.
TEST(IpcProxy, OnTcpAnotherUsersPublisherAndStopRequestsAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  IpcFolders folders;
  ipc_test::UseTcp();
  RunningProxy running(folders, false);
  auto endpoint = [&](const char* name) { return "tcp://127.0.0.1:" + ReadPortFile((running.dir / name).string()); };
  RawSocket sub(ZMQ_SUB), pub(ZMQ_PUB);
  sub.Subscribe("");
  ASSERT_EQ(sub.Connect(endpoint("sb.mvk")), 0);
  ASSERT_EQ(pub.Connect(endpoint("pb.mvk")), 0);
  WarmUp(pub, sub);

  const std::string publishers = endpoint("pb.mvk"), control = endpoint("ct.mvk");
  const int code = mvktest::RunInChild([&] {
    if (!mvktest::BecomeOtherUser()) return 77;
    RawSocket intruder(ZMQ_PUB);
    if (intruder.Connect(publishers) != 0) return 2;
    // Long enough for the subscription to reach it.
    for (int i = 0; i < 50; ++i) {
      intruder.Send("intruder:<->:" + std::to_string(i));
      std::this_thread::sleep_for(20ms);
    }
    RawSocket request(ZMQ_REQ);
    for (const char* word : {"PAUSE", "TERMINATE"}) {
      if (request.Connect(control) != 0 || !request.Send(word)) return 3;
      if (request.Receive() != std::optional<std::string>("")) return 4;
    }
    return 0;
  });
  ASSERT_EQ(code, 0);
  zmq_pollitem_t item{sub.socket, 0, ZMQ_POLLIN, 0};
  while (zmq_poll(&item, 1, 200) == 1) {
    const auto frame = sub.Receive();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->rfind("intruder", 0), 0u) << "another user's message was forwarded";
  }
  // Neither paused nor stopped.
  WarmUp(pub, sub);
  EXPECT_EQ(running.run.wait_for(0s), std::future_status::timeout);
}

// Steered as ZeroMQ's steerable proxy is: PAUSE holds the traffic until RESUME, STATISTICS
// answers with the eight counters of the two sides.
TEST(IpcProxy, PauseResumeAndStatistics) {
  IpcFolders folders;
  RunningProxy running(folders, false);
  RawSocket sub(ZMQ_SUB, 300), pub(ZMQ_PUB);
  sub.Subscribe("");
  ASSERT_EQ(sub.Connect(ipc_test::IpcEndpoint(running.dir / "sb.mvk")), 0);
  ASSERT_EQ(pub.Connect(ipc_test::IpcEndpoint(running.dir / "pb.mvk")), 0);
  WarmUp(pub, sub);
  RawSocket control(ZMQ_REQ);
  ASSERT_EQ(control.Connect(ipc_test::IpcEndpoint(running.dir / "ct.mvk")), 0);
  auto statistics = [&] {
    std::vector<uint64_t> values;
    EXPECT_TRUE(control.Send("STATISTICS"));
    for (int more = 1; more;) {
      zmq_msg_t part;
      zmq_msg_init(&part);
      if (zmq_msg_recv(&part, control.socket, 0) < 0) break;
      uint64_t value = 0;
      EXPECT_EQ(zmq_msg_size(&part), sizeof(value));
      std::memcpy(&value, zmq_msg_data(&part), std::min(sizeof(value), zmq_msg_size(&part)));
      values.push_back(value);
      more = zmq_msg_more(&part);
      zmq_msg_close(&part);
    }
    return values;
  };
  const std::vector<uint64_t> before = statistics();
  ASSERT_EQ(before.size(), 8u);

  ASSERT_TRUE(control.Send("PAUSE"));
  EXPECT_EQ(control.Receive(), "");
  ASSERT_TRUE(pub.Send("held:<->:1"));
  EXPECT_EQ(sub.Receive(), std::nullopt);  // nothing passes while paused
  ASSERT_TRUE(control.Send("RESUME"));
  EXPECT_EQ(control.Receive(), "");
  EXPECT_EQ(sub.Receive(), "held:<->:1");

  const std::vector<uint64_t> after = statistics();
  ASSERT_EQ(after.size(), 8u);
  // Frontend in and backend out grew by the one message of ten bytes; the order is the
  // frontend's in, in bytes, out, out bytes, then the backend's.
  EXPECT_EQ(after[0] - before[0], 1u);
  EXPECT_EQ(after[1] - before[1], 10u);
  EXPECT_EQ(after[6] - before[6], 1u);
  EXPECT_EQ(after[7] - before[7], 10u);
  EXPECT_EQ(after[0], after[6]);
  EXPECT_EQ(after[4], after[2]);  // every subscription passed to the publishers' side
}

TEST(IpcProxy, RestartCarriesTrafficAgain) {
  IpcFolders folders;
  Proxy proxy;
  for (int run = 0; run < 2; ++run) {
    auto started = std::async(std::launch::async, [&] { proxy.Start(); });
    for (const char* name : kEndpointFiles) ASSERT_TRUE(ipc_test::WaitForPath(folders.Comm() / name, true));
    {
      RawSocket sub(ZMQ_SUB), pub(ZMQ_PUB);
      sub.Subscribe("");
      ASSERT_EQ(sub.Connect(ipc_test::IpcEndpoint(folders.Comm() / "sb.mvk")), 0);
      ASSERT_EQ(pub.Connect(ipc_test::IpcEndpoint(folders.Comm() / "pb.mvk")), 0);
      WarmUp(pub, sub);
    }
    proxy.Stop();
    started.get();
  }
}
