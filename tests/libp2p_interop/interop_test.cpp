// The host against an independent implementation (js-libp2p on Node), both
// directions, on loopback only.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "support/js_peer.hpp"

namespace ekv::libp2p {
namespace {

using testing::Loop;
using testing::protos;
using testing::seeded;

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kEchoSize = 16 << 20;
constexpr int kStreams = 8;

// A peer script of this folder.
struct JsPeer : support::JsPeer {
  explicit JsPeer(std::vector<std::string> args, std::string script = "peer.mjs")
      : support::JsPeer({.dir = EKV_INTEROP_DIR,
                         .script = std::move(script),
                         .args = std::move(args),
                         .wait = 120s}) {}
};

// The product alone repeats every 256 bytes; the shifted term changes every 2048, so blocks that
// arrive swapped or shifted are noticed. With i = 0, byte 0 is 0 and byte 2048 is 0 ^ 1 = 1. Byte
// 0 equals i, so streams differ from each other too.
Bytes pattern(size_t n, int i) {
  Bytes b(n);
  for (size_t x = 0; x < n; ++x) b[x] = static_cast<uint8_t>(((x * 131 + i) ^ (x >> 11)) & 0xff);
  return b;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(EKV_INTEROP_DIR) + "/node_modules/libp2p"))
      GTEST_SKIP() << "js-libp2p not installed (scripts/setup runs npm ci)";
  }
  // The managers on, with the limits a node runs with, so that the peer meets
  // every check on its way in.
  static ResourceLimits nodeLimits() {
    // The eight parallel echo streams have to fit the tightest stream limit here, 16 per peer and
    // protocol.
    ResourceLimits l;
    l.system.streams = 512;
    l.system.conns = 128;
    l.system.fd = 256;
    l.system.memory = 512ull << 20;
    l.service.streams = 128;
    l.service.memory = 64ull << 20;
    l.service_peer.streams = 16;
    l.service_peer.memory = 16ull << 20;
    l.protocol.streams = 128;
    l.protocol.memory = 64ull << 20;
    l.protocol_peer.streams = 16;
    l.protocol_peer.memory = 32ull << 20;
    l.peer.streams = 64;
    l.peer.conns = 8;
    l.peer.memory = 384ull << 20;
    l.stream.memory = 352ull << 20;
    return l;
  }
  std::shared_ptr<Host> makeHost(uint8_t seed,
                                 std::vector<std::string> security = DefaultSecurity()) {
    HostConfig cfg;
    cfg.security = std::move(security);
    // Port 0 lets the system pick a free port, so tests must read the real address from
    // ListenAddrs.
    cfg.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    cfg.resources = ResourceManager::New(nodeLimits());
    cfg.conn_manager = std::make_shared<ConnManager>(ConnManagerConfig{});
    cfg.gater = std::make_shared<ConnectionGater>();
    auto h = Host::New(loop_.Ctx().get_executor(), seeded(seed), cfg);
    EXPECT_TRUE(h) << h.error().Message();
    auto host = *h;
    loop_.Adopt(host);
    // Sends each chunk back as it arrives, so a 16 MiB echo never sits here whole. A failed read,
    // end of stream included, leads to Close; a failed write returns without it.
    host->SetStreamHandler("/echo/1", [](std::shared_ptr<Stream> s) -> Task<void> {
      Bytes buf(256 * 1024);
      while (true) {
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        if (!co_await s->Write(ByteView(buf).first(*n))) co_return;
      }
      co_await s->Close();
    });
    host->SetStreamHandler("/reset/1", [](std::shared_ptr<Stream> s) -> Task<void> {
      s->Reset();
      co_return;
    });
    return host;
  }
  Loop loop_;
};

// An error means the stream failed; false means it worked but the bytes came back different.
Task<Result<bool>> echoOnce(std::shared_ptr<Host> h, PeerId peer, int i) {
  auto s = co_await h->NewStream(peer, protos("/echo/1"));
  if (!s) co_return base::Fail(s.error());
  Bytes want = pattern(kEchoSize, i);
  auto reader = [](std::shared_ptr<Stream> s) -> Task<Result<Bytes>> {
    Bytes got, buf(256 * 1024);
    while (true) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        // End of stream is the success case: the far side has finished its echo. Other errors are
        // passed on.
        if (n.error().Is(ErrEOF)) co_return got;
        co_return base::Fail(n.error());
      }
      base::Append(got, ByteView(buf).first(*n));
    }
  };
  auto writer = [](std::shared_ptr<Stream> s, const Bytes* data) -> Task<Status> {
    EKV_CO_CHECK(co_await s->Write(*data));
    // Closing only the write side tells the echo that the data is complete while the reader can
    // still collect the rest.
    co_return co_await s->CloseWrite();
  };
  // Both halves must run at once: the echo answers while data is still being sent, and writing all
  // 16 MiB before reading could stall both ends once their windows fill. Failures come back as
  // values, not exceptions, so neither half cancels the other. The writer's pointer stays good
  // because want lives in this frame until both are done.
  auto [got, w] = co_await (reader(*s) && writer(*s, &want));
  if (!w) co_return base::Fail(w.error());
  if (!got) co_return base::Fail(got.error());
  co_return *got == want;
}

TEST_F(Interop, CppDialsJs) {
  JsPeer js({"listen", "21"});
  std::string listen = js.Line();
  ASSERT_EQ(listen.rfind("LISTEN ", 0), 0u) << listen;
  // Skips the seven characters of "LISTEN ".
  auto addr = Multiaddr::Parse(listen.substr(7));
  ASSERT_TRUE(addr) << listen;
  PeerId js_id = seeded(21).Id();
  ASSERT_EQ(addr->TrailingPeer(), js_id);  // both sides derive the same ID from the seed

  // A wrong expected identity fails the handshake here and leaves no
  // connection on the JS side.
  auto liar = makeHost(22);
  // The address must not name the real peer, so that the expected ID comes from seed 23 alone
  // while the peer runs on seed 21.
  std::vector<Multiaddr> at{addr->WithoutTrailingPeer()};
  auto wrong = loop_.Run(liar->Connect(seeded(23).Id(), at));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrPeerIdMismatch)) << wrong.error().Message();
  // Gives the JS side time to drop the failed connection before it is asked for its count.
  std::this_thread::sleep_for(300ms);
  js.Send("conns " + liar->Id().ToString());
  EXPECT_EQ(js.Line(), "CONNS 0");

  auto h = makeHost(20);
  auto conn = loop_.Run(h->Connect(*addr));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemotePeer(), js_id);
  auto info = h->PeerInfo(js_id);
  ASSERT_TRUE(info);
  EXPECT_NE(info->agent_version.find("js-libp2p"), std::string::npos) << info->agent_version;
  js.Send("agent " + h->Id().ToString());
  EXPECT_EQ(js.Line(), "AGENT EKV/v0.6.5-testnet");

  auto rtt = loop_.Run(h->Ping(js_id));
  ASSERT_TRUE(rtt) << rtt.error().Message();

  std::vector<std::future<Result<bool>>> futs;
  // All streams are started before the first result is awaited, so they overlap. Each lambda
  // copies i, since the loop moves on before the coroutine may run.
  for (int i = 0; i < kStreams; ++i)
    futs.push_back(asio::co_spawn(
        loop_.Ctx(), [h, js_id, i] { return echoOnce(h, js_id, i); }, asio::use_future));
  for (int i = 0; i < kStreams; ++i) {
    auto r = futs[i].get();
    ASSERT_TRUE(r) << "stream " << i << ": " << r.error().Message();
    EXPECT_TRUE(*r) << "stream " << i << " came back different";
  }

  // The read is meant to fail, and with a reset rather than an end of stream, which shows that the
  // two stay distinct across implementations.
  auto reset = loop_.Run([](std::shared_ptr<Host> h, PeerId p) -> Task<Result<size_t>> {
    auto s = co_await h->NewStream(p, protos("/reset/1"));
    if (!s) co_return base::Fail(s.error());
    Bytes buf(16);
    co_return co_await (*s)->ReadSome(buf);
  }(h, js_id));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Is(ErrReset)) << reset.error().Message();
  js.Send("quit");
}

// The peer script drives this direction and reports one line per step; each Line() call takes the
// next one, so the checks must keep the script's order.
TEST_F(Interop, JsDialsCpp) {
  auto h = makeHost(30);
  std::string addr = h->ListenAddrs()[0].ToString();
  PeerId js_id = seeded(31).Id();
  // The last argument is a wrong host ID, from seed 32, for the attempt that must be refused.
  JsPeer js({"dial", "31", addr, h->Id().ToString(), seeded(32).Id().ToString()});
  std::string refused = js.Line();
  EXPECT_EQ(refused, "WRONG_ID_REFUSED UnexpectedPeerError");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h->Connected(js_id));  // the failed handshake left nothing here either
  // The check above has to come before this, because the script's real connection would make
  // Connected true.
  js.Send("go");
  EXPECT_EQ(js.Line(), "CONNECTED " + h->Id().ToString());
  EXPECT_EQ(js.Line(), "AGENT EKV/v0.6.5-testnet");
  EXPECT_EQ(js.Line().rfind("PING ", 0), 0u);
  // The wait is long because eight streams of 16 MiB move 128 MiB in each direction.
  std::string echo = js.Line(240s);
  // The numbers are kStreams and kEchoSize written out (16 << 20 = 16777216), so a change to
  // either constant must be made here too. Whatever follows them on the line is not compared.
  EXPECT_EQ(echo.rfind("ECHO 8 16777216 ", 0), 0u) << echo;
  EXPECT_EQ(js.Line(), "RESET_SEEN");
  ASSERT_EQ(js.Line(), "DONE");
  // The peer keeps the connection until "quit"; the host identifies an
  // inbound peer on its own time, so its record is awaited.
  auto conns = h->ConnsToPeer(js_id);
  // Must stop the test on failure, since conns[0] is read next.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->Dir(), Direction::kInbound);
  std::optional<IdentifyInfo> info;
  // The condition itself fetches the record, before it looks at the clock, so info is set as soon
  // as the loop ends in success. It polls every 5 ms for up to 30 s.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !(info = h->PeerInfo(js_id)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(info);
  EXPECT_NE(info->agent_version.find("js-libp2p"), std::string::npos) << info->agent_version;
  js.Send("quit");
}

// With Noise offered by neither side, TLS carries the connection: a JS peer
// that speaks only TLS dials the host, then the host dials it.
TEST_F(Interop, TlsBothWaysWithoutNoise) {
  // TLS is the only entry in the security list, so a connection cannot fall back to Noise.
  auto h = makeHost(40, {std::string(kTlsProtocolId)});
  {
    // The block ends this peer before the listening one is created.
    JsPeer js({"dial", "41", h->ListenAddrs()[0].ToString() + "/p2p/" + h->Id().ToString()},
              "tls_peer.mjs");
    EXPECT_EQ(js.Line(), "CONNECTED " + h->Id().ToString() + " /tls/1.0.0");
    EXPECT_EQ(js.Line(), "ECHO ok");
  }
  JsPeer js({"listen", "42"}, "tls_peer.mjs");
  std::string listen = js.Line();
  ASSERT_EQ(listen.rfind("LISTEN ", 0), 0u) << listen;
  auto addr = Multiaddr::Parse(listen.substr(7));
  ASSERT_TRUE(addr);
  PeerId peer = seeded(42).Id();
  // Must come before Connect, which is given only the peer ID and no address.
  h->AddAddrs(peer, {*addr});
  auto c = loop_.Run(h->Connect(peer));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Security(), "/tls/1.0.0");
  for (int i = 0; i < 2; ++i) {
    auto ok = loop_.Run(echoOnce(h, peer, i));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(*ok);
  }
  // The JS end is asked as well, so that both sides are seen to name the same security protocol.
  js.Send("conn " + h->Id().ToString());
  EXPECT_EQ(js.Line(), "CONN /tls/1.0.0");
  js.Send("quit");
}

}  // namespace
}  // namespace ekv::libp2p
