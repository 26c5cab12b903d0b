/*
 * Runs proof rounds against hosts and a ledger held in memory, and checks who earns, which
 * payments settle and which failures stop a round. Round joins a FakeLedger, a set of RoundHosts
 * and an engine; Make builds a signed lease and gives the hosts its data, then Pending or PaidFor
 * puts the lease into the engine, and Tick runs the round. Hosts build proofs from that data, so a
 * test breaks a copy by naming its peer as a liar or as unreachable. The last test feeds capacity
 * results straight to the engine instead of running a round.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "localfs/fault_fs.hpp"
#include "rewards/engine.hpp"
#include "rewards/engine_testing.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

// RoundHosts answer from the data of their pieces, except the ones a test breaks.
class RoundHosts : public Verifier {
 public:
  // Filled with peer IDs, so a broken host fails for every piece it holds.
  std::set<std::string> liars, unreachable;
  std::map<std::string, base::Bytes> data;  // by piece hash
  std::vector<uint32_t> asked;              // every leaf index asked for
  // When set, the first request blocks its thread until `release`.
  std::promise<void> entered;
  // A default-constructed shared_future is not valid, so tests that leave this alone never block.
  std::shared_future<void> release;
  std::mutex mu;

  // Serves single and batch requests alike. The index is recorded before the failure checks, so
  // refused requests show up in asked as well.
  base::Result<proof::Proof> answer(const std::string& peer, const std::string& hash,
                                    uint32_t index) {
    if (release.valid()) {
      entered.set_value();
      release.wait();
      // Makes this branch run once; a second set_value on the same promise would throw.
      release = {};
    }
    std::lock_guard l(mu);
    asked.push_back(index);
    if (unreachable.contains(peer)) return base::Fail("connection refused");
    auto it = data.find(hash);
    if (it == data.end()) return base::Fail("unknown piece");
    // A copy, so a liar's flipped bit does not spoil the piece for an honest host. The proof is
    // built from the changed bytes and therefore does not lead to the lease's root.
    base::Bytes d = it->second;
    if (liars.contains(peer)) d[0] ^= 1;
    return proof::Build(d, index);
  }
  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string peer,
                                                      std::string hash, uint32_t index) override {
    co_return answer(peer, hash, index);
  }
};

// RoundHosts that also answer all four challenges of a copy in one request.
class BatchHosts final : public RoundHosts, public BatchVerifier {
 public:
  // Fails on purpose: a round with these hosts can prove something only if the engine prefers
  // RequestProofs.
  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string, std::string,
                                                      uint32_t) override {
    co_return base::Fail("batch requests only");
  }
  base::Task<base::Result<std::vector<proof::Proof>>> RequestProofs(
      base::Context, std::string peer, std::string hash, std::vector<uint32_t> indices) override {
    std::vector<proof::Proof> out;
    for (uint32_t i : indices) {
      auto p = answer(peer, hash, i);
      if (!p) co_return base::Fail(std::move(p).error());
      out.push_back(std::move(*p));
    }
    co_return out;
  }
};

// A development validator at slot 5 (slot 4 closed) over leases it holds in memory.
struct Round {
  // The ledger path is left unset, so rounds apply blocks through ApplyBlock, and file calls can
  // come only from the engine's state.
  explicit Round(bool batch = false, ledger::Config cfg = ledger::testing::Devnet(),
                 std::string state_path = {}, std::shared_ptr<localfs::FileSystem> fs = nullptr)
      : led(std::move(cfg)),
        owned(batch ? std::make_unique<BatchHosts>() : std::make_unique<RoundHosts>()),
        hosts(*owned) {
    // One second into slot 5, which makes slot 4 the latest completed slot.
    clock = led.cfg.GenesisTime + int64_t(slotSeconds(led.cfg)) * 5 + 1;
    for (char w : {'a', 'b', 'c', 'd'}) led.balances[W(w).Address()] = 1'000'000;
    Config c;
    c.ledger = &led;
    c.signer = &W('a');
    c.verifier = owned.get();
    // Reads the member at call time, so a test can move time by changing clock. It captures this,
    // so a Round must stay where it was built.
    c.now = [this] { return clock; };
    c.state_path = std::move(state_path);
    if (fs) c.fs = std::move(fs);
    e = std::move(Engine::New(c).value());
  }
  // owner's lease of the given copies, starting in slot 4.
  Lease Make(char owner, std::vector<Assignment> copies, const std::string& id = Id(1)) {
    Lease l = PlainLease(led.cfg, 4);
    l.ID = id;
    uint64_t total = 0;
    std::set<std::string> pieces;
    for (const Assignment& a : copies) {
      // A piece stored on two hosts adds its size once, because logical bytes do not count copies.
      if (pieces.insert(a.Hash).second) total += a.Size;
      hosts.data[a.Hash] = DataOf(a.Hash, a.Size);
    }
    l.Assignments = std::move(copies);
    // Takes 16 bytes off per distinct piece: pieces of 100 and 50 bytes give 150 - 32 = 118. The
    // subtraction is unsigned, so the total must be at least 16 per piece.
    l.LogicalBytes = total - 16 * pieces.size();
    EXPECT_TRUE(l.Sign(led.cfg, &W(owner)));
    return l;
  }
  ledger::Transaction Payment(const Lease& l, char owner) {
    auto t =
        ledger::NewStoragePayment(&W(owner), l.LogicalBytes * 10, 1, l.ID, l.Weights(), led.cfg);
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  }
  void Pending(const Lease& l, char owner) { ASSERT_TRUE(e->Register(l, Payment(l, owner))); }
  // Puts the lease into the engine's state without Register and marks its ID as paid in the
  // ledger, so its copies earn without any transaction in the block.
  void PaidFor(const Lease& l) {
    Persisted s = EngineAccess::State(*e);
    LeaseEntry entry;
    entry.Current = l;
    s.Leases.push_back(entry);
    EngineAccess::SetState(*e, s);
    led.paid.insert(l.ID);
  }
  // Gives up the Result when the status is an error. A test that needs both calls the engine's own
  // Tick.
  base::Result<Result> Tick(base::Context ctx = {}) {
    auto [got, st] = RunTask(e->Tick(ctx, clock));
    if (!st) return base::Fail(st.error());
    return got;
  }

  FakeLedger led;
  std::unique_ptr<RoundHosts> owned;
  RoundHosts& hosts;
  int64_t clock = 0;
  // Declared last and so destroyed first, while the ledger and hosts it points to still exist.
  std::unique_ptr<Engine> e;
};

// The two leases name five copies, but piece 1 on host 1 appears in both, which leaves four to
// challenge. With honest hosts, host 1 earns 100 + 100 and host 2 earns 50 + 50. When host 1 is
// unreachable, pieces 1 and 3 fail, the pending payment is held back, and host 2 earns only piece
// 4 of the paid lease, 50 bytes, although it proved piece 2 as well.
TEST(ProofRound, BrokenHostsLoseOnlyTheirOwnCopies) {
  struct Case {
    const char* name;
    bool batch;
    std::function<void(RoundHosts&)> breakage;
    int64_t failed;
    uint64_t host1, host2;  // bytes earned
    int64_t settled;
  } cases[] = {
      {"all honest", false, [](RoundHosts&) {}, 0, 200, 100, 1},
      {"all honest, batch requests", true, [](RoundHosts&) {}, 0, 200, 100, 1},
      {"host 2 lies", false, [](RoundHosts& h) { h.liars.insert(Peer(2)); }, 2, 200, 0, 0},
      {"host 2 lies to a batch", true, [](RoundHosts& h) { h.liars.insert(Peer(2)); }, 2, 200, 0,
       0},
      {"host 2 unreachable", false, [](RoundHosts& h) { h.unreachable.insert(Peer(2)); }, 2, 200, 0,
       0},
      {"host 1 unreachable", true, [](RoundHosts& h) { h.unreachable.insert(Peer(1)); }, 2, 0, 50,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Round r(c.batch);
    // Pending lease: piece 1 on host 1, piece 2 on host 2. Paid lease: piece 3
    // on host 1, piece 4 on host 2, and piece 1 on host 1 again, earned once.
    const Lease pending = r.Make('b', {Stored(1, 100, 1), Stored(2, 50, 2)});
    const Lease paid = r.Make('c', {Stored(3, 100, 1), Stored(4, 50, 2), Stored(1, 100, 1)}, Id(2));
    r.Pending(pending, 'b');
    r.PaidFor(paid);
    c.breakage(r.hosts);
    auto got = r.Tick();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Slot, 4u);
    EXPECT_EQ(got->FailedAssignments, c.failed);
    EXPECT_EQ(got->SettledTransactions, c.settled);
    // There is one pending payment, so it is either settled or deferred.
    EXPECT_EQ(got->DeferredTransactions, 1 - c.settled);
    ASSERT_EQ(r.led.applied.size(), 1u);
    const ledger::Block& b = r.led.applied[0];
    std::map<std::string, uint64_t> earned;
    // Looking up a host that the block does not list yields 0, which is what the failing cases
    // expect.
    for (const auto& w : b.VerifiedHosts) earned[w.Address] = w.Bytes;
    EXPECT_EQ(earned[Payee(1)], c.host1);
    EXPECT_EQ(earned[Payee(2)], c.host2);
    EXPECT_EQ(got->VerifiedBytes, c.host1 + c.host2);
    EXPECT_EQ(b.Transactions.size(), size_t(c.settled));
    EXPECT_FALSE(b.Signature.empty());
  }
}

TEST(ProofRound, OnlyTheRoundItselfCanFailTheRound) {
  struct Case {
    const char* name;
    std::function<base::Status(Round&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"cancelled",
       [](Round& r) {
         base::CancelSource cancel;
         cancel.Cancel();
         return Outcome(r.Tick(cancel.Get()));
       },
       &base::ErrCanceled},
      {"one copy claimed with two payouts",
       [](Round& r) {
         // Same piece and peer as the lease each case starts with, so both map to one work key,
         // but the payout address differs.
         Assignment other = Stored(1, 100, 1);
         other.Address = Payee(3);
         r.PaidFor(r.Make('c', {other}, Id(2)));
         return Outcome(r.Tick());
       },
       &ErrCrossLease},
      {"first slot still running",
       [](Round& r) {
         // Slots last 3600 seconds here, so slot 0 has one second left and no slot is complete.
         r.clock = r.led.cfg.GenesisTime + 3599;
         return Outcome(r.Tick());
       },
       &ErrFirstSlot},
      {"slot already settled",
       [](Round& r) {
         // The last settled slot is 4, the same one this round would pick.
         r.led.snapshot = LedgerState{true, 4, true};
         return Outcome(r.Tick());
       },
       &ErrSlotSettled},
      {"committee block on a development network",
       [](Round& r) { return Outcome(RunTask(r.e->PrepareCommitteeStorage({}, 5))); },
       &ErrNotCommittee},
      {"latched engine",
       [](Round& r) {
         EngineAccess::Latch(*r.e, ErrStateWriteFailed.With("disk"));
         return Outcome(r.Tick());
       },
       &ErrStateWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Round r;
    // A paid lease with an honest host would settle by itself, so a failure must come from what
    // the case changes.
    r.PaidFor(r.Make('b', {Stored(1, 100, 1)}));
    auto got = c.run(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    EXPECT_TRUE(r.led.applied.empty());
  }
}

// Separates the two writes: the block is applied first, then the state save fails. The caller must
// still learn what was applied, and the engine must refuse further rounds.
TEST(ProofRound, AFailedStateSaveStillReportsTheAppliedBlock) {
  localfs::testing::TempDir dir{"ekv-round-save"};
  auto fs = std::make_shared<localfs::testing::FaultFs>();
  Round r(false, ledger::testing::Devnet(), dir.Path("coordinator.enc"), fs);
  const Lease pending = r.Make('b', {Stored(1, 100, 1)});
  r.Pending(pending, 'b');
  // Armed after registration, so that the next file call to fail is the state save at the end of
  // the round.
  fs->FailAt(fs->Calls() + 1, true);
  auto [got, st] = RunTask(r.e->Tick({}, r.clock));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStateWriteFailed)) << st.error().Message();
  ASSERT_EQ(r.led.applied.size(), 1u) << "the block stays applied";
  EXPECT_EQ(got.BlockHash, r.led.applied[0].Hash());
  EXPECT_EQ(got.Slot, 4u);
  EXPECT_EQ(got.VerifiedBytes, 100u);
  EXPECT_EQ(got.SettledTransactions, 1);
  // The payment left the pending list before the save was tried, so the failure does not bring it
  // back into the count.
  EXPECT_EQ(got.DeferredTransactions, 0);
  auto latched = r.Tick();
  ASSERT_FALSE(latched);
  EXPECT_TRUE(latched.error().Is(ErrStateWriteFailed));
}

// Seventeen bytes fit in one leaf, so the four draws can only give index 0, whether they are asked
// singly or in a batch.
TEST(ProofRound, ASmallPieceIsAskedForItsOnlyLeaf) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    Round r(batch);
    r.PaidFor(r.Make('b', {Stored(1, 17, 1)}));
    auto got = r.Tick();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->VerifiedBytes, 17u);
    EXPECT_EQ(r.hosts.asked, std::vector<uint32_t>(4, 0));
  }
}

// Parks the round inside its first host request and uses the engine from this thread. If the round
// held the mutex there, Register would wait for it and the test would hang.
TEST(ProofRound, HostsAreAskedWithoutTheEngineLock) {
  Round r;
  r.PaidFor(r.Make('b', {Stored(1, 100, 1)}));
  std::promise<void> go;
  r.hosts.release = go.get_future().share();
  auto entered = r.hosts.entered.get_future();
  std::thread round([&] {
    auto got = r.Tick();
    EXPECT_TRUE(got) << got.error().Message();
  });
  // Once this returns, the round has copied its state, set the running flag and released the
  // mutex.
  entered.wait();
  // The verifier is stuck inside a request: the engine still serves callers.
  const Lease next = r.Make('c', {Stored(2, 50, 2)}, Id(2));
  EXPECT_TRUE(r.e->Register(next, r.Payment(next, 'c')));
  // Refused by the running flag before any host is asked, so this call does not block on release.
  auto second = r.Tick();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRoundRunning));
  go.set_value();
  round.join();
  ASSERT_EQ(r.led.applied.size(), 1u);
  // The lease registered during the round is missing from the block, because the round works on
  // the entries copied at its start.
  EXPECT_EQ(r.led.applied[0].VerifiedHosts.size(), 1u);
}

// A committee member on a lab chain: 10 s slots, slot 4 closed at slot 5.
TEST(ProofRound, CommitteeBlocksAreUnsignedSortedAndNeverEmpty) {
  Round r(false, LabCommittee());
  const uint64_t closed = 4;
  auto tick = r.Tick();
  ASSERT_FALSE(tick);
  EXPECT_TRUE(tick.error().Is(ErrCommitteeTick));
  // Slot 5 is still running, so it cannot be prepared yet.
  auto early = RunTask(r.e->PrepareCommitteeStorage({}, closed + 1));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrSlotOpen));

  // Three owners' pending payments, whose IDs sort apart from their order.
  std::vector<Lease> leases;
  Persisted s;
  int piece = 1;
  for (char owner : {'b', 'c', 'd'}) {
    Lease l = r.Make(owner, {Stored(piece, 100, piece), Stored(piece + 1, 50, piece + 1)});
    // Owners get pieces 1 and 2, 3 and 4, 5 and 6, each on the host of the same number, which
    // makes six hosts in all.
    piece += 2;
    LeaseEntry e;
    e.Current = l;
    s.Leases.push_back(e);
    auto p = ledger::newStoragePayment(&W(owner), l.LogicalBytes * 10, 1, l.ID, l.Weights(),
                                       l.LogicalBytes, r.led.cfg, 1);
    ASSERT_TRUE(p) << p.error().Message();
    s.Pending.push_back(*p);
  }
  r.hosts.unreachable = {Peer(1), Peer(2), Peer(3), Peer(4), Peer(5), Peer(6)};
  EngineAccess::SetState(*r.e, s);
  // With no copy proven, no payment is chosen and no host has weight, so there is nothing to put
  // in a block.
  auto none = RunTask(r.e->PrepareCommitteeStorage({}, closed));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNothingVerified)) << none.error().Message();

  r.hosts.unreachable.clear();
  // The same slot can be tried again: the failed attempt settled nothing and cleared the running
  // flag.
  auto block = RunTask(r.e->PrepareCommitteeStorage({}, closed));
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_EQ(block->Slot, closed);
  EXPECT_TRUE(block->Signature.empty());
  ASSERT_EQ(block->Transactions.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_LT(block->Transactions[i - 1].ID(), block->Transactions[i].ID());
  }
  EXPECT_EQ(block->VerifiedHosts.size(), 6u);
  EXPECT_TRUE(r.led.applied.empty());
  // Preparing a block only hands it out, so the payments must still be waiting in case it is not
  // adopted.
  EXPECT_EQ(EngineAccess::State(*r.e).Pending.size(), 3u);
}

// Paid leases should yield host weights and pending ones their payments. Both depend on recorded
// capacity results, so nothing is ready until those exist.
TEST(Capacity, ReadyCapacityCountsOnlyWhatThisSlotProved) {
  Round r(false, LabCommittee());  // slot 5 runs
  const Lease paid = r.Make('b', {Stored(1, 100, 1), Stored(2, 50, 2)});
  const Lease pending = r.Make('c', {Stored(3, 100, 3), Stored(4, 50, 4)}, Id(2));
  r.PaidFor(paid);
  Persisted s = EngineAccess::State(*r.e);
  auto payment = ledger::newStoragePayment(&W('c'), pending.LogicalBytes * 10, 1, pending.ID,
                                           pending.Weights(), pending.LogicalBytes, r.led.cfg, 1);
  ASSERT_TRUE(payment);
  s.Pending.push_back(*payment);
  s.Leases.push_back(LeaseEntry{});
  s.Leases.back().Current = pending;
  EngineAccess::SetState(*r.e, s);
  auto ready = [&](uint64_t slot) { return r.e->ReadyCapacity(slot); };
  EXPECT_TRUE(ready(5).first.empty());
  EXPECT_TRUE(ready(5).second.empty());

  for (const Lease* l : {&paid, &pending}) {
    for (const Assignment& a : l->Assignments) {
      // Records a success for the four copies at the current time, in slot 5.
      EngineAccess::CapacityResult(*r.e, capacityKey(*l, a), true);
    }
  }
  auto [txs, hosts] = ready(5);
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].ID(), payment->ID());
  // The pending lease's hosts 3 and 4 are absent although they proved their copies, since their
  // payment has not settled.
  std::vector<ledger::HostWeight> want = {{Payee(1), 100}, {Payee(2), 50}};
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.Address < b.Address; });
  EXPECT_EQ(hosts, want);
  // Paid copies earn in the slot that proved them, not the one before or after.
  EXPECT_TRUE(ready(4).second.empty());
  // Slots last 10 seconds on this chain, so slot 6 is now running.
  r.clock += 10;
  EXPECT_TRUE(ready(6).second.empty());
  EXPECT_EQ(ready(6).first.size(), 1u);  // the pending lease's proofs are still recent
  r.clock += 10;
  EXPECT_TRUE(ready(7).first.empty());  // two slot lengths on: its hosts are no longer recent

  // Back in slot 5, where the recorded results count again.
  r.clock -= 20;
  // A newer failure replaces the earlier success, and one failed copy out of two withdraws the
  // payment until that copy is proven again.
  EngineAccess::CapacityResult(*r.e, capacityKey(pending, pending.Assignments[1]), false);
  EXPECT_TRUE(ready(5).first.empty());
  EngineAccess::CapacityResult(*r.e, capacityKey(pending, pending.Assignments[1]), true);
  ASSERT_EQ(ready(5).first.size(), 1u);

  // A payment listing its hosts in another order is not the lease's.
  s = EngineAccess::State(*r.e);
  std::swap(s.Pending[0].Hosts[0], s.Pending[0].Hosts[1]);
  EngineAccess::SetState(*r.e, s);
  EXPECT_TRUE(ready(5).first.empty());
  // The paid hosts would still be ready in slot 5, so the empty list comes from the latched error.
  EngineAccess::Latch(*r.e, ErrStateWriteFailed.With("disk"));
  EXPECT_TRUE(ready(5).second.empty());
}

}  // namespace
}  // namespace ekv::rewards
