// Joining operations that run at the same time. Asio's `&&` lets the operand
// that throws cancel the others from its own thread while they run on theirs,
// so a straggler's cancellation handler can race with the straggler itself,
// or run on after the straggler's frame is gone. Every join goes through
// AllOf instead.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "platform/base/async.hpp"

namespace ekv::base {

namespace detail {

template <class T>
using Joined = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

inline Task<std::monostate> joinable(Task<void> t) {
  co_await std::move(t);
  co_return std::monostate{};
}

template <class T>
Task<T> joinable(Task<T> t) {
  return t;
}

// Gives an operand's completion the join's strand as its executor, so that
// every completion, and the cancellation it sends to the others, runs there.
template <class Op>
struct OnJoinStrand {
  using executor_type = Strand;
  executor_type get_executor() const noexcept { return strand; }
  template <class Token>
  auto operator()(Token&& token) && {
    return std::move(op)(std::forward<Token>(token));
  }
  Op op;
  Strand strand;
};

template <class Op>
OnJoinStrand(Op, Strand) -> OnJoinStrand<Op>;

// `all` is (completion order, error 0, value 0, error 1, value 1, ...).
template <class... V, class All, size_t... I>
std::tuple<V...> takeJoined(All& all, std::index_sequence<I...>) {
  const std::array<std::exception_ptr, sizeof...(V)> errors{std::get<1 + 2 * I>(all)...};
  // The first failure is the cause; the others' are what cancelling them gave.
  for (size_t i : std::get<0>(all)) {
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
  return std::tuple<V...>(std::move(*std::get<2 + 2 * I>(all))...);
}

// Runs on the join's strand; each operand runs on a strand of its own made
// from `ex`, so operands run in parallel on a loop of several threads.
template <class... V>
Task<std::tuple<V...>> joinOn(Strand join, asio::any_io_executor ex, Task<V>... ops) {
  namespace experimental = asio::experimental;
  auto group = experimental::make_parallel_group(OnJoinStrand{
      asyncOnStrand(asio::make_strand(ex), std::move(ops), experimental::deferred), join}...);
  auto waiting = group.async_wait(experimental::wait_for_one_error(), asio::use_awaitable);
  auto all = co_await std::move(waiting);
  co_return takeJoined<V...>(all, std::index_sequence_for<V...>{});
}

template <class... T>
using AllOfResult = std::conditional_t<(std::is_void_v<T> && ...), void, std::tuple<Joined<T>...>>;

}  // namespace detail

// Runs every operand at once and completes when all have ended. When one
// throws, the others are cancelled, each on its own strand, and AllOf waits
// for every one of them before it rethrows the first exception: no operand
// outlives the caller's frame. Values come back as a tuple indexed like ops
// (std::monostate for a void operand), or nothing when every operand is void.
// A failure returned as a value is a result like any other; an operand that
// should stop the rest on it ends a context they share.
template <class... T>
Task<detail::AllOfResult<T...>> AllOf(Task<T>... ops) {
  static_assert(sizeof...(T) >= 2);
  auto ex = co_await asio::this_coro::executor;
  const detail::Strand join = asio::make_strand(ex);
  auto run = detail::joinOn(join, ex, detail::joinable(std::move(ops))...);
  auto joined = detail::asyncOnStrand(join, std::move(run), asio::use_awaitable);
  [[maybe_unused]] auto all = co_await std::move(joined);
  if constexpr (!std::is_void_v<detail::AllOfResult<T...>>) co_return std::move(*all);
}

namespace detail {
template <size_t N, size_t... I>
Task<void> allOfArray(std::array<Task<void>, N> ops, std::index_sequence<I...>) {
  auto all = AllOf(std::move(ops[I])...);
  co_await std::move(all);
}
}  // namespace detail

// N workers of one kind, joined as above.
template <size_t N>
Task<void> AllOf(std::array<Task<void>, N> ops) {
  return detail::allOfArray(std::move(ops), std::make_index_sequence<N>{});
}

}  // namespace ekv::base
