// The host with its gates and managers on, seen from both ends.
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/libp2p/host/internal.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::libp2p {
namespace {

using testing::Loop;
using testing::makeHost;
using testing::protos;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds within = 10s) {
  // The predicate is tested before the deadline, so it runs at least once even with a zero limit.
  // The steady clock keeps wall clock changes from stretching or cutting the wait.
  auto end = std::chrono::steady_clock::now() + within;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

enum class Point { kPeerDial, kAddrDial, kAccept, kSecured, kUpgraded };

// Refuses at one point (or none) and notes what each point was shown.
class RecordingGate final : public ConnectionGater {
 public:
  // An empty optional compares unequal to every Point, so a gate built without an argument admits
  // at all five.
  explicit RecordingGate(std::optional<Point> refuse = std::nullopt) : refuse_(refuse) {}
  bool InterceptPeerDial(const PeerId& p) override { return note(Point::kPeerDial, p, {}); }
  bool InterceptAddrDial(const PeerId& p, const Multiaddr& a) override {
    // Only the remote address is known before a dial, so the local one is logged empty.
    return note(Point::kAddrDial, p, {{}, a});
  }
  bool InterceptAccept(const ConnAddrs& a) override { return note(Point::kAccept, {}, a); }
  bool InterceptSecured(Direction d, const PeerId& p, const ConnAddrs& a) override {
    // The lock is taken here rather than through note, because the direction and the log entry are
    // written under one hold and std::mutex cannot be locked twice by the same thread.
    std::lock_guard lock(mu_);
    dirs_.push_back(d);
    return noteLocked(Point::kSecured, p, a);
  }
  bool InterceptUpgraded(const Connection& c) override {
    std::lock_guard lock(mu_);
    dirs_.push_back(c.Dir());
    return noteLocked(Point::kUpgraded, c.RemotePeer(), c.Addrs());
  }
  struct Seen {
    Point point;
    PeerId peer;
    ConnAddrs addrs;
  };
  std::vector<Seen> Log() const {
    // Returns a copy made under the lock, so a test can walk it while the host's threads go on
    // appending.
    std::lock_guard lock(mu_);
    return log_;
  }
  // Holds directions from the secured and upgraded points only; the other three are not told one.
  std::vector<Direction> Dirs() const {
    std::lock_guard lock(mu_);
    return dirs_;
  }
  size_t Count(Point p) const {
    std::lock_guard lock(mu_);
    return std::count_if(log_.begin(), log_.end(), [p](const Seen& s) { return s.point == p; });
  }

 private:
  bool note(Point pt, const PeerId& p, const ConnAddrs& a) {
    std::lock_guard lock(mu_);
    return noteLocked(pt, p, a);
  }
  // The caller must hold mu_. The entry is logged before the verdict is given, so a refused call
  // counts too, which the refusing cases rely on.
  bool noteLocked(Point pt, const PeerId& p, const ConnAddrs& a) {
    log_.push_back({pt, p, a});
    return refuse_ != pt;
  }
  std::optional<Point> refuse_;
  mutable std::mutex mu_;
  std::vector<Seen> log_;
  std::vector<Direction> dirs_;
};

TEST(Gating, EachPointRefusesAndAdmitsSeenFromBothHosts) {
  struct Case {
    const char* name;
    Point point;
    bool at_dialer;
  };
  // The two dial points occur only at the dialer and accept only at the listener, while secured
  // and upgraded occur at both ends and so have two rows each.
  const Case cases[] = {
      {"peer dial", Point::kPeerDial, true},
      {"address dial", Point::kAddrDial, true},
      {"accept", Point::kAccept, false},
      {"secured inbound", Point::kSecured, false},
      {"secured outbound", Point::kSecured, true},
      {"upgraded inbound", Point::kUpgraded, false},
      {"upgraded outbound", Point::kUpgraded, true},
  };
  for (const auto& c : cases) {
    for (bool refuse : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (refuse ? " refusing" : " admitting"));
      Loop loop;
      std::optional<Point> refused;
      if (refuse) refused = c.point;
      // Both gates record, but at most one is told to refuse; with refuse false, refused stays
      // empty and both admit.
      auto dial_gate = std::make_shared<RecordingGate>(c.at_dialer ? refused : std::nullopt);
      auto listen_gate = std::make_shared<RecordingGate>(c.at_dialer ? std::nullopt : refused);
      HostConfig ca, cb;
      ca.gater = dial_gate;
      cb.gater = listen_gate;
      auto a = makeHost(loop, 1, ca);
      auto b = makeHost(loop, 2, cb);
      auto conn = loop.Run(a->Connect(b->Id(), b->ListenAddrs(), base::WithTimeout(10s)));
      auto& gate = c.at_dialer ? *dial_gate : *listen_gate;
      // At least one rather than exactly one, as this also covers the refusing runs; the exact
      // counts are checked below for admitted connections.
      EXPECT_GE(gate.Count(c.point), 1u);
      if (refuse) {
        ASSERT_FALSE(conn);
        // A host refusing by itself says why; its peer sees the connection end.
        if (c.at_dialer) {
          EXPECT_TRUE(conn.error().Is(ErrGaterDisallowed)) << conn.error().Message();
        }
        // The end that did not refuse learns of it only when the connection drops, so both lists
        // are polled until empty.
        EXPECT_TRUE(eventually([&] { return b->Conns().empty() && a->Conns().empty(); }));
        // Secured and upgraded come after the TCP connection is made, so in those cases the
        // listener has already been asked to accept. Only the two dial points can promise a count
        // of zero.
        if (c.at_dialer && c.point != Point::kSecured && c.point != Point::kUpgraded) {
          EXPECT_EQ(listen_gate->Count(Point::kAccept), 0u);  // nothing was dialled
        }
      } else {
        ASSERT_TRUE(conn) << conn.error().Message();
        // Connect returning at the dialer does not prove that the listener has registered its end
        // yet, and the ping below starts from the listener.
        ASSERT_TRUE(eventually([&] { return b->Connected(a->Id()); }));
        auto pong = loop.Run(b->Ping(a->Id()));
        EXPECT_TRUE(pong) << pong.error().Message();
        // What each gate was shown.
        for (const auto& s : dial_gate->Log()) {
          EXPECT_EQ(s.peer, b->Id());
        }
        for (const auto& s : listen_gate->Log()) {
          // Accept comes before the handshake, when no peer id is known; the gate logs an empty
          // one there.
          if (s.point != Point::kAccept) {
            EXPECT_EQ(s.peer, a->Id());
          }
          EXPECT_EQ(s.addrs.local, b->ListenAddrs()[0]);
        }
        for (auto d : dial_gate->Dirs()) EXPECT_EQ(d, Direction::kOutbound);
        for (auto d : listen_gate->Dirs()) EXPECT_EQ(d, Direction::kInbound);
        EXPECT_EQ(dial_gate->Count(Point::kSecured), 1u);
        EXPECT_EQ(dial_gate->Count(Point::kUpgraded), 1u);
        EXPECT_EQ(listen_gate->Count(Point::kAccept), 1u);
        EXPECT_EQ(listen_gate->Count(Point::kUpgraded), 1u);
        EXPECT_EQ((*conn)->Addrs().remote, b->ListenAddrs()[0]);
        // The two ends must mirror each other: what the listener sees as remote is the dialer's
        // own local address.
        EXPECT_EQ(b->ConnsToPeer(a->Id())[0]->Addrs().remote, (*conn)->Addrs().local);
        EXPECT_FALSE((*conn)->Limited());
      }
    }
  }
}

TEST(Gating, MarkersChooseBetweenLimitedAndDirectConnections) {
  Loop loop;
  auto gate = std::make_shared<RecordingGate>();
  HostConfig ca;
  ca.gater = gate;
  auto a = makeHost(loop, 1, ca);
  auto b = makeHost(loop, 2);
  auto ping = protos(kPingProtocol.data());

  // No connection and no dialling: refused without a dial.
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto none = loop.Run(a->NewStream(b->Id(), ping, {}, Marks().NoDial("existing only")));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoConn)) << none.error().Message();
  EXPECT_EQ(gate->Count(Point::kPeerDial), 0u);

  auto first = loop.Run(a->Connect(b->Id()));
  ASSERT_TRUE(first);
  // Sets the flag on the dialer's connection object directly, so no relay is needed to get a
  // limited connection.
  ConnectionTestAccess::SetLimited(**first, true);
  // A limited connection carries only marked streams...
  auto limited_only = loop.Run(a->NewStream(b->Id(), ping, {}, Marks().NoDial("x")));
  ASSERT_FALSE(limited_only);
  EXPECT_TRUE(limited_only.error().Is(ErrLimitedConn));
  auto marked =
      loop.Run(a->NewStream(b->Id(), ping, {}, Marks().NoDial("x").AllowLimited("relayed ok")));
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ((*marked)->Conn(), *first);
  EXPECT_EQ(gate->Count(Point::kPeerDial), 1u);  // the first connection's own dial
  // ...force-direct dials past it even when limited ones are allowed...
  auto direct =
      loop.Run(a->Connect(b->Id(), {}, {}, Marks().AllowLimited("r").ForceDirect("wallet onion")));
  ASSERT_TRUE(direct) << direct.error().Message();
  // A different connection to the same peer: the limited one stays open beside it rather than
  // being replaced.
  EXPECT_NE(*direct, *first);
  EXPECT_FALSE((*direct)->Limited());
  // One dial for the first connection and one for the forced one; the NoDial calls in between
  // added none.
  EXPECT_EQ(gate->Count(Point::kPeerDial), 2u);
  // ...and once a direct one exists, unmarked streams take it without a dial.
  auto plain = loop.Run(a->NewStream(b->Id(), ping));
  ASSERT_TRUE(plain);
  // Two connections are open now, and an unmarked stream must land on the direct one although the
  // limited one is older.
  EXPECT_EQ((*plain)->Conn(), *direct);
  EXPECT_EQ(gate->Count(Point::kPeerDial), 2u);
}

TEST(Gating, ConcurrentConnectsShareOneDial) {
  Loop loop;
  auto gate = std::make_shared<RecordingGate>();
  HostConfig ca;
  ca.gater = gate;
  auto a = makeHost(loop, 1, ca);
  auto b = makeHost(loop, 2);
  // Stored up front because the calls below pass only the peer id.
  a->AddAddrs(b->Id(), b->ListenAddrs());
  std::vector<std::future<Result<std::shared_ptr<Connection>>>> futs;
  for (int i = 0; i < 8; ++i)
    futs.push_back(asio::co_spawn(
        loop.Ctx(), [a, id = b->Id()] { return a->Connect(id); }, asio::use_future));
  std::shared_ptr<Connection> one;
  for (auto& f : futs) {
    auto c = f.get();
    ASSERT_TRUE(c) << c.error().Message();
    if (!one) one = *c;
    // Pointer equality: the eight callers must get the same Connection object, not merely
    // connections to the same peer.
    EXPECT_EQ(*c, one);
  }
  EXPECT_EQ(gate->Count(Point::kPeerDial), 1u);
  EXPECT_EQ(a->Conns().size(), 1u);
}

inline const base::Sentinel ErrTestUnreachable{"unreachable on purpose"};

// A dial that takes a while and then fails, so that callers overlap.
Task<Result<asio::ip::tcp::socket>> slowFailure(std::shared_ptr<std::atomic<int>> dials) {
  // The counter is a shared pointer taken by value, so it lives in the coroutine frame through the
  // wait, whatever the caller does meanwhile.
  ++*dials;
  // The 200 ms pause is the window in which the other seven callers must join the dial; an
  // immediate failure could let a late caller start a second one.
  asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
  co_await t.async_wait(kAsTuple);
  co_return base::Fail(ErrTestUnreachable);
}

TEST(Gating, ConcurrentConnectsShareOneFailedDial) {
  Loop loop;
  auto dials = std::make_shared<std::atomic<int>>(0);
  HostConfig ca;
  // Stands in for the real TCP dial and ignores its address, so nothing contacts the one stored
  // below.
  ca.dialer = [dials](const Multiaddr&, const Context&) { return slowFailure(dials); };
  auto a = makeHost(loop, 1, ca);
  // Only an identity; no host runs behind it.
  auto b = testing::seeded(2).Id();
  a->AddAddrs(b, {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/9")});
  std::vector<std::future<Result<std::shared_ptr<Connection>>>> futs;
  for (int i = 0; i < 8; ++i)
    futs.push_back(asio::co_spawn(
        loop.Ctx(), [a, b] { return a->Connect(b); }, asio::use_future));
  for (auto& f : futs) {
    auto c = f.get();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrTestUnreachable)) << c.error().Message();
  }
  // One dial served eight callers, and each of them got the dialer's own error.
  EXPECT_EQ(dials->load(), 1);
  // The next attempt dials afresh.
  EXPECT_FALSE(loop.Run(a->Connect(b)));
  // A finished failure is not kept for later callers: the count goes from 1 to 2.
  EXPECT_EQ(dials->load(), 2);
}

TEST(ConnManagerHost, TrimsAboveHighWatermarkKeepingProtected) {
  Loop loop;
  ConnManagerConfig cfg;
  cfg.low_water = 1;
  cfg.high_water = 2;
  // With no grace and no silence, a fresh peer can be trimmed at once and TrimDue never holds a
  // pass back, so time plays no part in the choice.
  cfg.grace = 0s;
  cfg.silence = 0s;
  HostConfig cb;
  cb.conn_manager = std::make_shared<ConnManager>(cfg);
  auto b = makeHost(loop, 10, cb);
  std::vector<std::shared_ptr<Host>> clients;
  for (uint8_t i = 1; i <= 3; ++i) clients.push_back(makeHost(loop, i));
  // Protected before it connects, so no trim can run while the peer is still unmarked.
  b->ConnMgr()->Protect(clients[1]->Id(), "keep");
  // The third connection crosses the high watermark and may itself be trimmed
  // before its dial returns.
  for (size_t i = 0; i < clients.size(); ++i) {
    auto r = loop.Run(clients[i]->Connect(b->Id(), b->ListenAddrs()));
    // One and two connections are not above the high mark of 2, so these two must succeed.
    if (i < 2) {
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  // Down to the low watermark, which the protected peer alone fills.
  ASSERT_TRUE(eventually([&] { return b->Conns().size() == 1; }));
  // With three open, clients 2 and 0 are the candidates, newest first: closing them takes the
  // count from 3 to 2 to 1, the low mark.
  EXPECT_TRUE(b->Connected(clients[1]->Id()));
  EXPECT_TRUE(eventually([&] { return !clients[0]->Connected(b->Id()); }));
}

// A host that is full accepts nothing, so nothing new arrives to trigger a
// trim: the timer trims idle peers past their grace, and a peer with a
// stream open stays.
TEST(ConnManagerHost, IdlePeersGoOnATimerWhenTheCapRefusesAndBusyOnesStay) {
  Loop loop;
  ConnManagerConfig cfg;
  cfg.low_water = 2;
  cfg.high_water = 4;
  // The grace has to outlast the six connects and the refused seventh, or a trim would make room
  // too early.
  cfg.grace = 1s;
  cfg.silence = 1s;
  HostConfig cb;
  cb.conn_manager = std::make_shared<ConnManager>(cfg);
  ResourceLimits limits;
  // The cap of 6 lies above the high mark of 4, so the host can be full and due for a trim at the
  // same time.
  limits.system.conns = 6;
  cb.resources = ResourceManager::New(limits);
  auto b = makeHost(loop, 10, cb);
  b->SetStreamHandler("/hold/1", [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(64);
    // Reading until the client ends keeps the stream open, which is what marks this peer as busy.
    while (co_await s->ReadSome(buf)) {
    }
    co_await s->Close();
  });
  std::vector<std::shared_ptr<Host>> clients;
  for (uint8_t i = 1; i <= 6; ++i) {
    clients.push_back(makeHost(loop, i));
    auto c = loop.Run(clients.back()->Connect(b->Id(), b->ListenAddrs()));
    ASSERT_TRUE(c) << c.error().Message();
  }
  auto busy = loop.Run(clients[0]->NewStream(b->Id(), protos("/hold/1")));
  ASSERT_TRUE(busy) << busy.error().Message();
  auto late = makeHost(loop, 7);
  EXPECT_FALSE(loop.Run(late->Connect(b->Id(), b->ListenAddrs()))) << "the cap admits a 7th";

  // If a pass finds the six past their grace, the five idle ones are candidates and the four
  // newest go, leaving 2: the busy peer and the oldest idle one.
  ASSERT_TRUE(eventually([&] { return b->Conns().size() <= cfg.low_water; }));
  EXPECT_TRUE(b->Connected(clients[0]->Id()));
  // The host refused before now gets in, which shows that trimmed connections are given back to
  // the system limit.
  auto now_in = loop.Run(late->Connect(b->Id(), b->ListenAddrs()));
  EXPECT_TRUE(now_in) << now_in.error().Message();
}

TEST(ConnManagerHost, InboundConnectionsPerAddressAreCapped) {
  Loop loop;
  HostConfig cb;
  cb.max_conns_per_ip = 3;
  auto b = makeHost(loop, 10, cb);
  // Builds a client whose dialer leaves from the given loopback address, so several identities can
  // share one address as the listener sees it.
  auto from = [&](uint8_t seed, const char* ip) {
    HostConfig c;
    c.dialer = testing::DialFrom(loop.Ctx().get_executor(), ip);
    return makeHost(loop, seed, c);
  };
  struct Case {
    uint8_t seed;
    const char* ip;
    bool admitted;
  } cases[] = {
      {1, "127.0.0.2", true}, {2, "127.0.0.2", true},
      {3, "127.0.0.2", true}, {4, "127.0.0.2", false},  // a fourth identity from one address
      {5, "127.0.0.3", true},                           // another address
  };
  std::vector<std::shared_ptr<Host>> hosts;
  for (const auto& c : cases) {
    hosts.push_back(from(c.seed, c.ip));
    auto r = loop.Run(hosts.back()->Connect(b->Id(), b->ListenAddrs()));
    EXPECT_EQ(bool(r), c.admitted) << int(c.seed) << " from " << c.ip;
  }
  // A connection that ends gives its address's place back.
  ASSERT_TRUE(loop.Run(hosts[0]->Close()));
  // The listener notices the close a little later; connecting before that would still find three
  // places taken.
  ASSERT_TRUE(eventually([&] { return !b->Connected(hosts[0]->Id()); }));
  // Index 3 is seed 4, the one refused above, now taking the place that seed 1 left.
  auto again = loop.Run(hosts[3]->Connect(b->Id(), b->ListenAddrs()));
  EXPECT_TRUE(again) << again.error().Message();
}

// The count includes the dot entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything. It reads Linux's /proc and gives 0 if that cannot
// be opened.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Opens a stream and waits for the server's one-byte welcome: a stream the
// server refused is reset instead.
Task<Result<std::shared_ptr<Stream>>> openHeld(std::shared_ptr<Host> h, PeerId peer) {
  // The host and peer id are taken by value, so they stay alive in the coroutine frame across the
  // waits.
  auto s = co_await h->NewStream(peer, protos("/hold/1"));
  if (!s) co_return base::Fail(s.error());
  Bytes one(1);
  auto n = co_await (*s)->ReadSome(one);
  // A refusal can show up here rather than at NewStream, so success is reported only once the
  // welcome byte has come.
  if (!n) co_return base::Fail(n.error());
  co_return *s;
}

TEST(ResourceLoad, SixHundredInboundStreamsFromThreePeersAgainstFixedLimits) {
  Loop loop;
  // Three peers at 40 could hold 120, more than the protocol's 100, so both limits come into play:
  // no peer may pass 40, and together they must stop at 100.
  constexpr uint64_t kProtocolLimit = 100, kPerPeer = 40;
  ResourceLimits lim;
  lim.protocols["/hold/1"].streams = kProtocolLimit;
  lim.protocols_peer["/hold/1"].streams = kPerPeer;
  lim.system.conns = 8;
  HostConfig cb;
  cb.resources = ResourceManager::New(lim);
  auto b = makeHost(loop, 10, cb);
  auto rm = b->Resources();
  std::atomic<int> served{0};
  b->SetStreamHandler("/hold/1", [&served](std::shared_ptr<Stream> s) -> Task<void> {
    ++served;
    // The handler runs only for a stream that was let in, so this byte tells the client that it
    // holds a place.
    Bytes hello{1};
    if (!co_await s->Write(hello)) co_return;
    Bytes buf(16);
    while (co_await s->ReadSome(buf)) {
    }
    s->Reset();
  });
  std::vector<std::shared_ptr<Host>> peers;
  for (uint8_t i = 1; i <= 3; ++i) {
    peers.push_back(makeHost(loop, i));
    ASSERT_TRUE(loop.Run(peers.back()->Connect(b->Id(), b->ListenAddrs())));
  }
  // Taken once the three connections are up. Streams share their connection's socket, so the load
  // must not leave this number changed.
  size_t fds_before = openDescriptors();

  std::vector<std::future<Result<std::shared_ptr<Stream>>>> futs;
  // Interleaved, so that every peer competes for the protocol's room at once.
  for (int i = 0; i < 600; ++i)
    futs.push_back(asio::co_spawn(
        loop.Ctx(), [p = peers[i % 3], id = b->Id()] { return openHeld(p, id); },
        asio::use_future));
  std::vector<std::shared_ptr<Stream>> held;
  std::map<PeerId, uint64_t> per_peer;
  size_t refused = 0;
  for (size_t i = 0; i < futs.size(); ++i) {
    auto r = futs[i].get();
    if (r) {
      held.push_back(*r);
      // Futures are stored in spawn order, so i % 3 names the same peer that opened the stream.
      ++per_peer[peers[i % 3]->Id()];
    } else {
      ++refused;
    }
  }
  // Exactly 100, not merely at most: 200 tries from each peer are enough to fill the protocol, and
  // the other 500 must fail.
  EXPECT_EQ(held.size(), kProtocolLimit);
  EXPECT_EQ(refused, 600 - kProtocolLimit);
  EXPECT_EQ(rm->Protocol("/hold/1").Streams(), kProtocolLimit);
  for (const auto& p : peers) {
    // How the 100 places split depends on timing, so only the ceiling is fixed; 40, 40 and 20
    // would pass.
    EXPECT_LE(per_peer[p->Id()], kPerPeer);
    // The server's own account must agree with what the clients count.
    EXPECT_EQ(rm->ProtocolPeer("/hold/1", p->Id()).Streams(), per_peer[p->Id()]);
  }
  // Refused streams must never reach the handler, or this would exceed 100.
  EXPECT_EQ(served.load(), static_cast<int>(kProtocolLimit));

  for (auto& s : held) loop.Run(s->Close());
  held.clear();
  // The server releases a stream after it sees the client's close, so the counts are polled down
  // to zero.
  EXPECT_TRUE(eventually([&] { return rm->Protocol("/hold/1").Streams() == 0; }));
  EXPECT_TRUE(eventually([&] { return rm->System().Streams() == 0; }));
  EXPECT_EQ(rm->Transient(), ResourceUsage{});
  // Ending the streams must leave the three connections themselves in place.
  EXPECT_EQ(rm->System().Conns(), 3u);
  EXPECT_EQ(openDescriptors(), fds_before);

  // Still serving, at full capacity again.
  auto again = loop.Run(openHeld(peers[0], b->Id()));
  ASSERT_TRUE(again) << again.error().Message();
  loop.Run((*again)->Close());

  // Connections past the system limit are refused at accept.
  std::vector<std::shared_ptr<Host>> more;
  size_t admitted = 0;
  for (uint8_t i = 20; i < 27; ++i) {
    more.push_back(makeHost(loop, i));
    if (loop.Run(more.back()->Connect(b->Id(), b->ListenAddrs(), base::WithTimeout(5s))))
      ++admitted;
  }
  // Three connections are still open under a limit of 8, so five of the seven newcomers fit and
  // two are refused.
  EXPECT_EQ(admitted, 5u);
  EXPECT_LE(rm->System().Conns(), 8u);
}

TEST(Identify, UnspecifiedListenerIsToldAsInterfaceAddresses) {
  Loop loop;
  HostConfig cb;
  // Port 0 lets the system choose, so the real ports are read back from ListenAddrs below.
  cb.listen = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"), *Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto b = makeHost(loop, 2, cb);
  auto a = makeHost(loop, 1);
  auto bound = b->ListenAddrs();
  ASSERT_EQ(bound.size(), 2u);
  auto port = bound[0].ToString().substr(bound[0].ToString().rfind('/'));
  auto loopback = *Multiaddr::Parse("/ip4/127.0.0.1/tcp" + port);
  // Dials the second listener only, so the first one's address can reach a by being told and not
  // by having been dialled.
  ASSERT_TRUE(loop.Run(a->Connect(b->Id(), {bound[1]})));
  auto info = a->PeerInfo(b->Id());
  ASSERT_TRUE(info);
  const auto& told = info->listen_addrs;
  EXPECT_NE(std::find(told.begin(), told.end(), loopback), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), bound[1]), told.end());
  for (const auto& m : told) EXPECT_EQ(m.ToString().find("0.0.0.0"), std::string::npos);
}

TEST(Bandwidth, CountsStreamBytesPerProtocol) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  b->SetStreamHandler("/sink/1", [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(4096);
    while (co_await s->ReadSome(buf)) {
    }
    co_await s->Close();
  });
  // No Connect comes first; NewStream makes the connection itself from these addresses.
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto s = loop.Run(a->NewStream(b->Id(), protos("/sink/1")));
  ASSERT_TRUE(s);
  Bytes data(12345, 7);
  ASSERT_TRUE(loop.Run((*s)->Write(data)));
  // Ends the handler's read loop at the other side, which then closes its half.
  ASSERT_TRUE(loop.Run((*s)->CloseWrite()));
  // In each pair, first is bytes received and second bytes sent. The exact 12345 means that
  // protocol negotiation and framing are not charged to the protocol.
  EXPECT_EQ(a->Traffic().ByProtocol()["/sink/1"].second, 12345u);
  // The receiver counts as it reads, which may lag behind the sender's finished write.
  EXPECT_TRUE(eventually([&] { return b->Traffic().ByProtocol()["/sink/1"].first == 12345u; }));
  EXPECT_EQ(a->Traffic().ByProtocol()["/sink/1"].first, 0u);
}

}  // namespace
}  // namespace ekv::libp2p
