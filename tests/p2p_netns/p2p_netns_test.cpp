// Default-mode nodes as they meet on the Internet, in namespaces the tests
// make: home routers that masquerade their LANs, a public relay, a stand-in
// gateway. Nothing here leaves the namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_gateway.hpp"
#include "netns.hpp"
#include "p2p/node.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "support/eventually.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::autonat::Reachability;
using libp2p::testing::Loop;

const char* const kEcho = "/test/echo/1";
const std::string kGenesis(64, 'c');

// A home router's firewall: nothing new comes in from outside.
constexpr const char* kDropUnasked =
    "table inet fw {\n"
    "  chain input { type filter hook input priority 0; policy accept;\n"
    "    iifname \"wan\" ct state new drop; }\n"
    "  chain forward { type filter hook forward priority 0; policy accept;\n"
    "    iifname \"wan\" ct state new drop; }\n"
    "}\n";

// A public-network node in default mode, on the well-known port of its host.
NodeConfig internetNode(uint8_t seed) {
  NodeConfig c;
  c.Listen = {"/ip4/0.0.0.0/tcp/4001"};
  c.Identity = base::Bytes(32, seed);
  c.GenesisHash = kGenesis;
  return c;
}

// A node whose event loop, and so every socket and thread it makes, lives in
// one namespace; closed before its loop goes.
struct Site {
  std::unique_ptr<Loop> loop;
  std::shared_ptr<Node> node;
  Site() = default;
  Site(Site&&) = default;
  ~Site() {
    if (node) loop->Run(node->Close());
  }
};

Site siteIn(const netns::Lab& lab, const std::string& ns, NodeConfig cfg,
            TraversalTimings timings = {}) {
  auto in = lab.Enter(ns);
  EXPECT_TRUE(in) << in.error().Message();
  Site s;
  s.loop = std::make_unique<Loop>();
  auto n = s.loop->Run(Node::New({}, std::move(cfg), timings));
  EXPECT_TRUE(n) << ns << ": " << n.error().Message();
  if (n) s.node = *n;
  return s;
}

Task<void> echo(std::shared_ptr<libp2p::Stream> s) {
  std::array<uint8_t, 64> buf{};
  auto n = co_await s->ReadSome(buf);
  if (n) (void)co_await s->Write(base::ByteView(buf.data(), *n));
  (void)co_await s->Close();
}

// The stream it went over, after an echo of msg.
Task<Result<std::shared_ptr<libp2p::Connection>>> echoed(std::shared_ptr<Node> from, std::string to,
                                                         std::string msg) {
  std::vector<std::string> protocols{kEcho};
  auto s = co_await from->OpenStream(base::WithTimeout(20s), to, protocols);
  if (!s) co_return base::Fail(s.error());
  EKV_CO_CHECK(co_await (*s)->Write(base::AsBytes(msg)));
  std::string got(msg.size(), '\0');
  EKV_CO_CHECK(co_await libp2p::ReadFull(
      **s, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  (void)co_await (*s)->Close();
  if (got != msg) co_return base::Fail("echo garbled");
  co_return (*s)->Conn();
}

std::shared_ptr<libp2p::Connection> directTo(const Node& n, const PeerId& peer) {
  for (auto& c : n.Host()->ConnsToPeer(peer))
    if (!c->Limited() && !c->IsClosed()) return c;
  return nullptr;
}

TEST(NodeNetns, TwoHomesMeetThroughAStaticRelayAndPunchThrough) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.Wan());
  ASSERT_TRUE(lab.Public("relay", "11.7.0.10/24"));
  ASSERT_TRUE(lab.BehindNat({"ra", "11.7.0.20/24", "10.1.0.1/24", "a", "10.1.0.2/24"}));
  ASSERT_TRUE(lab.BehindNat({"rb", "11.7.0.30/24", "10.2.0.1/24", "b", "10.2.0.2/24"}));
  ASSERT_TRUE(lab.Nft("ra", kDropUnasked));
  ASSERT_TRUE(lab.Nft("rb", kDropUnasked));

  auto r = siteIn(lab, "relay", internetNode(1));
  ASSERT_TRUE(r.node);
  // What a relay host adds to its node.
  auto svc = libp2p::relay::Service::Start(r.node->Host(), {});
  const std::string relay = "/ip4/11.7.0.10/tcp/4001/p2p/" + r.node->ID();

  TraversalTimings t;
  // A loaded machine can miss the crossing: more, shorter attempts.
  t.punch_attempts = 5;
  t.punch_dial = 4s;
  t.relayed_grace = 1s;
  auto home = [&](uint8_t seed) {
    auto c = internetNode(seed);
    c.Relays = {relay};
    c.Bootstrap = {relay};
    return c;
  };
  auto a = siteIn(lab, "a", home(2), t);
  auto b = siteIn(lab, "b", home(3), t);
  ASSERT_TRUE(a.node && b.node);
  b.node->Host()->SetStreamHandler(kEcho, echo);

  // Behind its router B is reachable only through its reservation.
  const std::string circuit = relay + "/p2p-circuit/p2p/" + b.node->ID();
  ASSERT_TRUE(support::Eventually([&] { return b.node->Addresses() == std::vector{circuit}; }, 20s))
      << "no reservation for " << circuit;
  // The relay's dial-back found both behind their NATs.
  for (auto* s : {&a, &b})
    EXPECT_TRUE(support::Eventually(
        [&] { return s->node->Nat().Reachability() == Reachability::kPrivate; }, 40s));

  // B tells the relay its new address; A learns it there, by signed exchange.
  ASSERT_TRUE(b.loop->Run(b.node->Connect(base::WithTimeout(10s), relay)));
  ASSERT_TRUE(a.loop->Run(a.node->ResolvePeer(base::WithTimeout(10s), b.node->ID())));
  auto first = a.loop->Run(echoed(a.node, b.node->ID(), "through the relay"));
  ASSERT_TRUE(first) << first.error().Message();

  // B took the circuit in and punches; the direct connection reaches B's router.
  const PeerId bid = b.node->Host()->Id();
  ASSERT_TRUE(support::Eventually([&] { return directTo(*a.node, bid) != nullptr; }, 60s));
  EXPECT_EQ(directTo(*a.node, bid)->RemoteAddr().ToString(), "/ip4/11.7.0.30/tcp/4001");
  EXPECT_TRUE(support::Eventually([&] { return (*first)->IsClosed(); }, 30s)) << "relayed one kept";
  auto then = a.loop->Run(echoed(a.node, b.node->ID(), "straight across"));
  ASSERT_TRUE(then) << then.error().Message();
  EXPECT_FALSE((*then)->Limited());
  svc->Close();
}

TEST(NodeNetns, BehindAGatewayTheNodeMapsItsPortAndTurnsPublic) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.Wan());
  ASSERT_TRUE(lab.Public("server", "11.7.0.10/24"));
  ASSERT_TRUE(lab.BehindNat({"router", "11.7.0.20/24", "10.1.0.1/24", "home", "10.1.0.2/24"}));
  netns::FakeGateway gw(lab, "router", {});
  ASSERT_EQ(gw.Line(), "ready");

  auto server = siteIn(lab, "server", internetNode(1));
  ASSERT_TRUE(server.node);
  auto cfg = internetNode(2);
  cfg.Bootstrap = {"/ip4/11.7.0.10/tcp/4001/p2p/" + server.node->ID()};
  TraversalTimings t;
  // Probes close together: the server answers one peer three times a minute.
  t.autonat_retry = 3s;
  t.autonat_server_rest = 1s;
  auto home = siteIn(lab, "home", cfg, t);
  ASSERT_TRUE(home.node);

  // Found private first (nothing forwards the router's port), then mapped.
  EXPECT_EQ(gw.Line(30s), "map 4001 10.1.0.2:4001 60");
  ASSERT_TRUE(support::Eventually(
      [&] { return home.node->Nat().Reachability() == Reachability::kPublic; }, 60s));
  auto m = home.node->Nat().Mapping();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->external_ip, "11.7.0.20");
  EXPECT_EQ(m->external_port, 4001);
  const std::string mapped = "/ip4/11.7.0.20/tcp/4001/p2p/" + home.node->ID();
  EXPECT_EQ(home.node->Addresses(), std::vector{mapped});

  // Closing the node takes the mapping off the router.
  home.loop->Run(home.node->Close());
  std::string line;
  for (int i = 0; i < 10 && (line = gw.Line()).rfind("map ", 0) == 0;) ++i;
  EXPECT_EQ(line, "unmap 4001");
}

TEST(NodeNetns, DialsStopGoingIntoABlackHoledIPv6) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.BlackHoledIPv6());
  auto home = siteIn(lab, "home", internetNode(1));
  ASSERT_TRUE(home.node);
  const auto v6 = *libp2p::Multiaddr::Parse("/ip6/2a01:4f8:1::1/tcp/4001");
  std::vector<std::pair<PeerId, std::vector<libp2p::Multiaddr>>> into;
  for (int i = 0; i < 100; ++i)
    into.push_back({libp2p::testing::seeded(static_cast<uint8_t>(100 + i)).Id(), {v6}});
  const auto dialed = home.loop->Run(libp2p::testing::DialAll(home.node->Host(), into));
  EXPECT_TRUE(std::ranges::none_of(dialed, [](const auto& c) { return c.has_value(); }));
  EXPECT_EQ(home.node->Nat().BlackHole()->IPv6().State(), libp2p::BlackHoleState::kBlocked);
  // Refused at once now, instead of waiting out the deadline.
  auto start = std::chrono::steady_clock::now();
  auto again = home.loop->Run(
      home.node->Host()->Connect(libp2p::testing::seeded(250).Id(), {v6}, base::WithTimeout(5s)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(libp2p::ErrBlackHole)) << again.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace ekv::p2p
