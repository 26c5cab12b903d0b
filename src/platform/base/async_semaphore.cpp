/*
 * Hands slots out in queue order. Acquire takes a free slot through enqueue or parks on its
 * waiter's wake context, and settle then decides the outcome under mu_, whichever wait finished
 * first. Release gives a slot straight to the oldest waiter, so free_ grows only when nobody
 * queues.
 */
#include "platform/base/async_semaphore.hpp"

#include <algorithm>

namespace ekv::base {

std::shared_ptr<AsyncSemaphore::Waiter> AsyncSemaphore::enqueue() {
  std::lock_guard lk(mu_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return nullptr;
  }
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  return w;
}

Task<Status> AsyncSemaphore::Acquire(Context ctx) {
  std::shared_ptr<Waiter> w = enqueue();
  if (!w) co_return Ok();
  Context wake = w->wake.Get();
  if (!ctx.CanEnd()) {
    co_await AsyncWaitDone(wake, kAsTuple);
  } else {
    co_await FirstOf(AsyncWaitDone(wake, kAsTuple), AsyncWaitDone(ctx, kAsTuple));
  }
  co_return settle(w, ctx, ctx);
}

Task<Status> AsyncSemaphore::Acquire(Context a, Context b) {
  std::shared_ptr<Waiter> w = enqueue();
  if (!w) co_return Ok();
  Context wake = w->wake.Get();
  co_await FirstOf(AsyncWaitDone(wake, kAsTuple), AsyncWaitDone(a, kAsTuple),
                   AsyncWaitDone(b, kAsTuple));
  co_return settle(w, a, b);
}

Status AsyncSemaphore::settle(const std::shared_ptr<Waiter>& w, const Context& a,
                              const Context& b) {
  // Read before the lock: a grant counts only if neither context had ended by this point.
  const bool ended = a.Done() || b.Done();
  bool pass = false;
  {
    std::lock_guard lk(mu_);
    if (w->granted) {
      if (!ended) return Ok();
      pass = true;  // granted as a context ended: hand the slot on
    } else {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    }
  }
  // Release locks mu_ itself, so it must run after the scope above.
  if (pass) Release();
  if (a.Done()) return a.Err();
  if (b.Done()) return b.Err();
  return Fail(ErrCanceled);  // the wait itself was cancelled
}

void AsyncSemaphore::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    // free_ stays unchanged: with one slot and one waiter it remains 0 while the holder changes.
    next->granted = true;
  }
  next->wake.Cancel();
}

}  // namespace ekv::base
