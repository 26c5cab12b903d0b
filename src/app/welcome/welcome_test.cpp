/*
 * Tests the background activation and the user's claim against a scripted chain. Svc fills in the
 * fields of a service by hand, so that it counts as running without a real start, and hands
 * FakeChain to the code through WelcomeParts. Waits run on a fake clock that the test moves, while
 * the coroutines run on real threads; the tests therefore poll for a state before they change the
 * next thing. The last tests cover the claim's use of op_ and its end with the node's context.
 */
#include "app/welcome/welcome.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

const wallet::Wallet& owner() { return ledger::testing::W('a'); }

// Polls in real time, up to 2,000 times 5 ms or about 10 s, and looks once more at the end.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A fake clock that counts its readers, so that a test moves it only once a
// wait has read its start.
class CountingClock final : public base::Clock {
 public:
  // Const in the interface, so the counter has to be mutable. Reads made directly through inner
  // are not counted, which lets the test look at or move the time without disturbing the count.
  base::TimePoint Now() const override {
    ++reads;
    return inner.Now();
  }
  base::FakeClock inner = base::FakeClock::AtUnix(1'800'000'000);
  mutable std::atomic<int64_t> reads{0};
};

// The ledger's answers and the chain service's requests, scripted.
class FakeChain final : public WelcomeChain {
 public:
  explicit FakeChain(const base::Clock& clock) : clock_(clock) {}

  base::Task<base::Status> RequestWelcome(chainnet::CallContext ctx, std::string) override {
    base::Status answer = base::Ok();
    {
      std::lock_guard lk(mu);
      // Recorded for refused requests too, so the distances between entries are the waits.
      times.push_back(clock_.Now());
      if (failures > 0) {
        --failures;
        answer = base::Fail("welcome request refused by the committee");
      } else {
        // With grants false the request is accepted but the ledger goes on showing no grant.
        account.Welcomed = grants;
      }
    }
    // The lock is already released here, so the test can count requests while this one hangs. The
    // answer of hold replaces the one worked out above.
    if (hold) {
      auto wait = hold(ctx.ctx);
      co_return co_await std::move(wait);
    }
    co_return answer;
  }
  std::pair<ledger::Account, ledger::Totals> WalletTotals(const std::string&) override {
    std::lock_guard lk(mu);
    return {account, totals};
  }
  size_t requests() {
    std::lock_guard lk(mu);
    return times.size();
  }

  std::mutex mu;
  int failures = 0;
  bool grants = true;  // an accepted request shows in the ledger
  ledger::Account account;
  ledger::Totals totals;
  std::vector<base::TimePoint> times;
  base::Task<base::Status> (*hold)(base::Context) = nullptr;  // set before any request

 private:
  // Held by reference, so the clock must outlive the chain.
  const base::Clock& clock_;
};

// A running service of wallet a whose welcome goes to the fake chain.
struct Svc {
  // Declared first and so destroyed last: the threads are still there while the destructor closes
  // the node and the service goes away.
  base::IoThreads io;
  localfs::testing::TempDir dir{"ekv-welcome"};
  CountingClock clock;
  std::unique_ptr<Service> svc;
  // Uses the inner clock, so that its time stamps do not count as reads by a wait.
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>(clock.inner);
  WelcomeParts parts{.chain = chain, .recheck = 1ms};
  std::shared_ptr<p2p::Node> node;
  base::CancelSource node_ctx;

  explicit Svc(ledger::Config network = ledger::testing::Devnet()) {
    ServiceOptions o;
    o.clock = &clock;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    auto made = support::RunOn(
        io,
        p2p::Node::New({}, p2p::testing::loopback(network.ChainID, ledger::GenesisID(network))));
    // Fatal assertions return from their function and cannot be used in a constructor, so the
    // failure is added by hand and svc is left without a node.
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    node = *made;
    std::lock_guard lk(svc->mu_);
    // Moved only here, after the node was made from the same configuration.
    svc->cfg_.network.ledger = std::move(network);
    // Points at the wallet without owning it: the owner is an empty pointer, so nothing is deleted
    // at the end.
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner());
    // The claim builds its time limit on this context, so cancelling node_ctx acts like the node's
    // end.
    svc->ctx_ = node_ctx.Get();
    svc->node_ = node;
  }
  ~Svc() {
    // Cancels first, so that coroutines still waiting can finish. Then the service's reference is
    // dropped under its lock, and the node is closed last.
    node_ctx.Cancel();
    {
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
    }
    if (node) (void)support::RunOn(io, node->Close());
  }
  std::future<void> activate() {
    return asio::co_spawn(io.Executor(), activateWallet(*svc, node_ctx.Get(), &parts),
                          asio::use_future);
  }
  base::Result<std::string> claim() {
    // Blocks until the claim has ended. Tests that must act in the meantime spawn it themselves.
    return support::RunOn(io, ClaimWelcomeBonus(*svc, {}, &parts));
  }
};

TEST(ActivateWallet, FailuresWaitTwoFourEightSixteenThenThirtySecondsAndLogOnce) {
  Svc s;
  // Six refusals make six waits, and the seventh request is accepted.
  s.chain->failures = 6;
  std::future<void> done = s.activate();
  const std::chrono::seconds waits[] = {2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t k = 1; k <= std::size(waits); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(eventually([&] { return s.chain->requests() == k; }));
    // The wait has read its start once the clock has been read twice more.
    const int64_t reads = s.clock.reads.load();
    // waitOn reads the clock once to fix its end and again on each recheck. Moving the time before
    // the end is fixed would push the end out as well, and the request would come too late.
    ASSERT_TRUE(eventually([&] { return s.clock.reads.load() >= reads + 3; }));
    const std::chrono::seconds d = waits[k - 1];
    // Stops one second short and sleeps 30 ms of real time, enough for many rechecks of 1 ms, to
    // show that no request comes early. The last second then releases it.
    s.clock.inner.Advance(d - 1s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(s.chain->requests(), k) << "asked again before " << d.count() << " s";
    s.clock.inner.Advance(1s);
  }
  ASSERT_TRUE(eventually([&] { return s.chain->requests() == std::size(waits) + 1; }));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "an accepted request ends it";
  {
    std::lock_guard lk(s.chain->mu);
    for (size_t k = 0; k < std::size(waits); ++k) {
      // Exact equality holds because the fake clock stands still between the two advances.
      EXPECT_EQ(s.chain->times[k + 1] - s.chain->times[k], waits[k]) << k;
    }
  }
  const std::vector<std::string> logs = s.svc->logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].substr(10),
            "Wallet activation is pending. This node will retry automatically.");
}

// The pool holds 10,000,000,000,000 and a grant is 100,000,000. With half a grant left the task
// ends without asking; with exactly one left it asks once, since the comparison is strict.
TEST(ActivateWallet, EndsWithoutARequestWhenGrantedOrThePoolCannotPay) {
  const struct {
    const char* what;
    bool welcomed;
    ledger::Amount issued;
    size_t requests;
  } cases[] = {
      {"already welcomed", true, 0, 0},
      {"50,000,000 left for a grant of 100,000,000", false, 10'000'000'000'000 - 50'000'000, 0},
      {"exactly one grant left", false, 10'000'000'000'000 - 100'000'000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Svc s;
    s.chain->account.Welcomed = c.welcomed;
    s.chain->totals.WelcomeIssued = c.issued;
    std::future<void> done = s.activate();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(s.chain->requests(), c.requests);
    EXPECT_TRUE(s.svc->logLines().empty());
  }
}

// The development configuration with another name and economy version, the two inputs that the
// cases below vary to get a grant of one or ten coins.
ledger::Config chain(std::string id, int64_t economy) {
  ledger::Config g = ledger::testing::Devnet();
  g.ChainID = std::move(id);
  g.EconomyVersion = economy;
  return g;
}

TEST(ClaimWelcomeBonus, AnswersByTheNetworksGrant) {
  const struct {
    const char* what;
    ledger::Config network;
    int failures;
    bool grants;
    const char* want;  // the text, or the failure's
  } cases[] = {
      {"public v2 lab chain: 1 coin", chain("ekv-lab-public-v2-test", 3), 0, true,
       "1 EKV welcome bonus confirmed for this wallet."},
      {"other lab chain: 10 coins", chain("ekv-lab-test", 2), 0, true,
       "10 experimental EKV confirmed for this wallet."},
      {"lab chain of economy 1", chain("ekv-lab-test", 1), 0, true,
       "1 EKV welcome bonus confirmed for this wallet."},
      {"development chain", ledger::testing::Devnet(), 0, true,
       "1 EKV welcome bonus confirmed for this wallet."},
      {"not in the local ledger yet", ledger::testing::Devnet(), 0, false,
       "grant not confirmed yet; retry after synchronization"},
      {"refused", ledger::testing::Devnet(), 1, true, "welcome request refused by the committee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Svc s(c.network);
    s.chain->failures = c.failures;
    s.chain->grants = c.grants;
    base::Result<std::string> got = s.claim();
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
    // One request even when it is refused: the claim reports the failure and leaves retrying to
    // the user.
    EXPECT_EQ(s.chain->requests(), 1u);
    EXPECT_TRUE(s.svc->logLines().empty());
  }

  // An already welcomed wallet still asks, and is answered at once.
  Svc s;
  s.chain->account.Welcomed = true;
  base::Result<std::string> got = s.claim();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "1 EKV welcome bonus confirmed for this wallet.");
  EXPECT_EQ(s.chain->requests(), 1u);

  // Without a running node.
  {
    std::lock_guard lk(s.svc->mu_);
    // Wallet, context and fake chain are all still set, so the error has to come from the check
    // for a running node and not from a missing part.
    s.svc->node_.reset();
  }
  got = s.claim();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotRunning));
}

// An hour-long transfer: op shared until released.
base::Task<void> transferring(Service& s, base::Context until, std::atomic<bool>* holding) {
  const base::Context forever;
  // Waits under a context that never ends, so the lock is certain to be held afterwards.
  auto take = s.op_.LockShared(forever);
  (void)co_await std::move(take);
  Held op(s.op_, Held::kShared);
  // Set only once the lock is held, so the test cannot start its claim too soon.
  holding->store(true);
  // Keeps op shared until the test cancels; Held gives it back on return.
  co_await base::AsyncWaitDone(until, base::kAsTuple);
}

TEST(ClaimWelcomeBonus, DoesNotWaitForATransferButForAStartOrStop) {
  Svc s;
  base::CancelSource upload;
  std::atomic<bool> holding{false};
  auto up = asio::co_spawn(s.io.Executor(), transferring(*s.svc, upload.Get(), &holding),
                           asio::use_future);
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto claim =
      asio::co_spawn(s.io.Executor(), ClaimWelcomeBonus(*s.svc, {}, &s.parts), asio::use_future);
  // The transfer still holds op shared at this point, so finishing proves that two shared holders
  // do not exclude each other.
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready) << "waited behind the upload";
  base::Result<std::string> got = claim.get();
  EXPECT_TRUE(got) << got.error().Message();
  upload.Cancel();
  ASSERT_EQ(up.wait_for(10s), std::future_status::ready);

  // A lifecycle change holding op keeps the claim out until it ends.
  ASSERT_TRUE(s.svc->op_.TryLock());
  auto later =
      asio::co_spawn(s.io.Executor(), ClaimWelcomeBonus(*s.svc, {}, &s.parts), asio::use_future);
  // Shows that the claim is still waiting. The unchanged count of one request, from the first
  // claim, shows that it waits at the lock, before it asks the chain.
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(s.chain->requests(), 1u);
  s.svc->op_.Unlock();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_EQ(s.chain->requests(), 2u);
}

base::Task<base::Status> silent(base::Context ctx) {
  // Never answers by itself: it fails once its context ends, as a peer that stays silent would.
  co_await base::AsyncWaitDone(ctx, base::kAsTuple);
  co_return base::Fail("request ended");
}

TEST(ClaimWelcomeBonus, ARequestThatDoesNotAnswerEndsWithTheNodeContext) {
  Svc s;
  s.chain->hold = silent;
  auto claim =
      asio::co_spawn(s.io.Executor(), ClaimWelcomeBonus(*s.svc, {}, &s.parts), asio::use_future);
  // Makes sure that the request is under way, so that the cancel below hits a waiting request and
  // not an earlier step.
  ASSERT_TRUE(eventually([&] { return s.chain->requests() == 1; }));
  EXPECT_EQ(claim.wait_for(50ms), std::future_status::timeout);
  s.node_ctx.Cancel();
  // The claim was given an empty context and its own limit is 45 s, so an end within 10 s has to
  // come from the node's context.
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(claim.get());
}

}  // namespace
}  // namespace ekv::app
