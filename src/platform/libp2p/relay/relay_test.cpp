/*
 * Checks the relay messages on their own, then the whole path between hosts. The message tests do
 * round trips, compare against golden bytes and feed in damaged input. The circuit tests build a
 * Trio, in which B reserves on R and A reaches B through it, and run coroutines to completion on
 * the Trio's loop. What another host does in its own time is polled with eventually instead of
 * being read at once. Limits and lifetimes are set before the Trio is built, because its
 * constructor starts the service with them.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/base/join.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/varint.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/client.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "support/golden_lines.hpp"

namespace ekv::libp2p::relay {
namespace {

using libp2p::testing::EchoHandler;
using libp2p::testing::Loop;
using libp2p::testing::makeHost;
using libp2p::testing::protos;
using libp2p::testing::seeded;
using namespace std::chrono_literals;

// The first term repeats every 256 bytes; the second changes every 2048, so neighbouring blocks
// differ and a lost or swapped one shows. Byte 0 is 0, and byte 2048 is 0 ^ 1 = 1.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
  return b;
}

// Only a clean end of stream counts as success. A reset gives an error even after some bytes,
// which the data limit test relies on.
Task<Result<Bytes>> readAll(std::shared_ptr<Stream> s) {
  Bytes got, buf(65536);
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return got;
      co_return base::Fail(n.error());
    }
    base::Append(got, ByteView(buf).first(*n));
  }
}

// Closes just the sending side after the last byte, so the echo can still be read. *out must live
// until the task ends.
Task<void> writeAll(std::shared_ptr<Stream> s, Bytes data, Status* out) {
  *out = co_await s->Write(data);
  if (*out) *out = co_await s->CloseWrite();
}

// Echo through whatever connection the marks allow.
Task<Result<Bytes>> echo(std::shared_ptr<Host> h, PeerId peer, Bytes data, Marks marks) {
  Context none;
  auto s = co_await h->NewStream(peer, protos("/echo/1"), none, std::move(marks));
  if (!s) co_return base::Fail(s.error());
  Status w;
  // Reading and writing run together: the echo comes back while data is still going out, and
  // writing 1 MiB first could stall once the flow control windows fill. A write error is reported
  // ahead of a read error.
  auto both = base::AllOf(readAll(*s), writeAll(*s, std::move(data), &w));
  auto ended = co_await std::move(both);
  if (!w) co_return base::Fail(w.error());
  co_return std::get<0>(std::move(ended));
}

Marks limitedOk() { return Marks().AllowLimited("test circuit"); }

// Waits (for real) until `pred` holds or `limit` passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return pred();
}

// A relay R with its service, a reserving peer B behind it and a dialling
// peer A, each with a relay client.
struct Trio {
  // Declared first and so destroyed last, after the hosts, clients and service that were built on
  // it. The destructor closes the service before any member goes.
  Loop loop;
  std::shared_ptr<Host> r, a, b;
  std::shared_ptr<Service> svc;
  std::shared_ptr<Client> ca, cb;
  explicit Trio(ServiceOptions opts = {},
                const base::Clock* clock = &base::SystemClock::Instance()) {
    HostConfig rc;
    rc.conn_manager = std::make_shared<ConnManager>(ConnManagerConfig{});
    r = makeHost(loop, 10, std::move(rc));
    a = makeHost(loop, 11);
    b = makeHost(loop, 12);
    // Service and clients share one clock, so that Reserve judges an expiry by the same time the
    // service used to set it.
    opts.clock = clock;
    svc = Service::Start(r, std::move(opts));
    ca = Client::Attach(a, clock);
    cb = Client::Attach(b, clock);
    b->SetStreamHandler("/echo/1", EchoHandler());
  }
  ~Trio() { svc->Close(); }
  Multiaddr relayAddr() const { return r->ListenAddrs()[0].WithPeer(r->Id()); }
  Multiaddr circuitToB() const {
    return relayAddr().Encapsulate(*Multiaddr::Parse("/p2p-circuit")).WithPeer(b->Id());
  }
  Result<ReservationInfo> reserve(Client& c) {
    return loop.Run(c.Reserve(r->Id(), {r->ListenAddrs()[0]}, base::WithTimeout(10s)));
  }
};

// A full message must survive encoding and decoding, damaged ones must fail, and an address that
// does not parse must cost only itself.
TEST(RelayMessages, RoundTripAndRefusals) {
  auto peer = seeded(3).Id();
  HopMessage m;
  m.type = HopType::kStatus;
  m.status = kOk;
  m.peer = Peer{peer, {*Multiaddr::Parse("/ip4/1.2.3.4/tcp/5")}};
  m.reservation = Reservation{1700000000, {*Multiaddr::Parse("/ip4/1.2.3.4/tcp/5")}, Bytes{1, 2}};
  m.limit = Limit{60, 1 << 20};
  auto back = DecodeHop(EncodeHop(m));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->status, kOk);
  EXPECT_EQ(back->peer->id, peer);
  EXPECT_EQ(back->reservation->expire, 1700000000u);
  EXPECT_EQ(back->limit, m.limit);
  ASSERT_EQ(back->reservation->addrs.size(), 1u);

  // Each is refused, not half-read.
  struct Case {
    const char* what;
    Bytes bytes;
  };
  ProtoWriter bad_peer;
  bad_peer.Varint(1, 1);
  {
    ProtoWriter p;
    p.BytesField(1, Bytes{0xff, 0x01});
    bad_peer.BytesField(2, p.Out());
  }
  ProtoWriter no_id;
  no_id.Varint(1, 1);
  no_id.BytesField(2, Bytes{});
  ProtoWriter big_duration;
  big_duration.Varint(1, 2);
  {
    ProtoWriter l;
    l.Varint(1, 1ull << 33);
    big_duration.BytesField(4, l.Out());
  }
  // In hex, 08 is the type field and 12 is field 2 with a length. So 08 03 is a type past kStatus,
  // and the truncated case promises 5 bytes of peer but holds one. The built cases have a valid
  // type, so that only the peer or limit can fail them.
  const Case cases[] = {
      {"empty", {}},
      {"unknown type", Bytes{0x08, 0x03}},
      {"truncated field", Bytes{0x08, 0x01, 0x12, 0x05, 0x00}},
      {"peer with a bad ID", bad_peer.Take()},
      {"peer without ID", no_id.Take()},
      {"duration over 32 bits", big_duration.Take()},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeHop(c.bytes)) << c.what;
  EXPECT_FALSE(DecodeStop(Bytes{0x08, 0x02})) << "stop type 2";
  // An address from a newer peer that does not parse is dropped, not fatal.
  ProtoWriter odd;
  odd.Varint(1, 0);
  {
    ProtoWriter p;
    p.BytesField(1, peer.Multihash());
    p.BytesField(2, Bytes{0xee, 0xee});
    odd.BytesField(2, p.Out());
  }
  auto lenient = DecodeStop(odd.Take());
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->peer->addrs.empty());
}

// A round trip would miss a mistake made the same way in encoder and decoder; fixed bytes from
// another encoder do not. Seeded keys keep the IDs and signature the same on each run.
TEST(RelayMessages, BytesMatchTheIndependentEncoder) {
  // name -> hex, from tests/relay_golden/relay_golden.py.
  auto want = support::GoldenLines(EKV_SOURCE_DIR "/tests/relay_golden/golden.txt");
  ASSERT_FALSE(want.empty());
  auto relay = seeded(4);
  auto peer = seeded(5).Id();
  auto hex = [](const Bytes& b) { return encoding::HexEncode(b); };
  Bytes voucher = SealVoucher(relay, peer, 1700000000);
  EXPECT_EQ(hex(voucher), want["voucher"]);
  HopMessage ok;
  ok.type = HopType::kStatus;
  ok.status = kOk;
  ok.reservation = Reservation{
      1700000000, {Multiaddr::Parse("/ip4/1.2.3.4/tcp/4001")->WithPeer(relay.Id())}, voucher};
  ok.limit = Limit{120, 131072};
  EXPECT_EQ(hex(EncodeHop(ok)), want["hop_status_ok"]);
  HopMessage connect;
  connect.type = HopType::kConnect;
  connect.peer = Peer{peer, {}};
  EXPECT_EQ(hex(EncodeHop(connect)), want["hop_connect"]);
  StopMessage stop;
  stop.type = StopType::kConnect;
  stop.peer = Peer{relay.Id(), {}};
  // With no data limit set, field 2 of the limit must be left out, not written as 0.
  stop.limit = Limit{60, std::nullopt};
  EXPECT_EQ(hex(EncodeStop(stop)), want["stop_connect"]);
}

TEST(RelayMessages, VoucherIsCheckedAgainstItsSigner) {
  auto relay = seeded(4);
  auto peer = seeded(5).Id();
  Bytes env = SealVoucher(relay, peer, 1234);
  auto v = OpenVoucher(env);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->relay, relay.Id());
  EXPECT_EQ(v->peer, peer);
  EXPECT_EQ(v->expiration, 1234u);
  // Any flipped byte breaks it: the signature covers domain, type and payload.
  for (size_t i = 0; i < env.size(); ++i) {
    Bytes bad = env;
    bad[i] ^= 0x01;
    auto r = OpenVoucher(bad);
    // A flip may be accepted only if relay, peer and expiration all come out unchanged; otherwise
    // OpenVoucher has to fail.
    EXPECT_TRUE(!r || (r->relay == relay.Id() && r->peer == peer && r->expiration == 1234u))
        << "byte " << i;
  }
}

// Follows one circuit from reservation to echo and looks at it from both ends. The limit of 600 s
// and 8 << 20 = 8388608 bytes must reach A unchanged, and the 1 MiB echo stays well below it.
TEST(Relay, CircuitCarriesStreamsAsALimitedConnection) {
  ServiceOptions opts;
  opts.resources.limit = Limit{600, 8 << 20};
  Trio t(opts);
  auto rsvp = t.reserve(*t.cb);
  ASSERT_TRUE(rsvp) << rsvp.error().Message();
  EXPECT_GT(rsvp->expire, std::chrono::system_clock::now() + 3500s);
  ASSERT_TRUE(rsvp->limit);
  EXPECT_EQ(rsvp->limit->data, 8u << 20);

  auto conn = t.loop.Run(t.a->Connect(t.circuitToB(), {}, limitedOk()));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->Limited());
  EXPECT_EQ((*conn)->Limit()->duration, 600s);
  EXPECT_EQ((*conn)->Limit()->data, 8u << 20);
  EXPECT_EQ((*conn)->RemoteAddr(), t.circuitToB());

  Bytes data = pattern(1 << 20);
  auto got = t.loop.Run(echo(t.a, t.b->Id(), data, limitedOk()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  // Without the mark a stream neither uses the circuit nor dials one.
  auto refused = t.loop.Run(echo(t.a, t.b->Id(), data, {}));
  EXPECT_FALSE(refused);

  // B sees A as a limited inbound connection whose remote address names the
  // relay's transport address, so that a gate can tell circuits apart.
  ASSERT_TRUE(eventually([&] { return !t.b->ConnsToPeer(t.a->Id()).empty(); }));
  // The wait above is needed: A's dial can finish before B has registered its end, and index 0
  // needs an entry.
  auto in = t.b->ConnsToPeer(t.a->Id())[0];
  EXPECT_TRUE(in->Limited());
  EXPECT_EQ(in->Dir(), Direction::kInbound);
  EXPECT_EQ(in->RemoteAddr().ToString(),
            t.relayAddr().ToString() + "/p2p-circuit/p2p/" + t.a->Id().ToString());
  EXPECT_EQ(t.svc->Circuits(), 1u);
}

// Each case gets a fresh Trio with one limit lowered, and the status name must appear in the
// client's error text. For the reservation cases B takes the single place and A is refused; for
// the others A dials B and the relay declines the circuit.
TEST(Relay, RefusalsCarryTheRelaysReason) {
  struct Case {
    const char* what;
    Resources res;
    bool reserve_b;
    std::string want;
  };
  Resources one_total;
  one_total.max_reservations = 1;
  Resources one_per_ip;
  one_per_ip.max_reservations_per_ip = 1;
  Resources no_circuits;
  no_circuits.max_circuits = 0;
  const Case cases[] = {
      {"no reservation", {}, false, "NO_RESERVATION"},
      {"total reservations", one_total, true, "RESERVATION_REFUSED"},
      {"reservations per IP", one_per_ip, true, "RESERVATION_REFUSED"},
      {"circuits per peer", no_circuits, true, "RESOURCE_LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions opts;
    opts.resources = c.res;
    Trio t(opts);
    if (c.reserve_b) {
      ASSERT_TRUE(t.reserve(*t.cb));
      // A renewal is never refused by the limits a first reservation meets.
      EXPECT_TRUE(t.reserve(*t.cb));
    }
    std::string got;
    if (c.want == "RESERVATION_REFUSED") {
      auto second = t.reserve(*t.ca);
      ASSERT_FALSE(second);
      got = second.error().Message();
    } else {
      auto conn = t.loop.Run(t.ca->Dial(t.circuitToB(), base::WithTimeout(10s)));
      ASSERT_FALSE(conn);
      got = conn.error().Message();
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// Runs on a fake clock with a 60 s reservation: after 59 s a dial still works, and 2 s later, at
// 61 s, it is refused. The second half ends a fresh reservation by closing B's connection, with no
// time passing.
TEST(Relay, ReservationExpiresAtItsTimeAndWithItsConnection) {
  auto clock = base::FakeClock(std::chrono::system_clock::now());
  ServiceOptions opts;
  opts.resources.reservation_ttl = 60s;
  Trio t(opts, &clock);
  ASSERT_TRUE(t.reserve(*t.cb));
  // Trimming would end the reservation with its connection.
  EXPECT_TRUE(t.r->ConnMgr()->IsProtected(t.b->Id(), "relay-reservation"));
  clock.Advance(59s);
  auto before = t.loop.Run(t.ca->Dial(t.circuitToB(), base::WithTimeout(10s)));
  ASSERT_TRUE(before) << before.error().Message();
  (*before)->Close();
  clock.Advance(2s);
  auto after = t.loop.Run(t.ca->Dial(t.circuitToB(), base::WithTimeout(10s)));
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Message().find("NO_RESERVATION"), std::string::npos);
  // The expired reservation must also give up its protection, or the connection manager could not
  // trim B's connection.
  EXPECT_FALSE(t.r->ConnMgr()->IsProtected(t.b->Id()));

  // Renewed, then the reserving peer leaves: the reservation goes with it.
  ASSERT_TRUE(t.reserve(*t.cb));
  EXPECT_EQ(t.svc->Reservations(), 1u);
  t.b->ClosePeer(t.r->Id());
  ASSERT_TRUE(eventually([&] { return t.r->ConnsToPeer(t.b->Id()).empty(); }));
  auto gone = t.loop.Run(t.ca->Dial(t.circuitToB(), base::WithTimeout(10s)));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("NO_RESERVATION"), std::string::npos);
}

// The limit is 256 << 10 = 262144 bytes in each direction. An echo of 65536 fits, one of 1048576
// does not, and both the connection at A and the relay's circuit count must then go away.
TEST(Relay, CircuitPastItsDataLimitIsClosed) {
  ServiceOptions opts;
  opts.resources.limit = Limit{600, 256 << 10};
  Trio t(opts);
  ASSERT_TRUE(t.reserve(*t.cb));
  // Known only by its circuit address, B is dialled through the relay.
  t.a->AddAddrs(t.b->Id(), {t.circuitToB().WithoutTrailingPeer()});
  // Under the limit the echo completes; far over it the circuit is reset.
  auto small = t.loop.Run(echo(t.a, t.b->Id(), pattern(64 << 10), limitedOk()));
  ASSERT_TRUE(small) << small.error().Message();
  auto big = t.loop.Run(echo(t.a, t.b->Id(), pattern(1 << 20), limitedOk()));
  EXPECT_FALSE(big);
  EXPECT_TRUE(eventually([&] { return t.a->ConnsToPeer(t.b->Id()).empty(); }));
  EXPECT_TRUE(eventually([&] { return t.svc->Circuits() == 0; }));
}

// Limit{1, 0} means one second and, as zero is no limit, unlimited data; the client must therefore
// show no data limit.
TEST(Relay, CircuitPastItsDurationIsClosed) {
  ServiceOptions opts;
  opts.resources.limit = Limit{1, 0};
  Trio t(opts);
  ASSERT_TRUE(t.reserve(*t.cb));
  auto conn = t.loop.Run(t.a->Connect(t.circuitToB(), {}, limitedOk()));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE((*conn)->Limit()->data);
  auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return (*conn)->IsClosed(); }, 10s));
  // The bound is 800 ms, not a full second, because the relay may start counting before Connect
  // returns here and the stopwatch starts. It catches a circuit that closes at once.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 800ms);
}

// With 3 s reservations and renew_before at 2 s, a reservation comes due after about 1 s, and the
// 100 ms tick picks that up soon after. Three grants thus take roughly 2 s, far inside the 10 s
// allowed.
TEST(Relay, StaticRelaysRenewBeforeExpiry) {
  ServiceOptions opts;
  opts.resources.reservation_ttl = 3s;
  Trio t(opts);
  StaticRelayOptions keep;
  keep.tick = 100ms;
  keep.renew_before = 2s;
  auto kept = StaticRelays::Start(t.b, t.cb, {t.relayAddr()}, keep);
  ASSERT_TRUE(eventually([&] { return !kept->CircuitAddrs().empty(); }));
  EXPECT_EQ(kept->CircuitAddrs()[0].ToString(), t.relayAddr().ToString() + "/p2p-circuit");
  // Each reservation leaves under 2 s of its 3 within a second: renewed.
  ASSERT_TRUE(eventually([&] { return t.svc->Granted() >= 3; }, 10s));
  // Polled separately, since the relay counts a grant before its reply has reached the keeper and
  // raised Made.
  EXPECT_TRUE(eventually([&] { return kept->Made() >= 3; }));
  auto conn = t.loop.Run(t.ca->Dial(t.circuitToB(), base::WithTimeout(10s)));
  EXPECT_TRUE(conn) << conn.error().Message();
  // Its connection gone, the circuit address is no longer offered.
  t.svc->Close();
  // The service is closed first, so that the keeper's next tick cannot win a new reservation and
  // bring the address back.
  t.r->ClosePeer(t.b->Id());
  EXPECT_TRUE(eventually([&] { return kept->CircuitAddrs().empty(); }));
}

}  // namespace
}  // namespace ekv::libp2p::relay
