// The scheduler's checkpoint task: the launch-hour checkpoints of a test-kit
// signer run to their end before the gap-hour ones of the pair network.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle/lifecycle.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/pool.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
namespace lt = ledger::testing;

// A whole hour, 490,896 times 3,600 seconds, so hours counted from genesis and hours of the clock
// begin together.
constexpr int64_t kGenesis = 1'767'225'600;

// What the task asked, in order.
struct Events {
  // The task writes from the I/O threads while the test body polls, so each access takes this
  // lock; get() hands out a copy that can be searched without it.
  std::mutex mu;
  std::vector<std::string> seen;
  void note(std::string what) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool any(const std::string& what) {
    std::lock_guard lk(mu);
    return std::ranges::find(seen, what) != seen.end();
  }
};

// A launch that has passed: a non-operator's watch ends at its first read.
class PassedLaunch final : public LaunchNode {
 public:
  // Keeps a reference, so the Events must outlive the node.
  explicit PassedLaunch(Events& ev) : ev_(ev) {}
  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() override {
    ev_.note("launch");
    return {passed_, 0, 0};
  }
  size_t Peers() override { return 0; }
  bool HasVoter() override { return false; }
  base::Task<base::Status> SettleLaunch(base::Context, LaunchPageSource) override {
    co_return base::Ok();
  }
  bool DiskReady(uint64_t) override { return true; }
  // Set before the task is spawned and not changed afterwards, so the I/O threads may read it
  // without a lock.
  bool passed_ = true;

 private:
  Events& ev_;
};

// The duties succeed at once and note nothing, so a "gap" entry in the Events can come only from
// the open_gap callback of the test.
class QuietSeats final : public Seats {
 public:
  size_t Peers() override { return 0; }
  bool HasVoter() override { return true; }
  bool RotationReady() override { return false; }
  base::Task<base::Status> RotateValidators(base::Context) override { co_return base::Ok(); }
  base::Task<base::Status> RecoverValidators(base::Context) override { co_return base::Ok(); }
  base::Task<base::Status> SettlePenalties(base::Context) override { co_return base::Ok(); }
  base::Status ApplySanctions() override { return base::Ok(); }
  base::Task<base::Status> PurgePenalizedUploads(base::Context) override { co_return base::Ok(); }
  base::Task<base::Status> SettleGap(base::Context, ledger::Page) override { co_return base::Ok(); }
  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() override { return {true, 0, 0}; }
  std::pair<uint64_t, uint64_t> GapProgress() override { return {0, 0}; }
  bool GapEligible(uint64_t) override { return false; }
  int64_t LastSettlementUnix() override { return 0; }
  bool DiskReady(uint64_t) override { return true; }
};

std::shared_ptr<const wallet::Wallet> walletOf(char name) {
  return std::make_shared<const wallet::Wallet>(
      *wallet::Wallet::FromMnemonic(lt::W(name).Mnemonic(), ""));
}

// Swaps the committee of the pair configuration for consecutive letters from 'a': 2 seats give a
// and b, 3 give a, b and c.
ledger::Config chain(const std::string& id, size_t seats) {
  ledger::Config c = lt::Pair();
  c.ChainID = id;
  c.GenesisTime = kGenesis;
  c.CommitteeAddresses.clear();
  for (size_t i = 0; i < seats; ++i) c.CommitteeAddresses.push_back(lt::Addr(char('a' + i)));
  return c;
}

// Runs the real checkpointTask against fakes that write down their calls, waits until the last
// expected kind of call was seen, then ends the task and judges the record.
TEST(CheckpointTask, LaunchCheckpointsFirstOnlyWithATestKitSigner) {
  const std::string pair = std::string(ledger::kPairPrefix) + "s1-0123456789abcdef01234567";
  const std::string founder = std::string(ledger::kPairPrefix) + "f1-0123456789abcdef01234567";
  const std::string open = std::string(ledger::kOpenLaunchPrefix) + "1-0123456789abcdef01234567";
  struct Case {
    const char* what;
    ledger::Config profile;
    bool test_kit;
    bool launch_passes;
    bool launch;  // maintainLaunch ran
    bool gap;     // maintainGap ran, after it
  };
  const Case cases[] = {
      {"test-kit signer on the pair network", chain(pair, 2), true, true, true, true},
      {"no test-kit signer on the pair network", chain(pair, 2), false, true, false, true},
      {"test-kit signer on a founder-only pair network", chain(founder, 2), true, true, true,
       false},
      {"test-kit signer on an open launch chain", chain(open, 3), true, true, true, false},
      {"a launch that never passes holds the gap back", chain(pair, 2), true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.profile.LaunchOperator().empty());
    base::IoThreads io;
    // 36,400 seconds after genesis, that is 400 seconds into the hour that starts 10 hours after
    // it.
    base::FakeClock clock = base::FakeClock::AtUnix(kGenesis + 10 * 3600 + 400);
    localfs::testing::TempDir dir{"ekv-checkpoints"};
    ServiceOptions o;
    o.clock = &clock;
    if (c.test_kit) o.test_kit_signer = walletOf('d');  // holds no seat, so not the operator
    Service svc(dir.path(), std::move(o));
    LocalConfig cfg;
    cfg.network.ledger = c.profile;
    svc.setConfig(std::move(cfg));
    {
      std::lock_guard lk(svc.mu_);
      svc.wallet_ = walletOf('c');
    }

    Events ev;
    auto node = std::make_shared<PassedLaunch>(ev);
    node->passed_ = c.launch_passes;
    int launch_duties = 0;
    CommitteeDuties d;
    d.seats = std::make_shared<QuietSeats>();
    d.recheck = 1ms;
    // Noting the call and then failing shows that the gap duty was reached without giving it a
    // journal to work on.
    d.open_gap = [&ev]() -> base::Task<base::Result<std::shared_ptr<GapJournal>>> {
      ev.note("gap");
      co_return base::Fail(base::Error("unreadable"));
    };
    // Counts how often the task asks for launch duties, which has to stay 0 without a test-kit
    // signer. It captures locals by reference, so the task must end before this loop pass does.
    auto launch = [&] {
      ++launch_duties;
      LaunchDuties l;
      l.node = node;
      l.recheck = 1ms;
      l.open_journal = [] {
        return base::Result<std::shared_ptr<launchproof::Journal>>(
            base::Fail(base::Error("not the operator")));
      };
      return l;
    };

    base::CancelSource cancel;
    std::future<void> done = asio::co_spawn(
        io.Executor(), checkpointTask(svc, d, launch, cancel.Get()), asio::use_future);
    // The task's first steps run at once; a gap tick needs no clock move.
    const std::string last = c.gap ? "gap" : "launch";
    // Real time limits this wait, because the service's clock is fake and stands still until
    // Advance.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ev.any(last) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (!c.launch_passes) {
      // The watch reads again every 5 s and never lets the gap start.
      for (int i = 0; i < 3; ++i) {
        clock.Advance(5s);
        // Real time for the I/O threads to react to the moved clock; the three passes together
        // move it 15 seconds.
        std::this_thread::sleep_for(20ms);
      }
    } else if (!c.gap) {
      // Returns by itself once the launch watch ended.
      ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    } else {
      // Leaves room for more gap ticks, so that a late launch read would still land in the record
      // and fail the order check.
      std::this_thread::sleep_for(20ms);
    }
    cancel.Cancel();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    // Rethrows what the coroutine threw; a future that is merely ready does not tell.
    done.get();

    const std::vector<std::string> seen = ev.get();
    EXPECT_EQ(launch_duties, c.launch ? 1 : 0);
    EXPECT_EQ(std::ranges::count(seen, "launch") > 0, c.launch);
    EXPECT_EQ(std::ranges::count(seen, "gap") > 0, c.gap);
    if (c.launch && c.gap) {
      // Every launch read came before the first gap tick.
      const auto first_gap = std::ranges::find(seen, "gap");
      // Searches from the first gap entry onward: launch, launch, gap passes, while launch, gap,
      // launch finds an entry and fails.
      EXPECT_EQ(std::find(first_gap, seen.end(), "launch"), seen.end());
    }
    if (c.launch && c.launch_passes && !c.gap) {
      std::lock_guard lk(svc.mu_);
      EXPECT_EQ(svc.launch_line_, kLaunchSealedLine);
    }
  }
}

}  // namespace
}  // namespace ekv::app
