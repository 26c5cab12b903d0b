/*
 * Tests the price vote on a real ledger with a fake chain in place of the network. Voting fills in
 * a service by hand as if its node were running, with blocks applied up to slot 11; a test opens
 * the window by applying slot 12 and then votes through the service. FakeChain's list shows what
 * was sent, and the queue's prior shows what was saved.
 */
#include "app/payments/governance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/payments/payments.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"

namespace ekv::app {
namespace {

namespace lt = ledger::testing;
constexpr int64_t kNow = 1'800'000'000;
constexpr uint64_t kGB = 1'000'000'000;
constexpr uint64_t kWindow = 12;  // a lab chain's first window: slots 12-14

class FakeChain final : public PaymentChain {
 public:
  base::Task<base::Status> Sync(chainnet::CallContext) override { co_return base::Ok(); }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext,
                                               ledger::Transaction tx) override {
    // Noted before the away check, so a failed attempt counts too: the retry test expects the same
    // ID twice.
    submitted.push_back(tx.ID());
    if (away) co_return base::Fail(base::Error::FromErrno(ECONNREFUSED, "dial authority"));
    co_return tx.ID();
  }
  bool away = false;
  std::vector<std::string> submitted;
};

// Wallet a, one of two proven hosts on a lab chain whose first voting window
// opens at slot 12, as a running node holds it.
struct Voting {
  base::IoThreads io;  // outlives the node
  localfs::testing::TempDir dir{"ekv-vote"};
  base::FakeClock clock = base::FakeClock::AtUnix(kNow);
  ledger::Config cfg = [] {
    ledger::Config c = lt::Keys();
    c.ChainID = "ekv-lab-votes";
    c.EconomyVersion = 2;
    return c;
  }();
  std::shared_ptr<ledger::Ledger> l{std::move(*ledger::Ledger::New(cfg))};
  std::unique_ptr<Service> svc;
  std::shared_ptr<WalletPayments> payments;
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<p2p::Node> node;

  Voting() {
    ServiceOptions o;
    o.clock = &clock;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    LocalConfig local;
    local.network.ledger = cfg;
    local.network.genesis_id = ledger::GenesisID(cfg);
    svc->setConfig(local);
    std::vector<ledger::HostWeight> hosts = {{lt::Addr('a'), 10 * kGB}, {lt::Addr('b'), 10 * kGB}};
    std::ranges::sort(hosts, {}, &ledger::HostWeight::Address);
    // Both hosts appear in each of these three blocks, ahead of the window. Slot 12 is left to the
    // tests, so that one of them can vote while no window is open.
    for (uint64_t slot : {9, 10, 11}) apply(slot, {}, hosts);

    auto q = loadWalletQueue(*svc, lt::W('a'), cfg);
    EXPECT_TRUE(q) << q.error().Message();
    payments = *q;
    // Set before the first vote, so that syncs and submissions go to the fake.
    payments->chain = chain;
    auto made =
        run(p2p::Node::New({}, p2p::testing::loopback(cfg.ChainID, ledger::GenesisID(cfg))));
    EXPECT_TRUE(made) << made.error().Message();
    node = *made;
    std::lock_guard lk(svc->mu_);
    // The aliasing constructor with an empty owner gives a pointer that does not own the wallet,
    // so nothing is deleted when the service lets go of it.
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &lt::W('a'));
    svc->ledger_ = l;
    svc->payments_ = payments;
    svc->node_ = node;
    svc->ctx_ = base::Context::Background();
  }
  ~Voting() {
    {
      // The service gives up the node and the payments first, and the lock is released before
      // Close runs. Close needs the threads of io, which is declared first and so destroyed last.
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
      svc->payments_.reset();
    }
    (void)run(node->Close());
  }

  template <class T>
  T run(base::Task<T> t) {
    // Blocks the caller until the task has ended on io's threads, and is therefore meant for the
    // test's own thread, not for one of those.
    return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
  }
  // Returns void because the ASSERT macros need it; a failed one ends this call only, not the test
  // that made it.
  void apply(uint64_t slot, std::vector<ledger::Transaction> txs,
             std::vector<ledger::HostWeight> hosts = {}) {
    auto b = l->MakeBlock(slot, txs, hosts);
    ASSERT_TRUE(b) << b.error().Message();
    lt::Seal(cfg, *b);
    ASSERT_TRUE(l->ApplyBlock(*b, kNow)) << "block at slot " << slot;
  }
  base::Result<std::string> vote(std::string price, uint64_t window = kWindow) {
    return run(VoteStoragePrice(*svc, base::Context::Background(), std::move(price), window));
  }
  WalletQueue queue() {
    // Copied under the lock, so a test can look at the queue or change its copy without touching
    // the live one.
    std::lock_guard lk(svc->mu_);
    return payments->queue;
  }
  bool logged(std::string_view line) {
    const std::vector<std::string> lines = svc->logLines();
    // The end of the line is compared because the log puts text of its own in front.
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(line); });
  }
};

void ExpectRefused(const base::Result<std::string>& got, const base::Sentinel& want) {
  ASSERT_FALSE(got) << "expected " << want.Text();
  EXPECT_TRUE(got.error().Is(want)) << got.error().Message();
}

TEST(PriceVote, RefusedBeforeAnythingIsSignedOrSent) {
  Voting t;
  // The next window while none is open.
  ExpectRefused(t.vote("0.55"), ErrVoteClosed);
  // With the window open, the cases below can fail only for their own price or window number.
  t.apply(kWindow, {});
  struct Case {
    std::string price;
    uint64_t window;
    const base::Sentinel& want;
  };
  // The bad prices all name the open window, so the price alone is at fault; the third has nine
  // decimals where eight are allowed. Windows 6 and 18 carry a good price but do not match the
  // open start slot, 12.
  const Case cases[] = {
      {"0", kWindow, ErrVotePrice},
      {"0.00000000", kWindow, ErrVotePrice},
      {"0.000000001", kWindow, ErrVotePrice},
      {"-1", kWindow, ErrVotePrice},
      {"0.55", 6, ErrVoteClosed},   // a closed window
      {"0.55", 18, ErrVoteClosed},  // the next one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price + " for window " + std::to_string(c.window));
    ExpectRefused(t.vote(c.price, c.window), c.want);
  }
  EXPECT_TRUE(t.chain->submitted.empty());
  EXPECT_FALSE(t.queue().Prior);
}

TEST(PriceVote, WaitsForAnEarlierPayment) {
  Voting t;
  t.apply(kWindow, {});
  WalletQueue q = t.queue();
  // An unconfirmed transfer with the next nonce, put in the very place the vote would take.
  q.Prior =
      *ledger::NewTransfer(&lt::W('a'), lt::Addr('d'), 1, t.l->Nonce(lt::Addr('a')) + 1, t.cfg);
  {
    // The save is made with spend held, as a signer does it. The lambda takes its values as
    // parameters and captures nothing: parameters live in the coroutine's frame, while captures
    // would go with the temporary lambda.
    base::Status saved = t.run([](Service& s, WalletQueue q) -> base::Task<base::Status> {
      EKV_CO_CHECK(co_await s.spend_.Lock({}));
      Held spend(s.spend_);
      co_return saveWalletQueue(s, std::move(q));
    }(*t.svc, q));
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  ExpectRefused(t.vote("0.55"), ErrEarlierPayment);
  EXPECT_TRUE(t.chain->submitted.empty());
}

TEST(PriceVote, SavedBeforeItIsSentAndKeptWhenTheAuthorityIsAway) {
  Voting t;
  t.apply(kWindow, {});
  t.chain->away = true;
  base::Result<std::string> id = t.vote("0.55");
  ASSERT_TRUE(id) << id.error().Message();
  // The vote answered an ID although its one submission failed.
  EXPECT_EQ(t.chain->submitted, std::vector<std::string>{*id});
  EXPECT_TRUE(t.logged(std::string(kVoteRetryPrefix) + *id));
  const WalletQueue q = t.queue();
  ASSERT_TRUE(q.Prior);
  EXPECT_EQ(q.Prior->ID(), *id);
  // The window covers slots 12 to 14, so its end is the first slot after it: 12 + 3 = 15.
  EXPECT_EQ(q.VoteEnd, 15u);

  // The queue sends the same vote once the authority is back.
  t.chain->away = false;
  ASSERT_TRUE(t.run(advanceWalletQueue(*t.svc, base::Context::Background(), "")));
  EXPECT_EQ(t.chain->submitted, (std::vector<std::string>{*id, *id}));

  // Unconfirmed, the saved vote holds the next nonce; confirmed, the view
  // refuses a second one in the window.
  ExpectRefused(t.vote("0.56"), ErrEarlierPayment);
  // Slot 13 is still inside the window, so the refusal that follows comes from the vote already
  // counted and not from a closed window.
  t.apply(kWindow + 1, {*q.Prior});
  EXPECT_TRUE(t.l->PriceGovernance(lt::Addr('a')).Voted);
  ExpectRefused(t.vote("0.56"), ErrVoteClosed);
  // Still the two sends of the first vote: neither refused vote reached the chain.
  EXPECT_EQ(t.chain->submitted.size(), 2u);
}

TEST(PriceVote, AnswersWhileATransferHoldsTheOperationLock) {
  Voting t;
  t.apply(kWindow, {});
  ASSERT_TRUE(t.run(t.svc->op_.LockShared({})));
  Held upload(t.svc->op_, Held::kShared);
  // The time limit turns a wait for the operation lock into a failed test instead of a hang,
  // should either call ask for it exclusively.
  const base::Context soon = base::WithTimeout(std::chrono::seconds(5));
  auto view = t.run(GetPriceGovernance(*t.svc, soon));
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->Status, "Open");
  EXPECT_EQ(view->WindowStartSlot, kWindow);
  auto id = t.run(VoteStoragePrice(*t.svc, soon, "0.55", kWindow));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(t.logged(kVoteRetryPrefix));
}

}  // namespace
}  // namespace ekv::app
