#include "platform/base/async.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>

#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

// An op that finishes on a pool thread at about the moment its context ends
// on another: the winner's cancellation of the loser then crosses threads.
Task<int> tick(std::chrono::microseconds after) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, after);
  co_await t.async_wait(kAsTuple);
  co_return 1;
}

Task<Result<int>> nested(Context outer, Context inner, std::chrono::microseconds after) {
  auto r = co_await WithDeadline(outer, WithDeadline(inner, tick(after)));
  if (!r) co_return Fail(r.error());
  co_return *r;
}

struct RaceTally {
  std::atomic<int> won{0}, ended{0}, odd{0}, loops{0};
  std::promise<void> all_done;
};

Task<void> raceLoop(bool nest, int rounds, int loops, RaceTally* tally) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    CancelSource src;
    auto after = std::chrono::microseconds(i % 7 * 20);
    asio::post(ex, [src] { src.Cancel(); });
    Result<int> r = Fail(ErrCanceled);
    if (nest) {
      CancelSource inner(src.Get());
      r = co_await nested(src.Get(), inner.Get(), after);
    } else {
      r = co_await WithDeadline(src.Get(), tick(after));
    }
    if (r && *r == 1) {
      ++tally->won;
    } else if (!r && r.error().Is(ErrCanceled)) {
      ++tally->ended;
    } else {
      ++tally->odd;
    }
  }
  if (++tally->loops == loops) tally->all_done.set_value();
}

// Asio's `||` cancels the loser from the winner's thread; on a loop run by
// several threads that raced with the loser's own slot (ThreadSanitizer),
// also when the whole race is itself the loser of an outer one.
TEST(Async, WithDeadlineRacesSafelyOnAThreadedLoop) {
  for (bool nest : {false, true}) {
    SCOPED_TRACE(nest ? "nested" : "flat");
    constexpr int kLoops = 6, kRounds = 300;
    IoThreads io(4);
    RaceTally tally;
    auto done = tally.all_done.get_future();
    for (int i = 0; i < kLoops; ++i)
      asio::co_spawn(io.Executor(), raceLoop(nest, kRounds, kLoops, &tally), asio::detached);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(tally.won + tally.ended, kLoops * kRounds);
    EXPECT_EQ(tally.odd, 0);
  }
}

// An op that will not be cancelled and ends only when told to.
Task<int> stubborn(Context let_go) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await AsyncWaitDone(let_go, kAsTuple);
  co_return 2;
}

// A deadline race cancelled from outside (it lost an outer race) while its
// context still runs: its wait gives up first, and the result says cancelled
// instead of reading a failure out of a context that has none.
TEST(Async, WithDeadlineCancelledFromOutsideReportsCancelled) {
  asio::io_context io;
  CancelSource running, let_go;
  asio::cancellation_signal outer;
  std::optional<Result<int>> got;
  asio::co_spawn(
      io,
      [&]() -> Task<void> { got = co_await WithDeadline(running.Get(), stubborn(let_go.Get())); },
      asio::bind_cancellation_slot(outer.slot(), asio::detached));
  io.poll();  // both operands wait
  outer.emit(asio::cancellation_type::all);
  io.poll();  // the wait on the context gives up; the op does not
  EXPECT_FALSE(got.has_value());
  let_go.Cancel();
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrCanceled)) << got->error().Message();
  EXPECT_FALSE(running.Get().Done());
}

Task<std::error_code> sleepFor(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto [ec] = co_await t.async_wait(kAsTuple);
  co_return ec;
}

// The first to finish wins under its own index; a loser still pending is
// cancelled at once, not left to run out its hour.
TEST(Async, FirstOfReportsTheWinnerAndCancelsTheRest) {
  IoThreads io(4);
  Context ended = WithTimeout(20ms);
  std::promise<std::pair<size_t, std::error_code>> got;
  auto start = SteadyClock::now();
  asio::co_spawn(
      io.Executor(),
      [&]() -> Task<void> {
        auto r = co_await FirstOf(sleepFor(1h), AsyncWaitDone(ended, kAsTuple), sleepFor(2h));
        got.set_value(
            {r.index(), r.index() == 1 ? std::get<0>(std::get<1>(r)) : std::error_code{}});
      },
      asio::detached);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto [index, ec] = f.get();
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(ec);
  // The hour-long sleeps were cancelled, or the race would not have ended.
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

}  // namespace
}  // namespace ekv::base
