// What the node benchmarks share: running a task to its end from main, and a
// loopback node that needs nothing from the outside.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <future>

#include "p2p/node.hpp"

namespace ekv::bench {

template <class T>
T run(asio::io_context& io, base::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

inline p2p::NodeConfig config(uint8_t seed) {
  p2p::NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  c.Identity = base::Bytes(32, seed);
  c.AllowPrivate = true;
  c.LanOnly = true;
  return c;
}

}  // namespace ekv::bench
