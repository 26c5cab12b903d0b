// A readers-writer lock for coroutines that hold it across network calls:
// waiting parks the coroutine instead of a thread. Writers come first: while
// one holds or waits for the lock no new reader gets in, so a stream of
// readers cannot starve a writer. Every waiting call takes a context and
// gives up with its failure when it ends first; the lock is then not held.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::base {

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Exclusive, waiting until no reader or writer holds it.
  Task<Status> Lock(Context ctx);
  // Exclusive only if nobody holds it or waits for it.
  bool TryLock();
  void Unlock();

  // Shared, waiting while a writer holds it or waits for it.
  Task<Status> LockShared(Context ctx);
  // False at once while a writer holds it or waits for it.
  bool TryLockShared();
  void UnlockShared();

 private:
  struct Waiter {
    CancelSource wake;
    bool granted = false;  // under mu_
  };
  using Wakes = std::vector<std::shared_ptr<Waiter>>;

  Task<Status> wait(Context ctx, std::shared_ptr<Waiter> w, bool exclusive);
  // Under mu_: hands the lock to whoever may have it now.
  void grantLocked(Wakes& wakes);
  static void wakeAll(const Wakes& wakes);

  std::mutex mu_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> writers_;
  std::vector<std::shared_ptr<Waiter>> waiting_readers_;
};

// A mutex for coroutines that hold it across network calls.
class AsyncMutex {
 public:
  Task<Status> Lock(Context ctx) { return lock_.Lock(std::move(ctx)); }
  bool TryLock() { return lock_.TryLock(); }
  void Unlock() { lock_.Unlock(); }

 private:
  AsyncRwLock lock_;
};

// Unlocks, at the end of its scope, a mutex locked before it.
class UnlockOnExit {
 public:
  explicit UnlockOnExit(AsyncMutex* mu) : mu_(mu) {}
  ~UnlockOnExit() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  UnlockOnExit(const UnlockOnExit&) = delete;
  UnlockOnExit& operator=(const UnlockOnExit&) = delete;

 private:
  AsyncMutex* mu_;
};

}  // namespace ekv::base
