/*
 * Checks the publish and subscribe bus, alone and connected through a running Proxy. Callbacks
 * write what they receive into a shared Journal, and the tests wait on it and compare the recorded
 * order. RunningProxy keeps the proxy going on another thread for the length of a test. The tests
 * cover refused calls, the time that destruction takes, and the promise that no callback runs
 * after the bus is gone.
 */
#include <mvkfl/log/log.h>
#include <mvkfl/network/ipc/bus.h>
#include <mvkfl/network/ipc/proxy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "ipc_fixture.h"

using namespace mvkfl::network::ipc;
using namespace std::chrono_literals;
using ipc_test::IpcFolders;
using ipc_test::RawSocket;

namespace {

// What the callbacks saw, as "name:payload" in call order.
struct Journal {
  // Guards calls, which bus callbacks fill while the test reads. The two atomics below are used
  // without it.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};

  void Add(const std::string& call) {
    // Counted before taking the lock; a call is late only if closed was set before it began.
    if (closed) ++afterClose;
    std::lock_guard guard(lock);
    calls.push_back(call);
    changed.notify_all();
  }
  // Returns at once if enough calls are already recorded, and false if the limit passes first.
  // More calls than asked for also satisfy it.
  bool WaitFor(size_t count, std::chrono::seconds limit = 15s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return calls.size() >= count; });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard guard(lock);
    return calls;
  }
};

// Uses the given size, so an empty payload or one with zero bytes is kept exactly.
std::string Payload(const char* data, unsigned long long size) { return std::string(data, size); }

void First(void* context, const char* data, unsigned long long size) {
  static_cast<Journal*>(context)->Add("first:" + Payload(data, size));
}
void Second(void* context, const char* data, unsigned long long size) {
  static_cast<Journal*>(context)->Add("second:" + Payload(data, size));
}
void Thrower(void* context, const char* data, unsigned long long size) {
  // Recorded before the throw, so the journal shows that the callback was reached.
  static_cast<Journal*>(context)->Add("thrower:" + Payload(data, size));
  if (Payload(data, size) == "boom") throw std::runtime_error("boom");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Start gets a thread of its own, and the constructor returns only after waiting for the three
// endpoint files, so a bus created next finds its peers.
class RunningProxy {
 public:
  explicit RunningProxy(const IpcFolders& folders) {
    run = std::async(std::launch::async, [this] { proxy.Start(); });
    for (const char* name : {"pb.mvk", "sb.mvk", "ct.mvk"}) EXPECT_TRUE(ipc_test::WaitForPath(folders.Comm() / name, true));
  }
  ~RunningProxy() {
    // Stop has to come first, because get waits for Start to return. It also rethrows an exception
    // that Start ended with.
    proxy.Stop();
    run.get();
  }
  Proxy proxy;
  std::future<void> run;
};

}  // namespace

TEST(IpcBus, CallerErrorsReturnFalseWithDebugRecords) {
  IpcFolders folders;
  const std::string logPath = (folders.root / "bus.log").string();
  mvkfl::log::Initialize(logPath, nullptr);
  mvkfl::log::SetGlobalSeverity(mvkfl::log::Severity::Debug);
  Journal journal, other;
  Bus bus;
  // An empty topic is refused, while an empty payload is accepted, even though this bus was never
  // started.
  EXPECT_FALSE(bus.Publish("", "x"));
  EXPECT_TRUE(bus.Publish("t", ""));
  EXPECT_FALSE(bus.Subscribe("", First, &journal));
  EXPECT_FALSE(bus.Subscribe("t", nullptr, &journal));
  EXPECT_TRUE(bus.Subscribe("t", First, &journal));
  EXPECT_FALSE(bus.Subscribe("t", First, &other));  // the context does not make it another callback
  EXPECT_TRUE(bus.Subscribe("t", Second, &journal));
  EXPECT_FALSE(bus.Unsubscribe("never", First));
  EXPECT_FALSE(bus.Unsubscribe("t", nullptr));
  EXPECT_TRUE(bus.Unsubscribe("t", First));
  EXPECT_TRUE(bus.Unsubscribe("t", First));  // the entry stays; nothing left to remove
  const std::string log = ReadAll(logPath);
  EXPECT_NE(log.find("Could not subscribe duplicate callback to topic 't'"), std::string::npos) << log;
  // "map::at" is the standard library's own text for a key that was not found.
  EXPECT_NE(log.find("Could not unsubscribe from topic 'never': map::at"), std::string::npos) << log;
}

TEST(IpcBus, UnstartedOrTwiceStartedBusIsDestroyedPromptly) {
  IpcFolders folders;
  auto start = std::chrono::steady_clock::now();
  { Bus idle; }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Covers a repeated start, a restart after a stop and destruction while running, all within one
  // time limit.
  start = std::chrono::steady_clock::now();
  {
    Bus twice;
    twice.Start();
    twice.Start();
    twice.Stop();
    twice.Start();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(IpcBus, DeliversThroughTheProxyInRegistrationOrder) {
  IpcFolders folders;
  RunningProxy proxy(folders);
  // Declared before the bus so that it outlives the callbacks, which hold a pointer to it.
  Journal journal;
  auto bus = std::make_unique<Bus>();
  // Second is registered before First, so delivery in any other order would show.
  ASSERT_TRUE(bus->Subscribe("t", Second, &journal));
  ASSERT_TRUE(bus->Subscribe("t", First, &journal));
  ASSERT_TRUE(bus->Subscribe("x", Thrower, &journal));
  ASSERT_TRUE(bus->Subscribe("x", First, &journal));
  bus->Start();
  ASSERT_TRUE(bus->Publish("t", "1"));
  ASSERT_TRUE(bus->Publish("x", "boom"));
  ASSERT_TRUE(bus->Publish("x", "ok"));
  ASSERT_TRUE(bus->Publish("t", ""));
  // Seven calls: two for "1", one for "boom", two for "ok" and two for the empty payload. The
  // exception on "boom" keeps First from being called for that message, but later messages still
  // arrive.
  ASSERT_TRUE(journal.WaitFor(7));
  // Gives a surplus call time to appear before the exact comparison.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(journal.Snapshot(), (std::vector<std::string>{"second:1", "first:1", "thrower:boom", "thrower:ok",
                                                         "first:ok", "second:", "first:"}));

  // Another process's publisher reaches the bus too; after an unsubscription only the rest are called.
  RawSocket pub(ZMQ_PUB);
  ASSERT_EQ(pub.Connect(ipc_test::IpcEndpoint(folders.Comm() / "pb.mvk")), 0);
  ASSERT_TRUE(bus->Unsubscribe("t", Second));
  std::this_thread::sleep_for(1500ms);
  // A PUB socket drops messages until it knows of a subscriber, so the frame is sent again until
  // one gets through.
  while (journal.Snapshot().size() < 8) {
    pub.Send("t:<->:raw");
    journal.WaitFor(8, 1s);
  }
  // Second was registered ahead of First, so it would hold this place had its removal failed.
  EXPECT_EQ(journal.Snapshot()[7], "first:raw");

  // Keep traffic flowing while the bus goes away: nothing may be called once it is gone.
  std::atomic<bool> flooding{true};
  // ZeroMQ sockets must not be used by two threads at once; the test leaves pub alone until
  // flood.get() has returned.
  auto flood = std::async(std::launch::async, [&] {
    while (flooding) {
      pub.Send("t:<->:flood");
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  bus.reset();
  // Set only after the destructor has returned, so calls made during shutdown are allowed and any
  // later one is counted.
  journal.closed = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // The flood goes on for a while after destruction, to give a late callback the chance to show
  // itself.
  std::this_thread::sleep_for(300ms);
  flooding = false;
  flood.get();
  EXPECT_EQ(journal.afterClose, 0);
}
