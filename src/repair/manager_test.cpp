/*
 * Drives Manager::Check against a scripted network and pins what it returns, whom it contacts and
 * in which order. A test fills Scripted with the peers that answer, the pieces they serve and the
 * candidates for new copies, then calls check(), which runs the coroutine on the fixture's IO
 * thread and waits for its result. The assertions read the returned Checked and the calls Scripted
 * noted. Tracker and network belong to the fixture, so they start new for each test but carry
 * their state over between several checks inside one test.
 */
#include "repair/manager.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::repair {
namespace {

using namespace std::chrono_literals;

const base::Sentinel ErrScripted{"scripted failure"};
// Tracker times in these tests derive from this fixed instant, so 48 hours of failures can be laid
// down without waiting for them.
const TimePoint kNow{std::chrono::seconds(1'766'000'000)};

// The key is 32 bytes of value n, so the same n gives the same peer ID in every run. The text
// order of the IDs need not follow n.
std::string peerOf(int n) {
  return libp2p::PeerId::FromEd25519(base::Bytes(32, uint8_t(n))).ToString();
}

p2p::Replica replicaOf(int n) {
  return {.PeerID = peerOf(n),
          .Addresses = {"/ip4/127.0.0.1/tcp/" + std::to_string(4000 + n) + "/p2p/" + peerOf(n)}};
}

// Length and fill byte both depend on n, so different small n give different hashes: n = 1 is 65
// bytes of 0x01, n = 2 is 66 bytes of 0x02.
base::Bytes pieceOf(int n) { return base::Bytes(64 + n, uint8_t(n)); }
std::string hashOf(const base::Bytes& b) { return encoding::HexEncode(crypto::Sha256(b)); }

std::vector<std::string> idsOf(const std::vector<p2p::Replica>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.PeerID);
  return out;
}

// A network whose every answer the test sets, and which notes every call.
class Scripted final : public Transport {
 public:
  // A peer in neither this set nor hung fails its probe at once; hung is looked at first, so it
  // wins for a peer in both.
  std::set<std::string> online;
  std::set<std::string> hung;                 // probes that never answer
  std::map<std::string, base::Bytes> pieces;  // by hash; others fail to fetch
  std::set<std::string> refuse;               // puts that fail
  std::map<std::string, std::string> ack_as;  // puts acknowledged by another peer
  // An empty list is a discovery that finds nobody, a filled one is offered in its order, and
  // nullopt makes Discover fail.
  std::optional<std::vector<p2p::Replica>> candidates = std::vector<p2p::Replica>{};
  base::Status remembered = base::Ok();

  std::vector<std::string> probes;
  int discovers = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> fetches;
  std::vector<std::string> puts;

  Task<base::Result<std::vector<p2p::Replica>>> Discover(Context) override {
    ++discovers;
    if (!candidates) co_return base::Fail(ErrScripted);
    co_return *candidates;
  }
  Task<base::Result<base::Bytes>> Fetch(Context, std::string hash,
                                        std::vector<p2p::Replica> holders) override {
    // Noted before the lookup, so failed fetches count too. The bytes go out as stored, without a
    // check against hash, which lets a test serve wrong content.
    fetches.emplace_back(hash, idsOf(holders));
    auto it = pieces.find(hash);
    if (it == pieces.end()) co_return base::Fail(ErrScripted);
    co_return it->second;
  }
  Task<base::Status> Probe(Context, std::string peer) override {
    probes.push_back(peer);
    if (hung.contains(peer)) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      // The hour is meant to be cut short by cancellation. The cancelled wait comes back as a
      // value rather than an exception, so the coroutine still reaches its failure return.
      co_await t.async_wait(base::kAsTuple);
      co_return base::Fail(ErrScripted);
    }
    if (!online.contains(peer)) co_return base::Fail(ErrScripted);
    co_return base::Ok();
  }
  Task<base::Result<p2p::Replica>> Put(Context, std::string peer, base::Bytes) override {
    puts.push_back(peer);
    if (refuse.contains(peer)) co_return base::Fail(ErrScripted);
    if (auto it = ack_as.find(peer); it != ack_as.end()) peer = it->second;
    // The address differs from the one replicaOf builds, so a test can tell whether a placement
    // took over the acknowledged replica or the candidate.
    co_return p2p::Replica{.PeerID = peer, .Addresses = {"/ip4/10.0.0.1/tcp/1/p2p/" + peer}};
  }
  base::Status Remember(const std::vector<p2p::Replica>&) override { return remembered; }
};

class CheckTest : public ::testing::Test {
 protected:
  Checked check(std::vector<Placement> placements, Context ctx = {},
                std::chrono::nanoseconds probe_timeout = kDefaultProbeTimeout) {
    // Each call builds a new Manager over the shared tracker_, so what one check observes is still
    // known to the next. Waiting on the future before returning also means net_ is read only once
    // the coroutine has ended.
    Manager m(tracker_.get(), probe_timeout);
    return asio::co_spawn(io_.Executor(), m.Check(ctx, &net_, std::move(placements), kNow),
                          asio::use_future)
        .get();
  }
  // Failed probes every 4 minutes for the 48 hours before now: the check's own
  // failed probe at now makes the holder dead.
  void downFor48h(int n) {
    // Records 48 * 60 / 4 = 720 failures, the last at kNow - 4min. They form one run only while 4
    // minutes is within the tracker's gap; a probe failing at kNow then makes the run exactly 48
    // hours long.
    for (auto at = kNow - 48h; at < kNow; at += 4min)
      ASSERT_TRUE(tracker_->Observe(peerOf(n), false, at));
  }
  Placement placement(int piece, int64_t copies, std::vector<int> holders, bool fetchable = true) {
    Placement p{.Hash = hashOf(pieceOf(piece)), .Copies = copies};
    for (int h : holders) p.Replicas.push_back(replicaOf(h));
    // A side effect on the network: any Fetch of this hash now succeeds. With fetchable false the
    // hash stays unknown and Fetch fails.
    if (fetchable) net_.pieces[p.Hash] = pieceOf(piece);
    return p;
  }
  void up(std::vector<int> peers) {
    for (int n : peers) net_.online.insert(peerOf(n));
  }
  void candidates(std::vector<int> peers) {
    net_.candidates.emplace();
    for (int n : peers) net_.candidates->push_back(replicaOf(n));
  }

  base::IoThreads io_{1};
  std::unique_ptr<Tracker> tracker_ = NewTracker(kDefaultMaxGap);
  Scripted net_;
};

TEST_F(CheckTest, RefusesBadPlacementsBeforeAnyProbe) {
  Placement good = placement(1, 2, {1, 2});
  Placement three = placement(2, 2, {1, 2, 3});
  // Copies is 3, so three replicas fit and the repeated peer is the fault that shows.
  Placement twice = placement(2, 3, {1, 2, 1});
  Placement none = placement(2, 1, {});
  Placement zero = placement(2, 0, {1});
  Placement five = placement(2, 5, {1});
  Placement upper = placement(2, 1, {1});
  for (char& c : upper.Hash) c = static_cast<char>(std::toupper(c));
  Placement short_hash = placement(2, 1, {1});
  short_hash.Hash.pop_back();
  Placement bad_peer = placement(2, 2, {1});
  // Copies is 2, which leaves room for this replica, so the refusal comes from its ID and not from
  // the count.
  bad_peer.Replicas.push_back({.PeerID = "not-a-peer"});
  const struct {
    const char* name;
    std::vector<Placement> placements;
    const base::Sentinel& want;
  } cases[] = {
      {"copies 2 with three replicas", {good, three}, ErrInvalidPlacement},
      {"the same peer twice", {good, twice}, ErrInvalidReplica},
      {"no replica", {none}, ErrInvalidPlacement},
      {"copies 0", {zero}, ErrInvalidPlacement},
      {"copies 5", {five}, ErrInvalidPlacement},
      {"an upper-case hash", {upper}, ErrInvalidPlacement},
      {"a short hash", {short_hash}, ErrInvalidPlacement},
      {"a peer ID that does not decode", {bad_peer}, ErrInvalidReplica},
      {"100,001 placements", std::vector<Placement>(kMaxPlacements + 1, good),
       ErrTooManyPlacements},
  };
  // The holders would answer, so a probe made too early would succeed quietly; it would still be
  // noted in net_.probes, which is checked after the loop for all cases together.
  up({1, 2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked out = check(c.placements);
    ASSERT_FALSE(out.Err);
    EXPECT_TRUE(out.Err.error().Is(c.want));
    EXPECT_EQ(out.Err.error().Message(), c.want.Text());
    EXPECT_TRUE(out.Placements.empty());
  }
  // The placement is valid this time and Remember fails. Its error has to end the check before the
  // first probe.
  net_.remembered = base::Fail(ErrScripted);
  Checked unknown = check({good});
  ASSERT_FALSE(unknown.Err);
  EXPECT_TRUE(unknown.Err.error().Is(ErrScripted));
  EXPECT_TRUE(net_.probes.empty());
  EXPECT_EQ(tracker_->OfflineFor(peerOf(1), kNow), 0ns);

  Manager nothing(nullptr);
  Checked alone =
      asio::co_spawn(io_.Executor(), nothing.Check({}, &net_, {good}, kNow), asio::use_future)
          .get();
  ASSERT_FALSE(alone.Err);
  EXPECT_EQ(alone.Err.error().Message(), "repair requires tracker and transport");
  Manager no_net(tracker_.get());
  Checked lonely =
      asio::co_spawn(io_.Executor(), no_net.Check({}, nullptr, {good}, kNow), asio::use_future)
          .get();
  ASSERT_FALSE(lonely.Err);
  EXPECT_TRUE(lonely.Err.error().Is(ErrNeedsTrackerAndTransport));
}

// Dead holders are replaced in their places, missing copies appended; peers
// that already hold the piece and failed puts are passed over.
TEST_F(CheckTest, ReplacesDeadHoldersAndFillsMissingCopies) {
  downFor48h(1);
  downFor48h(3);
  up({2, 5, 6, 7});
  candidates({2, 4, 5, 6, 7});
  net_.refuse.insert(peerOf(4));
  // Piece 1 has dead holders in places 0 and 2. Candidate 2 already holds it and 4 refuses, so 5
  // takes place 0 and 6 takes place 2. Piece 2 lacks one copy: 4 is asked again and refuses, then
  // 5 is appended. Piece 3 is complete and stays as given.
  const std::vector<Placement> given = {placement(1, 3, {1, 2, 3}), placement(2, 2, {2}),
                                        placement(3, 1, {2})};
  Checked out = check(given);
  ASSERT_TRUE(out.Err) << out.Err.error().Message();

  ASSERT_EQ(out.Placements.size(), 3u);
  EXPECT_EQ(idsOf(out.Placements[0].Replicas), (std::vector{peerOf(5), peerOf(2), peerOf(6)}));
  EXPECT_EQ(out.Placements[0].Replicas[0].Addresses,
            std::vector<std::string>{"/ip4/10.0.0.1/tcp/1/p2p/" + peerOf(5)});
  EXPECT_EQ(idsOf(out.Placements[1].Replicas), (std::vector{peerOf(2), peerOf(5)}));
  EXPECT_EQ(out.Placements[2], given[2]);
  EXPECT_EQ(given[0].Replicas[0], replicaOf(1));

  std::vector<std::string> holders = {peerOf(1), peerOf(2), peerOf(3)};
  std::sort(holders.begin(), holders.end());
  // Peer 2 holds all three pieces but is probed once, and the order is that of the peer ID text,
  // hence the sort above.
  EXPECT_EQ(net_.probes, holders);
  EXPECT_EQ(out.Report.Probed, 3);
  std::vector<std::string> offline = {peerOf(1), peerOf(3)};
  std::sort(offline.begin(), offline.end());
  EXPECT_EQ(out.Report.Offline, offline);
  EXPECT_EQ(out.Report.Repaired, 3);
  EXPECT_TRUE(out.Report.Unrepaired.empty());
  EXPECT_EQ(net_.discovers, 1);
  ASSERT_EQ(net_.fetches.size(), 2u);
  EXPECT_EQ(net_.fetches[0].second, std::vector<std::string>{peerOf(2)});
  // Peer 4 appears twice: a put that failed for one piece does not rule the peer out for the next.
  EXPECT_EQ(net_.puts, (std::vector{peerOf(4), peerOf(5), peerOf(6), peerOf(4), peerOf(5)}));
}

TEST_F(CheckTest, ReportsPiecesItCannotBringBack) {
  downFor48h(1);
  downFor48h(3);
  up({2, 5});
  candidates({5});
  // 10: every survivor failed this check's probe; 11: the only survivor cannot
  // deliver; 12: two dead holders and one candidate.
  const Placement all_down = placement(10, 2, {1, 4});
  const Placement unavailable = placement(11, 2, {1, 2}, false);
  const Placement short_of_hosts = placement(12, 3, {1, 2, 3});
  Checked out = check({all_down, unavailable, short_of_hosts});
  ASSERT_TRUE(out.Err) << out.Err.error().Message();

  // Peer 4 has failed only at kNow, so it is not yet dead, but it cannot serve as a source either.
  // A piece that cannot be brought back is reported and the check goes on to the next one.
  EXPECT_EQ(out.Report.Unrepaired,
            (std::vector{all_down.Hash, unavailable.Hash, short_of_hosts.Hash}));
  EXPECT_EQ(out.Report.Problems,
            (std::vector{"no observed-online surviving copy for " + all_down.Hash,
                         "surviving copy unavailable for " + unavailable.Hash,
                         "insufficient authorized replacement hosts for " + short_of_hosts.Hash}));
  // The two fetches are for pieces 11 and 12; piece 10 has no holder that answered, so nothing is
  // fetched for it.
  ASSERT_EQ(net_.fetches.size(), 2u);
  EXPECT_EQ(net_.fetches[0].first, unavailable.Hash);
  EXPECT_EQ(out.Placements[0], all_down);
  EXPECT_EQ(out.Placements[1], unavailable);
  // The one new copy took the first dead holder's place; the other stays.
  EXPECT_EQ(idsOf(out.Placements[2].Replicas), (std::vector{peerOf(5), peerOf(2), peerOf(3)}));
  // A copy that was placed counts as repaired even though its piece is still listed in Unrepaired.
  EXPECT_EQ(out.Report.Repaired, 1);
}

TEST_F(CheckTest, WrongSourceBytesEndTheCheckAfterEarlierRepairs) {
  up({2, 5});
  candidates({5});
  const Placement first = placement(1, 2, {2});
  Placement forged = placement(2, 2, {2});
  // The hash of piece 2 now yields the bytes of piece 3, so the source answers but with the wrong
  // content.
  net_.pieces[forged.Hash] = pieceOf(3);
  const Placement after = placement(4, 2, {2});
  Checked out = check({first, forged, after});
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().Is(ErrWrongSourceHash));
  EXPECT_EQ(out.Err.error().Message(), "repair source returned wrong ciphertext hash");
  EXPECT_EQ(out.Report.Repaired, 1);
  ASSERT_EQ(out.Placements.size(), 3u);
  EXPECT_EQ(idsOf(out.Placements[0].Replicas), (std::vector{peerOf(2), peerOf(5)}));
  EXPECT_EQ(net_.fetches.size(), 2u);
  // The single put belongs to the first piece. The forged bytes were refused before reaching peer
  // 5, and the piece after them was not fetched.
  EXPECT_EQ(net_.puts, std::vector{peerOf(5)});
}

TEST_F(CheckTest, DiscoversOnceAndOnlyWhenCopiesAreNeeded) {
  up({1, 2, 5, 6});
  candidates({5, 6});
  Checked full = check({placement(1, 2, {1, 2}), placement(2, 1, {2})});
  ASSERT_TRUE(full.Err);
  EXPECT_EQ(net_.discovers, 0);
  EXPECT_TRUE(net_.fetches.empty());
  EXPECT_EQ(full.Report.Probed, 2);
  EXPECT_TRUE(full.Report.Offline.empty());

  // The first piece lacks one copy and the second two, which makes 3 repairs from one discovery;
  // the third is complete.
  Checked two = check({placement(1, 2, {1}), placement(2, 3, {2}), placement(3, 1, {1})});
  ASSERT_TRUE(two.Err);
  EXPECT_EQ(net_.discovers, 1);
  EXPECT_EQ(two.Report.Repaired, 3);

  net_.candidates.reset();
  Checked failed = check({placement(1, 2, {1})});
  ASSERT_FALSE(failed.Err);
  EXPECT_TRUE(failed.Err.error().Is(ErrScripted));
  // The error gains a prefix but still matches the sentinel through Is, so both the text and the
  // kind are pinned.
  EXPECT_EQ(failed.Err.error().Message(), "repair discovery: scripted failure");
  EXPECT_EQ(failed.Report.Probed, 1);
}

TEST_F(CheckTest, AnAcknowledgementFromAnotherPeerEndsTheCheck) {
  up({2, 5});
  candidates({5});
  // Peer 5 accepts the put but the acknowledgement names peer 6. Unlike a refused put, this ends
  // the whole check, so the second piece is not tried.
  net_.ack_as[peerOf(5)] = peerOf(6);
  Checked out = check({placement(1, 2, {2}), placement(2, 2, {2})});
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Err.error().Message(), "repair acknowledgement identity mismatch");
  EXPECT_EQ(out.Report.Repaired, 0);
  EXPECT_EQ(net_.puts.size(), 1u);
}

// A probe that never answers fails at its own limit; the caller's context
// ending mid-probe ends the check without an observation of that holder.
TEST_F(CheckTest, ProbesEndAtTheirLimitAndWithTheCaller) {
  up({1});
  net_.hung.insert(peerOf(2));
  Checked limited = check({placement(1, 2, {1, 2})}, {}, 50ms);
  ASSERT_TRUE(limited.Err) << limited.Err.error().Message();
  EXPECT_EQ(limited.Report.Offline, std::vector{peerOf(2)});
  // The timed-out probe was recorded as a failure at kNow, so one minute later the peer has been
  // offline for one minute.
  EXPECT_EQ(tracker_->OfflineFor(peerOf(2), kNow + 1min), 1min);

  auto fresh = NewTracker(kDefaultMaxGap);
  // A new tracker drops the failure just recorded for peer 2, which would otherwise hide whether
  // the next check records one.
  tracker_.swap(fresh);
  const base::Context caller = base::Context::Background().WithTimeout(200ms);
  Checked cut = check({placement(1, 2, {1, 2})}, caller, 1h);
  ASSERT_FALSE(cut.Err);
  EXPECT_TRUE(cut.Err.error().Is(base::ErrTimeout));
  // Peer 2 hangs until the caller's 200 ms are over. Peer 1 is counted only if its ID sorts first
  // and it was probed before that.
  EXPECT_EQ(cut.Report.Probed, static_cast<int64_t>(peerOf(1) < peerOf(2) ? 1 : 0));
  EXPECT_EQ(tracker_->OfflineFor(peerOf(2), kNow + 1min), 0ns);

  // The caller's context has already ended by now, so this check must stop before its first probe
  // yet still hand back the placements.
  net_.probes.clear();
  Checked ended = check({placement(1, 2, {1, 2})}, caller);
  ASSERT_FALSE(ended.Err);
  EXPECT_TRUE(ended.Err.error().Is(base::ErrTimeout));
  EXPECT_TRUE(net_.probes.empty());
  EXPECT_EQ(ended.Placements.size(), 1u);
}

}  // namespace
}  // namespace ekv::repair
