// A test's own thread waiting for a task it runs on the I/O threads.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <utility>

#include "platform/base/async.hpp"
#include "platform/base/pool.hpp"

namespace ekv::support {

template <class T>
T RunOn(base::IoThreads& io, base::Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
}

}  // namespace ekv::support
