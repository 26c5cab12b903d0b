#include "platform/base/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ekv::base {

// One worker per core the process may run on: under taskset, more workers
// than that only preempt one another.
size_t CpuPoolSize() { return UsableCores(); }

size_t UsableCores() {
  static const size_t n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      return std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::max<size_t>(1, size_t(CPU_COUNT(&set)));
  }();
  return n;
}

// Never destroyed: work still queued at exit must not race static destructors,
// and joining a blocked call at exit would hang the process.
asio::thread_pool& CpuPool() {
  static asio::thread_pool* pool = new asio::thread_pool(CpuPoolSize());
  return *pool;
}

asio::thread_pool& BlockingPool() {
  static asio::thread_pool* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

IoThreads::IoThreads(size_t threads) : work_(asio::make_work_guard(io_)) {
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  // Let the loop run out of work first: a pool thread that has just resumed a
  // caller here still counts as work on this loop until it lets go, and
  // stopping now would free the loop under it. A loop that keeps work forever
  // is stopped after a grace period.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IoThreads::Join() {
  work_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace ekv::base
