// Circuit relay against an independent implementation (js-libp2p on Node),
// with each side as the relay in turn, on loopback only.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <thread>

#include "localfs/fault_fs.hpp"
#include "onion/tor.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/client.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "relayhost/relayhost.hpp"
#include "support/js_peer.hpp"

namespace ekv::libp2p::relay {
namespace {

using libp2p::testing::EchoHandler;
using libp2p::testing::Loop;
using libp2p::testing::makeHost;
using libp2p::testing::protos;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A peer script of this folder.
struct JsPeer : support::JsPeer {
  explicit JsPeer(std::vector<std::string> args)
      : support::JsPeer({.dir = EKV_RELAY_INTEROP_DIR, .args = std::move(args)}) {}
};

Task<Result<size_t>> readCount(std::shared_ptr<Stream> s) {
  Bytes buf(65536);
  size_t got = 0;
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return got;
      co_return base::Fail(n.error());
    }
    got += *n;
  }
}

Task<void> writeAll(std::shared_ptr<Stream> s, size_t size, Status* out) {
  Bytes chunk(65536, 0x5a);
  for (size_t sent = 0; sent < size && *out; sent += chunk.size())
    *out = co_await s->Write(ByteView(chunk).first(std::min(chunk.size(), size - sent)));
  if (*out) *out = co_await s->CloseWrite();
}

// Echoes `size` bytes over a stream that may use a limited connection.
Task<Result<size_t>> echo(std::shared_ptr<Host> h, PeerId peer, size_t size) {
  Marks marks = Marks().AllowLimited("interop circuit");
  Context none;
  auto s = co_await h->NewStream(peer, protos("/echo/1"), none, std::move(marks));
  if (!s) co_return base::Fail(s.error());
  Status w = base::Ok();
  auto got = co_await (readCount(*s) && writeAll(*s, size, &w));
  if (!w) co_return base::Fail(w.error());
  co_return got;
}

class RelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(EKV_RELAY_INTEROP_DIR) +
                                 "/node_modules/@libp2p/circuit-relay-v2"))
      GTEST_SKIP() << "js-libp2p not installed (scripts/setup runs npm ci)";
  }
};

TEST_F(RelayInterop, JsRelayCarriesACircuitBetweenCppHosts) {
  // Reservations for 3 s, circuits up to 512 KiB each way.
  JsPeer relay({"relay", "40", "3000", std::to_string(512 << 10), "600000"});
  auto w = relay.Words();
  ASSERT_EQ(w.size(), 2u);
  ASSERT_EQ(w[0], "LISTEN");
  auto relay_addr = Multiaddr::Parse(w[1]);
  ASSERT_TRUE(relay_addr) << w[1];

  Loop loop;
  auto a = makeHost(loop, 41);
  auto b = makeHost(loop, 42);
  auto ca = Client::Attach(a);
  auto cb = Client::Attach(b);
  b->SetStreamHandler("/echo/1", EchoHandler());
  StaticRelayOptions keep;
  keep.tick = 100ms;
  keep.renew_before = 2s;
  auto kept = StaticRelays::Start(b, cb, {*relay_addr}, keep);
  ASSERT_TRUE(support::Eventually([&] { return !kept->CircuitAddrs().empty(); }, 20s));

  auto circuit = kept->CircuitAddrs()[0].WithPeer(b->Id());
  Marks marks = Marks().AllowLimited("interop circuit");
  auto conn = loop.Run(a->Connect(circuit, {}, marks));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->Limited());
  EXPECT_EQ((*conn)->Limit()->data, 512u << 10);
  auto small = loop.Run(echo(a, b->Id(), 64 << 10));
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, 64u << 10);

  // The JS relay's 3 s reservations are renewed before they lapse.
  EXPECT_TRUE(support::Eventually([&] { return kept->Made() >= 3; }, 20s)) << kept->Made();
  EXPECT_FALSE(kept->CircuitAddrs().empty());

  // Past its data limit the JS relay ends the circuit.
  auto big = loop.Run(echo(a, b->Id(), 2 << 20));
  EXPECT_FALSE(big && *big == (2u << 20));
  EXPECT_TRUE(support::Eventually([&] { return (*conn)->IsClosed(); }, 20s));
}

TEST_F(RelayInterop, CppRelayCarriesACircuitBetweenJsHosts) {
  Loop loop;
  auto r = makeHost(loop, 50);
  ServiceOptions opts;
  opts.resources.limit = Limit{600, 256 << 10};
  opts.resources.reservation_ttl = 15s;
  opts.addrs = {r->ListenAddrs()[0]};
  auto svc = Service::Start(r, opts);
  auto relay_addr = r->ListenAddrs()[0].WithPeer(r->Id()).ToString();

  JsPeer listener({"listen", "51", relay_addr});
  auto w = listener.Words();
  ASSERT_EQ(w.size(), 2u);
  ASSERT_EQ(w[0], "CIRCUIT");
  auto reserved_at = std::chrono::steady_clock::now();
  // A listener that missed its relay's fixed time tried again, and the relay
  // may have granted the missed attempt too.
  const auto granted = svc->Granted();
  EXPECT_GE(granted, 1u);

  JsPeer dialer({"dial", "52", w[1]});
  auto connected = dialer.Words();
  ASSERT_EQ(connected.size(), 3u);
  EXPECT_EQ(connected[0], "CONNECTED");
  EXPECT_EQ(connected[2], "limited");
  EXPECT_EQ(dialer.Words(), (std::vector<std::string>{"SMALL", "ok"}));
  // 1 MiB each way is past the 256 KiB limit: the circuit is closed.
  EXPECT_EQ(dialer.Words(), (std::vector<std::string>{"BIG", "failed"}));
  EXPECT_TRUE(support::Eventually([&] { return svc->Circuits() == 0; }, 10s));

  // Once the 15 s are over the reservation is gone until the JS peer renews
  // it (js-libp2p waits at least 30 s before it does).
  auto c = makeHost(loop, 53);
  auto cc = Client::Attach(c);
  auto circuit = *Multiaddr::Parse(w[1]);
  std::this_thread::sleep_until(reserved_at + 16s);
  auto lapsed = loop.Run(cc->Dial(circuit, base::WithTimeout(10s)));
  ASSERT_FALSE(lapsed);
  EXPECT_NE(lapsed.error().Message().find("NO_RESERVATION"), std::string::npos)
      << lapsed.error().Message();
  ASSERT_TRUE(support::Eventually([&] { return svc->Granted() > granted; }, 60s));
  auto renewed = loop.Run(cc->Dial(circuit, base::WithTimeout(10s)));
  EXPECT_TRUE(renewed) << renewed.error().Message();
  svc->Close();
}

// The relay host of a tor-relay profile: it listens on the onion service's
// port alone, grants reservations with the profile's limits and its bridge
// address, and carries circuits between js-libp2p peers. One test, because
// the port is fixed.
Task<bool> stopped(relayhost::Relay& r) {
  co_await r.Stop();
  co_return true;
}

std::string torRelayProfile(const std::string& own) {
  sharedprofile::Network n;
  n.GenesisID = std::string(64, 'c');
  n.Version = 6;
  n.Ledger.EconomyVersion = 2;
  n.Ledger.ChainID = "ekv-lab-test";
  n.Ledger.GenesisTime = 1'700'000'000;
  n.Ledger.ValidatorPublicKey = Bytes(32, 7);
  n.AuthorityPeerID = PeerId::FromEd25519(Bytes(32, 1)).ToString();
  n.Transport = sharedprofile::kTorRelay;
  n.OnionHost = onion::HostFromKey(Bytes(32, 21));
  n.ExtraOnions = {onion::HostFromKey(Bytes(32, 22))};
  // The other relay is down: the server starts all the same.
  n.Bootstrap =
      n.Relays = {"/ip4/127.0.0.1/tcp/31082/p2p/" + own,
                  "/ip4/127.0.0.1/tcp/31083/p2p/" + PeerId::FromEd25519(Bytes(32, 6)).ToString()};
  return *sharedprofile::Encode(n);
}

TEST(RelayHostInterop, TorRelayServesCppAndJsPeers) {
  localfs::testing::TempDir dir;
  const std::string folder = dir.Path("relay");
  auto seed = relayhost::Identity(folder, true);
  ASSERT_TRUE(seed) << seed.error().Message();
  const std::string own = relayhost::PeerID(*seed)->ToString();
  const std::string profile = torRelayProfile(own);

  Loop loop;
  auto started = loop.Run(relayhost::Start({}, folder, Bytes(profile.begin(), profile.end())));
  ASSERT_TRUE(started) << started.error().Message();
  auto& relay = **started;
  struct Stopper {
    Loop& loop;
    relayhost::Relay& relay;
    ~Stopper() { EXPECT_TRUE(loop.Run(stopped(relay))); }
  } stopper{loop, relay};
  ASSERT_NE(relay.Service(), nullptr);
  std::vector<std::string> listening;
  for (const auto& a : relay.Node()->Host()->InterfaceListenAddrs())
    listening.push_back(a.ToString());
  EXPECT_EQ(listening, std::vector<std::string>{"/ip4/127.0.0.1/tcp/31081"});

  const std::string direct = "/ip4/127.0.0.1/tcp/31081/p2p/" + own;
  auto client = makeHost(loop, 40);
  auto c = Client::Attach(client);
  auto r = loop.Run(
      c->Reserve(relay.Node()->Host()->Id(), {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/31081")}, {}));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->limit);
  EXPECT_EQ(r->limit->duration, 86400u);
  EXPECT_EQ(r->limit->data, 8ull << 30);
  std::vector<std::string> offered;
  for (const auto& a : r->addrs) offered.push_back(a.ToString());
  EXPECT_EQ(offered, std::vector<std::string>{"/ip4/127.0.0.1/tcp/31082/p2p/" + own});
  c->Detach();

  if (std::filesystem::exists(std::string(EKV_RELAY_INTEROP_DIR) +
                              "/node_modules/@libp2p/circuit-relay-v2")) {
    JsPeer listener({"listen", "53", direct});
    auto w = listener.Words();
    ASSERT_EQ(w.size(), 2u);
    ASSERT_EQ(w[0], "CIRCUIT");
    // A circuit on the announced bridge port goes to the relay's own port:
    // the onion bridge that would forward it is not part of this test.
    std::string circuit = w[1];
    if (const auto at = circuit.find("/tcp/31082/"); at != std::string::npos)
      circuit.replace(at, 11, "/tcp/31081/");
    EXPECT_NE(circuit.find("/p2p-circuit/p2p/"), std::string::npos) << circuit;
    JsPeer dialer({"dial", "54", circuit});
    auto connected = dialer.Words();
    ASSERT_EQ(connected.size(), 3u);
    EXPECT_EQ(connected[0], "CONNECTED");
    EXPECT_EQ(connected[2], "limited");
    EXPECT_EQ(dialer.Words(), (std::vector<std::string>{"SMALL", "ok"}));
    EXPECT_EQ(dialer.Words(), (std::vector<std::string>{"BIG", "ok"}));
    EXPECT_EQ(relay.Service()->Reservations(), 2u);  // the C++ client is still connected
  }
  // Stopping twice is harmless.
  EXPECT_TRUE(loop.Run(stopped(relay)));
}

}  // namespace
}  // namespace ekv::libp2p::relay
