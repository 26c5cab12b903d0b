/*
 * Tests launch and gap pages from proposal to stored file, against a fake validator that records
 * its calls. LaunchTest builds chains and drives blocks through MakeLaunchBlock, Seal and
 * ApplyBlock; GapTest adds a history with quiet hours. Since the fake accepts every page unless
 * told otherwise, refusals for order, range, seats and budget come from the ledger itself. Where
 * normal blocks cannot reach a state, LedgerTestAccess puts an edited copy in force. The number of
 * recorded calls shows when the ledger reused an earlier validation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ledger/internal.hpp"
#include "ledger/testing.hpp"
#include "ledger/voter.hpp"
#include "localfs/fault_fs.hpp"
#include "policy/policy.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;
using localfs::testing::TempDir;
using policy::Hourly;

// Slots per hour, so that slot numbers below read as an hour plus an offset: 3 * kHour + 1 is the
// second slot of hour 3.
constexpr uint64_t kHour = 360;

// Pair and open launch chains whose operator is seat 1 (pair) or seat 0 (open).
Config LaunchPair() {
  Config c = Pair();
  c.ChainID = std::string(kPairPrefix) + "s1-0123456789abcdef01234567";
  return c;
}

// Off the pair network, so hours from the boundary on can never be claimed as gap hours. The
// addresses are sorted, so a seat number does not tell the wallet letter; walletOf finds it.
Config LaunchOpen() {
  Config c;
  c.ChainID = std::string(kOpenLaunchPrefix) + "0-0123456789abcdef01234567";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

// A time at which slot is the last completed one.
int64_t At(const Config& c, uint64_t slot) {
  return c.GenesisTime + static_cast<int64_t>((slot + 1) * c.SlotSeconds());
}

// Finds the test wallet letter behind an address by trying each one; '?' means that none of the
// four matches.
char walletOf(const std::string& address) {
  for (char w : {'a', 'b', 'c', 'd'}) {
    if (Addr(w) == address) return w;
  }
  return '?';
}

// A page of the right shape; its points are judged by the validator alone.
Page Hours(std::vector<uint64_t> hours, char op, std::string recipient = Addr('d')) {
  Page p;
  p.Operator = Pub(op);
  p.Recipient = std::move(recipient);
  p.Bundles = {{base::Bytes(10, 0x42)}};
  p.Start = base::Bytes(kPointBytes, 1);
  // Hours go in exactly as given, so a test can hand over repeated or descending ones and see the
  // ledger refuse them.
  for (uint64_t h : hours) p.Records.push_back({h, base::Bytes(kPointBytes, 2)});
  return p;
}

// Records every check and answers with verdict.
struct FakeValidator {
  struct Call {
    std::string journal;
    int64_t start;
    std::string op;
    uint64_t from, to;
    crypto::Hash256 digest;
  };
  std::mutex mu;
  std::vector<Call> calls;
  base::Status verdict = base::Ok();
  std::chrono::milliseconds delay{0};

  PageValidator Hook() {
    // The hook captures this, so the fake must outlive every ledger that holds the hook.
    return [this](const Page& p, std::string_view journal, int64_t start, std::string_view op,
                  uint64_t from, uint64_t to) {
      // Sleeps before taking the lock. Callers that the ledger lets through together therefore
      // overlap here instead of queueing on the fake's own mutex.
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu);
      calls.push_back({std::string(journal), start, std::string(op), from, to, p.Digest()});
      return verdict;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

class LaunchTest : public ::testing::Test {
 protected:
  // Every ledger made here shares the fixture's validator, so call counts add up across ledgers
  // within one test.
  std::unique_ptr<Ledger> New(const Config& c) { return std::move(*Ledger::New(c, v_.Hook())); }

  // Proposes, certifies and applies a launch block for page at now.
  base::Status Launch(Ledger& l, const Page& page, int64_t now) {
    // MakeLaunchBlock already runs the block on trial, so most refusals seen through this helper
    // come from the proposal and never reach ApplyBlock. The error is passed on as it is.
    auto b = l.MakeLaunchBlock(page, now);
    if (!b) return base::Fail(b.error());
    Seal(l.Config(), *b);
    return l.ApplyBlock(*b, now);
  }

  // A launch chain past its boundary at slot; pre-launch hours 0 .. slot/360 - 1.
  std::unique_ptr<Ledger> Launched(const Config& c, uint64_t slot) {
    auto l = New(c);
    const auto st = Launch(*l, Page{}, At(c, slot));
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(st) << st.error().Message();
    return l;
  }

  // Advances the chain by one block without a launch page. Tests use it to move LastSlot and to
  // decide which hours have a block. A failed ASSERT leaves only this helper, not the test that
  // called it.
  static void Ordinary(Ledger& l, uint64_t slot) {
    Block b = *l.MakeBlock(slot, {}, {});
    Seal(l.Config(), b);
    const auto st = l.ApplyBlock(b, At(l.Config(), slot));
    ASSERT_TRUE(st) << st.error().Message();
  }

  static char op(const Config& c) { return walletOf(c.LaunchOperator()); }

  FakeValidator v_;
};

TEST(LaunchJournal, MatchesTheIndependentEncoder) {
  const Config c = LaunchPair();
  ASSERT_EQ(c.ChainID, G("launch-journal-chain"));
  ASSERT_EQ(c.LaunchOperator(), G("launch-journal-operator"));
  EXPECT_EQ(LaunchJournalID(c), G("launch-journal"));
  // Another chain name with the same operator and time shares the journal.
  Config founding = c;
  // Changes one letter right after the prefix, which keeps the name a pair launch name but makes
  // it a different chain.
  founding.ChainID[kPairPrefix.size()] = 'f';
  EXPECT_EQ(LaunchJournalID(founding), G("launch-journal"));
  // Each of these fails one of the conditions for a shared journal, so the plain genesis id must
  // come back.
  for (const Config& other : {Pair(), LaunchOpen(), Devnet()}) {
    EXPECT_EQ(LaunchJournalID(other), GenesisID(other)) << other.ChainID;
  }
}

TEST_F(LaunchTest, BoundaryFixesTheLaunchHours) {
  const Config c = LaunchPair();
  auto l = New(c);
  EXPECT_EQ(l->LaunchProgress(), std::make_tuple(false, 0, 0));
  // Slots last 10 seconds here, so at second 9 slot 0 is still running and there is no completed
  // slot to place the boundary in.
  auto early = l->MakeLaunchBlock(Page{}, c.GenesisTime + 9);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrFirstSlot));
  // An ordinary block can be proposed on a fresh launch chain, but applying it before the boundary
  // is refused.
  Block plain = *l->MakeBlock(0, {}, {});
  Seal(c, plain);
  EXPECT_TRUE(l->ApplyBlock(plain, At(c, 5)).error().Is(ErrLaunchFirst));

  // Slot 719 is the last slot of hour 1, so 719 / 360 = 1 and only hour 0 lies before the launch.
  // The slot ends 720 * 10 = 7'200 seconds after genesis.
  ASSERT_TRUE(Launch(*l, Page{}, At(c, 719)));
  const State s = *l->Snapshot();
  EXPECT_EQ(s.LaunchHours, 1u);
  EXPECT_EQ(s.LastPaidHour, 1u);
  EXPECT_EQ(s.LastSlot, 719u);
  EXPECT_TRUE(s.HasBlocks);
  EXPECT_EQ(s.Minted, 0u);
  EXPECT_EQ(l->LaunchProgress(), std::make_tuple(true, 1, 0));
  EXPECT_EQ(l->LastSettlementTime().time_since_epoch().count(), c.GenesisTime + 7'200);
  EXPECT_EQ(v_.count(), 0u) << "the boundary carries nothing to validate";

  // On the pair network an hour from the boundary on is a quiet hour's claim.
  auto past = l->MakeLaunchBlock(Hours({1}, op(c)), At(c, 800));
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrNoGap)) << past.error().Message();
  const Config open = LaunchOpen();
  auto o = Launched(open, 719);
  // The same page on an open chain stays on the launch path and is refused for its hour instead.
  auto closed = o->MakeLaunchBlock(Hours({1}, op(open)), At(open, 800));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrLaunchHour)) << closed.error().Message();
  ASSERT_TRUE(Launch(*l, Hours({0}, op(c)), At(c, 800)));
  EXPECT_EQ(l->Balance(Addr('d')), Hourly(0));
  EXPECT_EQ(l->LaunchProgress(), std::make_tuple(true, 1, 1));
  EXPECT_EQ(l->Snapshot()->LastSlot, 719u) << "launch pages do not advance the slot";
}

TEST_F(LaunchTest, ProposalsMustMatchTheHeight) {
  const Config c = LaunchPair();
  auto fresh = New(c);
  auto launched = Launched(c, 719);
  Page bad_recipient = Hours({0}, op(c), "ekv1nobody");
  Page short_key = Hours({0}, op(c));
  short_key.Operator.pop_back();
  // Each case breaks one precondition of a launch proposal. The time is the same for all and late
  // enough that a completed slot exists, so the slot cannot be the cause.
  struct Case {
    const char* name;
    Ledger* l;
    Page page;
  };
  auto plain = New(Pair());
  const Case cases[] = {
      {"a page before the boundary", fresh.get(), Hours({0}, op(c))},
      {"an empty page after it", launched.get(), Page{}},
      {"a recipient that is no address", launched.get(), bad_recipient},
      {"a short operator key", launched.get(), short_key},
      {"a chain without a launch operator", plain.get(), Page{}},
  };
  for (const Case& k : cases) {
    auto b = k.l->MakeLaunchBlock(k.page, At(c, 800));
    ASSERT_FALSE(b) << k.name;
    EXPECT_TRUE(b.error().Is(ErrUnexpectedLaunch)) << k.name << ": " << b.error().Message();
  }

  // Certified blocks of the wrong kind for their height fail when applied.
  Block empty_again = *launched->MakeLaunchBlock(Hours({0}, op(c)), At(c, 800));
  empty_again.Launch = Page{};
  Seal(c, empty_again);
  EXPECT_TRUE(launched->ApplyBlock(empty_again, At(c, 800)).error().Is(ErrLaunchBoundary));
  Block early = empty_again;
  // The copy still holds the signatures made for the other contents; they are dropped before it is
  // sealed anew.
  early.Certificate.clear();
  early.Approvals.clear();
  early.Height = 1;
  // Linked to the fresh chain at height 1, the block has only its non-empty page against it: the
  // first block must carry an empty one.
  early.PreviousHash = fresh->Tip();
  early.Launch = Hours({0}, op(c));
  Seal(c, early);
  EXPECT_TRUE(fresh->ApplyBlock(early, At(c, 800)).error().Is(ErrLaunchBoundary));
}

TEST_F(LaunchTest, BoundaryFreshnessAndCompletedSlots) {
  const Config c = LaunchPair();
  auto l = New(c);
  const Block b = *l->MakeLaunchBlock(Page{}, At(c, 100));
  EXPECT_EQ(b.Slot, 100u);
  struct Case {
    int64_t now;
    bool fresh;
  };
  // At slot 112 the lag is 112 - 100 = 12, the most allowed; 113 makes it 13. At slot 99 the
  // block's slot is not over yet, and at genesis no slot has been completed at all.
  for (const Case k : {Case{At(c, 100), true}, Case{At(c, 112), true}, Case{At(c, 113), false},
                       Case{At(c, 99), false}, Case{c.GenesisTime, false}}) {
    SCOPED_TRACE(k.now - c.GenesisTime);
    const auto st = l->ValidateProposal(b, k.now);
    if (k.fresh) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrLaunchStale)) << st.error().Message();
    }
  }
  // Freshness binds proposals only; the certified block applies later too, but
  // never before its slot has ended.
  Block sealed = b;
  Seal(c, sealed);
  EXPECT_TRUE(l->ApplyBlock(sealed, At(c, 99)).error().Is(ErrLaunchSlotOpen));
  // 4'900 slots late, far beyond the freshness limit, and still applied.
  ASSERT_TRUE(l->ApplyBlock(sealed, At(c, 5'000)));
}

TEST_F(LaunchTest, VoterJudgesBoundaryFreshnessUnlessObliged) {
  const Config c = LaunchPair();
  auto l = New(c);
  TempDir dir("launch-voter");
  const auto seats = SeatWallets(c);
  auto v = std::move(*OpenVoter(dir.Path("one"), l.get(), &W(seats[1])));
  auto w = std::move(*OpenVoter(dir.Path("two"), l.get(), &W(seats[0])));
  Block b = *l->MakeLaunchBlock(Page{}, At(c, 100));
  // The voters are handed a block with the approval of every seat, so freshness is the only thing
  // left to judge.
  for (char s : seats) b.Approvals.push_back(Approve(c, b, s));
  // Collects promises from both seats for one ballot at height 1. Each call asks the voters again,
  // so the promises reflect what they have accepted by then.
  auto quorum = [&](uint64_t ballot) {
    return std::vector<Promise>{v->Prepare(1, l->Tip(), ballot)->Promise,
                                w->Prepare(1, l->Tip(), ballot)->Promise};
  };
  auto first = quorum(1'025);
  auto stale = v->Accept(b, At(c, 113), 1'025, first);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrLaunchStale)) << stale.error().Message();
  // The earlier refusal did not use up the ballot: the same promises serve again, now at a lag of
  // exactly 12 slots.
  auto fresh = v->Accept(b, At(c, 112), 1'025, first);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // Promises that name the accepted boundary oblige the next ballot to it,
  // however late that ballot comes.
  auto again = v->Accept(b, At(c, 500), 2'049, quorum(2'049));
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(LaunchTest, LaunchPagesPayAscendingHoursOnce) {
  const Config c = LaunchPair();
  // Slot 3'605 lies in hour 10, so LaunchHours becomes 10 and hour 9 is the last one a launch page
  // may pay.
  const uint64_t boundary = 10 * kHour + 5;  // hours 0 .. 9 lie before the launch
  struct Case {
    std::vector<uint64_t> hours;
    uint64_t next;  // 0: refused with want
    const base::Sentinel* want = nullptr;
  };
  // After {5, 5} has taken its first hour the next allowed one is 6, so the repeat fails just as
  // the descending 3 does. {8, 10} starts below the boundary, stays on the launch path and fails
  // at 10, while {10} alone is judged as a gap page.
  const Case cases[] = {
      {{3, 5}, 6},
      {{0, 1, 2}, 3},
      {{9}, 10},
      {{5, 5}, 0, &ErrLaunchHour},
      {{5, 3}, 0, &ErrLaunchHour},
      {{8, 10}, 0, &ErrLaunchHour},
      {{10}, 0, &ErrNoGap},  // hours from the boundary on are gap hours here
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.hours.size() << " hours from " << k.hours[0]);
    auto l = Launched(c, boundary);
    const State before = *l->Snapshot();
    const Page p = Hours(k.hours, op(c));
    const auto st = Launch(*l, p, At(c, boundary + 50));
    if (k.want != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*k.want)) << st.error().Message();
      // The failure came after some hours had passed the check, yet nothing of them shows in the
      // state.
      EXPECT_EQ(*l->Snapshot(), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    Amount sum = 0;
    for (uint64_t h : k.hours) sum += Hourly(h);
    // The boundary is block 1, so the page's payout is recorded at height 2.
    EXPECT_EQ(l->PayoutsAt(2).first, (PayoutMap{{Addr('d'), sum}}));
    EXPECT_EQ(l->Balance(Addr('d')), sum);
    const State s = *l->Snapshot();
    EXPECT_EQ(s.Minted, sum);
    EXPECT_EQ(s.Circulating, sum);
    EXPECT_EQ(s.LaunchNext, k.next);
    EXPECT_EQ(s.LaunchHours, 10u);
    EXPECT_EQ(s.GapNext, 0u);
  }

  // Hours skipped stay unpaid for good.
  auto l = Launched(c, boundary);
  ASSERT_TRUE(Launch(*l, Hours({3, 5}, op(c)), At(c, boundary + 50)));
  // LaunchNext is 6 after the first page. The fake validator accepts hour 4, so it is the ledger's
  // own order check that refuses it.
  EXPECT_TRUE(Launch(*l, Hours({4}, op(c)), At(c, boundary + 50)).error().Is(ErrLaunchHour));
  ASSERT_TRUE(Launch(*l, Hours({6, 7}, op(c)), At(c, boundary + 50)));
  EXPECT_EQ(l->LaunchProgress(), std::make_tuple(true, 10, 8));

  // Every check went to the validator with the chain's journal and bounds.
  const auto& last = v_.calls.back();
  EXPECT_EQ(last.journal, LaunchJournalID(c));
  EXPECT_EQ(last.start, c.GenesisTime);
  EXPECT_EQ(last.op, c.LaunchOperator());
  EXPECT_EQ(last.from, 6u);
  EXPECT_EQ(last.to, 10u);
  EXPECT_EQ(last.digest, Hours({6, 7}, op(c)).Digest());
}

// Puts the issuance totals right at their limits and then claims hour 0, so that one more unit
// decides the outcome.
TEST_F(LaunchTest, IssuanceStaysWithinTheSchedule) {
  const Config c = LaunchPair();
  const Amount h0 = Hourly(0);
  const Amount emission = policy::kTotalEmission;
  struct Case {
    const char* name;
    Amount minted, welcome, burned;
    bool ok;
  };
  // The first case ends exactly on the total emission and passes, the second one unit above it.
  // Welcome grants are subtracted before that comparison, so 5'000 more minted is fine if 5'000
  // was welcome money. The cap case would end at the supply cap plus one. The last two hold totals
  // that contradict each other and are refused whatever the page pays.
  const Case cases[] = {
      {"up to the total emission", emission - h0, 0, 0, true},
      {"one unit past it", emission - h0 + 1, 0, 0, false},
      {"welcome grants aside", emission - h0 + 5'000, 5'000, 0, true},
      {"past the supply cap", kSupplyCap - h0 + 1, 10'000'000'000'001, 0, false},
      {"more welcomed than minted", 10, 11, 0, false},
      {"more burned than minted", 10, 0, 11, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto l = Launched(c, 719);
    State& s = LedgerTestAccess::state(*l);
    // The reference points at the state in force, so these edits count from the next call on.
    s.Minted = k.minted;
    s.WelcomeIssued = k.welcome;
    s.Burned = k.burned;
    const auto st = Launch(*l, Hours({0}, op(c)), At(c, 800));
    if (k.ok) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(l->Snapshot()->Minted, k.minted + h0);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrLaunchBudget)) << st.error().Message();
    }
  }

  auto l = Launched(c, 719);
  // Moves the boundary past the end of the schedule, so that only the schedule can refuse hour
  // 1'314'000. The hour before it is the last one that pays.
  LedgerTestAccess::state(*l).LaunchHours = 1'314'001;
  EXPECT_TRUE(
      Launch(*l, Hours({1'313'999, 1'314'000}, op(c)), At(c, 800)).error().Is(ErrLaunchHour));
  ASSERT_TRUE(Launch(*l, Hours({1'313'999}, op(c)), At(c, 800)));
  // One hour's pay and no more: the refused page, which also named this hour, paid nothing.
  EXPECT_EQ(l->Balance(Addr('d')), Hourly(1'313'999));
}

TEST_F(LaunchTest, SuspendedAccountsAndWrongSlots) {
  const Config c = LaunchPair();
  struct Case {
    const char* name;
    std::function<void(State&, Block&)> change;
    const base::Sentinel* want;
  };
  const Case cases[] = {
      {"banned recipient", [](State& s, Block&) { s.Accounts[Addr('d')].Banned = true; },
       &ErrLaunchRecipient},
      {"banned operator", [&](State& s, Block&) { s.Accounts[c.LaunchOperator()].Banned = true; },
       &ErrLaunchParticipant},
      {"a slot other than the last", [](State&, Block& b) { ++b.Slot; }, &ErrLaunchRecipient},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto l = Launched(c, 719);
    // The block is built while everything is still in order, since a proposal for the changed
    // state would already be refused here. It also leaves the page's validation stored, so the
    // bans must be checked apart from it.
    Block b = *l->MakeLaunchBlock(Hours({0}, op(c)), At(c, 800));
    // The raised slot, 720, is already completed at this time, so it is refused for not being the
    // last slot and not for being open.
    k.change(LedgerTestAccess::state(*l), b);
    // The dry run: a banned seat could not certify the block anyway.
    const auto st = l->ValidateProposal(b, At(c, 800));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*k.want)) << st.error().Message();
  }
}

TEST_F(LaunchTest, FailedValidationRefusesTheWholeBlock) {
  const Config c = LaunchPair();
  auto l = Launched(c, 10 * kHour);
  const State before = *l->Snapshot();
  const base::Sentinel refused{"point refused"};
  // The verdict applies from the next call on, so the boundary block built above is not affected.
  v_.verdict = base::Fail(refused.With("hour 4"));
  auto b = l->MakeLaunchBlock(Hours({3, 4}, op(c)), At(c, 4'000));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(refused)) << "the validator's failure comes back unchanged";
  EXPECT_EQ(b.error().Message(), "point refused: hour 4");
  EXPECT_EQ(*l->Snapshot(), before);
  EXPECT_EQ(l->Height(), 1u);

  // A failure is not remembered: the same page is validated again.
  v_.verdict = base::Ok();
  // Counted after the refusal, so the one further call proves that the failure was not stored.
  const size_t calls = v_.count();
  ASSERT_TRUE(Launch(*l, Hours({3, 4}, op(c)), At(c, 4'000)));
  EXPECT_EQ(v_.count(), calls + 1) << "trial run and application validate once between them";

  // Without a validator pages are refused; the boundary needs none.
  auto bare = std::move(*Ledger::New(c));
  // The empty page never reaches the validator, so a ledger made without one gets past its
  // boundary and stops only at the first page with records.
  Block boundary = *bare->MakeLaunchBlock(Page{}, At(c, 3'600));
  Seal(c, boundary);
  ASSERT_TRUE(bare->ApplyBlock(boundary, At(c, 3'600)));
  auto page = bare->MakeLaunchBlock(Hours({3}, op(c)), At(c, 4'000));
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(ErrRuleMissing)) << page.error().Message();
}

TEST_F(LaunchTest, CacheIsKeyedByPageAndBounds) {
  const Config c = LaunchPair();
  auto l = Launched(c, 10 * kHour);
  const Block b = *l->MakeLaunchBlock(Hours({3, 4}, op(c)), At(c, 4'000));
  EXPECT_EQ(v_.count(), 1u);
  // Same page and same bounds as in the proposal, so the stored result answers and the count stays
  // at one.
  ASSERT_TRUE(l->ValidateProposal(b, At(c, 4'000)));
  EXPECT_EQ(v_.count(), 1u);
  // Another page pushes the entry out; the first is then validated again.
  ASSERT_TRUE(l->MakeLaunchBlock(Hours({3, 5}, op(c)), At(c, 4'000)));
  // The ledger keeps one entry only: the second page made call two, and returning to the first
  // page makes call three.
  ASSERT_TRUE(l->ValidateProposal(b, At(c, 4'000)));
  EXPECT_EQ(v_.count(), 3u);
  // The same page under other bounds is another question.
  LedgerTestAccess::state(*l).LaunchNext = 1;
  ASSERT_TRUE(l->ValidateProposal(b, At(c, 4'000)));
  LedgerTestAccess::state(*l).LaunchHours = 9;
  ASSERT_TRUE(l->ValidateProposal(b, At(c, 4'000)));
  EXPECT_EQ(v_.count(), 5u);
  EXPECT_EQ(v_.calls.back().from, 1u);
  EXPECT_EQ(v_.calls.back().to, 9u);
}

TEST_F(LaunchTest, ConcurrentTrialRunsShareOneValidation) {
  const Config c = LaunchPair();
  auto l = Launched(c, 10 * kHour);
  Block b = *l->MakeLaunchBlock(Hours({3}, op(c)), At(c, 4'000));
  v_.delay = std::chrono::milliseconds(20);
  // Hour 3 is still payable from 2 on, so all threads should succeed.
  LedgerTestAccess::state(*l).LaunchNext = 2;  // a key the cache does not hold
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += l->ValidateProposal(b, At(c, 4'000)) ? 1 : 0; });
  }
  // Destroying the jthreads joins them, so both the counter and the call count are final when read
  // below.
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  // One call from building the block and one for all eight threads: the first validates while the
  // others wait for its result.
  EXPECT_EQ(v_.count(), 2u);
}

// A pair launch chain whose blocks leave hours 4, 6 to 8 and 10 to 13 quiet:
// the boundary in hour 2, blocks in hours 3, 5 (its last slot), a welcome
// block at the first slot of hour 6, blocks in hours 9 and 14.
class GapTest : public LaunchTest {
 protected:
  void SetUp() override {
    // Slot 725 lies in hour 2, so LaunchHours is 2 and gap hours start at 3.
    l_ = Launched(c_, 2 * kHour + 5);
    Ordinary(*l_, 3 * kHour + 1);
    Ordinary(*l_, 6 * kHour - 1);
    // Slot 2'160 is the first of hour 6 and follows the block at 2'159, so the welcome block
    // counts in hour 5 and hour 6 stays quiet.
    auto [welcome, shape] = l_->MakeWelcomeBlock(6 * kHour, Addr('d'));
    ASSERT_TRUE(shape);
    Seal(c_, welcome);
    ASSERT_TRUE(l_->ApplyBlock(welcome, At(c_, 6 * kHour)));
    Ordinary(*l_, 9 * kHour + 7);
    Ordinary(*l_, 14 * kHour + 2);
  }
  base::Status Gap(std::vector<uint64_t> hours, char signer) {
    // Pays wallet c, which holds no seat here, so that gap pay does not mix with the welcome grant
    // to d. Hour 15 is later than every block of the chain.
    return Launch(*l_, Hours(std::move(hours), signer, Addr('c')), At(c_, 15 * kHour));
  }

  const Config c_ = LaunchPair();
  std::unique_ptr<Ledger> l_;
};

TEST_F(GapTest, QuietHoursAndWhoMayClaimThem) {
  // The boundary's hour 2 plus one, up to but not including hour 14, where the last block lies.
  EXPECT_EQ(l_->GapProgress(), std::make_pair(uint64_t{3}, uint64_t{14}));
  const auto seats = SeatWallets(c_);
  struct Case {
    uint64_t hour;
    bool quiet;
  };
  // Hours 3, 5, 9 and 14 hold blocks, hour 2 lies below the range, hour 20 has no later block to
  // close it, and 1'314'000 is past the schedule.
  for (const Case k : {Case{2, false}, Case{3, false}, Case{4, true}, Case{5, false}, Case{6, true},
                       Case{8, true}, Case{9, false}, Case{10, true}, Case{13, true},
                       Case{14, false}, Case{20, false}, Case{1'314'000, false}}) {
    SCOPED_TRACE(k.hour);
    EXPECT_EQ(l_->GapEligible(k.hour, Pub(seats[0])), k.quiet);
    EXPECT_EQ(l_->GapEligible(k.hour, Pub(seats[1])), k.quiet);
    EXPECT_FALSE(l_->GapEligible(k.hour, Pub('c'))) << "not seated";
  }
  // A ban counts at once, even for hours that passed before it, but only for the banned seat.
  LedgerTestAccess::state(*l_).Accounts[Addr(seats[0])].Banned = true;
  EXPECT_FALSE(l_->GapEligible(4, Pub(seats[0])));
  EXPECT_TRUE(l_->GapEligible(4, Pub(seats[1])));

  // No range before the boundary, off the pair network, or without an operator.
  EXPECT_EQ(New(c_)->GapProgress(), std::make_pair(uint64_t{0}, uint64_t{0}));
  auto open = Launched(LaunchOpen(), 2 * kHour + 5);
  Ordinary(*open, 9 * kHour);
  EXPECT_EQ(open->GapProgress(), std::make_pair(uint64_t{0}, uint64_t{0}));
  auto plain = New(Pair());
  Ordinary(*plain, 9 * kHour);
  EXPECT_EQ(plain->GapProgress(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(GapTest, PagesPayQuietHoursOnce) {
  const char seat = SeatWallets(c_)[0];
  const State before = *l_->Snapshot();
  // Starting at hour 10 is allowed although 4 and 6 to 8 are quiet as well; the claim gives those
  // up.
  ASSERT_TRUE(Gap({10, 11}, seat));
  const State s = *l_->Snapshot();
  EXPECT_EQ(s.GapNext, 12u);
  // Crediting a gap page borrows these two fields for its own range, so this checks that they were
  // put back.
  EXPECT_EQ(s.LaunchNext, before.LaunchNext);
  EXPECT_EQ(s.LaunchHours, before.LaunchHours);
  EXPECT_EQ(s.LastSlot, before.LastSlot);
  EXPECT_EQ(s.Minted, before.Minted + Hourly(10) + Hourly(11));
  EXPECT_EQ(l_->PayoutsAt(s.Height).first, (PayoutMap{{Addr('c'), Hourly(10) + Hourly(11)}}));
  const auto& call = v_.calls.back();
  EXPECT_EQ(call.journal, GenesisID(c_)) << "gap points belong to the chain's own journal";
  EXPECT_EQ(call.op, Addr(seat));
  // The validator sees the whole range open before the claim, not just the hours the page names.
  EXPECT_EQ(call.from, 3u);
  EXPECT_EQ(call.to, 14u);
  EXPECT_EQ(l_->GapProgress(), std::make_pair(uint64_t{12}, uint64_t{14}));

  struct Case {
    const char* name;
    std::vector<uint64_t> hours;
    char signer;
    const base::Sentinel* want;
  };
  // The range is now {12, 14}. In the last case both hours are quiet and inside it, so the check
  // of single hours lets them pass and the order check during crediting refuses the page.
  const Case cases[] = {
      {"claimed already", {11}, seat, &ErrGapHour},     {"below the range", {8}, seat, &ErrGapHour},
      {"at its end", {14}, seat, &ErrGapHour},          {"not seated", {12}, 'c', &ErrGapHour},
      {"out of order", {13, 12}, seat, &ErrLaunchHour},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto st = Gap(k.hours, k.signer);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*k.want)) << st.error().Message();
  }
  // The other seat may take the remaining hours. GapNext becomes 14 and meets the end of the
  // range, so the next claim finds no range at all, unlike the hour 14 case above.
  ASSERT_TRUE(Gap({12, 13}, SeatWallets(c_)[1]));
  const auto none = Gap({14}, seat);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoGap)) << none.error().Message();
}

TEST_F(GapTest, HoursWithBlocksAreNotQuiet) {
  const char seat = SeatWallets(c_)[0];
  // All three lie inside the range from 3 to 14, so it is the block in the hour that makes the
  // ledger refuse.
  for (uint64_t h : {3, 5, 9}) {
    SCOPED_TRACE(h);
    const auto st = Gap({h}, seat);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrGapHour)) << st.error().Message();
  }
  ASSERT_TRUE(Gap({6, 7, 8}, seat)) << "a welcome block at an hour's first slot leaves it quiet";
  // Hour 4 was quiet too, but with GapNext at 9 it can no longer be claimed.
  EXPECT_EQ(l_->Snapshot()->GapNext, 9u);
}

// Saves a chain with one launch page and loads it three times: with an accepting validator,
// without one and with a refusing one.
TEST_F(LaunchTest, LoadingChecksStoredPagesAgain) {
  const Config c = LaunchPair();
  TempDir dir("launch-file");
  const std::string path = dir.Path("ledger.json");
  auto l = Launched(c, 10 * kHour);
  ASSERT_TRUE(Launch(*l, Hours({3, 4}, op(c)), At(c, 4'000)));
  ASSERT_TRUE(l->Save(path));
  const size_t calls = v_.count();

  auto back = Ledger::LoadAt(path, c, At(c, 5'000), localfs::Os(), v_.Hook());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*(*back)->Snapshot(), *l->Snapshot());
  // One call for the one page with records; the boundary block adds none. The new ledger starts
  // without the stored result of the old one.
  EXPECT_EQ(v_.count(), calls + 1);

  auto blind = Ledger::LoadAt(path, c, At(c, 5'000));
  ASSERT_FALSE(blind);
  EXPECT_TRUE(blind.error().Is(ErrRuleMissing)) << blind.error().Message();
  v_.verdict = base::Fail(ErrRuleMissing.With("stand-in refusal"));
  // One refused page fails the whole load; no shortened chain comes back.
  EXPECT_FALSE(Ledger::LoadAt(path, c, At(c, 5'000), localfs::Os(), v_.Hook()));
}

}  // namespace
}  // namespace ekv::ledger
