#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <map>
#include <mutex>

#include "chainnet/service/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Pub;
using ledger::testing::W;
using testing::Cluster;
using Ms = std::chrono::milliseconds;

std::string peer(int i) {
  base::Bytes key(32, 0);
  key[0] = static_cast<uint8_t>(i);
  key[1] = static_cast<uint8_t>(i >> 8);
  return libp2p::PeerId::FromEd25519(key).ToString();
}

std::vector<std::string> ids(const std::vector<member>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

std::vector<std::string> peers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(peer(i));
  return out;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PeerWindow, SpreadsOverThePeersAndPutsConnectedSeatHoldersFirst) {
  peerWindow w;
  const auto all = peers(1, 30);
  auto always = [](const std::string&) { return true; };
  EXPECT_EQ(ids(w.sample(all, 12, 2, always)), peers(1, 12));
  EXPECT_EQ(ids(w.sample(all, 12, 2, always)), peers(13, 24));
  EXPECT_EQ(ids(w.sample(all, 12, 2, always)), join(peers(25, 30), peers(1, 6)));
  EXPECT_TRUE(w.sample({}, 12, 2, always).empty());
  EXPECT_TRUE(w.sample(all, 0, 2, always).empty());

  // Seat holders first, whether or not they are in the list; a
  // disconnected one is passed over, and nobody comes twice.
  w.remember(1, peer(20));
  w.remember(0, peer(99));
  w.remember(5, peer(98));  // at or above the committee size
  w.remember(0, "not a peer");
  auto only = [](const std::string& p) { return p != peer(99); };
  // The ring goes on from where the last call stopped (index 6 mod 5).
  EXPECT_EQ(ids(w.sample(peers(17, 21), 3, 2, only)),
            (std::vector<std::string>{peer(20), peer(18), peer(19)}));
  EXPECT_EQ(w.known(), (std::map<uint16_t, std::string>{{0, peer(99)}, {1, peer(20)}}));
  // Every member has index 0 until the probe identifies it.
  for (const auto& m : w.sample(peers(1, 3), 3, 2, always)) EXPECT_EQ(m.index, 0);
  // A smaller committee drops seat 1 as well.
  (void)w.sample(peers(1, 3), 3, 1, always);
  EXPECT_EQ(w.known(), (std::map<uint16_t, std::string>{{0, peer(99)}}));
}

// How a member answers "committee-member" in these tests.
struct Behaviour {
  int identityOf = -1;  // member whose identity it sends; -1 answers "peer is not voting"
  char wallet = 0;
  int delayMs = 0;
  size_t solo = 0;
};

// Member 0 probes; the others answer as their behaviour says.
class Probe : public ::testing::Test {
 protected:
  explicit Probe(Cluster::Options o) : members(o.members), cl(std::move(o)) {
    for (size_t i = 1; i < count(); ++i) {
      ServiceTestAccess::SetRouter(*cl[i].service,
                                   [this, i](base::Context c, std::string, request r) {
                                     return answer(i, std::move(c), std::move(r));
                                   });
      cl.connect(0, i);
    }
  }
  size_t count() { return members; }
  void set(size_t i, Behaviour b) {
    std::lock_guard lk(mu);
    behaviour[i] = b;
  }
  std::pair<std::vector<member>, int64_t> probe(bool proposing) {
    const auto start = std::chrono::steady_clock::now();
    auto roster = cl.loop().Run(cl[0].service->committeeRoster(base::Context{}, proposing));
    const auto ms =
        std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
    return {std::move(roster), ms};
  }
  uint16_t seat(char w) { return cl[0].ledger->Config().CommitteeIndex(Pub(w)).first; }
  base::Task<response> answer(size_t i, base::Context ctx, request r) {
    Behaviour b;
    {
      std::lock_guard lk(mu);
      b = behaviour[i];
      if (r.Organizer) organized.push_back(i);
    }
    response out;
    if (r.Method != "committee-member") {
      out.Error = "unexpected";
      co_return out;
    }
    if (b.delayMs > 0) {
      asio::steady_timer t(cl[i].node->Executor());
      t.expires_after(Ms(b.delayMs));
      (void)co_await base::WithDeadline(ctx, t.async_wait(base::kAsTuple));
    }
    if (b.identityOf < 0) {
      out.Error = "peer is not voting";
      co_return out;
    }
    out.Identity = cl[static_cast<size_t>(b.identityOf)].service->bindIdentity(W(b.wallet));
    out.SoloPage.resize(b.solo);
    for (auto& rep : out.SoloPage) rep.Solo = true;
    co_return out;
  }

  size_t members = 0;
  // Handlers may still run while the cluster closes: it goes first.
  std::mutex mu;
  std::map<size_t, Behaviour> behaviour;
  std::vector<size_t> organized;
  Cluster cl;
};

// Three seats (a, b, c on members 1 to 3, quorum 2) and member 4 without
// one; member 0 (wallet d) holds no seat.
class ThreeSeats : public Probe {
 protected:
  ThreeSeats() : Probe({.members = 5, .config = ledger::testing::Keys(), .wallets = "dabcd"}) {
    for (size_t i = 1; i <= 3; ++i) set(i, {static_cast<int>(i), "dabc"[i]});
    set(4, {4, 'd'});
  }
};

TEST_F(ThreeSeats, OnlyAuthenticatedSeatsEnterAndTheWindowLearnsThem) {
  // A forwarded binding (member 1 sends member 2's), a refusal and an
  // unseated key (member 4) are left out, and the window does not learn them.
  set(1, {2, 'b'});
  set(2, {-1, 0});
  auto fewer = probe(false).first;
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_EQ(fewer[0].id, cl[3].id());
  EXPECT_EQ(ServiceTestAccess::Routing(*cl[0].service).known(),
            (std::map<uint16_t, std::string>{{seat('c'), cl[3].id()}}));
  // Only proven seat holders are kept from connection trimming.
  EXPECT_EQ(cl[0].node->Seated(), std::set<std::string>{cl[3].id()});

  set(1, {1, 'a'});
  set(2, {2, 'b'});
  auto roster = probe(false).first;
  ASSERT_EQ(roster.size(), 3u);
  std::map<uint16_t, std::string> want;
  for (size_t i = 1; i <= 3; ++i) want[seat("dabc"[i])] = cl[i].id();
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(roster[k].id, want.at(roster[k].index));
    if (k > 0) {
      EXPECT_LT(roster[k - 1].index, roster[k].index);
    }
  }
  EXPECT_EQ(ServiceTestAccess::Routing(*cl[0].service).known(), want);
  EXPECT_EQ(cl[0].node->Seated(), (std::set<std::string>{cl[1].id(), cl[2].id(), cl[3].id()}));
}

TEST_F(ThreeSeats, AQuorumWaitsOnlyTheGraceForTheRest) {
  // All seats answer: the slow peer without a seat is not waited for.
  set(4, {4, 'd', 3000});
  auto [all, fast] = probe(false);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_LT(fast, 1500);

  // Two of three: 350 ms for the third, or a proposer's reward grace (2 s
  // at the start of a slot).
  set(3, {3, 'c', 4000});
  auto [two, graced] = probe(false);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_GE(graced, 300);
  EXPECT_LT(graced, 1700);
  cl.now() = cl[0].ledger->Config().GenesisTime + 10 * 1000 + 1;
  auto [proposed, longer] = probe(true);
  EXPECT_EQ(proposed.size(), 2u);
  EXPECT_GE(longer, 1900);
  EXPECT_LT(longer, 3900);
}

TEST(ProbeAlone, WithoutConnectedPeersOnlyASeatedNodeEntersItself) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys(), .wallets = "a"});
  auto& svc = *cl[0].service;
  EXPECT_TRUE(svc.connectedCandidates().empty());
  EXPECT_TRUE(cl.loop().Run(svc.committeeRoster(base::Context{}, false)).empty());
  cl.enableVoter(0, W('a'));
  auto roster = cl.loop().Run(svc.committeeRoster(base::Context{}, false));
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].id, cl[0].id());
  EXPECT_EQ(roster[0].index, cl[0].ledger->Config().CommitteeIndex(Pub('a')).first);
}

// A pair network: member 0 holds seat a with its voter, member 1 seat b,
// member 2 no seat and answers slowly.
class PairSeats : public Probe {
 protected:
  PairSeats() : Probe({.members = 3, .config = ledger::testing::Pair(), .wallets = "abc"}) {
    cl.enableVoter(0, W('a'));
    set(1, {1, 'b'});
    set(2, {2, 'c', 3000});
  }
};

TEST_F(PairSeats, AValidatorStopsAtTheOtherSeatAndOrganizesWithItsIdentity) {
  auto [roster, ms] = probe(false);
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[seat('a')].id, cl[0].id());
  EXPECT_EQ(roster[seat('b')].id, cl[1].id());
  EXPECT_LT(ms, 1500);
  EXPECT_TRUE(organized.empty());

  // Proposing with reservations on: the organizer identity goes out and a
  // page of up to 8 solo reports comes back with the member.
  for (size_t solo : {8u, 9u}) {
    set(1, {1, 'b', 0, solo});
    auto [r, t] = probe(true);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[seat('b')].solo.size(), solo == 8 ? 8u : 0u);
    EXPECT_LT(t, 1500);
  }
  std::lock_guard lk(mu);
  EXPECT_FALSE(organized.empty());
}

}  // namespace
}  // namespace ekv::chainnet
