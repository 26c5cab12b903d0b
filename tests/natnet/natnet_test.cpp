// Reachability as a peer on the other side of a NAT sees it, in namespaces
// the tests make: nothing here leaves them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "netns.hpp"
#include "platform/libp2p/autonat/client.hpp"
#include "platform/libp2p/autonat/service.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/nat/portmap.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;
using netns::FakeGateway;
using testing::Loop;
using testing::seeded;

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

TEST(NatNet, BlackHoledIPv6StopsCostingDials) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.BlackHoledIPv6());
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
  auto failed = home.loop->Run(testing::DialAll(home.host, into));
  for (const auto& r : failed) ASSERT_FALSE(r);
  EXPECT_EQ(detector->IPv6().State(), BlackHoleState::kBlocked);

  // Now refused at once instead of waiting out the deadline.
  auto start = std::chrono::steady_clock::now();
  auto refused = home.loop->Run(testing::DialAll(home.host, {{seeded(250).Id(), {v6}}}));
  ASSERT_FALSE(refused[0]);
  EXPECT_TRUE(refused[0].error().Is(ErrBlackHole)) << refused[0].error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // With IPv6 listed first a dial spends its whole deadline there; skipped,
  // the IPv4 address connects.
  auto plain = nodeIn(lab, "home", 3, "/ip4/0.0.0.0/tcp/0");
  auto stuck = plain.loop->Run(testing::DialAll(plain.host, {{peer.host->Id(), {v6, v4}}}));
  EXPECT_FALSE(stuck[0]) << "the hole lets packets through";
  auto both = home.loop->Run(testing::DialAll(home.host, {{peer.host->Id(), {v6, v4}}}));
  ASSERT_TRUE(both[0]) << both[0].error().Message();
  EXPECT_EQ((*both[0])->RemoteAddr(), v4);
}

// A topology with one public AutoNAT server and a home host behind a router
// that runs the stand-in gateway.
struct HomeLab {
  netns::Lab lab;
  Node server, home;
  std::shared_ptr<autonat::Service> svc;
  std::unique_ptr<asio::thread_pool> pool;  // the mapper's blocking calls, at home

  base::Status Build() {
    EKV_CHECK(lab.Wan());
    EKV_CHECK(lab.Public("server", "11.7.0.10/24"));
    EKV_CHECK(lab.BehindNat({"router", "11.7.0.20/24", "10.1.0.1/24", "home", "10.1.0.2/24"}));
    server = nodeIn(lab, "server", 1, "/ip4/0.0.0.0/tcp/4001");
    autonat::ServiceConfig cfg;
    cfg.peer_max = cfg.global_max = cfg.addr_max = 1000;
    svc = autonat::Service::Start(server.host, cfg);
    home = nodeIn(lab, "home", 3, "/ip4/0.0.0.0/tcp/4001");
    home.host->AddAddrs(server.host->Id(), {ma("/ip4/11.7.0.10/tcp/4001")});
    auto in = lab.Enter("home");
    if (!in) return base::Fail(in.error());
    pool = std::make_unique<asio::thread_pool>(2);
    return base::Ok();
  }
  ~HomeLab() {
    if (svc) svc->Stop();
  }
  // Asks the server to dial `addrs`, or what the home host would offer.
  autonat::Reachability Probe(std::vector<Multiaddr> addrs = {}) {
    autonat::ClientConfig cfg;
    if (!addrs.empty()) cfg.addrs = [addrs] { return addrs; };
    autonat::Client c(home.host, cfg);
    return home.loop->Run(c.Probe(server.host->Id(), Context().WithTimeout(30s)));
  }
};

TEST(NatNet, PortMappingOpensTheRouter) {
  SKIP_WITHOUT_NAMESPACES();
  HomeLab t;
  ASSERT_TRUE(t.Build());
  ASSERT_EQ(t.Probe(), autonat::Reachability::kPrivate);

  const std::string described = "http://10.1.0.1:5000/rootDesc.xml";
  struct Case {
    const char* what;
    std::vector<std::string> gateway_flags;
    std::string igd_url;
    bool upnp, natpmp;
    const char* kind;
    const char* lease;
  } cases[] = {
      {"UPnP at a known description", {}, described, true, false, "upnp", "60"},
      {"UPnP found by SSDP on the LAN", {}, "", true, false, "upnp", "60"},
      {"NAT-PMP", {}, "", false, true, "natpmp", "60"},
      {"NAT-PMP when no UPnP answers", {"--no-upnp"}, "", true, true, "natpmp", "60"},
      // Past the first retransmission: each copy is answered, the late copy
      // while the next request waits.
      {"NAT-PMP that answers slowly",
       {"--no-upnp", "--natpmp-delay", "0.4"},
       "",
       false,
       true,
       "natpmp",
       "60"},
      {"UPnP that keeps only permanent leases",
       {"--permanent-only"},
       described,
       true,
       false,
       "upnp",
       "0"},
      {"UPnP whose port another host holds",
       {"--taken", "4001"},
       described,
       true,
       false,
       "upnp",
       "60"},
  };
  for (const auto& c : cases) {
    FakeGateway gw(t.lab, "router", c.gateway_flags);
    ASSERT_EQ(gw.Line(), "ready") << c.what;
    PortMapperConfig cfg;
    cfg.igd_url = c.igd_url;
    cfg.upnp = c.upnp;
    cfg.natpmp = c.natpmp;
    cfg.discover_timeout = 1s;
    cfg.pool = t.pool.get();
    auto mapper = t.home.loop->Run(PortMapper::Discover(cfg));
    ASSERT_TRUE(mapper) << c.what << ": " << mapper.error().Message();
    EXPECT_EQ((*mapper)->Kind(), c.kind) << c.what;
    auto m = t.home.loop->Run((*mapper)->Map(4001));
    ASSERT_TRUE(m) << c.what << ": " << m.error().Message();
    const std::string ext = std::to_string(m->external_port);
    bool taken = c.gateway_flags.size() == 2 && c.gateway_flags[0] == "--taken";
    EXPECT_EQ(m->external_port != 4001, taken) << c.what << ": " << ext;
    EXPECT_EQ(m->external_ip, "11.7.0.20") << c.what;
    const std::string mapped_line = "map " + ext + " 10.1.0.2:4001 " + c.lease;
    EXPECT_EQ(gw.Line(), mapped_line) << c.what;
    // The server now reaches the home host through the router's port.
    auto mapped = ma("/ip4/11.7.0.20/tcp/" + ext);
    EXPECT_EQ(t.Probe({mapped}), autonat::Reachability::kPublic) << c.what;

    ASSERT_TRUE(t.home.loop->Run((*mapper)->Unmap(*m))) << c.what;
    // A NAT-PMP request retransmitted under load maps once more.
    std::string line = gw.Line();
    while (line == mapped_line) line = gw.Line();
    EXPECT_EQ(line, "unmap " + ext) << c.what;
    EXPECT_EQ(t.Probe({mapped}), autonat::Reachability::kPrivate) << c.what;
  }
}

TEST(NatNet, PortMappingIsRenewedThenRemoved) {
  SKIP_WITHOUT_NAMESPACES();
  HomeLab t;
  ASSERT_TRUE(t.Build());
  PortMapperConfig cfg;
  cfg.discover_timeout = 500ms;
  cfg.natpmp_timeout = 500ms;
  cfg.pool = t.pool.get();
  cfg.lifetime = 3s;
  // Nothing answers yet: a plain failure, soon.
  auto none = t.home.loop->Run(PortMapper::Discover(cfg));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoGateway)) << none.error().Message();

  FakeGateway gw(t.lab, "router", {"--no-upnp"});
  ASSERT_EQ(gw.Line(), "ready");
  auto mapper = t.home.loop->Run(PortMapper::Discover(cfg));
  ASSERT_TRUE(mapper) << mapper.error().Message();
  std::vector<std::optional<PortMapping>> changes;
  std::mutex mu;
  base::CancelSource stop;
  auto keeper = [](std::shared_ptr<PortMapper> m, Context ctx,
                   std::function<void(std::optional<PortMapping>)> f) -> Task<Status> {
    co_await m->Keep(4001, ctx, f);
    co_return base::Ok();
  };
  std::thread stopper([&] {
    std::this_thread::sleep_for(2500ms);
    stop.Cancel();
  });
  (void)t.home.loop->Run(keeper(*mapper, stop.Get(), [&](std::optional<PortMapping> m) {
    std::lock_guard lock(mu);
    changes.push_back(m);
  }));
  stopper.join();
  // Mapped, renewed every second, removed at the end; the owner heard once.
  std::vector<std::string> lines;
  for (std::string l; !(l = gw.Line(1s)).empty();) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "map 4001 10.1.0.2:4001 3");
  EXPECT_EQ(lines.back(), "unmap 4001");
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_TRUE(changes[0]);
  EXPECT_EQ(changes[0]->external_port, 4001);
}

}  // namespace
}  // namespace ekv::libp2p
