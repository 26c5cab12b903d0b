/*
 * Grants a stripe to one holder at a time through held_ and parks the other callers in a queue of
 * cancel sources per stripe. Unlocking clears the flag and cancels the front source; the woken
 * coroutine takes the stripe unless another caller got there first, and then it queues again at
 * the back. mu_ covers flags, queues and revocation counts and is released before the one
 * co_await.
 */
#include "p2p/stripes.hpp"

#include <algorithm>

namespace ekv::p2p {

stripeLocks::Guard& stripeLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Frees the stripe this guard already holds; overwriting locks_ first would leave that
    // stripe's flag set with no guard to clear it.
    Unlock();
    locks_ = std::exchange(o.locks_, nullptr);
    stripe_ = o.stripe_;
  }
  return *this;
}

void stripeLocks::Guard::Unlock() {
  // The exchange to null makes a second call do nothing, so an explicit Unlock followed by the
  // destructor frees the stripe once.
  if (auto* l = std::exchange(locks_, nullptr)) l->unlock(stripe_);
}

void stripeLocks::Guard::Revoke() {
  // Needs a guard that still holds its stripe, since locks_ is used without a null check.
  std::lock_guard lock(locks_->mu_);
  ++locks_->revoked_[stripe_];
}

uint64_t stripeLocks::Guard::Generation() const { return locks_->Generation(stripe_); }

uint64_t stripeLocks::Generation(size_t stripe) {
  std::lock_guard lock(mu_);
  return revoked_[stripe];
}

void stripeLocks::unlock(size_t stripe) {
  std::lock_guard lock(mu_);
  held_[stripe] = false;
  auto it = waiters_.find(stripe);
  if (it == waiters_.end()) return;
  it->second.front()->Cancel();
  it->second.pop_front();
  if (it->second.empty()) waiters_.erase(it);
}

std::optional<stripeLocks::Guard> stripeLocks::TryLock(size_t stripe) {
  std::lock_guard lock(mu_);
  if (held_[stripe]) return std::nullopt;
  held_[stripe] = true;
  return Guard(this, stripe);
}

base::Task<base::Result<stripeLocks::Guard>> stripeLocks::Lock(size_t stripe, base::Context ctx) {
  for (;;) {
    std::shared_ptr<base::CancelSource> wake;
    {
      std::lock_guard lock(mu_);
      if (!held_[stripe]) {
        held_[stripe] = true;
        co_return Guard(this, stripe);
      }
      if (auto st = ctx.Err(); !st) co_return base::Fail(st.error());
      wake = std::make_shared<base::CancelSource>();
      waiters_[stripe].push_back(wake);
    }
    base::Context woken = wake->Get();
    co_await base::FirstOf(base::AsyncWaitDone(woken, base::kAsTuple),
                           base::AsyncWaitDone(ctx, base::kAsTuple));
    if (auto st = ctx.Err(); !st) {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(stripe);
      if (it != waiters_.end()) {
        auto& q = it->second;
        // unlock may already have popped this source, so finding nothing to remove is normal.
        q.erase(std::remove(q.begin(), q.end(), wake), q.end());
        if (q.empty()) waiters_.erase(it);
      }
      // A wake-up that came with the end of ctx passes on to the next waiter.
      if (wake->Cancelled() && !held_[stripe]) {
        auto next = waiters_.find(stripe);
        if (next != waiters_.end()) {
          next->second.front()->Cancel();
          next->second.pop_front();
          if (next->second.empty()) waiters_.erase(next);
        }
      }
      co_return base::Fail(st.error());
    }
  }
}

}  // namespace ekv::p2p
