// Where work runs. CPU work (sealing, hashing, coding, proofs, signature
// checks) goes to the one process-wide worker pool, sized to the cores;
// calls that block on the outside world (libcurl, file I/O that waits) go to
// a separate, bounded blocking pool. Neither ever runs on an I/O thread, and
// I/O threads belong to whoever builds the node (IoThreads).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/on_strand.hpp"

namespace ekv::base {

// Threads of the blocking pool: calls beyond this wait for a free thread.
inline constexpr size_t kBlockingThreads = 32;

asio::thread_pool& CpuPool();
// The CPU pool's threads, one per usable core.
size_t CpuPoolSize();
// The cores this process may run on (its affinity, read once), for work
// split into pool jobs: more jobs than that only preempt one another.
size_t UsableCores();
asio::thread_pool& BlockingPool();

namespace detail {
// The callable comes in through a pointer: under g++ 12, closures taken by value
// as coroutine parameters are a known source of miscompiled frames.
template <class F>
Task<std::invoke_result_t<F&>> invokeHere(std::shared_ptr<F> f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    (*f)();
    co_return;
  } else {
    co_return (*f)();
  }
}
}  // namespace detail

// Runs f on `pool` and resumes the caller on its own executor with the
// result (or f's exception). A cancellation before f starts still stops it;
// it reaches the pool's side through a strand, not from the canceller's thread.
template <class F>
Task<std::invoke_result_t<F&>> RunOn(asio::thread_pool& pool, F f) {
  return OnStrand(asio::make_strand(asio::any_io_executor(pool.get_executor())),
                  detail::invokeHere(std::make_shared<F>(std::move(f))));
}

// A piece of work handed to a pool for a caller that waits synchronously.
// Get runs it on the calling thread if no pool thread has started it yet, so
// waiting never deadlocks however busy (or nested) the pool is.
template <class T>
class Job {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Job() = default;
  template <class F>
  Job(asio::thread_pool& pool, F f) : state_(std::make_shared<State>()) {
    state_->fn = std::move(f);
    asio::post(pool, [s = state_] { s->run(); });
  }

  bool Valid() const { return state_ != nullptr; }
  // The result; rethrows the work's exception.
  T Get() {
    state_->run();
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  struct State {
    std::atomic<bool> claimed{false};
    std::move_only_function<T()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;

    void run() {
      if (claimed.exchange(true, std::memory_order_acq_rel)) return;
      std::optional<Value> v;
      std::exception_ptr e;
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          v.emplace();
        } else {
          v.emplace(fn());
        }
      } catch (...) {
        e = std::current_exception();
      }
      fn = nullptr;  // release what the work captured before waking the waiter
      {
        std::lock_guard lk(mu);
        value = std::move(v);
        error = e;
        done = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

template <class F>
auto Submit(asio::thread_pool& pool, F f) -> Job<std::invoke_result_t<F&>> {
  return Job<std::invoke_result_t<F&>>(pool, std::move(f));
}

// fn(0) .. fn(n-1) on the pool and the calling thread; returns when all have
// run, rethrowing the first exception.
template <class F>
void ParallelFor(asio::thread_pool& pool, size_t n, F&& fn) {
  std::vector<Job<void>> jobs;
  jobs.reserve(n);
  for (size_t i = 0; i < n; ++i) jobs.push_back(Submit(pool, [&fn, i] { fn(i); }));
  std::exception_ptr first;
  for (auto& j : jobs) {
    try {
      j.Get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The event loop of one node: an io_context run by a small pool of threads
// that this object owns. The owner builds it, hands out Executor(), and
// destroys it last (after every task group on it has closed).
class IoThreads {
 public:
  explicit IoThreads(size_t threads = 2);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  // Lets the loop run out of work (stopping it after a grace period) and
  // joins its threads.
  ~IoThreads();

  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Lets the threads end once no work is left, and joins them.
  void Join();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ekv::base
