// No-op tasks per second through mvkfl::thread::Pool beside a minimal queue of std::threads
// (a mutex, a condition variable and a deque), with one and eight workers.
#include <benchmark/benchmark.h>
#include <mvkfl/thread/pool.h>

#include "ratio_reporter.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Both sides queue this many tasks per iteration, and WaitFor() counts up to the same number.
constexpr int kTasks = 20000;

class MinimalQueue {
 public:
  explicit MinimalQueue(size_t threads) {
    // The threads start in the constructor body, when the lock, the queue and the flag are already
    // initialised.
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
  }
  ~MinimalQueue() {
    {
      // Set under the lock, so a worker that has just found nothing to do cannot miss the change
      // before it sleeps.
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void Add(std::function<void()> work) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(work));
    }
    // Notified after the lock is released, so the woken worker need not wait for it.
    changed_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return stop_ || !queue_.empty(); });
        // Stopping wins over queued work, so tasks still in the queue are dropped; the benchmark
        // waits for all of them first.
        if (stop_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so other workers can take tasks meanwhile.
      work();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The acquire load pairs with the release increments in the tasks.
void WaitFor(const std::atomic<int>& done) {
  while (done.load(std::memory_order_acquire) < kTasks) std::this_thread::yield();
}

void Ours_noop(benchmark::State& state) {
  for (auto _ : state) {
    // Declared before the pool, so it outlives the workers whose tasks refer to it.
    std::atomic<int> done{0};
    mvkfl::thread::Pool pool("bench", static_cast<size_t>(state.range(0)), nullptr);
    for (int i = 0; i < kTasks; ++i) pool.Add("noop", [&] { done.fetch_add(1, std::memory_order_release); });
    WaitFor(done);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void Raw_noop(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> done{0};
    // Starting and joining the workers falls inside the timed loop, as on the other side.
    MinimalQueue queue(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < kTasks; ++i) queue.Add([&] { done.fetch_add(1, std::memory_order_release); });
    WaitFor(done);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

}  // namespace

BENCHMARK(Ours_noop)->Name("Ours/noop")->Arg(1)->Arg(8)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Raw_noop)->Name("Raw/noop")->Arg(1)->Arg(8)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
