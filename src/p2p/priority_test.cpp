#include "p2p/priority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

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

// Timers never fire early, so lower bounds are exact; upper bounds take the
// quickest of three tries, so that a busy machine's scheduling does not count.
TEST(Priority, YieldPausesByStateAndEndsEarly) {
  Loop loop;
  Priority p;
  auto timed = [&](Context ctx, std::function<void()> during = {}) {
    std::optional<std::thread> side;
    auto t0 = std::chrono::steady_clock::now();
    if (during) side.emplace(during);
    auto st = loop.Run(p.yield(ctx));
    auto took = std::chrono::steady_clock::now() - t0;
    if (side) side->join();
    return std::make_pair(st, took);
  };
  auto quickest = [&](auto once) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) best = std::min(best, once());
    return best;
  };

  EXPECT_TRUE(timed({}).first);
  EXPECT_LT(quickest([&] { return timed({}).second; }), 4ms) << "idle: no pause";

  {
    auto end = p.BeginReward();
    auto [st, took] = timed({});
    EXPECT_TRUE(st);
    EXPECT_GE(took, 35ms);
    end();
  }
  {
    auto end = p.BeginPayment();
    auto [st, took] = timed({});
    EXPECT_TRUE(st);
    EXPECT_GE(took, 10ms);
    EXPECT_LT(quickest([&] { return timed({}).second; }), 35ms);
    end();
  }
  // The round ends 5 ms into the pause: the writer goes on at once.
  auto early = quickest([&] {
    auto end = p.BeginReward();
    return timed({},
                 [&] {
                   std::this_thread::sleep_for(5ms);
                   end();
                 })
        .second;
  });
  EXPECT_LT(early, 30ms);
  {
    base::CancelSource cancelled;
    cancelled.Cancel();
    EXPECT_TRUE(timed(cancelled.Get()).first.error().Is(base::ErrCanceled)) << "idle";
    auto end = p.BeginReward();
    EXPECT_TRUE(timed(cancelled.Get()).first.error().Is(base::ErrCanceled)) << "pausing";
    end();
  }
}

}  // namespace
}  // namespace ekv::p2p
