/*
 * Keeps all lock state under mu_ and passes ownership directly: a waiter is marked granted and
 * counted as holder before it runs. Lock and LockShared take a free lock at once, or queue a
 * Waiter and park in wait. Releases, and waiters that give up, call grantLocked to pick the next
 * holders. Their wake contexts are cancelled through wakeAll only after mu_ is released.
 */
#include "platform/base/async_rw_lock.hpp"

#include <algorithm>

namespace ekv::base {

void AsyncRwLock::wakeAll(const Wakes& wakes) {
  for (const auto& w : wakes) w->wake.Cancel();
}

void AsyncRwLock::grantLocked(Wakes& wakes) {
  if (writer_) return;
  if (!writers_.empty()) {
    // With two readers inside, the first UnlockShared leaves the writer queued; the second brings
    // readers_ to 0 and lets it in.
    if (readers_ > 0) return;
    auto next = std::move(writers_.front());
    writers_.pop_front();
    next->granted = true;
    writer_ = true;
    wakes.push_back(std::move(next));
    return;
  }
  for (auto& r : waiting_readers_) {
    r->granted = true;
    ++readers_;
    wakes.push_back(std::move(r));
  }
  // The loop moved the pointers out, so only nulls are dropped here.
  waiting_readers_.clear();
}

bool AsyncRwLock::TryLock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ > 0 || !writers_.empty()) return false;
  writer_ = true;
  return true;
}

bool AsyncRwLock::TryLockShared() {
  std::lock_guard lk(mu_);
  if (writer_ || !writers_.empty()) return false;
  ++readers_;
  return true;
}

void AsyncRwLock::Unlock() {
  Wakes wakes;
  {
    std::lock_guard lk(mu_);
    writer_ = false;
    grantLocked(wakes);
  }
  wakeAll(wakes);
}

void AsyncRwLock::UnlockShared() {
  Wakes wakes;
  {
    std::lock_guard lk(mu_);
    if (--readers_ == 0) grantLocked(wakes);
  }
  wakeAll(wakes);
}

Task<Status> AsyncRwLock::Lock(Context ctx) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    // ctx is not consulted here, so even an ended one takes a free lock.
    if (!writer_ && readers_ == 0 && writers_.empty()) {
      writer_ = true;
      co_return Ok();
    }
    w = std::make_shared<Waiter>();
    writers_.push_back(w);
  }
  co_return co_await wait(std::move(ctx), std::move(w), true);
}

Task<Status> AsyncRwLock::LockShared(Context ctx) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (!writer_ && writers_.empty()) {
      ++readers_;
      co_return Ok();
    }
    w = std::make_shared<Waiter>();
    waiting_readers_.push_back(w);
  }
  co_return co_await wait(std::move(ctx), std::move(w), false);
}

namespace {
Task<void> woken(Context c) { co_await AsyncWaitDone(c, kAsTuple); }
}  // namespace

Task<Status> AsyncRwLock::wait(Context ctx, std::shared_ptr<Waiter> w, bool exclusive) {
  Context wake = w->wake.Get();
  auto st = co_await WithDeadline(ctx, woken(wake));
  if (st) co_return Ok();  // only a grant ends the wake context
  Wakes wakes;
  {
    std::lock_guard lk(mu_);
    // A grant can land between the end of the wait and this lock, so only the flag read under mu_
    // decides.
    if (w->granted) {
      // Granted as ctx ended: pass the lock on as if taken and let go.
      if (exclusive) {
        writer_ = false;
        grantLocked(wakes);
      } else if (--readers_ == 0) {
        grantLocked(wakes);
      }
    } else if (exclusive) {
      // Grants set the flag and dequeue under one hold of mu_, so an ungranted waiter is still
      // queued and find succeeds.
      writers_.erase(std::find(writers_.begin(), writers_.end(), w));
      // Readers held back only by this waiter may come in now.
      grantLocked(wakes);
    } else {
      waiting_readers_.erase(std::find(waiting_readers_.begin(), waiting_readers_.end(), w));
    }
  }
  wakeAll(wakes);
  co_return st;
}

}  // namespace ekv::base
