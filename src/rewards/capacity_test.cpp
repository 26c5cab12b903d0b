/*
 * Exercises capacity checks in layers: the schedule alone on made-up times, then the engine's list
 * of due checks, the payments and weights ready for a slot, and last the running loop. Checks
 * builds an engine over a fake ledger, with Hosts as its verifier and a clock that stands still
 * until a test moves it. Tests place leases and proof ages in the engine through EngineAccess,
 * then read Due or ReadyCapacity. Loop runs the coroutine on real threads, and the counters in
 * Hosts show how many requests overlapped. Proof ages follow the settable clock, while latency and
 * the two-second wait pass in real time.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "rewards/capacity_schedule.hpp"
#include "rewards/engine.hpp"
#include "rewards/engine_testing.hpp"
#include "rewards/internal.hpp"
#include "support/eventually.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::SteadyClock;
using base::SteadyTime;

// ---- the schedule alone ----

CapacityJob Job(int peer, int piece) {
  const Assignment a = Copy(piece, 100, peer);
  Lease l;
  // Every job here shares one lease ID, so calling Job again with the same peer and piece rebuilds
  // an equal key. The tests use that to name a running check without keeping it.
  l.ID = Id(1);
  return CapacityJob{capacityKey(l, a), a};
}

// Starts checks until Next has none to give, so on return either all slots are taken or no free
// host has work. The started checks stay in flight until the test calls Finished for them.
std::vector<CapacityJob> Drain(CapacitySchedule& s) {
  std::vector<CapacityJob> started;
  while (auto j = s.Next()) started.push_back(*j);
  return started;
}

TEST(CapacitySchedule, EightAtOnceOnePerHostInTurn) {
  CapacitySchedule s;
  std::vector<CapacityJob> jobs;
  // Ten hosts against eight slots leaves hosts 9 and 10 waiting, and the second piece on each host
  // (101 to 110) shows that a host with more work still gets one check at a time.
  for (int peer = 1; peer <= 10; ++peer) {
    jobs.push_back(Job(peer, peer));
    jobs.push_back(Job(peer, 100 + peer));
  }
  const SteadyTime t0 = SteadyClock::now();
  s.Tick(jobs, t0);
  auto first = Drain(s);
  ASSERT_EQ(first.size(), kCapacityInFlight);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(first[i].key, Job(i + 1, i + 1).key);
  // A freed slot goes to the next waiting host; the finished host queues behind it.
  s.Finished(first[2].key, true, t0);
  EXPECT_EQ(Drain(s)[0].key, Job(9, 9).key);
  s.Finished(first[0].key, true, t0);
  EXPECT_EQ(Drain(s)[0].key, Job(10, 10).key);
  // Hosts 9 and 10 have had their turn, so the waiting order is now 3, 1, 2. The freed slot
  // therefore goes to host 3's second piece, 103, whether or not the check that ended had
  // succeeded.
  s.Finished(first[1].key, false, t0);
  auto next = Drain(s);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].key, Job(3, 103).key);
  EXPECT_EQ(s.InFlight(), 8u);

  // A new tick lists a running check again: it is not queued twice, and its
  // host's other work waits behind the hosts already waiting.
  s.Tick({Job(3, 103), Job(3, 203), Job(2, 102)}, t0 + 1s);
  // All eight slots are still taken after the tick, since replacing the queue does not touch
  // checks in flight. Host 1's piece 101 is not in the new list, so it is gone from the queue.
  EXPECT_TRUE(Drain(s).empty());
  s.Finished(Job(3, 103).key, true, t0 + 1s);
  next = Drain(s);
  ASSERT_EQ(next.size(), 1u);
  // Host 2 failed piece 2 just one second earlier, yet its piece 102 starts: the wait belongs to
  // the copy that failed and not to its host.
  EXPECT_EQ(next[0].key, Job(2, 102).key);
  s.Finished(Job(4, 4).key, true, t0 + 1s);
  next = Drain(s);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].key, Job(3, 203).key);
}

TEST(CapacitySchedule, AFailedCopyWaitsTwoSeconds) {
  CapacitySchedule s;
  const SteadyTime t0 = SteadyClock::now();
  s.Tick({Job(2, 2)}, t0);
  ASSERT_EQ(Drain(s).size(), 1u);
  s.Finished(Job(2, 2).key, false, t0);
  // The two times sit on either side of the limit: at 1999 ms the copy is still held back, at
  // exactly 2 s it may start. Job 3 is listed both times to show that a waiting copy does not hold
  // up other hosts.
  for (auto [at, want] : {std::pair{t0 + 1999ms, false}, std::pair{t0 + 2s, true}}) {
    s.Tick({Job(2, 2), Job(3, 3)}, at);
    std::set<CapacityKey> started;
    for (const CapacityJob& j : Drain(s)) started.insert(j.key);
    EXPECT_EQ(started.contains(Job(2, 2).key), want);
    EXPECT_TRUE(started.contains(Job(3, 3).key));
    // Ends whatever started, so that both hosts are free again for the next tick. Without this a
    // host still in flight would keep its copy from starting and look like a backoff.
    for (const CapacityKey& k : started) s.Finished(k, true, at);
  }
  // A success sets no wait.
  s.Tick({Job(2, 2)}, t0 + 2s);
  EXPECT_EQ(Drain(s).size(), 1u);
}

// Random ticks and results, checked against the rules the schedule must keep.
TEST(CapacitySchedule, RandomRunsKeepTheLimits) {
  // A fixed seed gives the same sequence on each run, so a failing step can be reproduced.
  std::mt19937 rng(7);
  CapacitySchedule s;
  SteadyTime now = SteadyClock::now();
  // The test's own model of what is in flight, kept apart from the schedule so that the two can be
  // compared after each step.
  std::map<std::string, CapacityKey> running;  // by peer
  std::map<CapacityKey, SteadyTime> failed;
  size_t started_total = 0;
  for (int step = 0; step < 20'000; ++step) {
    now += std::chrono::milliseconds(rng() % 400);
    // 0 ticks, 1 ends a running check, and 2 just lets time pass, as does 1 when nothing runs.
    const int op = int(rng() % 3);
    if (op == 0) {
      std::vector<CapacityJob> jobs;
      std::set<CapacityKey> seen;
      for (int n = int(rng() % 40); n > 0; --n) {
        // Twelve hosts exceed the eight slots, so the slot limit comes into play, and up to 39
        // draws over 12 hosts often give one host several pieces, which tests the limit per host.
        CapacityJob j = Job(1 + int(rng() % 12), 1 + int(rng() % 30));
        // Random draws can repeat a pair; the list passed to Tick holds each key once.
        if (seen.insert(j.key).second) jobs.push_back(j);
      }
      s.Tick(jobs, now);
    } else if (op == 1 && !running.empty()) {
      auto it = std::next(running.begin(), long(rng() % running.size()));
      const bool ok = rng() % 3 != 0;
      s.Finished(it->second, ok, now);
      // Keeps the latest failure of each copy. A later success need not erase the entry, because
      // time moves forward and the gap checked below can only grow.
      if (!ok) failed[it->second] = now;
      running.erase(it);
    }
    for (const CapacityJob& j : Drain(s)) {
      ++started_total;
      ASSERT_FALSE(running.contains(j.key.peer)) << "two checks on one host";
      running.emplace(j.key.peer, j.key);
      auto f = failed.find(j.key);
      if (f != failed.end()) {
        ASSERT_GE(now - f->second, kCapacityBackoff) << "retried too soon";
      }
    }
    ASSERT_LE(running.size(), kCapacityInFlight);
    ASSERT_EQ(s.InFlight(), running.size());
  }
  // Guards against passing for want of work: a schedule that started nothing would meet every
  // limit above.
  EXPECT_GT(started_total, 5'000u);
}

// ---- which checks are due ----

// Hosts answering one batch request per copy after a delay, from the data of
// their pieces; a gate, while closed, holds every answer back.
class Hosts final : public Verifier, public BatchVerifier {
 public:
  std::chrono::milliseconds latency{20};
  std::set<std::string> failing;  // peers
  base::CancelSource gate;
  bool gated = false;

  // now counts the requests open at this moment, and most is the highest value now has reached.
  struct Seen {
    int now = 0, most = 0;
  };
  // Guards the counters and the asked lists, which requests on several loop threads change
  // together. The other fields are outside it, so tests set them while no answer is being built.
  std::mutex mu;
  Seen all;
  std::map<std::string, Seen> per_peer;
  std::map<std::string, std::vector<SteadyTime>> asked;  // by piece hash

  // Fails on purpose: any check that went leaf by leaf instead of in a batch would show up as a
  // failed proof.
  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string, std::string,
                                                      uint32_t) override {
    co_return base::Fail("batch requests only");
  }
  base::Task<base::Result<std::vector<proof::Proof>>> RequestProofs(
      base::Context ctx, std::string peer, std::string hash,
      std::vector<uint32_t> indices) override {
    // enter and leave bracket the whole wait, so requests that overlap are counted together. leave
    // runs before any result is looked at, so a cancelled or failing request also gives its place
    // back.
    enter(peer, hash);
    base::Status waited = base::Ok();
    if (gated) {
      // The tests leave the gate closed, so a gated request ends when its context does.
      waited = co_await base::WithDeadline(ctx, waitGate());
    } else {
      asio::steady_timer t(co_await asio::this_coro::executor, latency);
      waited = co_await base::WithDeadline(ctx, t.async_wait(asio::use_awaitable));
    }
    leave(peer);
    if (!waited) co_return base::Fail(waited.error());
    // Checked after the wait, so a failing host takes as long as a healthy one and holds its slot
    // meanwhile.
    if (failing.contains(peer)) co_return base::Fail("connection reset");
    std::vector<proof::Proof> out;
    for (uint32_t i : indices) out.push_back(EKV_CO_TRY(proof::Build(data.at(hash), i)));
    co_return out;
  }
  std::map<std::string, base::Bytes> data;

  Seen OnPeer(const std::string& p) {
    std::lock_guard l(mu);
    return per_peer[p];
  }
  Seen All() {
    std::lock_guard l(mu);
    return all;
  }
  std::vector<SteadyTime> Asked(const std::string& hash) {
    std::lock_guard l(mu);
    return asked[hash];
  }

 private:
  base::Task<void> waitGate() { co_await base::AsyncWaitDone(gate.Get(), base::kAsTuple); }
  void enter(const std::string& peer, const std::string& hash) {
    std::lock_guard l(mu);
    asked[hash].push_back(SteadyClock::now());
    // Raises both counters under one lock, then lifts the peak if passed: with now at 7 and most
    // at 7, one more request makes both 8.
    for (Seen* s : {&all, &per_peer[peer]}) s->most = std::max(s->most, ++s->now);
  }
  void leave(const std::string& peer) {
    std::lock_guard l(mu);
    --all.now;
    --per_peer[peer].now;
  }
};

// A committee member at slot 50 of a lab chain (10 s slots).
struct Checks {
  explicit Checks(ledger::Config cfg = LabCommittee(), char signer = 'a') : led(std::move(cfg)) {
    // One second into slot 50: with 10 s slots, adding 10 to the clock lands one second into slot
    // 51, never on a boundary.
    clock = led.cfg.GenesisTime + 10 * 50 + 1;
    for (char w : {'a', 'b', 'c', 'd'}) led.balances[W(w).Address()] = 1'000'000;
    Config c;
    c.ledger = &led;
    c.signer = &W(signer);
    c.verifier = &hosts;
    c.now = [this] { return clock.load(); };
    e = std::move(Engine::New(c).value());
  }
  uint64_t Slot() { return EngineAccess::CurrentSlot(*e); }
  // Builds a signed lease and gives Hosts the data behind its copies, so that they can answer for
  // it. It does not put the lease in the engine; Add, Paid or Admitting does that.
  Lease Make(char owner, std::vector<Assignment> copies, const std::string& id) {
    Lease l = PlainLease(led.cfg, Slot() - 20);
    l.ID = id;
    uint64_t total = 0;
    for (const Assignment& a : copies) {
      // Each copy adds its Size less 16 to the lease's logical bytes, so a Size of 100 counts as
      // 84.
      total += a.Size - 16;
      hosts.data[a.Hash] = DataOf(a.Hash, a.Size);
      // Finds the piece number again by trying hashes 0 to 255. A piece outside that range gets no
      // entry, and Due would then throw at its lookup.
      for (int i = 0; i < 256; ++i) {
        if (Hex64(i) == a.Hash) piece_of[a.Hash] = i;
      }
    }
    l.Assignments = std::move(copies);
    l.LogicalBytes = total;
    // Signing comes last, once the copies and the byte total are in place.
    EXPECT_TRUE(l.Sign(led.cfg, &W(owner)));
    return l;
  }
  void Add(const Lease& l, std::optional<ledger::Transaction> payment = std::nullopt) {
    // Reads the state, changes the copy and writes it back as separate steps, so a change made by
    // a running loop in between would be lost. Tests call this before they start one.
    Persisted s = EngineAccess::State(*e);
    s.Leases.push_back(LeaseEntry{});
    s.Leases.back().Current = l;
    if (payment) s.Pending.push_back(*payment);
    EngineAccess::SetState(*e, s);
  }
  void Paid(const Lease& l) {
    Add(l);
    led.paid.insert(l.ID);
  }
  // A lease in admission: its payment waits in the queue.
  void Admitting(const Lease& l, char owner) {
    auto p = ledger::newStoragePayment(&W(owner), l.LogicalBytes * 10, 1, l.ID, l.Weights(),
                                       l.LogicalBytes, led.cfg, 1);
    ASSERT_TRUE(p) << p.error().Message();
    Add(l, *p);
  }
  // Records a proof dated the given number of seconds before the clock; a negative number dates it
  // in the future.
  void ProvenAgo(const Lease& l, size_t copy, int64_t seconds) {
    EngineAccess::Proven(*e, capacityKey(l, l.Assignments[copy]), clock - seconds);
  }
  // The pieces of the due checks, in order.
  std::vector<int> Due() {
    std::vector<int> out;
    // Piece numbers stand in for keys, so tests can compare order with a plain list; this works
    // while each piece appears in one lease of the test.
    for (const CapacityJob& j : EngineAccess::ProofWork(*e)) out.push_back(piece_of.at(j.key.hash));
    return out;
  }

  // The engine keeps pointers to led and hosts, and its time source reads clock through this. They
  // are declared before e so that they are destroyed after it.
  FakeLedger led;
  Hosts hosts;
  std::atomic<int64_t> clock{0};
  std::unique_ptr<Engine> e;
  std::map<std::string, int> piece_of;
};

TEST(CapacityWork, NothingIsDueWithoutAnActiveSignerOrWhileTheStarterRuns) {
  struct Case {
    const char* name;
    ledger::Config cfg;
    char signer;
    std::function<void(Checks&)> change;
  } cases[] = {
      {"latched engine", LabCommittee(), 'a',
       [](Checks& c) { EngineAccess::Latch(*c.e, ErrStateWriteFailed.With("disk")); }},
      {"participant without a seat", ledger::testing::Pair(), 'c', [](Checks&) {}},
      {"test starter open", LabCommittee(), 'a', [](Checks& c) { c.led.starter_open = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checks f(c.cfg, c.signer);
    const Lease paid = f.Make('b', {Stored(1, 100, 1)}, Id(1));
    const Lease admitting = f.Make('c', {Stored(2, 100, 2)}, Id(2));
    f.Paid(paid);
    f.Admitting(admitting, 'c');
    EngineAccess::CapacityResult(*f.e, capacityKey(paid, paid.Assignments[0]), true);
    EngineAccess::CapacityResult(*f.e, capacityKey(admitting, admitting.Assignments[0]), true);
    f.clock += 10;  // the paid copy is due again, and the admission copy's host
    // Shows that both copies would be due before the change, so an empty list afterwards comes
    // from the change. The signer without a seat is idle from the start and has no such before
    // state.
    if (c.signer == 'a') {
      EXPECT_EQ(f.Due(), (std::vector<int>{1, 2}));
    }
    c.change(f);
    EXPECT_TRUE(f.Due().empty());
    // With the starter open, the test claims just that no check is due; it makes no claim about
    // ReadyCapacity.
    if (c.name != std::string("test starter open")) {
      auto [txs, weights] = f.e->ReadyCapacity(f.Slot());
      EXPECT_TRUE(txs.empty());
      EXPECT_TRUE(weights.empty());
    }
  }
}

TEST(CapacityWork, AProofIsFreshFor1199Seconds) {
  Checks f;
  const Lease l = f.Make('b', {Stored(1, 100, 1), Stored(2, 100, 1), Stored(3, 100, 2)}, Id(1));
  f.Admitting(l, 'b');
  f.ProvenAgo(l, 0, 1199);
  f.ProvenAgo(l, 1, 1200);
  f.ProvenAgo(l, 2, -1);  // a clock stepped back
  // 1199 s still counts as fresh, while 1200 s and a proof from the future both count as no proof.
  EXPECT_EQ(f.Due(), (std::vector<int>{2, 3}));
  // The stale proofs were dropped: a clock set back does not revive them.
  f.clock -= 100;
  EXPECT_EQ(f.Due(), (std::vector<int>{2, 3}));
  // A slot length on, each host proves its freshest copy again.
  f.ProvenAgo(l, 1, 0);
  f.ProvenAgo(l, 2, 0);
  EXPECT_TRUE(f.Due().empty());
  f.clock += 10;
  // Piece 1 is 1109 s old by now but still fresh, and piece 2 is host 1's freshest, so host 1 is
  // asked for piece 2 alone.
  EXPECT_EQ(f.Due(), (std::vector<int>{2, 3}));
}

TEST(CapacityWork, UrgentWorkFirstOnEconomy3) {
  Checks f;
  // Paid: host 1 holds 4, 5, 6 and 7; host 2 holds 8, proven in this slot.
  const Lease paid = f.Make('b',
                            {Stored(4, 100, 1), Stored(5, 100, 1), Stored(6, 100, 1),
                             Stored(7, 100, 1), Stored(8, 100, 2)},
                            Id(1));
  f.Paid(paid);
  f.ProvenAgo(paid, 1, 50);
  f.ProvenAgo(paid, 2, 100);
  f.ProvenAgo(paid, 3, 20);
  EngineAccess::CapacityResult(*f.e, capacityKey(paid, paid.Assignments[4]), true);
  // In admission: host 3 has proven nothing, host 4 last proved 11 s ago.
  const Lease admitting = f.Make('c', {Stored(9, 100, 3), Stored(10, 100, 4)}, Id(2));
  f.Admitting(admitting, 'c');
  f.ProvenAgo(admitting, 1, 11);
  // Each host's most overdue paid copy, admission, refresh, then the rest oldest first.
  EXPECT_EQ(f.Due(), (std::vector<int>{4, 9, 10, 6, 5, 7}));
  // A proof of the last slot earns nothing in this one: the copy is due again.
  f.clock += 10;
  const std::vector<int> next = f.Due();
  EXPECT_NE(std::find(next.begin(), next.end(), 8), next.end());
}

TEST(CapacityWork, PaidCopiesOncePerSlotLengthOnOtherEconomies) {
  Checks f(LabCommittee(2));
  const Lease paid = f.Make('b', {Stored(1, 100, 1), Stored(2, 100, 1), Stored(3, 100, 2)}, Id(1));
  f.Paid(paid);
  f.ProvenAgo(paid, 0, 9);
  f.ProvenAgo(paid, 1, 10);
  const Lease admitting = f.Make('c', {Stored(4, 100, 3)}, Id(2));
  f.Admitting(admitting, 'c');
  // Admission first, then paid copies in lease order.
  EXPECT_EQ(f.Due(), (std::vector<int>{4, 2, 3}));
}

TEST(CapacityWork, HostsCreditedForReservedSpaceAreSparedPaidChallenges) {
  Checks f;
  const Lease paid = f.Make('b', {Stored(1, 100, 1), Stored(2, 100, 2)}, Id(1));
  const Lease admitting = f.Make('c', {Stored(3, 100, 1)}, Id(2));
  f.Paid(paid);
  f.Admitting(admitting, 'c');
  const uint64_t s = f.Slot();
  f.e->NoteReservations(s, {Payee(1)});
  f.e->NoteReservations(s - 5, {Payee(1)});  // an older credit does not shorten it
  for (uint64_t d = s; d <= s + 4; ++d) {
    SCOPED_TRACE(d - s);
    f.clock = f.led.cfg.GenesisTime + int64_t(d) * 10 + 1;
    // The credit covers its own slot and the three after it, so host 1's paid piece 1 returns at s
    // + 4. Piece 3 is on the same host but in admission, and stays due throughout.
    const std::vector<int> want = d <= s + 3 ? std::vector<int>{2, 3} : std::vector<int>{1, 2, 3};
    EXPECT_EQ(f.Due(), want);
  }
  // Forgotten once past: a credit noted again later starts a new spell.
  f.e->NoteReservations(s + 4, {Payee(1)});
  EXPECT_EQ(f.Due(), (std::vector<int>{2, 3}));
}

TEST(CapacityReady, PaymentsNeedTheNextNonceAndTheFundsAndCopiesEarnOnce) {
  struct Case {
    const char* name;
    char payer;
    uint64_t nonce;
    std::function<void(Checks&, const Lease&)> change;
    bool accepted;
  } cases[] = {
      {"next nonce, funded", 'c', 1, [](Checks&, const Lease&) {}, true},
      {"nonce skips ahead", 'c', 3, [](Checks&, const Lease&) {}, false},
      {"amount above the balance", 'c', 1,
       [](Checks& f, const Lease& l) {
         // One unit short of the payment's amount, the smallest shortfall there is.
         f.led.balances[W('c').Address()] = l.LogicalBytes * 10 - 1;
       },
       false},
      {"price no longer holds for the slot", 'c', 1,
       [](Checks& f, const Lease& l) { f.led.rate_refused.insert(l.ID); }, false},
      {"paid by another wallet", 'd', 1, [](Checks&, const Lease&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checks f;
    const Lease pending = f.Make('c', {Stored(1, 100, 1), Stored(2, 50, 2)}, Id(1));
    auto p = ledger::newStoragePayment(&W(c.payer), pending.LogicalBytes * 10, c.nonce, pending.ID,
                                       pending.Weights(), pending.LogicalBytes, f.led.cfg, 1);
    ASSERT_TRUE(p) << p.error().Message();
    f.Add(pending, *p);
    // Two paid leases list the same copy of piece 3 on host 3.
    const Lease one = f.Make('b', {Stored(3, 100, 3)}, Id(2));
    const Lease two = f.Make('d', {Stored(3, 100, 3), Stored(4, 60, 4)}, Id(3));
    f.Paid(one);
    f.Paid(two);
    c.change(f, pending);
    // Every copy is proven, the pending lease's too, so a payment left out is left out for its own
    // fault and not for a missing proof.
    for (const Lease* l : {&pending, &one, &two}) {
      for (const Assignment& a : l->Assignments) {
        EngineAccess::CapacityResult(*f.e, capacityKey(*l, a), true);
      }
    }
    auto [txs, weights] = f.e->ReadyCapacity(f.Slot());
    EXPECT_EQ(txs.size(), c.accepted ? 1u : 0u);
    std::map<std::string, uint64_t> earned;
    for (const auto& w : weights) earned[w.Address] = w.Bytes;
    // Host 3 earns 100 and not 200, although two paid leases list its copy. Hosts 1 and 2 earn
    // nothing even when the payment is accepted, as their lease is not yet paid.
    EXPECT_EQ(earned, (std::map<std::string, uint64_t>{{Payee(3), 100}, {Payee(4), 60}}));
  }
}

// ---- the loop ----

// The loop on four threads until Stop.
struct Loop {
  Loop(Engine& e, std::chrono::milliseconds period) {
    // The coroutine is spawned before the threads start: io.run returns at once when it has no
    // work, and the threads would end early.
    done = asio::co_spawn(io, EngineAccess::RunCapacityProofs(e, stop.Get(), period),
                          asio::use_future);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  explicit Loop(Engine& e) {
    done = asio::co_spawn(io, e.RunCapacityProofs(stop.Get()), asio::use_future);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() { Stop(); }
  void Stop() {
    stop.Cancel();
    // Waits until the loop has returned and rethrows what it threw. get leaves the future invalid,
    // so the destructor can call Stop again after a test has done so.
    if (done.valid()) done.get();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  asio::io_context io;
  base::CancelSource stop;
  std::future<void> done;
  std::vector<std::thread> threads;
};

bool Eventually(const std::function<bool()>& f) { return support::Eventually(f, 20s, 10ms); }

TEST(CapacityLoop, ProvesAReservedUploadEightHostsAtATime) {
  Checks f;
  f.hosts.latency = 60ms;
  std::vector<Assignment> copies;
  // Twenty pieces over ten hosts, two each: host 1 holds pieces 1 and 11. There is more work than
  // slots, and 60 ms per answer gives the requests time to overlap.
  for (int i = 0; i < 20; ++i) copies.push_back(Stored(i + 1, 100, 1 + i % 10));
  Lease l = f.Make('d', copies, Id(1));
  const ledger::Amount price = l.LogicalBytes * f.led.price_per_byte;
  ASSERT_TRUE(f.e->ReserveUpload(l, SignUploadReservation(W('d'), l.ID, price, f.clock)));
  ASSERT_FALSE(f.e->UploadReady(l.ID));
  {
    Loop loop(*f.e, 50ms);
    EXPECT_TRUE(Eventually([&] { return f.e->UploadReady(l.ID); }));
    loop.Stop();
    EXPECT_EQ(f.hosts.All().now, 0);  // nothing still runs once the loop has returned
  }
  // Equality checks both sides: the loop fills all eight slots and does not go beyond them.
  EXPECT_EQ(f.hosts.All().most, int(kCapacityInFlight));
  for (int h = 1; h <= 10; ++h) EXPECT_EQ(f.hosts.OnPeer(Peer(h)).most, 1) << h;
  // Every copy once: fresh proofs are not asked for again within the slot.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.hosts.Asked(Hex64(i + 1)).size(), 1u) << i;
}

TEST(CapacityLoop, AFailedCopyLosesItsProofAndWaitsTwoSeconds) {
  Checks f(LabCommittee(2));
  f.hosts.latency = 5ms;
  f.hosts.failing.insert(Peer(2));
  const Lease l = f.Make('b', {Stored(1, 100, 1), Stored(2, 50, 2)}, Id(1));
  f.Paid(l);
  f.ProvenAgo(l, 1, 10);  // host 2 was fine a slot ago
  {
    Loop loop(*f.e, 50ms);
    // A second request for the copy means the first has ended and its failure is recorded, so the
    // weights read next must already lack host 2.
    ASSERT_TRUE(Eventually([&] { return f.hosts.Asked(Hex64(2)).size() >= 2; }));
    auto [txs, weights] = f.e->ReadyCapacity(f.Slot());
    EXPECT_EQ(weights, (std::vector<ledger::HostWeight>{{Payee(1), 100}}));
  }
  const std::vector<SteadyTime> asked = f.hosts.Asked(Hex64(2));
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], kCapacityBackoff);
  // Host 1 answered: within the slot length it is not asked again.
  EXPECT_EQ(f.hosts.Asked(Hex64(1)).size(), 1u);
}

TEST(CapacityLoop, StuckHostsHoldNeitherTheEngineNorTheStop) {
  Checks f(LabCommittee(2));
  f.hosts.gated = true;
  std::vector<Assignment> copies;
  for (int i = 0; i < 10; ++i) copies.push_back(Stored(i + 1, 100, i + 1));
  const Lease l = f.Make('b', copies, Id(1));
  f.Paid(l);
  // Proven a slot length ago: still fresh, and due again.
  for (size_t i = 0; i < copies.size(); ++i) f.ProvenAgo(l, i, 10);
  Loop loop(*f.e);  // the real one-second tick
  ASSERT_TRUE(Eventually([&] { return f.hosts.All().now == int(kCapacityInFlight); }));
  // Every check waits on a host: the engine still serves its callers.
  auto served = std::async(std::launch::async, [&] {
    const Lease next = f.Make('c', {Stored(20, 100, 20)}, Id(2));
    auto p = ledger::newStoragePayment(&W('c'), next.LogicalBytes * 10, 1, next.ID, next.Weights(),
                                       next.LogicalBytes, f.led.cfg, 1);
    EXPECT_TRUE(p);
    f.e->NoteReservations(f.Slot(), {Payee(3)});
    f.e->ReadyCapacity(f.Slot());
    return f.e->Submit(*p);
  });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  const SteadyTime asked_to_stop = SteadyClock::now();
  loop.Stop();
  EXPECT_LT(SteadyClock::now() - asked_to_stop, 2s);
  EXPECT_EQ(f.hosts.All().now, 0);
  // Checks cut short by the stop proved nothing either way: the proofs stand.
  EXPECT_EQ(f.e->ReadyCapacity(f.Slot()).second.size(), 10u);
}

base::Task<void> LoopOrTimer(Engine& e, base::Context ctx) {
  asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
  // Whichever side ends first makes FirstOf cancel the other, here the timer after 200 ms. The
  // loop must hold out against that cancellation until ctx itself ends.
  co_await base::FirstOf(EngineAccess::RunCapacityProofs(e, ctx, 50ms),
                         t.async_wait(asio::use_awaitable));
}

TEST(CapacityLoop, OnlyItsContextEndsIt) {
  Checks f;
  f.hosts.gated = true;
  std::vector<Assignment> copies;
  for (int i = 0; i < 10; ++i) copies.push_back(Stored(i + 1, 100, i + 1));
  f.Paid(f.Make('b', copies, Id(1)));
  asio::io_context io;
  base::CancelSource stop;
  // The timer wins the race and the loop is asked to cancel by Asio: it must
  // not leave while its checks still run.
  auto done = asio::co_spawn(io, LoopOrTimer(*f.e, stop.Get()), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  ASSERT_TRUE(Eventually([&] { return f.hosts.All().now == int(kCapacityInFlight); }));
  // The 200 ms timer has fired well within this wait, so a future that is still not ready shows
  // the loop staying on with its checks.
  EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout);
  stop.Cancel();
  done.get();
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.hosts.All().now, 0);
}

}  // namespace
}  // namespace ekv::rewards
