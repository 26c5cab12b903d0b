// Test support: running coroutines to completion and finding the tor binary.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "platform/base/async.hpp"
#include "platform/tor/process.hpp"

namespace ekv::tor::testing {

// Runs the coroutine on io until it (and everything else queued) finishes.
template <class T>
T RunSync(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void RunSync(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

// Debian installs tor in /usr/sbin, which is not on every user's PATH.
inline std::string TorExecutable() {
  if (auto p = FindExecutable("tor")) return *p;
  return "/usr/sbin/tor";
}

}  // namespace ekv::tor::testing
