// What the benchmarks share beside must.hpp: figures from the steady clock,
// a stop on a failed condition, and a task run to its end from main.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/base/async.hpp"
#include "platform/base/pool.hpp"

namespace ekv::bench {

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

inline void need(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

template <class T>
T run(base::IoThreads& io, base::Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
}

}  // namespace ekv::bench
