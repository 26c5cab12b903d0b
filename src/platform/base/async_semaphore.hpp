// A counting semaphore for coroutines that hold a slot across network calls or
// disk writes: waiting parks the coroutine instead of a thread, and waiters are
// served first come first served. A waiting call gives up with the failure of
// the first of its contexts to end; no slot is then held, and one granted at
// that same moment goes on to the next waiter, so none is lost.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::base {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t slots) : free_(slots) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A free slot is taken at once, even when the contexts have ended.
  Task<Status> Acquire(Context ctx);
  // Waits on both, for a caller bound by its own and its owner's lifetime.
  Task<Status> Acquire(Context a, Context b);
  void Release();

 private:
  struct Waiter {
    CancelSource wake;
    bool granted = false;  // under mu_
  };

  // A waiter queued behind the holders, or null when a slot was free.
  std::shared_ptr<Waiter> enqueue();
  // After the wait: the slot if granted while the contexts still run.
  Status settle(const std::shared_ptr<Waiter>& w, const Context& a, const Context& b);

  std::mutex mu_;
  size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ekv::base
