#include "p2p/priority.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>

namespace ekv::p2p {

namespace {
constexpr auto kSlowRound = std::chrono::seconds(3);
constexpr auto kSlowPeriod = std::chrono::seconds(4);
constexpr auto kRewardPause = std::chrono::milliseconds(35);
constexpr auto kPaymentPause = std::chrono::milliseconds(10);
constexpr auto kSlowPause = std::chrono::milliseconds(4);
}  // namespace

void Priority::signalLocked() {
  if (changed_) {
    changed_->Cancel();
    changed_.reset();
  }
}

Context Priority::changedLocked() {
  if (!changed_) changed_ = std::make_shared<base::CancelSource>();
  return changed_->Get();
}

EndFunc Priority::begin(int64_t Priority::*counter) {
  {
    std::lock_guard lock(mu_);
    ++(this->*counter);
    signalLocked();
  }
  return [this, counter] {
    std::lock_guard lock(mu_);
    --(this->*counter);
    signalLocked();
  };
}

void Priority::ObserveRound(std::chrono::nanoseconds duration, bool failed) {
  std::lock_guard lock(mu_);
  if (failed || duration >= kSlowRound)
    slow_until_ = clock_.Now() + kSlowPeriod;
  else
    slow_until_ = {};
  signalLocked();
}

int Priority::limitLocked(int n) const {
  if (rewards_ > 0) return 1;
  if (payments_ > 0 || clock_.Now() < slow_until_) return std::min(n, 2);
  return n;
}

int Priority::BulkWindow(int n) const {
  std::lock_guard lock(mu_);
  return limitLocked(n);
}

Priority::Admission Priority::BulkAdmission(int n) {
  std::lock_guard lock(mu_);
  Admission a;
  a.changed = changedLocked();
  if (rewards_ <= 0 && payments_ <= 0)
    a.wait = std::chrono::duration_cast<std::chrono::nanoseconds>(slow_until_ - clock_.Now());
  a.limit = limitLocked(n);
  return a;
}

Task<Status> Priority::yield(Context ctx) {
  std::chrono::milliseconds pause{0};
  Context changed;
  {
    std::lock_guard lock(mu_);
    if (rewards_ > 0)
      pause = kRewardPause;
    else if (payments_ > 0)
      pause = kPaymentPause;
    else if (clock_.Now() < slow_until_)
      pause = kSlowPause;
    if (pause.count() > 0) changed = changedLocked();
  }
  if (pause.count() == 0) co_return ctx.Err();
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await base::FirstOf(timer.async_wait(base::kAsTuple),
                         base::AsyncWaitDone(changed, base::kAsTuple),
                         base::AsyncWaitDone(ctx, base::kAsTuple));
  co_return ctx.Err();
}

}  // namespace ekv::p2p
