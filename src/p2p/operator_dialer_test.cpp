#include "p2p/operator_dialer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/node.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/service.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;

std::string idText(uint8_t seed) { return libp2p::testing::seeded(seed).Id().ToString(); }

// A pinned validator's relay-only node with one relay per entry.
NodeConfig pinned(std::vector<std::string> relays, std::map<std::string, std::string> sockets) {
  NodeConfig c;
  c.RelayOnly = true;
  c.AllowPrivate = true;
  c.Relays = std::move(relays);
  c.OperatorSockets = std::move(sockets);
  return c;
}

struct FixedClock final : base::Clock {
  base::TimePoint now{std::chrono::seconds(1'800'000'000)};
  base::TimePoint Now() const override { return now; }
};

TEST(OperatorDialer, Building) {
  const std::string r1 = "/ip4/127.0.0.1/tcp/31082/p2p/" + idText(1);
  const std::string r2 = "/ip4/127.0.0.1/tcp/31083/p2p/" + idText(2);
  struct Case {
    const char* name;
    NodeConfig cfg;
    const base::Sentinel* want;  // nullptr: built
  } cases[] = {
      {"two relays, two sockets",
       pinned({r1, r2}, {{r1, "127.0.0.1:31081"}, {r2, "127.0.0.1:40001"}}), nullptr},
      {"two relays, one socket", pinned({r1, r2}, {{r1, "127.0.0.1:31081"}}), &ErrOperatorSockets},
      {"relay on 127.0.0.2",
       pinned({"/ip4/127.0.0.2/tcp/31082/p2p/" + idText(1)},
              {{"/ip4/127.0.0.2/tcp/31082/p2p/" + idText(1), "127.0.0.1:31081"}}),
       &ErrOperatorNotPinned},
      {"relay on IPv6 loopback",
       pinned({"/ip6/::1/tcp/31082/p2p/" + idText(1)},
              {{"/ip6/::1/tcp/31082/p2p/" + idText(1), "127.0.0.1:31081"}}),
       &ErrOperatorNotPinned},
      {"socket port 0", pinned({r1}, {{r1, "127.0.0.1:0"}}), &ErrOperatorSocket},
      {"socket elsewhere", pinned({r1}, {{r1, "127.0.0.2:31081"}}), &ErrOperatorSocket},
      {"socket not an address", pinned({r1}, {{r1, "localhost:31081"}}), &ErrOperatorSocket},
      {"socket for another entry", pinned({r1}, {{r2, "127.0.0.1:31081"}}), &ErrOperatorSocket},
  };
  for (auto& c : cases) {
    auto paths = relayPaths::make(c.cfg);
    ASSERT_TRUE(paths) << c.name << ": " << paths.error().Message();
    auto d = operatorDialer::make(*paths, c.cfg);
    if (c.want == nullptr) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
      EXPECT_EQ((*d)->routes().at("/ip4/127.0.0.1/tcp/31082"), (operatorSocket{31082, 31081}));
      EXPECT_EQ((*d)->routes().at("/ip4/127.0.0.1/tcp/31083"), (operatorSocket{31083, 40001}));
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_TRUE(d.error().Is(*c.want)) << c.name << ": " << d.error().Message();
    }
  }
  // Without relay paths or private addresses nothing is built.
  auto cfg = pinned({r1}, {{r1, "127.0.0.1:31081"}});
  EXPECT_TRUE(operatorDialer::make(nullptr, cfg).error().Is(ErrOperatorSockets));
  auto paths = *relayPaths::make(cfg);
  cfg.AllowPrivate = false;
  EXPECT_TRUE(operatorDialer::make(paths, cfg).error().Is(ErrOperatorSockets));
}

TEST(OperatorDialer, ChoosingADestination) {
  const std::string r1 = "/ip4/127.0.0.1/tcp/31082/p2p/" + idText(1);
  auto cfg = pinned({r1}, {{r1, "127.0.0.1:31081"}});
  cfg.Participant = true;
  FixedClock clock;
  auto paths = *relayPaths::make(cfg, &clock);
  auto d = *operatorDialer::make(paths, cfg);
  auto choose = [&](const std::string& text) { return d->choose(*Multiaddr::Parse(text)); };

  EXPECT_EQ(*choose("/ip4/127.0.0.1/tcp/31082"), (operatorSocket{31082, 31081}));
  EXPECT_EQ(*choose(r1), (operatorSocket{31082, 31081}));
  EXPECT_TRUE(choose("/ip4/8.8.8.8/tcp/31082").error().Is(ErrUnrecognizedDial));
  EXPECT_TRUE(choose("/ip4/127.0.0.1/tcp/40000").error().Is(ErrUnrecognizedDial));

  // Routes live 600 s from when they were recorded.
  ASSERT_TRUE(paths->wallet().record(libp2p::testing::seeded(7).Id(),
                                     *Multiaddr::Parse("/ip4/127.0.0.1/tcp/40000"),
                                     clock.now - 599s));
  ASSERT_TRUE(paths->wallet().record(libp2p::testing::seeded(8).Id(),
                                     *Multiaddr::Parse("/ip4/127.0.0.1/tcp/40001"),
                                     clock.now - 600s));
  EXPECT_EQ(*choose("/ip4/127.0.0.1/tcp/40000"), (operatorSocket{40000, 40000}));
  // A stale wallet route is not dialled.
  EXPECT_TRUE(choose("/ip4/127.0.0.1/tcp/40001").error().Is(ErrUnrecognizedDial));
  clock.now += 1s;
  EXPECT_TRUE(choose("/ip4/127.0.0.1/tcp/40000").error().Is(ErrUnrecognizedDial));
}

// The node reaches its pinned relay through the mapped socket, and the
// connection reports the pinned address.
TEST(OperatorDialer, PinnedRelayThroughTheMappedSocket) {
  libp2p::testing::Loop loop;
  auto relay = libp2p::testing::makeHost(loop, 1);
  auto service = libp2p::relay::Service::Start(relay, {});
  const auto mapped = relay->ListenAddrs().at(0).TcpEndpoint()->port;
  // A pinned port nothing listens on.
  uint16_t pinnedPort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    pinnedPort = a.local_endpoint().port();
  }
  const std::string entry =
      "/ip4/127.0.0.1/tcp/" + std::to_string(pinnedPort) + "/p2p/" + relay->Id().ToString();
  auto cfg = pinned({entry}, {{entry, "127.0.0.1:" + std::to_string(mapped)}});
  cfg.Identity = base::Bytes(32, 9);
  auto n = loop.Run(Node::New({}, cfg));
  ASSERT_TRUE(n) << n.error().Message();
  bool reserved = false;
  for (int i = 0; i < 200 && !reserved; ++i) {
    reserved = !(*n)->Addresses().empty();
    if (!reserved) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reserved);
  auto conns = (*n)->Host()->ConnsToPeer(relay->Id());
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0]->RemoteAddr().ToString(), "/ip4/127.0.0.1/tcp/" + std::to_string(pinnedPort));

  // Any other destination fails at the dialer.
  auto other =
      loop.Run((*n)->Connect(base::WithTimeout(5s), "/ip4/127.0.0.1/tcp/1/p2p/" + idText(5)));
  EXPECT_FALSE(other);
  loop.Run((*n)->Close());
  service->Close();
}

}  // namespace
}  // namespace ekv::p2p
