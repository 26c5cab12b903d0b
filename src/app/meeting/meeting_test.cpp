/*
 * Runs participantRendezvous against a Service, a fake clock and scripted participants, and checks
 * when participants are started, which tasks run beside them, what is logged and how a stop
 * behaves. The fixture's MeetingPoint callbacks record starts and tasks under mu_ and hold the
 * tasks open until their context ends. The tests steer from their own thread: they set the
 * switches, call start(), end a participant with KillTor, move the clock and poll for the outcome.
 * Switches such as fail_starts_ and a replaced svc_ must be in place before start(). Two tests at
 * the end check meshTorDirectory and removeParticipantRuns on temporary folders.
 */
#include "app/meeting/meeting.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/service/service.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "support/eventually.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) { return support::Eventually(done, 20s, 1ms); }

// A participant whose tor the test ends.
class ScriptedParticipant final : public MeetingParticipant {
 public:
  explicit ScriptedParticipant(std::string host) : host_(std::move(host)) {}
  const std::string& Hostname() const override { return host_; }
  // Suspends until tor_ is cancelled. Both KillTor, called by the test, and Close, called by the
  // rendezvous, cancel it, so a waiter here ends on either.
  base::Task<void> Done() override {
    (void)co_await base::AsyncWaitDone(tor_.Get(), base::kAsTuple);
  }
  base::Task<void> Close() override {
    closed = true;
    tor_.Cancel();
    co_return;
  }
  std::shared_ptr<p2p::WalletOnionBridges> Bridges() override { return nullptr; }
  base::Task<bool> ProbeOwnService(base::Context) override { co_return true; }
  void KillTor() { tor_.Cancel(); }
  // Atomic because an io_ thread sets it in Close while the test thread reads it.
  std::atomic<bool> closed{false};

 private:
  const std::string host_;
  base::CancelSource tor_;
};

class Meeting : public ::testing::Test {
 protected:
  Meeting() {
    ServiceOptions options;
    options.clock = &clock_;
    svc_ = std::make_unique<Service>(dir_.path(), std::move(options));
    point_.target = [this]() -> base::Result<std::string> {
      if (!has_target_) return base::Fail(base::Error("the meeting point is disabled"));
      return std::string("127.0.0.1:4001");
    };
    // These callbacks are plain lambdas that return the task of a member coroutine. The coroutine
    // frames therefore hold the fixture pointer and their own arguments, not a reference to a
    // lambda's captures.
    point_.start = [this](base::Context, std::string folder, std::string target)
        -> base::Task<base::Result<std::shared_ptr<MeetingParticipant>>> {
      return startOne(std::move(folder), std::move(target));
    };
    point_.exchange = [this](base::Context ctx, std::string host,
                             std::shared_ptr<p2p::WalletOnionBridges>) {
      return task("exchange " + host, ctx);
    };
    point_.monitor = [this](base::Context ctx, std::shared_ptr<MeetingParticipant> p) {
      return untilEnd("monitor " + p->Hostname(), ctx);
    };
    point_.start_and_rewards = [this](base::Context ctx, std::shared_ptr<MeetingParticipant> p) {
      return untilEnd("rewards " + p->Hostname(), ctx);
    };
    // The waits are measured on the fake clock, so a short recheck in real time lets a test see
    // the effect of Advance within milliseconds.
    point_.recheck = 1ms;
  }
  ~Meeting() override { stop(); }

  base::Task<base::Result<std::shared_ptr<MeetingParticipant>>> startOne(std::string folder,
                                                                         std::string target) {
    std::lock_guard lk(mu_);
    EXPECT_EQ(folder, dir_.path());
    EXPECT_EQ(target, "127.0.0.1:4001");
    // Recorded before the failure switch is looked at, so starts() counts failed attempts too.
    starts_.push_back(clock_.UnixSeconds());
    // Every task of the run before has ended by now.
    EXPECT_EQ(running_, 0) << "a task outlived its run";
    if (fail_starts_ > 0) {
      --fail_starts_;
      co_return base::Fail(base::Error("tor did not start"));
    }
    // The host number is the number of attempts so far, while participants_ holds the successful
    // ones. After two failed starts the first participant is "host3" at index 0.
    auto p = std::make_shared<ScriptedParticipant>("host" + std::to_string(starts_.size()));
    participants_.push_back(p);
    co_return std::shared_ptr<MeetingParticipant>(p);
  }
  base::Task<base::Status> task(std::string name, base::Context ctx) {
    co_await untilEnd(std::move(name), ctx);
    co_return base::Ok();
  }
  // Stands in for a long task: counts itself as running, records its name, then sleeps until ctx
  // ends. startOne expects running_ to be 0, which proves that the rendezvous waited for these
  // tasks before it began another run.
  base::Task<void> untilEnd(std::string name, base::Context ctx) {
    {
      // The lock's scope closes before the co_await. With two io_ threads the coroutine may resume
      // on another thread, and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lk(mu_);
      ++running_;
      seen_.push_back(name);
    }
    (void)co_await base::AsyncWaitDone(ctx, base::kAsTuple);
    std::lock_guard lk(mu_);
    --running_;
  }

  void start() {
    done_ = asio::co_spawn(io_.Executor(), participantRendezvous(*svc_, cancel_.Get(), point_),
                           asio::use_future);
  }
  // May be called twice: get() leaves done_ invalid, so the destructor's call after a test's own
  // stop() just cancels again. The wait is bounded so that a rendezvous that hangs fails the test
  // instead of blocking it, and get() rethrows an exception that escaped the coroutine.
  void stop() {
    cancel_.Cancel();
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
      done_.get();
    }
  }
  size_t starts() {
    std::lock_guard lk(mu_);
    return starts_.size();
  }
  std::shared_ptr<ScriptedParticipant> participant(size_t i) {
    std::lock_guard lk(mu_);
    return participants_.at(i);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Drops the first ten characters of each log line, the part ahead of the message text. A
    // shorter line would make substr throw.
    for (const std::string& line : svc_->logLines()) out.push_back(line.substr(10));
    return out;
  }
  // The tasks the runs began, in no order.
  std::multiset<std::string> seen() {
    std::lock_guard lk(mu_);
    return {seen_.begin(), seen_.end()};
  }

  // Order matters here, as members are destroyed in reverse: clock_ outlives svc_, which holds its
  // address, and io_ goes before the records, mutex and service that its coroutines use.
  localfs::testing::TempDir dir_{"ekv-meeting"};
  base::FakeClock clock_ = base::FakeClock::AtUnix(1'700'000'000);
  std::unique_ptr<Service> svc_;
  MeetingPoint point_;
  std::atomic<bool> has_target_{true};
  std::mutex mu_;
  std::vector<int64_t> starts_;
  std::vector<std::shared_ptr<ScriptedParticipant>> participants_;
  std::vector<std::string> seen_;
  int running_ = 0;
  int fail_starts_ = 0;
  base::IoThreads io_{2};
  base::CancelSource cancel_;
  std::future<void> done_;
};

TEST_F(Meeting, ANodeWithoutATargetSaysSoOnceAndEnds) {
  has_target_ = false;
  start();
  ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
  // Four times the 15 s retry delay, so a retry left pending would have fallen due. The
  // participant count must still be 0 and the line must not repeat.
  clock_.Advance(60s);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(messages(), std::vector<std::string>{"Wallet meeting point unavailable."});
}

TEST_F(Meeting, ATorThatEndsIsStartedAgain15sLater) {
  const int64_t t0 = clock_.UnixSeconds();
  start();
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  // The exchange runs with the participant's own host, the monitor beside
  // it; no test-kit signer, so no test start.
  EXPECT_EQ(seen(), (std::multiset<std::string>{"monitor host1", "exchange host1"}));
  EXPECT_TRUE(messages().empty());

  participant(0)->KillTor();
  ASSERT_TRUE(eventually([&] { return messages().size() == 1; }));
  EXPECT_EQ(messages()[0], "Wallet meeting point interrupted. Retrying through Tor.");
  EXPECT_TRUE(participant(0)->closed);
  clock_.Advance(14s);
  // The clock stands at 14 s of 15. The real pause gives the rendezvous many rechecks in which a
  // start that came too early would show up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(starts(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(eventually([&] { return starts() == 2; }));
  ASSERT_TRUE(eventually([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen(), (std::multiset<std::string>{"monitor host1", "exchange host1", "monitor host2",
                                                "exchange host2"}));
  {
    // Both times come from the fake clock, so the gap is exactly 15 s however long the test really
    // took.
    std::lock_guard lk(mu_);
    EXPECT_EQ(starts_, (std::vector<int64_t>{t0, t0 + 15}));
  }
  stop();
  EXPECT_TRUE(participant(1)->closed);
  EXPECT_EQ(messages().size(), 1u) << "the stop logged a line";
}

TEST_F(Meeting, AParticipantThatCannotStartIsTriedAgain15sLater) {
  fail_starts_ = 2;
  start();
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(eventually([&] { return messages().size() == n; })) << n;
    EXPECT_EQ(messages().back(), "Wallet meeting point interrupted. Retrying through Tor.");
    // The log line can be seen before the rendezvous has settled into its wait. The pause lets it
    // get there before the clock jumps; a wait counted from after the jump would need 15 s more
    // than the loop grants.
    std::this_thread::sleep_for(5ms);
    clock_.Advance(15s);
    // Attempts 1 and 2 fail and each logs one line; attempt 3 succeeds. So n lines are followed by
    // attempt n + 1, and the two tasks seen below belong to the third.
    ASSERT_TRUE(eventually([&] { return starts() == n + 1; })) << n;
  }
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  stop();
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(Meeting, AStopDuringTheWaitReturnsAtOnceWithoutALine) {
  start();
  ASSERT_TRUE(eventually([&] { return starts() == 1 && seen().size() == 2; }));
  participant(0)->KillTor();
  ASSERT_TRUE(eventually([&] { return messages().size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  cancel_.Cancel();
  ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
  // Measured in real time, since the fake clock stands still here. The retry delay never runs out,
  // so the cancel alone must end the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  done_.get();
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(starts(), 1u);
}

// The test start and solo rewards run beside the exchange only with a
// test-kit signer on a network with a test starter.
TEST_F(Meeting, TheTestStartRunsOnlyForATestKitOnAStarterNetwork) {
  base::Result<wallet::Wallet> made = wallet::Wallet::Generate();
  ASSERT_TRUE(made);
  // Replaced before start(), which binds the coroutine to *svc_ by reference.
  svc_ = std::make_unique<Service>(
      dir_.path(),
      ServiceOptions{.clock = &clock_,
                     .test_kit_signer = std::make_shared<const wallet::Wallet>(std::move(*made))});
  LocalConfig cfg;
  cfg.network.transport = "tor-mesh";
  cfg.network.ledger.ChainID = "ekv-lab-public-v2-mesh";
  cfg.network.ledger.CommitteeAddresses = {"ekv1seat0", "ekv1seat1"};
  cfg.network.ledger.TestStarter = "ekv1seat0";
  svc_->setConfig(std::move(cfg));
  start();
  ASSERT_TRUE(eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(),
            (std::multiset<std::string>{"monitor host1", "exchange host1", "rewards host1"}));
  stop();
  // running_ is guarded by mu_. It must be 0 once stop() has returned, since the rendezvous may
  // not finish ahead of its three tasks.
  std::lock_guard lk(mu_);
  EXPECT_EQ(running_, 0) << "a task outlived the run";
}

TEST(MeshTorDirectory, TheTestStartersOwnFolderOnlyForItsSigner) {
  base::Result<wallet::Wallet> made = wallet::Wallet::Generate();
  ASSERT_TRUE(made);
  auto signer = std::make_shared<const wallet::Wallet>(std::move(*made));
  // The own folder needs a signer whose address equals the configured starter. The first case has
  // the right address but no signer, and the third has a signer but another address, so each
  // condition is tested alone.
  const struct {
    const char* name;
    std::shared_ptr<const wallet::Wallet> signer;
    std::string starter;
    bool own;
  } cases[] = {
      {"no signer", nullptr, signer->Address(), false},
      {"the starter's signer", signer, signer->Address(), true},
      {"another signer", signer, "ekv1someoneelse", false},
      {"no starter", signer, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    localfs::testing::TempDir dir("ekv-meeting");
    Service s(dir.path(), ServiceOptions{.test_kit_signer = c.signer});
    LocalConfig cfg;
    cfg.network.ledger.ChainID = "ekv-lab-public-v2-mesh";
    cfg.network.ledger.TestStarter = c.starter;
    s.setConfig(std::move(cfg));
    EXPECT_EQ(meshTorDirectory(s), c.own ? dir.Path("test-starter") : dir.path());
  }
}

TEST(ParticipantRuns, OnlyTheRunFoldersGo) {
  localfs::testing::TempDir dir("ekv-meeting");
  const std::filesystem::path tor = std::filesystem::path(dir.path()) / "tor-participant";
  // One run folder has content and the other is empty, so removal has to be recursive. "keys" is a
  // directory too and must stay, which shows that the name decides and not the file type.
  std::filesystem::create_directories(tor / "session-ABC" / "data");
  std::filesystem::create_directories(tor / "session-DEF");
  std::filesystem::create_directories(tor / "keys");
  { std::ofstream(tor / "torrc") << "x"; }
  removeParticipantRuns(dir.path());
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tor)) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"keys", "torrc"}));
  removeParticipantRuns(dir.Path("missing"));  // nothing there: nothing to do
}

}  // namespace
}  // namespace ekv::app
