// Keeps reward rounds and payment traffic ahead of bulk piece bytes: bulk
// writers pause between 64 KiB pieces while higher traffic runs, and the
// transfer engine narrows its parallelism.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"

namespace ekv::p2p {

using base::Context;
using base::Status;
using base::Task;

// Ends one begun transfer; call it exactly once.
using EndFunc = std::function<void()>;

class Priority {
 public:
  explicit Priority(const base::Clock& clock = base::SystemClock::Instance()) : clock_(clock) {}
  Priority(const Priority&) = delete;
  Priority& operator=(const Priority&) = delete;

  EndFunc BeginReward() { return begin(&Priority::rewards_); }
  EndFunc BeginPayment() { return begin(&Priority::payments_); }
  // A round that failed or took 3 s or more slows bulk traffic for 4 s; a
  // quick successful one ends the slow period at once.
  void ObserveRound(std::chrono::nanoseconds duration, bool failed);

  int BulkWindow(int n) const;
  struct Admission {
    int limit = 0;
    Context changed;  // ends at the next change of state
    // Until the slow period ends, when nothing else runs; else zero or less.
    std::chrono::nanoseconds wait{0};
  };
  Admission BulkAdmission(int n);

  // The pause before each bulk piece: 35 ms while a reward round runs, 10 ms
  // while a payment runs, 4 ms in a slow period, cut short by any change of
  // state; the context's failure, if it ended.
  Task<Status> yield(Context ctx);

 private:
  EndFunc begin(int64_t Priority::*counter);
  int limitLocked(int n) const;
  void signalLocked();
  Context changedLocked();

  const base::Clock& clock_;
  mutable std::mutex mu_;
  int64_t rewards_ = 0;
  int64_t payments_ = 0;
  // A cancelled source wakes every waiter at once, on any thread.
  std::shared_ptr<base::CancelSource> changed_;
  base::TimePoint slow_until_{};
};

}  // namespace ekv::p2p
