// Per-thread queues of completion routines, run during the thread's alertable waits.
#pragma once

#include <win32/base.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace win32::detail {

class ApcQueue {
 public:
  // Queues a routine; it runs on the queue's thread in its next alertable wait. Routines queued
  // to a thread that has ended are dropped, as on Windows.
  void Post(std::function<void()> routine);
  // Waits up to `milliseconds` (INFINITE: no limit) for routines, then runs all of them; true
  // when any ran. Called on the queue's own thread only.
  bool RunQueued(DWORD milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> routines_;
};

// The calling thread's queue; holders keep it alive after the thread has ended.
std::shared_ptr<ApcQueue> CurrentApcQueue();

}  // namespace win32::detail
