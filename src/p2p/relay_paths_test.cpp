#include "p2p/relay_paths.hpp"

#include <gtest/gtest.h>

#include <set>

#include "p2p/exchange.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/service.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::ConnAddrs;
using libp2p::Direction;
using libp2p::testing::Loop;

std::string pathIdText(uint8_t seed) { return libp2p::testing::seeded(seed).Id().ToString(); }
PeerId pathIdOf(uint8_t seed) { return libp2p::testing::seeded(seed).Id(); }
Multiaddr ma(const std::string& text) {
  auto m = Multiaddr::Parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}

std::shared_ptr<peercontact::Book> book() {
  return std::move(*peercontact::Book::Open("", std::string(64, '0')));
}

// Relay R (seed 1) at 10.0.0.1:4001, bootstrap peer B (seed 2) at 10.0.0.2:4001.
NodeConfig relayOnly() {
  NodeConfig c;
  c.RelayOnly = true;
  c.AllowPrivate = true;
  c.Relays = {"/ip4/10.0.0.1/tcp/4001/p2p/" + pathIdText(1)};
  c.Bootstrap = {"/ip4/10.0.0.2/tcp/4001/p2p/" + pathIdText(2)};
  return c;
}

NodeConfig meshParticipant() {
  NodeConfig c;
  c.RelayOnly = true;
  c.Participant = true;
  c.AllowPrivate = true;
  c.Book = book();
  return c;
}

TEST(RelayPathsTest, Construction) {
  struct Case {
    const char* name;
    std::function<NodeConfig()> cfg;
    std::string err;  // empty: accepted
  };
  const std::string refused =
      "relay-only mode requires configured relays and no direct announcement";
  const std::string direct = "relay endpoints must be direct IP/TCP addresses";
  const Case cases[] = {
      {"relays and bootstrap", relayOnly, ""},
      {"one announce entry",
       [] {
         auto c = relayOnly();
         c.Announce = {"/ip4/8.8.8.8/tcp/1"};
         return c;
       },
       refused},
      {"lan-only",
       [] {
         auto c = relayOnly();
         c.LanOnly = true;
         return c;
       },
       refused},
      {"no relays",
       [] {
         auto c = relayOnly();
         c.Relays.clear();
         return c;
       },
       refused},
      {"mesh participant without relays", meshParticipant, ""},
      {"participant without a contact book",
       [] {
         auto c = meshParticipant();
         c.Book = nullptr;
         return c;
       },
       refused},
      {"participant with bootstrap peers",
       [] {
         auto c = meshParticipant();
         c.Bootstrap = {"/ip4/10.0.0.2/tcp/4001/p2p/" + pathIdText(2)};
         return c;
       },
       refused},
      {"participant without private addresses",
       [] {
         auto c = meshParticipant();
         c.AllowPrivate = false;
         return c;
       },
       refused},
      {"websocket relay",
       [] {
         auto c = relayOnly();
         c.Relays = {"/ip4/10.0.0.1/tcp/4001/ws/p2p/" + pathIdText(1)};
         return c;
       },
       direct},
      {"websocket bootstrap",
       [] {
         auto c = relayOnly();
         c.Bootstrap = {"/ip4/10.0.0.2/tcp/4001/ws/p2p/" + pathIdText(2)};
         return c;
       },
       direct},
      {"relay without identity",
       [] {
         auto c = relayOnly();
         c.Relays = {"/ip4/10.0.0.1/tcp/4001"};
         return c;
       },
       "peer address requires /p2p identity"},
  };
  for (const auto& c : cases) {
    auto p = relayPaths::make(c.cfg());
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
      EXPECT_TRUE(*p) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.err) << c.name;
    }
  }

  auto mesh = *relayPaths::make(meshParticipant());
  EXPECT_TRUE(mesh->participant());
  EXPECT_TRUE(mesh->direct().empty());
  EXPECT_TRUE(mesh->circuits().empty());

  NodeConfig plain;
  plain.Relays = relayOnly().Relays;
  auto none = relayPaths::make(plain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(RelayPathsTest, EntriesOfOneRelayMerge) {
  auto c = relayOnly();
  c.Relays.push_back("/ip4/10.0.0.9/tcp/4002/p2p/" + pathIdText(1));
  auto p = *relayPaths::make(c);
  ASSERT_EQ(p->relays().size(), 1u);
  EXPECT_EQ(p->relays().at(pathIdOf(1)).addrs.size(), 2u);
  EXPECT_EQ(p->circuits().size(), 2u);
  EXPECT_EQ(p->direct().size(), 3u);
}

TEST(RelayPathsTest, CircuitsAndAdvertisedRoutes) {
  auto p = *relayPaths::make(relayOnly());
  const std::string r = "/ip4/10.0.0.1/tcp/4001/p2p/" + pathIdText(1);
  const std::string other = "/ip4/10.0.0.3/tcp/4001/p2p/" + pathIdText(3);
  struct Case {
    std::string addr;
    bool circuit;
  };
  const Case cases[] = {
      {r + "/p2p-circuit", true},
      {r + "/p2p-circuit/p2p/" + pathIdText(7), true},
      {r, false},
      {other + "/p2p-circuit", false},
      {other + "/p2p-circuit/p2p/" + pathIdText(7), false},
      {"/ip4/10.0.0.1/tcp/4001/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->isCircuit(ma(c.addr)), c.circuit) << c.addr;
  // A circuit address with a peer part that is no peer ID does not parse as a
  // multiaddress; its text fails the same test.
  EXPECT_FALSE(Multiaddr::Parse(r + "/p2p-circuit/p2p/notapeer"));

  EXPECT_TRUE(p->isAdvertisedRoute(pathIdOf(2), ma("/ip4/10.0.0.2/tcp/4001")));
  EXPECT_FALSE(p->isAdvertisedRoute(pathIdOf(5), ma("/ip4/10.0.0.2/tcp/4001")));
  EXPECT_TRUE(p->isAdvertisedRoute(pathIdOf(1), ma("/ip4/10.0.0.1/tcp/4001")));
  EXPECT_TRUE(p->isAdvertisedRoute(pathIdOf(5), ma(r + "/p2p-circuit")));
  EXPECT_FALSE(p->isAdvertisedRoute(pathIdOf(2), ma("/ip4/10.0.0.2/tcp/4002")));
}

TEST(RelayPathsTest, GateDecisions) {
  base::FakeClock clock = base::FakeClock::AtUnix(1'000'000);
  auto c = relayOnly();
  c.Participant = true;
  auto p = *relayPaths::make(c, &clock);
  auto q = *relayPaths::make(relayOnly(), &clock);  // not a participant
  const Multiaddr relay_tcp = ma("/ip4/10.0.0.1/tcp/4001");
  const Multiaddr circuit =
      ma("/ip4/10.0.0.1/tcp/4001/p2p/" + pathIdText(1) + "/p2p-circuit/p2p/" + pathIdText(7));
  const Multiaddr loop_local = ma("/ip4/127.0.0.1/tcp/31080");
  const Multiaddr loop_remote = ma("/ip4/127.0.0.1/tcp/50123");
  const Multiaddr bridge = ma("/ip4/127.0.0.1/tcp/31083");
  const Multiaddr here = ma("/ip4/10.0.0.50/tcp/5000");
  ASSERT_TRUE(p->wallet().record(pathIdOf(8), bridge, clock.Now()));

  // Inbound: circuits of configured relays and the local Tor process only.
  EXPECT_FALSE(p->InterceptAccept({here, relay_tcp}));
  EXPECT_FALSE(p->InterceptSecured(Direction::kInbound, pathIdOf(1), {here, relay_tcp}));
  EXPECT_TRUE(p->InterceptAccept({here, circuit}));
  EXPECT_TRUE(p->InterceptSecured(Direction::kInbound, pathIdOf(7), {here, circuit}));
  EXPECT_TRUE(p->InterceptAccept({loop_local, loop_remote}));
  EXPECT_TRUE(p->InterceptSecured(Direction::kInbound, pathIdOf(9), {loop_local, loop_remote}));
  EXPECT_FALSE(p->InterceptAccept({loop_local, ma("/ip4/10.0.0.9/tcp/50123")}));
  EXPECT_FALSE(q->InterceptAccept({loop_local, loop_remote}));

  // Outbound: configured peers at their configured addresses, circuits, bridges.
  EXPECT_TRUE(p->InterceptPeerDial(pathIdOf(9)));
  EXPECT_TRUE(p->InterceptAddrDial(pathIdOf(2), ma("/ip4/10.0.0.2/tcp/4001")));
  EXPECT_FALSE(p->InterceptAddrDial(pathIdOf(9), ma("/ip4/10.0.0.2/tcp/4001")));
  EXPECT_TRUE(
      p->InterceptSecured(Direction::kOutbound, pathIdOf(2), {here, ma("/ip4/10.0.0.2/tcp/4001")}));
  EXPECT_FALSE(
      p->InterceptSecured(Direction::kOutbound, pathIdOf(9), {here, ma("/ip4/10.0.0.2/tcp/4001")}));
  EXPECT_TRUE(p->InterceptAddrDial(pathIdOf(7), circuit));
  EXPECT_TRUE(p->InterceptAddrDial(pathIdOf(8), bridge));
  EXPECT_TRUE(p->InterceptSecured(Direction::kOutbound, pathIdOf(8), {loop_remote, bridge}));
  EXPECT_FALSE(p->InterceptAddrDial(pathIdOf(9), bridge));
  EXPECT_FALSE(q->InterceptAddrDial(pathIdOf(8), bridge));

  // A bridge route counts only until its end.
  clock.Advance(600s);
  EXPECT_FALSE(p->InterceptAddrDial(pathIdOf(8), bridge));
}

TEST(RelayPathsTest, LoopbackGate) {
  loopbackGate g;
  const Multiaddr local = ma("/ip4/127.0.0.1/tcp/31081");
  EXPECT_TRUE(g.InterceptPeerDial(pathIdOf(1)));
  EXPECT_FALSE(g.InterceptAddrDial(pathIdOf(1), ma("/ip4/127.0.0.1/tcp/4001")));
  EXPECT_TRUE(g.InterceptAccept({local, ma("/ip4/127.0.0.1/tcp/50000")}));
  EXPECT_TRUE(g.InterceptAccept({local, ma("/ip4/127.8.0.1/tcp/50000")}));
  EXPECT_TRUE(g.InterceptSecured(Direction::kInbound, pathIdOf(1), {local, ma("/ip6/::1/tcp/5")}));
  EXPECT_FALSE(g.InterceptAccept({local, ma("/ip4/10.0.0.1/tcp/50000")}));
  EXPECT_FALSE(
      g.InterceptSecured(Direction::kInbound, pathIdOf(1), {local, ma("/ip4/8.8.8.8/tcp/1")}));
}

// Two real connections between two loopback hosts stand for "the connection a
// reservation was made on" and "its replacement".
TEST(RelayPathsTest, RenewalAndOwnAddresses) {
  Loop loop;
  auto a = libp2p::testing::makeHost(loop, 11);
  auto relay = libp2p::testing::makeHost(loop, 1);
  auto first = loop.Run(a->Connect(relay->Id(), relay->ListenAddrs(), base::WithTimeout(10s)));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = loop.Run(a->DialNew(relay->Id(), relay->ListenAddrs(), base::WithTimeout(10s)));
  ASSERT_TRUE(second) << second.error().Message();

  base::FakeClock clock = base::FakeClock::AtUnix(1'000'000);
  auto p = *relayPaths::make(relayOnly(), &clock);
  const PeerId r = pathIdOf(1);
  const std::vector<std::shared_ptr<libp2p::Connection>> both{*first, *second}, only{*second};
  const std::string circuit = "/ip4/10.0.0.1/tcp/4001/p2p/" + pathIdText(1) + "/p2p-circuit";

  EXPECT_TRUE(p->renewalDue(r, both));  // never reserved
  EXPECT_TRUE(p->addresses().empty());

  p->recordReservation(r, clock.Now() + 301s, both);
  ASSERT_EQ(p->addresses().size(), 1u);
  EXPECT_EQ(p->addresses()[0].ToString(), circuit);
  EXPECT_FALSE(p->renewalDue(r, both));
  EXPECT_TRUE(p->renewalDue(r, only)) << "the reservation's connection is gone";
  clock.Advance(1s);
  EXPECT_TRUE(p->renewalDue(r, both)) << "300 s left";

  // A failed renewal, or one that leaves no connection, takes the circuit away.
  p->recordReservation(r, std::nullopt, both);
  EXPECT_TRUE(p->addresses().empty());
  p->recordReservation(r, clock.Now() + 3600s, {});
  EXPECT_TRUE(p->addresses().empty());
  // An expired reservation is no address either.
  p->recordReservation(r, clock.Now() + 10s, both);
  EXPECT_EQ(p->addresses().size(), 1u);
  clock.Advance(10s);
  EXPECT_TRUE(p->addresses().empty());
}

// In relay-only mode a peer's entry counts only when every address it gives
// is a route the node may dial.
TEST(RelayPathsTest, ExchangeKeepsOnlyAdvertisedRoutes) {
  const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  exchangeSettings s;
  s.network = "devnet-v2";
  s.genesis = "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7";
  s.allow_private = true;
  s.routes = *relayPaths::make(relayOnly());
  peerExchange table(nullptr, testing::keyOf(200), s);
  const std::string circuit =
      "/ip4/10.0.0.1/tcp/4001/p2p/" + pathIdText(1) + "/p2p-circuit/p2p/{id}";
  std::vector<advertisement> batch = {
      testing::signedAd(50, at, {circuit}, true),
      testing::signedAd(51, at, {"/ip4/10.0.0.7/tcp/4001/p2p/{id}"}, true),
      testing::signedAd(52, at, {circuit, "/ip4/10.0.0.8/tcp/4001/p2p/{id}"}, true),
      testing::signedAd(2, at, {"/ip4/10.0.0.2/tcp/4001/p2p/{id}"}, true),
      // An entry that is dropped is no duplicate either.
      testing::signedAd(51, at, {"/ip4/10.0.0.9/tcp/4001/p2p/{id}"}, true, 1),
  };
  ASSERT_TRUE(table.accept(batch, SystemTime{std::chrono::seconds(at)}));
  std::set<std::string> kept;
  for (const auto& c : table.KnownStorageProviders()) kept.insert(c.ID.ToString());
  EXPECT_EQ(kept, (std::set<std::string>{pathIdText(50), pathIdText(2)}));
}

class RelayOnlyNodeTest : public testing::NodeFixture {
 protected:
  ~RelayOnlyNodeTest() override {
    closeNodes();
    if (service_) service_->Close();
  }
  // A circuit relay on loopback, and the entry that names it.
  std::string startRelay() {
    relay_ = libp2p::testing::makeHost(loop_, 1);
    service_ = libp2p::relay::Service::Start(relay_, {});
    return relay_->ListenAddrs().at(0).ToString() + "/p2p/" + relay_->Id().ToString();
  }
  // Polls until pred holds or 10 s pass.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }
  std::shared_ptr<libp2p::Host> relay_;
  std::shared_ptr<libp2p::relay::Service> service_;
};

TEST_F(RelayOnlyNodeTest, MeshParticipantWithoutRelaysStarts) {
  auto cfg = meshParticipant();
  cfg.Identity = Bytes(32, 21);
  auto n = start(cfg);
  EXPECT_EQ(n->Plan().gate, HostPlan::Gate::kRelayPaths);
  ASSERT_TRUE(n->RelayPaths());
  EXPECT_EQ(n->ShardTimeout(), 180s);
  auto listen = n->Host()->ListenAddrs();
  ASSERT_EQ(listen.size(), 1u);
  EXPECT_TRUE(walletLoopback(listen[0])) << listen[0].ToString();
  EXPECT_TRUE(n->Addresses().empty());
}

TEST_F(RelayOnlyNodeTest, ReservedCircuitIsTheOwnAddressAndCarriesPeers) {
  const std::string relay = startRelay();
  auto cfg = [&](uint8_t seed) {
    NodeConfig c;
    c.RelayOnly = true;
    c.AllowPrivate = true;
    c.Relays = {relay};
    c.Identity = Bytes(32, seed);
    return c;
  };
  auto a = start(cfg(31));
  auto b = start(cfg(32));
  ASSERT_TRUE(eventually([&] { return !a->Addresses().empty() && !b->Addresses().empty(); }));
  const std::string expected = relay + "/p2p-circuit/p2p/" + a->ID();
  EXPECT_EQ(a->Addresses(), std::vector<std::string>{expected});
  EXPECT_TRUE(a->Host()->ConnMgr()->IsProtected(relay_->Id(), kRelayProtectTag));

  // b reaches a only through the circuit, and their exchange stores a's route.
  auto st = loop_.Run(b->Connect(base::WithTimeout(20s), expected));
  ASSERT_TRUE(st) << st.error().Message();
  auto conns = b->Host()->ConnsToPeer(a->Host()->Id());
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns[0]->Limited());
  EXPECT_TRUE(loop_.Run(b->ResolvePeer(base::WithTimeout(10s), a->ID())));

  // A direct dial to the relay's address for another peer ID is refused at the gate.
  auto direct = loop_.Run(b->Connect(
      base::WithTimeout(5s), relay_->ListenAddrs().at(0).ToString() + "/p2p/" + pathIdText(99)));
  ASSERT_FALSE(direct);
}

}  // namespace
}  // namespace ekv::p2p
