// Events, waits and alertable sleeps.
#include <win32/errors.h>
#include <win32/handles.h>
#include <win32/synchapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apc_queue.h"
#include "waitable.h"

namespace {

// A flag guarded by mutex_, with a condition variable to wake its waiters. A manual-reset event
// stays signalled until Reset; an auto-reset one is used up by the single Wait that succeeds on
// it.
class Event final : public win32::detail::Waitable {
 public:
  Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

  void Set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    // A manual-reset signal lets all waiters through, an auto-reset one only a single waiter, so
    // waking more would just send them back to sleep. The flag does not count: two Sets before a
    // Wait release one waiter.
    if (manualReset_)
      changed_.notify_all();
    else
      changed_.notify_one();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return signalled_; };
    // The predicate is tested before blocking, so a timeout of 0 polls the flag, and a spurious
    // wake-up does not end the wait. INFINITE needs its own branch because wait_for would take it
    // as a finite number of milliseconds.
    if (milliseconds == INFINITE)
      changed_.wait(lock, ready);
    else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
      return WAIT_TIMEOUT;
    // Cleared under the same lock that saw the flag set, so no second waiter can take the same
    // signal.
    if (!manualReset_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
};

std::shared_ptr<Event> FindEvent(HANDLE handle) {
  auto event = win32::find_handle_as<Event>(handle);
  if (!event) SetLastError(ERROR_INVALID_HANDLE);
  return event;
}

}  // namespace

namespace win32::detail {

void ApcQueue::Post(std::function<void()> routine) {
  {
    std::lock_guard lock(mutex_);
    routines_.push_back(std::move(routine));
  }
  posted_.notify_one();
}

bool ApcQueue::RunQueued(DWORD milliseconds) {
  std::deque<std::function<void()>> due;
  {
    std::unique_lock lock(mutex_);
    auto any = [this] { return !routines_.empty(); };
    if (milliseconds == INFINITE)
      posted_.wait(lock, any);
    else if (!posted_.wait_for(lock, std::chrono::milliseconds(milliseconds), any))
      return false;
    // Takes the whole batch at once; a routine posted while the batch runs stays queued for the
    // next RunQueued call.
    due.swap(routines_);
  }
  // Outside the lock: a routine may start the next read, which queues again.
  for (auto& routine : due) routine();
  return true;
}

std::shared_ptr<ApcQueue> CurrentApcQueue() {
  thread_local const std::shared_ptr<ApcQueue> queue = std::make_shared<ApcQueue>();
  return queue;
}

}  // namespace win32::detail

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = win32::insert_handle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
  // Win32 callers read the last error after a successful create to learn whether the event already
  // existed, so a stale value must not remain.
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = FindEvent(hEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = FindEvent(hEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // Looking up the base class accepts a handle to any Waitable, and the shared pointer keeps the
  // object alive if its handle is closed during the wait.
  auto object = win32::find_handle_as<win32::detail::Waitable>(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(dwMilliseconds);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  // An alertable sleep ends as soon as a batch of queued routines has run, however much time is
  // left; 0 means that the full time passed without one.
  if (bAlertable) return win32::detail::CurrentApcQueue()->RunQueued(dwMilliseconds) ? WAIT_IO_COMPLETION : 0;
  if (dwMilliseconds == INFINITE)
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  return 0;
}
