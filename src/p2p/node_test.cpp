/*
 * Tests a Node from the outside in: its configuration rules, the host each mode builds, and then
 * its dialling, closing, holder hints, allowlist, storage, paced writes and peer exchange. Tests
 * start from a small valid configuration, change what they are about, and run the node's
 * coroutines to completion on the fixture's loop from the test thread. Nodes listen on loopback
 * ports and get their identity from a one-byte seed, so nodes that meet in one test need different
 * seeds. State that changes in the background is polled with a deadline, while state that must
 * hold when a call returns is checked at once.
 */
#include "p2p/node.hpp"

#include <gtest/gtest.h>

#include "localfs/fault_fs.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "support/golden_lines.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;

// Both ends use this ID: the test registers echo() under it, and roundTrip() asks for it when it
// opens a stream.
const char* const kEcho = "/test/echo/1";

// Looks up the expected genesis hash for a network name. A missing name is recorded as a failure
// but does not end the test, so the caller goes on with an empty string.
std::string goldenGenesis(const std::string& name) {
  const auto g = support::GoldenLines(EKV_SOURCE_DIR "/tests/p2p/golden.txt");
  if (auto it = g.find(name); it != g.end()) return it->second;
  ADD_FAILURE() << "no golden genesis for " << name;
  return {};
}

// Polls pred every 20 ms until it holds or the limit has passed. The sleep blocks the calling
// thread, so call it from the test thread and not from a coroutine on the loop.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so that a condition that came true during the final sleep still counts. It also
  // means pred runs at least once, even with a limit of zero.
  return pred();
}

// Gives the text of a valid peer ID without starting a node for it, for peers that are only named
// or that nobody answers for.
std::string peerText(uint8_t seed) { return libp2p::testing::seeded(seed).Id().ToString(); }

// A free loopback port: bound, then released.
uint16_t nodePort() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes when the function returns, which leaves the
  // number for the caller to bind.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Finds out by binding: the bind fails while another socket still listens on the port. A failed
// open needs no check of its own, since the bind that follows then fails too and sets ec.
bool portFree(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  std::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A node on loopback that admits its LAN.
NodeConfig nodeLanConfig(uint8_t seed) {
  // The seed fills all 32 identity bytes, so the same seed gives the same peer and different seeds
  // give different ones. Tests that need NAT traversal, relays or public rules clear LanOnly, and
  // for public rules AllowPrivate as well.
  NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  c.Identity = base::Bytes(32, seed);
  c.AllowPrivate = true;
  c.LanOnly = true;
  return c;
}

// Every byte written, piece by piece, with when it came.
struct Recorder final : libp2p::ByteStream {
  // Entry i of writes and entry i of at describe the same Write call, so a test can check both the
  // cutting into pieces and the pauses between them. Writes always succeed and reads report the
  // end of the stream at once.
  std::vector<size_t> writes;
  std::vector<std::chrono::steady_clock::time_point> at;
  Task<Result<size_t>> ReadSome(base::MutableByteView) override {
    co_return base::Fail(base::ErrEOF);
  }
  Task<Status> Write(base::ByteView data) override {
    writes.push_back(data.size());
    at.push_back(std::chrono::steady_clock::now());
    co_return base::Ok();
  }
  void Abort() override {}
};

class NodeTest : public testing::NodeFixture {
 protected:
  // Answers with whatever one read returns, at most 64 bytes, and then closes. Messages sent by
  // roundTrip() must therefore stay short: it waits for as many bytes as it sent, and a longer one
  // would not come back whole.
  static Task<void> echo(std::shared_ptr<libp2p::Stream> s) {
    std::array<uint8_t, 64> buf{};
    auto n = co_await s->ReadSome(buf);
    // A failed read skips the answer but still goes on to the close.
    if (n) (void)co_await s->Write(base::ByteView(buf.data(), *n));
    (void)co_await s->Close();
  }
  // Opens a stream, sends msg and returns what comes back, or the first error met. The arguments
  // are taken by value because the coroutine suspends, and references to a caller's temporaries
  // could be gone when it resumes.
  static Task<Result<std::string>> roundTrip(std::shared_ptr<Node> from, PeerId to,
                                             std::string msg) {
    std::vector<std::string> protocols{kEcho};
    auto s = co_await from->OpenStream(base::WithTimeout(10s), to, protocols);
    if (!s) co_return base::Fail(s.error());
    EKV_CO_CHECK(co_await (*s)->Write(base::AsBytes(msg)));
    // Sized before the read, because ReadFull fills exactly the view it is given and the string
    // must own that many bytes.
    std::string got(msg.size(), '\0');
    EKV_CO_CHECK(co_await libp2p::ReadFull(
        **s, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    // The right bytes are not enough: the stream must also end at the peer that was asked for.
    if (!(((*s)->RemotePeer()) == to)) co_return base::Fail("stream reached another peer");
    (void)co_await (*s)->Close();
    co_return got;
  }
};

// Each case makes one edit to a configuration that would start, so the error can come only from
// that edit. The last start checks the accepted side of the name limit: 64 characters pass where
// 65 fail.
TEST_F(NodeTest, NewRefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(NodeConfig&)> edit;
    std::string err;
  };
  // 64 lower case hex digits, the accepted form. The length cases are cut from it: substr(1)
  // leaves 63 and one more letter makes 65.
  const std::string g(64, 'a');
  const std::string peer = peerText(9);
  // Several cases also fix the order of the checks. "/p2p/x" is no valid peer address, yet 33 or
  // 17 of them must give the count error, so counting comes before parsing. A listen entry of 513
  // slashes is too long, while one of 512 gets past that rule and fails in the parser, which the
  // colon in "listen address: " tells apart.
  const Case cases[] = {
      {"name of 65", [](auto& c) { c.NetworkName = std::string(65, 'a'); }, "invalid network name"},
      {"leading dash", [](auto& c) { c.NetworkName = "-lab"; }, "invalid network name"},
      {"upper case name", [](auto& c) { c.NetworkName = "Lab"; }, "invalid network name"},
      {"no genesis in public",
       [](auto& c) {
         c.AllowPrivate = false;
         c.LanOnly = false;
       },
       "public networking requires a pinned genesis hash"},
      {"upper case genesis", [&](auto& c) { c.GenesisHash = std::string(64, 'A'); },
       "genesis hash must be canonical SHA-256 hex"},
      {"genesis of 63", [&](auto& c) { c.GenesisHash = g.substr(1); },
       "genesis hash must be canonical SHA-256 hex"},
      {"genesis of 65", [&](auto& c) { c.GenesisHash = g + "a"; },
       "genesis hash must be canonical SHA-256 hex"},
      {"17 listeners", [](auto& c) { c.Listen.assign(17, "/ip4/127.0.0.1/tcp/0"); },
       "too many configured addresses"},
      {"33 bootstrap peers", [](auto& c) { c.Bootstrap.assign(33, "/p2p/x"); },
       "too many configured addresses"},
      {"17 relays", [](auto& c) { c.Relays.assign(17, "/p2p/x"); },
       "too many configured addresses"},
      {"listen of 513", [](auto& c) { c.Listen = {std::string(513, '/')}; },
       "listen address too long"},
      {"unparsable listen", [](auto& c) { c.Listen = {"/ip4/127.0.0.1/tcp"}; }, "listen address: "},
      {"listen of 512 passes the length rule", [](auto& c) { c.Listen = {std::string(512, '/')}; },
       "listen address: "},
      {"short identity", [](auto& c) { c.Identity = base::Bytes(31, 1); },
       "identity must be a 32-byte Ed25519 seed"},
      {"relay-only on a LAN", [](auto& c) { c.RelayOnly = true; },
       "relay-only mode requires configured relays and no direct announcement"},
      {"operator relay dialer",
       [&](auto& c) {
         c.OperatorSockets = {{"/p2p/" + peer, "127.0.0.1:1"}};
       },
       "libp2p: operator sockets require all pinned loopback relay addresses"},
      {"announce on a LAN", [](auto& c) { c.Announce = {"/ip4/8.8.8.8/tcp/1"}; },
       "libp2p: invalid advertised endpoints for this transport"},
      {"relay without identity", [](auto& c) { c.Relays = {"/ip4/127.0.0.1/tcp/1"}; },
       "libp2p: peer address requires /p2p identity"},
      {"allowlist entry", [](auto& c) { c.WriteAllowlist = {"nope"}; },
       "invalid allowlisted peer ID"},
      {"bootstrap without identity", [](auto& c) { c.Bootstrap = {"/ip4/127.0.0.1/tcp/1"}; },
       "bootstrap: peer address requires /p2p identity"},
  };
  for (const auto& c : cases) {
    auto cfg = nodeLanConfig(1);
    c.edit(cfg);
    auto n = tryStart(cfg);
    // A fatal check, because n.error() below can be read only when the start failed.
    ASSERT_FALSE(n) << c.name;
    // Compares only the beginning, since messages such as "listen address: " go on with the
    // parser's own detail.
    EXPECT_EQ(n.error().Message().substr(0, c.err.size()), c.err)
        << c.name << ": " << n.error().Message();
  }
  // Names of 64 characters are fine.
  auto cfg = nodeLanConfig(1);
  cfg.NetworkName = std::string(64, 'z');
  EXPECT_TRUE(tryStart(cfg));
}

// With only AllowPrivate set, no genesis has to be pinned: the node falls back to the devnet-v2
// name and its golden hash. Both go into the protocol ID and the scope, which keeps networks with
// another name or genesis apart.
TEST_F(NodeTest, AllowPrivateAloneMakesAnIsolatedNetwork) {
  NodeConfig cfg;
  cfg.AllowPrivate = true;
  auto n = start(cfg);
  const std::string g = goldenGenesis("devnet-v2");
  EXPECT_EQ(n->NetworkName(), "devnet-v2");
  EXPECT_EQ(n->GenesisHash(), g);
  EXPECT_EQ(n->Protocol(), "/ekv/v0.2/devnet-v2/" + g + "/shards");
  EXPECT_EQ(n->Scope(), "ekv/v0.2/devnet-v2/" + g);
  auto listen = n->Host()->ListenAddrs();
  ASSERT_EQ(listen.size(), 1u);
  // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
  // port open.
  EXPECT_EQ(listen[0].ToString().rfind("/ip4/0.0.0.0/tcp/", 0), 0u) << listen[0].ToString();
  EXPECT_EQ(n->ShardTimeout(), 20s);

  auto protocols = n->Host()->Protocols();
  auto has = [&](const std::string& p) {
    return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
  };
  EXPECT_TRUE(has(n->Protocol()));
  EXPECT_TRUE(has("/ekv/v0.2/devnet-v2/" + g + "/peer-exchange"));
  // This protocol appears only when a contact book is configured, as the last case of
  // ModesOnTheBuiltHost shows.
  EXPECT_FALSE(has("/ekv/v0.2/devnet-v2/" + g + "/peer-exchange/wallet-contacts/1"));
}

// Checks each mode three ways: the plan made from the configuration, the protocols the built host
// answers, and what happens when it dials a real target. A plan that the host does not carry out
// would fail on the second or third.
TEST_F(NodeTest, ModesOnTheBuiltHost) {
  // A default-mode target: it answers dial-back requests.
  auto target_cfg = nodeLanConfig(2);
  // With LanOnly the target would not speak AutoNAT, and no case could ever learn its
  // reachability.
  target_cfg.LanOnly = false;
  auto target = start(target_cfg);
  const std::string target_addr = target->Addresses().at(0);
  const std::string g = goldenGenesis("lab-7");
  using libp2p::autonat::Reachability;

  struct Case {
    const char* name;
    std::function<void(NodeConfig&)> edit;
    HostPlan::Gate gate;
    bool nat, relay_client, wallet_contacts;
    const char* dial_err;  // null: reaches the loopback target
    Reachability found;    // once connected to the target
  };
  // Only "private allowed" both reaches the target and runs AutoNAT, so it alone ends as kPublic.
  // The public and loopback-only cases never connect, and the LAN-only ones have no AutoNAT, so
  // all of these stay kUnknown.
  const Case cases[] = {
      {"lan-only", [](auto&) {}, HostPlan::Gate::kAddress, false, false, false, nullptr,
       Reachability::kUnknown},
      {"private allowed", [](auto& c) { c.LanOnly = false; }, HostPlan::Gate::kAddress, true, true,
       false, nullptr, Reachability::kPublic},
      {"public",
       [&](auto& c) {
         c.LanOnly = c.AllowPrivate = false;
         c.GenesisHash = g;
       },
       HostPlan::Gate::kAddress, true, true, false, "private peer address requires AllowPrivate",
       Reachability::kUnknown},
      {"loopback-only",
       [](auto& c) {
         c.LanOnly = false;
         c.LoopbackOnly = true;
       },
       HostPlan::Gate::kLoopback, false, true, false, "connection refused by the gate",
       Reachability::kUnknown},
      {"with a contact book",
       [](auto& c) { c.Book = std::move(*peercontact::Book::Open("", std::string(64, '0'))); },
       HostPlan::Gate::kAddress, false, false, true, nullptr, Reachability::kUnknown},
  };
  TraversalTimings quick;
  // Lets the AutoNAT client try again many times within the 10 s wait below, should its first
  // attempt come to nothing.
  quick.autonat_retry = 50ms;
  // Each case its own identity: the target serves one exchange per peer per 500 ms.
  uint8_t seed = 100;
  for (const auto& c : cases) {
    auto cfg = nodeLanConfig(seed++);
    c.edit(cfg);
    auto n = start(cfg, quick);
    EXPECT_EQ(n->Plan().gate, c.gate) << c.name;
    EXPECT_EQ(n->Plan().port_mapping, c.nat) << c.name;
    EXPECT_EQ(n->Plan().autonat, c.nat) << c.name;
    EXPECT_EQ(n->Plan().hole_punching, c.nat) << c.name;
    EXPECT_EQ(n->Plan().relay_client, c.relay_client) << c.name;
    // What the host answers is what the mode runs; no node relays for others.
    auto protocols = n->Host()->Protocols();
    auto has = [&](std::string_view p) {
      return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
    };
    EXPECT_EQ(has(n->ExchangeProtocol() + "/wallet-contacts/1"), c.wallet_contacts) << c.name;
    EXPECT_EQ(has(libp2p::autonat::kProtocol), c.nat) << c.name;
    EXPECT_EQ(has(libp2p::holepunch::kProtocol), c.nat) << c.name;
    EXPECT_EQ(has(libp2p::relay::kStopProtocol), c.relay_client) << c.name;
    EXPECT_FALSE(has(libp2p::relay::kHopProtocol)) << c.name;
    // Port reuse goes together with hole punching: a punched connection has to leave from the port
    // the node listens on.
    EXPECT_EQ(n->Host()->ReusesPort(), c.nat) << c.name;

    auto st = loop_.Run(n->Connect(base::WithTimeout(10s), target_addr));
    if (!c.dial_err) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Message().find(c.dial_err), std::string::npos)
          << c.name << ": " << st.error().Message();
    }
    // The AutoNAT client runs: the target dials the node back.
    if (c.found != Reachability::kUnknown)
      EXPECT_TRUE(eventually([&] { return n->Nat().Reachability() == c.found; }, 10s)) << c.name;
    else
      EXPECT_EQ(n->Nat().Reachability(), Reachability::kUnknown) << c.name;
    EXPECT_FALSE(n->Nat().Mapping()) << c.name << ": nothing to map on loopback";
    // Ends this case's node and its background work before the next one starts, while the target
    // runs on through all cases.
    loop_.Run(n->Close());
  }
}

// B keeps a reservation on its static relay and lists the circuit; A reaches
// B through it, and B, which took the circuit in, punches a direct
// connection that replaces it.
TEST_F(NodeTest, StaticRelayCircuitTurnsDirect) {
  // Relay client and hole punching are both off under LanOnly, so every node that takes part in
  // the circuit needs it cleared.
  auto open = [](uint8_t seed) {
    auto c = nodeLanConfig(seed);
    c.LanOnly = false;
    return c;
  };
  TraversalTimings quick;
  quick.relayed_grace = 100ms;
  auto r = start(open(30));
  // A node never offers relaying itself, so the service is started by hand on the host of r. The
  // handle is kept so the test can count reservations and close the service at the end.
  auto svc = libp2p::relay::Service::Start(r->Host(), {});
  const std::string relay = r->Addresses().at(0);
  // A LAN-only node with the same relay configured. It starts before b, so the count of one
  // reservation below shows that it made none.
  auto lan = nodeLanConfig(31);
  lan.Relays = {relay};
  auto l = start(lan);
  auto bcfg = open(32);
  bcfg.Relays = {relay};
  auto b = start(bcfg, quick);
  b->Host()->SetStreamHandler(kEcho, echo);
  // The address under which b can be reached through the relay: the relay's full address, then the
  // circuit marker, then b's own ID.
  const std::string circuit = relay + "/p2p-circuit/p2p/" + b->ID();
  ASSERT_TRUE(eventually(
      [&] {
        auto own = b->Addresses();
        return std::find(own.begin(), own.end(), circuit) != own.end();
      },
      10s))
      << "no reservation for " << circuit;
  EXPECT_EQ(svc->Reservations(), 1u) << "LAN-only nodes reserve nothing";
  EXPECT_TRUE(l->Nat().Circuits().empty());

  auto a = start(open(33), quick);
  auto st = loop_.Run(a->Connect(base::WithTimeout(10s), circuit));
  ASSERT_TRUE(st) << st.error().Message();
  // Identify tells peers the circuit too.
  auto info = a->Host()->PeerInfo(b->Host()->Id());
  ASSERT_TRUE(info);
  // The form without b's ID at the end, since the addresses held in the peer info do not carry it.
  const auto listed = *libp2p::Multiaddr::Parse(relay + "/p2p-circuit");
  EXPECT_NE(std::find(info->listen_addrs.begin(), info->listen_addrs.end(), listed),
            info->listen_addrs.end());

  // True once no open relayed connection to b is left. Closed ones may still be listed and are
  // ignored. The test for an empty list is needed because all_of is true for no elements, which
  // would pass when there is no connection at all.
  auto only_direct = [&] {
    auto conns = a->Host()->ConnsToPeer(b->Host()->Id());
    return !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) {
      return !c->Limited() || c->IsClosed();
    });
  };
  ASSERT_TRUE(eventually(only_direct, 30s));
  auto got = loop_.Run(roundTrip(a, b->Host()->Id(), "straight across"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "straight across");
  // Checked again, because opening the stream must not have brought a relayed connection back.
  EXPECT_TRUE(only_direct());
  svc->Close();
}

// Covers both ways to bootstrap. In the foreground the dial is over when the start returns, so
// Peers() is checked without waiting; in the background the start returns first and the test has
// to poll.
TEST_F(NodeTest, TwoNodesMeetFromABootstrapAddress) {
  auto a = start(nodeLanConfig(4));
  a->Host()->SetStreamHandler(kEcho, echo);
  auto cfg = nodeLanConfig(5);
  cfg.Bootstrap = {a->Addresses().at(0)};
  auto b = start(cfg);
  EXPECT_EQ(b->Peers(), 1u);

  auto got = loop_.Run(roundTrip(b, a->Host()->Id(), "hello over noise"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hello over noise");
  auto info = b->Host()->PeerInfo(a->Host()->Id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_version, "EKV/v0.6.5-testnet");
  EXPECT_TRUE(loop_.Run(b->ResolvePeer({}, a->ID())));
  EXPECT_GT(b->Traffic().first, 0);
  EXPECT_GT(b->Traffic().second, 0);

  // In the background the first pass dials at once.
  auto bg = nodeLanConfig(6);
  bg.Bootstrap = {a->Addresses().at(0)};
  bg.BackgroundBootstrap = true;
  auto c = start(bg);
  // Up to 500 rounds of 10 ms, about 5 s. The check after the loop decides, so running out of
  // rounds shows up as a failure.
  for (int i = 0; i < 500 && c->Peers() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->Peers(), 1u);
}

TEST_F(NodeTest, ConnectAndResolveEdges) {
  auto n = start(nodeLanConfig(7));
  // Its own address: nothing is dialled.
  EXPECT_TRUE(loop_.Run(n->Connect({}, n->Addresses().at(0))));
  // Without this, a node that really dialled itself would pass the check above as well.
  EXPECT_TRUE(n->Host()->Conns().empty());
  EXPECT_TRUE(loop_.Run(n->ResolvePeer({}, n->ID())));
  EXPECT_EQ(loop_.Run(n->ResolvePeer({}, "nope")).error().Message(), "invalid peer");
  EXPECT_EQ(loop_.Run(n->OpenStream({}, std::string("nope"), {kEcho})).error().Message(),
            "invalid peer");
  // A well-formed ID of a peer nobody has told the node about, so the error differs from the one
  // for text that does not parse.
  EXPECT_EQ(loop_.Run(n->ResolvePeer({}, peerText(8))).error().Message(),
            "peer has no authenticated discovery hint");
}

// Nobody listens on the bootstrap port, so the start fails after the listener is already up. The
// listen port is fixed beforehand because no node is returned that could be asked for it.
TEST_F(NodeTest, FailingBootstrapLeavesNothingRunning) {
  const uint16_t listen = nodePort();
  auto cfg = nodeLanConfig(10);
  cfg.Listen = {base::Sprintf("/ip4/127.0.0.1/tcp/%u", listen)};
  cfg.Bootstrap = {base::Sprintf("/ip4/127.0.0.1/tcp/%u/p2p/%s", nodePort(), peerText(11).c_str())};
  auto n = tryStart(cfg);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message().rfind("bootstrap: ", 0), 0u) << n.error().Message();
  // Checked at once: the failed start must have closed the listener before it returned.
  EXPECT_TRUE(portFree(listen));
}

// Three calls to Close must agree: two that may overlap and one made after the end. Later callers
// get the stored outcome of the first.
TEST_F(NodeTest, CloseOnceForEveryCaller) {
  auto cfg = nodeLanConfig(12);
  // A background dial that never succeeds keeps a task busy until Close.
  cfg.Bootstrap = {base::Sprintf("/ip4/127.0.0.1/tcp/%u/p2p/%s", nodePort(), peerText(13).c_str())};
  cfg.BackgroundBootstrap = true;
  auto n = *loop_.Run(Node::New({}, cfg));
  // Hands the status from the completion handler on the loop to this thread, where get() waits for
  // it.
  std::promise<Status> second;
  asio::co_spawn(loop_.Ctx(), n->Close(),
                 [&](std::exception_ptr, Status st) { second.set_value(st); });
  auto first = loop_.Run(n->Close());
  auto other = second.get_future().get();
  EXPECT_EQ(first, other);
  EXPECT_EQ(loop_.Run(n->Close()), first);
  EXPECT_TRUE(n->Ctx().Done());
  EXPECT_TRUE(n->closing());
}

// The node's context is a child of the one passed in. The check follows Cancel without polling, so
// the cancellation must have arrived by the time Cancel returns.
TEST_F(NodeTest, NodeContextEndsWithTheCallersContext) {
  base::CancelSource parent;
  auto n = *tryStart(nodeLanConfig(14), parent.Get());
  EXPECT_FALSE(n->Ctx().Done());
  parent.Cancel();
  EXPECT_TRUE(n->Ctx().Done());
}

// Remember works through the holders in order and stops at the first bad one, keeping what it has
// already taken. Too many holders are refused before the first is looked at.
TEST_F(NodeTest, RememberHolders) {
  auto n = start(nodeLanConfig(15));
  const std::string p1 = peerText(16), p2 = peerText(17);
  auto addr = [](int port, const std::string& id) {
    return base::Sprintf("/ip4/127.0.0.1/tcp/%d/p2p/%s", port, id.c_str());
  };

  EXPECT_TRUE(n->Remember({{p1, {}}})) << "no addresses";
  EXPECT_TRUE(n->Host()->Addrs(*PeerId::Parse(p1)).empty());

  // The second entry files an address of p1 under p2 and is refused. The first entry stays and the
  // third is not reached, so p1 ends with one address, port 1000, and not two.
  auto st = n->Remember({{p1, {addr(1000, p1)}}, {p2, {addr(1001, p1)}}, {p1, {addr(1002, p1)}}});
  EXPECT_EQ(st.error().Message(), "replica address identity mismatch");
  EXPECT_EQ(n->Host()->Addrs(*PeerId::Parse(p1)).size(), 1u) << "the holder before stays";
  EXPECT_TRUE(n->Host()->Addrs(*PeerId::Parse(p2)).empty());

  struct Case {
    const char* name;
    std::vector<Replica> holders;
    const char* err;
  };
  // The limit lies between these two lists: 128 pass and 129 do not. All entries name the same
  // peer and address, so the accepted list leaves a single address for p2.
  std::vector<Replica> many(128, Replica{p2, {addr(2000, p2)}});
  std::vector<Replica> too_many(129, Replica{p2, {addr(2000, p2)}});
  // The same peer as p1, written below as multibase base32 with its "b" prefix. The identity is
  // valid, but only the base58 spelling is accepted here.
  auto cid = libp2p::testing::seeded(16).Id();
  const Case cases[] = {
      {"129 holders", too_many, "too many replica hints"},
      {"bad peer", {{"nope", {}}}, "invalid replica peer ID"},
      {"peer ID not in base58",
       {{"b" + encoding::Base32Encode(cid.Multihash()), {}}},
       "invalid replica peer ID"},
      {"17 addresses",
       {{p1, std::vector<std::string>(17, addr(1, p1))}},
       "too many replica addresses"},
      {"address without identity",
       {{p1, {"/ip4/127.0.0.1/tcp/1"}}},
       "peer address requires /p2p identity"},
      {"128 holders", many, nullptr},
  };
  for (const auto& c : cases) {
    auto r = n->Remember(c.holders);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(n->Host()->Addrs(*PeerId::Parse(p2)).size(), 1u) << "129 refused before any";

  // A public node applies the address rule of Connect to hints as well and refuses loopback
  // addresses.
  auto pub = nodeLanConfig(18);
  pub.LanOnly = pub.AllowPrivate = false;
  pub.GenesisHash = goldenGenesis("lab-7");
  auto strict = start(pub);
  EXPECT_EQ(strict->Remember({{p1, {addr(1, p1)}}}).error().Message(),
            "private peer address requires AllowPrivate");
}

// Covers the records that name holders to others: a node's own addresses are capped, sorted and
// end in its ID, and those of another peer are filtered by the node's address rules.
TEST_F(NodeTest, HolderRecords) {
  auto cfg = nodeLanConfig(19);
  cfg.LanOnly = false;
  // Ten addresses, added from .10 down to .1, so neither the cap of eight nor the sorted order can
  // come from the input.
  for (int i = 10; i > 0; --i) cfg.Announce.push_back(base::Sprintf("/ip4/8.8.8.%d/tcp/1", i));
  auto n = start(cfg);
  auto own = n->Addresses();
  ASSERT_EQ(own.size(), 8u);
  EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
  for (const auto& a : own) EXPECT_TRUE(a.ends_with("/p2p/" + n->ID())) << a;

  auto pub = nodeLanConfig(20);
  pub.LanOnly = pub.AllowPrivate = false;
  pub.GenesisHash = goldenGenesis("lab-7");
  auto strict = start(pub);
  auto peer = libp2p::testing::seeded(21).Id();
  strict->Host()->AddAddrs(
      peer, {*Multiaddr::Parse("/ip4/192.168.1.2/tcp/1"), *Multiaddr::Parse("/ip4/8.8.4.4/tcp/1")});
  auto [id, addrs] = strict->replica(peer);
  EXPECT_EQ(id, peer.ToString());
  EXPECT_EQ(addrs, std::vector<std::string>{"/ip4/8.8.4.4/tcp/1/p2p/" + id});
}

// The list is replaced as a whole or not at all. It starts at the largest accepted size, 4096, so
// one more entry crosses the limit.
TEST_F(NodeTest, UploadAllowlist) {
  auto n = start(nodeLanConfig(22));
  std::vector<std::string> ids;
  for (int i = 0; i < 4096; ++i) {
    base::Bytes key(32, 0);
    // The low and high byte of i make every key different: 4095 gives 0xFF and 0x0F. No private
    // keys are needed, since only the IDs are used.
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    ids.push_back(PeerId::FromEd25519(key).ToString());
  }
  ASSERT_TRUE(n->SetWriteAllowlist(ids));
  EXPECT_TRUE(n->Allowed(*PeerId::Parse(ids[4095])));

  auto bad = ids;
  // The entry that is spoiled is the one looked up afterwards, so a list taken over in part would
  // show as ids[100] no longer allowed.
  bad[100] = "nope";
  EXPECT_EQ(n->SetWriteAllowlist(bad).error().Message(), "invalid allowlisted peer ID");
  auto more = ids;
  more.push_back(peerText(1));
  EXPECT_EQ(n->SetWriteAllowlist(more).error().Message(), "upload allowlist too large");
  EXPECT_TRUE(n->Allowed(*PeerId::Parse(ids[100]))) << "the old list stays";

  ASSERT_TRUE(n->SetWriteAllowlist({ids[0]}));
  EXPECT_FALSE(n->Allowed(*PeerId::Parse(ids[100]))) << "replaced as a whole";

  EXPECT_FALSE(n->Authorizer());
  n->SetUploadAuthorizer([](Context, std::string, std::string, std::string,
                            uint32_t) -> Task<Status> { co_return base::Fail("no"); });
  EXPECT_TRUE(n->Authorizer());
}

// Without a vault the counters read zero, sampling returns an empty result and the chunk calls
// fail. With one of two slots, the second half follows those slots as they fill and are freed.
TEST_F(NodeTest, VaultServices) {
  auto bare = start(nodeLanConfig(23));
  EXPECT_EQ(bare->FreeStorageSlots(), 0u);
  EXPECT_EQ(bare->LocalReservedBytes(), 0u);
  const std::string lease(64, 'b');
  EXPECT_EQ(loop_.Run(bare->StoreMailChunk(base::Bytes(10, 1), lease)).error().Message(),
            "storage unavailable");
  EXPECT_EQ(loop_.Run(bare->ReadMailChunk(std::string(64, 'c'))).error().Message(),
            "storage unavailable");
  EXPECT_EQ(loop_.Run(bare->ReleaseMailChunk(std::string(64, 'c'), lease)).error().Message(),
            "storage unavailable");
  storage::Hash256 challenge{};
  auto none = loop_.Run(bare->SampleReservation(challenge));
  EXPECT_EQ(none.reserved, 0u);
  EXPECT_FALSE(none.digest);

  auto cfg = nodeLanConfig(24);
  cfg.Deroz = vault(2);
  ASSERT_TRUE(cfg.Deroz);
  auto n = start(cfg);
  EXPECT_EQ(n->FreeStorageSlots(), 2u);
  // The reserved size covers the header and both slots, whether or not they hold anything.
  EXPECT_EQ(n->LocalReservedBytes(),
            static_cast<uint64_t>(storage::kHeaderSize + 2 * storage::kSlotStride));

  // Different contents, so the two chunks have different hashes and take one slot each.
  base::Bytes one(1000, 7), two(2000, 8);
  ASSERT_TRUE(loop_.Run(n->StoreMailChunk(one, lease)));
  ASSERT_TRUE(loop_.Run(n->StoreMailChunk(two, lease)));
  EXPECT_EQ(n->FreeStorageSlots(), 0u);
  // Chunks are addressed by the SHA-256 of their content in hex, so the caller can work out the
  // name without being told it.
  const std::string h1 = encoding::HexEncode(crypto::Sha256(one));
  EXPECT_EQ(*loop_.Run(n->ReadMailChunk(h1)), one);
  EXPECT_EQ(loop_.Run(n->ReadMailChunk("ABC")).error().Message(), "invalid shard hash");
  // Both slots are taken, so even five bytes find no room: space is given out by the slot and not
  // by the byte.
  EXPECT_TRUE(
      loop_.Run(n->StoreMailChunk(base::Bytes(5, 9), lease)).error().Is(storage::ErrNoFreeSlots));
  // The only lease on this chunk goes, and the chunk with it: one slot is free again and reading
  // by the same hash finds nothing.
  ASSERT_TRUE(loop_.Run(n->ReleaseMailChunk(h1, lease)));
  EXPECT_EQ(n->FreeStorageSlots(), 1u);
  EXPECT_TRUE(loop_.Run(n->ReadMailChunk(h1)).error().Is(storage::ErrNotFound));

  auto sample = loop_.Run(n->SampleReservation(challenge));
  EXPECT_EQ(sample.reserved, n->LocalReservedBytes());
  EXPECT_TRUE(sample.digest);
}

// Bulk data goes out in one write unless there is a progress callback or a priority; either one
// cuts it into pieces of 64 KiB.
TEST_F(NodeTest, WriteBulk) {
  auto n = start(nodeLanConfig(25));
  base::Bytes data(200000, 3);

  // Without a priority: one write, or 64 KiB pieces for a progress report.
  {
    Recorder w;
    ASSERT_TRUE(loop_.Run(n->writeBulk({}, w, data)));
    EXPECT_EQ(w.writes, std::vector<size_t>{200000});
    Recorder p;
    std::vector<uint64_t> progress;
    ASSERT_TRUE(loop_.Run(n->writeBulk({}, p, data, [&](uint64_t d) { progress.push_back(d); })));
    // 200000 bytes are three pieces of 65536, together 196608, and a rest of 3392.
    EXPECT_EQ(p.writes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
    // The callback gets the size of each piece and not a running total, so a caller that wants the
    // total has to add them up.
    EXPECT_EQ(progress, (std::vector<uint64_t>{65536, 65536, 65536, 3392}));
    Recorder e;
    ASSERT_TRUE(loop_.Run(n->writeBulk({}, e, {})));
    // Empty data succeeds without a single write, not even one of zero bytes.
    EXPECT_TRUE(e.writes.empty());
  }

  auto idle_end = n->BeginMessage();
  idle_end();  // no priority: nothing to end

  auto prio = std::make_shared<Priority>();
  n->SetPriority(prio);
  {
    auto end = n->BeginMessage();
    // While a message is open, a bulk window of 6 shrinks to 2. Calling end() restores it, which
    // the last check of the test confirms.
    EXPECT_EQ(prio->BulkWindow(6), 2);
    Recorder w;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop_.Run(n->writeBulk({}, w, data)));
    EXPECT_EQ(w.writes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
    // Each piece waits out a payment pause of 10 ms first.
    auto prev = t0;
    // The first gap is measured from before the call, so the first piece has to wait as well.
    for (auto t : w.at) {
      EXPECT_GE(t - prev, 10ms);
      prev = t;
    }
    // Cancelled before the call, so the attachment must fail without sending its first piece.
    base::CancelSource stop;
    stop.Cancel();
    Recorder c;
    EXPECT_TRUE(loop_.Run(n->WriteAttachment(stop.Get(), c, data)).error().Is(base::ErrCanceled));
    EXPECT_TRUE(c.writes.empty());
    end();
  }
  EXPECT_EQ(prio->BulkWindow(6), 6);
}

// Sends hand-made requests from a bare host, because a real node would not produce the bad ones.
// Whether the advertisement is stored and whether the request is answered are checked apart, since
// the contact case does the first and not the second.
TEST_F(NodeTest, AnExchangeRequestIsJudgedInItsOrder) {
  auto server = start(nodeLanConfig(1));
  struct Case {
    const char* name;
    uint8_t seed;
    bool contact;  // a wallet contact on the plain protocol
    bool same_genesis;
    bool stored, answered;
  };
  const Case cases[] = {
      {"a sound request", 31, false, true, true, true},
      // The advertisement comes first and stays; then the stream is reset.
      {"a wallet contact on the plain protocol", 32, true, true, true, false},
      {"another genesis", 33, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host has the same seed as the advertisement it sends, so the connected peer and the
    // signer are one.
    auto client = libp2p::testing::makeHost(loop_, c.seed);
    const PeerId to = server->Host()->Id();
    ASSERT_TRUE(
        loop_.Run(client->Connect(to, server->Host()->ListenAddrs(), base::WithTimeout(10s))));
    auto s = loop_.Run(client->NewStream(to, {server->ExchangeProtocol()}, base::WithTimeout(10s)));
    ASSERT_TRUE(s) << s.error().Message();
    exchangeRequest req;
    req.Version = kAdvertisementVersion;
    req.Network = server->NetworkName();
    // Only the request's own field is changed. The advertisement below keeps the server's genesis,
    // so a refusal comes from the request and not from the advertisement.
    req.GenesisHash = c.same_genesis ? server->GenesisHash() : std::string(64, 'f');
    req.Nonce = base::Bytes(32, 7);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    req.Self = testing::signedAd(c.seed, now, {"/ip4/127.0.0.1/tcp/4001/p2p/{id}"}, false, 0,
                                 server->GenesisHash());
    if (c.contact) req.Contact = peercontact::Record{};
    ASSERT_TRUE(loop_.Run(writeFrame(**s, req)));
    // Waits for the answer or the reset. Either one means the server has finished judging the
    // request, so its advertisements can be read next without polling.
    auto reply = loop_.Run(readFrameBody(**s));
    EXPECT_EQ(bool(reply), c.answered);
    bool stored = false;
    for (const auto& ad : server->Discovery().Advertisements())
      stored = stored || ad.PeerID == testing::idOf(c.seed);
    EXPECT_EQ(stored, c.stored);
  }
}

}  // namespace
}  // namespace ekv::p2p
