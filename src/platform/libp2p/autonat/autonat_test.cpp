/*
 * Checks the dial-back exchange from single bytes up to hosts talking over loopback. The message
 * tests hand bytes straight to Decode, while the throttle and status tests drive one object with a
 * fake clock or a list of observations and need no network. The service tests call Answer
 * directly, so a case can choose the address the asker is seen at; the client tests go through
 * real streams instead. Where hosts are used, the Loop is made first and passed to makeHost, and
 * loop.Run drives each coroutine to its result.
 */
#include <gtest/gtest.h>

#include "platform/libp2p/autonat/client.hpp"
#include "platform/libp2p/autonat/message.hpp"
#include "platform/libp2p/autonat/service.hpp"
#include "platform/libp2p/core/varint.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::libp2p::autonat {
namespace {

using libp2p::testing::Loop;
using libp2p::testing::makeHost;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
Multiaddr ma(const char* s) { return *Multiaddr::Parse(s); }
Bytes mab(const char* s) { return ma(s).ToBytes(); }

TEST(AutonatMessage, RoundTripsWhatPeersSend) {
  auto id = PeerId::FromEd25519(Bytes(32, 3));
  auto req = Decode(Encode(DialRequest(id.Multihash(), {mab("/ip4/1.2.3.4/tcp/4001")})));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, 0u);
  ASSERT_TRUE(req->dial);
  EXPECT_EQ(req->dial->id, id.Multihash());
  ASSERT_EQ(req->dial->addrs.size(), 1u);
  EXPECT_EQ(req->dial->addrs[0], mab("/ip4/1.2.3.4/tcp/4001"));

  auto ok = Decode(Encode(Answer(ResponseStatus::kOk, "OK", mab("/ip4/1.2.3.4/tcp/4001"))));
  ASSERT_TRUE(ok && ok->response);
  EXPECT_EQ(ok->type, 1u);
  EXPECT_EQ(ok->response->status, 0u);
  EXPECT_EQ(ok->response->status_text, "OK");
  EXPECT_EQ(ok->response->addr, mab("/ip4/1.2.3.4/tcp/4001"));

  // A status this build does not know stays visible as itself.
  auto odd = Decode(Bytes{0x08, 0x01, 0x1a, 0x03, 0x08, 0xac, 0x02});
  // The varint ac 02 is 0x2c + 2 * 128 = 300. The status is held as a plain number and not as the
  // enum, so a value without an enumerator survives decoding.
  ASSERT_TRUE(odd && odd->response);
  EXPECT_EQ(odd->response->status, 300u);
  // Unknown fields are skipped, not refused.
  auto extra = Decode(Bytes{0x08, 0x00, 0x20, 0x07, 0x12, 0x00});
  // Type 0, then field 4 as varint 7, which Decode ignores, then field 2 with length 0. The empty
  // field 2 is why has_dial is true while dial stays unset.
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->has_dial);
  EXPECT_FALSE(extra->dial);
}

TEST(AutonatMessage, RefusesMalformed) {
  // A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 with wire type 2,
  // 0x10 is field 2 with wire type 0, and 0x0b is field 1 with wire type 3. The status past 32
  // bits is 0x10 shifted left by 28, which is 4294967296, one more than fits.
  struct Case {
    const char* what;
    Bytes in;
  } cases[] = {
      {"type as bytes", {0x0a, 0x00}},
      {"dial as varint", {0x10, 0x01}},
      {"truncated dial", {0x12, 0x05, 0x0a}},
      {"peer as varint", {0x12, 0x02, 0x08, 0x01}},
      {"peer id as varint", {0x12, 0x04, 0x0a, 0x02, 0x08, 0x01}},
      {"status as bytes", {0x1a, 0x02, 0x0a, 0x00}},
      {"status past 32 bits", {0x1a, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"address as varint", {0x1a, 0x02, 0x18, 0x01}},
      {"group", {0x0b}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c.in)) << c.what;
}

TEST(AutonatThrottle, CountsPerPeerPerAddressAndInAllPerWindow) {
  base::FakeClock clock = base::FakeClock::AtUnix(1000);
  ServiceConfig cfg;
  cfg.clock = &clock;
  Throttle t(cfg);
  auto ip = [](uint8_t last) { return Bytes{10, 0, 0, last}; };
  auto peer = [](uint8_t p) { return PeerId::FromEd25519(Bytes(32, p)); };
  auto a = peer(1);
  // The default budget is three per peer. These calls all fall at the same fake instant, so they
  // share one window.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Take(a, ip(1))) << i;
  EXPECT_FALSE(t.Take(a, ip(2))) << "another address does not renew a peer's budget";
  clock.Advance(59s);
  EXPECT_FALSE(t.Take(a, ip(1))) << "the window ended early";
  // Together with the 59 s above this makes exactly 60 s, so the window's end already belongs to
  // the next window.
  clock.Advance(1s);
  EXPECT_TRUE(t.Take(a, ip(1))) << "the window never ended";

  // Fresh identities from one address share its 6; a newcomer elsewhere is
  // still served.
  clock.Advance(60s);
  int from_one = 0;
  // Twenty peers ask once each, so no peer comes near its own limit of 3 and only the address
  // limit can refuse. Each granted call adds 1.
  for (uint8_t p = 50; p < 70; ++p) from_one += t.Take(peer(p), ip(7));
  EXPECT_EQ(from_one, 6);
  EXPECT_TRUE(t.Take(peer(99), ip(8)));

  // 30 in all: the 31st address is refused although it asked only once.
  clock.Advance(60s);
  int granted = 0;
  // p runs from 10 to 40, which gives 31 peers on 31 addresses. Neither the peer nor the address
  // limit can be what refuses the last one.
  for (uint8_t p = 10; p < 41; ++p) granted += t.Take(peer(p), ip(p));
  EXPECT_EQ(granted, 30);
  // A clock set back starts a fresh window rather than refusing forever.
  clock.Advance(-3600s);
  // The total of 30 was used up just before, so this grant can only come from a new window.
  EXPECT_TRUE(t.Take(peer(99), ip(99)));
}

struct Outcome {
  ResponseStatus status;
  std::string text;
  std::optional<Bytes> addr;
};

// Flattens a reply for comparison. A missing text becomes the empty string, which fits Answer in
// message.cpp, as that leaves an empty text out of the message.
Outcome outcome(const Message& m) {
  EXPECT_TRUE(m.response && m.response->status);
  return {static_cast<ResponseStatus>(m.response->status.value_or(999)),
          m.response->status_text.value_or(""), m.response->addr};
}

TEST(AutonatService, RefusesWhatItMustNotDial) {
  Loop loop;
  auto host = makeHost(loop, 1);
  auto svc = Service::Start(host);
  auto asker = PeerId::FromEd25519(Bytes(32, 2));
  auto other = PeerId::FromEd25519(Bytes(32, 4));
  // Carries the asker's own id, so the identity check passes and the cases using it are decided by
  // the observed address or the relay flag.
  Message with_addrs = DialRequest(asker.Multihash(), {mab("/ip4/11.7.0.5/tcp/4001")});
  Message no_peer;
  no_peer.type = 0;
  no_peer.has_dial = true;
  // DialRequest sets an id even for an empty view, so the id has to be cleared by hand to get a
  // peer info without one.
  Message no_id = DialRequest({}, {});
  no_id.dial->id.reset();
  struct Case {
    const char* what;
    // The address the service sees the asker at, given separately from the addresses in the
    // request, because the observed one decides what may be dialled.
    Multiaddr observed;
    bool limited;
    Message req;
    ResponseStatus want;
    const char* text;
  } cases[] = {
      {"over a relay", ma("/ip4/11.7.0.5/tcp/5000"), true, with_addrs, ResponseStatus::kDialRefused,
       "refusing to dial over a relay"},
      {"no peer info", ma("/ip4/11.7.0.5/tcp/5000"), false, no_peer, ResponseStatus::kBadRequest,
       "missing peer info"},
      {"no peer id", ma("/ip4/11.7.0.5/tcp/5000"), false, no_id, ResponseStatus::kBadRequest,
       "missing peer id"},
      {"someone else's id", ma("/ip4/11.7.0.5/tcp/5000"), false,
       DialRequest(other.Multihash(), {mab("/ip4/11.7.0.5/tcp/4001")}), ResponseStatus::kBadRequest,
       "peer id mismatch"},
      {"not seen over IP", ma("/dns4/example.com/tcp/5000"), false, with_addrs,
       ResponseStatus::kDialRefused, "refusing to dial this address"},
      // The public address asked for is moved onto the private observed IP,
      // so nothing on anyone's LAN is probed.
      {"seen from a private IP", ma("/ip4/10.0.0.7/tcp/5000"), false, with_addrs,
       ResponseStatus::kDialRefused, "no dialable addresses"},
      {"seen from loopback", ma("/ip4/127.0.0.1/tcp/5000"), false, with_addrs,
       ResponseStatus::kDialRefused, "no dialable addresses"},
  };
  for (const auto& c : cases) {
    auto got = outcome(loop.Run(svc->Answer(asker, c.observed, c.limited, c.req)));
    EXPECT_EQ(got.status, c.want) << c.what;
    // Several cases share a status, so the text is what proves that the intended check refused the
    // request and not another one.
    EXPECT_EQ(got.text, c.text) << c.what;
  }
  svc->Stop();
}

TEST(AutonatService, DialsTheRequestedPortOnTheObservedIpOnly) {
  Loop loop;
  ServiceConfig cfg;
  // The hosts here are on loopback, which the default config refuses with "no dialable addresses",
  // as the previous test shows.
  cfg.allow_private = true;
  auto server = makeHost(loop, 1);
  auto asker = makeHost(loop, 2);
  auto svc = Service::Start(server, cfg);
  // Takes the port from the running host, since the dial-back succeeds only if something really
  // listens there.
  auto port = asker->ListenAddrs()[0].TcpEndpoint()->port;
  auto at = [](const char* ip, uint16_t p) {
    return ma((std::string("/ip4/") + ip + "/tcp/" + std::to_string(p)).c_str());
  };
  // Asked for 127.0.0.9, seen at 127.0.0.1: the port is tried on 127.0.0.1.
  auto req = DialRequest(asker->Id().Multihash(), {at("127.0.0.9", port).ToBytes()});
  // Observed port 1 differs from the listening port. The success below therefore shows that the IP
  // comes from the observation and the port from the request.
  auto got = outcome(loop.Run(svc->Answer(asker->Id(), at("127.0.0.1", 1), false, req)));
  EXPECT_EQ(got.status, ResponseStatus::kOk) << got.text;
  EXPECT_EQ(got.addr, at("127.0.0.1", port).ToBytes());
  // The dial-back was a connection of its own, closed once it had worked.
  EXPECT_TRUE(server->ConnsToPeer(asker->Id()).empty());

  // Nobody listens at the ports asked for.
  auto closed = DialRequest(asker->Id().Multihash(), {at("127.0.0.1", 1).ToBytes()});
  got = outcome(loop.Run(svc->Answer(asker->Id(), at("127.0.0.1", 2), false, closed)));
  EXPECT_EQ(got.status, ResponseStatus::kDialError);
  svc->Stop();

  // A dial cut short by our own shutdown is not the asker's failure.
  ASSERT_TRUE(loop.Run(server->Close()));
  // This is the request that succeeded above, so only the closed server can explain the different
  // status. The client turns such a status into ErrBadAnswer, which Probe does not count as a
  // private observation.
  got = outcome(loop.Run(svc->Answer(asker->Id(), at("127.0.0.1", 2), false, req)));
  EXPECT_EQ(got.status, ResponseStatus::kInternalError) << got.text;
}

// Awaits each dial-back before starting the next, so results come in asking order and index 3 is
// the fourth request. Each one gets its own 20 s. The client is held by reference and must outlive
// the task.
Task<std::vector<Result<Multiaddr>>> dialBacks(Client& c, PeerId server, int n) {
  std::vector<Result<Multiaddr>> out;
  for (int i = 0; i < n; ++i)
    out.push_back(co_await c.DialBack(server, Context().WithTimeout(20s)));
  co_return out;
}

TEST(AutonatClient, LearnsFromAServiceOverTheWire) {
  Loop loop;
  ServiceConfig scfg;
  scfg.allow_private = true;
  // Only the peer limit is lowered to a known value. Both clients reach the server from loopback,
  // and their four granted requests stay under the default of 6 per address, so the later refusal
  // comes from the peer limit.
  scfg.peer_max = 3;
  auto server = makeHost(loop, 1);
  auto svc = Service::Start(server, scfg);
  auto reachable = makeHost(loop, 2);
  auto hidden = makeHost(loop, 3);
  // Neither client connects by itself, so the server's addresses must be known before DialBack
  // opens a stream to it.
  for (const auto& h : {reachable, hidden}) h->AddAddrs(server->Id(), server->ListenAddrs());

  std::vector<Reachability> changes;
  ClientConfig ok_cfg;
  // Probe calls the hook before it returns, so the vector is complete once loop.Run is done.
  ok_cfg.on_change = [&](Reachability r) { changes.push_back(r); };
  Client ok(reachable, ok_cfg);
  EXPECT_EQ(loop.Run(ok.Probe(server->Id(), Context().WithTimeout(20s))), Reachability::kPublic);
  EXPECT_EQ(ok.Current(), Reachability::kPublic);
  EXPECT_EQ(changes, std::vector<Reachability>{Reachability::kPublic});

  // A host whose addresses lead nowhere: the port is closed.
  ClientConfig shut;
  // Replaces the addresses the client would gather itself; those would include the port this host
  // really listens on.
  shut.addrs = [] { return std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/1")}; };
  Client no(hidden, shut);
  auto results = loop.Run(dialBacks(no, server->Id(), 4));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(!results[i] && results[i].error().Is(ErrDialError)) << i;
  // The fourth in the window is over the per-peer limit.
  ASSERT_FALSE(results[3]);
  EXPECT_TRUE(results[3].error().Is(ErrDialRefused)) << results[3].error().Message();
  // A refusal is no evidence: the status stays as it was.
  EXPECT_EQ(loop.Run(no.Probe(server->Id(), Context().WithTimeout(20s))), Reachability::kUnknown);
  // The three dial errors above came through DialBack, which records nothing. Had they gone
  // through Probe, the status would now be kPrivate.
  EXPECT_EQ(no.Current(), Reachability::kUnknown);

  // A peer without the service: the stream fails, which is not a NAT either.
  svc->Stop();
  auto gone = loop.Run(ok.DialBack(server->Id(), Context().WithTimeout(20s)));
  EXPECT_FALSE(gone);
  // Only ErrDialError makes Probe record kPrivate, so a vanished service must not produce it.
  EXPECT_FALSE(gone.error().Is(ErrDialError));
}

TEST(AutonatClient, RunAsksConnectedServersUntilSettled) {
  Loop loop;
  ServiceConfig scfg;
  scfg.allow_private = true;
  // Settling takes four public answers: the first sets the status with confidence 0, and three
  // more raise it to 3.
  scfg.peer_max = 100;  // one server gives all the answers here
  auto server = makeHost(loop, 1);
  auto svc = Service::Start(server, scfg);
  auto plain = makeHost(loop, 4);  // connected, but offers no service
  auto me = makeHost(loop, 2);
  ASSERT_TRUE(loop.Run(me->Connect(plain->Id(), plain->ListenAddrs())));
  ASSERT_TRUE(loop.Run(me->Connect(server->Id(), server->ListenAddrs())));

  ClientConfig cfg;
  cfg.retry_interval = 50ms;
  // With no rest, the same server can be picked again in the next round. The default of 15 minutes
  // would leave this test without a second answer.
  cfg.server_rest = 0s;
  Client c(me, cfg);
  base::CancelSource stop;
  std::thread stopper([&] {
    // Gives up after about 400 * 10 ms = 4 s, so a client that never settles fails the checks
    // below instead of hanging the test.
    for (int i = 0; i < 400 && c.Confidence() < NatStatus::kMaxConfidence; ++i)
      std::this_thread::sleep_for(10ms);
    stop.Cancel();
  });
  // Client and context are parameters and not captures, because a coroutine lambda's captures live
  // in the lambda object and not in the coroutine frame.
  auto run = [](Client& c, Context ctx) -> Task<Status> {
    co_await c.Run(ctx);
    co_return base::Ok();
  };
  (void)loop.Run(run(c, stop.Get()));
  // The thread uses c and stop by reference, so it has to end before they go out of scope.
  stopper.join();
  EXPECT_EQ(c.Current(), Reachability::kPublic);
  EXPECT_EQ(c.Confidence(), NatStatus::kMaxConfidence);
  svc->Stop();
}

TEST(AutonatStatus, OneOddAnswerDoesNotFlipASettledStatus) {
  using R = Reachability;
  struct Case {
    const char* what;
    std::vector<R> seen;
    R want;
    // Counts agreeing answers after the one that set the status, so a single answer gives 0. In
    // "then flips" the confidence goes 0, 1, 0, and only the second private answer, arriving at 0,
    // changes the status.
    int confidence;
  } cases[] = {
      {"nothing yet", {}, R::kUnknown, 0},
      {"first public answer wins", {R::kPublic}, R::kPublic, 0},
      {"first private answer wins", {R::kPrivate}, R::kPrivate, 0},
      {"confidence tops out",
       {R::kPublic, R::kPublic, R::kPublic, R::kPublic, R::kPublic},
       R::kPublic,
       3},
      {"private must use up public confidence",
       {R::kPublic, R::kPublic, R::kPublic, R::kPrivate, R::kPrivate},
       R::kPublic,
       0},
      {"then flips", {R::kPublic, R::kPublic, R::kPrivate, R::kPrivate}, R::kPrivate, 0},
      {"public flips a settled private at once",
       {R::kPrivate, R::kPrivate, R::kPrivate, R::kPrivate, R::kPublic},
       R::kPublic,
       0},
      {"unknown wears confidence down first",
       {R::kPrivate, R::kPrivate, R::kUnknown},
       R::kPrivate,
       0},
      {"then forgets", {R::kPrivate, R::kPrivate, R::kUnknown, R::kUnknown}, R::kUnknown, 0},
  };
  for (const auto& c : cases) {
    // A new object for each case, since Record builds on what came before.
    NatStatus s;
    for (R r : c.seen) s.Record(r);
    EXPECT_EQ(s.Current(), c.want) << c.what;
    EXPECT_EQ(s.Confidence(), c.confidence) << c.what;
  }
}

}  // namespace
}  // namespace ekv::libp2p::autonat
