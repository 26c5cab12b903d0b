// Reachability as a peer on the other side of a NAT sees it, in namespaces
// the tests make: nothing here leaves them.
#include <gtest/gtest.h>

#include "netns.hpp"
#include "platform/libp2p/autonat/client.hpp"
#include "platform/libp2p/autonat/service.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::Loop;
using testing::seeded;

#define SKIP_WITHOUT_NAMESPACES()                                           \
  do {                                                                      \
    if (auto why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

Multiaddr ma(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m) << s;
  return *m;
}

// An event loop and a host whose threads and sockets live in one namespace.
struct Node {
  std::unique_ptr<Loop> loop;
  std::shared_ptr<Host> host;
};

Node nodeIn(const netns::Lab& lab, const std::string& ns, uint8_t seed, const std::string& listen,
            HostConfig cfg = {}) {
  auto in = lab.Enter(ns);
  EXPECT_TRUE(in) << in.error().Message();
  Node n;
  n.loop = std::make_unique<Loop>();
  cfg.listen = {ma(listen)};
  auto h = Host::New(n.loop->Ctx().get_executor(), seeded(seed), std::move(cfg));
  EXPECT_TRUE(h) << h.error().Message();
  n.host = *h;
  n.loop->Adopt(n.host);
  return n;
}

TEST(NatNet, AutonatTellsAHostBehindANatFromAPublicOne) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.Wan());
  ASSERT_TRUE(lab.Public("server", "11.7.0.10/24"));
  ASSERT_TRUE(lab.Public("open", "11.7.0.11/24"));
  ASSERT_TRUE(lab.BehindNat({"router", "11.7.0.20/24", "10.1.0.1/24", "home", "10.1.0.2/24"}));

  auto server = nodeIn(lab, "server", 1, "/ip4/0.0.0.0/tcp/4001");
  auto svc = autonat::Service::Start(server.host);
  auto open = nodeIn(lab, "open", 2, "/ip4/0.0.0.0/tcp/4001");
  auto home = nodeIn(lab, "home", 3, "/ip4/0.0.0.0/tcp/4001");
  const Multiaddr at = ma("/ip4/11.7.0.10/tcp/4001");

  struct Case {
    const char* what;
    Node& node;
    autonat::Reachability want;
  } cases[] = {
      {"public address", open, autonat::Reachability::kPublic},
      {"behind the NAT", home, autonat::Reachability::kPrivate},
  };
  for (auto& c : cases) {
    c.node.host->AddAddrs(server.host->Id(), {at});
    autonat::Client client(c.node.host);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(c.node.loop->Run(client.Probe(server.host->Id(), Context().WithTimeout(30s))),
                c.want)
          << c.what << " probe " << i;
    EXPECT_EQ(client.Current(), c.want) << c.what;
    EXPECT_EQ(client.Confidence(), 2) << c.what;
  }
  // Seen from the server the home host is its router, and the router's
  // port it was asked to try is closed.
  auto home_conns = server.host->ConnsToPeer(home.host->Id());
  ASSERT_FALSE(home_conns.empty());
  EXPECT_EQ(home_conns[0]->RemoteAddr().Components()[0].ValueText(), "11.7.0.20");
  svc->Stop();
}

Task<std::vector<Result<std::shared_ptr<Connection>>>> dialAll(
    std::shared_ptr<Host> h, std::vector<std::pair<PeerId, std::vector<Multiaddr>>> targets) {
  std::vector<Result<std::shared_ptr<Connection>>> out(targets.size(), base::Fail("not run"));
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<size_t>>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Host> h, PeerId p, std::vector<Multiaddr> a,
           Result<std::shared_ptr<Connection>>* slot,
           std::shared_ptr<std::atomic<size_t>> left) -> Task<void> {
          *slot = co_await h->Connect(p, std::move(a), Context().WithTimeout(500ms));
          --*left;
        }(h, targets[i].first, targets[i].second, &out[i], left),
        asio::detached);
  }
  asio::steady_timer tick(ex);
  while (*left > 0) {
    tick.expires_after(5ms);
    co_await tick.async_wait(kAsTuple);
  }
  co_return out;
}

TEST(NatNet, BlackHoledIPv6StopsCostingDials) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.Add("isp"));
  ASSERT_TRUE(lab.Add("home"));
  ASSERT_TRUE(lab.Link({"home", "eth0", {"11.7.1.2/24", "2a01:4f8:1::2/64"}, ""},
                       {"isp", "eth0", {"11.7.1.1/24", "2a01:4f8:1::1/64"}, ""}));
  ASSERT_TRUE(lab.Route("home", "default", "2a01:4f8:1::1"));
  // Beyond the home's link every IPv6 packet vanishes without an answer;
  // neighbour discovery still works, so the home host cannot tell.
  ASSERT_TRUE(lab.Nft("isp",
                      "table ip6 hole {\n"
                      "  chain in {\n"
                      "    type filter hook input priority 0; policy drop;\n"
                      "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n"
                      "  }\n"
                      "}\n"));
  auto peer = nodeIn(lab, "isp", 1, "/ip4/0.0.0.0/tcp/4001");
  HostConfig cfg;
  auto detector = std::make_shared<BlackHoleDetector>();
  cfg.black_hole = detector;
  auto home = nodeIn(lab, "home", 2, "/ip4/0.0.0.0/tcp/0", cfg);
  const Multiaddr v6 = ma("/ip6/2a01:4f8:1::1/tcp/4001");
  const Multiaddr v4 = ma("/ip4/11.7.1.1/tcp/4001");

  // A hundred dials into the hole, each to a peer of its own.
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> into;
  for (int i = 0; i < 100; ++i) into.push_back({seeded(static_cast<uint8_t>(100 + i)).Id(), {v6}});
  auto failed = home.loop->Run(dialAll(home.host, into));
  for (const auto& r : failed) ASSERT_FALSE(r);
  EXPECT_EQ(detector->IPv6().State(), BlackHoleState::kBlocked);

  // Now refused at once instead of waiting out the deadline.
  auto start = std::chrono::steady_clock::now();
  auto refused = home.loop->Run(dialAll(home.host, {{seeded(250).Id(), {v6}}}));
  ASSERT_FALSE(refused[0]);
  EXPECT_TRUE(refused[0].error().Is(ErrBlackHole)) << refused[0].error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // With IPv6 listed first a dial spends its whole deadline there; skipped,
  // the IPv4 address connects.
  auto plain = nodeIn(lab, "home", 3, "/ip4/0.0.0.0/tcp/0");
  auto stuck = plain.loop->Run(dialAll(plain.host, {{peer.host->Id(), {v6, v4}}}));
  EXPECT_FALSE(stuck[0]) << "the hole lets packets through";
  auto both = home.loop->Run(dialAll(home.host, {{peer.host->Id(), {v6, v4}}}));
  ASSERT_TRUE(both[0]) << both[0].error().Message();
  EXPECT_EQ((*both[0])->RemoteAddr(), v4);
}

}  // namespace
}  // namespace ekv::libp2p
