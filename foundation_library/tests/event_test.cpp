/*
 * Checks an event that stays set until it is reset, and the cancellation built around it. Waiters
 * block on the event with or without a time limit, and can also watch several at once. Cancelling
 * a source sets the event that its token hands out and runs the registered callbacks. Time limits
 * are checked with a steady clock, with generous upper bounds for slow machines.
 */
#include <gtest/gtest.h>
#include <mvkfl/thread/cancellation_token.h>
#include <mvkfl/thread/manual_reset_event.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using mvkfl::CancellationTokenSource;
using mvkfl::ManualResetEvent;
using namespace std::chrono_literals;
namespace Ex = mvkfl::ManualResetEventEx;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST(ManualResetEvent, InitialStateAndUnlimitedWait) {
  ManualResetEvent clear, set(true);
  EXPECT_FALSE(clear.IsSignaled());
  EXPECT_TRUE(set.IsSignaled());
  set.Wait();  // returns at once
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    clear.Set();
  });
  // Returns only after the other thread's Set, and the flag stays set afterwards, because waiting
  // doesn't consume it.
  clear.Wait();
  EXPECT_TRUE(clear.IsSignaled());
  setter.join();
}

TEST(ManualResetEvent, TimedWaitReturnsTheFlag) {
  ManualResetEvent event;
  auto start = Clock::now();
  EXPECT_FALSE(event.Wait(0.25s));
  EXPECT_GE(SecondsSince(start), 0.25);
  EXPECT_LT(SecondsSince(start), 1.0);
  start = Clock::now();
  // Zero and negative times only look at the flag and return at once.
  EXPECT_FALSE(event.Wait(0s));
  EXPECT_FALSE(event.Wait(-1s));
  EXPECT_LT(SecondsSince(start), 0.05);
  event.Set();
  EXPECT_TRUE(event.Wait(0s));
  // 1e30 seconds is far beyond a 64-bit count of nanoseconds, which ends near 9.2e9 seconds, so
  // the limit can't simply be added to the current time.
  EXPECT_TRUE(event.Wait(std::chrono::duration<long double>(1e30L)));  // no overflow of the deadline
  // Set and Reset before the waiter looks: it times out with the flag clear.
  event.Reset();
  event.Set();
  event.Reset();
  EXPECT_FALSE(event.Wait(0.05s));
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    event.Set();
  });
  start = Clock::now();
  EXPECT_TRUE(event.Wait(5s));
  // Staying well below the 5 seconds shows that Set woke the waiter, not the time limit.
  EXPECT_LT(SecondsSince(start), 2.0);
  setter.join();
}

TEST(ManualResetEvent, WaitAnyGivesTheFirstSetEventInOrder) {
  ManualResetEvent a(true), b, c(true);
  EXPECT_EQ(Ex::WaitAny({&a, &b, &c}), &a);
  // The order of the list decides, not the order of setting: b is clear, so c wins over a, which
  // is also set.
  EXPECT_EQ(Ex::WaitAny({&b, &c, &a}, 1s), &c);
  // Unlike Wait(0s) on a single event, a zero limit gives null here even though a is set.
  EXPECT_EQ(Ex::WaitAny({&a}, 0s), nullptr);  // the time is tested first
  EXPECT_EQ(Ex::WaitAny({&a}, -1s), nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(Ex::WaitAny({&b}, 0.3s), nullptr);
  EXPECT_GE(SecondsSince(start), 0.3);
}

TEST(ManualResetEvent, WaitAnySeesASetWithinThePollingPeriod) {
  ManualResetEvent a, b;
  Clock::time_point setAt;
  std::thread setter([&] {
    std::this_thread::sleep_for(150ms);
    // Taken before Set, so the measured delay includes the whole wake-up and can't be negative.
    setAt = Clock::now();
    b.Set();
  });
  EXPECT_EQ(Ex::WaitAny({&a, &b}), &b);
  const double delay = SecondsSince(setAt);
  setter.join();
  EXPECT_LT(delay, 0.1 + 0.15);  // one polling period and scheduling slack
}

TEST(Cancellation, TokenIdentityAndState) {
  CancellationTokenSource source;
  const auto token = source.GetToken();
  EXPECT_EQ(token, source.GetToken());
  EXPECT_FALSE(token->IsCancellationRequested());
  EXPECT_FALSE(source.IsCancellationRequested());
  const auto handle = token->GetWaitHandle();
  // The result doesn't depend on whether the wait or the Cancel comes first, as the event stays
  // set.
  std::thread waiter([&] { EXPECT_TRUE(handle->Wait(5s)); });
  source.Cancel();
  waiter.join();
  EXPECT_TRUE(token->IsCancellationRequested());
  EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancellation, CallbacksRunOnceInOrderAndThrowingOnesDoNotStopOthers) {
  CancellationTokenSource source;
  std::vector<int> calls;
  source.GetToken()->Register([&] { calls.push_back(1); });
  source.GetToken()->Register([&] {
    calls.push_back(2);
    throw std::runtime_error("callback failed");
  });
  source.GetToken()->Register([&] {
    calls.push_back(3);
    // An int is no std::exception, so the callbacks have to be shielded from thrown values of any
    // type for the fourth one to run.
    throw 42;
  });
  source.GetToken()->Register([&] { calls.push_back(4); });
  EXPECT_TRUE(calls.empty());  // never called at registration
  source.Cancel();
  // The second Cancel must not run the callbacks again, or the list would hold each number twice.
  source.Cancel();
  source.GetToken()->Register([&] { calls.push_back(5); });  // after Cancel: never called
  source.Cancel();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Cancellation, ConcurrentCancelRunsEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    CancellationTokenSource source;
    std::atomic<int> calls{0};
    for (int i = 0; i < 4; ++i) source.GetToken()->Register([&] { ++calls; });
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // The threads spin until go is set, so that their Cancel calls overlap as closely as
        // possible.
        while (!go) {
        }
        source.Cancel();
      });
    go = true;
    for (auto& t : threads) t.join();
    // Four callbacks and four cancelling threads must give 4 calls, not 16. Joining first ensures
    // that none is still running.
    ASSERT_EQ(calls, 4) << "round " << round;
  }
}

TEST(Cancellation, TokenOutlivingItsSourceIsSafe) {
  std::shared_ptr<mvkfl::CancellationToken> token;
  std::shared_ptr<ManualResetEvent> handle;
  {
    CancellationTokenSource source;
    token = source.GetToken();
    handle = token->GetWaitHandle();
    source.Cancel();
  }
  EXPECT_TRUE(token->IsCancellationRequested());
  EXPECT_TRUE(handle->IsSignaled());
  bool called = false;
  // The token is cancelled and its source is gone, yet registering must neither crash nor call the
  // function.
  token->Register([&] { called = true; });
  EXPECT_FALSE(called);
}
