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
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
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

// The event loop under an executor (through strands), where it is one.
// (asio's target() does not check the type: target_type() must.)
inline std::optional<asio::io_context::executor_type> LoopOf(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  using Loop = asio::io_context::executor_type;
  while (ex && ex.target_type() == typeid(Strand)) ex = ex.target<Strand>()->get_inner_executor();
  if (ex && ex.target_type() == typeid(asio::strand<Loop>)) {
    return ex.target<asio::strand<Loop>>()->get_inner_executor();
  }
  if (ex && ex.target_type() == typeid(Loop)) return *ex.target<Loop>();
  return std::nullopt;
}
inline std::optional<asio::io_context::executor_type> LoopOf(
    const asio::io_context::executor_type& ex) {
  return ex;
}
template <class Executor>
std::optional<asio::io_context::executor_type> LoopOf(const Executor&) {
  return std::nullopt;
}

template <class Handler>
struct DoneWait final : DoneWaitBase {
  explicit DoneWait(Handler h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void Complete(std::error_code ec) override {
    // The caller may be a stranger to the waiter's loop (the deadline thread),
    // and its copy of the waiter's executor (a strand's touches the loop when
    // dropped) must go before the loop can: the loop's own work is held until
    // then, so that the waiter resuming cannot let its owner destroy the loop.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loop;
    {
      auto ex = asio::get_associated_executor(handler);
      if (auto io = LoopOf(ex)) loop.emplace(*io);
      asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
        // Back on the waiter's executor: the slot belongs to it.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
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

namespace detail {

// The waiter's cancellation, carried onto the strand that runs its task.
struct StrandLink {
  asio::cancellation_signal signal;
  bool finished = false;  // touched on the strand only
};

template <class T>
using Carried = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;

struct FinishOnExit {
  StrandLink* link;
  ~FinishOnExit() { link->finished = true; }
};

// optional<T>: Asio's co_spawn needs a default-constructible result.
template <class T>
Task<Carried<T>> runLinked(Task<T> t, std::shared_ptr<StrandLink> link) {
  FinishOnExit finish{link.get()};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
  } else {
    T v = co_await std::move(t);
    co_return std::optional<T>(std::move(v));
  }
}

// Resumes the waiter on its own executor; the task's cancellation slot is the
// link's, fed only from the strand.
template <class Handler>
struct StrandDone {
  using executor_type = asio::associated_executor_t<Handler>;
  using cancellation_slot_type = asio::cancellation_slot;
  executor_type get_executor() const noexcept { return ex; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return link->signal.slot(); }

  template <class... V>
  void operator()(std::exception_ptr e, V&&... v) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(e, std::forward<V>(v)...);
  }

  Handler handler;
  executor_type ex;
  std::shared_ptr<StrandLink> link;
};

using Strand = asio::strand<asio::any_io_executor>;

template <class T, class Token>
auto asyncOnStrand(const Strand& strand, Task<T>&& t, Token&& token) {
  using Sig = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr),
                                 void(std::exception_ptr, Carried<T>)>;
  return asio::async_initiate<Token, Sig>(
      [](auto handler, Strand strand, Task<T> t) {
        using H = std::decay_t<decltype(handler)>;
        auto link = std::make_shared<StrandLink>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Asio's co_spawn would emit on the canceller's thread, racing with
          // the task registering its own handlers on the strand.
          slot.assign([link, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [link, type] {
              if (!link->finished) link->signal.emit(type);
            });
          });
        }
        auto ex = asio::get_associated_executor(handler);
        StrandDone<H> done{std::move(handler), std::move(ex), link};
        asio::co_spawn(strand, runLinked(std::move(t), std::move(link)), std::move(done));
      },
      token, strand, std::move(t));
}

}  // namespace detail

// Runs t on a strand of its own, made from the caller's executor, and carries
// the caller's cancellation onto that strand. Asio's `||` cancels the loser
// from the winner's thread: on a loop run by several threads that is only
// safe when both operands finish on one strand.
template <class T>
Task<T> OnStrand(Task<T> t) {
  auto ex = co_await asio::this_coro::executor;
  const detail::Strand strand = asio::make_strand(ex);
  auto hop = detail::asyncOnStrand(strand, std::move(t), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(hop);
  } else {
    std::optional<T> v = co_await std::move(hop);
    co_return std::move(*v);
  }
}

// Asio's `ops[0] || ops[1] || ...` on a strand of its own: the first to finish
// wins (a variant indexed like ops) and the others are cancelled at once.
// Every race of operations goes through here, never through `||` itself.
template <class... Ops>
auto FirstOf(Ops... ops) {
  static_assert(sizeof...(Ops) >= 2);
  using namespace asio::experimental::awaitable_operators;
  return OnStrand((... || std::move(ops)));
}

namespace detail {
// Why the wait on ctx won a deadline race. Not always ctx's end: when the race
// is itself cancelled from outside (it lost an outer race), the wait may be the
// first of the cancelled operands to finish while ctx still runs.
inline Error waitEnded(const Context& ctx) {
  if (Status e = ctx.Err(); !e) return e.error();
  return ErrCanceled();
}
}  // namespace detail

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
  if (auto e = ctx.Err(); !e) co_return Fail(e.error());
  if (!ctx.CanEnd()) co_return co_await std::move(op);
  auto race = FirstOf(std::move(op), AsyncWaitDone(ctx, kAsTuple));
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(detail::waitEnded(ctx));
}

inline Task<Status> WithDeadline(Context ctx, Task<void> op) {
  EKV_CO_CHECK(ctx.Err());
  if (!ctx.CanEnd()) {
    co_await std::move(op);
    co_return Ok();
  }
  auto race = FirstOf(std::move(op), AsyncWaitDone(ctx, kAsTuple));
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return Ok();
  co_return Fail(detail::waitEnded(ctx));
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
