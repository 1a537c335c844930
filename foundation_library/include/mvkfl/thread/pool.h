// A named pool of worker threads; each worker is named after the pool and the task it runs.
#pragma once

#include <mvkfl/export.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace mvkfl::thread {

class MVKFL_API Pool {
 public:
  struct Task {
    std::string name;
    std::function<void()> work;
  };

  // Starts max(threads, 1) workers. `delay`, when set, is called before each task and the worker
  // sleeps for what it returns.
  Pool(std::string name, size_t threads, std::function<std::chrono::microseconds()> delay);
  // Stops the pool and joins the workers; tasks still queued are dropped.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task. A task that throws is logged and queued again at the back.
  void Add(std::string name, std::function<void()> work) { Push(Task{std::move(name), std::move(work)}); }

  // The full names of the running tasks, in the order they started, joined by ",".
  std::string RunningTasks();

  // Stops the pool (no further task is taken), then waits for the running tasks to finish:
  // false when the time is up first.
  bool WaitUntilTasksComplete(const std::chrono::duration<long double>& seconds);

 private:
  void Push(Task task);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace mvkfl::thread
