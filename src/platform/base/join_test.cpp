#include "platform/base/join.hpp"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

// Once resumed, blocks its thread until every worker runs at once; counts
// only if they did (workers serialised on one strand never meet).
Task<void> meet(std::latch* all, std::atomic<int>* met) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  all->count_down();
  const auto until = SteadyClock::now() + 20s;
  while (!all->try_wait() && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  if (all->try_wait()) met->fetch_add(1);
}

Task<int> value(int v) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v;
}

Task<void> nothing() { co_return; }

Task<std::error_code> sleepAwhile(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto [ec] = co_await t.async_wait(kAsTuple);
  co_return ec;
}

TEST(Join, AllOfRunsEveryOperandInParallelAndReturnsTheirValues) {
  IoThreads io(4);
  std::latch all(4);
  std::atomic<int> met{0};
  std::promise<std::tuple<int, std::monostate, int>> got;
  std::promise<Status> timed;
  asio::co_spawn(
      io.Executor(),
      [&]() -> Task<void> {
        std::array<Task<void>, 4> workers{meet(&all, &met), meet(&all, &met), meet(&all, &met),
                                          meet(&all, &met)};
        auto parallel = AllOf(std::move(workers));
        co_await std::move(parallel);
        auto three = AllOf(value(7), nothing(), value(9));
        got.set_value(co_await std::move(three));
        // The caller's end cancels every operand, and the join still waits.
        const Context soon = WithTimeout(20ms);
        auto slow = WithDeadline(soon, AllOf(sleepAwhile(1h), sleepAwhile(1h)));
        auto r = co_await std::move(slow);
        timed.set_value(r ? Ok() : Status(Fail(r.error())));
      },
      asio::detached);
  auto values = got.get_future();
  ASSERT_EQ(values.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(met, 4);
  auto [a, none, b] = values.get();
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 9);
  auto ended = timed.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  Status st = ended.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTimeout));
}

// What an operand owns. Its own code and its pending wait's cancellation
// handler both touch it: sound only when cancellation reaches the operand on
// the operand's own strand, as every stream's handlers assume.
struct Owned {
  int touched = 0;
};

// A wait that ends when `t` expires or when it is cancelled; cancelling takes
// `linger` (as closing a stream may) and touches the operand's state.
template <class Token>
auto slowToCancel(asio::steady_timer& t, Owned* owned, std::chrono::microseconds linger,
                  Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, asio::steady_timer* t, Owned* owned, std::chrono::microseconds linger) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([t, owned, linger](asio::cancellation_type) {
            std::this_thread::sleep_for(linger);
            ++owned->touched;
            t->cancel();
          });
        }
        // The timer's own handler carries no slot: cancelling is ours.
        auto ex = asio::get_associated_executor(handler, t->get_executor());
        t->async_wait(asio::bind_executor(ex, [h = std::move(handler)](std::error_code ec) mutable {
          auto s = asio::get_associated_cancellation_slot(h);
          if (s.is_connected()) s.clear();
          std::move(h)(ec);
        }));
      },
      token, &t, owned, linger);
}

struct CountOnExit {
  std::atomic<int>* ended;
  ~CountOnExit() { ended->fetch_add(1); }
};

// Reads in short steps, as a pipe does, until cancelled.
Task<void> reading(std::atomic<int>* ended) {
  CountOnExit count{ended};
  auto ex = co_await asio::this_coro::executor;
  // On the heap, so that ASan sees a touch after the operand has ended.
  auto owned = std::make_unique<Owned>();
  asio::steady_timer t(ex);
  for (int i = 0; i < 3; ++i) {
    t.expires_after(200us);
    auto [ec] = co_await slowToCancel(t, owned.get(), 3ms, kAsTuple);
    ++owned->touched;
    if (ec) break;
  }
}

Task<void> throwing(std::chrono::microseconds after) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, after);
  co_await t.async_wait(kAsTuple);
  throw std::runtime_error("bad page");
}

Task<int> joinRound(std::chrono::microseconds after, std::atomic<int>* ended) {
  try {
    auto both = AllOf(reading(ended), throwing(after));
    co_await std::move(both);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "bad page") co_return -1;
  }
  // Read before the caller frees it: every operand must have ended by now.
  co_return ended->load();
}

// One operand throws while the other waits on a loop of several threads. The
// other's cancellation must run on its own strand, not race with it from the
// thrower's thread, and the join may rethrow only once it has ended: ASan
// sees the lingering cancellation touch a freed operand, ThreadSanitizer the
// race, and the count shows who was still running.
TEST(Join, AThrowingOperandCancelsTheOthersAndNothingOutlivesTheFrame) {
  IoThreads io(4);
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    auto ended = std::make_unique<std::atomic<int>>(0);
    std::promise<int> got;
    asio::co_spawn(
        io.Executor(),
        [&]() -> Task<void> {
          auto round = joinRound(std::chrono::microseconds(i % 4 * 150), ended.get());
          got.set_value(co_await std::move(round));
        },
        asio::detached);
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), 1) << "round " << i;
    ended.reset();
  }
}

}  // namespace
}  // namespace ekv::base
