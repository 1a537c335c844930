/*
 * Lets one owner ask running work to stop. A source and its token share a ManualResetEvent for
 * polling or waiting, while callbacks registered through the token go to a list owned by the
 * source. The token holds that list weakly, so registration does nothing once the source is gone.
 * Cancel empties the list, sets the event and runs the callbacks on the calling thread.
 */
#include <mvkfl/thread/cancellation_token.h>

#include <mutex>
#include <vector>

namespace mvkfl {

namespace {

// The callback list lives apart from the source so that a token that outlives its source
// reaches no freed memory, and so that concurrent Cancel calls run each callback once.
struct CallbackList {
  std::mutex lock;
  bool cancelled = false;
  std::vector<std::function<void()>> callbacks;
};

}  // namespace

struct CancellationToken::Impl {
  std::shared_ptr<ManualResetEvent> event;
  std::function<void(std::function<void()>)> registrar;
};

CancellationToken::CancellationToken(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
CancellationToken::~CancellationToken() = default;

bool CancellationToken::IsCancellationRequested() const { return impl->event->IsSignaled(); }

std::shared_ptr<ManualResetEvent> CancellationToken::GetWaitHandle() { return impl->event; }

void CancellationToken::Register(const std::function<void()>& callback) { impl->registrar(callback); }

struct CancellationTokenSource::Impl {
  std::shared_ptr<ManualResetEvent> event = std::make_shared<ManualResetEvent>(false);
  std::shared_ptr<CancellationToken> token;
  std::shared_ptr<CallbackList> list = std::make_shared<CallbackList>();
};

CancellationTokenSource::CancellationTokenSource() : impl(std::make_unique<Impl>()) {
  auto tokenImpl = std::make_unique<CancellationToken::Impl>();
  tokenImpl->event = impl->event;
  tokenImpl->registrar = [weak = std::weak_ptr<CallbackList>(impl->list)](std::function<void()> callback) {
    const auto list = weak.lock();
    if (!list) return;  // the source is gone: nobody can cancel any more
    std::lock_guard guard(list->lock);
    // A callback that arrives after cancellation is neither stored nor run, so code that registers
    // late has to look at IsCancellationRequested as well.
    if (!list->cancelled) list->callbacks.push_back(std::move(callback));
  };
  impl->token = std::shared_ptr<CancellationToken>(new CancellationToken(std::move(tokenImpl)));
}

CancellationTokenSource::~CancellationTokenSource() = default;

void CancellationTokenSource::Cancel() noexcept {
  if (impl->event->IsSignaled()) return;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard guard(impl->list->lock);
    if (impl->list->cancelled) return;
    impl->list->cancelled = true;
    // Taking the callbacks out under the lock and running them after its release lets a callback
    // call Register or Cancel without deadlocking.
    callbacks.swap(impl->list->callbacks);
  }
  // Set before the callbacks run, so that they already see the cancelled state.
  impl->event->Set();
  for (const auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
    }
  }
}

std::shared_ptr<CancellationToken> CancellationTokenSource::GetToken() const { return impl->token; }

bool CancellationTokenSource::IsCancellationRequested() const { return impl->event->IsSignaled(); }

}  // namespace mvkfl
