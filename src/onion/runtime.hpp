// The onion package's cancellation, deadline and task-group primitives, kept
// in this one header so that the package moves to the node-wide runtime in
// one place. Every wait here wakes on cancellation; nothing polls.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/cancel.hpp"
#include "platform/base/error.hpp"
#include "platform/tor/deadline.hpp"

namespace ekv::onion {

inline const base::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
using base::ErrCanceled;
using Deadline = tor::Deadline;
using tor::After;
using tor::kAsTuple;
using tor::Until;

// A one-shot signal: Fire wakes every waiter, from any thread.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Fire();
  bool Fired() const;
  // Completes once fired; a waiter cancelled by its caller just stops.
  asio::awaitable<void> Wait();

 private:
  // Waiters hold the state, so one that wakes after the event is gone is safe.
  struct State {
    std::mutex mu;
    bool fired = false;
    uint64_t next = 0;
    std::vector<std::pair<uint64_t, std::shared_ptr<asio::steady_timer>>> waiters;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Cancellation with wake-up, a deadline and children: cancelling a context
// cancels every context derived from it.
class Context {
 public:
  // A root that ends only when cancelled.
  static Context Background(asio::any_io_executor executor);
  // A cancellable child of this context.
  Context Child() const;
  // A child that also ends at the deadline (or at this context's, if earlier).
  Context WithDeadline(Deadline deadline) const;

  void Cancel() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  base::Error Err() const;
  // Completes once done.
  asio::awaitable<void> Wait() const;
  std::optional<Deadline> DeadlineAt() const;
  const asio::any_io_executor& Executor() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static void cancelWith(const std::shared_ptr<State>& s, const base::Sentinel& why);
  std::shared_ptr<State> s_;
};

// Runs tasks and lets their owner wait until every one has finished.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(asio::awaitable<void> task);
  // Completes once no task is running.
  asio::awaitable<void> Wait();
  size_t Running() const;

 private:
  asio::awaitable<void> run(asio::awaitable<void> task);
  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  size_t running_ = 0;
  std::shared_ptr<Event> idle_;
};

// The result of op, or nullopt when ctx ends or the deadline passes first
// (op is cancelled then).
template <class T>
asio::awaitable<std::optional<T>> Within(const Context& ctx, Deadline deadline,
                                         asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return std::nullopt;
  if (auto d = ctx.DeadlineAt(); d && *d < deadline) deadline = *d;
  auto r = co_await (Until(deadline, std::move(op)) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// True when op finished before ctx ended and before the deadline.
inline asio::awaitable<bool> Within(const Context& ctx, Deadline deadline,
                                    asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return false;
  if (auto d = ctx.DeadlineAt(); d && *d < deadline) deadline = *d;
  auto r = co_await (Until(deadline, std::move(op)) || ctx.Wait());
  co_return r.index() == 0 && std::get<0>(r);
}

}  // namespace ekv::onion
