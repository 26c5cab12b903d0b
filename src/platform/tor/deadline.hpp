// Deadlines for socket work: an operation races a timer and loses its result
// (and is cancelled) when the timer fires first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "platform/base/error.hpp"

namespace ekv::tor {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline After(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

inline const base::Sentinel ErrTimeout{"deadline exceeded"};

// Completion token for socket operations inside Until: errors come back as
// values, never as exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The result of op, or nullopt when the deadline passed first.
template <class T>
asio::awaitable<std::optional<T>> Until(Deadline deadline, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kAsTuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// True when op finished before the deadline.
inline asio::awaitable<bool> Until(Deadline deadline, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kAsTuple));
  co_return r.index() == 0;
}

}  // namespace ekv::tor
