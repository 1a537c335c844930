// Cancellation: the owner of an operation cancels it through the source; the operation
// observes it, waits for it or registers callbacks through the token.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/thread/manual_reset_event.h>

#include <functional>
#include <memory>

namespace mvkfl {

class CancellationTokenSource;

class MVKFL_API CancellationToken {
 public:
  ~CancellationToken();
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  bool IsCancellationRequested() const;

  // The shared event that Cancel sets, for waiting beside other events.
  std::shared_ptr<ManualResetEvent> GetWaitHandle();

  // Hands the callback to the source; it runs on Cancel, never at once. A callback registered
  // after Cancel, or after the source is gone, is never called.
  void Register(const std::function<void()>& callback);

 private:
  friend class CancellationTokenSource;
  struct Impl;
  explicit CancellationToken(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

class MVKFL_API CancellationTokenSource {
 public:
  CancellationTokenSource();
  ~CancellationTokenSource();
  CancellationTokenSource(const CancellationTokenSource&) = delete;
  CancellationTokenSource& operator=(const CancellationTokenSource&) = delete;

  // Sets the event once and then runs every registered callback once, in registration order;
  // a callback's exception is swallowed and the next one runs.
  void Cancel() noexcept;

  // The one token of this source (the same object every time).
  std::shared_ptr<CancellationToken> GetToken() const;

  bool IsCancellationRequested() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace mvkfl
