// The wallet route table and the relay gate's questions about it.
#include "p2p/wallet_routes.hpp"

#include <gtest/gtest.h>

#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;

// Dereferences the parse result unchecked, so it is for well-formed addresses only.
Multiaddr walletAddr(std::string_view text) { return *Multiaddr::Parse(text); }
PeerId pid(uint8_t seed) { return testing::keyOf(seed).Id(); }
// A fixed start time handed to the table's calls, so the tests step through expiry without
// waiting.
const SystemTime t0{std::chrono::seconds(1'800'000'000)};

// Each refused case departs from the accepted form in one respect: host, port, IP version,
// transport or an extra component.
TEST(WalletLoopback, OnlyTheExactLoopbackTcpAddress) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", 4001},
      {"/ip4/127.0.0.1/tcp/65535", 65535},
      {"/ip4/127.0.0.2/tcp/4001", std::nullopt},
      {"/ip4/127.0.0.1/tcp/0", std::nullopt},
      {"/ip6/::1/tcp/4001", std::nullopt},
      {"/ip4/127.0.0.1/udp/4001", std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + testing::idOf(1), std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001/ws", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(walletLoopback(walletAddr(c.text)), c.port) << c.text;
}

TEST(WalletRoutes, IngressNeedsBothEndsOnLoopbackAndParticipantMode) {
  walletRoutes on(true), off(false);
  const auto listener = walletAddr("/ip4/127.0.0.1/tcp/4001");
  struct Case {
    Multiaddr local, remote;
    bool ingress;
  } cases[] = {
      {listener, walletAddr("/ip4/127.0.0.1/tcp/53211"), true},
      {listener, walletAddr("/ip4/10.0.0.7/tcp/53211"), false},
      {listener, walletAddr("/ip4/127.0.0.2/tcp/53211"), false},
      {walletAddr("/ip4/0.0.0.0/tcp/4001"), walletAddr("/ip4/127.0.0.1/tcp/53211"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on.isWalletIngress({c.local, c.remote}), c.ingress) << c.remote.ToString();
    EXPECT_FALSE(off.isWalletIngress({c.local, c.remote}));
  }
}

// Fills the table, then checks the three ways past a full one: refusal for a new peer, replacement
// for a known one, and room again after expiry.
TEST(WalletRoutes, TableHoldsThirtyTwoLiveRoutes) {
  walletRoutes r(true);
  auto bridge = [](int i) { return walletAddr("/ip4/127.0.0.1/tcp/" + std::to_string(40000 + i)); };
  // Peer seeds start at 1 and bridge numbers at 0, so pid(1) holds bridge(0) and pid(2) holds
  // bridge(1).
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(r.record(pid(uint8_t(i + 1)), bridge(i), t0));
  auto full = r.record(pid(40), bridge(40), t0 + 1s);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "wallet meeting point cache is full");

  // A new address for a known peer replaces its route instead.
  ASSERT_TRUE(r.record(pid(1), bridge(99), t0 + 1s));
  EXPECT_TRUE(r.isWalletBridge(pid(1), bridge(99), t0 + 2s));
  EXPECT_FALSE(r.isWalletBridge(pid(1), bridge(0), t0 + 2s));
  EXPECT_FALSE(r.isWalletBridge(pid(2), bridge(99), t0 + 2s)) << "another peer's route";
  // The refused peer left nothing behind, and the replacement reused the entry of pid(1).
  EXPECT_EQ(r.size(), 32u);

  // Once the first 31 have expired the 33rd peer finds room.
  EXPECT_TRUE(r.isWalletBridge(pid(2), bridge(1), t0 + 599s));
  // Recorded at t0 with 600 s to live, the route holds at 599 s and is gone at exactly 600 s.
  EXPECT_FALSE(r.isWalletBridge(pid(2), bridge(1), t0 + 600s));
  ASSERT_TRUE(r.record(pid(40), bridge(40), t0 + 600s));
  // Peer 1 was recorded again at t0 + 1 s and lives until 601 s. The other 31 entries are erased
  // by this record call, which leaves peer 1 and the new peer 40.
  EXPECT_EQ(r.size(), 2u);

  EXPECT_EQ(r.forget(pid(40)), bridge(40));
  EXPECT_EQ(r.forget(pid(40)), std::nullopt);
}

// Covers both conditions of a renewal, a live route of the peer's own and an outbound connection
// on exactly that address, and then the end time it yields.
TEST(WalletRoutes, RenewalNeedsAnOutboundConnectionOnTheRoute) {
  walletRoutes r(true);
  const auto route = walletAddr("/ip4/127.0.0.1/tcp/40001");
  ASSERT_TRUE(r.record(pid(1), route, t0));
  EXPECT_FALSE(r.renew(pid(1), {}, t0 + 1s));
  EXPECT_FALSE(r.renew(pid(1), {walletAddr("/ip4/127.0.0.1/tcp/40002")}, t0 + 1s));
  EXPECT_FALSE(r.renew(pid(2), {route}, t0 + 1s)) << "no route of its own";

  // Renewed at 500 s, the route now ends at 500 + 600 = 1100 s.
  ASSERT_TRUE(r.renew(pid(1), {route}, t0 + 500s));
  EXPECT_TRUE(r.isWalletBridge(pid(1), route, t0 + 1099s));
  EXPECT_FALSE(r.isWalletBridge(pid(1), route, t0 + 1100s));
  // Never shortened by an earlier time, never revived once expired.
  ASSERT_TRUE(r.renew(pid(1), {route}, t0 + 100s));
  // The call at 100 s succeeds but would end the route at 700 s, so the later end stays.
  EXPECT_TRUE(r.isWalletBridge(pid(1), route, t0 + 1099s));
  EXPECT_FALSE(r.renew(pid(1), {route}, t0 + 1100s));
  EXPECT_FALSE(r.isWalletBridge(pid(1), route, t0 + 1100s));

  walletRoutes off(false);
  // record does not look at participant mode and stores the route; it is the questions and the
  // renewal that answer no.
  ASSERT_TRUE(off.record(pid(1), route, t0));
  EXPECT_FALSE(off.isWalletBridge(pid(1), route, t0 + 1s));
  EXPECT_FALSE(off.renew(pid(1), {route}, t0 + 1s));
}

TEST(WalletRoutes, OverlapWithAConfiguredRelay) {
  walletRoutes r(true);
  r.addRelay(walletAddr("/ip4/127.0.0.1/tcp/31081"));
  EXPECT_TRUE(r.overlapsRelay(walletAddr("/ip4/127.0.0.1/tcp/31081")));
  EXPECT_FALSE(r.overlapsRelay(walletAddr("/ip4/127.0.0.1/tcp/31082")));
}

// A node outside participant mode answers every wallet question with no.
TEST(WalletRoutesNode, DisabledOutsideParticipantMode) {
  libp2p::testing::Loop loop;
  NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  c.AllowPrivate = true;
  c.LanOnly = true;
  c.Participant = true;  // without relay-only mode there are no relay paths
  auto n = loop.Run(Node::New({}, c));
  ASSERT_TRUE(n) << n.error().Message();
  auto target = (*n)->ParticipantTarget();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().Message(), "wallet meeting point is disabled");
  auto st = loop.Run((*n)->ConnectOnionBridge({}, testing::idOf(2), "127.0.0.1:4001"));
  ASSERT_FALSE(st);
  // Participant mode is tested together with the peer, before the address, so a well-formed peer
  // ID still gets the peer message here.
  EXPECT_EQ(st.error().Message(), "invalid wallet meeting point peer");
  EXPECT_FALSE((*n)->HasWalletOnionConnection(testing::idOf(2)));
  EXPECT_FALSE((*n)->renewWalletBridge(testing::idOf(2), std::chrono::system_clock::now()));
  (*n)->ForgetOnionBridge(testing::idOf(2));
  loop.Run((*n)->Close());
}

// Participant nodes on loopback: one dials the other's loopback listener as
// if it were a bridge, the way the local tor hands a stream over.
class ParticipantNodes : public testing::NodeFixture {
 protected:
  // Seed 1 becomes nodes_[0] and seed 2 becomes nodes_[1], so the right peer ID for target(1) is
  // idOf(2).
  void SetUp() override {
    for (uint8_t s : {1, 2}) {
      NodeConfig c;
      c.Identity = Bytes(32, s);
      c.AllowPrivate = c.RelayOnly = c.Participant = true;
      c.Book = *peercontact::Book::Open("", std::string(64, 'a'));
      start(std::move(c));
    }
  }
  // The timeout bounds a dial that gets no answer, so a failing case cannot hang the loop.
  Status bridge(int from, const std::string& peer, const std::string& local) {
    return loop_.Run(nodes_[from]->ConnectOnionBridge(base::WithTimeout(10s), peer, local));
  }
  std::string target(int i) { return nodes_[i]->ParticipantTarget().value(); }
};

TEST_F(ParticipantNodes, RefusesBadPeersAndNonLoopbackBridges) {
  EXPECT_TRUE(target(0).starts_with("127.0.0.1:")) << target(0);
  struct Case {
    std::string peer, local, error;
  } cases[] = {
      {testing::idOf(1), target(1), "invalid wallet meeting point peer"},
      {"not a peer", target(1), "invalid wallet meeting point peer"},
      {testing::idOf(2), "127.0.0.1:0", "wallet meeting point requires a local onion bridge"},
      {testing::idOf(2), "127.0.0.2:4001", "wallet meeting point requires a local onion bridge"},
      {testing::idOf(2), "localhost:4001", "wallet meeting point requires a local onion bridge"},
      {testing::idOf(2), "127.0.0.1:65536", "wallet meeting point requires a local onion bridge"},
  };
  for (const auto& c : cases) {
    auto st = bridge(0, c.peer, c.local);
    ASSERT_FALSE(st) << c.peer << " " << c.local;
    EXPECT_EQ(st.error().Message(), c.error) << c.peer << " " << c.local;
  }
  // Every refusal comes before the route is recorded, so the table is still empty.
  EXPECT_EQ(nodes_[0]->WalletRoutes()->size(), 0u);
}

// The address is node 1's real listener, but the dial asks for the peer of seed 9, so the port
// answers with the wrong identity.
TEST_F(ParticipantNodes, ABridgeToTheWrongNodeFailsInTheHandshake) {
  const std::string other = testing::idOf(9);
  EXPECT_FALSE(bridge(0, other, target(1)));
  EXPECT_FALSE(nodes_[0]->HasWalletOnionConnection(other));
  // The node that did answer must not count as connected under its own ID either.
  EXPECT_FALSE(nodes_[0]->HasWalletOnionConnection(testing::idOf(2)));
  // The route stays until the next renewal finds no connection on it.
  EXPECT_EQ(nodes_[0]->WalletRoutes()->size(), 1u);
  // The refused renewal only returns false and leaves the entry in place; ForgetOnionBridge is
  // what empties the table.
  EXPECT_FALSE(nodes_[0]->renewWalletBridge(other, std::chrono::system_clock::now()));
  nodes_[0]->ForgetOnionBridge(other);
  EXPECT_EQ(nodes_[0]->WalletRoutes()->size(), 0u);
}

// Follows one bridge through its life: dialled, recognised at both ends, renewed, asked for again
// and forgotten.
TEST_F(ParticipantNodes, ABridgeToTheRightNodeIsAWalletConnectionAtBothEnds) {
  const std::string a = testing::idOf(1), b = testing::idOf(2);
  ASSERT_TRUE(bridge(0, b, target(1)));
  EXPECT_TRUE(nodes_[0]->HasWalletOnionConnection(b)) << "outbound on its route";
  EXPECT_TRUE(nodes_[1]->HasWalletOnionConnection(a)) << "inbound from the loopback side";
  EXPECT_TRUE(nodes_[0]->renewWalletBridge(b, std::chrono::system_clock::now()));
  // This call refreshes the route and returns before any dial, because the peer already has a
  // wallet connection.
  ASSERT_TRUE(bridge(0, b, target(1))) << "an existing connection is enough";

  nodes_[0]->ForgetOnionBridge(b);
  // Forgetting removes the route and closes nothing itself; the outbound connection stops counting
  // because no entry matches its address.
  EXPECT_FALSE(nodes_[0]->HasWalletOnionConnection(b)) << "no route, no wallet connection";
  EXPECT_FALSE(nodes_[0]->renewWalletBridge(b, std::chrono::system_clock::now()));
  EXPECT_TRUE(nodes_[0]->Host()->Addrs(testing::keyOf(2).Id()).empty())
      << "the bridge address outlived its route";
}

// Seeds 10 to 41 are 32 peers on ports 1034 to 1065. With 10 s at most for each dial the loop
// needs about 320 s in the worst case, under the 600 s a route lives, so none expires before the
// count.
TEST_F(ParticipantNodes, TheThirtyThirdPeerFindsTheTableFull) {
  // Closed ports: every dial fails, and every route stays.
  for (uint8_t s = 10; s < 42; ++s)
    EXPECT_FALSE(bridge(0, testing::idOf(s), "127.0.0.1:" + std::to_string(1024 + s)));
  EXPECT_EQ(nodes_[0]->WalletRoutes()->size(), 32u);
  // target(1) is a listener that would answer, so the message shows that the full table stops the
  // call before the dial.
  auto st = bridge(0, testing::idOf(50), target(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wallet meeting point cache is full");
  // It still returns a failure, but from the dial to a closed port; the next check makes sure the
  // message is not the one for a full table.
  EXPECT_FALSE(bridge(0, testing::idOf(10), "127.0.0.1:1100")) << "a known peer still gets in";
  EXPECT_NE(bridge(0, testing::idOf(10), "127.0.0.1:1100").error().Message(),
            "wallet meeting point cache is full");
}

}  // namespace
}  // namespace ekv::p2p
