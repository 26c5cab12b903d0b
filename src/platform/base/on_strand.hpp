#pragma once

// Running a task on a given strand from a coroutine elsewhere.

#include <optional>
#include <type_traits>
#include <variant>

#include "platform/base/async.hpp"

namespace ekv::base {

// Runs t on strand and carries the caller's cancellation onto it. Asio's
// `co_spawn(strand, t, use_awaitable)` would emit a cancellation on the
// canceller's thread (the strand of the race that t lost), racing with t
// registering its own handlers on strand.
namespace detail {
inline Task<std::monostate> asValue(Task<void> t) {
  co_await std::move(t);
  co_return std::monostate{};
}
}  // namespace detail

template <class T>
Task<T> OnStrand(asio::strand<asio::any_io_executor> strand, Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::asyncOnStrand(strand, detail::asValue(std::move(t)), asio::use_awaitable);
  } else {
    std::optional<T> v = co_await detail::asyncOnStrand(strand, std::move(t), asio::use_awaitable);
    co_return std::move(*v);
  }
}

}  // namespace ekv::base
