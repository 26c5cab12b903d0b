/*
 * Checks that the gate admits one holder at a time, that reward callers go first, and that the
 * grace given to reward work stays within its bounds. The fixture polls its io_context from the
 * test's own thread, so a caller's outcome appears in got or failed only after settle has run the
 * handlers that are ready. A further test shares one gate among coroutines spread over four
 * threads, and the last compares rewardGrace with a table of moments in short and hourly slots.
 */
#include "chainnet/committee/proposer_gate.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/testing.hpp"

namespace ekv::chainnet {
namespace {

using namespace std::chrono_literals;

// One thread that the test drives itself, so that the order in which waiters
// wake is the test's to choose.
class Gate : public ::testing::Test {
 protected:
  // Starts a caller; its outcome lands in `results` under its name once
  // acquire returns.
  void start(std::string name, bool reward, base::Context ctx = {}) {
    asio::co_spawn(io, run(name, reward, std::move(ctx)), asio::detached);
    settle();
  }
  // An io_context that ran out of work counts as stopped, and poll would then return without
  // running handlers queued since. Hence the restart before each poll.
  void settle() {
    io.restart();
    io.poll();
  }
  std::vector<std::string> got;
  std::map<std::string, std::string> failed;
  coordinatorGate gate;
  // Declared after the gate and the result containers so that it is destroyed first: coroutines
  // its pending handlers still own go away while what they refer to is alive.
  asio::io_context io;

 private:
  base::Task<void> run(std::string name, bool reward, base::Context ctx) {
    auto st = co_await gate.acquire(std::move(ctx), reward);
    if (st) {
      got.push_back(name);
    } else {
      failed[name] = st.error().Message();
    }
  }
};

TEST_F(Gate, RewardCallersGoFirstAndTryLockYieldsToThem) {
  ASSERT_TRUE(gate.TryLock());
  start("ordinary", false);
  // Arrives second, so the order in got shows priority and not arrival.
  start("reward", true);
  EXPECT_TRUE(got.empty());

  gate.Unlock();
  // Free at this instant, but a reward caller waits for it.
  EXPECT_FALSE(gate.TryLock());
  settle();
  EXPECT_EQ(got, std::vector<std::string>{"reward"});

  gate.Unlock();
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"reward", "ordinary"}));
  EXPECT_FALSE(gate.TryLock());
  gate.Unlock();
  EXPECT_TRUE(gate.TryLock());
}

TEST_F(Gate, WaitersThatGiveUpLeaveTheGateAsItWas) {
  ASSERT_TRUE(gate.TryLock());
  base::CancelSource ordinary, reward;
  start("ordinary", false, ordinary.Get());
  ordinary.Cancel();
  settle();
  EXPECT_EQ(failed["ordinary"], base::ErrCanceled.Text());
  gate.Unlock();
  // The cancelled waiter must not have been handed the gate by the Unlock, so trying it has to
  // succeed.
  ASSERT_TRUE(gate.TryLock());

  // A reward caller that leaves as the gate comes free lets the ordinary
  // waiter in; the ordinary one wakes first and has to be woken again.
  start("waiting", false);
  start("reward", true, reward.Get());
  // No settle between these two calls: the reward waiter resumes with both the release and its own
  // cancellation in effect, and the cancellation has to win.
  gate.Unlock();
  reward.Cancel();
  settle();
  EXPECT_EQ(failed["reward"], base::ErrCanceled.Text());
  EXPECT_EQ(got, std::vector<std::string>{"waiting"});
  EXPECT_FALSE(gate.TryLock());

  // An ended context gets nothing, even from a free gate.
  gate.Unlock();
  start("late", true, base::WithTimeout(-1s));
  EXPECT_EQ(failed["late"], base::ErrTimeout.Text());
  // Also shows that the late reward caller no longer counts as waiting, since TryLock yields even
  // a free gate to one that does.
  EXPECT_TRUE(gate.TryLock());
}

struct Holders {
  coordinatorGate gate;
  std::atomic<int> inside{0}, most{0}, done{0};
};

base::Task<void> holdRepeatedly(asio::io_context& io, Holders& h, bool reward) {
  for (int round = 0; round < 20; ++round) {
    auto st = co_await h.gate.acquire(base::Context{}, reward);
    EXPECT_TRUE(st);
    const int now = ++h.inside;
    if (now > h.most) h.most = now;
    // Suspending while holding the gate lets the other threads run more callers, so a second
    // holder would show up in inside.
    asio::steady_timer t(io);
    t.expires_after(std::chrono::microseconds(50));
    co_await t.async_wait(base::kAsTuple);
    --h.inside;
    h.gate.Unlock();
  }
  ++h.done;
}

TEST(GateThreads, OneHolderAtATime) {
  asio::io_context io;
  Holders h;
  constexpr int kCallers = 64;
  for (int i = 0; i < kCallers; ++i)
    asio::co_spawn(io, holdRepeatedly(io, h, i % 4 == 0), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  // Each caller adds to done only after its 20 rounds, so 64 here means that no waiter was
  // stranded.
  EXPECT_EQ(h.done, kCallers);
  EXPECT_EQ(h.most, 1);
}

TEST(RewardGrace, HalfOfWhatIsLeftOfTheSlotWithinBounds) {
  using std::chrono::milliseconds;
  ledger::Config lab = ledger::testing::Keys();  // 10 s slots
  ledger::Config hourly = ledger::testing::Devnet();
  hourly.ChainID = "ekv-dev-hourly";
  hourly.EconomyVersion = 2;
  ASSERT_EQ(lab.SlotSeconds(), 10u);
  ASSERT_EQ(hourly.SlotSeconds(), 3600u);
  auto at = [](const ledger::Config& c, milliseconds since_genesis) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(c.GenesisTime)) +
           since_genesis;
  };
  struct Case {
    const char* name;
    const ledger::Config& cfg;
    milliseconds since;
    milliseconds want;
  };
  // With 4.2 s left, 1.2 s remain after the margin and half is 600 ms. With 3.2 s left, half is
  // 100 ms, raised to 150 ms. Four seconds before the genesis expects the 2 s cap, unlike the 500
  // ms expected 4 s before a later boundary.
  const Case cases[] = {
      {"1 s after a boundary", lab, milliseconds(1000 + 10'000 * 7), milliseconds(2000)},
      {"on the boundary", lab, milliseconds(0), milliseconds(2000)},
      {"4 s before", lab, milliseconds(6000), milliseconds(500)},
      {"4.2 s before", lab, milliseconds(5800), milliseconds(600)},
      {"3 s before", lab, milliseconds(7000), milliseconds(150)},
      {"1 s before", lab, milliseconds(9000), milliseconds(150)},
      {"3.2 s before", lab, milliseconds(6800), milliseconds(150)},
      {"before the genesis", lab, milliseconds(-4000), milliseconds(2000)},
      {"hourly, early", hourly, milliseconds(5000), milliseconds(2000)},
      {"hourly, 7 s before", hourly, milliseconds(3'593'000), milliseconds(2000)},
      {"hourly, 6 s before", hourly, milliseconds(3'594'000), milliseconds(1500)},
      {"hourly, 2 s before", hourly, milliseconds(3'598'000), milliseconds(150)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(rewardGrace(at(c.cfg, c.since), c.cfg)),
              c.want)
        << c.name;
  // Economy 1 keeps 10 s slots outside lab chains.
  ledger::Config first = hourly;
  first.EconomyVersion = 1;
  // Six seconds into a 10 s slot leaves 4 s, hence 500 ms; an hourly slot would give the 2 s cap.
  EXPECT_EQ(rewardGrace(at(first, milliseconds(6000)), first), milliseconds(500));
}

}  // namespace
}  // namespace ekv::chainnet
