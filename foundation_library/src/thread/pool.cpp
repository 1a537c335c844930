/*
 * Runs queued tasks on a fixed set of worker threads. Push adds to the queue and wakes one worker,
 * which takes the front task, waits out the optional delay, names itself after the task, lists it
 * as running and calls it. A task that throws goes to the back of the queue for another try.
 * Stopping is final: workers finish the task in hand, and what is still queued stays unrun.
 * queueLock guards the queue and runningLock the running list.
 */
#include <mvkfl/log/log.h>
#include <mvkfl/thread/pool.h>
#include <mvkfl/thread/thread.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mvkfl::thread {

namespace {

struct RunningTask {
  uint32_t threadId;
  std::string name;
};

uint32_t CurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
  return id;
}

}  // namespace

struct Pool::Impl {
  std::vector<RunningTask> running;
  std::vector<std::thread> workers;
  std::deque<Task> queue;
  std::string name;
  size_t threadCount = 1;
  std::function<std::chrono::microseconds()> delay;
  std::atomic<bool> stop{false};
  // Tasks taken from the queue and not yet finished: a task is taken before it is listed as
  // running, and WaitUntilTasksComplete must not report completion in between.
  std::atomic<size_t> inFlight{0};
  std::mutex runningLock;
  std::mutex queueLock;
  std::condition_variable queueChanged;

  void Stop() {
    {
      std::lock_guard guard(queueLock);
      // Set under queueLock so that no waiter misses it between its test and its sleep. It also
      // means that once Stop returns, a worker that got past the stop check has already raised
      // inFlight.
      stop = true;
    }
    queueChanged.notify_all();
  }

  void Requeue(Task task) {
    std::lock_guard guard(queueLock);
    // No notification is needed: the worker that puts the task back returns to the queue itself.
    queue.push_back(std::move(task));
  }

  void RemoveRunning(uint32_t id) {
    std::lock_guard guard(runningLock);
    running.erase(std::remove_if(running.begin(), running.end(), [id](const RunningTask& t) { return t.threadId == id; }),
                  running.end());
  }

  // Takes one task into `task` and runs it; returns without one once the pool stops.
  void RunNextTask(std::optional<Task>& task) {
    {
      std::unique_lock guard(queueLock);
      queueChanged.wait(guard, [this] { return stop || !queue.empty(); });
      if (stop) return;
      task = std::move(queue.front());
      queue.pop_front();
      ++inFlight;
    }
    // Declared before Finish and so destroyed after it: the count falls only once the task has
    // left the running list, also when the work throws.
    struct Taken {
      std::atomic<size_t>& count;
      ~Taken() { --count; }
    } taken{inFlight};
    if (delay) {
      const std::chrono::microseconds d = delay();
      log::Write(name, log::Severity::Debug, fmt::format("Delaying {} pool for {} microseconds.", name, d.count()));
      if (d.count() > 0) std::this_thread::sleep_until(std::chrono::steady_clock::now() + d);
    }
    const std::string taskName = name.empty() ? task->name : name + "::" + task->name;
    SetName(taskName);
    const uint32_t id = CurrentThreadId();
    struct Finish {
      Impl& pool;
      uint32_t id;
      bool armed = false;
      ~Finish() {
        if (!armed) return;
        try {
          detail::RestoreThreadDescription();
        } catch (...) {
        }
        pool.RemoveRunning(id);
      }
    } finish{*this, id};
    detail::SetThreadDescription(taskName);
    {
      std::lock_guard guard(runningLock);
      running.push_back({id, taskName});
    }
    // Armed only once the entry is listed; from here on, a return or an exception restores the
    // description and removes the entry.
    finish.armed = true;
    // Called in place, so after an exception the caller's optional still holds the whole task for
    // Requeue.
    task->work();
  }

  void WorkerLoop() {
    while (!stop) {
      std::optional<Task> task;
      try {
        RunNextTask(task);
      } catch (const std::exception& e) {
        const std::string taskName = task ? task->name : std::string();
        log::Write(name, log::Severity::Warning,
                   fmt::format("Exception caught in {} pool from '{}': {}.", name, taskName, e.what()));
        if (task) Requeue(std::move(*task));
      } catch (...) {
        const std::string taskName = task ? task->name : std::string();
        log::Write(name, log::Severity::Warning, fmt::format("Unknown exception caught in {} pool from '{}'.", name, taskName));
        if (task) Requeue(std::move(*task));
      }
    }
  }
};

Pool::Pool(std::string name, size_t threads, std::function<std::chrono::microseconds()> delay)
    : impl(std::make_unique<Impl>()) {
  impl->name = std::move(name);
  impl->threadCount = threads > 1 ? threads : 1;
  impl->delay = std::move(delay);
  try {
    for (size_t i = 0; i < impl->threadCount; ++i) impl->workers.emplace_back([this] { impl->WorkerLoop(); });
  } catch (...) {
    impl->Stop();
    // A std::thread destroyed while joinable ends the program, and ~Pool does not run for a
    // constructor that throws, so the workers already started are joined here.
    for (auto& worker : impl->workers) worker.join();
    throw;
  }
}

Pool::~Pool() {
  impl->Stop();
  for (auto& worker : impl->workers)
    if (worker.joinable()) worker.join();
}

void Pool::Push(Task task) {
  {
    std::lock_guard guard(impl->queueLock);
    impl->queue.push_back(std::move(task));
  }
  impl->queueChanged.notify_one();
}

std::string Pool::RunningTasks() {
  std::lock_guard guard(impl->runningLock);
  std::string names;
  for (const auto& task : impl->running) {
    if (!names.empty()) names += ",";
    names += task.name;
  }
  return names;
}

bool Pool::WaitUntilTasksComplete(const std::chrono::duration<long double>& seconds) {
  // Stops the pool first, so this waits for the tasks in hand and not for the queue to drain;
  // tasks pushed later are not run.
  impl->Stop();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::chrono::duration<long double> elapsed = std::chrono::steady_clock::now() - start;
    if (!(elapsed < seconds)) return false;
    {
      std::lock_guard guard(impl->runningLock);
      if (impl->running.empty() && impl->inFlight == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mvkfl::thread
