/*
 * Checks the rotation rules at their exact limits, first on states built by hand and then through
 * a real ledger. Proven() gives four accounts that just meet the thresholds, Incoming() signs
 * consents for chosen wallets, and RotationBlock() wraps them in a block that fits the given
 * state. Tests change one condition at a time and compare the error, which also pins down the
 * order of the checks in applyRotation. The last two run handover blocks through ApplyBlock, once
 * when a rotation is due and once on a fresh ledger.
 */
#include "ledger/rotation.hpp"

#include <gtest/gtest.h>

#include "ledger/internal.hpp"
#include "ledger/testing.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

// Lies after the genesis of the networks used here, so the time check in applyRotation does not
// decide any of these cases.
constexpr int64_t kNow = 1'800'000'000;

// Derived from the wallet's key, so that two wallets have different peer IDs and a swapped one can
// be told apart.
std::string PeerOf(char w) {
  base::Bytes raw = {0, 36, 8, 1, 18, 32};
  base::Append(raw, Pub(w));
  return encoding::Base58Encode(raw);
}

// A state where c and d have proven long enough to take a seat, and the
// founders a and b still prove too.
State Proven() {
  State s;
  s.Height = 500;
  s.HasBlocks = true;
  // Together with the accounts below this sits on every limit: 60 rounds, a span of 360 slots and
  // a last proof 420 - 360 = 60 slots old. A single step in the wrong direction makes an account
  // ineligible.
  s.LastSlot = 420;
  s.Tip = Hash64('7');
  for (char w : {'a', 'b', 'c', 'd'}) {
    Account& a = s.Accounts[Addr(w)];
    a.Welcomed = true;
    a.rounds = 60;
    a.firstProof = 0;
    a.lastProof = 360;
  }
  return s;
}

// Height, parent and slot are copied from s because applyRotation compares the parent and the slot
// with that state. The block has no approvals; tests that send it through a ledger must seal it
// first.
Block RotationBlock(const Config& cfg, const State& s, Rotation r) {
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg.ChainID;
  b.Height = s.Height + 1;
  b.PreviousHash = s.Tip;
  b.Slot = s.LastSlot;
  b.Rotation = std::move(r);
  return b;
}

Rotation Incoming(const Config& cfg, const State& s, std::vector<char> who,
                  std::string remove = {}) {
  Rotation r;
  // Candidates go in by address and not in the order the caller named them. The test wallets'
  // letters need not sort the same way as their addresses.
  std::sort(who.begin(), who.end(), [](char x, char y) { return Addr(x) < Addr(y); });
  // Of the state only Tip is read, as the parent each consent is signed for. A state that holds
  // nothing but the right tip is therefore enough.
  for (char w : who) r.Candidates.push_back(NewCandidate(&W(w), s.Tip, PeerOf(w), cfg));
  r.Remove = std::move(remove);
  return r;
}

TEST(Rotation, EligibilityThresholds) {
  const Config cfg = Pair();
  struct Case {
    const char* name;
    std::function<void(State&, Account&)> change;
    bool eligible;
  };
  // The refused cases miss one condition each. Raising firstProof to 1 gives a span of 359, and
  // LastSlot 421 makes the proof at 360 one slot too old.
  const Case cases[] = {
      {"60 rounds over 360 slots, last proof 60 slots old", [](State&, Account&) {}, true},
      {"59 rounds", [](State&, Account& a) { a.rounds = 59; }, false},
      {"span 359", [](State&, Account& a) { a.firstProof = 1; }, false},
      {"last proof 61 slots old", [](State& s, Account&) { s.LastSlot = 421; }, false},
      {"last proof now", [](State& s, Account&) { s.LastSlot = 360; }, true},
      {"banned", [](State&, Account& a) { a.Banned = true; }, false},
      {"never welcomed", [](State&, Account& a) { a.Welcomed = false; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh state for each case keeps one change from leaking into the next. The callback also
    // gets the state, because the age of a proof depends on LastSlot.
    State s = Proven();
    k.change(s, s.Accounts[Addr('c')]);
    EXPECT_EQ(eligible(cfg, s, Addr('c')), k.eligible);
  }
  const State s = Proven();
  // Account a has the same history as c, so only its place in the founders' list makes the
  // difference.
  EXPECT_FALSE(eligible(cfg, s, Addr('a'))) << "a founder never comes back as a candidate";
  EXPECT_FALSE(eligible(cfg, s, "ekv1nobody"));
  EXPECT_FALSE(eligible(Keys(), s, Addr('c'))) << "no rotation on fixed committees";
  const Progress p = validatorProgress(s, Addr('c'));
  EXPECT_EQ(p.rounds, 60u);
  EXPECT_EQ(p.span, 360u);
  EXPECT_TRUE(p.recent);
}

TEST(Rotation, DueEvery360Slots) {
  const Config cfg = Pair();
  State s = Proven();
  struct Case {
    uint64_t rotation_slot, last_slot;
    bool ready;
  };
  // The last case puts the rotation slot after the last slot. Without the order check, 420 - 500
  // would wrap around in unsigned arithmetic and look like a very long wait.
  for (const Case k : {Case{0, 359, false}, Case{0, 360, true}, Case{100, 459, false},
                       Case{100, 460, true}, Case{500, 420, false}}) {
    SCOPED_TRACE(::testing::Message() << k.rotation_slot << " " << k.last_slot);
    s.rotationSlot = k.rotation_slot;
    s.LastSlot = k.last_slot;
    EXPECT_EQ(rotationReady(cfg, s), k.ready);
  }
  EXPECT_FALSE(rotationReady(Keys(), s));
}

TEST(Rotation, PairHandoverAndReplacement) {
  const Config cfg = Pair();
  const State s = Proven();
  // Building the block on the same state that judges it keeps parent and slot right, so each
  // refusal below comes from the rotation itself.
  auto apply = [&](const State& st, const Rotation& r) {
    return applyRotation(cfg, st, RotationBlock(cfg, st, r), kNow);
  };
  // The founders leave as a whole, for at least two successors.
  for (const Rotation& r : {Incoming(cfg, s, {'c'}), Incoming(cfg, s, {'c'}, Addr('a'))}) {
    // One successor is too few. Naming a founder to remove does not help, as the first handover
    // accepts no Remove at all.
    auto st = apply(s, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFirstHandover)) << st.error().Message();
  }
  const Block first = RotationBlock(cfg, s, Incoming(cfg, s, {'c', 'd'}));
  ASSERT_TRUE(first.validateShape());
  auto handed = applyRotation(cfg, s, first, kNow);
  ASSERT_TRUE(handed) << handed.error().Message();
  std::vector<std::string> want = {Addr('c'), Addr('d')};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(handed->active, want);
  EXPECT_EQ(handed->rotationHeight, s.Height + 1);
  // The handover takes over slot 420, from which the next wait of 360 slots is counted.
  EXPECT_EQ(handed->rotationSlot, s.LastSlot);
  EXPECT_EQ(handed->Tip, first.Hash());

  // Later: a still-proving member stays; one that stopped may be replaced.
  State later = *handed;
  // Moves to slot 780, when the next rotation is just due. c has proven in that very slot, while
  // d's last proof is 61 slots old and no longer recent.
  later.LastSlot += 360;
  later.Accounts[Addr('c')].lastProof = later.LastSlot;
  later.Accounts[Addr('d')].lastProof = later.LastSlot - 61;
  // d may be replaced, so the check of the incumbent passes and the refusal falls on the
  // candidate, a founder.
  auto founder = apply(later, Incoming(cfg, later, {'a'}, Addr('d')));
  ASSERT_FALSE(founder);
  EXPECT_TRUE(founder.error().Is(ErrCandidate));
  // b would be refused as well, but the incumbent is checked before any candidate, so the error
  // names c's activity.
  auto busy = apply(later, Incoming(cfg, later, {'b'}, Addr('c')));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrActiveIncumbent));

  // c still proves in time; the ban alone makes it replaceable.
  later.Accounts[Addr('c')].Banned = true;
  EXPECT_TRUE(replaceable(cfg, later, Addr('c')));
  EXPECT_TRUE(replaceable(cfg, later, Addr('d')));
  EXPECT_FALSE(replaceable(cfg, s, Addr('a'))) << "nothing is replaceable before a handover";

  State early = *handed;
  // Slot 779 is 359 slots after the handover. The phase is checked first, so b's standing as a
  // founder plays no part in the error.
  early.LastSlot += 359;
  auto not_due = apply(early, Incoming(cfg, early, {'b'}, Addr('d')));
  ASSERT_FALSE(not_due);
  EXPECT_TRUE(not_due.error().Is(ErrRotationPhase));
}

TEST(Rotation, CandidateConsentBindsEveryField) {
  const Config cfg = Pair();
  const std::string parent = Hash64('7');
  const Candidate good = NewCandidate(&W('c'), parent, PeerOf('c'), cfg, {Hash64('e')});
  ASSERT_TRUE(VerifyCandidate(good, cfg, parent));
  EXPECT_EQ(CandidateAddress(good), Addr('c'));
  Config other = cfg;
  // The genesis ID is part of the signed bytes, so a consent from one network does not verify on
  // another.
  other.GenesisTime += 3'600;
  Candidate peer = good;
  peer.PeerID = PeerOf('d');
  Candidate custody = good;
  custody.Custody = Hash64('f');
  Candidate spelled = good;
  // The altered text differs from the signed one, even though it decodes.
  spelled.PeerID = "1" + good.PeerID;  // decodes, but not its canonical text
  EXPECT_FALSE(VerifyCandidate(good, cfg, Hash64('8'))) << "another parent";
  EXPECT_FALSE(VerifyCandidate(good, other, parent)) << "another genesis";
  EXPECT_FALSE(VerifyCandidate(peer, cfg, parent)) << "another peer ID";
  EXPECT_FALSE(VerifyCandidate(custody, cfg, parent)) << "another custody digest";
  EXPECT_FALSE(VerifyCandidate(spelled, cfg, parent)) << "a second spelling of the peer ID";
  EXPECT_FALSE(VerifyCandidate(good, Keys(), parent)) << "not a rotating network";
  // More than one digest yields an empty candidate and not a signature over the first digest.
  EXPECT_EQ(NewCandidate(&W('c'), parent, PeerOf('c'), cfg, {Hash64('e'), Hash64('f')}),
            Candidate{});
  EXPECT_EQ(NewCandidate(nullptr, parent, PeerOf('c'), cfg), Candidate{});
  EXPECT_EQ(NewCandidate(&W('c'), parent, PeerOf('c'), cfg).Custody, Hash64('0'));
}

TEST(Rotation, OpenNetworkSwapsOneNamedMember) {
  Config cfg;
  cfg.ChainID = std::string(kOpenPrefix) + "rotation";
  // None of these founders is one of the test wallets, so c can be eligible here. On this kind of
  // network the committee always has four seats.
  cfg.CommitteeAddresses = {"ekv1f0", "ekv1f1", "ekv1f2", "ekv1f3"};
  State s = Proven();
  // Any height above 0 marks the first rotation as done, and from then on Remove must name
  // someone.
  s.rotationHeight = 3;
  s.active = {Addr('a'), Addr('b'), "ekv1g", "ekv1h"};
  std::sort(s.active.begin(), s.active.end());
  s.Accounts.erase(Addr('a'));  // a no longer counts as proven
  auto apply = [&](const Rotation& r) {
    return applyRotation(cfg, s, RotationBlock(cfg, s, r), kNow);
  };
  // Four members less a plus c make four again.
  auto swapped = apply(Incoming(cfg, s, {'c'}, Addr('a')));
  ASSERT_TRUE(swapped) << swapped.error().Message();
  EXPECT_EQ(swapped->active.size(), 4u);
  // d holds no seat, so nobody leaves and the count becomes five. The error is therefore about
  // size and not about the name.
  auto stranger = apply(Incoming(cfg, s, {'c'}, Addr('d')));
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(ErrRotationSize));
  auto no_remove = apply(Incoming(cfg, s, {'c'}));
  ASSERT_FALSE(no_remove);
  EXPECT_TRUE(no_remove.error().Is(ErrRotationPhase)) << "after the first rotation one swaps";
}

TEST(Rotation, HistoryJudgesHeightsByTheirOwnMembership) {
  const Config cfg = Pair();
  // Entries ascend by height, as the search in configAtParent needs. Each one applies from the
  // height after its own, which is why 5 still belongs to the founders and 9 to the first entry.
  std::vector<membership> history = {{5, {"ekv1x", "ekv1y"}, {}}, {9, {"ekv1z", "ekv1w"}, {}}};
  // A mark in the second entry only shows that banned seats are taken from the same entry as the
  // addresses.
  history[1].bannedSeats[0] = 1;
  struct Case {
    uint64_t height;
    std::vector<std::string> active;  // empty: the founders
    uint64_t banned;
  };
  for (const Case& k : {Case{1, {}, 0}, Case{5, {}, 0}, Case{6, {"ekv1x", "ekv1y"}, 0},
                        Case{9, {"ekv1x", "ekv1y"}, 0}, Case{10, {"ekv1z", "ekv1w"}, 1}}) {
    SCOPED_TRACE(k.height);
    const Config at = configAtParent(cfg, history, k.height);
    EXPECT_EQ(at.Active, k.active);
    EXPECT_EQ(at.BannedSeats[0], k.banned);
  }
  EXPECT_EQ(configAtParent(cfg, {}, 7).addresses(), cfg.CommitteeAddresses);
}

TEST(Rotation, LedgerAppliesAHandoverAndRemembersTheOldCommittee) {
  const Config cfg = Pair();
  auto l = std::move(*Ledger::New(cfg));
  Block first = *l->MakeBlock(0, {}, {});
  Seal(cfg, first);
  ASSERT_TRUE(l->ApplyBlock(first, kNow));
  // Proof histories that this build's blocks cannot reach yet.
  State& s = LedgerTestAccess::state(*l);
  // Only accounts and last slot are replaced. Height and tip stay those of the real ledger, so the
  // next block still links to the one applied above.
  const State proven = Proven();
  s.Accounts = proven.Accounts;
  s.LastSlot = proven.LastSlot;
  EXPECT_TRUE(l->RotationReady());
  EXPECT_TRUE(l->EligibleValidator(Addr('c')));

  // The consents must name the ledger's own tip and not the one in Proven().
  State at;
  at.Tip = l->Tip();
  auto made = l->MakeRotationBlock(Incoming(cfg, at, {'c', 'd'}), kNow);
  ASSERT_TRUE(made) << made.error().Message();
  Block b = *made;
  // Sealed with the founders' configuration, because the outgoing committee decides the block that
  // replaces it.
  Seal(cfg, b);
  ASSERT_TRUE(l->ApplyBlock(b, kNow));
  std::vector<std::string> want = {Addr('c'), Addr('d')};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(l->Config().addresses(), want);
  EXPECT_EQ(ActiveAddresses(l->Config()), want);
  EXPECT_FALSE(l->Config().CommitteeIndex(Pub('a')).second) << "the founders left";
  EXPECT_TRUE(l->Config().CommitteeIndex(Pub('c')).second);
  // The handover is block 2. It is judged by the founders, and only block 3 is judged by the
  // successors.
  EXPECT_EQ(l->configAtParentLocked(2).addresses(), cfg.CommitteeAddresses);
  EXPECT_EQ(l->configAtParentLocked(3).addresses(), want);
  // rotationSlot now equals the last slot, so no slot of the wait has passed yet.
  EXPECT_FALSE(l->RotationReady()) << "the next one waits 360 slots";
}

TEST(Rotation, LedgerJudgesRotationBlocks) {
  const Config cfg = Pair();
  auto l = std::move(*Ledger::New(cfg));
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg.ChainID;
  b.Height = 1;
  b.PreviousHash = l->Tip();
  // Holds just the tip, which is all that Incoming() reads to sign the consents.
  State s;
  s.Tip = l->Tip();
  b.Rotation = Incoming(cfg, s, {'c', 'd'});
  // Properly sealed, so that missing approvals are not the reason for the refusal. On a fresh
  // ledger no slots have passed since the start, which makes the rotation come too early.
  Seal(cfg, b);
  auto st = l->ApplyBlock(b, kNow);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRotationPhase)) << st.error().Message();
  // Building and applying share applyRotation, so the same record must fail with the same error on
  // both paths.
  auto made = l->MakeRotationBlock(*b.Rotation, kNow);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(ErrRotationPhase));
  EXPECT_FALSE(l->RotationReady());
  EXPECT_FALSE(l->EligibleValidator(Addr('c')));
  EXPECT_EQ(ActiveAddresses(l->Config()), cfg.CommitteeAddresses);
}

}  // namespace
}  // namespace ekv::ledger
