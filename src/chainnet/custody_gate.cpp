/*
 * Implements a lock with many readers or one writer, where a waiting writer parks as a coroutine.
 * The mutex covers only the counters and the queue and is never held across a wait. Each waiting
 * writer queues a CancelSource of its own, and cancelling it is the wake-up. A wake-up does not
 * hand over the gate: the writer checks again and queues anew if another was faster.
 */
#include "chainnet/custody_gate.hpp"

#include <algorithm>

namespace ekv::chainnet {

bool CustodyGate::TryLockShared() {
  std::lock_guard lk(mu_);
  if (writer_ || waiting_ > 0) return false;
  ++readers_;
  return true;
}

void CustodyGate::UnlockShared() {
  std::shared_ptr<base::CancelSource> wake;
  {
    std::lock_guard lk(mu_);
    if (--readers_ == 0) wake = nextWriterLocked();
  }
  if (wake) wake->Cancel();
}

std::shared_ptr<base::CancelSource> CustodyGate::nextWriterLocked() {
  if (queue_.empty()) return nullptr;
  auto next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

namespace {
base::Task<void> woken(base::Context c) { co_await base::AsyncWaitDone(c, base::kAsTuple); }
}  // namespace

base::Task<base::Status> CustodyGate::Lock(base::Context ctx) {
  std::shared_ptr<base::CancelSource> mine;
  {
    std::lock_guard lk(mu_);
    if (!writer_ && readers_ == 0 && waiting_ == 0) {
      writer_ = true;
      co_return base::Ok();
    }
    // Stays counted until the gate is taken or the wait fails, so readers are also kept out
    // between a wake-up and the writer's next check.
    ++waiting_;
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!writer_ && readers_ == 0) {
        writer_ = true;
        --waiting_;
        co_return base::Ok();
      }
      mine = std::make_shared<base::CancelSource>();
      queue_.push_back(mine);
    }
    // A wake-up sent before this wait begins is not lost, since a cancelled source stays
    // cancelled.
    auto st = co_await base::WithDeadline(ctx, woken(mine->Get()));
    if (!st) {
      std::shared_ptr<base::CancelSource> pass;
      {
        std::lock_guard lk(mu_);
        --waiting_;
        auto it = std::find(queue_.begin(), queue_.end(), mine);
        if (it != queue_.end()) {
          queue_.erase(it);
        } else if (!writer_ && readers_ == 0) {
          pass = nextWriterLocked();  // woken and leaving: the wake-up is the next one's
        }
      }
      if (pass) pass->Cancel();
      co_return st;
    }
  }
}

void CustodyGate::Unlock() {
  std::shared_ptr<base::CancelSource> wake;
  {
    std::lock_guard lk(mu_);
    writer_ = false;
    wake = nextWriterLocked();
  }
  if (wake) wake->Cancel();
}

}  // namespace ekv::chainnet
