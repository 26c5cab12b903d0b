/*
 * Exercises the minute-by-minute repair rounds against an in-memory network, with a real Service
 * over a temporary directory. Fake answers probes, reads, stores and grant requests from plain
 * fields and records what was asked of it, so a test sets up hosts, runs one round to its end and
 * then compares the records. DelegatedRound covers leases repaired through grants, CommitteeFile
 * the owner's signed lease revisions, and StandbyRound the copies a standby takes into its own
 * vault. Two tests run the endless loop itself on a fake clock and must cancel it before their
 * locals go away.
 */
#include "app/repair/delegated.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "proof/proof.hpp"
#include "rewards/testing.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

// A whole minute, 60 times 29433334. The loop tests start their clock 17 s later, so they begin
// off a minute boundary.
const base::TimePoint kRound{std::chrono::seconds(1'766'000'040)};
const std::string kLease(64, 'e');
const std::string kOwner = "ekv1owner";
const base::Bytes kPiece(3000, 0x5a);

// Puts n into the first two key bytes, low byte first, so each n below 65536 gives its own peer
// ID. The high byte matters: host 355 is 0x0163, and without it the key would equal that of host
// 99, which is this node.
std::string peerOf(int n) {
  base::Bytes key(32, 1);
  key[0] = static_cast<uint8_t>(n);
  key[1] = static_cast<uint8_t>(n >> 8);
  return libp2p::PeerId::FromEd25519(key).ToString();
}
std::string hashOf(const base::Bytes& b) { return encoding::HexEncode(crypto::Sha256(b)); }

// Describes the same piece for each host, so several of these in one lease are copies of one piece
// and only PeerID and Address tell them apart.
rewards::Assignment assignment(int host) {
  return {.Hash = hashOf(kPiece),
          .Root = proof::MerkleRoot(kPiece),
          .Size = static_cast<uint32_t>(kPiece.size()),
          .PeerID = peerOf(host),
          .Address = "ekv1host" + std::to_string(host),
          .Addresses = std::vector<std::string>{}};
}

// Hosts as the test describes them, and what the engine was asked.
struct Fake final : RepairNet {
  // The defaults describe a host that is offline, has no wallet that verifies, no room and no
  // data.
  struct Host {
    bool online = false;
    std::string wallet;
    uint64_t free = 0;
    // Handed out for whatever hash is asked when pieces has no entry for it, and replaced by each
    // store that succeeds.
    base::Bytes held;
    std::map<std::string, base::Bytes> pieces;  // by hash, besides held
    // The attempt still shows up in stored, because the target is recorded before this is checked.
    bool store_fails = false;
    // Reads of held then give as many bytes as before but other ones, so a size check alone does
    // not notice. Entries in pieces are not affected.
    bool returns_other = false;
  };
  // Wallet and FreeSlots look a peer up with at() and throw for one that has no entry, so a test
  // needs an entry for each peer it lets answer a probe. A probe of a peer without an entry just
  // fails as unreachable.
  std::map<std::string, Host> hosts;
  std::vector<rewards::RepairLease> leases;
  std::vector<std::string> discoverable;
  bool refuse_grant = false;
  bool finish_fails = false;

  // Tests take it too when they look at the records while a loop is still running on the I/O
  // threads.
  std::mutex mu;
  std::vector<std::string> probed;  // under mu
  std::atomic<int> probing{0};
  // The highest value probing has reached. It does not go down again, which the wait in Probe
  // relies on.
  std::atomic<int> most_probing{0};
  // A probe waits (up to 2 s) until this many run at once, so a test of the
  // limit does not hang on timing; 0: a short fixed wait.
  int hold_until_busy = 0;
  // Each grant asked for, with the holder it replaces; a refused request is in here as well.
  std::vector<std::pair<rewards::Assignment, std::string>> begun;
  std::vector<std::string> stored;  // target peer IDs, under mu
  // The outcome passed for each grant, also when recording it is made to fail.
  std::vector<bool> finished;

  std::string Self() override { return peerOf(99); }
  base::Task<base::Status> Probe(base::Context ctx, std::string peer) override {
    {
      // The lock ends with this block, before the first co_await. A coroutine may resume on
      // another thread, and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lk(mu);
      probed.push_back(peer);
    }
    const int now = ++probing;
    int seen = most_probing.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 5 and seen 3, if
    // another probe has meanwhile written 6, the exchange fails, seen becomes 6 and the loop ends
    // without lowering it.
    while (now > seen && !most_probing.compare_exchange_weak(seen, now)) {
    }
    if (hold_until_busy > 0) {
      const auto until = std::chrono::steady_clock::now() + 2s;
      // Compares the maximum rather than the current count. With 20 peers and 8 workers the last
      // probes can no longer be 8 at once, and would each sit out the 2 s if they waited for the
      // current count.
      while (most_probing.load() < hold_until_busy && !ctx.Done() &&
             std::chrono::steady_clock::now() < until) {
        // Waiting on a timer gives the thread back, so the other workers' probes can start on it;
        // a blocking sleep could keep them from ever running together.
        asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
        (void)co_await base::WithDeadline(ctx, tick.async_wait(base::kAsTuple));
      }
    }
    // Long enough for every worker to be busy at once.
    asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
    (void)co_await base::WithDeadline(ctx, wait.async_wait(base::kAsTuple));
    // Counted down before the answer is given, so a worker that goes straight on to its next peer
    // is not counted twice.
    --probing;
    const auto it = hosts.find(peer);
    if (it == hosts.end() || !it->second.online) co_return base::Fail("unreachable");
    co_return base::Ok();
  }
  base::Task<base::Result<std::string>> Wallet(base::Context, std::string peer) override {
    const Host& h = hosts.at(peer);
    // An empty wallet stands for a peer that answers probes but whose signed identity fails the
    // check.
    if (h.wallet.empty()) co_return base::Fail("identity does not verify");
    co_return h.wallet;
  }
  base::Task<base::Result<uint64_t>> FreeSlots(base::Context, std::string peer) override {
    co_return hosts.at(peer).free;
  }
  base::Task<base::Result<std::vector<std::string>>> Discover(base::Context) override {
    co_return discoverable;
  }
  base::Task<base::Result<base::Bytes>> ReadReplica(base::Context, std::string holder,
                                                    std::string hash) override {
    // Gives the bytes as they are, without comparing them with hash, so altered data reaches the
    // code under test and has to be caught by its own checks.
    const Host& h = hosts[holder];
    if (auto it = h.pieces.find(hash); it != h.pieces.end()) co_return it->second;
    if (h.held.empty()) co_return base::Fail("no such replica");
    if (h.returns_other) co_return base::Bytes(h.held.size(), 0x11);
    co_return h.held;
  }
  base::Task<base::Status> StoreRepair(base::Context, std::string target, std::string lease,
                                       base::Bytes data) override {
    // An EXPECT rather than an ASSERT: a failing ASSERT uses a plain return, which a coroutine may
    // not contain.
    EXPECT_FALSE(lease.empty());
    {
      std::lock_guard lk(mu);
      // Recorded before the failure below, so the length of stored counts attempts and not
      // successes.
      stored.push_back(target);
      Host& h = hosts[target];
      if (h.store_fails) co_return base::Fail("disk full");
      if (target == Self()) {
        // With vault_drops the store still reports success and uses up a slot, but HasLease keeps
        // saying no. Only a caller that asks the vault afterwards sees the difference.
        if (!vault_drops) vault.emplace(hashOf(data), lease);
        // The count is unsigned, so taking one from zero would wrap round to a huge amount of
        // room.
        if (free_slots > 0) --free_slots;
      }
      // Moved last, because the vault entry above still needs the bytes for their hash.
      h.held = std::move(data);
    }
    co_return base::Ok();
  }
  std::vector<rewards::RepairLease> RepairableLeases() override { return leases; }
  base::Result<rewards::RepairWrite> BeginRepair(const std::string& lease,
                                                 const rewards::Assignment& to,
                                                 const std::string& replace) override {
    // Recorded before the refusal, which lets a test tell a grant that was refused from one that
    // was not asked for.
    begun.emplace_back(to, replace);
    if (refuse_grant) return base::Fail("another repair is running");
    return rewards::RepairWrite{.LeaseID = lease, .To = to, .Replace = replace, .Serial = 1};
  }
  base::Status FinishRepair(const rewards::RepairWrite&, bool ok) override {
    // Keeps the outcome the caller reported even if finish_fails then rejects it, so the two can
    // be checked apart.
    finished.push_back(ok);
    if (finish_fails) return base::Fail("lease changed meanwhile");
    return base::Ok();
  }
  std::vector<uint64_t> revised;  // the revisions registered
  std::set<std::string> standby_holds;
  base::Task<base::Status> Revise(base::Context, rewards::Lease lease) override {
    // Takes any revision, also one it has seen before, so the list shows when the same revision is
    // registered twice.
    revised.push_back(lease.Revision);
    co_return base::Ok();
  }
  base::Task<base::Result<base::Bytes>> Fetch(base::Context, std::string hash,
                                              std::vector<p2p::Replica> holders) override {
    // Asks the holders in the order given and returns the first answer; an error from one holder
    // only moves on to the next.
    for (const p2p::Replica& h : holders) {
      auto got = co_await ReadReplica({}, h.PeerID, hash);
      if (got) co_return got;
    }
    co_return base::Fail("no holder answered");
  }
  base::Task<base::Status> PutForLease(base::Context ctx, std::string peer, base::Bytes data,
                                       std::string lease) override {
    // Goes through StoreRepair so that copies made on either kind of network end up in the same
    // stored list and the same host data.
    co_return co_await StoreRepair(std::move(ctx), std::move(peer), std::move(lease),
                                   std::move(data));
  }
  std::set<std::string> paid;
  bool Paid(const std::string& lease) override { return paid.contains(lease); }
  base::Task<std::optional<std::set<std::string>>> StandbyCopies(base::Context, std::string,
                                                                 std::string) override {
    // The same set for each standby and lease, and not the empty optional, so an untrusted answer
    // is not covered here.
    co_return standby_holds;
  }

  // This node's side as a standby.
  bool hosting = true;
  uint64_t free_slots = 0;
  // A store the vault does not keep.
  bool vault_drops = false;
  // Keyed by both values: a piece held for one lease does not count as held for another that has
  // the same hash.
  std::set<std::pair<std::string, std::string>> vault;  // (hash, lease), under mu
  std::set<std::string> connected;
  std::vector<rewards::RepairLease> standby_leases;
  std::vector<std::pair<std::string, std::string>> standby_asked;  // (peer, wallet)
  bool Hosting() override { return hosting; }
  uint64_t FreeStorageSlots() override { return free_slots; }
  bool HasLease(const std::string& hash, const std::string& lease) override {
    std::lock_guard lk(mu);
    return vault.contains({hash, lease});
  }
  std::set<std::string> ConnectedPeers() override { return connected; }
  std::vector<rewards::RepairLease> StandbyLeases(const std::string& peer,
                                                  const std::string& wallet) override {
    standby_asked.emplace_back(peer, wallet);
    return standby_leases;
  }
};

class DelegatedRound : public ::testing::Test {
 protected:
  // Host 1 holds the piece and answers; host 2 holds it too but missed two
  // heartbeats and misses a third now; host 3 answers with the owner's
  // wallet, host 4 with its own; both have room.
  DelegatedRound() {
    // Both assignments are for kPiece, so once host 2 counts as dead the lease has one surviving
    // holder, host 1, to copy from.
    net_.leases = {{.ID = kLease, .Owner = kOwner, .Assignments = {assignment(1), assignment(2)}}};
    net_.hosts[peerOf(1)] = {.online = true, .wallet = "ekv1host1", .free = 0, .held = kPiece};
    net_.hosts[peerOf(2)] = {.online = false, .held = kPiece};
    net_.hosts[peerOf(3)] = {.online = true, .wallet = kOwner, .free = 10};
    net_.hosts[peerOf(4)] = {.online = true, .wallet = "ekv1host4", .free = 5};
    // This node is probed as well and answers, so it needs an entry for the wallet and slot
    // questions that follow a good probe.
    net_.hosts[peerOf(99)] = {.online = true, .wallet = "ekv1self", .free = 0};
    net_.discoverable = {peerOf(3), peerOf(4)};
    // Dated one round back, so the round under test adds the next heartbeat. Peer 50 is in no
    // lease and is not discovered; it is there to show that the history drops such peers.
    history_ = {
        {peerOf(1), {.At = kRound - 60s, .Reachable = true}},
        {peerOf(2), {.At = kRound - 60s, .Reachable = false, .Misses = 2}},
        {peerOf(50), {.At = kRound - 60s, .Reachable = true}},
    };
  }
  void round(base::Context ctx = {}) {
    // Returns when the round is over. history_ is passed by reference, so the tests read the
    // updated heartbeats from it.
    support::RunOn(io_, delegatedRepairRound(svc_, net_, std::move(ctx), history_, kRound));
  }
  bool logged(std::string_view text) {
    for (const std::string& line : svc_.logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before the service, since members are built in this order and destroyed in reverse:
  // the directory exists before the service opens it and is removed after the service is gone.
  localfs::testing::TempDir dir_{"ekv-delegated"};
  Service svc_{dir_.path()};
  base::IoThreads io_;
  Fake net_;
  policy::RepairObservations history_;
};

// Hosts 3 and 4 are still discoverable and this node still exists, yet none is probed, and the
// three history entries go because no lease needs them.
TEST_F(DelegatedRound, NoRepairableLeaseProbesNothingAndEmptiesTheHistory) {
  net_.leases.clear();
  round();
  EXPECT_TRUE(net_.probed.empty());
  EXPECT_TRUE(history_.empty());
}

TEST_F(DelegatedRound, ADeadHoldersPieceGoesToAHostThatIsNotTheOwners) {
  round();
  std::vector<std::string> probed = net_.probed;
  // The workers probe at the same time, so the order in which peers were recorded means nothing.
  std::sort(probed.begin(), probed.end());
  std::vector<std::string> want = {peerOf(1), peerOf(2), peerOf(3), peerOf(4), peerOf(99)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(probed, want) << "the lease's hosts, this node and the discovered ones, once each";
  EXPECT_FALSE(history_.contains(peerOf(50))) << "a peer outside the set is forgotten";
  // Two misses from the history and the failed probe of this round make three, which is what makes
  // host 2 count as dead.
  EXPECT_EQ(history_.at(peerOf(2)).Misses, 3);
  EXPECT_TRUE(history_.at(peerOf(4)).Reachable);

  ASSERT_EQ(net_.begun.size(), 1u);
  const rewards::Assignment& to = net_.begun[0].first;
  // Host 3 has more room, 10 slots against 5, so it is the payout address that decides and not the
  // free space.
  EXPECT_EQ(to.PeerID, peerOf(4)) << "host 3 pays out to the owner";
  EXPECT_EQ(to.Address, "ekv1host4");
  EXPECT_EQ(net_.stored, std::vector<std::string>{peerOf(4)});
  EXPECT_EQ(net_.finished, std::vector<bool>{true});
  EXPECT_EQ(net_.hosts[peerOf(4)].held, kPiece);
  EXPECT_TRUE(logged("Verified and committed 1 encrypted replica repairs."));
}

TEST_F(DelegatedRound, EveryWayACopyFailsFinishesItsGrantOrNeverTakesOne) {
  // grants is the number of requests made and finished the outcomes reported. The source is read
  // and checked before a grant is asked for, hence 0 requests when it is bad. A refused request
  // has nothing to finish, and from then on each failure has to report exactly one outcome.
  const struct {
    const char* what;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*arrange)(Fake&);
    size_t grants;
    std::vector<bool> finished;
    const char* log;
  } cases[] = {
      {"source root differs",
       [](Fake& f) { f.leases[0].Assignments[0].Root = std::string(64, '0'); },
       0,
       {},
       nullptr},
      {"source unreadable", [](Fake& f) { f.hosts[peerOf(1)].held.clear(); }, 0, {}, nullptr},
      {"grant refused", [](Fake& f) { f.refuse_grant = true; }, 1, {}, nullptr},
      {"store fails", [](Fake& f) { f.hosts[peerOf(4)].store_fails = true; }, 1, {false}, nullptr},
      {"read-back differs",
       [](Fake& f) { f.hosts[peerOf(4)].returns_other = true; },
       1,
       {false},
       nullptr},
      {"outcome not recorded",
       [](Fake& f) { f.finish_fails = true; },
       1,
       {true},
       "Repair commit deferred: lease changed meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Fake filled field by field, because its mutex and atomics make it impossible to copy.
    Fake fresh;
    fresh.leases = net_.leases;
    fresh.hosts = net_.hosts;
    fresh.discoverable = net_.discoverable;
    c.arrange(fresh);
    localfs::testing::TempDir dir{"ekv-delegated-case"};
    Service svc(dir.path());
    // A copy for each case. With a shared history host 2 would go from 2 misses to 3 in the first
    // case and to 4 in the second, and the cases would depend on their order.
    policy::RepairObservations history = history_;
    support::RunOn(io_, delegatedRepairRound(svc, fresh, {}, history, kRound));
    EXPECT_EQ(fresh.begun.size(), c.grants);
    EXPECT_EQ(fresh.finished, c.finished);
    bool verified = false;
    // With no log text expected this starts out true, and the || below then skips the search. That
    // is needed, because find must not be given a null pointer.
    bool wanted = c.log == nullptr;
    for (const std::string& line : svc.logLines()) {
      verified = verified || line.find("Verified and committed") != std::string::npos;
      wanted = wanted || line.find(c.log) != std::string::npos;
    }
    EXPECT_FALSE(verified);
    EXPECT_TRUE(wanted) << c.log;
  }
}

TEST_F(DelegatedRound, TooManyHostsToObserveSkipsTheRound) {
  rewards::RepairLease wide{.ID = kLease, .Owner = kOwner};
  // Hosts 100 to 355, which is 256 peers and already as many as kMaxObservedHosts, with this node
  // and the discovered hosts still to come. The round is given up as a whole; it does not observe
  // just a part of them.
  for (int h = 100; h < 100 + 256; ++h) wide.Assignments.push_back(assignment(h));
  net_.leases = {wide};
  round();
  EXPECT_TRUE(logged("Repair observer reached its host limit."));
  EXPECT_TRUE(net_.probed.empty());
}

TEST_F(DelegatedRound, PlanningRefusalsAreLoggedAndOtherLeasesGoOn) {
  rewards::RepairLease wide{.ID = std::string(64, 'f'), .Owner = kOwner};
  for (int h = 10; h <= 20; ++h) wide.Assignments.push_back(assignment(h));
  // The lease with eleven holders goes in front of kLease, so the one finished grant shows that
  // the round went on after the refusal.
  net_.leases.insert(net_.leases.begin(), wide);
  round();
  EXPECT_TRUE(logged("Repair planning deferred: "));
  EXPECT_EQ(net_.finished, std::vector<bool>{true});
}

// The limit is checked from both sides. The probes hold on until 8 have run at once, so fewer
// workers would leave the maximum below 8, and more would be able to push it above.
TEST(RepairPeers, EightAtOnceEachOnceAndNoneAfterTheRoundEnds) {
  base::IoThreads io;
  Fake net;
  net.hold_until_busy = 8;
  std::set<std::string> peers;
  for (int h = 1; h <= 20; ++h) {
    peers.insert(peerOf(h));
    // Even hosts are online and every fourth has a wallet, while each one has 7 slots. Host 4
    // therefore comes back with a wallet and 7, host 2 online but without a wallet and with 0, and
    // host 3 offline.
    net.hosts[peerOf(h)] = {.online = h % 2 == 0, .wallet = h % 4 == 0 ? "ekv1w" : "", .free = 7};
  }
  auto probed = support::RunOn(io, repairPeers(net, {}, peers));
  ASSERT_EQ(probed.size(), 20u);
  EXPECT_EQ(net.probed.size(), 20u);
  EXPECT_EQ(net.most_probing.load(), 8);
  for (int h = 1; h <= 20; ++h) {
    SCOPED_TRACE(h);
    const RepairPeer& p = probed.at(peerOf(h));
    EXPECT_EQ(p.Online, h % 2 == 0);
    EXPECT_EQ(p.Wallet, h % 4 == 0 ? "ekv1w" : "");
    EXPECT_EQ(p.Free, h % 4 == 0 ? 7u : 0u) << "slots only with a proven wallet";
  }

  base::CancelSource ended;
  // Cancelled before the call. The result has to be empty and not a list of offline peers, since a
  // probe that was not made says nothing about a host.
  ended.Cancel();
  net.probed.clear();
  EXPECT_TRUE(support::RunOn(io, repairPeers(net, ended.Get(), peers)).empty());
  EXPECT_TRUE(net.probed.empty());
}

TEST(DelegatedRepairLoop, TheFirstRoundComesOneMinuteAfterTheStart) {
  localfs::testing::TempDir dir{"ekv-delegated-loop"};
  // The loop's minute is measured on this clock, which moves only by Advance; the sleeps below are
  // real time that lets the I/O threads run.
  base::FakeClock clock{kRound + 17s};
  ServiceOptions o;
  o.clock = &clock;
  Service svc(dir.path(), std::move(o));
  base::IoThreads io;
  Fake net;
  net.leases = {{.ID = kLease, .Owner = kOwner, .Assignments = {assignment(1)}}};
  net.hosts[peerOf(1)] = {.online = true};
  net.hosts[peerOf(99)] = {.online = true};
  auto probes = [&net] {
    std::lock_guard lk(net.mu);
    return net.probed.size();
  };
  base::CancelSource stop;
  auto loop =
      asio::co_spawn(io.Executor(), delegatedRepairLoop(svc, stop.Get(), net), asio::use_future);
  // Long enough for a round that wrongly ran at the start to show up in the count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(probes(), 0u) << "no round at the start";
  clock.Advance(60s);
  // Looks every 50 ms for up to 5 s and stops as soon as both probes are there, so only a failing
  // run takes the full time.
  for (int i = 0; i < 100 && probes() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes(), 2u) << "the lease's host and this node";
  // The loop holds references to svc and net, so it has to end before they go out of scope.
  stop.Cancel();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}

// One stored file of a three-seat lab committee, owned by wallet a.
class CommitteeFile : public ::testing::Test {
 protected:
  CommitteeFile() {
    std::lock_guard lk(svc_.mu_);
    svc_.cfg_.network.ledger = ledger::testing::Keys();
    // The aliasing constructor with an empty owner: the pointer refers to the wallet in the test
    // library but does not own it, so releasing it deletes nothing.
    svc_.wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner());
  }
  static const wallet::Wallet& owner() { return ledger::testing::W('a'); }
  // Pieces 0..n-1 on host 1, copies each; pieces[i] the bytes of piece i.
  FileRecord record(int n, int copies_on_host2 = 0) {
    FileRecord r;
    r.ID = "file-1";
    r.Lease = rewards::testing::PlainLease(ledger::testing::Keys());
    r.Lease.Assignments.clear();
    r.Lease.LogicalBytes = 0;
    for (int i = 0; i < n; ++i) {
      // Length and content both depend on i, so no two pieces share a hash: piece 0 is 1000 bytes
      // of 1 and piece 9 is 1009 bytes of 10.
      base::Bytes piece(1000 + static_cast<size_t>(i), static_cast<uint8_t>(i + 1));
      rewards::Assignment a{.Hash = hashOf(piece),
                            .Root = proof::MerkleRoot(piece),
                            .Size = static_cast<uint32_t>(piece.size()),
                            .PeerID = peerOf(1),
                            .Address = rewards::testing::Payee(1),
                            .Addresses = std::nullopt};
      // Each piece counts once and without its overhead; the copy on host 2 adds an assignment but
      // no logical bytes.
      r.Lease.LogicalBytes += piece.size() - rewards::kPieceOverhead;
      r.Lease.Assignments.push_back(a);
      Placement p{a.Hash, 1, {{peerOf(1), {}}}};
      // The first copies_on_host2 pieces get a second assignment right after their first one, and
      // the placement's Copies has to follow the number of its Replicas.
      if (i < copies_on_host2) {
        a.PeerID = peerOf(2);
        a.Address = rewards::testing::Payee(2);
        r.Lease.Assignments.push_back(a);
        p.Replicas.push_back({peerOf(2), {}});
        p.Copies = 2;
      }
      r.Placements.push_back(p);
      // Only host 1 gets the bytes. Host 2 is named in the lease but has nothing to read, as fits
      // a lost holder.
      net_.hosts[peerOf(1)].pieces[a.Hash] = piece;
      pieces_.push_back(piece);
    }
    // Signed after the last change to the lease and before it is stored, so the tests start from a
    // record whose signature matches its content.
    const base::Status st = r.Lease.Sign(ledger::testing::Keys(), &owner());
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(storeRecord(svc_, r));
    return r;
  }
  FileRecord stored(const std::string& id) {
    std::lock_guard lk(svc_.mu_);
    // The copy is made while the lock is held, so the caller can use the record freely afterwards.
    return filesLocked(svc_).at(id);
  }
  base::Status repairFile(FileRecord& r) {
    return support::RunOn(io_, committeeRepairFile(svc_, net_, {}, r, peers_, history_, kRound));
  }

  localfs::testing::TempDir dir_{"ekv-committee-repair"};
  Service svc_{dir_.path()};
  base::IoThreads io_;
  Fake net_;
  // Each call of record() appends to it, so a test that calls it more than once clears it first.
  std::vector<base::Bytes> pieces_;
  std::map<std::string, RepairPeer> peers_;
  policy::RepairObservations history_;
};

TEST_F(CommitteeFile, AReplacementIsSignedStoredThenCopiedAndAStoppedOneResumesItsRevision) {
  FileRecord r = record(1, 1);
  const uint64_t revision = r.Lease.Revision;
  net_.hosts[peerOf(1)].online = true;
  net_.hosts[peerOf(4)] = {
      .online = true, .wallet = rewards::testing::Payee(4), .free = 5, .returns_other = true};
  // ReadReplica looks in pieces first, so returns_other takes effect only as long as this map has
  // no entry for the piece.
  net_.hosts[peerOf(4)].pieces.clear();
  peers_ = {{peerOf(1), {.ID = peerOf(1), .Wallet = rewards::testing::Payee(1), .Online = true}},
            {peerOf(2), {.ID = peerOf(2)}},
            {peerOf(4),
             {.ID = peerOf(4), .Wallet = rewards::testing::Payee(4), .Free = 5, .Online = true}}};
  // Unlike a whole round, repairing one file only reads the history, so the third miss of host 2
  // has to be in it already.
  history_ = {{peerOf(1), {.At = kRound, .Reachable = true}},
              {peerOf(2), {.At = kRound, .Reachable = false, .Misses = 3}},
              {peerOf(4), {.At = kRound, .Reachable = true}}};

  base::Status st = repairFile(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "waiting for verified read-back from replacement host");
  // The retry below starts from the stored record and not from r, as it would after a restart. The
  // target and the new revision must therefore have been saved before the copy failed.
  FileRecord kept = stored(r.ID);
  ASSERT_TRUE(kept.RepairTarget);
  EXPECT_EQ(kept.RepairTarget->PeerID, peerOf(4));
  EXPECT_EQ(kept.Lease.Revision, revision + 1);
  EXPECT_TRUE(kept.Lease.VerifySignature());
  EXPECT_EQ(net_.revised, std::vector<uint64_t>{revision + 1});

  net_.hosts[peerOf(4)].returns_other = false;
  st = repairFile(kept);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(net_.revised, (std::vector<uint64_t>{revision + 1, revision + 1}))
      << "the same revision registered again, no new plan";
  const FileRecord done = stored(r.ID);
  EXPECT_FALSE(done.RepairTarget);
  // The second call only finishes the copy; the lease is neither changed nor signed anew.
  EXPECT_EQ(done.Lease, kept.Lease);
  std::vector<p2p::Replica> want;
  // The file has one piece, so its replicas must be the lease's assignments, in the same order.
  for (const rewards::Assignment& a : done.Lease.Assignments) want.push_back({a.PeerID, {}});
  ASSERT_EQ(done.Placements.size(), 1u);
  EXPECT_EQ(done.Placements[0].Replicas, want);
  EXPECT_EQ(done.Placements[0].Copies, static_cast<int64_t>(want.size()));
  EXPECT_TRUE(std::find(want.begin(), want.end(), p2p::Replica{peerOf(4), {}}) != want.end());
  // From 5 to 4: the piece was sent twice but takes up one slot, and the count in peers_ is what
  // later files of the same round are planned with.
  EXPECT_EQ(peers_.at(peerOf(4)).Free, 4u);
  EXPECT_EQ(net_.hosts[peerOf(4)].held, pieces_[0]);
}

TEST_F(CommitteeFile, AStandbyHoldingTenPiecesIsAdoptedForEightUnlessItPaysTheOwner) {
  FileRecord r = record(10);
  const std::string standby = peerOf(5);
  for (const Placement& p : r.Placements) net_.standby_holds.insert(p.Hash);
  for (size_t i = 0; i < pieces_.size(); ++i) {
    net_.hosts[standby].pieces[r.Placements[i].Hash] = pieces_[i];
  }
  // Naming the standby changes the lease, so it is signed and stored again before any repair looks
  // at it.
  r.Lease.StandbyPeers = {standby};
  ASSERT_TRUE(r.Lease.Sign(ledger::testing::Keys(), &owner()));
  ASSERT_TRUE(storeRecord(svc_, r));

  peers_ = {{standby, {.ID = standby, .Wallet = owner().Address(), .Free = 10, .Online = true}}};
  // The first call works on a copy, so that r can serve both as the expected record and as the
  // start of the second call.
  FileRecord same = r;
  ASSERT_TRUE(repairFile(same));
  EXPECT_EQ(stored(r.ID), r) << "a standby paying out to the owner is not adopted";

  peers_[standby].Wallet = rewards::testing::Payee(5);
  ASSERT_TRUE(repairFile(r));
  const FileRecord after = stored(r.ID);
  // The 10 assignments on host 1 and 8 adopted ones, the most that one step takes. The last two
  // pieces keep a single copy.
  EXPECT_EQ(after.Lease.Assignments.size(), 18u);
  EXPECT_EQ(after.Lease.Revision, same.Lease.Revision + 1);
  EXPECT_TRUE(after.RevisionPending) << "no chain service took the revision";
  for (size_t i = 0; i < after.Placements.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.Placements[i].Replicas.size(), i < 8 ? 2u : 1u);
    EXPECT_EQ(after.Placements[i].Copies, i < 8 ? 2 : 1);
  }
  // Adopted pieces are appended, so index 10 is the first one after the original ten.
  EXPECT_EQ(after.Lease.Assignments[10].PeerID, standby);
  EXPECT_EQ(after.Lease.Assignments[10].Address, rewards::testing::Payee(5));
  EXPECT_FALSE(after.Lease.Assignments[10].Addresses.has_value());
}

TEST_F(CommitteeFile, TheOwnerRoundRepairsOnlyLivePaidFiles) {
  const struct {
    const char* what;
    bool paid;
    bool ended;
    bool repaired;
  } cases[] = {
      {"paid and live", true, false, true},
      {"unpaid", false, false, false},
      {"lease ended", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net_.hosts.clear();
    net_.paid.clear();
    net_.probed.clear();
    pieces_.clear();
    FileRecord r = record(1, 1);
    if (c.ended) {
      // Slot 0 puts the end of the lease in the past. The record has to be stored again, because
      // the round reads stored files and not r.
      r.Lease.EndSlot = 0;
      ASSERT_TRUE(storeRecord(svc_, r));
    }
    if (c.paid) net_.paid.insert(r.Lease.ID);
    net_.hosts[peerOf(1)].online = true;
    net_.hosts[peerOf(1)].wallet = rewards::testing::Payee(1);
    net_.hosts[peerOf(4)] = {.online = true, .wallet = rewards::testing::Payee(4), .free = 5};
    net_.hosts[peerOf(99)] = {.online = true};
    net_.discoverable = {peerOf(4)};
    // Host 2 has no entry in hosts, so its probe fails and brings it to the third miss within the
    // round itself.
    history_ = {{peerOf(1), {.At = kRound - 60s, .Reachable = true}},
                {peerOf(2), {.At = kRound - 60s, .Reachable = false, .Misses = 2}},
                {peerOf(4), {.At = kRound - 60s, .Reachable = true}}};
    support::RunOn(io_, committeeOwnerRepairs(svc_, net_, {}, history_, kRound));
    const FileRecord after = stored(r.ID);
    const auto& holders = after.Placements[0].Replicas;
    const bool copied =
        std::find(holders.begin(), holders.end(), p2p::Replica{peerOf(4), {}}) != holders.end();
    EXPECT_EQ(copied, c.repaired);
    // A file that is skipped must not cause any probes either, and with nothing to observe the
    // history is emptied.
    EXPECT_EQ(net_.probed.empty(), !c.repaired);
    EXPECT_EQ(history_.empty(), !c.repaired);
    if (c.repaired) {
      EXPECT_FALSE(after.RepairTarget);
      EXPECT_FALSE(history_.contains(peerOf(99))) << "this node is not observed";
    } else {
      EXPECT_EQ(after, r);
    }
  }
}

// This node (peer 99, wallet c) stands by on a three-seat lab mesh whose
// seeds are this node, host 1 and the owner's seed 3. It stands by for two
// leases on host 1: A with three pieces, B with one.
class StandbyRound : public ::testing::Test {
 protected:
  StandbyRound() {
    configure(svc_, ledger::testing::Keys(), {peerOf(99), peerOf(1), peerOf(3)}, true);
    net_.free_slots = 10;
    // Host 1, which has the leases, is connected and the owner's seed 3 is not; a standby copies
    // only in that situation.
    net_.connected = {peerOf(1)};
    net_.standby_leases = {lease(kLeaseA, 3), lease(kLeaseB, 1)};
  }
  static void configure(Service& svc, ledger::Config profile, std::vector<std::string> seeds,
                        bool signer) {
    std::lock_guard lk(svc.mu_);
    svc.cfg_.network.ledger = std::move(profile);
    svc.cfg_.network.onion_seeds.clear();
    for (std::string& id : seeds) svc.cfg_.network.onion_seeds.push_back({std::move(id), ""});
    svc.wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &standby());
    // Same wallet as above. Without this second pointer the round has to do nothing, which one of
    // the cases checks.
    if (signer) svc.test_kit_signer_ = svc.wallet_;
  }
  static const wallet::Wallet& standby() { return ledger::testing::W('c'); }
  // Pieces of the lease on host 1, each its own bytes.
  rewards::RepairLease lease(const std::string& id, int pieces, int host = 1) {
    rewards::RepairLease l{.ID = id, .Owner = ledger::testing::Addr('a')};
    for (int i = 0; i < pieces; ++i) {
      // Lease A gets 2000, 2064 and 2128 bytes of 'a', 'b' and 'c', and lease B 2000 bytes of 'b'.
      // A's second piece and B's first share their byte value but not their length, so the four
      // hashes differ.
      const base::Bytes piece(2000 + id.size() * static_cast<size_t>(i),
                              static_cast<uint8_t>(id[0] + i));
      l.Assignments.push_back({.Hash = hashOf(piece),
                               .Root = proof::MerkleRoot(piece),
                               .Size = static_cast<uint32_t>(piece.size()),
                               .PeerID = peerOf(host),
                               .Address = "ekv1host"});
      // Building a lease also puts its bytes on the fake host, so each piece it names can be read
      // there.
      net_.hosts[peerOf(host)].pieces[hashOf(piece)] = piece;
    }
    return l;
  }
  void round(Service& svc, Fake& net, base::Context ctx = {}) {
    support::RunOn(io_, committeeStandbyRound(svc, net, std::move(ctx)));
  }
  std::set<std::pair<std::string, std::string>> held(
      std::initializer_list<std::pair<const rewards::RepairLease*, size_t>> pieces) {
    std::set<std::pair<std::string, std::string>> out;
    // Gives (hash, lease) pairs in the form the vault uses, from a lease and the index of one of
    // its pieces.
    for (const auto& [l, i] : pieces) out.emplace(l->Assignments[i].Hash, l->ID);
    return out;
  }
  static bool logged(Service& svc, std::string_view text) {
    for (const std::string& line : svc.logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  const std::string kLeaseA = std::string(64, 'a');
  const std::string kLeaseB = std::string(64, 'b');
  localfs::testing::TempDir dir_{"ekv-standby-round"};
  Service svc_{dir_.path()};
  base::IoThreads io_;
  Fake net_;
};

TEST_F(StandbyRound, CopiesIntoItsVaultWhatItLacksAndSkipsWhatFailsTheChecks) {
  const rewards::RepairLease& a = net_.standby_leases[0];
  const rewards::RepairLease& b = net_.standby_leases[1];
  net_.vault = held({{&a, 1}});
  // Flips one bit of A's third piece. Fake does not check hashes, so the round itself has to
  // reject the piece, and must still go on to lease B.
  net_.hosts[peerOf(1)].pieces[a.Assignments[2].Hash].back() ^= 1;  // right size, other root
  round(svc_, net_);
  EXPECT_EQ(net_.standby_asked,
            (std::vector<std::pair<std::string, std::string>>{{peerOf(99), standby().Address()}}));
  EXPECT_EQ(net_.vault, held({{&a, 0}, {&a, 1}, {&b, 0}}));
  EXPECT_EQ(net_.stored, (std::vector<std::string>{peerOf(99), peerOf(99)}))
      << "stored here, once per piece it lacked";
  // Ten slots less the two stores; the piece already in the vault costs nothing.
  EXPECT_EQ(net_.free_slots, 8u);
}

TEST_F(StandbyRound, DoesNothingOutsideTheMeshOrWhileTheOwnersSeedIsAround) {
  ledger::Config rotating = ledger::testing::Keys();
  rotating.ChainID = "ekv-lab-public-v2-community-open-test";
  const std::vector<std::string> seeds = {peerOf(99), peerOf(1), peerOf(3)};
  // Each case changes one thing in a setup that would otherwise copy four pieces, so an empty
  // vault can be put down to that one condition.
  const struct {
    const char* what;
    ledger::Config profile;
    std::vector<std::string> seeds;
    bool signer;
    void (*arrange)(Fake&);
    bool ended;
  } cases[] = {
      {"two-seat pair network", ledger::testing::Pair(), seeds, true, [](Fake&) {}, false},
      {"rotating chain", rotating, seeds, true, [](Fake&) {}, false},
      {"no committee", ledger::testing::Devnet(), seeds, true, [](Fake&) {}, false},
      {"no test-kit signer", ledger::testing::Keys(), seeds, false, [](Fake&) {}, false},
      {"two seeds", ledger::testing::Keys(), {peerOf(99), peerOf(1)}, true, [](Fake&) {}, false},
      {"no engine or vault", ledger::testing::Keys(), seeds, true,
       [](Fake& f) { f.hosting = false; }, false},
      {"no free slot", ledger::testing::Keys(), seeds, true, [](Fake& f) { f.free_slots = 0; },
       false},
      {"nobody connected", ledger::testing::Keys(), seeds, true,
       [](Fake& f) { f.connected.clear(); }, false},
      {"the owner's seed connected", ledger::testing::Keys(), seeds, true,
       [](Fake& f) { f.connected.insert(peerOf(3)); }, false},
      {"host not a seed",
       ledger::testing::Keys(),
       {peerOf(99), peerOf(4), peerOf(3)},
       true,
       [](Fake&) {},
       false},
      {"round ended", ledger::testing::Keys(), seeds, true, [](Fake&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    localfs::testing::TempDir dir{"ekv-standby-case"};
    Service svc(dir.path());
    configure(svc, c.profile, c.seeds, c.signer);
    Fake net;
    net.hosts = net_.hosts;
    net.free_slots = net_.free_slots;
    net.connected = net_.connected;
    net.standby_leases = net_.standby_leases;
    c.arrange(net);
    base::CancelSource end;
    if (c.ended) end.Cancel();
    round(svc, net, end.Get());
    EXPECT_TRUE(net.stored.empty());
    EXPECT_TRUE(net.vault.empty());
  }
}

TEST_F(StandbyRound, AStoreThatFailsOrIsNotKeptEndsItsLeaseAndRunningOutOfRoomTheRound) {
  // The leases have three pieces and one. A store that fails or is not kept ends its lease at the
  // first piece, giving 1 + 1 = 2 tries. With one slot the first store uses it up, and neither the
  // rest of A nor B is tried.
  const struct {
    const char* what;
    void (*arrange)(Fake&);
    size_t stores;
    size_t kept;
    bool logged;
  } cases[] = {
      {"store fails", [](Fake& f) { f.hosts[peerOf(99)].store_fails = true; }, 2, 0, true},
      {"vault does not keep it", [](Fake& f) { f.vault_drops = true; }, 2, 0, false},
      {"one slot left", [](Fake& f) { f.free_slots = 1; }, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    localfs::testing::TempDir dir{"ekv-standby-case"};
    Service svc(dir.path());
    configure(svc, ledger::testing::Keys(), {peerOf(99), peerOf(1), peerOf(3)}, true);
    Fake net;
    net.hosts = net_.hosts;
    net.free_slots = net_.free_slots;
    net.connected = net_.connected;
    net.standby_leases = net_.standby_leases;
    c.arrange(net);
    round(svc, net);
    EXPECT_EQ(net.stored.size(), c.stores) << "one try per lease, or until the room is gone";
    EXPECT_EQ(net.vault.size(), c.kept);
    // Only a store that reports an error leaves a log line; a piece that is silently not kept and
    // a full vault do not.
    EXPECT_EQ(logged(svc, "Standby copy pending: disk full"), c.logged);
  }
}

TEST_F(StandbyRound, TheCommitteeLoopRunsItBesideTheOwnerRound) {
  base::FakeClock clock{kRound + 17s};
  localfs::testing::TempDir dir{"ekv-standby-loop"};
  ServiceOptions o;
  o.clock = &clock;
  Service svc(dir.path(), std::move(o));
  configure(svc, ledger::testing::Keys(), {peerOf(99), peerOf(1), peerOf(3)}, true);
  auto kept = [this] {
    // The loop writes the vault on the I/O threads while this is polled, so the size is read under
    // the lock.
    std::lock_guard lk(net_.mu);
    return net_.vault.size();
  };
  base::CancelSource stop;
  auto loop =
      asio::co_spawn(io_.Executor(), delegatedRepairLoop(svc, stop.Get(), net_), asio::use_future);
  std::this_thread::sleep_for(500ms);
  clock.Advance(60s);
  // Waits for all four pieces, three of lease A and one of B, for at most 5 s of real time.
  for (int i = 0; i < 100 && kept() < 4; ++i) std::this_thread::sleep_for(50ms);
  // net_ and svc outlive the loop only if it is stopped here, before the end of the test.
  stop.Cancel();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
  std::lock_guard lk(net_.mu);
  EXPECT_EQ(net_.vault.size(), 4u);
}

}  // namespace
}  // namespace ekv::app
