/*
 * Checks when the duties call the node, with what time limits, and what they report. The Duties
 * fixture runs a real Service on a fake clock and puts FakeSeats and FakeJournal in place of the
 * chain, ledger and journal. A duty runs on I/O threads while the test moves the clock and waits
 * for visible effects, so state shared during a run is locked or atomic. A test configures the
 * chain, starts one duty, steps the clock, stops the duty and then compares the records. The
 * validator state and the capture window are plain functions, tested from tables without the
 * fixture.
 */
#include "app/committee/committee.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/service/service.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "policy/policy.hpp"
#include "support/eventually.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kGenesis = 1'700'000'000;
constexpr int64_t kHourS = 3600;
// The tests rely on PairNetwork() holding for the first name and not for the second: the outage
// watcher is expected to run only with kPair.
const std::string kPair = "ekv-lab-public-v2-community-pair-v1-s0-000000000000000000000000";
const std::string kOpen = "ekv-lab-public-v2-community-open-000000000000000000000000";

// The 20 s are not measured on the fake clock, which is not passed here; a duty that hangs fails
// the test after that time.
bool eventually(const std::function<bool()>& done) { return support::Eventually(done, 20s, 1ms); }

ledger::Config profile(const std::string& chain) {
  ledger::Config c;
  c.ChainID = chain;
  c.EconomyVersion = 3;
  c.GenesisTime = kGenesis;
  c.CommitteeAddresses = {"ekv1seat0", "ekv1seat1"};
  return c;
}

// The time each call had left when it began.
struct Call {
  int64_t at = 0;  // the fake clock, Unix seconds
  std::chrono::milliseconds limit{0};
};

// Deadlines lie on the real steady clock, not on the fake one, so the time left shrinks while the
// test runs and can only be compared with some slack. A context without a deadline gives the
// maximum.
std::chrono::milliseconds limitOf(const base::Context& ctx) {
  const std::optional<base::SteadyTime> d = ctx.Deadline();
  if (!d) return std::chrono::milliseconds::max();
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::SteadyClock::now());
}

// Records each call and answers from the public fields, with mu guarding both. A test may set the
// fields without the lock before start and read them after stop; in between it has to take mu.
class FakeSeats final : public Seats {
 public:
  explicit FakeSeats(const base::Clock& clock) : clock_(clock) {}

  std::mutex mu;
  size_t peers = 1;
  bool voter = true;
  bool rotation_ready = true;
  base::Status recover_result = base::Ok();
  std::map<std::string, std::vector<Call>> calls;
  // Gap accounting.
  bool launch_passed = true;
  uint64_t first = 0, end = 0;
  std::set<uint64_t> eligible;
  int64_t last_settlement = 0;
  bool disk_ready = true;
  std::vector<std::pair<uint64_t, uint64_t>> pages;  // offered [from, to)
  bool settle_consumes = false;                      // a settled page moves first past it
  bool all_eligible = false;
  bool end_follows_clock = false;  // end: the hours completed by now

  size_t count(const std::string& name) {
    std::lock_guard lk(mu);
    return calls[name].size();
  }
  std::vector<Call> of(const std::string& name) {
    std::lock_guard lk(mu);
    return calls[name];
  }

  size_t Peers() override {
    std::lock_guard lk(mu);
    return peers;
  }
  bool HasVoter() override {
    std::lock_guard lk(mu);
    return voter;
  }
  bool RotationReady() override {
    std::lock_guard lk(mu);
    return rotation_ready;
  }
  base::Task<base::Status> RotateValidators(base::Context ctx) override {
    note("rotate", ctx);
    // Refused each time, so the tests also show that a failed rotation is not logged and does not
    // stop the next one.
    co_return base::Fail(base::Error("rotation refused"));
  }
  base::Task<base::Status> RecoverValidators(base::Context ctx) override {
    // note locks mu itself and std::mutex is not recursive, so it has to come before the lock
    // below.
    note("recover", ctx);
    std::lock_guard lk(mu);
    co_return recover_result;
  }
  base::Task<base::Status> SettlePenalties(base::Context ctx) override {
    note("penalties", ctx);
    // Fails each time, to show that the sanctions and the purge still follow.
    co_return base::Fail(base::Error("no quorum"));
  }
  base::Status ApplySanctions() override {
    note("sanctions", base::Context{});
    return base::Ok();
  }
  base::Task<base::Status> PurgePenalizedUploads(base::Context ctx) override {
    note("purge", ctx);
    co_return base::Ok();
  }
  base::Task<base::Status> SettleGap(base::Context ctx, ledger::Page page) override {
    note("gap", ctx);
    std::lock_guard lk(mu);
    // Needs a page with at least one record; the gap tick does not offer an empty one.
    const uint64_t from = page.Records.front().Hour, to = page.Records.back().Hour + 1;
    pages.emplace_back(from, to);
    // Imitates a ledger that accepted the page: its hours are no longer eligible and first moves
    // past them, so the next tick offers the following run.
    if (settle_consumes) {
      for (uint64_t h = from; h < to; ++h) eligible.erase(h);
      first = to;
    }
    co_return base::Ok();
  }
  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() override {
    std::lock_guard lk(mu);
    return {launch_passed, 0, 0};
  }
  std::pair<uint64_t, uint64_t> GapProgress() override {
    std::lock_guard lk(mu);
    // With the clock 12 hours and 5 s after genesis, end is 12: hours 0 to 11 are over.
    if (end_follows_clock) return {first, (clock_.UnixSeconds() - kGenesis) / kHourS};
    return {first, end};
  }
  bool GapEligible(uint64_t hour) override {
    std::lock_guard lk(mu);
    return all_eligible ? hour >= first : eligible.contains(hour);
  }
  int64_t LastSettlementUnix() override {
    std::lock_guard lk(mu);
    return last_settlement;
  }
  bool DiskReady(uint64_t) override {
    std::lock_guard lk(mu);
    return disk_ready;
  }

 private:
  void note(const std::string& name, const base::Context& ctx) {
    std::lock_guard lk(mu);
    calls[name].push_back({clock_.UnixSeconds(), limitOf(ctx)});
  }
  const base::Clock& clock_;
};

class FakeJournal final : public GapJournal {
 public:
  std::mutex mu;
  std::set<uint64_t> points;
  std::vector<uint64_t> captures;
  base::Status capture_result = base::Ok();
  base::Status release_result = base::Ok();
  int releases = 0;

  size_t captured() {
    std::lock_guard lk(mu);
    return captures.size();
  }
  void failCaptures(base::Status st) {
    std::lock_guard lk(mu);
    capture_result = std::move(st);
  }

  bool Has(uint64_t hour) override {
    std::lock_guard lk(mu);
    return points.contains(hour);
  }
  std::vector<uint64_t> Hours(uint64_t from, uint64_t to) override {
    std::lock_guard lk(mu);
    std::vector<uint64_t> out;
    for (uint64_t h : points) {
      if (h >= from && h < to) out.push_back(h);
    }
    return out;
  }
  base::Result<ledger::Page> Pending(uint64_t from, uint64_t to) override {
    ledger::Page p;
    // Makes one record for each hour asked, whether or not a point exists, so the pages seen by
    // FakeSeats show exactly the range the tick chose.
    for (uint64_t h = from; h < to; ++h) p.Records.push_back({.Hour = h});
    return p;
  }
  base::Status ReleaseConsumed(uint64_t, uint64_t) override {
    std::lock_guard lk(mu);
    ++releases;
    return release_result;
  }
  base::Task<base::Status> Prepare() override { co_return base::Ok(); }
  base::Task<base::Status> Capture(base::Context, uint64_t hour) override {
    std::lock_guard lk(mu);
    // Attempts are counted even when they fail, but only a success leaves a point. captured() is
    // therefore the number of tries, not of recorded hours.
    captures.push_back(hour);
    if (capture_result) points.insert(hour);
    co_return capture_result;
  }
};

// A service on a fake clock with fake seats and journal.
class Duties : public ::testing::Test {
 protected:
  Duties() {
    ServiceOptions options;
    options.clock = &clock_;
    svc_ = std::make_unique<Service>(dir_.path(), std::move(options));
    seats_ = std::make_shared<FakeSeats>(clock_);
    journal_ = std::make_shared<FakeJournal>();
    duties_.seats = seats_;
    duties_.recheck = 1ms;
    // The lambda only forwards to a member coroutine. If it were a coroutine itself, it would read
    // this through the closure object, which would then have to outlive the task.
    duties_.open_gap = [this]() -> base::Task<base::Result<std::shared_ptr<GapJournal>>> {
      return openGap();
    };
  }
  // Also ends the duty when a failed ASSERT has left the test early, before the members it uses
  // are destroyed.
  ~Duties() override { stop(); }

  base::Task<base::Result<std::shared_ptr<GapJournal>>> openGap() {
    ++opens_;
    if (!journal_opens_) co_return base::Fail(base::Error("unreadable"));
    co_return std::shared_ptr<GapJournal>(journal_);
  }

  // Has to come before start: the committee and gap duties read the configuration once, at their
  // beginning.
  void configure(const std::string& chain) {
    LocalConfig cfg;
    cfg.network.ledger = profile(chain);
    svc_->setConfig(std::move(cfg));
  }
  template <class F>
  void start(F duty) {
    done_ = asio::co_spawn(io_.Executor(), duty(*svc_, duties_, cancel_.Get()), asio::use_future);
  }
  void stop() {
    cancel_.Cancel();
    // get() leaves the future invalid, so a second stop, as from the destructor, only cancels
    // again. The source stays cancelled, which is why a test that starts another duty first
    // assigns a new one.
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
      done_.get();
    }
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Drops the first ten characters of a log line, so tests compare only what follows them.
    for (const std::string& line : svc_->logLines()) out.push_back(line.substr(10));
    return out;
  }
  std::string line() {
    std::lock_guard lk(svc_->mu_);
    return svc_->launch_line_;
  }

  localfs::testing::TempDir dir_{"ekv-committee"};
  // Exactly the start of hour 10, so the capture window is open unless a test moves the clock.
  base::FakeClock clock_ = base::FakeClock::AtUnix(kGenesis + 10 * kHourS);
  std::unique_ptr<Service> svc_;
  std::shared_ptr<FakeSeats> seats_;
  std::shared_ptr<FakeJournal> journal_;
  std::atomic<bool> journal_opens_{true};
  std::atomic<int> opens_{0};
  CommitteeDuties duties_;
  // Declared after the service, the fakes and duties_, so it is destroyed before them.
  base::IoThreads io_{2};
  base::CancelSource cancel_;
  std::future<void> done_;
};

// Moves the clock one second at a time until `until` seconds have passed,
// each step once the duty has seen the one before.
void advance(base::FakeClock& clock, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(2ms);
    clock.Advance(1s);
  }
  std::this_thread::sleep_for(5ms);
}

// Checks that call i came at start + i * period on the fake clock, with its limit almost whole:
// for 12 s, more than 10 s and at most 12 s had to be left. An empty list passes, so callers check
// the number of calls as well.
void expectEvery(const std::vector<Call>& calls, int64_t start, int64_t period,
                 std::chrono::seconds limit) {
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].at, start + static_cast<int64_t>(i) * period) << "call " << i;
    EXPECT_LE(calls[i].limit, limit) << "call " << i;
    EXPECT_GT(calls[i].limit, limit - 2s) << "call " << i;
  }
}

TEST_F(Duties, RotationAndRecoveryRunOnTheirPeriodsWithTheirLimits) {
  configure(kPair);
  seats_->recover_result = base::Fail(base::Error("quorum below 3"));
  const int64_t t0 = clock_.UnixSeconds();
  start(maintainCommittee);
  // Each step once the duties have seen the one before.
  ASSERT_TRUE(eventually([&] { return seats_->count("recover") == 1; }));
  // The first calls come at once, then twelve steps of 5 s cover 60 s. Rotations fall at 0, 5 and
  // so on to 60, which makes 13. Recoveries fall at 0, 30 and 60: after step 6 the count must be
  // 2, after step 12 it must be 3.
  for (size_t k = 1; k <= 12; ++k) {
    ASSERT_TRUE(eventually([&] { return seats_->count("rotate") == k; })) << k;
    clock_.Advance(5s);
    if (k % 6 == 0) {
      ASSERT_TRUE(eventually([&] { return seats_->count("recover") == k / 6 + 1; })) << k;
    }
  }
  ASSERT_TRUE(eventually([&] { return seats_->count("rotate") == 13; }));
  // Real time in which a surplus call would show up before the counts are compared.
  std::this_thread::sleep_for(20ms);
  stop();
  const std::vector<Call> rotations = seats_->of("rotate");
  EXPECT_EQ(rotations.size(), 13u);
  expectEvery(rotations, t0, 5, 15s);
  const std::vector<Call> recoveries = seats_->of("recover");
  EXPECT_EQ(recoveries.size(), 3u);
  expectEvery(recoveries, t0, 30, 25s);
  // A repeated failure is logged each time: the watcher keeps no memory.
  const std::vector<std::string> logged = messages();
  EXPECT_EQ(logged, std::vector<std::string>(3, "Validator recovery pending: quorum below 3"));
}

TEST_F(Duties, RotationOnlyWithPeersAVoterAndARotationDue) {
  struct Case {
    const char* name;
    std::string chain;
    size_t peers;
    bool voter, ready;
    bool rotates, recovers;
  };
  const Case cases[] = {
      {"all present, pair network", kPair, 1, true, true, true, true},
      {"no peers", kPair, 0, true, true, false, true},
      {"no voter", kPair, 1, false, true, false, true},
      {"no rotation due", kPair, 1, true, false, false, true},
      {"open network: no outage watcher", kOpen, 1, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_ = base::CancelSource();
    seats_ = std::make_shared<FakeSeats>(clock_);
    duties_.seats = seats_;
    seats_->peers = c.peers;
    seats_->voter = c.voter;
    seats_->rotation_ready = c.ready;
    configure(c.chain);
    start(maintainCommittee);
    // Six seconds cover the rotation ticks at 0 and 5 s. The recovery period is 30 s, but its
    // first call comes at once, so this is enough to tell whether a watcher runs.
    advance(clock_, 6);
    stop();
    EXPECT_EQ(seats_->count("rotate") > 0, c.rotates);
    EXPECT_EQ(seats_->count("recover") > 0, c.recovers);
  }
}

TEST_F(Duties, SanctionsEveryFifteenSecondsUnderOneLimit) {
  configure(kPair);
  const int64_t t0 = clock_.UnixSeconds();
  start(maintainSanctions);
  for (size_t k = 1; k <= 2; ++k) {
    // The purge is the last step of a tick, so once it is seen the penalties and sanctions of that
    // tick are recorded too, and the clock may move on.
    ASSERT_TRUE(eventually([&] { return seats_->count("purge") == k; })) << k;
    clock_.Advance(15s);
  }
  ASSERT_TRUE(eventually([&] { return seats_->count("purge") == 3; }));
  std::this_thread::sleep_for(20ms);
  stop();
  // One limit for all three: the later calls have what the earlier left.
  for (const char* name : {"penalties", "purge"}) {
    SCOPED_TRACE(name);
    expectEvery(seats_->of(name), t0, 15, 12s);
    EXPECT_EQ(seats_->count(name), 3u);
  }
  EXPECT_EQ(seats_->count("sanctions"), 3u);
  EXPECT_TRUE(messages().empty()) << "failed penalties are not logged";

  // Without peers nothing is tried.
  cancel_ = base::CancelSource();
  seats_ = std::make_shared<FakeSeats>(clock_);
  seats_->peers = 0;
  duties_.seats = seats_;
  start(maintainSanctions);
  advance(clock_, 16);
  stop();
  EXPECT_EQ(seats_->count("penalties") + seats_->count("sanctions") + seats_->count("purge"), 0u);
}

// ---- validator state ----

TEST(ValidatorState, StatusInItsOrder) {
  ledger::Config founded = profile(kPair);
  ledger::Config handed = founded;
  // Neither address is in CommitteeAddresses, so this committee counts as independent. In founded,
  // Active stays empty and the founding addresses are the ones counted.
  handed.Active = {"ekv1new0", "ekv1new1"};
  struct Case {
    const char* name;
    SignerFacts facts;
    std::string status;
  };
  // Most rows set several facts at once, so they test which one wins and not only that each is
  // recognised.
  const Case cases[] = {
      {"banned, even with a voter", {.voter = true, .test_kit = true, .banned = true}, "banned"},
      {"voter with a test kit", {.voter = true, .test_kit = true, .eligible = true}, "founder"},
      {"voter", {.voter = true, .eligible = true}, "active"},
      {"test kit without voter", {.test_kit = true, .eligible = true}, "retired"},
      {"eligible", {.eligible = true}, "eligible"},
      {"nothing yet", {}, "verifying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validatorState(founded, c.facts).status, c.status);
  }
  const ValidatorFields v = validatorState(founded, {.voter = true, .progress = {7, 120, true}});
  EXPECT_TRUE(v.rotating);
  EXPECT_EQ(v.count, 2);
  EXPECT_EQ(v.quorum, founded.Quorum());
  EXPECT_TRUE(v.is_validator);
  EXPECT_EQ(std::tie(v.rounds, v.span, v.recent), std::make_tuple(7u, 120u, true));
  EXPECT_FALSE(v.community_independent);
  EXPECT_TRUE(validatorState(handed, {}).community_independent);
}

// ---- the checkpoint line and its hours ----

TEST(CaptureWindow, TheFirst300SecondsOfAnHour) {
  // The rows sit on the edges. Before genesis the hour is 0 but there is no window; 299 s into an
  // hour is inside and 300 s is outside; hour 1,314,000 still has a window and the next hour has
  // none.
  const ledger::Config p = profile(kPair);
  const struct {
    int64_t unix;
    uint64_t hour;
    bool window;
  } cases[] = {
      {kGenesis - 10 * kHourS, 0, false},
      {kGenesis - 1, 0, false},
      {kGenesis, 0, true},
      {kGenesis + 5 * kHourS + 299, 5, true},
      {kGenesis + 5 * kHourS + 300, 5, false},
      {kGenesis + 6 * kHourS - 1, 5, false},
      {kGenesis + 1'314'000 * kHourS + 1, 1'314'000, true},
      {kGenesis + 1'314'001 * kHourS + 1, 1'314'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix - kGenesis);
    EXPECT_EQ(hourIndex(p, c.unix), c.hour);
    EXPECT_EQ(inCaptureWindow(p, c.unix, hourIndex(p, c.unix)), c.window);
  }
}

TEST_F(Duties, StatusSetters) {
  publishProvisional(*svc_, {0, 1, 87'600}, "Checking hours without certified activity");
  {
    std::lock_guard lk(svc_->mu_);
    // Two hours of the first era and one of the second.
    const uint64_t sum = policy::slotAmount(0, 87'600) + policy::slotAmount(1, 87'600) +
                         policy::slotAmount(87'600, 87'600);
    // Builds the expected text independently of FormatAmount: 100,000,000 units make one coin, so
    // 150,000,000 would read 1.50000000.
    const std::string coins = base::Sprintf("%llu.%08llu", (unsigned long long)(sum / 100'000'000),
                                            (unsigned long long)(sum % 100'000'000));
    EXPECT_EQ(svc_->launch_hours_, 3);
    EXPECT_EQ(svc_->launch_pending_, coins);
    EXPECT_EQ(svc_->launch_line_,
              "Checking hours without certified activity · 3 provisional hours · " + coins +
                  " EKV pending (not spendable)");
  }
  launchStatus(*svc_, "Cannot verify the reserved container");
  std::lock_guard lk(svc_->mu_);
  EXPECT_EQ(svc_->launch_line_, "Cannot verify the reserved container");
  EXPECT_EQ(svc_->launch_hours_, 0);
  EXPECT_EQ(svc_->launch_pending_, "");
}

// ---- gap hours ----

// Runs ticks of the gap duty: each step moves the clock by 10 s once the
// tick before has ended (seen through the journal's hours being asked).
TEST_F(Duties, GapPagesAreRunsOfAtMost96EligibleHours) {
  struct Case {
    const char* name;
    uint64_t first, end;
    std::vector<uint64_t> eligible;  // recorded and complete
    size_t peers;
    std::vector<std::pair<uint64_t, uint64_t>> pages;
  };
  std::vector<uint64_t> many;
  for (uint64_t h = 0; h < 200; ++h) many.push_back(h);
  const Case cases[] = {
      {"a run ends at the first gap", 5, 20, {5, 6, 7, 9}, 1, {{5, 8}}},
      {"a run stays below end", 5, 7, {5, 6, 7, 9}, 1, {{5, 7}}},
      {"no peers: published, not offered", 5, 20, {5, 6, 7, 9}, 0, {}},
      {"200 hours go 96 at a time", 0, 300, many, 1, {{0, 96}, {96, 192}, {192, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_ = base::CancelSource();
    seats_ = std::make_shared<FakeSeats>(clock_);
    journal_ = std::make_shared<FakeJournal>();
    duties_.seats = seats_;
    seats_->first = c.first;
    seats_->end = c.end;
    seats_->peers = c.peers;
    seats_->settle_consumes = true;
    seats_->last_settlement = clock_.UnixSeconds();  // no capture: the window is closed anyway
    // 1,000 s into hour 400: past the 300 s window, and late enough for all points used here to
    // belong to earlier hours.
    clock_.Set(base::TimePoint{std::chrono::seconds(kGenesis + 400 * kHourS + 1000)});
    for (uint64_t h : c.eligible) {
      // For 5, 6, 7, 9 the journal ends up with points 5 to 10. Hours 8 and 10 are recorded but
      // not eligible, so the break after 7 comes from the ledger's answer and not from a missing
      // point.
      seats_->eligible.insert(h);
      journal_->points.insert(h);
      journal_->points.insert(h + 1);  // complete
    }
    configure(kPair);
    // Clears the line of the case before, so the wait below can only be met by this run.
    launchStatus(*svc_, "");
    start(maintainGap);
    ASSERT_TRUE(eventually([&] { return !line().empty(); }));
    for (size_t i = 0; i < c.pages.size(); ++i) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(seats_->mu);
        return seats_->pages.size() > i;
      }));
      // The clock stays put after the last expected page. In the first case another tick would
      // find hour 9 still eligible and offer [9, 10) as well.
      if (i + 1 < c.pages.size()) clock_.Advance(10s);
    }
    stop();
    EXPECT_EQ(seats_->pages, c.pages);
    for (const Call& call : seats_->of("gap")) {
      EXPECT_LE(call.limit, 40s);
      EXPECT_GT(call.limit, 38s);
    }
    EXPECT_TRUE(journal_->captures.empty());
    EXPECT_TRUE(line().starts_with("Checking hours without certified activity · ")) << line();
  }
}

TEST_F(Duties, GapStatusLines) {
  configure(kPair);
  // The journal cannot be read: said, and tried again on the next tick.
  journal_opens_ = false;
  // 10 s into hour 10. The last settlement is left at 0, so the ledger counts as quiet and a
  // capture is due once the journal opens.
  clock_.Set(base::TimePoint{std::chrono::seconds(kGenesis + 10 * kHourS + 10)});
  start(maintainGap);
  ASSERT_TRUE(eventually([&] { return opens_ >= 1; }));
  advance(clock_, 10);
  ASSERT_TRUE(eventually([&] { return opens_ >= 2; }));
  EXPECT_EQ(line(), "Unable to read the local gap journal. Preserve its backup.");
  journal_opens_ = true;

  // In the window with no settlement for a minute: a capture, then the word.
  advance(clock_, 10);
  ASSERT_TRUE(eventually([&] { return journal_->Has(10); }));
  ASSERT_TRUE(eventually(
      [&] { return line() == "UTC checkpoint recorded. Waiting for a complete hour."; }));

  // A failed capture is retried 20 s later, in the same window only.
  journal_->failCaptures(base::Fail(base::Error("tor")));
  // 200 s into hour 11, so 100 s of the window are left for retries.
  clock_.Set(base::TimePoint{std::chrono::seconds(kGenesis + 11 * kHourS + 200)});
  ASSERT_TRUE(eventually(
      [&] { return line() == "UTC checkpoint unavailable. Waiting for the next attempt."; }));
  const size_t tried = journal_->captured();
  advance(clock_, 10);  // 10 s on: too soon
  EXPECT_EQ(journal_->captured(), tried);
  advance(clock_, 10);  // 20 s on
  ASSERT_TRUE(eventually([&] { return journal_->captured() == tried + 1; }));
  // Counted from the failure at 200 s, retries can fall at 220, 240, 260 and 280 s; at 300 s the
  // window is closed. That allows at most four more than tried, and the 40 s after it must add
  // none.
  advance(clock_, 80);  // past the window: retried every 20 s until it closed
  const size_t in_window = journal_->captured();
  EXPECT_LE(in_window, tried + 4);
  advance(clock_, 40);
  EXPECT_EQ(journal_->captured(), in_window);
  stop();
  EXPECT_TRUE(messages().empty());
}

TEST_F(Duties, AVaultNotReadyTakesNoCheckpoint) {
  configure(kPair);
  {
    std::lock_guard lk(seats_->mu);
    seats_->disk_ready = false;
  }
  clock_.Set(base::TimePoint{std::chrono::seconds(kGenesis + 10 * kHourS + 10)});
  start(maintainGap);
  ASSERT_TRUE(eventually([&] { return line() == "Cannot verify the reserved container"; }));
  EXPECT_EQ(journal_->captured(), 0u);
  {
    std::lock_guard lk(seats_->mu);
    seats_->disk_ready = true;
  }
  // The first try, 10 s into the hour, set the next one to 30 s. A vault that is ready by 20 s
  // therefore still has to wait.
  advance(clock_, 10);  // 10 s on: not yet tried again
  EXPECT_EQ(journal_->captured(), 0u);
  advance(clock_, 10);
  ASSERT_TRUE(eventually([&] { return journal_->captured() == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return line() == "UTC checkpoint recorded. Waiting for a complete hour."; }));
  stop();
}

TEST_F(Duties, ReconciledIsSaidOnceAfterTheLastProvisionalHour) {
  configure(kPair);
  seats_->first = 3;
  seats_->end = 10;
  seats_->settle_consumes = true;
  // The clock stands in an open window, so captures are ruled out by a settlement in the future:
  // the time since it is negative and never exceeds 60 s. Point 9 is missing too, so the previous
  // hour gives no reason either.
  seats_->last_settlement = kGenesis + 20 * kHourS;  // no captures
  for (uint64_t h : {3, 4}) {
    seats_->eligible.insert(h);
    journal_->points.insert(h);
    journal_->points.insert(h + 1);
  }
  start(maintainGap);
  ASSERT_TRUE(eventually([&] { return seats_->count("gap") == 1; }));
  // The first tick offered [3, 5) and moved first to 5. This next one finds no eligible hour,
  // releases the journal and announces the reconciliation.
  advance(clock_, 10);
  ASSERT_TRUE(
      eventually([&] { return line() == "Gap accounting reconciled with the certified ledger."; }));
  // Overwrites the line to make a second announcement visible during the next three ticks, while
  // the count of releases shows that cleanup went on.
  launchStatus(*svc_, "something else");
  advance(clock_, 30);
  stop();
  EXPECT_EQ(line(), "something else") << "reconciled was said again";
  EXPECT_GE(journal_->releases, 2);
}

// Two days of a quiet committee: each hour's checkpoint is taken in its
// window, and the hour before it, now complete, is offered and settled.
TEST_F(Duties, TwoSimulatedDaysOfGapAccounting) {
  configure(kPair);
  constexpr uint64_t kFirst = 10, kLast = 58;
  seats_->first = kFirst;
  seats_->all_eligible = true;
  seats_->end_follows_clock = true;
  seats_->settle_consumes = true;
  const auto pages = [&] {
    std::lock_guard lk(seats_->mu);
    return seats_->pages;
  };
  clock_.Set(base::TimePoint{std::chrono::seconds(kGenesis + kFirst * kHourS + 5)});
  start(maintainGap);
  for (uint64_t h = kFirst; h <= kLast; ++h) {
    SCOPED_TRACE(h);
    if (h > kFirst) {
      clock_.Set(base::TimePoint{std::chrono::seconds(kGenesis + h * kHourS + 5)});
    }
    ASSERT_TRUE(eventually([&] { return journal_->Has(h); }));
    // At hour h the new point completes h - 1, which the same tick offers as [h - 1, h). So there
    // is no page at hour 10, one at hour 11 and 48 at hour 58. Waiting for it keeps the clock from
    // jumping ahead of the tick.
    ASSERT_TRUE(eventually([&] { return pages().size() == h - kFirst; }));
  }
  // Hour 58 has its point but is not over, so this tick finds nothing to offer and reports the
  // earlier hours as reconciled.
  clock_.Advance(10s);
  ASSERT_TRUE(
      eventually([&] { return line() == "Gap accounting reconciled with the certified ledger."; }));
  stop();
  std::vector<std::pair<uint64_t, uint64_t>> want;
  for (uint64_t h = kFirst; h < kLast; ++h) want.emplace_back(h, h + 1);
  EXPECT_EQ(pages(), want);
  EXPECT_EQ(journal_->captured(), kLast - kFirst + 1) << "one checkpoint an hour";
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace ekv::app
