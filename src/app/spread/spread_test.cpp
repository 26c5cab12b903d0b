/*
 * Checks route choice, the idle test, single spread passes, the 15 s loop, fetching from several
 * holders and the merging of spread hints. FakeSpread and FakePieces stand in for the node behind
 * SpreadNet and PieceNet: a case sets their fields, runs a coroutine on io threads, then compares
 * the recorded cursors, reads, stores, routes or tried peers with the expected lists. Piece number
 * i fixes its bytes, its hash and its holder, so the fakes can turn a hash back into i and check
 * who was asked. The last test runs the real bindings between nodes on loopback.
 */
#include "app/spread/spread.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "localfs/fault_fs.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "proof/proof.hpp"
#include "support/run_on.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

// Job ID offered by the fakes. The passes start from kOther, so a returned kLease shows that the
// cursor moved and a returned kOther that it stayed.
const std::string kLease(64, 'e');
const std::string kOther(64, 'f');

// Real peer IDs that decode, unlike the "x" and "not-a-peer" used below. The first key byte is n
// and the other 31 are 1, so values of n from 0 to 255 give distinct keys.
std::string peerOf(int n) {
  base::Bytes key(32, 1);
  key[0] = static_cast<uint8_t>(n);
  return libp2p::PeerId::FromEd25519(key).ToString();
}
std::string hashOf(const base::Bytes& b) { return encoding::HexEncode(crypto::Sha256(b)); }
// Size and content both depend on i: piece 0 is 1000 bytes of 1, piece 7 is 1007 bytes of 8. Two
// pieces therefore never share a size, a hash or a Merkle root.
base::Bytes pieceOf(int i) { return base::Bytes(1000 + static_cast<size_t>(i), uint8_t(i + 1)); }

// Size, hash and root agree with pieceOf(i), so an unaltered part passes verification. The holder
// is peerOf(i + 10), which FakeSpread::ReadReplica expects for this hash.
rewards::Assignment partOf(int i) {
  const base::Bytes b = pieceOf(i);
  return {.Hash = hashOf(b),
          .Root = proof::MerkleRoot(b),
          .Size = static_cast<uint32_t>(b.size()),
          .PeerID = peerOf(i + 10),
          .Address = "ekv1host",
          .Addresses = std::vector<std::string>{}};
}

// A vault, the node's traffic state and a committee offering one job; every
// read and store is recorded with the route it travelled.
struct FakeSpread final : SpreadNet {
  // Held by Peers and NextSpread, because the loop test reads asked and peer_calls, and changes
  // peers, from its own thread while the loop runs on the io threads.
  std::mutex mu;
  size_t peers = 1;
  bool vault = true;
  uint64_t free = 10;
  int window = 8;
  size_t flows = 0;
  std::string own = "tor";
  std::set<std::string> held;  // hashes held for kLease
  chainnet::SpreadJob offer;
  // The flag returned beside the offer. When false the offer may still carry an ID, which is how
  // the cursor can pass a lease without copying anything.
  bool agreed = true;
  std::set<int> unreadable;
  bool store_fails = false;
  // Runs after a successful store, so a case can change flows, window or own in the middle of a
  // pass and show that the conditions are looked at again before the next piece.
  std::function<void(FakeSpread&)> after_store;

  std::vector<std::string> asked;  // cursors
  std::vector<int> reads;
  std::vector<int> stores;
  // Filled by reads and stores alike. A single expected entry therefore proves that both kinds of
  // transfer carried the same route.
  std::set<std::string> routes;
  int peer_calls = 0;

  // Recovers the piece number by hashing candidates 0 to 19, or gives -1 for an unknown hash. A
  // job with more than 20 parts would need a larger bound.
  int indexOf(const std::string& hash) {
    for (int i = 0; i < 20; ++i) {
      if (hashOf(pieceOf(i)) == hash) return i;
    }
    return -1;
  }

  size_t Peers() override {
    std::lock_guard lk(mu);
    ++peer_calls;
    return peers;
  }
  bool HasVault() override { return vault; }
  uint64_t FreeSlots() override { return free; }
  // Grants what is asked up to window: a request for 8 gives 8 at rest, but 2 when window is 2,
  // which is less than the full window an idle node needs.
  int BulkWindow(int n) override { return std::min(n, window); }
  size_t OpenFlows() override { return flows; }
  // Pieces count as held for kLease alone; the same hash under another lease is reported as
  // missing.
  bool Holds(const std::string& hash, const std::string& lease) override {
    return lease == kLease && held.contains(hash);
  }
  std::string OwnRoute() override { return own; }
  base::Task<std::pair<chainnet::SpreadJob, bool>> NextSpread(base::Context,
                                                              std::string cursor) override {
    std::lock_guard lk(mu);
    asked.push_back(cursor);
    co_return std::pair{offer, agreed};
  }
  // The read is recorded before it can fail, so an unreadable piece still appears in reads but not
  // in stores. A read without a deadline fails the test, since a silent holder could otherwise
  // stall the pass.
  base::Task<base::Result<base::Bytes>> ReadReplica(p2p::TransferContext ctx, std::string holder,
                                                    std::string hash) override {
    const int i = indexOf(hash);
    reads.push_back(i);
    routes.insert(p2p::FileRoute(ctx));
    EXPECT_EQ(holder, peerOf(i + 10));
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (unreadable.contains(i)) co_return base::Fail("holder unreachable");
    co_return pieceOf(i);
  }
  // The attempt is recorded before store_fails is looked at, so a refused store shows up as one
  // entry in stores while held stays unchanged.
  base::Task<base::Status> StoreSpread(p2p::TransferContext ctx, chainnet::SpreadJob job,
                                       base::Bytes piece) override {
    EXPECT_EQ(job.ID, offer.ID);
    routes.insert(p2p::FileRoute(ctx));
    stores.push_back(indexOf(hashOf(piece)));
    if (store_fails) co_return base::Fail("spread seat refused");
    // Marked as held before the hook runs, so after_store sees the state a finished store leaves
    // behind.
    held.insert(hashOf(piece));
    if (after_store) after_store(*this);
    co_return base::Ok();
  }
};

// Parts are numbered from 0 in order, which makes the expected reads and stores plain lists of
// piece numbers.
chainnet::SpreadJob jobOf(std::string route, int parts) {
  chainnet::SpreadJob j{.ID = kLease, .Bucket = 1, .Route = std::move(route)};
  for (int i = 0; i < parts; ++i) j.Parts.push_back(partOf(i));
  return j;
}

class SpreadRound : public ::testing::Test {
 protected:
  // Searches within the lines rather than comparing whole ones, so text placed ahead of the
  // message does not matter.
  bool logged() {
    for (const std::string& line : svc_.logLines()) {
      if (line.find(kLogSpreadSaved) != std::string::npos) return true;
    }
    return false;
  }
  // Members are destroyed in reverse order: the io threads go first, then the service, and last
  // the directory the service was given.
  localfs::testing::TempDir dir_{"ekv-spread"};
  Service svc_{dir_.path()};
  base::IoThreads io_;
};

// An "auto" on either side yields to the other side's route, two fixed routes must be equal, and
// otherwise there is no route. So "auto" under "tor" gives "tor", "relay" under "auto" gives
// "relay", and "relay" under "tor" gives none. An empty or unknown job route is refused even when
// the own route is "auto", and the comparison is case-sensitive.
TEST(SpreadRoute, FollowsTheOwnRouteUnlessItIsAuto) {
  const struct {
    const char* job;
    const char* own;
    std::optional<std::string> want;
  } cases[] = {
      {"relay", "tor", std::nullopt},  {"tor", "relay", std::nullopt},
      {"auto", "tor", "tor"},          {"auto", "relay", "relay"},
      {"relay", "relay", "relay"},     {"tor", "tor", "tor"},
      {"relay", "auto", "relay"},      {"tor", "auto", "tor"},
      {"auto", "auto", "auto"},        {"", "auto", std::nullopt},
      {"direct", "tor", std::nullopt}, {"relay", "Relay", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " under " + c.own);
    EXPECT_EQ(spreadRoute(c.job, c.own), c.want);
  }
}

// The defaults describe an idle node, and the other cases spoil one condition at a time, so a
// failure points at the condition that was missed. A window of 2 or 1 is refused because the full
// 8 is required, not just some bandwidth.
TEST(SpreadIdle, NeedsAFreeVaultSlotTheFullWindowAndNoFlow) {
  const struct {
    const char* what;
    std::function<void(FakeSpread&)> set;
    bool want;
  } cases[] = {
      {"idle", [](FakeSpread&) {}, true},
      {"no vault", [](FakeSpread& f) { f.vault = false; }, false},
      {"vault full", [](FakeSpread& f) { f.free = 0; }, false},
      {"payment traffic", [](FakeSpread& f) { f.window = 2; }, false},
      {"reward round", [](FakeSpread& f) { f.window = 1; }, false},
      {"a flow open", [](FakeSpread& f) { f.flows = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpread f;
    c.set(f);
    EXPECT_EQ(spreadIdle(f), c.want);
  }
}

// The expected lists separate three outcomes. A job whose missing pieces outnumber the free slots
// is not started. A piece that cannot be read or has the wrong size or root is passed over and the
// next one tried, so it is in reads but not in stores. A refused store, an open flow, a smaller
// window or a changed route ends the pass. With 10 parts and 10 free slots the limit of 8 stores
// leaves pieces 8 and 9 for later.
TEST_F(SpreadRound, CopiesVerifiedPiecesOnlyWhenTheRouteAndTheVaultAllow) {
  const std::set<std::string> none;
  const struct {
    const char* what;
    std::string own;
    std::string route;
    int parts;
    // May be empty, for cases that need nothing beyond the route and the number of parts; the loop
    // tests it before calling, as calling an empty std::function throws.
    std::function<void(FakeSpread&)> set;
    std::vector<int> reads;
    std::vector<int> stores;
    std::set<std::string> routes;
  } cases[] = {
      {"own tor, job on relay", "tor", "relay", 2, {}, {}, {}, none},
      {"own relay, job on tor", "relay", "tor", 2, {}, {}, {}, none},
      {"job without a valid route", "auto", "", 2, {}, {}, {}, none},
      {"own auto, job on relay", "auto", "relay", 2, {}, {0, 1}, {0, 1}, {"relay"}},
      {"own tor, job on auto", "tor", "auto", 1, {}, {0}, {0}, {"tor"}},
      {"3 missing, 2 free slots", "tor", "tor", 3, [](FakeSpread& f) { f.free = 2; }, {}, {}, none},
      {"2 missing of 3, 2 free slots",
       "tor",
       "tor",
       3,
       [](FakeSpread& f) {
         // Free slots are weighed against the missing pieces, not the size of the job: piece 0 is
         // held, so pieces 1 and 2 just fit into 2 slots. In the case before, 3 are missing for 2
         // slots and nothing is read.
         f.free = 2;
         f.held.insert(partOf(0).Hash);
       },
       {1, 2},
       {1, 2},
       {"tor"}},
      {"every piece held",
       "tor",
       "tor",
       2,
       [](FakeSpread& f) {
         // Slots stay at 10, so the empty lists come from the held pieces and not from a lack of
         // room.
         f.held = {partOf(0).Hash, partOf(1).Hash};
       },
       {},
       {},
       none},
      {"a wrong Merkle root is skipped",
       "tor",
       "tor",
       2,
       [](FakeSpread& f) { f.offer.Parts[0].Root = proof::MerkleRoot(pieceOf(7)); },
       {0, 1},
       {1},
       {"tor"}},
      {"a wrong size is skipped",
       "tor",
       "tor",
       2,
       [](FakeSpread& f) { f.offer.Parts[0].Size += 1; },
       {0, 1},
       {1},
       {"tor"}},
      {"a read failure is skipped",
       "tor",
       "tor",
       2,
       [](FakeSpread& f) { f.unreadable = {0}; },
       {0, 1},
       {1},
       {"tor"}},
      {"a refused store ends the pass",
       "tor",
       "tor",
       3,
       [](FakeSpread& f) { f.store_fails = true; },
       {0},
       {0},
       {"tor"}},
      {"at most 8 stores",
       "tor",
       "tor",
       10,
       {},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {"tor"}},
      {"a flow opening ends the pass",
       "tor",
       "tor",
       3,
       [](FakeSpread& f) { f.after_store = [](FakeSpread& g) { g.flows = 1; }; },
       {0},
       {0},
       {"tor"}},
      {"payment traffic ends the pass",
       "tor",
       "tor",
       3,
       [](FakeSpread& f) { f.after_store = [](FakeSpread& g) { g.window = 2; }; },
       {0},
       {0},
       {"tor"}},
      {"a route change ends the pass",
       "auto",
       "relay",
       3,
       [](FakeSpread& f) { f.after_store = [](FakeSpread& g) { g.own = "tor"; }; },
       {0},
       {0},
       {"relay"}},
      {"a change to an equal route goes on",
       "auto",
       "relay",
       2,
       [](FakeSpread& f) { f.after_store = [](FakeSpread& g) { g.own = "relay"; }; },
       {0, 1},
       {0, 1},
       {"relay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpread f;
    f.own = c.own;
    f.offer = jobOf(c.route, c.parts);
    if (c.set) c.set(f);
    // The service and its log are shared by the cases, so the lines of a pass are counted from
    // here.
    const size_t lines = svc_.logLines().size();
    // The cursor becomes kLease in every case, including those that copy nothing; otherwise a job
    // this node cannot serve would be asked for again and again.
    EXPECT_EQ(support::RunOn(io_, spreadRound(svc_, f, base::WithTimeout(30s), kOther)), kLease);
    EXPECT_EQ(f.asked, std::vector<std::string>{kOther});
    EXPECT_EQ(f.reads, c.reads);
    EXPECT_EQ(f.stores, c.stores);
    EXPECT_EQ(f.routes, c.routes);
    // One line is expected per pass however many pieces it stored. The refused store has to be
    // excluded by itself, because its attempt is listed in stores although nothing was saved.
    const bool saved = !f.store_fails && !c.stores.empty();
    // Stops the test on a wrong count, since back() below is meaningful only when this pass added
    // a line.
    ASSERT_EQ(svc_.logLines().size(), lines + (saved ? 1 : 0));
    if (saved) {
      EXPECT_TRUE(svc_.logLines().back().ends_with(kLogSpreadSaved));
    }
  }
}

// A lease without an agreed plan is still passed over, so the cursor moves to it. An empty offer
// returns the empty cursor, from which the next pass starts over. A busy node does not ask the
// committee at all and keeps the cursor it was given.
TEST_F(SpreadRound, TheCursorMovesToTheTriedLeaseAndStaysWhenBusy) {
  const struct {
    const char* what;
    std::function<void(FakeSpread&)> set;
    std::string want;
    size_t asked;
  } cases[] = {
      {"no agreed plan", [](FakeSpread& f) { f.agreed = false; }, kLease, 1},
      {"no offer",
       [](FakeSpread& f) {
         // Clears the ID as well as the flag; the case before clears the flag alone and so still
         // yields kLease.
         f.agreed = false;
         f.offer = {};
       },
       "", 1},
      {"not idle", [](FakeSpread& f) { f.flows = 1; }, kOther, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpread f;
    f.offer = jobOf("tor", 2);
    c.set(f);
    EXPECT_EQ(support::RunOn(io_, spreadRound(svc_, f, {}, kOther)), c.want);
    EXPECT_EQ(f.asked.size(), c.asked);
    EXPECT_TRUE(f.reads.empty());
  }
  EXPECT_FALSE(logged());
}

// The periods are driven by the fake clock, while the loop itself runs on real threads. That is
// why the test advances the clock by hand but has to poll in real time for the effect.
TEST(SpreadLoop, APassAtOnceThenEvery15SecondsWhileConnected) {
  localfs::testing::TempDir dir{"ekv-spread-loop"};
  base::FakeClock clock{base::TimePoint{std::chrono::seconds(1'766'000'000)}};
  ServiceOptions o;
  o.clock = &clock;
  Service svc(dir.path(), std::move(o));
  base::IoThreads io;
  FakeSpread f;
  f.offer = jobOf("relay", 1);  // not for this node's route: only the cursor moves
  // Polls up to 400 times at 25 ms, about 10 s of real time. The predicate runs with f.mu held, so
  // it must not lock the mutex itself, and the inner block releases it before sleeping so that the
  // loop can get on.
  auto wait_for = [&f](auto done) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(f.mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  base::CancelSource stop;
  auto loop = asio::co_spawn(io.Executor(), spreadLoop(svc, stop.Get(), f), asio::use_future);
  ASSERT_TRUE(wait_for([&] { return f.asked.size() == 1; })) << "a pass at the start";
  clock.Advance(15s);
  ASSERT_TRUE(wait_for([&] { return f.asked.size() == 2; }));
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.asked, (std::vector<std::string>{"", kLease})) << "the cursor carries over";
    f.peers = 0;
  }
  // The count is taken after peers drops to 0 and before the clock moves. A later rise proves that
  // the loop woke up and looked at the peers, so an unchanged asked means the pass was withheld
  // and not merely late.
  const int calls = [&] {
    std::lock_guard lk(f.mu);
    return f.peer_calls;
  }();
  clock.Advance(15s);
  ASSERT_TRUE(wait_for([&] { return f.peer_calls > calls; }));
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.asked.size(), 2u) << "no pass without a connected peer";
  }
  EXPECT_TRUE(f.reads.empty());
  // The loop holds references to svc and f, so it has to return before these locals are destroyed.
  stop.Cancel();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}

// Holders scripted by peer: the bytes each reports in steps, then its answer.
struct FakePieces final : PieceNet {
  // The steps are reported one by one even when ok is false, which imitates a holder that breaks
  // off halfway. On success the answer is as long as the sum of the steps.
  struct Holder {
    std::vector<uint64_t> steps;
    bool ok = false;
  };
  std::map<std::string, Holder> holders;
  std::set<std::string> connected;
  std::vector<std::string> tried;
  std::vector<rewards::Assignment> locations;
  std::optional<base::SteadyTime> locations_deadline;

  bool Connected(const std::string& peer) override { return connected.contains(peer); }
  // A peer without a script gets a default Holder from operator[], which reports nothing and
  // fails. Tests of failures therefore need no setup.
  base::Task<base::Result<base::Bytes>> FetchPuzzlePiece(p2p::TransferContext, std::string,
                                                         p2p::Replica holder,
                                                         p2p::ProgressFunc progress) override {
    tried.push_back(holder.PeerID);
    const Holder& h = holders[holder.PeerID];
    uint64_t total = 0;
    for (uint64_t n : h.steps) {
      total += n;
      if (progress) progress(n);
    }
    if (!h.ok) co_return base::Fail("holder " + holder.PeerID + " failed");
    co_return base::Bytes(total, 7);
  }
  base::Task<std::vector<rewards::Assignment>> SpreadLocations(base::Context ctx,
                                                               std::string lease) override {
    EXPECT_EQ(lease, kLease);
    // Kept so that the hints test can check the time limit set on the call.
    locations_deadline = ctx.Deadline();
    co_return locations;
  }
};

constexpr uint64_t kMiB = 1024 * 1024;

TEST(FetchAssigned, ConnectedHoldersFirstAndEveryByteCountedOnce) {
  base::IoThreads io;
  const std::string a = peerOf(1);
  const std::string b = peerOf(2);
  const std::string c = peerOf(3);
  FakePieces net;
  // B delivers 3 MiB and then fails; A starts again from zero with 8 steps of half a MiB, 4 MiB
  // together. A's first 6 steps repeat the 3 MiB already reported and are held back, and the last
  // 2 are passed on, so the reports add up to 4 MiB, the size of the piece.
  net.holders[b] = {.steps = {kMiB, kMiB, kMiB}, .ok = false};
  net.holders[a] = {.steps = std::vector<uint64_t>(8, kMiB / 2), .ok = true};
  // B is listed second but is the one connected, so it must be tried ahead of A. C is never
  // reached, because A succeeds.
  net.connected = {b};
  std::vector<uint64_t> reported;
  const p2p::ProgressFunc progress = [&reported](uint64_t n) { reported.push_back(n); };
  const std::vector<p2p::Replica> holders = {{a, {}}, {b, {}}, {c, {}}};
  base::Result<base::Bytes> got =
      support::RunOn(io, fetchAssigned(net, {}, "h", holders, progress));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 4 * kMiB);
  EXPECT_EQ(net.tried, (std::vector<std::string>{b, a})) << "B alone is connected";
  EXPECT_EQ(reported, (std::vector<uint64_t>{kMiB, kMiB, kMiB, kMiB / 2, kMiB / 2}))
      << "3 MiB from B, then only A's bytes beyond 3 MiB";
}

// The number of entries is checked first, so five entries of one peer are refused as five. A
// single holder is passed on without decoding its ID; with several, undecodable IDs are dropped,
// and if none remain the error is ErrNoPieceHolder. When all tries fail the last error is
// returned, and a context that has already ended prevents the first try.
TEST(FetchAssigned, RefusesHolderCountsAndReportsTheLastFailure) {
  base::IoThreads io;
  const std::string a = peerOf(1);
  const std::string b = peerOf(2);
  base::CancelSource ended;
  ended.Cancel();
  const struct {
    const char* what;
    std::vector<p2p::Replica> holders;
    base::Context ctx;
    std::vector<std::string> tried;
    std::string error;
  } cases[] = {
      {"no holder", {}, {}, {}, "missing or excessive piece holders"},
      {"five holders",
       std::vector<p2p::Replica>(5, p2p::Replica{a, {}}),
       {},
       {},
       "missing or excessive piece holders"},
      {"one holder goes straight to the node",
       {{"not-a-peer", {}}},
       {},
       {"not-a-peer"},
       "holder not-a-peer failed"},
      {"every holder fails", {{a, {}}, {b, {}}}, {}, {a, b}, "holder " + b + " failed"},
      {"no holder decodes", {{"x", {}}, {"y", {}}}, {}, {}, "no authorized piece holder available"},
      {"undecodable ones dropped", {{"x", {}}, {b, {}}}, {}, {b}, "holder " + b + " failed"},
      {"the context ended", {{a, {}}, {b, {}}}, ended.Get(), {}, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePieces net;
    // No progress callback is given, so the fetch has to cope with an empty one.
    base::Result<base::Bytes> got =
        support::RunOn(io, fetchAssigned(net, c.ctx, "h", c.holders, {}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(net.tried, c.tried);
  }
}

// h1 gains x but not a second a, h2 already has the maximum of 4, and h3 skips the known b and
// gains y. h4 is not in the map and must not be created by the lookup, and h5 has no holder to
// begin with and stays empty.
TEST(AddSpreadHints, AppendsNewPeersToPiecesWithOneToThreeHolders) {
  base::IoThreads io;
  const std::string a = peerOf(1), b = peerOf(2), c = peerOf(3), d = peerOf(4);
  const std::string x = peerOf(5), y = peerOf(6);
  // Addresses of a known holder have to survive the merge, even though the same peer is reported
  // again; appended holders have none.
  const std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/1/p2p/" + a};
  std::map<std::string, std::vector<p2p::Replica>> holders = {
      {"h1", {{a, addrs}}},
      {"h2", {{a, {}}, {b, {}}, {c, {}}, {d, {}}}},
      {"h3", {{a, {}}, {b, {}}}},
      {"h5", {}},
  };
  FakePieces net;
  net.locations = {{.Hash = "h1", .PeerID = x}, {.Hash = "h1", .PeerID = a},
                   {.Hash = "h2", .PeerID = x}, {.Hash = "h3", .PeerID = b},
                   {.Hash = "h4", .PeerID = x}, {.Hash = "h3", .PeerID = y},
                   {.Hash = "h5", .PeerID = x}};
  // The context passed in is empty, so the deadline comes from addSpreadHints itself. It was set
  // at some moment between before and the check, hence the bounds of 6 s after each of the two.
  const base::SteadyTime before = base::SteadyClock::now();
  support::RunOn(io, addSpreadHints(net, {}, kLease, holders));
  ASSERT_TRUE(net.locations_deadline.has_value());
  EXPECT_LE(*net.locations_deadline, base::SteadyClock::now() + 6s);
  EXPECT_GE(*net.locations_deadline, before + 6s);
  const std::map<std::string, std::vector<p2p::Replica>> want = {
      {"h1", {{a, addrs}, {x, {}}}},
      {"h2", {{a, {}}, {b, {}}, {c, {}}, {d, {}}}},
      {"h3", {{a, {}}, {b, {}}, {y, {}}}},
      {"h5", {}},
  };
  EXPECT_EQ(holders, want);
}

// Real nodes on loopback: the node's bindings read and fetch over the route
// their context carries.
class SpreadNodes : public p2p::testing::NodeFixture {
 protected:
  // The real fetch, with the order of the holders tried.
  struct Tried final : PieceNet {
    // Calls are forwarded to the real binding, so the test sees the order of the tries without
    // changing their result.
    std::shared_ptr<PieceNet> real;
    std::vector<std::string> tried;
    bool Connected(const std::string& peer) override { return real->Connected(peer); }
    base::Task<base::Result<base::Bytes>> FetchPuzzlePiece(p2p::TransferContext ctx,
                                                           std::string hash, p2p::Replica holder,
                                                           p2p::ProgressFunc progress) override {
      tried.push_back(holder.PeerID);
      co_return co_await real->FetchPuzzlePiece(std::move(ctx), std::move(hash), std::move(holder),
                                                std::move(progress));
    }
    base::Task<std::vector<rewards::Assignment>> SpreadLocations(base::Context ctx,
                                                                 std::string lease) override {
      co_return co_await real->SpreadLocations(std::move(ctx), std::move(lease));
    }
  };

  localfs::testing::TempDir svc_dir_{"ekv-spread-nodes"};
  Service svc_{svc_dir_.path()};
};

TEST_F(SpreadNodes, ReadsAndFetchesFromARealHolder) {
  p2p::NodeConfig held = p2p::testing::lan(1);
  // The vault belongs to node a; a piece put into vault_ can then be read by other nodes through
  // a.
  held.Deroz = vault(8);
  ASSERT_TRUE(held.Deroz);
  const std::shared_ptr<p2p::Node> a = start(held);
  const std::shared_ptr<p2p::Node> self = start(p2p::testing::lan(2));
  // Started but never connected to self, so it is a holder with a valid ID and addresses that
  // should still come second.
  const std::shared_ptr<p2p::Node> absent = start(p2p::testing::lan(3));
  ASSERT_TRUE(connect(self, a));
  const base::Bytes data(300 * 1024, 0x3c);
  const std::string h = hashOf(data);
  ASSERT_TRUE(vault_->Put(data));

  // Without a chain service and a vault the binding can still read from other nodes, which needs
  // nothing but self. The missing vault is what HasVault reports below.
  const std::shared_ptr<SpreadNet> net = nodeSpreadNet(svc_, nullptr, self, nullptr, nullptr);
  base::Result<base::Bytes> got =
      loop_.Run(net->ReadReplica(p2p::WithFileRoute(base::WithTimeout(20s), "tor"), a->ID(), h));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(proof::MerkleRoot(*got), proof::MerkleRoot(data));
  // No relay runs here: a pass carrying "relay" must not fall back to the
  // ordinary connection.
  base::Result<base::Bytes> relayed =
      loop_.Run(net->ReadReplica(p2p::WithFileRoute(base::WithTimeout(20s), "relay"), a->ID(), h));
  EXPECT_FALSE(relayed);
  // A well-formed hash of a piece the holder was never given, so the failure comes from the lookup
  // and not from the form of the hash.
  const std::string missing = hashOf(base::Bytes(10, 1));
  EXPECT_FALSE(loop_.Run(net->ReadReplica(base::WithTimeout(20s), a->ID(), missing)));
  // The length is right but the letters are upper case, so the hash is refused for its form with
  // an error of its own.
  EXPECT_EQ(loop_.Run(net->ReadReplica({}, a->ID(), std::string(64, 'A'))).error().Message(),
            "invalid shard hash");
  EXPECT_FALSE(net->HasVault());

  Tried pieces;
  pieces.real = nodePieceNet(self, nullptr);
  uint64_t progressed = 0;
  const p2p::ProgressFunc progress = [&progressed](uint64_t n) { progressed += n; };
  // The unconnected node is listed first, so trying a alone proves the reordering. a needs no
  // addresses, since self is already connected to it.
  const std::vector<p2p::Replica> holders = {{absent->ID(), absent->Addresses()}, {a->ID(), {}}};
  base::Result<base::Bytes> fetched =
      loop_.Run(fetchAssigned(pieces, base::WithTimeout(20s), h, holders, progress));
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(*fetched, data);
  EXPECT_EQ(pieces.tried, std::vector<std::string>{a->ID()}) << "the connected holder first";
  // One holder delivered the piece, so the progress adds up to exactly its 307200 bytes.
  EXPECT_EQ(progressed, data.size());
}

}  // namespace
}  // namespace ekv::app
