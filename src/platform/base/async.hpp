// The coroutine vocabulary every network layer shares: Task<T>, the token that
// turns errors into values, and the one deadline style: run an operation under
// a context and cancel it (through Asio's cancellation slots) the moment the
// context ends.
#pragma once

// Asio decides how it allocates from macros of the standard library, so a
// standard header must come first or translation units disagree.
#include <cstddef>
// g++ 12 misreads the sized operator delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::base {

template <class T>
using Task = asio::awaitable<T>;

// Completion token that returns (error_code, ...) instead of throwing.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace detail {

struct DoneWaitBase {
  virtual ~DoneWaitBase() = default;
  // Hands the result to the waiter's executor; called at most once.
  virtual void Complete(std::error_code ec) = 0;
};

struct DoneWaitState {
  std::mutex mu;
  std::unique_ptr<DoneWaitBase> pending;
  ContextRegistration reg;
  void Fire(std::error_code ec) {
    std::unique_ptr<DoneWaitBase> p;
    ContextRegistration r;  // dropped outside the lock: it may wait for a running call
    {
      std::lock_guard lk(mu);
      p = std::move(pending);
      r = std::move(reg);
    }
    if (p) p->Complete(ec);
  }
};

template <class Handler>
struct DoneWait final : DoneWaitBase {
  explicit DoneWait(Handler h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void Complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
      // Back on the waiter's executor: the slot belongs to it.
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace detail

// Completes with no error once ctx ends, or with operation_aborted when the
// wait itself is cancelled. Safe to end ctx from any thread.
template <class Token>
auto AsyncWaitDone(const Context& ctx, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, Context ctx) {
        using H = std::decay_t<decltype(handler)>;
        auto st = std::make_shared<detail::DoneWaitState>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        st->pending = std::make_unique<detail::DoneWait<H>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([st](asio::cancellation_type) { st->Fire(asio::error::operation_aborted); });
        }
        // Set under the lock so that a Fire racing with it finds reg in place.
        auto reg = ctx.OnDone([st](const Error&) { st->Fire({}); });
        std::lock_guard lk(st->mu);
        if (st->pending) st->reg = std::move(reg);
      },
      token, ctx);
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// Coroutines take their context by value: a reference would dangle once the
// caller's temporary is gone and the coroutine is still suspended.
//
// op's result, or ctx's failure (ErrCanceled, ErrTimeout) when ctx ends first;
// op is then cancelled at once. A Result<T> op keeps its type; any other T
// becomes Result<T>.
template <class T>
auto WithDeadline(Context ctx, Task<T> op)
    -> Task<std::conditional_t<IsResult<T>::value, T, Result<T>>> {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.Err(); !e) co_return Fail(e.error());
  if (!ctx.CanEnd()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || AsyncWaitDone(ctx, kAsTuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ctx.Err().error());
}

inline Task<Status> WithDeadline(Context ctx, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  EKV_CO_CHECK(ctx.Err());
  if (!ctx.CanEnd()) {
    co_await std::move(op);
    co_return Ok();
  }
  auto r = co_await (std::move(op) || AsyncWaitDone(ctx, kAsTuple));
  if (r.index() == 0) co_return Ok();
  co_return Fail(ctx.Err().error());
}

// The watchdog form, for a whole exchange on a stream (a handshake, an
// upgrade): when ctx ends before the watchdog is destroyed, `abort` runs on
// `ex` once; it should end the stream so that every pending operation fails.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, const Context& ctx, std::function<void()> abort);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();
  bool Fired() const;
  // ctx's failure once the watchdog has fired, for the caller to report
  // instead of the stream's own "aborted".
  Status Err() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Context ctx_;
  ContextRegistration reg_;
};

}  // namespace ekv::base
