/*
 * Drives the test-start and solo-reward loops against a scripted node and a fake clock, and checks
 * what they record, log and mark as online. The fixture builds a real Service with a test-kit
 * signer, while FakeSolo stands in for the chain, ledger and vault and Prober for the onion probe.
 * Each loop runs as a coroutine on io_'s threads, so a test waits on an atomic counter or a
 * mutex-guarded list before it moves the clock. A started loop must be ended, through stop() or by
 * closing the test start, before the fixture's members go away.
 */
#include "app/solo/solo.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service/service.hpp"
#include "platform/base/pool.hpp"
#include "rewards/engine.hpp"
#include "support/eventually.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kGenesis = 1'700'000'000;
const std::string kLab = "ekv-lab-public-v2-community-open-s0-000000000000000000000000";

// Polls in real time, every 1 ms for up to 20 s. The fake clock stands still meanwhile, so a
// condition that needs a later tick must advance the clock itself or have it advanced first.
bool eventually(const std::function<bool()>& done) { return support::Eventually(done, 20s, 1ms); }

// The chain, ledger, node and vault as the loops see them.
class FakeSolo final : public SoloNode {
 public:
  // Keeps a reference to the clock, so the clock must outlive this object. The profile is copied
  // and serves to turn the clock's time into a slot number.
  explicit FakeSolo(const base::Clock& clock, ledger::Config profile)
      : clock_(clock), profile_(std::move(profile)) {}

  // Atomics, because the test thread changes these while a loop reads them on an I/O thread.
  std::atomic<bool> open{true};
  std::atomic<size_t> peers{0};
  std::atomic<bool> shared{true};
  std::atomic<bool> welcomed{true};
  std::atomic<int64_t> capacity{20'000'000'000};
  std::atomic<int64_t> limit{40'000'000'000};  // negative: the look-up fails
  std::atomic<int> peers_calls{0};
  std::atomic<int> advance_calls{0};
  // Guards the two scripts and the two result lists below. Tests that set a script do so before
  // they start the loop, without the lock.
  std::mutex mu;
  std::deque<base::Status> advance_script;  // then success
  std::deque<base::Status> record_script;   // then success
  std::vector<uint64_t> recorded;           // the slots recorded
  std::vector<int64_t> offered_vault;       // what AdvanceTestStart's vault said

  bool StarterOpen() override { return open; }
  // Awaits the route check and ignores its answer: the result comes from advance_script alone, so
  // a test can pair any probe answer with any outcome.
  base::Task<base::Status> AdvanceTestStart(base::Context ctx, RouteCheck route,
                                            VaultSize vault) override {
    // As the chain service does: the route check off the I/O threads.
    auto asked = base::RunOn(base::BlockingPool(), [&route, &ctx] { return route(ctx); });
    (void)co_await std::move(asked);
    std::lock_guard lk(mu);
    offered_vault.push_back(vault());
    // Counted after the vault size is stored and under the same lock, so a test that has seen
    // advance_calls reach 1 finds offered_vault filled. The attempt has not ended yet at this
    // point.
    ++advance_calls;
    if (advance_script.empty()) co_return base::Ok();
    base::Status st = std::move(advance_script.front());
    advance_script.pop_front();
    co_return st;
  }
  size_t Peers() override {
    ++peers_calls;
    return peers;
  }
  bool SharedCapacityEnabled() override { return shared; }
  // Claimed only for the address WalletAddress returns, so a loop that asks about another address
  // is told no.
  bool WelcomeClaimed(const std::string& address) override {
    return welcomed && address == "ekv1solo";
  }
  std::string WalletAddress() override { return "ekv1solo"; }
  // Takes one scripted result per call. A scripted failure records nothing; a scripted success, or
  // an empty script, falls through and records the slot.
  base::Status RecordSoloSlot() override {
    std::lock_guard lk(mu);
    if (!record_script.empty()) {
      base::Status st = std::move(record_script.front());
      record_script.pop_front();
      if (!st) return st;
    }
    // The slot is worked out from the fake clock at the moment of the call. At genesis + 1,001 s
    // with 10 s slots the tests expect 99, as slot 100 is still running.
    recorded.push_back(rewards::LatestCompletedSlot(clock_.UnixSeconds(), profile_).first);
    return base::Ok();
  }
  int64_t VaultCapacity() override { return capacity; }
  // Ignores the capacity asked about and answers with the configured limit, so each test sets the
  // disk's answer directly.
  base::Result<int64_t> AllocationLimit(int64_t) override {
    if (limit < 0) return base::Fail("statvfs failed");
    return limit.load();
  }

  std::vector<uint64_t> slots() {
    std::lock_guard lk(mu);
    return recorded;
  }

 private:
  const base::Clock& clock_;
  const ledger::Config profile_;
};

struct Prober {
  std::atomic<bool> answer{true};
  std::atomic<int> calls{0};
};
// Takes the pointer as a parameter, which is copied into the coroutine frame. The Prober itself
// must live until the task ends.
base::Task<bool> probeWith(Prober* p) {
  ++p->calls;
  co_return p->answer.load();
}

// Leaves TestStarter unset; SetUp fills it with the signer's address. Economy version 3 is one of
// the two on which startAndRewards goes on to the solo rewards.
ledger::Config labProfile() {
  ledger::Config c;
  c.ChainID = kLab;
  c.EconomyVersion = 3;
  c.GenesisTime = kGenesis;
  c.CommitteeAddresses = {"ekv1seat0", "ekv1seat1", "ekv1seat2"};
  return c;
}

// A service with a test-kit signer on a fake clock, one slot of 10 s and one
// second into the hundredth after genesis.
class Solo : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // Process id and test name keep the directories of tests running in parallel apart.
    dir_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
           ("solo-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ServiceOptions options;
    options.clock = &clock_;
    signer_ = std::make_shared<const wallet::Wallet>(*wallet::Wallet::Generate());
    options.test_kit_signer = signer_;
    svc_ = std::make_unique<Service>(dir_.string(), std::move(options));
    LocalConfig cfg;
    cfg.network.ledger = labProfile();
    // Makes this service's own signer the test starter, which startAndRewards needs before it runs
    // the test start.
    cfg.network.ledger.TestStarter = signer_->Address();
    svc_->setConfig(cfg);
    node_ = std::make_shared<FakeSolo>(clock_, cfg.network.ledger);
  }
  void TearDown() override {
    // The loop uses the service and the probe by reference or pointer, so it is ended before the
    // directory is removed and the members are destroyed.
    stop();
    std::filesystem::remove_all(dir_);
  }

  OwnServiceProbe probe() {
    Prober* p = &prober_;
    return [p](base::Context) { return probeWith(p); };
  }
  // A recheck of 1 ms instead of the default second lets a loop notice a moved clock almost at
  // once.
  SoloDuties duties() { return SoloDuties{.node = node_, .recheck = 1ms}; }
  void solo() {
    done_ = asio::co_spawn(io_.Executor(), runSoloRewards(*svc_, cancel_.Get(), probe(), duties()),
                           asio::use_future);
  }
  void testStart() {
    done_ = asio::co_spawn(io_.Executor(), runTestStart(*svc_, cancel_.Get(), probe(), duties()),
                           asio::use_future);
  }
  bool ended() { return done_.wait_for(20s) == std::future_status::ready; }
  // May be called twice: get() leaves the future invalid, so the call from TearDown after a test's
  // own stop() only cancels again. get() also rethrows an exception that escaped the loop.
  void stop() {
    cancel_.Cancel();
    if (done_.valid()) {
      ASSERT_TRUE(ended());
      done_.get();
    }
  }
  // Lets the tick counted by counter to n end, then moves the clock on by d.
  void step(const std::atomic<int>& counter, int n, std::chrono::seconds d) {
    ASSERT_TRUE(eventually([&] { return counter >= n; })) << "step " << n;
    clock_.Advance(d);
  }
  // Moves the clock on by d until counter reaches n: the loop waits 5 s from
  // the end of each attempt, so a move made before its wait began is lost.
  void pump(const std::atomic<int>& counter, int n, std::chrono::seconds d) {
    ASSERT_TRUE(eventually([&] {
      if (counter >= n) return true;
      clock_.Advance(d);
      return false;
    })) << "pump "
        << n;
  }
  // Drops the first ten characters of each log line, so that tests compare the text after the
  // prefix. A line shorter than ten characters would make substr throw.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string& line : svc_->logLines()) out.push_back(line.substr(10));
    return out;
  }
  // Read under the service's lock because the loop runs on another thread. A default TimePoint
  // means not online.
  base::TimePoint until() {
    std::lock_guard lk(svc_->mu_);
    return svc_->solo_online_until_;
  }
  bool startOnline() {
    std::lock_guard lk(svc_->mu_);
    return svc_->start_online_;
  }

  std::filesystem::path dir_;
  // Declared before svc_ and node_, which hold a pointer and a reference to it, so it is destroyed
  // after both.
  base::FakeClock clock_ = base::FakeClock::AtUnix(kGenesis + 1'001);
  std::shared_ptr<const wallet::Wallet> signer_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<FakeSolo> node_;
  Prober prober_;
  base::IoThreads io_{3};
  base::CancelSource cancel_;
  std::future<void> done_;
};

TEST_F(Solo, ReservedCapacityInWholeGigabytesOfTheLimit) {
  struct Case {
    const char* name;
    int64_t capacity;
    int64_t limit;
    int64_t minimum;
    bool ok;
  };
  // The limit is cut to whole gigabytes before the comparison: 20,999,999,999 becomes 20 GB and
  // covers 20 GB, while 19,999,999,999 becomes 19 GB and does not. A failed look-up counts as 0.
  // The last case cuts 1.5 GB to 1 GB, which still covers a 1 GB vault.
  const Case cases[] = {
      {"below the solo minimum", 4'999'999'999, 40'000'000'000, kSoloMinimumCapacity, false},
      {"limit equal", 20'000'000'000, 20'000'000'000, kSoloMinimumCapacity, true},
      {"limit above", 20'000'000'000, 20'999'999'999, kSoloMinimumCapacity, true},
      {"limit a byte short", 20'000'000'000, 19'999'999'999, kSoloMinimumCapacity, false},
      {"limit rounds down below", 20'000'000'000, 19'000'000'001, kSoloMinimumCapacity, false},
      {"limit look-up fails", 20'000'000'000, -1, kSoloMinimumCapacity, false},
      {"test start: no minimum", 1'000'000'000, 1'500'000'000, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    node_->limit = k.limit;
    EXPECT_EQ(reservedCapacityOK(*node_, k.capacity, k.minimum), k.ok);
  }
}

TEST_F(Solo, TooSmallAVaultNeverRecordsAndLogsOnce) {
  node_->capacity = 4'999'999'999;
  solo();
  // Six steps of 2 s take the clock from 1,001 s to 1,013 s after genesis, past the end of slot
  // 100 at 1,010 s. A new slot must not bring the same line into the log again.
  for (int n = 1; n <= 6; ++n) step(prober_.calls, n, kSoloEvery);
  // The seventh probe shows that the sixth tick has run to its end, so the checks below cover six
  // full ticks.
  ASSERT_TRUE(eventually([&] { return prober_.calls >= 7; }));
  stop();
  EXPECT_TRUE(node_->slots().empty());
  EXPECT_EQ(messages(), std::vector<std::string>{std::string(kSoloCapacityLine)});
  EXPECT_EQ(until(), base::TimePoint{});
}

TEST_F(Solo, AllocationLimitDecidesA20GBVault) {
  for (const int64_t limit : {int64_t{19'999'999'999}, int64_t{20'000'000'000}}) {
    SCOPED_TRACE(limit);
    // The previous round's stop() cancelled the old source, so a loop started with it would end at
    // once.
    cancel_ = base::CancelSource();
    node_ = std::make_shared<FakeSolo>(clock_, labProfile());
    node_->limit = limit;
    // Counts the lines logged so far, so the first round's pause line cannot satisfy the second
    // round's wait.
    const size_t lines = messages().size();
    solo();
    ASSERT_TRUE(eventually([&] { return !node_->slots().empty() || messages().size() > lines; }));
    stop();
    EXPECT_EQ(node_->slots().size(), limit >= 20'000'000'000 ? 1u : 0u);
  }
}

TEST_F(Solo, AConnectedPeerMeansNotAlone) {
  node_->peers = 1;
  solo();
  for (int n = 1; n <= 3; ++n) step(node_->peers_calls, n, kSoloEvery);
  ASSERT_TRUE(eventually([&] { return node_->peers_calls >= 4; }));
  // The peer count is read before the probe, so a node with a peer does not even ask its own onion
  // service.
  EXPECT_EQ(prober_.calls, 0);
  EXPECT_TRUE(node_->slots().empty());
  EXPECT_EQ(until(), base::TimePoint{});
  EXPECT_TRUE(messages().empty());
}

TEST_F(Solo, ASlotOnceAndASkippedSlotNever) {
  solo();
  // Slot 99 recorded at once; 2 s later it is still the latest completed one.
  ASSERT_TRUE(eventually([&] { return node_->slots().size() == 1; }));
  step(node_->peers_calls, 2, kSoloEvery);
  // A peer from 1,005 s to 1,023 s: slot 100 completes while the node is not alone.
  ASSERT_TRUE(eventually([&] { return node_->peers_calls >= 3; }));
  node_->peers = 1;
  clock_.Advance(kSoloEvery);
  // Nine steps of 2 s, from 1,005 s to 1,023 s. With a peer connected each tick reads the peer
  // count once, so the counter rises by one per step.
  for (int n = 4; n <= 12; ++n) step(node_->peers_calls, n, kSoloEvery);
  ASSERT_TRUE(eventually([&] { return node_->peers_calls >= 13; }));
  node_->peers = 0;
  clock_.Advance(kSoloEvery);
  ASSERT_TRUE(eventually([&] { return node_->slots().size() == 2; }));
  stop();
  // The node is alone again at 1,025 s, when slot 101, over at 1,020 s, is the latest completed
  // one. Slot 100 was passed over and is not made up for.
  EXPECT_EQ(node_->slots(), (std::vector<uint64_t>{99, 101}));
}

TEST_F(Solo, ARecordKeepsALabNodeOnlineFor20Seconds) {
  const base::TimePoint start = clock_.Now();
  solo();
  // The clock is not moved in this test, so the online time can be compared exactly with start.
  ASSERT_TRUE(eventually([&] { return until() != base::TimePoint{}; }));
  EXPECT_EQ(until(), start + 20s);
  stop();
  EXPECT_EQ(until(), base::TimePoint{}) << "cleared once the loop returns";
}

TEST_F(Solo, ProbeAndRecordFailuresClearTheOnlineTime) {
  node_->record_script = {base::Fail("journal full"), base::Fail("journal full"),
                          base::Fail("disk gone")};
  solo();
  // Ticks at 1,001, 1,003 and 1,005 s fail and the one at 1,007 s succeeds, all for slot 99. A
  // failed record must therefore leave the slot open for another try.
  for (int n = 1; n <= 3; ++n) step(prober_.calls, n, kSoloEvery);
  ASSERT_TRUE(eventually([&] { return until() != base::TimePoint{}; }));
  EXPECT_EQ(node_->slots().size(), 1u);
  // Three failures give two lines, because a text equal to the one before is not logged again.
  const std::vector<std::string> want = {"Solo storage reward paused: journal full",
                                         "Solo storage reward paused: disk gone"};
  EXPECT_EQ(messages(), want);

  // The next slot's probe goes unanswered: not online, nothing recorded.
  prober_.answer = false;
  // Ten seconds on, at 1,017 s, slot 100 is complete and unrecorded, so the loop has a reason to
  // probe again.
  step(prober_.calls, 4, 10s);
  ASSERT_TRUE(eventually([&] { return prober_.calls >= 5; }));
  EXPECT_TRUE(eventually([&] { return until() == base::TimePoint{}; }));
  EXPECT_EQ(node_->slots().size(), 1u);
}

TEST_F(Solo, NothingWithoutAProbe) {
  // An empty probe function ends the loop without a cancel and before it reads the peer count.
  done_ = asio::co_spawn(io_.Executor(), runSoloRewards(*svc_, cancel_.Get(), {}, duties()),
                         asio::use_future);
  ASSERT_TRUE(ended());
  EXPECT_EQ(node_->peers_calls, 0);
}

TEST_F(Solo, TestStartLogsEachFailureTextOnceThenTheOnlineLine) {
  // Six attempts should give four lines: the repeated Tor text is logged once, the second success
  // adds nothing, and the genesis text appears again because a success came in between.
  node_->advance_script = {base::Fail("waiting for the wallet's Tor route to come online"),
                           base::Fail("waiting for the wallet's Tor route to come online"),
                           base::Fail("waiting for test genesis"),
                           base::Ok(),
                           base::Ok(),
                           base::Fail("waiting for test genesis")};
  prober_.answer = false;
  testStart();
  ASSERT_TRUE(eventually([&] { return node_->advance_calls >= 1; }));
  EXPECT_FALSE(startOnline());
  prober_.answer = true;
  pump(node_->advance_calls, 6, kTestStartEvery);
  ASSERT_TRUE(eventually([&] { return messages().size() == 4; }));
  // The node stays marked online even though the sixth scripted attempt fails.
  EXPECT_TRUE(startOnline());
  const std::vector<std::string> want = {
      "Test network startup: waiting for the wallet's Tor route to come online",
      "Test network startup: waiting for test genesis",
      "Test wallet online. The second activation switches permanently to committee settlement.",
      "Test network startup: waiting for test genesis",
  };
  // A move of the clock that lands as the sixth attempt ends may start a
  // seventh, which succeeds: only the first four lines are fixed.
  std::vector<std::string> got = messages();
  got.resize(4);
  EXPECT_EQ(got, want);
  {
    std::lock_guard lk(node_->mu);
    // The 40 GB limit covers the 20 GB vault, so its full size is offered.
    EXPECT_EQ(node_->offered_vault.front(), 20'000'000'000) << "the vault passes the test";
  }

  // Closing the test start ends the loop without a cancel, but it may be in its 5 s wait, so the
  // clock is pushed on until the future is ready.
  node_->open = false;
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(kTestStartEvery);
    return done_.wait_for(0s) == std::future_status::ready;
  }));
  done_.get();
  EXPECT_FALSE(startOnline());
}

TEST_F(Solo, TestStartOffersNoVaultTheDiskDoesNotCover) {
  node_->limit = 10'000'000'000;
  node_->advance_script = {base::Fail("local test vault size is outside the permitted range")};
  testStart();
  ASSERT_TRUE(eventually([&] { return node_->advance_calls >= 1; }));
  node_->open = false;
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(kTestStartEvery);
    return done_.wait_for(0s) == std::future_status::ready;
  }));
  done_.get();
  std::lock_guard lk(node_->mu);
  // A 10 GB limit does not cover the 20 GB vault, so the callback reports 0 instead of the real
  // capacity.
  EXPECT_EQ(node_->offered_vault.front(), 0);
}

TEST_F(Solo, StartAndRewardsRunsTheTestStartThenSolo) {
  node_->advance_script = {base::Fail("waiting for test genesis")};
  // Runs both stages in one coroutine. The one scripted failure is followed by successes, so only
  // closing the test start below lets the solo stage begin.
  done_ = asio::co_spawn(io_.Executor(), startAndRewards(*svc_, cancel_.Get(), probe(), duties()),
                         asio::use_future);
  ASSERT_TRUE(eventually([&] { return node_->advance_calls >= 1; }));
  EXPECT_TRUE(node_->slots().empty()) << "solo waits for the test start";
  node_->open = false;
  ASSERT_TRUE(eventually([&] {
    // Checked before each advance, so the clock stops moving once the solo loop has recorded a
    // slot.
    if (!node_->slots().empty()) return true;
    clock_.Advance(kTestStartEvery);
    return false;
  }));
  stop();
}

}  // namespace
}  // namespace ekv::app
