/*
 * Exercises delegated repair against a real engine on a test environment whose ledger, clock and
 * file system the cases can steer. Most cases build a fresh Repairing, ask for a grant with
 * BeginRepair, try uploads under it, close it with FinishRepair or a RepairScope, and then read
 * the stored entry back through EngineAccess. The others check placement rules directly on a
 * lease, or edit the saved state and reopen the engine. Throughout, a refusal or a failed save
 * must leave the stored leases as they were.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rewards/engine.hpp"
#include "rewards/engine_testing.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

// A lab chain with one pinned validator (wallet a): where repair is delegated.
ledger::Config SoloLab() {
  ledger::Config c = ledger::testing::Devnet();
  c.ChainID = "ekv-lab-solo";
  c.EconomyVersion = 2;
  return c;
}

// Signs again after setting AutoRepair, so the signature is made over the lease in its final form.
Lease Delegated(const ledger::Config& cfg, uint64_t start, const std::string& id = Id(1)) {
  Lease l = TwoPieceLease(cfg, 'b', start, id);
  l.AutoRepair = true;
  EXPECT_TRUE(l.Sign(cfg, &W('b')));
  return l;
}

// Owner b's paid lease that delegates repair: piece 1 (100 bytes) on host 1,
// piece 2 (50 bytes) on host 2.
struct Repairing {
  explicit Repairing(ledger::Config cfg = SoloLab()) : env(std::move(cfg)) {
    e = env.Open();
    lease = Delegated(env.led.cfg, env.Slot());
    RegisterPaid(env, *e, lease, 'b');
    // The fake ledger keeps two payment records. RepairableLeases asks StoragePaid, which this set
    // answers, while granting a repair asks StoragePaidBy, which goes by paid_by; a case can
    // therefore withdraw one without the other.
    env.led.paid.insert(lease.ID);
  }
  base::Status AskAsValidator(const Assignment& to) {
    return e->AuthorizeUpload(W('a').Address(), to.PeerID, lease.ID, to.Hash, to.Size);
  }
  // Takes a new snapshot on each call and returns a reference into it. The reference shows the
  // state at that moment, and the next call overwrites what it points to.
  const LeaseEntry& Entry() {
    state = EngineAccess::State(*e);
    return state.Leases.at(0);
  }
  // Declared before the engine so that it is destroyed after it: members go in reverse order, and
  // the engine uses this environment's ledger and files.
  Env env;
  std::unique_ptr<Engine> e;
  Lease lease;
  Persisted state;
};

TEST(RepairPlacement, WhatMayStandInForTheSignedOne) {
  const ledger::Config cfg = SoloLab();
  const Lease l = Delegated(cfg, 100);
  // Starts from an allowed placement, piece 1 moved from host 1 to host 3 and piece 2 left on host
  // 2, and lets each case make one change. A refusal can then come only from that change.
  auto with = [](std::function<void(std::vector<Assignment>&)> f) {
    std::vector<Assignment> r = {Copy(1, 100, 3), Copy(2, 50, 2)};
    f(r);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Assignment> placement;
    const base::Sentinel* want;
  } cases[] = {
      {"copy moved", with([](auto&) {}), nullptr},
      {"copy added", with([](auto& r) { r.push_back(Copy(1, 100, 4)); }), nullptr},
      {"unknown piece", with([](auto& r) { r[1] = Copy(5, 50, 2); }), &ErrRepairOwnerShard},
      {"other root", with([](auto& r) { r[0].Root = Hex64(66); }), &ErrRepairOwnerShard},
      {"other size", with([](auto& r) { r[0].Size = 99; }), &ErrRepairOwnerShard},
      {"pays the owner", with([](auto& r) { r[0].Address = W('b').Address(); }),
       &ErrRepairOwnerShard},
      {"one peer, two wallets", with([](auto& r) {
         // Host 3 already holds piece 1 under its own wallet. Giving it piece 2 under wallet 7
         // pairs one peer with two wallets.
         r.push_back(Copy(2, 50, 3));
         r.back().Address = Payee(7);
       }),
       &ErrConflictingPeerWallet},
      {"one wallet, two peers", with([](auto& r) { r[0].Address = Payee(2); }),
       &ErrSharedPayoutWallet},
      {"piece dropped", with([](auto& r) { r.pop_back(); }), &ErrRepairDropsContent},
      {"five copies of a piece", with([](auto& r) {
         // Hosts 4 to 7 add four copies to the one on host 3, which makes five. Each has its own
         // peer and wallet, so the pairing rules pass and the copy count is what fails.
         for (int h = 4; h <= 7; ++h) r.push_back(Copy(1, 100, h));
       }),
       &ErrCopyCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = l.ValidateRepairLocations(c.placement);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ExpectFails(got, *c.want);
    }
  }
  // Even the lease's own signed assignments are refused here, because the delegation flag is
  // checked before the placement is looked at.
  Lease own = TwoPieceLease(cfg, 'b', 100);
  ExpectFails(own.ValidateRepairLocations(own.Assignments), ErrNotDelegated);
}

// Begin, write under the grant, finish: the placement moves, survives a
// restart, and the owner can ask where the copies are.
TEST(RepairGrant, AdmitsOneWriteAndCommitsThePlacement) {
  Repairing f;
  const Assignment to = Copy(1, 100, 3);
  auto grant = f.e->BeginRepair(f.lease.ID, to, Peer(1));
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(grant->EndSlot, f.lease.EndSlot);
  // A custody record names only the piece and the peer. It is there before the write finishes,
  // while Repaired is still empty.
  const std::vector<Assignment> target = {{Hex64(1), "", 0, Peer(3), "", {}}};
  EXPECT_EQ(f.Entry().RepairHistory, target);
  EXPECT_TRUE(f.Entry().Repaired.empty());
  // One grant is held for the whole engine, so a repair of another piece on another host has to
  // wait too.
  ExpectFails(f.e->BeginRepair(f.lease.ID, Copy(2, 50, 4), ""), ErrRepairInProgress);

  EXPECT_TRUE(f.AskAsValidator(to));
  Assignment other_size = to;
  // The grant covers one exact write; the same piece and peer with 99 bytes in place of 100 is
  // refused.
  other_size.Size = 99;
  ExpectFails(f.AskAsValidator(other_size), ErrNotAuthorized);
  // Only the validator's own address writes under the grant.
  ExpectFails(f.e->AuthorizeUpload(W('c').Address(), Peer(3), f.lease.ID, to.Hash, to.Size),
              ErrNotAuthorized);

  ASSERT_TRUE(f.e->FinishRepair(*grant, true));
  // A replacement overwrites the old copy in its place, so piece 1 stays first in the list.
  const std::vector<Assignment> placed = {to, Copy(2, 50, 2)};
  EXPECT_EQ(f.Entry().Repaired, placed);
  ExpectFails(f.e->FinishRepair(*grant, true), ErrRepairGrantExpired);
  // Finishing ends the validator's right to write, even though the target is now part of the
  // placement.
  ExpectFails(f.AskAsValidator(to), ErrNotAuthorized);
  // The owner's own uploads now go to the repaired placement.
  EXPECT_TRUE(f.e->AuthorizeUpload(W('b').Address(), Peer(3), f.lease.ID, to.Hash, to.Size));

  EXPECT_EQ(f.e->RepairLocations(W('b').Address(), f.lease.ID).value(), placed);
  ExpectFails(f.e->RepairLocations(W('c').Address(), f.lease.ID), ErrRepairLocations);
  ExpectFails(f.e->RepairLocations(W('b').Address(), Id(9)), ErrRepairLocations);
  EXPECT_EQ(f.e->RepairableLeases(),
            (std::vector<RepairLease>{{f.lease.ID, W('b').Address(), placed}}));

  // The first engine is closed before the second opens on the same environment, so the placement
  // can only come from what was saved.
  f.e.reset();
  auto back = f.env.Open();
  ASSERT_TRUE(back);
  EXPECT_EQ(EngineAccess::State(*back).Leases.at(0).Repaired, placed);
}

TEST(RepairGrant, FailedWriteKeepsThePlacementButNotTheTargetsAbsence) {
  Repairing f;
  // An empty peer to replace means the copy is added, not moved.
  const Assignment to = Copy(2, 50, 4);
  auto grant = f.e->BeginRepair(f.lease.ID, to, "");
  ASSERT_TRUE(grant);
  ASSERT_TRUE(f.e->FinishRepair(*grant, false));
  EXPECT_TRUE(f.Entry().Repaired.empty());
  const std::vector<Assignment> target = {{Hex64(2), "", 0, Peer(4), "", {}}};
  // The failed write leaves its custody record, since the target may still hold the bytes.
  EXPECT_EQ(f.Entry().RepairHistory, target);
  // A grant with the very same fields is still another grant.
  auto again = f.e->BeginRepair(f.lease.ID, to, "");
  ASSERT_TRUE(again);
  ExpectFails(f.e->FinishRepair(*grant, true), ErrRepairGrantExpired);
  ASSERT_TRUE(f.e->FinishRepair(*again, true));
  // The first repair starts from the signed assignments, so both original copies remain and the
  // new one is appended.
  EXPECT_EQ(f.Entry().Repaired, (std::vector<Assignment>{Copy(1, 100, 1), Copy(2, 50, 2), to}));
  EXPECT_EQ(f.Entry().RepairHistory, target);  // recorded once
}

// A scope closes its grant on every way out: as a failure if the block is left early, or with the
// result given to Finish.
TEST(RepairGrant, ScopeFinishesEveryGrant) {
  Repairing f;
  const Assignment to = Copy(1, 100, 3);
  {
    RepairScope scope(*f.e, f.e->BeginRepair(f.lease.ID, to, Peer(1)).value());
    EXPECT_TRUE(f.AskAsValidator(to));
  }  // left early: the write counts as failed
  ExpectFails(f.AskAsValidator(to), ErrNotAuthorized);
  EXPECT_TRUE(f.Entry().Repaired.empty());
  {
    RepairScope scope(*f.e, f.e->BeginRepair(f.lease.ID, to, Peer(1)).value());
    ASSERT_TRUE(scope.Finish(true));
    // The first Finish used up the grant, so a second is refused, and the destructor then does
    // nothing.
    ExpectFails(scope.Finish(true), ErrRepairGrantExpired);
  }
  EXPECT_EQ(f.Entry().Repaired, (std::vector<Assignment>{to, Copy(2, 50, 2)}));
  // Succeeds only because the scope left no grant behind.
  EXPECT_TRUE(f.e->BeginRepair(f.lease.ID, Copy(2, 50, 4), ""));
}

TEST(RepairGrant, Refusals) {
  struct Case {
    const char* name;
    std::function<base::Status(Repairing&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"unknown lease",
       [](Repairing& f) { return Outcome(f.e->BeginRepair(Id(9), Copy(1, 100, 3), "")); },
       &ErrUnknownRepairContract},
      {"unpaid",
       [](Repairing& f) {
         // Only the record behind StoragePaidBy is cleared, which is the one a grant depends on.
         f.env.led.paid_by.clear();
         return Outcome(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), ""));
       },
       &ErrRepairNotLive},
      {"end slot reached",
       [](Repairing& f) {
         // Slots last ten clock units here, so this is the first moment of EndSlot. With an end
         // slot of 100 that is 1000 after genesis, and slot 100 is already outside the term.
         f.env.clock = f.env.led.cfg.GenesisTime + int64_t(f.lease.EndSlot) * 10;
         return Outcome(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), ""));
       },
       &ErrRepairNotLive},
      {"replacing with the same peer",
       [](Repairing& f) { return Outcome(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 1), Peer(1))); },
       &ErrRepairReplacement},
      {"replacing a peer without that piece",
       [](Repairing& f) { return Outcome(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), Peer(2))); },
       &ErrRepairReplacement},
      {"placement refused",
       [](Repairing& f) { return Outcome(f.e->BeginRepair(f.lease.ID, Copy(1, 99, 3), "")); },
       &ErrRepairOwnerShard},
      {"latched",
       [](Repairing& f) {
         // A latched engine answers with the stored error itself, ahead of any check on the lease.
         EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("disk"));
         return Outcome(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), ""));
       },
       &ErrStateWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repairing f;
    const Persisted before = EngineAccess::State(*f.e);
    ExpectFails(c.run(f), *c.want);
    // Compares the leases only, because BeginRepair prunes before it checks and may change other
    // parts of the state. Equal leases also show that no custody record was written for a refused
    // repair.
    EXPECT_EQ(EngineAccess::State(*f.e).Leases, before.Leases);
  }
  // A lease that does not delegate repair.
  Env env(SoloLab());
  auto e = env.Open();
  const Lease own = TwoPieceLease(env.led.cfg, 'b', env.Slot());
  ASSERT_TRUE(e->Register(own, PaymentFor(env.led.cfg, own, 'b')));
  // Paid in both ledger records, so the missing delegation is the only reason left to refuse. The
  // answer is ErrRepairNotLive because the grant path tests delegation together with payment and
  // term, before the placement rules.
  env.led.paid_by.insert({own.ID, W('b').Address()});
  env.led.paid.insert(own.ID);
  ExpectFails(e->BeginRepair(own.ID, Copy(1, 100, 3), ""), ErrRepairNotLive);
  EXPECT_TRUE(e->RepairableLeases().empty());
}

TEST(RepairGrant, ExpiresWithItsLease) {
  Repairing f;
  const Assignment to = Copy(1, 100, 3);
  auto grant = f.e->BeginRepair(f.lease.ID, to, Peer(1));
  ASSERT_TRUE(grant);
  // One unit before the end slot begins. For an end slot of 100 this is 999 after genesis, still
  // slot 99, and the write is allowed; one unit later it is not.
  f.env.clock = f.env.led.cfg.GenesisTime + int64_t(f.lease.EndSlot) * 10 - 1;
  EXPECT_TRUE(f.AskAsValidator(to));
  f.env.clock += 1;
  ExpectFails(f.AskAsValidator(to), ErrNotAuthorized);
  // The grant itself is still the current one, but FinishRepair checks the lease again and finds
  // its term over.
  ExpectFails(f.e->FinishRepair(*grant, true), ErrRepairNotLive);
  EXPECT_TRUE(f.Entry().Repaired.empty());
  // The grant is gone even though its commit was refused.
  ExpectFails(f.e->FinishRepair(*grant, true), ErrRepairGrantExpired);
}

// Shows that the workload limit counts copies across leases and applies to additions alone.
TEST(RepairGrant, FullWorkloadRefusesAddingButNotReplacing) {
  Repairing f;
  Persisted s = EngineAccess::State(*f.e);
  LeaseEntry filler;
  filler.Current.ID = Id(2);
  filler.Current.OwnerPublicKey = Key(50);
  filler.Current.EndSlot = kUntilDeletedEnd;
  // Together with the two copies of the fixture's lease this gives exactly
  // kMaxEffectiveAssignments, the point at which one more is refused.
  filler.Current.Assignments.resize(kMaxEffectiveAssignments - 2);
  filler.TrustedBootstrap = true;
  s.Leases.push_back(filler);
  EngineAccess::SetState(*f.e, s);
  ExpectFails(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), ""), ErrRepairWorkload);
  EXPECT_TRUE(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), Peer(1)));
}

TEST(RepairableLeases, OnlyLivePaidDelegatedLeases) {
  struct Case {
    const char* name;
    std::function<void(Repairing&)> change;
    bool listed;
  } cases[] = {
      {"live and paid", [](Repairing&) {}, true},
      {"unpaid", [](Repairing& f) { f.env.led.paid.clear(); }, false},
      {"not started",
       [](Repairing& f) {
         Persisted s = EngineAccess::State(*f.e);
         // Edited in the engine's state after registration, so the lease is paid and delegated and
         // only its start, one slot ahead, keeps it off the list.
         s.Leases[0].Current.StartSlot = f.env.Slot() + 1;
         EngineAccess::SetState(*f.e, s);
       },
       false},
      {"trusted bootstrap",
       [](Repairing& f) {
         Persisted s = EngineAccess::State(*f.e);
         s.Leases[0].TrustedBootstrap = true;
         EngineAccess::SetState(*f.e, s);
       },
       false},
      {"latched", [](Repairing& f) { EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("x")); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repairing f;
    c.change(f);
    // The fixture holds a single lease, so the size alone tells whether it was listed.
    EXPECT_EQ(f.e->RepairableLeases().size(), c.listed ? 1u : 0u);
  }
}

TEST(RepairGrant, FailedSavesPutBackExactly) {
  auto fail_renames = [](Repairing& f) {
    // Only renames fail, with EIO; other file operations go through. A save then cannot put its
    // new file in place.
    f.env.fs->hook = [](const localfs::testing::Op& op) {
      return op.kind == localfs::testing::Op::kRename ? EIO : 0;
    };
  };
  {
    Repairing f;
    EngineAccess::Prune(*f.e);  // what the call prunes stays pruned
    // Taken after pruning, so the whole state can be compared and not just the leases.
    const Persisted before = EngineAccess::State(*f.e);
    fail_renames(f);
    auto got = f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), Peer(1));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(std::errc::io_error)) << got.error().Message();
    EXPECT_EQ(EngineAccess::State(*f.e), before);
    ExpectFails(f.AskAsValidator(Copy(1, 100, 3)), ErrNotAuthorized);  // no grant
    f.env.fs->hook = nullptr;
    EXPECT_TRUE(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), Peer(1)));
  }
  {
    Repairing f;
    auto grant = f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), Peer(1));
    ASSERT_TRUE(grant);
    // Taken after the grant, so it already contains the custody record; only the placement change
    // has to be undone.
    const Persisted before = EngineAccess::State(*f.e);
    const base::Bytes file = f.env.FileBytes();
    fail_renames(f);
    auto got = f.e->FinishRepair(*grant, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(EngineAccess::State(*f.e), before);
    // The file on disk must keep its old bytes as well, or a restart would bring up a placement
    // the caller was told had failed.
    EXPECT_EQ(f.env.FileBytes(), file);
    f.env.fs->hook = nullptr;
    // The failed commit used up the grant, so trying again means beginning anew.
    ExpectFails(f.e->FinishRepair(*grant, true), ErrRepairGrantExpired);
    EXPECT_TRUE(f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), Peer(1)));  // free again
  }
}

// A stored placement passes the same kind of checks on load as a new one, and a bad one stops the
// engine from opening with ErrSavedRepair.
TEST(RepairState, SavedPlacementsAreCheckedOnLoad) {
  struct Case {
    const char* name;
    std::function<void(LeaseEntry&)> change;
    bool loads;
  } cases[] = {
      {"valid placement",
       [](LeaseEntry& e) {
         e.Repaired = {Copy(1, 100, 3), Copy(2, 50, 2)};
       },
       true},
      {"placement paying the owner",
       [](LeaseEntry& e) {
         e.Repaired = {Copy(1, 100, 3), Copy(2, 50, 2)};
         e.Repaired[0].Address = W('b').Address();
       },
       false},
      {"placement dropping a piece", [](LeaseEntry& e) { e.Repaired = {Copy(1, 100, 3)}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repairing f;
    Persisted s = EngineAccess::State(*f.e);
    c.change(s.Leases[0]);
    // The engine is closed before its file is replaced, and the next one reads the edited state.
    f.e.reset();
    f.env.WriteState(s);
    // Built directly, so that a refused load comes back as an error the test can inspect.
    auto e = Engine::New(f.env.EngineConfig());
    EXPECT_EQ(bool(e), c.loads);
    if (!c.loads) {
      EXPECT_TRUE(e.error().Is(ErrSavedRepair)) << e.error().Message();
    }
  }
}

}  // namespace
}  // namespace ekv::rewards
