/*
 * Tests how one committee member finds out which leases it lacks and takes them over from another.
 * LeaseHeads lists what a member holds or has seen revoked, NeedsLease picks the heads worth
 * fetching, LeaseEvidence supplies the proof, and RecoverConfirmedLease checks that proof against
 * the member's own ledger before it changes any state. The recovery tests build a Syncing pair, in
 * which member a holds a lease that member b must recover, and then look at b's persisted state.
 * Situations that need many or odd entries are planted directly with EngineAccess::SetState.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rewards/custody_testing.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

TEST(LeaseHeads, PagesOfSixtyFourInIDOrder) {
  Custodian c(ledger::testing::Keys());
  Persisted s;
  // Planted in descending order: the pages still come out ascending.
  for (int i = 70; i >= 1; --i) {
    LeaseEntry e;
    // The IDs are the even numbers 2 to 140, which leaves the odd ones free for the entries below.
    // Revisions run 1, 2, 0 and repeat, so the heads of Id(2) and Id(4) must show 1 and 2.
    e.Current.ID = Id(uint64_t(i) * 2);
    e.Current.Revision = uint64_t(i % 3);
    e.Current.EndSlot = kUntilDeletedEnd;
    s.Leases.push_back(e);
  }
  // Reserved and not yet paid: not the committee's lease yet.
  LeaseEntry reserved;
  reserved.Current.ID = Id(3);
  reserved.Current.EndSlot = kUntilDeletedEnd;
  reserved.Reservation = UploadReservation{1, 1, {}};
  s.Leases.push_back(reserved);
  // A retired lease is listed when its revocation is at hand, so this one must sort between Id(4)
  // and Id(6).
  s.Retired[Id(5)].Revocation = LeaseRevocation{};
  s.Retired[Id(7)].Revoked = true;  // sanctioned, no revocation: not listed
  EngineAccess::SetState(*c.e, s);

  const auto first = c.e->LeaseHeads("");
  // There are 71 heads in all, 70 live leases and one revocation. The first page takes Id(5) and
  // the 63 live leases from Id(2) to Id(126).
  ASSERT_EQ(first.size(), kMaxLeaseHeads);
  EXPECT_EQ(first[0], (LeaseHead{"", false, Id(2), 1, false}));
  EXPECT_EQ(first[1], (LeaseHead{"", false, Id(4), 2, false}));
  EXPECT_EQ(first[2], (LeaseHead{"", false, Id(5), 0, true}));
  for (size_t i = 1; i < first.size(); ++i) EXPECT_LT(first[i - 1].ID, first[i].ID);
  // The argument is a cursor and the page starts after it, so the last ID of one page asks for the
  // next. Here that leaves the seven leases Id(128) to Id(140).
  const auto second = c.e->LeaseHeads(first.back().ID);
  ASSERT_EQ(second.size(), 71u - kMaxLeaseHeads);
  EXPECT_GT(second.front().ID, first.back().ID);
  EXPECT_EQ(second.back().ID, Id(140));
  EXPECT_TRUE(c.e->LeaseHeads(Id(140)).empty());

  // The engine's entry is untouched. Only the ledger's answer changes, and the reservation then
  // shows up as a lease in its sorted place, right after Id(2).
  c.env.led.paid.insert(Id(3));  // paid now
  EXPECT_EQ(c.e->LeaseHeads("").at(1).ID, Id(3));
}

// A head is needed when it would move this member forward: an unknown ID, a higher revision, or a
// revocation not recorded yet. For Id(1), held at revision 2, heads at 1 and 2 are declined and 3
// is wanted, while a revoked head is wanted even at revision 0.
TEST(NeedsLease, WhatThisMemberLacks) {
  Custodian c(ledger::testing::Keys());
  Persisted s;
  LeaseEntry live, reserved;
  live.Current.ID = Id(1);
  live.Current.Revision = 2;
  reserved.Current.ID = Id(2);
  // A reservation is not a confirmed lease, so even a head at revision 0 is still needed for
  // Id(2).
  reserved.Reservation = UploadReservation{1, 1, {}};
  s.Leases = {live, reserved};
  // Retired without being revoked. A live head cannot bring the lease back, not even at revision
  // 9, but a revocation still tells this member something new.
  s.Retired[Id(3)].Owner = "o";
  s.Retired[Id(4)].Revoked = true;
  EngineAccess::SetState(*c.e, s);
  struct Case {
    LeaseHead head;
    bool needed;
  } cases[] = {
      {{"", false, "not an ID", 0, false}, false},
      {{"", false, Id(1), 1, false}, false},  // behind
      {{"", false, Id(1), 2, false}, false},  // level
      {{"", false, Id(1), 3, false}, true},
      {{"", false, Id(1), 0, true}, true},    // revoked
      {{"", false, Id(2), 0, false}, true},   // held only as a reservation
      {{"", false, Id(3), 9, false}, false},  // expired here; a live head is behind
      {{"", false, Id(3), 0, true}, true},
      {{"", false, Id(4), 0, true}, false},  // already revoked here
      {{"", false, Id(9), 0, false}, true},  // unknown
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head.ID + (k.head.Revoked ? " revoked" : ""));
    EXPECT_EQ(c.e->NeedsLease(k.head), k.needed);
  }
}

// Member a registered d's lease; member b only has the ledger's word.
struct Syncing {
  Syncing() : a(ledger::testing::Keys()), b(ledger::testing::Keys()) {
    lease = a.Hold('d', 1);
    // b gets a's ledger after the lease was paid for, so it can confirm the payment without
    // holding the lease.
    b.env.led = a.env.led;
    evidence = a.e->LeaseEvidence(lease.ID).first;
  }
  Custodian a, b;
  Lease lease;
  LeaseEvidence evidence;
};

TEST(RecoverConfirmedLease, AdoptsAProvenLease) {
  Syncing f;
  ASSERT_TRUE(f.evidence.Initial);
  // The lease has not been revised yet, so the initial version alone is the whole proof.
  EXPECT_FALSE(f.evidence.Current);
  const LeaseHead head = f.a.e->LeaseHeads("").at(0);
  ASSERT_TRUE(f.b.e->NeedsLease(head));
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));
  const Persisted s = f.b.State();
  ASSERT_EQ(s.Leases.size(), 1u);
  EXPECT_TRUE(sameSignedLease(s.Leases[0].Current, f.lease));
  EXPECT_FALSE(f.b.e->NeedsLease(head));
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));  // again: no change
  EXPECT_EQ(f.b.State(), s);
  f.b.e.reset();
  EXPECT_TRUE(f.b.env.Open());  // and it loads back
}

TEST(RecoverConfirmedLease, Refusals) {
  const ledger::Config keys = ledger::testing::Keys();
  // Adds n unsigned leases to b's state. They only take up room in the limits and are never
  // recovered themselves.
  auto filler = [](Syncing& f, size_t n) {
    Persisted s = f.b.State();
    for (size_t i = 0; i < n; ++i) {
      LeaseEntry e;
      e.Current.ID = Id(500 + i);
      e.Current.EndSlot = kUntilDeletedEnd;
      e.Current.OwnerPublicKey = Key(60);
      s.Leases.push_back(e);
    }
    EngineAccess::SetState(*f.b.e, s);
  };
  // Builds n well-formed history entries, so that a refusal comes from their number or from the
  // one entry a case spoils.
  auto history = [](size_t n) {
    std::vector<Assignment> h;
    for (size_t i = 0; i < n; ++i) h.push_back({Id(i), "", 0, Peer(3), "", {}});
    return h;
  };
  struct Case {
    const char* name;
    std::function<base::Status(Syncing&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"payment not yet in a block",
       [](Syncing& f) {
         // Only the blocks go; whatever else the ledger says about the payment stays, and it is
         // not enough.
         f.b.env.led.blocks.clear();
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrMissingPayment},
      {"no initial lease",
       [](Syncing& f) {
         f.evidence.Initial.reset();
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrMissingPayment},
      {"initial lease of another payment",
       [&](Syncing& f) {
         f.evidence.Initial = OwnedLease(keys, 'd', 2, 100);
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrInitialLeasePayment},
      {"16,384 history entries are examined",
       [&](Syncing& f) {
         f.evidence.History = history(kMaxCustodyRecords);
         // The spoiled hash sits in the last entry of a full list, so ErrCustodyHistory shows that
         // the check reaches the end. In the next case one entry more fails as ErrLeaseEvidence
         // instead.
         f.evidence.History.back().Hash = "x";
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrCustodyHistory},
      {"16,385 are not",
       [&](Syncing& f) {
         f.evidence.History = history(kMaxCustodyRecords + 1);
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrLeaseEvidence},
      {"a history peer of 129 bytes",
       [](Syncing& f) {
         f.evidence.History = {{Hex64(1), "", 0, std::string(129, 'p'), "", {}}};
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrCustodyHistory},
      {"malformed lease ID",
       [](Syncing& f) { return f.b.e->RecoverConfirmedLease("x", f.evidence); }, &ErrLeaseEvidence},
      {"held with the same revision, signed otherwise",
       [](Syncing& f) {
         EXPECT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));
         Persisted s = f.b.State();
         // One flipped bit gives two different leases with the same revision, and nothing tells
         // which of them came later.
         s.Leases[0].Current.Signature[0] ^= 1;
         EngineAccess::SetState(*f.b.e, s);
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrConflictingRevisions},
      {"end slot reached",
       [](Syncing& f) {
         // With slots of ten seconds the clock lands on the first second of EndSlot, and that
         // already counts as expired: the end slot is not part of the term.
         f.b.env.clock = f.b.cfg().GenesisTime + 10 * int64_t(f.lease.EndSlot);
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrExpiredRecovery},
      {"a 257th lease",
       [&](Syncing& f) {
         filler(f, kMaxLeases);
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrLeaseCount},
      {"too many copies to prove",
       [&](Syncing& f) {
         filler(f, 1);
         Persisted s = f.b.State();
         // The planted lease alone stays one copy under kMaxEffectiveAssignments. The recovered
         // lease brings two more, which is one too many.
         s.Leases[0].Current.Assignments.resize(kMaxEffectiveAssignments - 1);
         EngineAccess::SetState(*f.b.e, s);
         return f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence);
       },
       &ErrRecoveryWorkload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pair, because the runs edit the ledger, the clock, the evidence or b's
    // state.
    Syncing f;
    ExpectFails(c.run(f), *c.want);
  }
  {
    // The 256th lease is still taken, and 16,384 history entries are.
    Syncing f;
    filler(f, kMaxLeases - 1);
    f.evidence.History = history(kMaxCustodyRecords);
    ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));
    EXPECT_EQ(f.b.State().Leases.size(), kMaxLeases);
    EXPECT_EQ(f.b.State().Leases.back().RepairHistory.size(), kMaxCustodyRecords);
  }
  {
    // Community chains copy certified custody instead.
    Custodian c(ledger::testing::Pair());
    ExpectFails(c.e->RecoverConfirmedLease(Id(1), {}), ErrLeaseEvidence);
  }
}

TEST(RecoverConfirmedLease, TakesOwnerSignedRevisions) {
  Syncing f;
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));
  Lease next = f.lease;
  next.Revision = 1;
  next.Assignments[0] = Copy(3, 100, 3);  // piece 3 moves from host 1 to host 3
  // The revision goes through a's engine first, so the evidence b receives is what a real holder
  // would hand out.
  ASSERT_TRUE(next.Sign(f.a.cfg(), &W('d')));
  ASSERT_TRUE(f.a.e->Revise(next));
  const LeaseEvidence ev = f.a.e->LeaseEvidence(f.lease.ID).first;
  ASSERT_TRUE(ev.Current);
  EXPECT_TRUE(f.b.e->NeedsLease(f.a.e->LeaseHeads("").at(0)));
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, ev));
  const LeaseEntry held = f.b.State().Leases.at(0);
  EXPECT_TRUE(sameSignedLease(held.Current, next));
  // b keeps the version that the payment confirmed next to the revision it now follows.
  ASSERT_TRUE(held.CommitteeInitialLease);
  EXPECT_TRUE(sameSignedLease(*held.CommitteeInitialLease, f.lease));
  EXPECT_TRUE(holdsCustody(held.RepairHistory, Peer(1), Hex64(3)));  // the old host stays

  struct Case {
    const char* name;
    std::function<void(Lease&)> change;
    const base::Sentinel* want;
  } cases[] = {
      {"paying the owner", [](Lease& l) { l.Assignments[0].Address = W('d').Address(); },
       &ErrRecoveryContent},
      {"another root", [](Lease& l) { l.Assignments[0].Root = Hex64(77); }, &ErrRecoveryContent},
      {"logical size changed with a piece dropped",
       [](Lease& l) {
         // Both copies left are of piece 3, so piece 4 is gone. The 84 bytes are 100 stored bytes
         // less 16, the same gap as PlainLease has between 116 and 100, so the size fits the
         // remaining piece and the revision is refused all the same.
         l.Assignments = {Copy(3, 100, 3), Copy(3, 100, 4)};
         l.LogicalBytes = 84;
       },
       &ErrRecoveryRevision},
      {"auto repair", [](Lease& l) { l.AutoRepair = true; }, &ErrRecoveryRevision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseEvidence bad = ev;
    // Revision 2 is above the held revision 1, so the number is no reason to refuse.
    bad.Current->Revision = 2;
    c.change(*bad.Current);
    bad.Current->Signature.clear();
    // The owner signs after the change, so each refusal is about the content and not about a
    // broken signature.
    Resign(*bad.Current, 'd');
    ExpectFails(f.b.e->RecoverConfirmedLease(f.lease.ID, bad), *c.want);
  }
}

TEST(RecoverConfirmedLease, TakesTheOwnersRevocation) {
  Syncing f;
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));
  const LeaseRevocation word = SignLeaseRevocation(f.lease.ID, W('d'), f.a.cfg());
  ASSERT_TRUE(f.a.e->RevokeWithEvidence(W('d').Address(), f.lease, word));
  const LeaseHead head = f.a.e->LeaseHeads("").at(0);
  EXPECT_TRUE(head.Revoked);
  const LeaseEvidence ev = f.a.e->LeaseEvidence(f.lease.ID).first;
  EXPECT_EQ(ev.Revocation, word);
  ASSERT_TRUE(f.b.e->NeedsLease(head));
  // A peer's copy adds its holders to the record.
  LeaseEvidence more = ev;
  more.History.push_back(Held(3, 9));
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, more));
  const Persisted s = f.b.State();
  EXPECT_TRUE(s.Leases.empty());
  const RetiredStorage& r = s.Retired.at(f.lease.ID);
  EXPECT_TRUE(r.Revoked);
  EXPECT_EQ(r.Revocation, word);
  // The lease's own two copies come first, then the holder that only the peer's history named.
  EXPECT_EQ(r.Locations, (std::vector<Assignment>{Held(3, 1), Held(4, 2), Held(3, 9)}));
  EXPECT_FALSE(f.b.e->NeedsLease(head));
  // This evidence lacks the extra holder Held(3, 9), yet the record keeps it: once the revocation
  // is stored, further evidence neither adds nor removes anything.
  ASSERT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, ev));  // final: no change
  EXPECT_EQ(f.b.State(), s);

  // Nobody can say whose lease it is: neither held nor paid.
  Custodian lone(ledger::testing::Keys());
  ExpectFails(lone.e->RecoverConfirmedLease(f.lease.ID, ev), ErrRevocationOwnerUnknown);
  // Signed by someone other than the payer.
  LeaseEvidence forged = ev;
  forged.Revocation = SignLeaseRevocation(f.lease.ID, W('c'), f.a.cfg());
  Custodian c(ledger::testing::Keys());
  // Unlike the lone member, this one can look up the payer. It is d, so c's signature does not
  // match and the result is the same sentinel.
  c.env.led = f.a.env.led;
  ExpectFails(c.e->RecoverConfirmedLease(f.lease.ID, forged), ErrRevocationOwnerUnknown);
}

TEST(RecoverConfirmedLease, FailedSavePutsEverythingBack) {
  Syncing f;
  const Persisted before = f.b.State();
  // Failing only the rename stops the save when the new file should take its place, so the change
  // already made in memory has to be undone.
  f.b.env.fs->hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kRename ? EIO : 0;
  };
  EXPECT_FALSE(f.b.e->RecoverConfirmedLease(f.lease.ID, f.evidence));
  EXPECT_EQ(f.b.State(), before);
  LeaseEvidence revoked;
  // b never held this lease and the evidence has no initial version, so the owner must come from
  // the payment in the ledger.
  revoked.Revocation = SignLeaseRevocation(f.lease.ID, W('d'), f.a.cfg());
  EXPECT_FALSE(f.b.e->RecoverConfirmedLease(f.lease.ID, revoked));
  EXPECT_EQ(f.b.State(), before);
  f.b.env.fs->hook = nullptr;
  EXPECT_TRUE(f.b.e->RecoverConfirmedLease(f.lease.ID, revoked));
  EXPECT_TRUE(f.b.State().Retired.at(f.lease.ID).Revoked);
}

}  // namespace
}  // namespace ekv::rewards
