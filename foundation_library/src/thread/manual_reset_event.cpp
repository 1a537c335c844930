/*
 * Provides an event that stays set until it is reset, for any number of waiting threads. The flag
 * is changed under a mutex and announced through a condition variable, but IsSignaled reads it
 * without the mutex. The WaitAny functions build on that read: they poll a list of events instead
 * of sleeping on a condition variable.
 */
#include <mvkfl/thread/manual_reset_event.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mvkfl {

struct ManualResetEvent::Impl {
  std::atomic<bool> signalled;
  std::mutex lock;
  std::condition_variable changed;
};

ManualResetEvent::ManualResetEvent(bool initiallySignalled) : impl(std::make_unique<Impl>()) {
  impl->signalled = initiallySignalled;
}

ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::Set() {
  {
    // Without the lock a change could fall between a waiter's test of the flag and its sleep, and
    // the wake-up would be lost.
    std::lock_guard guard(impl->lock);
    impl->signalled = true;
  }
  impl->changed.notify_all();
}

void ManualResetEvent::Reset() {
  {
    std::lock_guard guard(impl->lock);
    impl->signalled = false;
  }
  impl->changed.notify_all();
}

bool ManualResetEvent::IsSignaled() const { return impl->signalled.load(); }

void ManualResetEvent::Wait() {
  std::unique_lock guard(impl->lock);
  while (!impl->signalled) impl->changed.wait(guard);
}

bool ManualResetEvent::Wait(const std::chrono::duration<long double>& seconds) {
  using clock = std::chrono::steady_clock;
  // Past about thirty years a deadline is no limit (and would overflow the clock).
  constexpr long double kUnlimited = 1e9L;
  std::unique_lock guard(impl->lock);
  if (seconds.count() > kUnlimited) {
    while (!impl->signalled) impl->changed.wait(guard);
    return true;
  }
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(seconds);
  for (;;) {
    if (impl->signalled) return true;
    const auto now = clock::now();
    if (now >= deadline) return impl->signalled;
    const std::chrono::duration<long double, std::milli> remaining = deadline - now;
    // Rounded up so that a remainder such as 0.3 ms waits 1 ms; cut to 0 it would make the loop
    // spin until the deadline.
    impl->changed.wait_for(guard, std::chrono::milliseconds(static_cast<long long>(std::ceil(remaining.count()))));
  }
}

namespace ManualResetEventEx {

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(100);

// Null entries are skipped, and when several events are set the earliest in the list wins.
ManualResetEvent* FirstSet(const std::vector<ManualResetEvent*>& events) {
  for (ManualResetEvent* event : events)
    if (event != nullptr && event->IsSignaled()) return event;
  return nullptr;
}

}  // namespace

ManualResetEvent* WaitAny(const std::vector<ManualResetEvent*>& events) {
  for (;;) {
    if (ManualResetEvent* set = FirstSet(events)) return set;
    // A signal can be noticed up to about 100 ms late.
    std::this_thread::sleep_for(kPollPeriod);
  }
}

ManualResetEvent* WaitAny(const std::vector<ManualResetEvent*>& events, const std::chrono::duration<long double>& seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::chrono::duration<long double> elapsed = std::chrono::steady_clock::now() - start;
    // With a limit of 0.25 s the events are looked at near 0, 100 and 200 ms, and the pass near
    // 300 ms returns nullptr.
    if (!(elapsed < seconds)) return nullptr;
    if (ManualResetEvent* set = FirstSet(events)) return set;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace ManualResetEventEx

}  // namespace mvkfl
