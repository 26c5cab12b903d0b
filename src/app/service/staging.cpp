#include "app/service/staging.hpp"

#include <algorithm>

namespace ekv::app {
namespace {
base::Task<void> woken(base::Context c) { co_await base::AsyncWaitDone(c, base::kAsTuple); }
}  // namespace

base::Task<base::Status> StagedWriteGate::Acquire(base::Context ctx) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return base::Ok();
    }
    w = std::make_shared<Waiter>();
    waiters_.push_back(w);
  }
  base::Context wake = w->wake.Get();
  auto st = co_await base::WithDeadline(ctx, woken(wake));
  if (st) co_return base::Ok();
  bool pass = false;
  {
    std::lock_guard lk(mu_);
    if (w->granted) {
      pass = true;  // granted as ctx ended: hand the slot on
    } else {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    }
  }
  if (pass) Release();
  co_return st;
}

void StagedWriteGate::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++free_;
    } else {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
  }
  if (next) next->wake.Cancel();
}

StagedWriteGate& stagedWrites() {
  static StagedWriteGate gate(kStagedWriteSlots);
  return gate;
}

}  // namespace ekv::app
