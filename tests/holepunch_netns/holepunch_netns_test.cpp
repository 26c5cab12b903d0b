// Two hosts, each behind a home router that masquerades it and drops what
// nobody inside asked for, meet through a relay on the shared side; hole
// punching replaces the relayed connection with a direct one.
#include <gtest/gtest.h>

#include <thread>

#include "netns.hpp"
#include "platform/libp2p/holepunch/holepunch.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/client.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "support/eventually.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Connection> directTo(Host& h, const PeerId& peer) {
  for (auto& c : h.ConnsToPeer(peer))
    if (!c->Limited() && !c->IsClosed()) return c;
  return nullptr;
}

// A home router's firewall: nothing new comes in from outside.
constexpr const char* kDropUnasked =
    "table inet fw {\n"
    "  chain input { type filter hook input priority 0; policy accept;\n"
    "    iifname \"wan\" ct state new drop; }\n"
    "  chain forward { type filter hook forward priority 0; policy accept;\n"
    "    iifname \"wan\" ct state new drop; }\n"
    "}\n";

TEST(HolePunchNetns, TwoHostsBehindNatsEndDirect) {
  SKIP_WITHOUT_NAMESPACES();
  netns::Lab lab;
  ASSERT_TRUE(lab.Wan());
  ASSERT_TRUE(lab.Public("relay", "11.7.0.10/24"));
  ASSERT_TRUE(lab.BehindNat({"ra", "11.7.0.20/24", "10.1.0.1/24", "a", "10.1.0.2/24"}));
  ASSERT_TRUE(lab.BehindNat({"rb", "11.7.0.30/24", "10.2.0.1/24", "b", "10.2.0.2/24"}));
  ASSERT_TRUE(lab.Nft("ra", kDropUnasked));
  ASSERT_TRUE(lab.Nft("rb", kDropUnasked));

  // Each loop's threads, and so each host's sockets, live in its namespace.
  auto inside = [&](const char* ns) {
    auto in = lab.Enter(ns);
    EXPECT_TRUE(in);
    return std::make_unique<testing::Loop>();
  };
  auto listen4001 = [] {
    HostConfig cfg;
    cfg.listen = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001")};
    cfg.reuse_port = true;
    return cfg;
  };
  auto loop_r = inside("relay");
  auto loop_a = inside("a");
  auto loop_b = inside("b");
  std::shared_ptr<Host> r, a, b;
  {
    auto in = lab.Enter("relay");
    r = testing::makeHost(*loop_r, 60, listen4001());
  }
  {
    auto in = lab.Enter("a");
    a = testing::makeHost(*loop_a, 61, listen4001());
  }
  {
    auto in = lab.Enter("b");
    b = testing::makeHost(*loop_b, 62, listen4001());
  }
  ASSERT_TRUE(r && a && b);
  auto svc = relay::Service::Start(r, {});
  auto ca = relay::Client::Attach(a);
  auto cb = relay::Client::Attach(b);
  holepunch::Options opts;  // public addresses only: the routers' own
  opts.relayed_grace = 1s;
  // A loaded machine can miss the crossing: more, shorter attempts.
  opts.attempts = 5;
  opts.dial_timeout = 4s;
  auto ha = holepunch::Service::Attach(a, opts);
  auto hb = holepunch::Service::Attach(b, opts);
  cb->OnInbound([hb](std::shared_ptr<Connection> c) { hb->Start(std::move(c)); });

  auto relay_tcp = *Multiaddr::Parse("/ip4/11.7.0.10/tcp/4001");
  auto rsvp = loop_b->Run(cb->Reserve(r->Id(), {relay_tcp}, base::WithTimeout(20s)));
  ASSERT_TRUE(rsvp) << rsvp.error().Message();
  // No direct dial before the punch: it would leave NAT state for the very
  // address pair the punch uses (the lab's own test shows the refusal).

  auto circuit =
      relay_tcp.WithPeer(r->Id()).Encapsulate(*Multiaddr::Parse("/p2p-circuit")).WithPeer(b->Id());
  auto relayed = loop_a->Run(ca->Dial(circuit, base::WithTimeout(20s)));
  ASSERT_TRUE(relayed) << relayed.error().Message();
  // What the relay saw of each host is its router's address, on its port.
  ASSERT_TRUE(support::Eventually([&] { return !hb->OwnAddrs().empty(); }, 10s));
  EXPECT_EQ(hb->OwnAddrs()[0].ToString(), "/ip4/11.7.0.30/tcp/4001");

  ASSERT_TRUE(support::Eventually([&] { return directTo(*a, b->Id()) != nullptr; }, 60s));
  auto direct = directTo(*a, b->Id());
  EXPECT_EQ(direct->RemoteAddr().ToString(), "/ip4/11.7.0.30/tcp/4001");
  EXPECT_TRUE(support::Eventually([&] { return (*relayed)->IsClosed(); }, 30s));
  auto rtt = loop_a->Run(a->Ping(b->Id()));
  EXPECT_TRUE(rtt) << rtt.error().Message();

  svc->Close();
  // Everything above goes first, then the loops close their hosts, then the
  // lab removes the namespaces.
}

}  // namespace
}  // namespace ekv::libp2p
