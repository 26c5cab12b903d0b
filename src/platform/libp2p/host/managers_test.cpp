#include <gtest/gtest.h>

#include <thread>

#include "platform/libp2p/host/connmgr.hpp"
#include "platform/libp2p/host/peerstore.hpp"
#include "platform/libp2p/host/resources.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::protos;

template <class Pred>
bool managedEventually(Pred p) {
  for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(5ms);
  return p();
}

PeerId peerOf(uint8_t seed) { return testing::seeded(seed).Id(); }
Multiaddr addr(int port) { return *Multiaddr::Parse(base::Sprintf("/ip4/10.0.0.1/tcp/%d", port)); }

TEST(Peerstore, LifetimesExpireExtendReplaceAndZeroForgets) {
  base::FakeClock clock(base::TimePoint{} + 1000h);
  Peerstore ps(clock);
  auto p = peerOf(1);
  ps.AddAddrs(p, {addr(1), addr(2)}, 10min);
  EXPECT_EQ(ps.Addrs(p).size(), 2u);

  // Adding with a shorter lifetime keeps the longer one; a longer extends.
  ps.AddAddrs(p, {addr(1)}, 1min);
  ps.AddAddrs(p, {addr(2)}, 30min);
  clock.Advance(10min);
  EXPECT_EQ(ps.Addrs(p), std::vector<Multiaddr>{addr(2)});  // addr(1) expired at exactly 10 min

  // Set replaces, even with a shorter lifetime.
  ps.SetAddrs(p, {addr(2)}, 1min);
  clock.Advance(59s);
  EXPECT_EQ(ps.Addrs(p).size(), 1u);
  clock.Advance(1s);
  EXPECT_TRUE(ps.Addrs(p).empty());
  EXPECT_TRUE(ps.PeersWithAddrs().empty());

  // TTL 0 forgets an address at once and adds nothing.
  ps.AddAddrs(p, {addr(3), addr(4)}, kPermanentAddrTTL);
  ps.SetAddrs(p, {addr(3)}, AddrTTL::zero());
  ps.AddAddrs(p, {addr(5)}, AddrTTL::zero());
  EXPECT_EQ(ps.Addrs(p), std::vector<Multiaddr>{addr(4)});
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(ps.Addrs(p), std::vector<Multiaddr>{addr(4)});  // permanent does not overflow

  // A peer's connected addresses turn into recent ones when it leaves.
  auto q = peerOf(2);
  ps.AddAddrs(q, {addr(6)}, kConnectedAddrTTL);
  ps.AddAddrs(q, {addr(7)}, kTempAddrTTL);
  ps.UpdateAddrs(q, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  clock.Advance(kTempAddrTTL);
  EXPECT_EQ(ps.Addrs(q), std::vector<Multiaddr>{addr(6)});
  clock.Advance(kRecentlyConnectedAddrTTL);
  EXPECT_TRUE(ps.Addrs(q).empty());
}

// Memory limits of each scope kind, with the reservation at the formula's
// boundary: limit * (1 + priority) / 256, rounded down.
TEST(ResourceManager, MemoryReservationBoundaryByPriority) {
  constexpr uint64_t kLimit = 1'000'003;  // not a multiple of 256: rounding shows
  struct Case {
    const char* scope;
    uint8_t priority;
  };
  const Case cases[] = {{"stream", 203}, {"stream", 255}, {"peer", 203},     {"peer", 255},
                        {"system", 203}, {"system", 255}, {"protocol", 203}, {"protocol", 255}};
  for (const auto& c : cases) {
    uint64_t bound = kLimit * (1 + uint64_t{c.priority}) / 256;
    for (int64_t delta : {-1, 0, 1}) {
      SCOPED_TRACE(base::Sprintf("%s at %d, bound%+lld", c.scope, c.priority,
                                 static_cast<long long>(delta)));
      ResourceLimits lim;
      ResourceLimit mem;
      mem.memory = kLimit;
      std::string s = c.scope;
      (s == "stream"   ? lim.stream
       : s == "peer"   ? lim.peer
       : s == "system" ? lim.system
                       : lim.protocol) = mem;
      auto rm = ResourceManager::New(lim);
      auto st = rm->OpenStream(peerOf(1), Direction::kInbound);
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->SetProtocol("/p/1"));
      // Half first, then the rest: the bound counts what is held already.
      uint64_t want = bound + delta;
      ASSERT_TRUE(st->ReserveMemory(want / 2, c.priority));
      auto r = st->ReserveMemory(want - want / 2, c.priority);
      if (delta <= 0) {
        EXPECT_TRUE(r);
        EXPECT_EQ(rm->System().memory, want);
        EXPECT_EQ(rm->Peer(peerOf(1)).memory, want);
        EXPECT_EQ(rm->Protocol("/p/1").memory, want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrResourceLimitExceeded));
        EXPECT_EQ(rm->System().memory, want / 2);  // the refusal took nothing
      }
      st->ReleaseMemory(want / 2);
      EXPECT_EQ(st->Usage().memory, delta <= 0 ? want - want / 2 : 0);
      st->Done();
      EXPECT_EQ(rm->System(), ResourceUsage{});
      EXPECT_EQ(rm->Peer(peerOf(1)), ResourceUsage{});
    }
  }
}

TEST(ResourceManager, SeventeenthStreamPerProtocolAndPeerRefused) {
  ResourceLimits lim;
  lim.protocol_peer.streams = 16;
  lim.protocols["/small/1"].streams = 4;
  lim.peer.streams_inbound = 40;
  auto rm = ResourceManager::New(lim);
  auto a = peerOf(1), b = peerOf(2);
  std::vector<ResourceScope> held;
  for (int i = 0; i < 16; ++i) {
    auto s = rm->OpenStream(a, Direction::kInbound);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetProtocol("/p/1"));
    held.push_back(std::move(*s));
  }
  auto extra = rm->OpenStream(a, Direction::kInbound);
  ASSERT_TRUE(extra);  // the stream itself fits; its protocol does not
  auto r = extra->SetProtocol("/p/1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrResourceLimitExceeded));
  EXPECT_EQ(rm->Transient().Streams(), 1u);
  extra->Done();
  EXPECT_EQ(rm->Transient().Streams(), 0u);
  EXPECT_EQ(rm->ProtocolPeer("/p/1", a).Streams(), 16u);

  // Another peer, or another protocol, has room of its own.
  auto other = rm->OpenStream(b, Direction::kInbound);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->SetProtocol("/p/1"));
  auto second = rm->OpenStream(a, Direction::kInbound);
  EXPECT_TRUE(second->SetProtocol("/p/2"));
  // A protocol's own entry overrides the default.
  std::vector<ResourceScope> small;
  for (int i = 0; i < 5; ++i) {
    auto s = rm->OpenStream(b, Direction::kInbound);
    ASSERT_TRUE(s);
    auto ok = s->SetProtocol("/small/1");
    EXPECT_EQ(ok.has_value(), i < 4) << i;
    small.push_back(std::move(*s));
  }

  // One given back makes room for exactly one.
  held.pop_back();
  auto again = rm->OpenStream(a, Direction::kInbound);
  EXPECT_TRUE(again->SetProtocol("/p/1"));

  // Peer-level inbound limit, counted before any protocol.
  std::vector<ResourceScope> many;
  while (true) {
    auto s = rm->OpenStream(a, Direction::kInbound);
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrResourceLimitExceeded));
      break;
    }
    many.push_back(std::move(*s));
  }
  EXPECT_EQ(rm->Peer(a).streams_inbound, 40u);
  EXPECT_TRUE(rm->OpenStream(a, Direction::kOutbound));

  held.clear();
  many.clear();
  small.clear();
  other->Done();
  second->Done();
  again->Done();
  EXPECT_EQ(rm->System(), ResourceUsage{});
  EXPECT_EQ(rm->Peer(a), ResourceUsage{});
  EXPECT_EQ(rm->ProtocolPeer("/p/1", a), ResourceUsage{});
}

TEST(ResourceManager, ConnectionsMoveFromTransientToPeerAndServicesCount) {
  ResourceLimits lim;
  lim.system.conns_inbound = 2;
  lim.peer.conns = 1;
  lim.service_peer.streams = 1;
  auto rm = ResourceManager::New(lim);
  auto c1 = rm->OpenConnection(Direction::kInbound, true);
  auto c2 = rm->OpenConnection(Direction::kInbound, true);
  ASSERT_TRUE(c1 && c2);
  EXPECT_FALSE(rm->OpenConnection(Direction::kInbound, true));
  EXPECT_TRUE(rm->OpenConnection(Direction::kOutbound, false));
  EXPECT_EQ(rm->Transient().conns_inbound, 2u);
  EXPECT_TRUE(c1->SetPeer(peerOf(1)));
  auto r = c2->SetPeer(peerOf(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrResourceLimitExceeded));
  EXPECT_EQ(rm->Transient().conns_inbound, 1u);
  EXPECT_EQ(rm->Peer(peerOf(1)).conns_inbound, 1u);
  EXPECT_EQ(rm->System().fd, 2u);

  auto s1 = rm->OpenStream(peerOf(1), Direction::kInbound);
  auto s2 = rm->OpenStream(peerOf(1), Direction::kInbound);
  EXPECT_FALSE(s1->SetService("svc"));  // a service needs a protocol first
  ASSERT_TRUE(s1->SetProtocol("/a/1") && s2->SetProtocol("/b/1"));
  EXPECT_TRUE(s1->SetService("svc"));
  EXPECT_FALSE(s2->SetService("svc"));
  EXPECT_EQ(rm->Service("svc").Streams(), 1u);
  s1->Done();
  EXPECT_EQ(rm->ServicePeer("svc", peerOf(1)), ResourceUsage{});
}

TEST(ConnManager, TrimKeepsProtectedAndYoungPeers) {
  base::FakeClock clock(base::TimePoint{} + 1000h);
  ConnManagerConfig cfg;
  cfg.low_water = 3;
  cfg.high_water = 4;
  cfg.grace = 30s;
  ConnManager cm(cfg, clock);
  auto t0 = clock.Now();
  std::vector<ConnManager::ConnInfo> conns;
  for (uint8_t i = 1; i <= 6; ++i) conns.push_back({peerOf(i), t0, i == 2 ? 5u : 0u});
  conns.push_back({peerOf(1), t0, 0});  // peer 1 has two connections
  clock.Advance(31s);
  conns.push_back({peerOf(7), clock.Now() - 29s, 0});  // young
  cm.Protect(peerOf(3), "relay");
  cm.Protect(peerOf(3), "other");
  EXPECT_TRUE(cm.Unprotect(peerOf(3), "other"));

  auto picked = cm.SelectToTrim(conns);
  std::set<PeerId> closed;
  for (size_t i : picked) closed.insert(conns[i].peer);
  EXPECT_FALSE(closed.count(peerOf(3)));
  EXPECT_FALSE(closed.count(peerOf(7)));
  EXPECT_FALSE(closed.count(peerOf(2)));  // busiest of the candidates, and not needed
  EXPECT_GE(conns.size() - picked.size(), cfg.low_water);
  // Whole peers go, and no more than needed to reach the low watermark: 8 -> 3.
  EXPECT_EQ(picked.size(), 5u);
  EXPECT_TRUE(closed.count(peerOf(1)));

  // Unprotected, the peer may go; at or under the high watermark nothing does.
  EXPECT_FALSE(cm.Unprotect(peerOf(3), "relay"));
  EXPECT_FALSE(cm.IsProtected(peerOf(3)));
  conns.resize(4);
  EXPECT_TRUE(cm.SelectToTrim(conns).empty());
  EXPECT_FALSE(cm.TrimDue(4));
  EXPECT_TRUE(cm.TrimDue(5));
  EXPECT_FALSE(cm.TrimDue(5));  // inside the silence period
  clock.Advance(cfg.silence);
  EXPECT_TRUE(cm.TrimDue(5));
}

// Holds a stream open until its opener closes it.
Task<void> hold(std::shared_ptr<Stream> s) {
  Bytes buf(64);
  while (co_await s->ReadSome(buf)) {
  }
  co_await s->Close();
}

struct TwoStreams {
  Result<std::shared_ptr<YamuxStream>> first, second;
};

// Both in one turn of the session's strand: the listener refuses the first,
// and its reset, read in between, would free the window the second must miss.
Task<TwoStreams> openTwo(YamuxSession& s) {
  auto first = co_await s.OpenStream();
  auto second = co_await s.OpenStream();
  co_return TwoStreams{std::move(first), std::move(second)};
}

// Receive windows count in the connection's scope: the dialer has room for
// three windows, the listener for two. The listener refuses the third stream
// (the dialer's claim for it is given back), the dialer refuses a fourth
// itself; a closed stream makes room, and all of it is given back at the end.
TEST(ResourceManager, StreamWindowsChargeTheConnectionScope) {
  constexpr uint64_t kWindow = 256 * 1024;
  testing::Loop loop;
  ResourceLimits la, lb;
  la.conn.memory = 3 * kWindow;
  lb.conn.memory = 2 * kWindow;
  HostConfig ca, cb;
  ca.resources = ResourceManager::New(la);
  cb.resources = ResourceManager::New(lb);
  auto a = testing::makeHost(loop, 1, ca);
  auto b = testing::makeHost(loop, 2, cb);
  b->SetStreamHandler("/hold/1", hold);
  a->AddAddrs(b->Id(), b->ListenAddrs());
  ASSERT_TRUE(loop.Run(a->Connect(b->Id())));
  auto memory = [&](const std::shared_ptr<ResourceManager>& rm) { return rm->System().memory; };
  // Identify's streams hold windows until both sides have closed them.
  ASSERT_TRUE(
      managedEventually([&] { return memory(ca.resources) == 0 && memory(cb.resources) == 0; }));

  std::vector<std::shared_ptr<Stream>> open;
  for (int i = 0; i < 2; ++i) {
    auto s = loop.Run(a->NewStream(b->Id(), protos("/hold/1")));
    ASSERT_TRUE(s) << s.error().Message();
    open.push_back(std::move(*s));
  }
  EXPECT_EQ(memory(ca.resources), 2 * kWindow);
  EXPECT_TRUE(managedEventually([&] { return memory(cb.resources) == 2 * kWindow; }));

  auto refused = loop.Run(a->NewStream(b->Id(), protos("/hold/1")));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(managedEventually([&] { return memory(ca.resources) == 2 * kWindow; }));
  EXPECT_EQ(memory(cb.resources), 2 * kWindow);

  auto& session = a->Conns()[0]->Session();
  auto [third, fourth] =
      loop.Run(asio::co_spawn(session.Strand(), openTwo(session), asio::use_awaitable));
  ASSERT_TRUE(third);
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().Is(ErrResourceLimitExceeded)) << fourth.error().Message();
  (*third)->Reset();

  ASSERT_TRUE(loop.Run(open[0]->Close()));
  ASSERT_TRUE(managedEventually([&] { return memory(cb.resources) == kWindow; }));
  auto again = loop.Run(a->NewStream(b->Id(), protos("/hold/1")));
  ASSERT_TRUE(again) << again.error().Message();
  open.push_back(std::move(*again));

  for (auto& s : open) loop.Run(s->Close());
  open.clear();
  EXPECT_TRUE(
      managedEventually([&] { return memory(ca.resources) == 0 && memory(cb.resources) == 0; }));
  EXPECT_TRUE(managedEventually([&] { return ca.resources->System().Streams() == 0; }));
}

// A handler's service counts its streams: one per peer here, the second is
// reset, and a stream of a protocol outside the service is not affected.
TEST(ResourceManager, HandlerServiceLimitsItsStreams) {
  testing::Loop loop;
  ResourceLimits lb;
  lb.services_peer["store"].streams = 1;
  HostConfig cb;
  cb.resources = ResourceManager::New(lb);
  auto a = testing::makeHost(loop, 1);
  auto b = testing::makeHost(loop, 2, cb);
  b->SetStreamHandler("/store/put/1", hold, {.service = "store"});
  b->SetStreamHandler("/store/get/1", hold, {.service = "store"});
  b->SetStreamHandler("/other/1", hold);
  a->AddAddrs(b->Id(), b->ListenAddrs());

  auto first = loop.Run(a->NewStream(b->Id(), protos("/store/put/1")));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(managedEventually([&] { return cb.resources->Service("store").Streams() == 1; }));
  // The protocol is agreed before the service is charged, so the reset may
  // come before or after the opener has seen the agreement.
  Bytes buf(1);
  auto second = loop.Run(a->NewStream(b->Id(), protos("/store/get/1")));
  base::Status refused = second ? base::Ok() : base::Fail(second.error());
  if (second) {
    auto read = loop.Run((*second)->ReadSome(buf));
    refused = read ? base::Ok() : base::Fail(read.error());
  }
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrReset)) << refused.error().Message();
  auto other = loop.Run(a->NewStream(b->Id(), protos("/other/1")));
  ASSERT_TRUE(other);
  EXPECT_TRUE(loop.Run((*other)->Write(buf)));
  EXPECT_EQ(cb.resources->Service("store").Streams(), 1u);

  loop.Run((*first)->Close());
  EXPECT_TRUE(managedEventually([&] { return cb.resources->Service("store").Streams() == 0; }));
  loop.Run((*other)->Close());
}

}  // namespace
}  // namespace ekv::libp2p
