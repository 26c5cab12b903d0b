/*
 * Context end and destruction compete for one mutex-guarded flag: the posted task runs the abort
 * only if it clears `armed` before the destructor does.
 */
#include "platform/base/async.hpp"

namespace ekv::base {

struct Watchdog::State {
  std::mutex mu;
  bool armed = true;
  bool fired = false;
  std::function<void()> abort;
};

Watchdog::Watchdog(asio::any_io_executor ex, const Context& ctx, std::function<void()> abort)
    : state_(std::make_shared<State>()), ctx_(ctx) {
  state_->abort = std::move(abort);
  reg_ = ctx.OnDone([st = state_, ex](const Error&) {
    asio::post(ex, [st] {
      // Moved out so the callback runs unlocked and may itself call Fired().
      std::function<void()> fn;
      {
        std::lock_guard lk(st->mu);
        if (!st->armed) return;
        st->armed = false;
        st->fired = true;
        fn = std::move(st->abort);
      }
      fn();
    });
  });
}

Watchdog::~Watchdog() {
  reg_.Reset();
  std::lock_guard lk(state_->mu);
  // A task already queued still owns the state; it sees this and returns.
  state_->armed = false;
  state_->abort = nullptr;
}

bool Watchdog::Fired() const {
  std::lock_guard lk(state_->mu);
  return state_->fired;
}

Status Watchdog::Err() const {
  // Still Ok when ctx has ended but the posted task has not run.
  if (!Fired()) return Ok();
  return ctx_.Err();
}

}  // namespace ekv::base
