// The price of a deadline on a loop run by several threads: an op of one
// hop through the loop, awaited bare (the anchor), under WithDeadline, and as
// the plain `||` race WithDeadline used before it ran on a strand of its own.
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include "platform/base/async.hpp"
#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using Clock = std::chrono::steady_clock;

Task<int> hop() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return 1;
}

enum class Shape { kBare, kDeadline, kPlainRace };

Task<void> loop(Shape shape, int rounds, Context ctx, std::atomic<int>* left,
                std::promise<void>* done) {
  using namespace asio::experimental::awaitable_operators;
  for (int i = 0; i < rounds; ++i) {
    if (shape == Shape::kBare) {
      (void)co_await hop();
    } else if (shape == Shape::kDeadline) {
      (void)co_await WithDeadline(ctx, hop());
    } else {
      (void)co_await (hop() || AsyncWaitDone(ctx, kAsTuple));
    }
  }
  if (--*left == 0) done->set_value();
}

double run(Shape shape, int loops, int rounds) {
  IoThreads io(4);
  CancelSource never;  // can end, so WithDeadline takes its racing path
  std::atomic<int> left{loops};
  std::promise<void> done;
  auto t0 = Clock::now();
  for (int i = 0; i < loops; ++i)
    asio::co_spawn(io.Executor(), loop(shape, rounds, never.Get(), &left, &done), asio::detached);
  done.get_future().wait();
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  return ns / (double(loops) * rounds);
}

}  // namespace
}  // namespace ekv::base

int main() {
  using ekv::base::Shape;
  constexpr int kLoops = 16, kRounds = 20000;
  for (int rep = 0; rep < 3; ++rep) {
    double bare = ekv::base::run(Shape::kBare, kLoops, kRounds);
    double deadline = ekv::base::run(Shape::kDeadline, kLoops, kRounds);
    double plain = ekv::base::run(Shape::kPlainRace, kLoops, kRounds);
    std::printf("bare %.0f ns  WithDeadline %.0f ns (%.2fx)  plain || %.0f ns (%.2fx)\n", bare,
                deadline, deadline / bare, plain, plain / bare);
  }
}
