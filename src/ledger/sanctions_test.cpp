/*
 * Exercises the path from a signer's two conflicting votes to a ban on a real two-seat chain. The
 * fixture commits one block, then has the seat-0 wallet vote for a rival block, which yields valid
 * evidence. Tests alter that evidence field by field to see it refused, or turn it into a penalty
 * block, seal and apply it, and check what the ledger then refuses. Order matters within the ban
 * test, since its later checks rely on the penalty having been applied.
 */
#include "ledger/sanctions.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

constexpr int64_t kSanctionsNow = 1'800'000'000;

// Each member number has its own record in the golden file, so an encoding error that touches just
// one of the two values still shows.
TEST(PenaltyDigest, MatchesTheIndependentEncoderOnBothMemberForms) {
  for (uint16_t member : {254, 255}) {
    SCOPED_TRACE(member);
    Penalty p{2,
              member,
              Hex(Pub('b')),
              1'025,
              std::string(128, 'a'),
              std::string(64, 'b'),
              std::string(128, 'c')};
    EXPECT_EQ(p.digest(), G(base::Sprintf("penalty-digest-%u", member)));
  }
}

// A pair chain with one committed block whose seat-0 signer also signed a
// second block at the same height, parent and ballot.
struct Equivocation {
  // Seal votes in seat order, so Certificate[0] belongs to the first wallet SeatWallets returns.
  // That lets the original signature be lifted from the committed block while the second one is
  // made afresh by the same wallet.
  Equivocation() : cfg(Pair()), l(std::move(*Ledger::New(cfg))) {
    committed = *l->MakeBlock(0, {}, {});
    Seal(cfg, committed);
    EXPECT_TRUE(l->ApplyBlock(committed, kSanctionsNow));
    offender = SeatWallets(cfg)[0];
    Block other = committed;
    other.Certificate.clear();
    // The slot is what sets the rival apart; height and parent stay equal, as a conflict needs.
    other.Slot = 1;
    const uint64_t ballot = cfg.ballotStride();
    evidence.Height = 1;
    evidence.Member = 0;
    evidence.Key = Hex(Pub(offender));
    evidence.Ballot = ballot;
    evidence.Original = Hex(committed.Certificate[0].Signature);
    evidence.Hash = other.Hash();
    evidence.Signature = Hex(Vote(cfg, other, offender, ballot).Signature);
  }
  // Must stay declared before l: members are initialised in declaration order, and l is built from
  // cfg.
  Config cfg;
  std::unique_ptr<Ledger> l;
  Block committed;
  char offender;
  Penalty evidence;
};

// The cast keeps toupper defined for negative char values. The hex cases rely on the text holding
// at least one letter from a to f, since digits alone would come back unchanged.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Sanctions, EvidenceRefusals) {
  Equivocation e;
  // The evidence names member 0 and takes its original signature from this entry, so the two must
  // agree before the cases mean anything.
  ASSERT_EQ(e.committed.Certificate[0].Member, 0);
  const std::pair<const char*, std::function<void(Penalty&)>> cases[] = {
      {"the committed block itself",
       [&](Penalty& p) {
         // Both signatures are now genuine and identical, but they vouch for one block, which is
         // no conflict.
         p.Hash = e.committed.Hash();
         p.Signature = p.Original;
       }},
      {"height 0", [](Penalty& p) { p.Height = 0; }},
      {"above the ledger", [](Penalty& p) { p.Height = 2; }},
      {"upper-case key", [](Penalty& p) { p.Key = upper(p.Key); }},
      {"upper-case signature", [](Penalty& p) { p.Signature = upper(p.Signature); }},
      {"upper-case original", [](Penalty& p) { p.Original = upper(p.Original); }},
      {"short key", [](Penalty& p) { p.Key.pop_back(); }},
      {"another member", [](Penalty& p) { p.Member = 1; }},
      {"ballot below the stride", [](Penalty& p) { p.Ballot = 1'023; }},
      {"ballot of a seat that does not exist", [](Penalty& p) { p.Ballot = 1'026; }},
      {"another ballot", [](Penalty& p) { p.Ballot = 2'048; }},
      {"forged second signature",
       [](Penalty& p) { p.Signature[0] = p.Signature[0] == 'a' ? 'b' : 'a'; }},
      {"other hash not a hash", [](Penalty& p) { p.Hash = upper(p.Hash); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Starts from the valid evidence again each time, so changes don't pile up between cases.
    Penalty p = e.evidence;
    change(p);
    auto b = e.l->MakePenaltyBlock(p);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrEvidence)) << b.error().Message();
  }
  // The unaltered evidence is accepted by the same ledger, which shows the refusals above came
  // from the changes.
  EXPECT_TRUE(e.l->MakePenaltyBlock(e.evidence));
}

TEST(Sanctions, PenaltyBansForGood) {
  Equivocation e;
  const std::string who = Addr(e.offender);
  auto made = e.l->MakePenaltyBlock(e.evidence);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Height, 2u);
  // The penalty stays in its parent's slot: the committed block sits at height 1, slot 0, and this
  // one at height 2, slot 0.
  EXPECT_EQ(made->Slot, 0u);

  Block moved = *made;
  moved.Slot = 1;
  // Sealed after the move, so the votes cover slot 1 and the refusal is about the slot. The ledger
  // stays at height 1, which lets the unmoved block apply next.
  Seal(e.cfg, moved);
  auto st = e.l->ApplyBlock(moved, kSanctionsNow);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPenaltyBlock)) << st.error().Message();

  Block b = *made;
  Seal(e.cfg, b);
  ASSERT_TRUE(e.l->ApplyBlock(b, kSanctionsNow));
  EXPECT_TRUE(e.l->Banned(who));
  EXPECT_FALSE(e.l->Banned(Addr(SeatWallets(e.cfg)[1])));
  EXPECT_FALSE(e.l->Config().CommitteeIndex(Pub(e.offender)).second) << "the seat lost its vote";
  EXPECT_EQ(e.l->Config().CommitteeSize(), 2) << "the quorum still counts it";
  // The ban takes effect after the penalty's own block: asked for height 2 the seat is still
  // unbanned, for height 3 it is banned.
  EXPECT_EQ(e.l->configAtParentLocked(2).BannedSeats[0], 0u);
  EXPECT_EQ(e.l->configAtParentLocked(3).BannedSeats[0], 1u);

  auto again = e.l->MakePenaltyBlock(e.evidence);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrSanctioned)) << again.error().Message();

  // What a ban refuses from now on.
  const std::pair<const base::Sentinel*, std::function<void(Block&)>> refused[] = {
      {&ErrSuspendedSigner,
       [&](Block& x) {
         // This transfer has neither a real signature nor this chain's genesis ID, so the expected
         // error also shows that the ban is reported ahead of those faults.
         Transaction t = UnsignedTransfer(e.cfg.ChainID);
         t.PublicKey = Pub(e.offender);
         x.Transactions.push_back(t);
       }},
      {&ErrSuspendedProvider,
       [&](Block& x) {
         x.VerifiedHosts.push_back({who, 10'000'000'000});
       }},
      {&ErrSuspendedActivation, [&](Block& x) { x.WelcomeAddress = who; }},
  };
  for (const auto& [want, change] : refused) {
    SCOPED_TRACE(want->Text());
    // Proposals are validated but not applied, so each case builds on the same tip with one
    // offending entry.
    Block x = *e.l->MakeBlock(1, {}, {});
    change(x);
    auto v = e.l->ValidateProposal(x, kSanctionsNow);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(*want)) << v.error().Message();
  }
  EXPECT_FALSE(e.l->SanctionedContracts()) << "the offender paid for nothing";
}

TEST(Sanctions, FixedCommitteesHaveNone) {
  auto l = std::move(*Ledger::New(Keys()));
  EXPECT_FALSE(l->Banned(Addr('a')));
  EXPECT_FALSE(l->SanctionedContracts());
  // Wholly default evidence must come back as an error on this kind of committee too.
  Penalty p;
  EXPECT_TRUE(l->MakePenaltyBlock(p).error().Is(ErrEvidence));
}

}  // namespace
}  // namespace ekv::ledger
