// A flag that threads wait for and that stays set until it is reset.
#pragma once

#include <mvkfl/export.h>

#include <chrono>
#include <memory>
#include <vector>

namespace mvkfl {

class MVKFL_API ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySignalled = false);
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  // Both wake every waiter; after Reset they find the flag clear and wait again.
  void Set();
  void Reset();

  bool IsSignaled() const;

  // Blocks until the flag is set.
  void Wait();
  // True when the flag is or becomes set before the limit; a limit of zero or less only tests it.
  bool Wait(const std::chrono::duration<long double>& seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

namespace ManualResetEventEx {

// The first event in vector order that is set, polling every 100 ms until one is.
MVKFL_API ManualResetEvent* WaitAny(const std::vector<ManualResetEvent*>& events);

// The same with a limit: nullptr when the time is up. The time is tested before the events,
// so a limit of zero or less gives nullptr at once.
MVKFL_API ManualResetEvent* WaitAny(const std::vector<ManualResetEvent*>& events,
                                    const std::chrono::duration<long double>& seconds);

}  // namespace ManualResetEventEx

}  // namespace mvkfl
