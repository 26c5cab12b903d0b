/*
 * Covers welcome grants, the reward schedule and the hourly close. Tests of whole blocks go
 * through a small wrapper that builds, seals and applies them on a real ledger, while the pool
 * limit and the hourly close are driven directly on a hand-filled State, where amounts near the
 * cap are easy to set up.
 */
#include <gtest/gtest.h>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kGB;
using testing::kLater;

struct Net {
  explicit Net(Config c) : cfg(std::move(c)), l(std::move(*Ledger::New(cfg))) {}
  base::Status Welcome(uint64_t slot, char who, int64_t now = kLater) {
    auto [b, shape] = l->MakeWelcomeBlock(slot, Addr(who));
    // A block with a bad shape is reported before sealing, so Seal sees only well-formed ones.
    if (!shape) return shape;
    Seal(cfg, b);
    return l->ApplyBlock(b, now);
  }
  base::Status Proof(uint64_t slot) {
    Block b = *l->MakeBlock(slot, {}, {{Addr('c'), 10 * kGB}});
    Seal(cfg, b);
    return l->ApplyBlock(b, kLater);
  }
  // Must stay declared before l: members initialize in declaration order, and the ledger is built
  // from this copy after c has been moved from.
  Config cfg;
  std::unique_ptr<Ledger> l;
};

void expectEmissionFailure(const base::Status& st, const base::Sentinel& want) {
  ASSERT_FALSE(st) << "expected " << want.Text();
  EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
}

TEST(WelcomeGrant, OncePerWalletAtTheNextSlot) {
  for (const Config& cfg : {Devnet(), Pair()}) {
    SCOPED_TRACE(cfg.ChainID);
    Net n(cfg);
    EXPECT_EQ(n.l->NextWelcomeSlot(), 0u);
    expectEmissionFailure(n.Welcome(1, 'b'), ErrWelcomeSlot);
    ASSERT_TRUE(n.Welcome(0, 'b'));
    // A welcome block does not advance the slot.
    EXPECT_EQ(n.l->NextWelcomeSlot(), 0u);
    ASSERT_TRUE(n.Welcome(0, 'd'));
    expectEmissionFailure(n.Welcome(0, 'b'), ErrWelcomed);
    const Amount g = cfg.WelcomeGrant();
    EXPECT_EQ(n.l->Balance(Addr('b')), g);
    EXPECT_TRUE(n.l->WelcomeClaimed(Addr('b')));
    EXPECT_FALSE(n.l->WelcomeClaimed(Addr('c')));
    const Totals t = n.l->Totals();
    EXPECT_EQ(t.Height, 2u);
    EXPECT_EQ(t.WelcomeIssued, 2 * g);
    EXPECT_EQ(t.Minted, 2 * g);
    EXPECT_EQ(t.Circulating, 2 * g);
    EXPECT_TRUE(n.l->PayoutsAt(1).first.empty());
    EXPECT_FALSE(n.l->RewardStatus().HasBlocks);

    // Slot 0 is still open for the proof because the two welcome blocks did not use it up. Once
    // the proof lands, the next welcome slot becomes 1.
    ASSERT_TRUE(n.Proof(0));
    EXPECT_TRUE(n.l->HasVerifiedContribution(Addr('c')));
    EXPECT_FALSE(n.l->HasVerifiedContribution(Addr('b')));
    expectEmissionFailure(n.Welcome(0, 'c'), ErrWelcomeSlot);
    EXPECT_EQ(n.l->NextWelcomeSlot(), 1u);
    ASSERT_TRUE(n.Welcome(1, 'c'));
    EXPECT_EQ(n.l->RewardStatus(), (RewardStatus{0, true, cfg.IsCommittee()}));
  }
  // On economy 3 no grant comes before the network starts.
  Net early(Pair());
  expectEmissionFailure(early.Welcome(0, 'b', early.cfg.GenesisTime - 1), ErrActivationEarly);
  // The builder reports a shape it cannot carry.
  auto [bad, shape] = early.l->MakeWelcomeBlock(0, "ekv1nope");
  EXPECT_FALSE(shape);
  EXPECT_EQ(bad.WelcomeAddress, "ekv1nope");
}

TEST(WelcomeGrant, PoolBoundary) {
  const Config cfg = Devnet();
  const Amount g = cfg.WelcomeGrant();
  ASSERT_EQ(g, 100'000'000u);
  struct Case {
    Amount issued;
    Amount minted;
    bool granted;
  };
  // The first case fills the pool exactly: 9'999'900'000'000 + 100'000'000 = 10'000'000'000'000.
  // One unit more is refused, and so is a state claiming more welcome coins issued than minted.
  for (const Case k :
       {Case{9'999'900'000'000, 9'999'900'000'000, true},
        Case{9'999'900'000'001, 9'999'900'000'001, false}, Case{0, 0, true}, Case{5, 4, false}}) {
    SCOPED_TRACE(k.issued);
    State s;
    s.WelcomeIssued = k.issued;
    s.Minted = k.minted;
    Block b = PlainBlock(cfg.ChainID);
    b.WelcomeAddress = Addr('b');
    auto st = applyWelcome(cfg, s, b);
    if (!k.granted) {
      expectEmissionFailure(st, ErrWelcomeExhausted);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(s.WelcomeIssued, k.issued + g);
    EXPECT_EQ(s.Accounts.at(Addr('b')).Balance, g);
  }
}

TEST(RewardStatus, ProofSlotsStillDue) {
  Net n(Pair());
  for (uint64_t s : {0ull, 5ull, 1'000'000'000ull}) EXPECT_TRUE(n.l->RewardDue(s));
  Block plain = *n.l->MakeBlock(4, {}, {});
  Seal(n.cfg, plain);
  ASSERT_TRUE(n.l->ApplyBlock(plain, kLater));
  // The plain block moved LastSlot to 4 without settling a proof, so slot 4 is still due while
  // slot 3 has passed.
  EXPECT_TRUE(n.l->RewardDue(4));
  EXPECT_FALSE(n.l->RewardDue(3));
  ASSERT_TRUE(n.Proof(4));
  EXPECT_FALSE(n.l->RewardDue(4));
  EXPECT_TRUE(n.l->RewardDue(5));
}

TEST(HourClose, AccruedRewardsMoveAtOnce) {
  // Several hosts accrue; one close pays each, and the supply cap holds.
  State s;
  s.Accounts[Addr('a')].Accrued = 7;
  s.Accounts[Addr('b')].Accrued = 0;
  s.Accounts[Addr('c')].Accrued = 5;
  PayoutMap m;
  ASSERT_TRUE(closeHour(s, 2, m));
  EXPECT_EQ(s.Minted, 12u);
  EXPECT_EQ(s.LastPaidHour, 2u);
  // The account with nothing accrued gets no payout entry; the other two add up to 7 + 5 = 12
  // minted.
  EXPECT_EQ(m, (PayoutMap{{Addr('a'), 7}, {Addr('c'), 5}}));
  s.Accounts[Addr('a')].Accrued = 9;
  ASSERT_TRUE(closeHour(s, 2, m));  // that hour is paid already
  EXPECT_EQ(s.Accounts[Addr('a')].Accrued, 9u);
  // Room for 8 is left and 9 has accrued. Hour 3 is used because a repeat of hour 2 would return
  // early without reaching the cap check.
  s.Minted = kSupplyCap - 8;
  expectEmissionFailure(closeHour(s, 3, m), ErrAmountOverflow);
}

}  // namespace
}  // namespace ekv::ledger
