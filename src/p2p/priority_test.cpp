#include "p2p/priority.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::testing::Loop;

struct State {
  const char* name;
  int rewards, payments;
  std::chrono::nanoseconds round;  // a finished round of this length, if > 0
  bool failed;
  std::chrono::nanoseconds later;  // time passed after the round
  int n, want;
};

TEST(Priority, BulkWindowFollowsTheState) {
  const State cases[] = {
      {"idle", 0, 0, 0ns, false, 0ns, 6, 6},
      {"reward round", 1, 0, 0ns, false, 0ns, 6, 1},
      {"reward beats payment", 1, 1, 0ns, false, 0ns, 6, 1},
      {"payment", 0, 1, 0ns, false, 0ns, 6, 2},
      {"payment, narrow request", 0, 1, 0ns, false, 0ns, 1, 1},
      {"round of exactly 3 s", 0, 0, 3s, false, 3999ms, 6, 2},
      {"slow period over", 0, 0, 3s, false, 4s, 6, 6},
      {"round just under 3 s", 0, 0, 2999999999ns, false, 0ns, 6, 6},
      {"failed quick round", 0, 0, 10ms, true, 1s, 6, 2},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(base::TimePoint{std::chrono::hours(1)});
    Priority p(clock);
    std::vector<EndFunc> ends;
    for (int i = 0; i < c.rewards; ++i) ends.push_back(p.BeginReward());
    for (int i = 0; i < c.payments; ++i) ends.push_back(p.BeginPayment());
    if (c.round > 0ns) p.ObserveRound(c.round, c.failed);
    clock.Advance(c.later);
    EXPECT_EQ(p.BulkWindow(c.n), c.want) << c.name;
    for (auto& e : ends) e();
  }
}

TEST(Priority, QuickRoundEndsTheSlowPeriodAndEndsRestoreTheWindow) {
  base::FakeClock clock(base::TimePoint{std::chrono::hours(1)});
  Priority p(clock);
  p.ObserveRound(10ms, true);
  EXPECT_EQ(p.BulkWindow(8), 2);
  p.ObserveRound(2900ms, false);
  EXPECT_EQ(p.BulkWindow(8), 8);

  auto end_reward = p.BeginReward();
  auto end_payment = p.BeginPayment();
  end_reward();
  EXPECT_EQ(p.BulkWindow(8), 2);
  end_payment();
  EXPECT_EQ(p.BulkWindow(8), 8);
}

TEST(Priority, AdmissionWaitsForTheSlowPeriodOnlyWhenNothingRuns) {
  base::FakeClock clock(base::TimePoint{std::chrono::hours(1)});
  Priority p(clock);
  auto idle = p.BulkAdmission(8);
  EXPECT_EQ(idle.limit, 8);
  EXPECT_LE(idle.wait, 0ns);

  p.ObserveRound(5s, false);
  clock.Advance(1s);
  auto slow = p.BulkAdmission(8);
  EXPECT_EQ(slow.limit, 2);
  EXPECT_EQ(slow.wait, 3s);

  auto end = p.BeginPayment();
  auto busy = p.BulkAdmission(8);
  EXPECT_EQ(busy.wait, 0ns);
  EXPECT_FALSE(busy.changed.Done());
  end();  // a change wakes the waiter's signal
  EXPECT_TRUE(busy.changed.Done());
  EXPECT_FALSE(p.BulkAdmission(8).changed.Done());
}

// Which of two tasks ends first; both run on the race's strand, a's first
// step before b's.
Task<size_t> firstToEnd(Task<Status> a, Task<Status> b) {
  auto race = base::FirstOf(std::move(a), std::move(b));
  auto won = co_await std::move(race);
  co_return won.index();
}

// Ends a round, then pauses as the other priority says.
Task<Status> endThenYield(EndFunc* end, Priority* other) {
  std::exchange(*end, nullptr)();
  const Context none;
  Task<Status> pause = other->yield(none);
  co_return co_await std::move(pause);
}

// On a loop of one thread, so that the two never run side by side.
size_t raceAlone(Task<Status> a, Task<Status> b) {
  asio::io_context io;
  auto won = asio::co_spawn(io, firstToEnd(std::move(a), std::move(b)), asio::use_future);
  io.run();
  return won.get();
}

// Timers never fire early, so a pause's lower bound is measured. Every upper
// bound is an order against a reference that is itself a yield, on a priority
// of its own: both take the same steps to end, and a tie goes to the
// reference. A process the machine freezes for tens of milliseconds can still
// let the reference overtake, so one try in three must show the order; a
// fault loses every try.
TEST(Priority, YieldPausesByStateAndEndsEarly) {
  Loop loop;
  Priority p;
  const Context none;
  auto once_in_three = [](auto shows) {
    for (int i = 0; i < 3; ++i)
      if (shows()) return true;
    return false;
  };
  auto took = [&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.Run(p.yield(none)));
    return std::chrono::steady_clock::now() - t0;
  };

  EXPECT_TRUE(loop.Run(p.yield(none)));
  {
    Priority slow;
    slow.ObserveRound(5s, false);
    EXPECT_EQ(raceAlone(slow.yield(none), p.yield(none)), 1u) << "idle: no pause, not even 4 ms";
  }
  Priority rewarding;
  const EndFunc end_rewarding = rewarding.BeginReward();
  {
    auto end = p.BeginReward();
    EXPECT_GE(took(), 35ms);
    end();
  }
  {
    auto end = p.BeginPayment();
    EXPECT_GE(took(), 10ms);
    EXPECT_TRUE(once_in_three([&] { return raceAlone(rewarding.yield(none), p.yield(none)) == 1; }))
        << "payment: shorter than the reward pause";
    end();
  }
  {
    // The round ends once the writer has read the state; against a payment's
    // 10 ms, the writer's 35 ms pause would lose.
    Priority paying;
    const EndFunc end_paying = paying.BeginPayment();
    EXPECT_TRUE(once_in_three([&] {
      EndFunc end = p.BeginReward();
      const size_t first = raceAlone(p.yield(none), endThenYield(&end, &paying));
      if (end) end();
      return first == 0;
    })) << "the round's end wakes the writer";
    end_paying();
  }
  end_rewarding();
  {
    base::CancelSource cancelled;
    cancelled.Cancel();
    EXPECT_TRUE(loop.Run(p.yield(cancelled.Get())).error().Is(base::ErrCanceled)) << "idle";
    auto end = p.BeginReward();
    EXPECT_TRUE(loop.Run(p.yield(cancelled.Get())).error().Is(base::ErrCanceled)) << "pausing";
    end();
  }
}

}  // namespace
}  // namespace ekv::p2p
