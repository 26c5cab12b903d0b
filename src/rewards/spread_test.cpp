/*
 * Checks how a lease's pieces are cut into spread buckets, who may take a seat on one, and how the
 * seat lasts through a failed save or a restart. The first two tests call SpreadBuckets,
 * spreadParts and spreadOffer on leases built by hand. The later ones go through Spreading, whose
 * Admit asks a real engine for a seat; the tests then compare the offers, the locations and the
 * saved state. An admission writes two things together, the seat and a RepairHistory record, and
 * the load check at restart refuses a state in which they disagree.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rewards/engine.hpp"
#include "rewards/engine_testing.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

// A lab committee on economy 3, where leases may ask for spread copies.
ledger::Config SpreadNetwork() {
  ledger::Config c = ledger::testing::Keys();
  c.ChainID = "ekv-lab-public-v2-spread";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  return c;
}

// n pieces of 100 bytes, piece i on host i + 1 (or all on host 1).
Lease Pieces(int n, bool one_host = false) {
  Lease l;
  l.SpreadRoute = "auto";
  // Hashes count from 1 while positions count from 0: the piece at position 1 has hash Hex64(2)
  // and sits on host 2. The tables below mix both, so take care which one a number means.
  for (int i = 0; i < n; ++i) l.Assignments.push_back(Copy(i + 1, 100, one_host ? 1 : i + 1));
  return l;
}

// Owner d's signed lease of four pieces on hosts 1 to 4: six buckets, each
// of one piece (bucket b holds piece (b - 1) mod 4).
Lease FourPieceSpread(const ledger::Config& cfg, uint64_t start) {
  Lease l = PlainLease(cfg, start);
  l.Assignments = Pieces(4).Assignments;
  // The logical size is 16 below the stored size for each piece: four pieces of 100 bytes give
  // 336, not 400.
  l.LogicalBytes = 4 * 84;
  l.SpreadRoute = "auto";
  // Signing comes last because the signature covers the fields set above; a route changed
  // afterwards makes it fail. EXPECT is used since gtest's ASSERT macros cannot return from a
  // function that yields a value.
  EXPECT_TRUE(l.Sign(cfg, &W('d')));
  return l;
}

// Each row gives the bucket count and the positions some of its buckets must hold. Eight pieces on
// eight peers make two buckets, and each takes every second piece, starting at position bucket -
// 1.
TEST(SpreadBuckets, CountAndParts) {
  struct Case {
    const char* name;
    Lease lease;
    int buckets;
    std::vector<std::pair<int, std::vector<int>>> parts;  // bucket, positions
  } cases[] = {
      {"two pieces on two peers", Pieces(2), 6, {{1, {0}}, {2, {1}}, {3, {0}}, {6, {1}}}},
      {"four pieces on four peers", Pieces(4), 6, {{1, {0}}, {4, {3}}, {5, {0}}, {6, {1}}}},
      {"eight on eight", Pieces(8), 2, {{1, {0, 2, 4, 6}}, {2, {1, 3, 5, 7}}}},
      {"nine on nine: the step stays 2", Pieces(9), 1, {{1, {0, 2, 4, 6, 8}}}},
      {"ten peers leave no bucket", Pieces(10), 0, {{1, {}}}},
      {"three pieces on one peer", Pieces(3, true), 9, {{1, {0}}, {9, {2}}}},
      {"no spread route",
       [] {
         // These are the same two pieces that make six buckets in the first row, so the empty
         // route alone brings the count to 0.
         Lease l = Pieces(2);
         l.SpreadRoute.clear();
         return l;
       }(),
       0,
       {{1, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lease.SpreadBuckets(), c.buckets);
    // Buckets are numbered from 1 to the count. Number 0 and the one past the end must give an
    // empty list, also when the count is 0 and the number past the end is 1.
    EXPECT_TRUE(spreadParts(c.lease, 0).empty());
    EXPECT_TRUE(spreadParts(c.lease, c.buckets + 1).empty());
    for (const auto& [bucket, positions] : c.parts) {
      std::vector<Assignment> want;
      for (int p : positions) {
        const Assignment& a = c.lease.Assignments[p];
        // A part keeps the hash, root, size and peer of the assignment but not its wallet address,
        // so the expected value leaves that field empty.
        want.push_back({a.Hash, a.Root, a.Size, a.PeerID, "", {}});
      }
      EXPECT_EQ(spreadParts(c.lease, bucket), want) << "bucket " << bucket;
    }
  }
}

// In both masks bucket b is bit b - 1. Six free buckets read 0x3f; with bucket 2 taken, bit 0x02
// drops out and 0x3d is left. A candidate's own seat on bucket 3 shows as 0x04 in both masks, and
// the other buckets close to it.
TEST(SpreadOffer, Masks) {
  const ledger::Config cfg = SpreadNetwork();
  LeaseEntry plain;
  plain.Current = FourPieceSpread(cfg, 100);
  auto seated = [&](std::vector<SpreadSeat> seats) {
    LeaseEntry e = plain;
    e.SpreadSeats = std::move(seats);
    return e;
  };
  const std::string id = plain.Current.ID;
  struct Case {
    const char* name;
    LeaseEntry entry;
    std::string host, address;
    // A candidate that may take nothing still gets the lease's ID and route, with both masks 0.
    // Only the entry whose saved seat lies outside its buckets gives a wholly empty offer. A seat
    // counts as the candidate's own only if host and wallet both match.
    SpreadOffer want;
  } cases[] = {
      {"fresh candidate", plain, Peer(20), Payee(20), {id, "auto", 0x3f, 0}},
      {"no host", plain, "", Payee(20), {id, "auto", 0, 0}},
      {"the owner", plain, Peer(20), W('d').Address(), {id, "auto", 0, 0}},
      {"a primary holder", plain, Peer(2), Payee(20), {id, "auto", 0, 0}},
      {"paying a primary's wallet", plain, Peer(20), Payee(3), {id, "auto", 0, 0}},
      {"bucket 2 taken",
       seated({{2, Peer(21), Payee(21)}}),
       Peer(20),
       Payee(20),
       {id, "auto", 0x3d, 0}},
      {"own seat",
       seated({{1, Peer(21), Payee(21)}, {3, Peer(20), Payee(20)}}),
       Peer(20),
       Payee(20),
       {id, "auto", 0x04, 0x04}},
      {"own host with another wallet",
       seated({{3, Peer(20), Payee(22)}}),
       Peer(20),
       Payee(20),
       {id, "auto", 0, 0}},
      {"own wallet on another host",
       seated({{3, Peer(22), Payee(20)}}),
       Peer(20),
       Payee(20),
       {id, "auto", 0, 0}},
      {"a seat outside the buckets", seated({{10, Peer(21), Payee(21)}}), Peer(20), Payee(20), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spreadOffer(c.entry, c.host, c.address), c.want);
  }
  // A zero existing mask is left out of the JSON, while a set one is written after available.
  EXPECT_EQ(json::Encode(SpreadOffer{id, "tor", 5, 0}).value(),
            "{\"id\":\"" + id + "\",\"route\":\"tor\",\"available\":5}");
  EXPECT_EQ(json::Encode(SpreadOffer{id, "tor", 4, 4}).value(),
            "{\"id\":\"" + id + "\",\"route\":\"tor\",\"available\":4,\"existing\":4}");
}

// d's registered, paid spread lease on the lab committee at slot 100.
struct Spreading {
  Spreading() : env(SpreadNetwork()) {
    e = env.Open();
    // The lease starts at the environment's present slot, so it is live as soon as it is
    // registered and paid.
    lease = FourPieceSpread(env.led.cfg, env.Slot());
    RegisterPaid(env, *e, lease, 'd');
    EngineAccess::Prune(*e);
  }
  base::Status Admit(int64_t bucket, int piece, int host = 20, uint32_t size = 100) {
    // The defaults stand for a candidate outside the lease: host 20 holds none of the four pieces,
    // and the payee follows the host number. The piece is named by its hash number, counted from
    // 1.
    return e->AuthorizeSpread(Peer(host), Payee(host), lease.ID, bucket, Hex64(piece), size);
  }
  void Change(const std::function<void(LeaseEntry&)>& f) { ChangeFirstLease(*e, f); }
  // Returns a copy, so a test can go on using it after the engine has changed.
  const LeaseEntry Entry() { return EngineAccess::State(*e).Leases.at(0); }
  // The environment is declared before the engine and so is destroyed after it. Swapping the two
  // would leave the engine outliving what it was opened on.
  Env env;
  std::unique_ptr<Engine> e;
  Lease lease;
};

TEST(SpreadSeats, TakenThroughTheEngine) {
  Spreading f;
  const std::string id = f.lease.ID;
  EXPECT_EQ(f.e->SpreadOffers(Peer(20), Payee(20)),
            (std::vector<SpreadOffer>{{id, "auto", 0x3f, 0}}));
  // Bucket 6 holds position (6 - 1) mod 4 = 1, which is the piece with hash Hex64(2) on host 2.
  // The plan names that host as the place to copy from.
  EXPECT_EQ(f.e->SpreadPlan(Peer(20), Payee(20), id, 6),
            (std::vector<Assignment>{{Hex64(2), Hex64(102), 100, Peer(2), "", {}}}));
  // The primary hosts are not spread locations, so the list is empty until somebody takes a seat.
  EXPECT_TRUE(f.e->SpreadLocations(W('d').Address(), id).empty());

  ASSERT_TRUE(f.Admit(6, 2));
  EXPECT_EQ(f.Entry().SpreadSeats, (std::vector<SpreadSeat>{{6, Peer(20), Payee(20)}}));
  EXPECT_EQ(f.Entry().RepairHistory, (std::vector<Assignment>{Held(2, 20)}));
  // Asking again for a seat already held succeeds and must leave the state as it was, with no
  // second seat or history record.
  const Persisted after = EngineAccess::State(*f.e);
  EXPECT_TRUE(f.Admit(6, 2));  // the seat is already held
  EXPECT_EQ(EngineAccess::State(*f.e), after);

  EXPECT_EQ(f.e->SpreadOffers(Peer(20), Payee(20)),
            (std::vector<SpreadOffer>{{id, "auto", 0x20, 0x20}}));
  // Bucket 6 is gone for other candidates, so five bits remain: 0x3f without 0x20 is 0x1f.
  EXPECT_EQ(f.e->SpreadOffers(Peer(21), Payee(21)),
            (std::vector<SpreadOffer>{{id, "auto", 0x1f, 0}}));
  // Piece 1 is the right one for bucket 1, so the refusal comes from the seat host 20 already has
  // on bucket 6.
  ExpectFails(f.Admit(1, 1), ErrSpreadBucket);  // one seat per host
  // Bucket 2 holds position 1 too, so hosts 20 and 21 end up with copies of the same piece through
  // different buckets.
  ASSERT_TRUE(f.Admit(2, 2, 21));
  EXPECT_EQ(f.e->SpreadLocations(W('d').Address(), id),
            (std::vector<Assignment>{Held(2, 20), Held(2, 21)}));
  // Only the owner's wallet is told where the copies are.
  EXPECT_TRUE(f.e->SpreadLocations(W('c').Address(), id).empty());

  // The seats pass the load check of a restart.
  f.e.reset();
  auto back = f.env.Open();
  ASSERT_TRUE(back);
  EXPECT_EQ(EngineAccess::State(*back).Leases.at(0).SpreadSeats.size(), 2u);
}

// Every refusal must name the right error and leave no seat. Bucket 7 is asked for with piece 3,
// which is what (7 - 1) mod 4 = 2 would give, so the bucket number and not the piece is at fault.
TEST(SpreadSeats, AdmissionRefusals) {
  struct Case {
    const char* name;
    std::function<base::Status(Spreading&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"bucket 0", [](Spreading& f) { return f.Admit(0, 1); }, &ErrSpreadBucket},
      {"bucket 10", [](Spreading& f) { return f.Admit(10, 1); }, &ErrSpreadBucket},
      {"bucket 7 of six", [](Spreading& f) { return f.Admit(7, 3); }, &ErrSpreadBucket},
      {"piece of another bucket", [](Spreading& f) { return f.Admit(1, 2); }, &ErrSpreadPiece},
      {"piece of another size", [](Spreading& f) { return f.Admit(1, 1, 20, 99); },
       &ErrSpreadPiece},
      {"a primary holder", [](Spreading& f) { return f.Admit(1, 1, 3); }, &ErrSpreadBucket},
      {"not a wallet address",
       [](Spreading& f) {
         return f.e->AuthorizeSpread(Peer(20), "ekv1", f.lease.ID, 1, Hex64(1), 100);
       },
       &ErrSpreadBucket},
      {"not a peer ID",
       [](Spreading& f) {
         return f.e->AuthorizeSpread("host", Payee(20), f.lease.ID, 1, Hex64(1), 100);
       },
       &ErrSpreadBucket},
      {"banned candidate",
       [](Spreading& f) {
         f.env.led.banned.insert(Payee(20));
         // A banned wallet is not offered the lease either, so the listing and the admission
         // agree.
         EXPECT_TRUE(f.e->SpreadOffers(Peer(20), Payee(20)).empty());
         return f.Admit(1, 1);
       },
       &ErrSpreadBucket},
      {"custody full",
       [](Spreading& f) {
         f.Change([](LeaseEntry& e) {
           // The history was empty, so this leaves it four records under kMaxCustodyRecords, as
           // many as the lease has pieces. One more record is already refused. The hashes and
           // Peer(30) are fillers that match no piece of the candidate.
           for (size_t i = 0; i + 4 < kMaxCustodyRecords; ++i) {
             e.RepairHistory.push_back({Id(i), "", 0, Peer(30), "", {}});
           }
         });
         return f.Admit(1, 1);
       },
       &ErrSpreadCustody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spreading f;
    ExpectFails(c.run(f), *c.want);
    EXPECT_TRUE(f.Entry().SpreadSeats.empty());
  }
}

// A lease that lost its payment, was revised or whose owner is banned
// offers, plans and locates nothing.
TEST(SpreadSeats, OnlyLiveLeasesTakePart) {
  struct Case {
    const char* name;
    // Each change touches one condition and leaves the rest of a working lease alone. Setting
    // CommitteeInitialLease, even to a copy of the current lease, is enough to close it.
    std::function<void(Spreading&)> change;
  } cases[] = {
      {"payment lost", [](Spreading& f) { f.env.led.paid_by.clear(); }},
      {"revised", [](Spreading& f) { f.Change([](LeaseEntry& e) { e.Current.Revision = 1; }); }},
      {"owner banned", [](Spreading& f) { f.env.led.banned.insert(W('d').Address()); }},
      {"committee initial lease",
       [](Spreading& f) { f.Change([](LeaseEntry& e) { e.CommitteeInitialLease = e.Current; }); }},
      {"ended",
       [](Spreading& f) {
         // Slots last ten seconds, so this puts the clock exactly at EndSlot, the first slot in
         // which the lease no longer runs.
         f.env.clock = f.env.led.cfg.GenesisTime + int64_t(f.lease.EndSlot) * 10;
         f.env.led.snapshot = {true, f.lease.EndSlot - 2, 0};  // not yet settled
       }},
      {"latched",
       [](Spreading& f) { EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("disk")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spreading f;
    // A seat is taken first, so that SpreadLocations has something to hide once the change is
    // made.
    ASSERT_TRUE(f.Admit(1, 1));
    c.change(f);
    EXPECT_TRUE(f.e->SpreadOffers(Peer(21), Payee(21)).empty());
    EXPECT_TRUE(f.e->SpreadPlan(Peer(21), Payee(21), f.lease.ID, 2).empty());
    EXPECT_TRUE(f.e->SpreadLocations(W('d').Address(), f.lease.ID).empty());
    // Piece 2 fits the free bucket 2, so the request would pass on the unchanged lease. A latched
    // engine gives this same error here, whereas AuthorizeStandby hands back the latched one.
    ExpectFails(f.Admit(2, 2, 21), ErrSpreadBucket);
  }
}

TEST(SpreadSeats, FailedSavePutsSeatAndHistoryBack) {
  Spreading f;
  const Persisted before = EngineAccess::State(*f.e);
  const base::Bytes file = f.env.FileBytes();
  // Only the rename fails, so the new state never takes the place of the old file.
  f.env.fs->hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kRename ? EIO : 0;
  };
  auto got = f.Admit(1, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(std::errc::io_error)) << got.error().Message();
  EXPECT_EQ(EngineAccess::State(*f.e), before);
  EXPECT_EQ(f.env.FileBytes(), file);
  f.env.fs->hook = nullptr;
  // The failed save must not latch the engine: the same request passes once renames work again.
  EXPECT_TRUE(f.Admit(1, 1));
}

TEST(SpreadState, SavedSeatsAreCheckedOnLoad) {
  // Bucket 1 holds position 0, so this seat needs a history record for piece 1 on host 20.
  const SpreadSeat seat{1, Peer(20), Payee(20)};
  struct Case {
    const char* name;
    std::function<void(LeaseEntry&)> change;
    bool loads;
  } cases[] = {
      {"a granted seat",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {seat};
         e.RepairHistory = {Held(1, 20)};
       },
       true},
      {"no history for the seat", [&](LeaseEntry& e) { e.SpreadSeats = {seat}; }, false},
      {"history for another host",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {seat};
         e.RepairHistory = {Held(1, 21)};
       },
       false},
      {"bucket beyond the lease's six",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {{7, Peer(20), Payee(20)}};
         // Piece 3 is what bucket 7 would hold by the modulo rule. The history therefore fits, and
         // only the bucket number can fail the load.
         e.RepairHistory = {Held(3, 20)};
       },
       false},
      {"two seats on one bucket",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {seat, {1, Peer(21), Payee(21)}};
         // Both seats have their record, which leaves the shared bucket as the only fault.
         e.RepairHistory = {Held(1, 20), Held(1, 21)};
       },
       false},
      {"one host in two seats",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {seat, {2, Peer(20), Payee(20)}};
         e.RepairHistory = {Held(1, 20), Held(2, 20)};
       },
       false},
      {"a primary holder's seat",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {{1, Peer(2), Payee(2)}};
         // Host 2 is paid for piece 2, not piece 1, yet holding any primary piece rules it out.
         e.RepairHistory = {Held(1, 2)};
       },
       false},
      {"a seat paying no wallet",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {{1, Peer(20), "ekv1x"}};
         e.RepairHistory = {Held(1, 20)};
       },
       false},
      {"a seat on no peer",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {{1, "host", Payee(20)}};
         e.RepairHistory = {{Hex64(1), "", 0, "host", "", {}}};
       },
       false},
      {"a seat on a lease without a route",
       [&](LeaseEntry& e) {
         e.SpreadSeats = {seat};
         e.RepairHistory = {Held(1, 20)};
         e.Current.SpreadRoute.clear();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spreading f;
    Persisted s = EngineAccess::State(*f.e);
    c.change(s.Leases[0]);
    // The check is asked directly first and then through a full load, so both must give the same
    // verdict.
    EXPECT_EQ(validSpreadSeats(s.Leases[0]), c.loads);
    if (s.Leases[0].Current.SpreadRoute.empty()) continue;  // its signature fails first
    // The running engine goes away before its state file is replaced, and the new one has only the
    // written state to start from.
    f.e.reset();
    f.env.WriteState(s);
    auto e = Engine::New(f.env.EngineConfig());
    EXPECT_EQ(bool(e), c.loads);
    if (!c.loads) {
      EXPECT_TRUE(e.error().Is(ErrSavedSpread)) << e.error().Message();
    }
  }
}

}  // namespace
}  // namespace ekv::rewards
