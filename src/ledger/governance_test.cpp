/*
 * Exercises storage-price voting from single functions up to a running ledger. The first tests
 * give the window, eligibility, tally and band code hand-made state, mostly on a short schedule
 * with first window 12, period 6 and three open slots. The ledger test then applies sealed blocks
 * in slot order, and its steps cannot be rearranged because each builds on the nonces, votes and
 * window left by earlier blocks. It ends by saving, reloading and comparing the state.
 */
#include "ledger/governance.hpp"

#include <gtest/gtest.h>

#include "ledger/internal.hpp"
#include "ledger/terms.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kGB;
using testing::kLater;

// ASSERT_FALSE returns from this helper alone, so the calling test goes on. The match is by
// sentinel, not by message text.
void ExpectFailure(const base::Status& st, const base::Sentinel& want) {
  ASSERT_FALSE(st) << "expected " << want.Text();
  EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
}

// The lab chain ID together with economy 2 selects the short schedule; economy 1 keeps the regular
// one.
Config Accelerated(uint8_t economy = 2) {
  Config c = Keys();
  c.ChainID = "ekv-lab-votes";
  c.EconomyVersion = economy;
  return c;
}

TEST(PriceWindows, ScheduleByFamily) {
  const votingSchedule fast = schedule(Accelerated());
  const std::pair<uint64_t, std::pair<uint64_t, bool>> slots[] = {
      {0, {12, false}},  {11, {12, false}}, {12, {12, true}}, {14, {12, true}},
      {15, {18, false}}, {17, {18, false}}, {18, {18, true}}, {21, {24, false}},
  };
  for (const auto& [slot, want] : slots) EXPECT_EQ(fast.window(slot), want) << slot;

  const votingSchedule pair = schedule(Pair());
  // At 10 s a slot, 31,536,000 slots are 315,360,000 s, or ten years of 365 days, which is the
  // SecondsRemaining expected below from a ledger still at slot 0.
  EXPECT_EQ(pair.firstWindow, 31'536'000u);
  EXPECT_EQ(pair.period, 15'768'000u);
  EXPECT_EQ(pair.openSlots, 259'200u);
  EXPECT_EQ(pair.lookback, 259'200u);
  EXPECT_EQ(pair.minProofs, 24u);
  EXPECT_EQ(pair.minVoters, 100u);
  auto l = std::move(*Ledger::New(Pair()));
  const PriceGovernance v = l->PriceGovernance(Addr('a'));
  EXPECT_EQ(v.Status, "Locked");
  EXPECT_EQ(v.SecondsRemaining, 315'360'000u);
  EXPECT_FALSE(v.Accelerated);
  // The view travels with camelCase keys, in order.
  const std::string text = *json::Encode(v);
  // rfind with position 0 is a prefix check. The two empty prices are zeros passed through
  // priceText.
  EXPECT_EQ(text.rfind(R"({"currentPrice":"0.50000000","proposedPrice":"","previousPrice":"",)"
                       R"("previousWindowStartSlot":0,)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("minPrice":"0.37500000","maxPrice":"0.62500000","activationSlot":)"),
            std::string::npos);

  // Economy 1 on a lab chain keeps the regular schedule, hourly slots of 10 s.
  const votingSchedule one = schedule(Accelerated(1));
  EXPECT_EQ(one.firstWindow, 87'600u * 360);
  auto l1 = std::move(*Ledger::New(Accelerated(1)));
  EXPECT_TRUE(l1->PriceGovernance("").Accelerated);
}

TEST(PriceWindows, EligibilityFromProofsBeforeTheWindow) {
  const votingSchedule s = schedule(Accelerated());
  std::vector<std::unique_ptr<Block>> blocks;
  auto add = [&](uint64_t slot, std::vector<HostWeight> hosts, bool welcome = false) {
    auto b = std::make_unique<Block>();
    b->Slot = slot;
    b->VerifiedHosts = std::move(hosts);
    if (welcome) b->WelcomeAddress = Addr('d');
    blocks.push_back(std::move(b));
  };
  add(3, {{"x", 1'000'000}, {"y", 1'000'000}});  // stops the walk
  add(7, {{"y", 2'048}});                        // 12 - 7 > 4
  add(8, {{"x", 2'048}, {"z", 1'023}, {"y", 4'096}});
  add(10, {{"x", 2'048}, {"z", 1'023}});
  add(10, {{"y", 4'096}}, true);  // welcome blocks never count
  add(12, {{"x", 1'000'000}});    // inside the window
  // Walking back from 12, x gets 2 + 2 from slots 10 and 8, y has a single proof there, z stays
  // under 1,024 bytes, and slot 7 ends the walk.
  EXPECT_EQ(eligibleWeights(blocks, 12, s), (Weights{{"x", 4}}));
}

TEST(PriceWindows, TallyAndApproval) {
  const votingSchedule s = schedule(Accelerated());
  // Makes a state in the middle of window 12, with Rate left at 0 so that the default rate is in
  // force.
  auto open = [](Weights w, std::map<std::string, Amount> votes) {
    priceState p;
    p.Window = 12;
    p.Weights = std::make_shared<const Weights>(std::move(w));
    p.Votes = std::move(votes);
    return p;
  };
  // The lower weighted median.
  EXPECT_EQ(tally(open({{"a", 3}, {"b", 1}}, {{"a", 60'000'000}, {"b", 40'000'000}})),
            (std::pair<Amount, uint64_t>{60'000'000, 10'000}));
  // A voted weight of 2 makes half 1, which the cheaper vote reaches by itself.
  EXPECT_EQ(tally(open({{"a", 1}, {"b", 1}}, {{"a", 60'000'000}, {"b", 40'000'000}})).first,
            40'000'000u);
  EXPECT_EQ(tally(open({{"a", 1}}, {})), (std::pair<Amount, uint64_t>{0, 0}));

  struct Case {
    const char* name;
    Weights weights;
    size_t voters;
    uint64_t min_voters;
    bool approved;
  };
  // The first two differ by one unit of weight in 10,000: 5,000 basis points pass, 4,999 do not.
  // The cases with empty weights get theirs from the loop below.
  const Case cases[] = {
      {"exactly half", {{"v0", 2'500}, {"v1", 2'500}, {"z", 5'000}}, 2, 2, true},
      {"one basis point short", {{"v0", 2'500}, {"v1", 2'499}, {"z", 5'001}}, 2, 2, false},
      {"one voter is never enough", {{"v0", 9'000}, {"z", 1'000}}, 1, 1, false},
      {"99 of at least 100", {}, 99, 100, false},
      {"100 of at least 100", {}, 100, 100, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Weights w = k.weights;
    std::map<std::string, Amount> votes;
    for (size_t i = 0; i < k.voters; ++i) {
      const std::string who = std::string("v").append(std::to_string(i));
      // try_emplace keeps a weight given in the table and adds 1 for a voter without one. z does
      // not vote, so its weight counts toward the total but not the voted share.
      w.try_emplace(who, 1);
      votes[who] = 40'000'000 + i;
    }
    priceState p = open(w, votes);
    // Taken before advance, which clears the votes and weights.
    const auto [proposed, bps] = tally(p);
    votingSchedule sk = s;
    sk.minVoters = k.min_voters;
    // Slot 15 is the first after window 12. It is locked, so no new window opens and the empty
    // block list is not read.
    advance(p, sk, 15, {});
    EXPECT_EQ(p.Window, 0u);
    EXPECT_FALSE(p.Weights);
    EXPECT_EQ(p.LastClosed, 12u);
    EXPECT_EQ(p.PreviousRate, kDefaultStorageRate);
    EXPECT_EQ(p.PreviousVoters, k.voters);
    EXPECT_EQ(p.PreviousEligibleHosts, w.size());
    EXPECT_EQ(p.PreviousParticipationBps, bps);
    EXPECT_EQ(p.PreviousProposedPrice, proposed);
    EXPECT_EQ(p.Result, k.approved ? kApproved : kQuorumNotReached);
    EXPECT_EQ(p.Rate, k.approved ? proposed : 0u);
  }

  // A window with no block in it is recorded as missed on the next block.
  priceState p;
  advance(p, s, 13, {});
  EXPECT_EQ(p.Window, 12u);
  // Closes 12, records 18 as missed and opens 24 in one call.
  advance(p, s, 25, {});
  EXPECT_EQ(p.LastClosed, 18u);
  EXPECT_EQ(p.Result, kQuorumNotReached);
  EXPECT_EQ(p.PreviousVoters, 0u);
  EXPECT_EQ(p.Window, 24u);

  // The band, capped at the highest rate.
  EXPECT_EQ(voteBounds(priceState{}), (std::pair<Amount, Amount>{37'500'000, 62'500'000}));
  priceState top;
  top.Rate = kMaxStorageRate;
  EXPECT_EQ(voteBounds(top).second, kMaxStorageRate);
}

// Votes travel in blocks: eligibility, one vote per wallet, the band and the
// window; the result takes effect with the first block after the window.
TEST(PriceWindows, VotesInBlocksChangeTheRate) {
  const Config cfg = Accelerated();
  auto l = std::move(*Ledger::New(cfg));
  // Votes are judged by ApplyBlock; MakeBlock is expected to build a block even around one that
  // will be refused.
  auto apply = [&](uint64_t slot, std::vector<Transaction> txs, std::vector<HostWeight> hosts) {
    Block b = *l->MakeBlock(slot, txs, hosts);
    Seal(cfg, b);
    return l->ApplyBlock(b, kLater);
  };
  std::vector<HostWeight> hosts = {{Addr('a'), 10 * kGB}, {Addr('b'), 10 * kGB}};
  std::sort(hosts.begin(), hosts.end(), [](auto& x, auto& y) { return x.Address < y.Address; });
  // Slots 9 to 11 lie within the lookback of 4 before window 12 and give both wallets equal
  // weight.
  for (uint64_t slot : {9, 10, 11}) ASSERT_TRUE(apply(slot, {}, hosts));
  auto vote = [&](char w, Amount price, uint64_t window = 12) {
    // The nonce is read when the vote is built, so a wallet's next vote has to be made after its
    // last one is applied.
    auto t = NewPriceVote(cfg, &W(w), price, window, l->Nonce(Addr(w)) + 1);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Transaction{};
  };
  EXPECT_TRUE(l->PriceWindowTransitionDue(12));
  EXPECT_FALSE(l->PriceWindowTransitionDue(11));
  ExpectFailure(l->CheckVoteForSlot(vote('a', 55'000'000), 12), ErrVoteWindow);  // not opened yet
  ASSERT_TRUE(apply(12, {}, {}));
  EXPECT_EQ(l->ActiveVoteWindow(), 12u);
  EXPECT_TRUE(l->CheckVoteForSlot(vote('a', 55'000'000), 13));
  ExpectFailure(l->CheckVoteForSlot(vote('a', 55'000'000), 15), ErrVoteWindow);

  // The nonces read here stay right through the loop, since no refused block may move them. The
  // two band prices are one unit outside the limits.
  const std::pair<Transaction, const base::Sentinel*> refused[] = {
      {vote('c', 55'000'000), &ErrVoteIneligible},
      {vote('a', 62'500'001), &ErrVoteBand},
      {vote('a', 37'499'999), &ErrVoteBand},
      {vote('a', 55'000'000, 6), &ErrVoteWindow},
  };
  for (const auto& [t, want] : refused) {
    SCOPED_TRACE(want->Text());
    ExpectFailure(apply(12, {t}, {}), *want);
  }
  // Slot 12 again: a block may share the slot of the one before it.
  ASSERT_TRUE(apply(12, {vote('a', 55'000'000)}, {}));
  ExpectFailure(apply(13, {vote('a', 56'000'000)}, {}), ErrVoteRepeated);
  ASSERT_TRUE(apply(13, {vote('b', 60'000'000)}, {}));

  PriceGovernance v = l->PriceGovernance(Addr('a'));
  EXPECT_EQ(v.Status, "Open");
  EXPECT_TRUE(v.Eligible);
  EXPECT_TRUE(v.Voted);
  EXPECT_FALSE(l->PriceGovernance(Addr('c')).Eligible);
  EXPECT_EQ(v.Voters, 2u);
  EXPECT_EQ(v.EligibleHosts, 2u);
  EXPECT_EQ(v.ParticipationBps, 10'000u);
  // The weights are equal, so the lower of the two voted prices is the median.
  EXPECT_EQ(v.ProposedPrice, "0.55000000");
  EXPECT_EQ(v.WindowEndSlot, 15u);
  EXPECT_EQ(v.SecondsRemaining, cfg.SlotSeconds() * 2);

  // A payment for slot 15 must already pay the new rate; quotes keep the old
  // one until a block of that slot is in.
  const uint64_t bytes = 2 * kGB;
  auto pay = [&](Amount amount) {
    auto t = NewStoragePaymentForTerm(cfg, &W('a'), amount, l->Nonce(Addr('a')) + 1, Hash64('e'),
                                      {{Addr('c'), 1}}, bytes, false);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Transaction{};
  };
  EXPECT_EQ(*l->StoragePriceForTerm(bytes, false), 1'000'000u);
  // Slot 15 lies past the window, so the voted rate of 55,000,000 is already expected and the
  // price goes from 1,000,000 to 1,100,000. Slot 14 is still inside and keeps the old price.
  EXPECT_TRUE(l->CheckStorageRateForSlot(pay(1'100'000), 15));
  ExpectFailure(l->CheckStorageRateForSlot(pay(1'000'000), 15), ErrPriceChanged);
  EXPECT_TRUE(l->CheckStorageRateForSlot(pay(1'000'000), 14));
  // The checks above only looked ahead; the window in the state is still open.
  EXPECT_EQ(l->ActiveVoteWindow(), 12u);
  ExpectFailure(apply(15, {pay(1'000'000)}, {}), ErrPriceChanged);
  ASSERT_TRUE(apply(15, {pay(1'100'000)}, {}));
  EXPECT_EQ(l->StorageUnitRate(), 55'000'000u);
  EXPECT_EQ(*l->StoragePrice(bytes), 1'100'000u);
  EXPECT_EQ(*l->MonthlyStoragePrice(bytes), 1'100'000u);
  v = l->PriceGovernance(Addr('a'));
  EXPECT_EQ(v.Result, kApproved);
  EXPECT_EQ(v.PreviousPrice, "0.50000000");
  EXPECT_EQ(v.CurrentPrice, "0.55000000");
  EXPECT_EQ(v.Status, "Locked");
  // The votes were dropped at the close, and the flag is not set while locked.
  EXPECT_FALSE(v.Voted);
  EXPECT_EQ(v.WindowStartSlot, 18u);

  // Replaying the file rebuilds the same price state.
  localfs::testing::TempDir dir("ledger-votes");
  ASSERT_TRUE(l->Save(dir.Path("ledger.json")));
  auto back = Ledger::LoadAt(dir.Path("ledger.json"), cfg, kLater);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*(*back)->Snapshot(), *l->Snapshot());
  EXPECT_EQ((*back)->PriceGovernance(Addr('a')), v);
}

TEST(PriceWindows, SlotDates) {
  const Config dev = Devnet();
  EXPECT_EQ(voteSlotDate(dev, 0), "2023-11-14T23:00:00Z");
  EXPECT_EQ(voteSlotDate(dev, 69'917'304), "9999-12-31T23:00:00Z");
  // One more hourly slot would end at the start of year 10000, which four digits cannot hold.
  // UINT64_MAX is stopped earlier, by the overflow bound.
  EXPECT_EQ(voteSlotDate(dev, 69'917'305), "");
  EXPECT_EQ(voteSlotDate(dev, UINT64_MAX), "");
}

}  // namespace
}  // namespace ekv::ledger
