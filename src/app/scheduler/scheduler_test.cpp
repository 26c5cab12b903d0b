/*
 * Checks the scheduler against a scripted chain and a clock that moves only when a test moves it.
 * FakeChain counts the calls it gets and answers from fields the tests set; the Scheduler fixture
 * starts background() on real threads and stops it by cancelling its context. Tests of periodic
 * work wait until a run is seen to have begun, then advance the clock, because the scheduler fixes
 * its next tick before it starts a run. The payout scan and the signer step are called directly,
 * with no scheduler running. State shared with the threads is read under the fake's mu or the
 * service's mu_.
 */
#include "app/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/service/service.hpp"
#include "platform/base/pool.hpp"
#include "support/eventually.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kGenesis = 1'700'000'000;
constexpr const char* kWallet = "ekv1wallet";
// The cases below expect this id to give a rotating pair network that has a launch operator.
const std::string kPair = "ekv-lab-public-v2-community-pair-v1-s0-000000000000000000000000";

// Starts the task on the pool at once. The future's get() passes on an exception thrown in the
// task, so a test that calls it does not lose one.
template <class T>
std::future<T> spawn(base::IoThreads& io, base::Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future);
}

// Looks every millisecond for at most 20 s of real time, and returns as soon as the condition
// holds, so the long limit costs only a failing test.
bool eventually(const std::function<bool()>& done) { return support::Eventually(done, 20s, 1ms); }

// The committee addresses make it a committee chain; whether it is lab, public or rotating depends
// on the chain id that the case passes in.
ledger::Config profile(std::string chain_id, bool committee) {
  ledger::Config c;
  c.ChainID = std::move(chain_id);
  c.EconomyVersion = 3;
  c.GenesisTime = kGenesis;
  if (committee) c.CommitteeAddresses = {"ekv1seat0", "ekv1seat1"};
  return c;
}

// The chain service, node, engine and ledger as the scheduler sees them.
class FakeChain final : public Chain {
 public:
  // Guards the fields that change while the scheduler runs. engine and ledger are read without it,
  // so a test sets them before the start.
  std::mutex mu;
  size_t peers = 1;
  // Each sync call takes one entry off the front.
  std::deque<base::Status> sync_script;  // then success
  int sync_calls = 0;
  base::Status settle_result = base::Ok();
  int settle_calls = 0;
  // Counts HasVoter calls, which is how a test sees settlement runs that end for want of a voter.
  int voter_asks = 0;
  bool voter = false;
  base::Status lease_result = base::Ok();
  int lease_calls = 0;
  bool engine = false;
  std::pair<rewards::Result, base::Status> tick_result;
  int tick_calls = 0;
  bool price_window_due = false;
  bool ledger = true;
  uint64_t height = 0;
  uint64_t nonce = 0;
  std::map<uint64_t, ledger::Block> blocks;
  std::map<uint64_t, ledger::PayoutMap> paid;

  // Blocks first..last, each paying `amount` to the wallet.
  void credit(uint64_t first, uint64_t last, ledger::Amount amount = 100'000'000) {
    std::lock_guard lk(mu);
    // Writes every block in the range again, including any that a test erased before, so a later
    // call with a higher last makes a missing block readable again.
    for (uint64_t h = first; h <= last; ++h) {
      ledger::Block b;
      b.Height = h;
      b.Slot = h;
      blocks[h] = b;
      // The second address is paid too, so a scan that did not look for the wallet's own entry
      // would show up.
      paid[h] = {{kWallet, amount}, {"ekv1other", 7}};
    }
    // The height does not go down when an earlier range is credited again.
    height = std::max(height, last);
  }
  int syncCalls() {
    std::lock_guard lk(mu);
    return sync_calls;
  }

  size_t Peers() override {
    std::lock_guard lk(mu);
    return peers;
  }
  // Sends settle() down its path without a Priority, where the empty end function is used.
  std::shared_ptr<p2p::Priority> Priority() override { return nullptr; }
  base::Task<base::Status> SyncAvailable(base::Context, std::string preferred) override {
    std::lock_guard lk(mu);
    // Proves that background() passes on the authority peer from the service's configuration.
    EXPECT_EQ(preferred, "authority-peer");
    ++sync_calls;
    if (sync_script.empty()) co_return base::Ok();
    base::Status st = sync_script.front();
    sync_script.pop_front();
    co_return st;
  }
  base::Task<base::Status> SettleCommitteeStorage(base::Context) override {
    std::lock_guard lk(mu);
    ++settle_calls;
    co_return settle_result;
  }
  base::Task<base::Status> SyncCommitteeLeases(base::Context) override {
    std::lock_guard lk(mu);
    ++lease_calls;
    co_return lease_result;
  }
  bool HasVoter() override {
    std::lock_guard lk(mu);
    ++voter_asks;
    return voter;
  }
  // Satisfies the check in settle() that asks for something to do, so that peers, voter and slot
  // decide whether a round runs.
  bool SharedCapacityEnabled() override { return true; }
  // Keeps the settlement limit at kSettleTimeout.
  bool UploadReservationsEnabled() override { return false; }
  size_t SoloPending() override { return 0; }
  bool HasEngine() override { return engine; }
  bool HasLabWork() override { return false; }
  base::Task<std::pair<rewards::Result, base::Status>> Tick(base::Context, int64_t now) override {
    std::lock_guard lk(mu);
    // The service clock's time in whole seconds. It holds because the signer cases do not move the
    // clock.
    EXPECT_EQ(now, kGenesis + 36'000);
    ++tick_calls;
    co_return tick_result;
  }
  bool HasLedger() override { return ledger; }
  uint64_t Height() override {
    std::lock_guard lk(mu);
    return height;
  }
  std::optional<ledger::Block> BlockAt(uint64_t h) override {
    std::lock_guard lk(mu);
    auto it = blocks.find(h);
    if (it == blocks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ledger::PayoutMap> PayoutsAt(uint64_t h) override {
    std::lock_guard lk(mu);
    auto it = paid.find(h);
    if (it == paid.end()) return std::nullopt;
    return it->second;
  }
  uint64_t Nonce(const std::string& address) override {
    std::lock_guard lk(mu);
    // The nonce must be asked for under the wallet's address, which background() reads once at the
    // start.
    EXPECT_EQ(address, kWallet);
    return nonce;
  }
  // Every completed slot counts as due, so settlement can run again in each period without new
  // blocks.
  bool RewardDue(uint64_t) override { return true; }
  bool HourlyCloseDue(uint64_t) override { return false; }
  bool PriceWindowTransitionDue(uint64_t) override {
    std::lock_guard lk(mu);
    return price_window_due;
  }
  bool StarterOpen() override { return false; }
  std::string WalletAddress() override { return kWallet; }
};

// A duty that runs until its context ends, noting its start and end.
base::Task<void> waitFor(base::Context ctx, std::string name, std::mutex& mu,
                         std::multiset<std::string>& started, std::multiset<std::string>& ended) {
  {
    // In a scope of its own, so that mu is free during the wait below; otherwise a second duty
    // could not note its start.
    std::lock_guard lk(mu);
    started.insert(name);
  }
  // Returns once the context ends. The end is noted only after that, so a duty dropped midway
  // would be missing from ended.
  co_await base::AsyncWaitDone(ctx, base::kAsTuple);
  std::lock_guard lk(mu);
  ended.insert(name);
}

// A service on a fake clock ten hours after genesis, and its scheduler.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The process id and test name keep the directories of tests running side by side apart.
    dir_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
           ("sched-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fresh();
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }
  // A new service and chain for the next case of a table.
  void fresh() {
    // Must come first: the running scheduler holds a reference to the service that is replaced
    // below.
    stop();
    // A cancelled source stays cancelled, so the next run needs a new one. The clock is not reset,
    // and later cases go on from where the last one left it.
    cancel_ = base::CancelSource();
    done_ = {};
    ServiceOptions options;
    options.clock = &clock_;
    svc_ = std::make_unique<Service>(dir_.string(), std::move(options));
    chain_ = std::make_shared<FakeChain>();
  }

  void configure(ledger::Config p) {
    LocalConfig cfg;
    cfg.network.ledger = std::move(p);
    cfg.network.authority_peer_id = "authority-peer";
    svc_->setConfig(std::move(cfg));
  }
  void run(ledger::Config p, Duties duties = {}) {
    // Read before the profile is moved away in the next line.
    period_ = basePeriod(p);
    configure(std::move(p));
    duties.chain = chain_;
    // The scheduler looks at the fake clock every millisecond of real time, so an Advance takes
    // effect almost at once.
    duties.recheck = 1ms;
    done_ = spawn(io_, background(*svc_, cancel_.Get(), std::move(duties)));
  }
  void stop() {
    cancel_.Cancel();
    // After get() the future is no longer valid, so a second stop(), such as the one in TearDown,
    // finds nothing to wait for.
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
      done_.get();
    }
  }
  // One more main tick: the clock moves one period once the last one began.
  void tick(int n) {
    // Waits for sync call n before moving the clock. By then runPeriodic has fixed its next tick;
    // an earlier advance would shift the first tick or merge two into one. Calls are counted from
    // 1.
    ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= n; })) << "tick " << n;
    clock_.Advance(period_);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Drops the first 10 characters of each log line, so that the message alone is compared.
    for (const std::string& line : svc_->logLines()) out.push_back(line.substr(10));
    return out;
  }
  bool logged(const std::string& message) {
    for (const std::string& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  // Ten hours after genesis, so slot 9 of an hourly chain is the latest completed one.
  base::FakeClock clock_ = base::FakeClock::AtUnix(kGenesis + 36'000);
  std::unique_ptr<Service> svc_;
  std::shared_ptr<FakeChain> chain_;
  // Declared after the clock, service and chain, so it is destroyed before the things its tasks
  // refer to.
  base::IoThreads io_{3};
  base::CancelSource cancel_;
  std::future<void> done_;
  std::chrono::milliseconds period_{};
};

// ---- the periodic runner ----

struct Counted {
  base::FakeClock& clock;
  std::mutex mu;
  int runs = 0;
  // Runs now in progress; most_inside keeps the highest value seen, and anything above 1 means
  // that two runs overlapped.
  int inside = 0;
  int most_inside = 0;
  std::chrono::seconds first_run_takes{0};

  base::Task<void> run() {
    {
      std::lock_guard lk(mu);
      ++runs;
      most_inside = std::max(most_inside, ++inside);
      // Moves the clock from inside the first run, as if that run had taken this long.
      if (runs == 1) clock.Advance(first_run_takes);
    }
    // Sleeps without the lock, so an overlapping run could get in and be counted.
    std::this_thread::sleep_for(1ms);
    std::lock_guard lk(mu);
    --inside;
    co_return;
  }
  int count() {
    std::lock_guard lk(mu);
    return runs;
  }
};

TEST(RunPeriodic, FirstRunAtOnceMissedTicksCollapseIntoOne) {
  base::FakeClock clock = base::FakeClock::AtUnix(kGenesis);
  Counted c{clock};
  // With a 10 s period the first run ends at 35 s, past the ticks at 10, 20 and 30 s. They become
  // one run at once, and the next tick is at 40 s.
  c.first_run_takes = 35s;  // three and a half periods
  const std::function<base::Task<void>()> fn = [&c] { return c.run(); };
  base::IoThreads io(2);
  base::CancelSource cancel;
  auto done = spawn(io, runPeriodic(cancel.Get(), clock, 10s, fn, 1ms));

  // The first run, then one for the ticks it overran, then only the next tick.
  ASSERT_TRUE(eventually([&] { return c.count() >= 2; }));
  // Fifty rechecks' worth of real time, enough for a wrong extra run to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.count(), 2);
  clock.Advance(4s);  // 39 s: before the next tick at 40 s
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.count(), 2);
  // Reaches 40 s exactly; a tick is due when the clock equals it. The advance after this one
  // reaches 50 s.
  clock.Advance(1s);
  EXPECT_TRUE(eventually([&] { return c.count() == 3; }));
  clock.Advance(10s);
  EXPECT_TRUE(eventually([&] { return c.count() == 4; }));

  cancel.Cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(c.count(), 4);
  EXPECT_EQ(c.most_inside, 1);
}

TEST(RunPeriodic, EndedContextRunsNothing) {
  base::FakeClock clock = base::FakeClock::AtUnix(kGenesis);
  Counted c{clock};
  const std::function<base::Task<void>()> fn = [&c] { return c.run(); };
  base::IoThreads io(1);
  base::CancelSource cancel;
  // Cancelled before the task starts, so the test before the first run must stop it.
  cancel.Cancel();
  auto done = spawn(io, runPeriodic(cancel.Get(), clock, 10s, fn, 1ms));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(c.count(), 0);
}

// ---- payouts ----

TEST_F(Scheduler, PayoutScan) {
  struct Case {
    const char* name;
    std::vector<uint64_t> heights;  // the ledger's height at each scan
    std::vector<uint64_t> missing;  // blocks unreadable during the first scan
    bool only_payouts;              // of those, only the payouts are unreadable
    std::vector<uint64_t> want;     // block heights of the rows, oldest first
  };
  auto range = [](uint64_t a, uint64_t b) {
    std::vector<uint64_t> v;
    for (uint64_t h = a; h <= b; ++h) v.push_back(h);
    return v;
  };
  // The rows expected when block 6 cannot be read in the first scan, at height 10. That scan stops
  // after 5, the second begins at 11, and blocks 6 to 10 give no rows.
  std::vector<uint64_t> stopped = range(1, 5);
  stopped.push_back(11);
  stopped.push_back(12);
  const Case cases[] = {
      // Block 150 would stop a scan that went below 151.
      {"first scan covers the last 100 blocks", {250}, {150}, false, range(151, 250)},
      {"150 credited blocks keep the newest 100", {100, 150}, {}, false, range(51, 150)},
      {"an unreadable block stops the scan for good", {10, 12}, {6}, false, stopped},
      {"unreadable payouts stop the scan for good", {10, 12}, {6}, true, stopped},
  };
  configure(profile("ekv-dev-payouts", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made by hand because no scheduler runs here, and recordPayouts returns early without it.
    svc_->scheduled_ = std::make_shared<Scheduled>();
    chain_ = std::make_shared<FakeChain>();
    for (uint64_t h : c.heights) {
      chain_->credit(1, h);
      // Blocks go missing only before the first scan. The credit for the second height puts them
      // back, so their absence from the rows shows that they were not scanned again.
      if (h == c.heights.front()) {
        for (uint64_t m : c.missing) {
          if (c.only_payouts) {
            chain_->paid.erase(m);
          } else {
            chain_->blocks.erase(m);
          }
        }
      }
      recordPayouts(*svc_, *chain_);
      // Holds even when the scan stopped early: the height counts as reported although some blocks
      // were not read.
      EXPECT_EQ(svc_->scheduled_->reported_height, h);
    }
    std::vector<std::string> got;
    for (const Payout& p : svc_->scheduled_->payouts) got.push_back(p.detail);
    std::vector<std::string> want;
    for (uint64_t h : c.want) {
      want.push_back("Confirmed block #" + std::to_string(h) + " · proof rewards and storage fees");
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(Scheduler, PayoutRow) {
  struct Case {
    const char* name;
    std::string starter;
    size_t attestations;
    ledger::Amount amount;
    std::string chain;
    std::string time;
    std::string amount_text;
    std::string detail;
  };
  const Case cases[] = {
      {"hourly slot", "", 2, 150'000'000, "ekv-dev-x", "2023-11-15T04:13:20Z", "1.50000000",
       "Confirmed block #1 · proof rewards and storage fees"},
      {"lab slot of 10 s", "", 0, 5, "ekv-lab-x", "2023-11-14T22:14:20Z", "0.00000005",
       "Confirmed block #1 · proof rewards and storage fees"},
      {"test starter, two attestations", "ekv1starter", 2, 1, "ekv-dev-x", "2023-11-15T04:13:20Z",
       "0.00000001", "Confirmed block #1 · shared capacity and storage fees"},
      {"test starter, one attestation", "ekv1starter", 1, 1, "ekv-dev-x", "2023-11-15T04:13:20Z",
       "0.00000001", "Confirmed block #1 · initial test capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::Config p = profile(c.chain, false);
    // Left empty, the certificate's size does not matter: the first case has two attestations and
    // still gets the default wording.
    p.TestStarter = c.starter;
    configure(p);
    svc_->scheduled_ = std::make_shared<Scheduled>();
    chain_ = std::make_shared<FakeChain>();
    chain_->credit(1, 2, c.amount);
    // Slot and height differ on purpose, since the time must come from the slot. Slot 5 ends six
    // slots after genesis: six hours gives 04:13:20, and six slots of 10 s give 22:14:20.
    chain_->blocks[1].Slot = 5;
    chain_->blocks[1].Certificate.resize(c.attestations);
    chain_->paid[2] = {{kWallet, 0}};  // nothing credited: no row
    recordPayouts(*svc_, *chain_);
    ASSERT_EQ(svc_->scheduled_->payouts.size(), 1u);
    const Payout& row = svc_->scheduled_->payouts[0];
    EXPECT_EQ(row.time, c.time);
    EXPECT_EQ(row.amount, c.amount_text);
    EXPECT_EQ(row.detail, c.detail);
  }
}

TEST_F(Scheduler, PayoutWatcherWakesStorageOnANewNonce) {
  std::atomic<int> wakes{0};
  Duties duties;
  duties.wake_storage = [&wakes] { ++wakes; };
  run(profile("ekv-dev-watch", false), std::move(duties));
  // Once a sync is seen, background() has already read the starting nonce of 0. A nonce set before
  // that would be taken as the starting value, and the first wake would not happen.
  ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= 1; }));
  auto step = [&](uint64_t height, uint64_t nonce) {
    {
      std::lock_guard lk(chain_->mu);
      // Set before the height moves, so the watcher that sees the new block also sees the new
      // nonce.
      chain_->nonce = nonce;
    }
    chain_->credit(height, height);
    // Far less than the 30 s main period, so only the payout watch comes due.
    clock_.Advance(kPayoutWatch);
    return eventually([&] {
      std::lock_guard lk(svc_->mu_);
      // The watcher wakes the queue before it records payouts, so once this height shows, the wake
      // has been counted.
      return svc_->scheduled_->reported_height == height;
    });
  };
  ASSERT_TRUE(step(1, 1));
  EXPECT_EQ(wakes.load(), 1);
  // A new block with the same nonce records its payout but wakes nobody.
  ASSERT_TRUE(step(2, 1));
  EXPECT_EQ(wakes.load(), 1);
  ASSERT_TRUE(step(3, 2));
  EXPECT_EQ(wakes.load(), 2);
  std::lock_guard lk(svc_->mu_);
  EXPECT_EQ(svc_->scheduled_->payouts.size(), 3u);
}

// ---- the main tick ----

TEST_F(Scheduler, SyncFailureLoggedOncePerText) {
  // Six results that should give four lines: a failure, its silent repeat, a different failure,
  // the recovery, a silent second success, and the first text again, which is logged because the
  // success cleared the memory.
  chain_->sync_script = {base::Fail("peer went away"),
                         base::Fail("peer went away"),
                         base::Fail("no replica answered"),
                         base::Ok(),
                         base::Ok(),
                         base::Fail("peer went away")};
  run(profile("ekv-dev-sync", false));
  for (int n = 1; n <= 5; ++n) tick(n);
  ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= 6; }));
  // The line is written after the sync call is counted, so the call count alone does not mean that
  // the log is complete.
  ASSERT_TRUE(eventually([&] { return messages().size() >= 4; }));
  const std::vector<std::string> want = {
      "Ledger synchronization pending: peer went away",
      "Ledger synchronization pending: no replica answered",
      "Ledger synchronized with a peer.",
      "Ledger synchronization pending: peer went away",
  };
  EXPECT_EQ(messages(), want);
  std::lock_guard lk(svc_->mu_);
  // The last sync failed, so the flag must have gone back to false after the two successes.
  EXPECT_FALSE(svc_->mesh_sync_ok_);
}

TEST_F(Scheduler, SyncSuccessSetsMeshSyncOK) {
  run(profile("ekv-dev-sync", false));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(svc_->mu_);
    return svc_->mesh_sync_ok_;
  }));
  // A success with no failure before it is not worth a line.
  EXPECT_TRUE(messages().empty());
}

TEST_F(Scheduler, RepairPassEveryFourthTickWhenOpIsFree) {
  struct Case {
    const char* name;
    std::string chain;
    bool committee;
    int op_held_through;  // the last tick during which another holds op, -1: none
    std::set<int> want;   // the ticks that repair
  };
  const Case cases[] = {
      {"non-lab chain", "ekv-dev-repair", false, -1, {0, 4, 8, 12}},
      {"op held until tick 8", "ekv-dev-repair", false, 8, {12}},
      {"lab chain", "ekv-lab-repair", false, -1, {}},
      {"committee chain", "ekv-dev-committee", true, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::mutex mu;
    std::set<int> repaired;
    struct Pass {
      FakeChain& chain;
      std::mutex& mu;
      std::set<int>& repaired;
      base::Task<void> run(base::Context) {
        // The sync comes before the repair in the same tick, so the number of calls less one is
        // the tick's number, counted from 0.
        const int tick = chain.syncCalls() - 1;
        std::lock_guard lk(mu);
        repaired.insert(tick);
        co_return;
      }
    } pass{*chain_, mu, repaired};
    Duties duties;
    // Only forwards to pass, whose run() refers to it while suspended or running; pass must
    // therefore live until stop() below.
    duties.check_replicas = [&pass](base::Context ctx) { return pass.run(std::move(ctx)); };
    if (c.op_held_through >= 0) {
      // Taken before the scheduler starts, so that tick 0 already finds op busy.
      ASSERT_TRUE(svc_->op_.TryLock());
    }
    run(profile(c.chain, c.committee), std::move(duties));
    for (int n = 1; n <= 13; ++n) {
      // Tick n has begun only once tick n - 1 has ended.
      if (c.op_held_through >= 0 && n == c.op_held_through + 2) {
        ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= n; }));
        svc_->op_.Unlock();
      }
      tick(n);
    }
    // Tick 13 has begun: tick 12 has ended.
    ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= 14; }));
    // Ends the tasks before repaired is read and before the locals they use go out of scope.
    stop();
    std::lock_guard lk(mu);
    EXPECT_EQ(repaired, c.want);
  }
}

TEST_F(Scheduler, SignerTick) {
  rewards::Result settled;
  settled.VerifiedBytes = 4'096;
  settled.DeferredTransactions = 2;
  struct Case {
    const char* name;
    std::string chain;
    std::optional<uint64_t> last_slot;  // the ledger's last block
    bool price_window_due;
    base::Status outcome;
    std::optional<std::string> logged;  // absent: no proof round
  };
  // Ten hours after genesis: slot 9 of an hourly chain is the latest completed.
  const Case cases[] = {
      {"settles",
       "ekv-dev-x",
       {},
       false,
       base::Ok(),
       "Proof/settlement block confirmed: 4096 verified bytes; 2 pending payments."},
      {"deferred", "ekv-dev-x", 8, false, base::Fail("no copies proven"),
       "Proof round deferred: no copies proven"},
      {"slot already settled", "ekv-dev-x", 9, false, base::Ok(), {}},
      {"lab chain without lab work", "ekv-lab-x", {}, true, base::Ok(), {}},
      {"public lab chain, price window due",
       "ekv-lab-public-v2-x",
       {},
       true,
       base::Ok(),
       "Proof/settlement block confirmed: 4096 verified bytes; 2 pending payments."},
      {"public lab chain, nothing due", "ekv-lab-public-v1-x", {}, false, base::Ok(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    configure(profile(c.chain, false));
    chain_->engine = true;
    chain_->price_window_due = c.price_window_due;
    chain_->tick_result = {settled, c.outcome};
    // Without a last block the height stays 0, and tickSigner skips its look at the last settled
    // slot.
    if (c.last_slot) {
      chain_->credit(1, 1);
      // Credited at slot 1, then moved: slot 8 leaves slot 9 to settle, while slot 9 leaves
      // nothing.
      chain_->blocks[1].Slot = *c.last_slot;
    }
    auto done = spawn(io_, tickSigner(*svc_, *chain_, cancel_.Get(), clock_.Now()));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
    // A case with no expected line also expects that no proof round was started.
    EXPECT_EQ(chain_->tick_calls, c.logged ? 1 : 0);
    const std::vector<std::string> want =
        c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{};
    EXPECT_EQ(messages(), want);
  }
}

// ---- settlement and lease sync ----

// The committee duties start with the scheduler only where they belong,
// and end with it.
TEST_F(Scheduler, CommitteeDutiesStartOnRotatingChainsWithAnEngine) {
  struct Case {
    const char* name;
    std::string chain;
    bool engine;
    bool committee, checkpoints;
  };
  const Case cases[] = {
      {"pair network with a launch operator", kPair, true, true, true},
      {"pair network without a launch name", "ekv-lab-public-v2-community-pair-v1-unnamed", true,
       true, false},
      {"no engine", kPair, false, false, false},
      {"fixed committee", "ekv-dev-committee", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    chain_->engine = c.engine;
    std::mutex mu;
    std::multiset<std::string> started, ended;
    // Makes a duty that notes its own name. The name is copied into it, while mu, started and
    // ended are shared by reference and so must outlive the run.
    auto duty = [&](std::string name) {
      return [&, name](base::Context ctx) -> base::Task<void> {
        return waitFor(ctx, name, mu, started, ended);
      };
    };
    Duties duties;
    duties.maintain_committee = duty("committee");
    duties.maintain_sanctions = duty("sanctions");
    duties.checkpoints = duty("checkpoints");
    run(profile(c.chain, true), std::move(duties));
    ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= 1; }));
    // Committee and sanctions start together, and checkpoints adds one: 3, 2 or 0 in these cases.
    const size_t want = (c.committee ? 2 : 0) + (c.checkpoints ? 1 : 0);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return started.size() == want;
    }));
    // With 0 wanted, the wait above is over at once. Stopping first lets the checks below also
    // catch a duty that started when it should not have.
    stop();
    std::lock_guard lk(mu);
    EXPECT_EQ(started.count("committee"), c.committee ? 1u : 0u);
    EXPECT_EQ(started.count("sanctions"), c.committee ? 1u : 0u);
    EXPECT_EQ(started.count("checkpoints"), c.checkpoints ? 1u : 0u);
    // Compares names and how often each occurs, so every duty that started must also have ended.
    EXPECT_EQ(ended, started) << "a duty outlived the scheduler";
  }
}

TEST_F(Scheduler, SettlementNeedsAVoterOnARotatingChain) {
  struct Case {
    const char* name;
    std::string chain;
    bool voter;
    bool settles;
  };
  const Case cases[] = {
      {"rotating, no voter", kPair, false, false},
      {"rotating, voter", kPair, true, true},
      {"fixed committee, no voter", "ekv-dev-committee", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Without an engine neither settlement nor lease sync is started, even on a committee chain.
    chain_->engine = true;
    chain_->voter = c.voter;
    run(profile(c.chain, true));
    // Each period once the last settlement run has begun: the runs are
    // counted by their calls, or by the voter look-up that ends them.
    auto runs = [&] {
      std::lock_guard lk(chain_->mu);
      // Where no voter is expected, settle() ends at the voter check and makes no call, so the
      // checks themselves are counted.
      return c.settles ? chain_->settle_calls : chain_->voter_asks;
    };
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(eventually([&] { return runs() >= n; })) << "run " << n;
      clock_.Advance(period_);
    }
    // One run at the start and one for each of the three advances.
    ASSERT_TRUE(eventually([&] { return runs() >= 4; }));
    // The lease sync runs at once beside the settlement, on a task of its own.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(chain_->mu);
      return chain_->lease_calls >= 1;
    }));
    stop();
    std::lock_guard lk(chain_->mu);
    if (c.settles) {
      EXPECT_GE(chain_->settle_calls, 4);
    } else {
      EXPECT_EQ(chain_->settle_calls, 0);
    }
    // Three periods have passed by now, so a second lease sync may or may not have begun; only the
    // first is certain.
    EXPECT_GE(chain_->lease_calls, 1);  // at once, then every three periods
  }
}

TEST_F(Scheduler, OnlyTheQuorumTextsSetTheMonitorTime) {
  struct Case {
    std::string error;
    bool quorum;
  };
  const Case cases[] = {
      {"waiting for storage validator quorum", true},
      {"waiting for capacity report quorum", true},
      {"waiting for capacity report quorum: 1 of 2", false},
      {"committee member unreachable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fresh();
    chain_->engine = true;
    chain_->settle_result = base::Fail(c.error);
    // Both duties fail, to show that each logs under its own heading.
    chain_->lease_result = base::Fail("lease head differs");
    // The monitor hears every round, with its outcome.
    auto heard = std::make_shared<std::vector<std::string>>();
    auto heard_mu = std::make_shared<std::mutex>();
    Duties duties;
    duties.observe_round = [heard, heard_mu](std::chrono::nanoseconds, const base::Status& st) {
      std::lock_guard lk(*heard_mu);
      heard->push_back(st ? "ok" : st.error().Message());
    };
    run(profile("ekv-dev-committee", true), std::move(duties));
    // settle() tells the observer and stores the time before it logs, so once this line is there
    // both can be checked without another wait.
    ASSERT_TRUE(eventually([&] { return logged("Committee settlement pending: " + c.error); }));
    {
      std::lock_guard lk(*heard_mu);
      ASSERT_FALSE(heard->empty());
      EXPECT_EQ(heard->front(), c.error);
    }
    EXPECT_TRUE(
        eventually([&] { return logged("Lease synchronization pending: lease head differs"); }));
    int64_t at = 0;
    {
      std::lock_guard lk(svc_->mu_);
      at = svc_->scheduled_->quorum_wait_unix.load();
    }
    // The clock stands still in this test, so the stored time equals the present one. A text that
    // is not an exact match leaves the initial 0.
    EXPECT_EQ(at, c.quorum ? clock_.UnixSeconds() : 0);
    stop();
  }
}

TEST_F(Scheduler, NoPeersNoSettlement) {
  chain_->engine = true;
  // Ledger sync does not ask for peers here, as the starter is not open, so its calls can still
  // mark the ticks.
  chain_->peers = 0;
  run(profile("ekv-dev-committee", true));
  for (int n = 1; n <= 3; ++n) tick(n);
  ASSERT_TRUE(eventually([&] { return chain_->syncCalls() >= 4; }));
  // Stopped before counting, so no settlement or lease run is still under way when the zeros are
  // checked.
  stop();
  std::lock_guard lk(chain_->mu);
  EXPECT_EQ(chain_->settle_calls, 0);
  EXPECT_EQ(chain_->lease_calls, 0);
}

}  // namespace
}  // namespace ekv::app
