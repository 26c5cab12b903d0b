/*
 * Checks the standby copy: which networks allow it, what the named member is offered, and when its
 * request to store a piece is refused. Standing opens an engine on the three-seat lab with one
 * paid lease that names host 9, and its Admit sends a request that passes by default. Tests then
 * alter one argument or one part of the state and look at the error and at RepairHistory, where an
 * admission leaves its only trace.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rewards/engine.hpp"
#include "rewards/engine_testing.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

// Swaps the committee of the lab config for the given seats and keeps the rest. The keys are
// sorted, so the order of the letters does not matter.
ledger::Config WithSeats(std::vector<char> seats) {
  ledger::Config c = ledger::testing::Keys();
  c.Committee.clear();
  for (char s : seats) c.Committee.push_back(Pub(s));
    // g++ 12 at -O3 gives the memcmp inside the key comparison an unbounded length: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::sort(c.Committee.begin(), c.Committee.end());
#pragma GCC diagnostic pop
  return c;
}

// Owner d's lease naming host 9 as its standby.
Lease StandbyLease(const ledger::Config& cfg, std::vector<Assignment> copies,
                   uint64_t start = 100) {
  Lease l = PlainLease(cfg, start);
  // As with the spread lease, this is 16 below the stored size for each piece: 100 + 50 - 32 =
  // 118. Callers must pass copies of those sizes.
  l.LogicalBytes = 118;
  l.Assignments = std::move(copies);
  // The standby is set before signing, so the owner's signature is made over the lease that names
  // it.
  l.StandbyPeers = {Peer(9)};
  EXPECT_TRUE(l.Sign(cfg, &W('d')));
  return l;
}

// The three-seat lab at slot 100 with d's registered, paid standby lease of
// piece 1 (100 bytes) on host 1 and piece 2 (50 bytes) on host 2.
struct Standing {
  explicit Standing(std::vector<Assignment> copies = {Copy(1, 100, 1), Copy(2, 50, 2)})
      : env(ledger::testing::Keys()) {
    e = env.Open();
    lease = StandbyLease(env.led.cfg, std::move(copies));
    RegisterPaid(env, *e, lease, 'd');
    // AuthorizeStandby prunes too, before it looks at a lease. With that done here, tests that
    // compare whole states around an Admit start from a pruned one.
    EngineAccess::Prune(*e);
  }
  // The member letter picks the wallet and the peer number picks the host. Both matter: the wallet
  // must not be the owner's, and the host must be the lease's standby.
  base::Status Admit(int piece = 1, uint32_t size = 100, char member = 'a', int peer = 9) {
    return e->AuthorizeStandby(Peer(peer), W(member).Address(), lease.ID, Hex64(piece), size);
  }
  void Change(const std::function<void(LeaseEntry&)>& f) { ChangeFirstLease(*e, f); }
  std::vector<Assignment> History() { return EngineAccess::State(*e).Leases.at(0).RepairHistory; }
  Env env;
  std::unique_ptr<Engine> e;
  Lease lease;
};

TEST(StandbyNetwork, OnlyTheThreeSeatLabOutsideCommunityChains) {
  ledger::Config community = ledger::testing::Keys();
  // This chain has three seats as well, so the row shows that the seat count alone does not
  // decide.
  community.ChainID = std::string(ledger::kPairPrefix) + "three";
  struct Case {
    const char* name;
    ledger::Config cfg;
    bool standby;
  } cases[] = {
      {"three-seat lab", ledger::testing::Keys(), true},
      {"two-seat lab", WithSeats({'a', 'b'}), false},
      {"four-seat lab", WithSeats({'a', 'b', 'c', 'd'}), false},
      {"three-seat community chain", community, false},
      {"development network", ledger::testing::Devnet(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(standbyNetwork(c.cfg), c.standby);
    if (c.standby) continue;
    // An engine elsewhere neither lists nor admits a standby, whatever it holds.
    Standing f;
    // The lease and its payment come from a lab where the standby works and are put straight into
    // the other engine. Nothing but the network is then left to cause the refusal.
    const Persisted held = EngineAccess::State(*f.e);
    Env env(c.cfg);
    auto e = env.Open();
    ASSERT_TRUE(e);
    EngineAccess::SetState(*e, held);
    env.led.paid_by = f.env.led.paid_by;
    EXPECT_TRUE(e->StandbyLeases(Peer(9), W('a').Address()).empty());
    ExpectFails(e->AuthorizeStandby(Peer(9), W('a').Address(), f.lease.ID, Hex64(1), 100),
                ErrStandbyUnavailable);
  }
}

TEST(Standby, ListsAndAdmitsTheNamedMember) {
  Standing f;
  // Neither piece is on host 9, so the offer carries both assignments.
  const std::vector<RepairLease> want = {{f.lease.ID, W('d').Address(), f.lease.Assignments}};
  EXPECT_EQ(f.e->StandbyLeases(Peer(9), W('a').Address()), want);
  EXPECT_TRUE(f.e->StandbyLeases(Peer(9), W('d').Address()).empty());  // its own files
  EXPECT_TRUE(f.e->StandbyLeases(Peer(8), W('a').Address()).empty());
  EXPECT_TRUE(f.e->StandbyLeases("", W('a').Address()).empty());

  ASSERT_TRUE(f.Admit());
  // The first piece records the standby for every piece of the lease.
  EXPECT_EQ(f.History(), (std::vector<Assignment>{Held(1, 9), Held(2, 9)}));
  const Persisted after = EngineAccess::State(*f.e);
  const base::Bytes file = f.env.FileBytes();
  // The first admission already recorded piece 2, so this one returns before it saves, and neither
  // the state nor the file may change.
  EXPECT_TRUE(f.Admit(2, 50));
  EXPECT_EQ(EngineAccess::State(*f.e), after);
  EXPECT_EQ(f.env.FileBytes(), file);

  f.e.reset();
  auto back = f.env.Open();
  ASSERT_TRUE(back);
  EXPECT_EQ(EngineAccess::State(*back).Leases.at(0).RepairHistory, after.Leases[0].RepairHistory);
}

// Each row breaks one condition of a request that would otherwise pass, and none may leave a
// custody record.
TEST(Standby, Refusals) {
  struct Case {
    const char* name;
    std::function<base::Status(Standing&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"another size", [](Standing& f) { return f.Admit(1, 101); }, &ErrStandbyRefused},
      {"a piece not in the lease", [](Standing& f) { return f.Admit(3, 100); }, &ErrStandbyRefused},
      {"the owner's own member", [](Standing& f) { return f.Admit(1, 100, 'd'); },
       &ErrStandbyRefused},
      {"a peer that is not the standby", [](Standing& f) { return f.Admit(1, 100, 'a', 8); },
       &ErrStandbyRefused},
      {"unpaid",
       [](Standing& f) {
         f.env.led.paid_by.clear();
         return f.Admit();
       },
       &ErrStandbyRefused},
      {"not started",
       [](Standing& f) {
         // The lease starts one slot from now, so the present slot is still below StartSlot.
         f.Change([&](LeaseEntry& e) { e.Current.StartSlot = f.env.Slot() + 1; });
         return f.Admit();
       },
       &ErrStandbyRefused},
      {"initial lease named another standby",
       [](Standing& f) {
         f.Change([](LeaseEntry& e) {
           e.CommitteeInitialLease = e.Current;
           // The current lease still names host 9. The differing name in the initial lease is
           // enough to take the role away.
           e.CommitteeInitialLease->StandbyPeers = {Peer(8)};
         });
         EXPECT_TRUE(f.e->StandbyLeases(Peer(9), W('a').Address()).empty());
         return f.Admit();
       },
       &ErrStandbyRefused},
      {"no peer",
       [](Standing& f) {
         // An empty peer is turned down together with the wrong networks, before any lease is
         // searched, hence the other error.
         return f.e->AuthorizeStandby("", W('a').Address(), f.lease.ID, Hex64(1), 100);
       },
       &ErrStandbyUnavailable},
      {"latched",
       [](Standing& f) {
         EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("disk"));
         EXPECT_TRUE(f.e->StandbyLeases(Peer(9), W('a').Address()).empty());
         return f.Admit();
       },
       &ErrStateWriteFailed},
      {"history over its limit",
       [](Standing& f) {
         f.Change([](LeaseEntry& e) {
           // Fills the history to one record under the limit. Admitting one piece records both
           // pieces of the lease, which would make kMaxCustodyRecords + 1, so the request fails
           // although a single record would fit.
           for (size_t i = e.RepairHistory.size(); i + 1 < kMaxCustodyRecords; ++i) {
             e.RepairHistory.push_back({Id(i), "", 0, Peer(3), "", {}});
           }
         });
         return f.Admit();
       },
       &ErrStandbyCustody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standing f;
    ExpectFails(c.run(f), *c.want);
    EXPECT_FALSE(holdsCustody(f.History(), Peer(9), Hex64(1)));
  }
}

TEST(Standby, CopiesOnlyWhatAnotherHolderHas) {
  // Host 9 is here also the paid host of piece 2, and no other host has that piece to copy from.
  // The offer leaves it out and a request for it is refused, while piece 1 works as usual.
  Standing f({Copy(1, 100, 1), Copy(2, 50, 9)});
  const std::vector<RepairLease> want = {{f.lease.ID, W('d').Address(), {Copy(1, 100, 1)}}};
  EXPECT_EQ(f.e->StandbyLeases(Peer(9), W('a').Address()), want);
  ExpectFails(f.Admit(2, 50), ErrStandbyRefused);
  EXPECT_TRUE(f.Admit(1, 100));
}

TEST(Standby, FailedSavePutsTheHistoryBack) {
  Standing f;
  const Persisted before = EngineAccess::State(*f.e);
  f.env.fs->hook = [](const localfs::testing::Op& op) {
    // The history has already been swapped in memory when the rename fails, so this exercises the
    // path that puts the old one back.
    return op.kind == localfs::testing::Op::kRename ? EIO : 0;
  };
  auto got = f.Admit();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(std::errc::io_error)) << got.error().Message();
  EXPECT_EQ(EngineAccess::State(*f.e), before);
  f.env.fs->hook = nullptr;
  EXPECT_TRUE(f.Admit());
  // Both pieces are recorded by the retry, and nothing is left over from the failed attempt.
  EXPECT_EQ(f.History().size(), 2u);
}

}  // namespace
}  // namespace ekv::rewards
