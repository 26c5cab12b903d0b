/*
 * Admits one holder at a time and lets waiting reward callers go ahead of ordinary ones. Waiters
 * share one cancel source, changed_; an unlock, or a reward caller leaving the wait, takes it out
 * and cancels it, and those woken check again under mu_. A successful acquire or TryLock must be
 * paired with Unlock. Apart from the gate, rewardGrace derives a short wait from the time left in
 * the current slot.
 */
#include "chainnet/committee/proposer_gate.hpp"

#include <algorithm>

namespace ekv::chainnet {

// Call with mu_ held. The move leaves changed_ null, so the next waiter makes a fresh source
// rather than getting a cancelled one; the result is null when nobody waited.
std::shared_ptr<base::CancelSource> coordinatorGate::notify() { return std::move(changed_); }

namespace {

base::Task<void> woken(base::Context c) { co_await base::AsyncWaitDone(c, base::kAsTuple); }

void wake(const std::shared_ptr<base::CancelSource>& s) {
  if (s) s->Cancel();
}

}  // namespace

base::Task<base::Status> coordinatorGate::acquire(base::Context ctx, bool reward) {
  std::shared_ptr<base::CancelSource> changed;
  {
    std::lock_guard lk(mu_);
    if (reward) ++waitingRewards_;
  }
  for (;;) {
    std::shared_ptr<base::CancelSource> wakeup;
    bool taken = false;
    {
      std::lock_guard lk(mu_);
      if (ctx.Done()) break;
      if (!held_ && (reward || waitingRewards_ == 0)) {
        held_ = true;
        taken = true;
        // Ordinary waiters re-check once this reward caller is no longer waiting.
        if (reward) {
          --waitingRewards_;
          wakeup = notify();
        }
      } else {
        // Taken under the same lock that found the gate busy, so an Unlock right after it cancels
        // this very source and no wake-up is lost.
        if (!changed_) changed_ = std::make_shared<base::CancelSource>();
        changed = changed_;
      }
    }
    if (taken) {
      wake(wakeup);
      co_return base::Ok();
    }
    (void)co_await base::WithDeadline(ctx, woken(changed->Get()));
  }
  std::shared_ptr<base::CancelSource> wakeup;
  {
    std::lock_guard lk(mu_);
    // A reward caller that gives up must leave the count, or ordinary callers would stay shut out
    // of a free gate.
    if (reward) {
      --waitingRewards_;
      wakeup = notify();
    }
  }
  wake(wakeup);
  co_return ctx.Err();
}

bool coordinatorGate::TryLock() {
  std::lock_guard lk(mu_);
  if (held_ || waitingRewards_ > 0) return false;
  held_ = true;
  return true;
}

void coordinatorGate::Unlock() {
  std::shared_ptr<base::CancelSource> wakeup;
  {
    std::lock_guard lk(mu_);
    held_ = false;
    wakeup = notify();
  }
  wake(wakeup);
}

std::chrono::nanoseconds rewardGrace(std::chrono::system_clock::time_point now,
                                     const ledger::Config& cfg) {
  using namespace std::chrono;
  const nanoseconds slot = seconds(static_cast<int64_t>(cfg.SlotSeconds()));
  const nanoseconds elapsed = now - system_clock::time_point(seconds(cfg.GenesisTime));
  // % of durations truncates: before the genesis the remainder is negative.
  const nanoseconds left = slot - elapsed % slot;
  // With a 10 s slot and 24 s since genesis, 6 s are left and the grace is 1.5 s; with 2 s left
  // the negative result is raised to 150 ms.
  const nanoseconds grace = (left - seconds(3)) / 2;
  return std::clamp<nanoseconds>(grace, milliseconds(150), seconds(2));
}

}  // namespace ekv::chainnet
