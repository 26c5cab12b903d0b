#include "platform/libp2p/holepunch/holepunch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/client.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "support/eventually.hpp"
#include "support/golden_lines.hpp"

namespace ekv::libp2p::holepunch {
namespace {

using libp2p::testing::Loop;
using libp2p::testing::makeHost;
using libp2p::testing::protos;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  return support::Eventually(pred, limit, 20ms);
}

size_t count(const std::vector<std::shared_ptr<Connection>>& conns, bool limited) {
  size_t n = 0;
  for (const auto& c : conns) n += !c->IsClosed() && c->Limited() == limited;
  return n;
}

TEST(HolePunchMessages, RoundTripAndRefusals) {
  Message m;
  m.type = Type::kSync;
  m.addrs = {*Multiaddr::Parse("/ip4/203.0.113.7/tcp/4001")};
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, Type::kSync);
  EXPECT_EQ(back->addrs, m.addrs);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case bad[] = {
      {"no type", Bytes{0x12, 0x00}},
      {"unknown type", Bytes{0x08, 0x65}},
      {"truncated address", Bytes{0x08, 0x64, 0x12, 0x08, 0x04}},
  };
  for (const auto& c : bad) EXPECT_FALSE(Decode(c.bytes)) << c.what;
  // The bytes of tests/relay_golden/relay_golden.py, an independent encoder.
  auto want = support::GoldenLines(EKV_SOURCE_DIR "/tests/relay_golden/golden.txt");
  Message golden;
  golden.type = Type::kConnect;
  golden.addrs = {*Multiaddr::Parse("/ip4/203.0.113.9/tcp/4001"),
                  *Multiaddr::Parse("/ip4/198.51.100.7/tcp/4002")};
  EXPECT_EQ(encoding::HexEncode(Encode(golden)), want["dcutr_connect"]);
  // An address this build cannot read is dropped, the rest kept.
  auto odd = Decode(Bytes{0x08, 0x64, 0x12, 0x02, 0xee, 0xee});
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->addrs.empty());
}

// A dials B through relay R; B, which took the circuit in, starts the
// exchange; both end with a direct connection and the relayed one closes.
TEST(HolePunch, DirectConnectionReplacesTheRelayedOne) {
  Loop loop;
  auto r = makeHost(loop, 20);
  auto a = makeHost(loop, 21);
  auto b = makeHost(loop, 22);
  auto svc = relay::Service::Start(r, {});
  auto ca = relay::Client::Attach(a);
  auto cb = relay::Client::Attach(b);
  Options opts;
  opts.allow_private = true;
  opts.relayed_grace = 200ms;
  auto ha = Service::Attach(a, opts);
  auto hb = Service::Attach(b, opts);
  cb->OnInbound([hb](std::shared_ptr<Connection> c) { hb->Start(std::move(c)); });
  ASSERT_TRUE(loop.Run(cb->Reserve(r->Id(), {r->ListenAddrs()[0]}, base::WithTimeout(10s))));
  // Only the listen address is known to A, so any direct connection came
  // from the exchange.
  auto circuit = r->ListenAddrs()[0]
                     .WithPeer(r->Id())
                     .Encapsulate(*Multiaddr::Parse("/p2p-circuit"))
                     .WithPeer(b->Id());
  auto relayed = loop.Run(ca->Dial(circuit, base::WithTimeout(10s)));
  ASSERT_TRUE(relayed) << relayed.error().Message();
  EXPECT_TRUE(eventually([&] { return count(a->ConnsToPeer(b->Id()), false) >= 1; }));
  EXPECT_TRUE(eventually([&] { return count(b->ConnsToPeer(a->Id()), false) >= 1; }));
  EXPECT_TRUE(eventually([&] { return (*relayed)->IsClosed(); }));
  EXPECT_EQ(count(a->ConnsToPeer(b->Id()), true), 0u);
  // A plain stream needs no mark now.
  auto rtt = loop.Run(a->Ping(b->Id()));
  EXPECT_TRUE(rtt) << rtt.error().Message();
  svc->Close();
}

// With a shared listen port, what peers observe of a dial is the port they
// can punch to; the role given to DialAs holds whatever TCP made of it.
TEST(HolePunch, DialsLeaveFromTheListenPort) {
  Loop loop;
  HostConfig reuse;
  reuse.reuse_port = true;
  auto a = makeHost(loop, 26, reuse);
  auto b = makeHost(loop, 27);
  auto b_addr = b->ListenAddrs()[0];
  auto first = loop.Run(a->Connect(b_addr.WithPeer(b->Id())));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(eventually([&] { return !b->ConnsToPeer(a->Id()).empty(); }));
  EXPECT_EQ(b->ConnsToPeer(a->Id())[0]->RemoteAddr(), a->ListenAddrs()[0]);
  // That 4-tuple is taken: a second connection leaves from another port.
  auto second = loop.Run(a->DialAs(b->Id(), b_addr, true, base::WithTimeout(10s)));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE((*second)->LocalAddr(), a->ListenAddrs()[0]);
  // As the responder towards a listener, no handshake can start.
  auto mute = loop.Run(a->DialAs(b->Id(), b_addr, false, base::WithTimeout(1s)));
  EXPECT_FALSE(mute);
}

TEST(HolePunch, NothingToDialLeavesTheRelayedConnection) {
  Loop loop;
  auto r = makeHost(loop, 23);
  auto a = makeHost(loop, 24);
  auto b = makeHost(loop, 25);
  auto svc = relay::Service::Start(r, {});
  auto ca = relay::Client::Attach(a);
  auto cb = relay::Client::Attach(b);
  // Loopback is not public: with private addresses refused, neither side
  // has an address to offer and the relayed connection stays.
  auto ha = Service::Attach(a);
  auto hb = Service::Attach(b);
  ASSERT_TRUE(loop.Run(cb->Reserve(r->Id(), {r->ListenAddrs()[0]}, base::WithTimeout(10s))));
  auto circuit = r->ListenAddrs()[0]
                     .WithPeer(r->Id())
                     .Encapsulate(*Multiaddr::Parse("/p2p-circuit"))
                     .WithPeer(b->Id());
  auto relayed = loop.Run(ca->Dial(circuit, base::WithTimeout(10s)));
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(eventually([&] { return !b->ConnsToPeer(a->Id()).empty(); }));
  auto in = b->ConnsToPeer(a->Id())[0];
  auto st = loop.Run(hb->Upgrade(in));
  EXPECT_FALSE(st);
  EXPECT_FALSE((*relayed)->IsClosed());
  EXPECT_EQ(count(a->ConnsToPeer(b->Id()), false), 0u);
  // A direct connection is refused as a starting point.
  auto direct = loop.Run(a->Connect(r->ListenAddrs()[0].WithPeer(r->Id())));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(loop.Run(ha->Upgrade(*direct)));
  svc->Close();
}

}  // namespace
}  // namespace ekv::libp2p::holepunch
