/*
 * Checks address parsing, both connection gates, the mode switches and the resource limits, mostly
 * through tables of inputs with expected results. Nothing here builds a host or opens a socket:
 * gates are handed made-up address pairs, and planHost and nodeLimits are called directly. Error
 * texts are compared word for word, so rewording a message in the implementation means changing
 * the tables too.
 */
#include "p2p/host.hpp"

#include <gtest/gtest.h>

namespace ekv::p2p {
namespace {

// Must be in the exact form ToString prints, because the parse test compares the two.
const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// ASSERT macros need a function returning void, so a bad literal is recorded with EXPECT and an
// empty address lets the test go on without dereferencing a failed result.
Multiaddr ma(std::string_view s) {
  auto a = Multiaddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : Multiaddr{};
}

TEST(ParseAddress, Table) {
  struct Case {
    std::string addr;
    bool allow_private;
    const char* err;  // null: accepted
    // Compared only for accepted rows; in rows with an error the 0 is just filler.
    size_t transports;
  };
  // The last row is 6 + 1000 + 11 + 52 = 1069 bytes, over the limit of 1024. It sets
  // allow_private, so the privacy rule cannot be what refuses it.
  const Case cases[] = {
      {"/ip4/8.8.8.8/tcp/4001/p2p/" + kPeer, false, nullptr, 1},
      {"/p2p/" + kPeer, false, nullptr, 0},
      {"/ip4/192.168.1.20/tcp/4001/p2p/" + kPeer, false,
       "private peer address requires AllowPrivate", 0},
      {"/ip4/192.168.1.20/tcp/4001/p2p/" + kPeer, true, nullptr, 1},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + kPeer, false, "private peer address requires AllowPrivate",
       0},
      {"/ip4/8.8.8.8/tcp/4001", false, "peer address requires /p2p identity", 0},
      {"/ip4/8.8.8.8/tcp/", false, "invalid peer multiaddress", 0},
      {"not an address", false, "invalid peer multiaddress", 0},
      {"/dns4/" + std::string(1000, 'a') + "/tcp/1/p2p/" + kPeer, true, "peer address too long", 0},
  };
  for (const auto& c : cases) {
    auto r = parseAddress(c.addr, c.allow_private);
    if (!c.err) {
      // ASSERT rather than EXPECT, because the lines after it dereference the result.
      ASSERT_TRUE(r) << c.addr << ": " << r.error().Message();
      EXPECT_EQ(r->id.ToString(), kPeer);
      EXPECT_EQ(r->addrs.size(), c.transports) << c.addr;
      EXPECT_TRUE(ValidateEndpoint(c.addr, c.allow_private));
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().Message(), c.err) << c.addr;
      // ValidateEndpoint has to fail with the same message as parseAddress, not merely fail.
      EXPECT_EQ(ValidateEndpoint(c.addr, c.allow_private).error().Message(), c.err);
    }
  }
  // 1,024 bytes pass the length rule.
  std::string prefix = "/dns4/", suffix = "/tcp/1/p2p/" + kPeer;
  // The fixed parts take 69 bytes, which leaves 955 letters for the name.
  std::string exact = prefix + std::string(1024 - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), 1024u);
  auto r = parseAddress(exact, true);
  // A name of 955 letters may still be refused by the parser, so the test rules out only the
  // length error.
  EXPECT_TRUE(r || r.error().Message() != "peer address too long");
}

TEST(AddressGate, Table) {
  struct Case {
    const char* addr;
    // Expected answers with no flag, with allow_private alone, and with lan_only. The gate with
    // both flags is held to the lan_only column, which shows that the LAN rule wins.
    bool neither, allow_private, lan_only;
  };
  const Case cases[] = {
      {"/ip4/8.8.8.8/tcp/1", true, true, false},
      {"/ip4/192.168.1.20/tcp/1", false, true, true},
      {"/ip4/10.1.2.3/tcp/1", false, true, true},
      {"/ip4/172.16.0.1/tcp/1", false, true, true},
      {"/ip4/172.32.0.1/tcp/1", true, true, false},
      {"/ip4/127.0.0.1/tcp/1", false, true, true},
      {"/ip4/100.64.0.1/tcp/1", false, true, false},
      {"/ip6/::1/tcp/1", false, true, false},
      {"/ip6/2001:4860:4860::8888/tcp/1", true, true, false},
      {"/dns4/kestrowin.net/tcp/1", true, true, false},
  };
  addressGate neither(false, false), priv(true, false), lan(false, true), lan_priv(true, true);
  PeerId peer = *PeerId::Parse(kPeer);
  for (const auto& c : cases) {
    auto a = ma(c.addr);
    // The local end is loopback in every row, so a LAN gate that judged the wrong end would
    // wrongly admit 8.8.8.8.
    libp2p::ConnAddrs conn{ma("/ip4/127.0.0.1/tcp/9"), a};
    for (auto [gate, want] : {std::pair{&neither, c.neither}, std::pair{&priv, c.allow_private},
                              std::pair{&lan, c.lan_only}, std::pair{&lan_priv, c.lan_only}}) {
      EXPECT_EQ(gate->permits(a), want) << c.addr;
      EXPECT_EQ(gate->InterceptAddrDial(peer, a), want) << c.addr;
      EXPECT_EQ(gate->InterceptAccept(conn), want) << c.addr;
      EXPECT_EQ(gate->InterceptSecured(libp2p::Direction::kInbound, peer, conn), want) << c.addr;
      // Dialing a peer is allowed before any address is known; the refusal comes per address.
      EXPECT_TRUE(gate->InterceptPeerDial(peer));
    }
  }
}

TEST(LoopbackGate, AcceptsLoopbackOnlyAndDialsNothing) {
  loopbackGate g;
  PeerId peer = *PeerId::Parse(kPeer);
  auto local = ma("/ip4/127.0.0.1/tcp/9");
  for (auto [addr, want] :
       {std::pair{"/ip4/127.0.0.1/tcp/5", true}, std::pair{"/ip6/::1/tcp/5", true},
        std::pair{"/ip4/192.168.1.20/tcp/5", false}, std::pair{"/ip4/8.8.8.8/tcp/5", false}}) {
    // Only the remote end varies, so the result depends on it alone.
    libp2p::ConnAddrs conn{local, ma(addr)};
    EXPECT_EQ(g.InterceptAccept(conn), want) << addr;
    EXPECT_EQ(g.InterceptSecured(libp2p::Direction::kInbound, peer, conn), want) << addr;
    // Even loopback targets are refused for dialing, although the same addresses are accepted
    // inbound.
    EXPECT_FALSE(g.InterceptAddrDial(peer, ma(addr))) << addr;
  }
  EXPECT_TRUE(g.InterceptPeerDial(peer));
}

TEST(PlanHost, ModeMatrix) {
  struct Case {
    const char* name;
    HostSettings s;
    HostPlan::Gate gate;
    // One column serves three flags because each mode listed here switches them together.
    bool nat;  // port mapping, hole punching and AutoNAT
    bool relay_client, addr_discovery, auto_relay;
    size_t listeners;
  };
  // Each row starts with one wildcard listener, so a listener count of 0 shows that the mode
  // removed it.
  auto with = [](auto f) {
    HostSettings s;
    s.listen = {"/ip4/0.0.0.0/tcp/0"};
    f(s);
    return s;
  };
  const std::string relay = "/ip4/8.8.8.8/tcp/4001/p2p/" + kPeer;
  // With lan_only the relays are still parsed, but auto_relay stays off. Relay-only mode also
  // leaves it off despite a configured relay, and loopback-only mode leaves relay_client on.
  const Case cases[] = {
      {"default", with([](auto&) {}), HostPlan::Gate::kAddress, true, true, true, false, 1},
      {"lan-only", with([](auto& s) { s.lan_only = true; }), HostPlan::Gate::kAddress, false, false,
       true, false, 1},
      {"lan-only with relays", with([&](auto& s) {
         s.lan_only = true;
         s.relays = {relay};
       }),
       HostPlan::Gate::kAddress, false, false, true, false, 1},
      {"loopback-only", with([](auto& s) { s.loopback_only = true; }), HostPlan::Gate::kLoopback,
       false, true, false, false, 1},
      {"static relays", with([&](auto& s) { s.relays = {relay}; }), HostPlan::Gate::kAddress, true,
       true, true, true, 1},
      {"relay-only", with([&](auto& s) {
         s.relay_only = true;
         s.relays = {relay};
       }),
       HostPlan::Gate::kRelayPaths, false, true, false, false, 0},
      {"relay-only participant", with([](auto& s) {
         s.relay_only = true;
         s.participant = true;
       }),
       HostPlan::Gate::kRelayPaths, false, true, false, false, 1},
  };
  for (const auto& c : cases) {
    auto plan = planHost(c.s);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
    EXPECT_EQ(plan->gate, c.gate) << c.name;
    EXPECT_EQ(plan->port_mapping, c.nat) << c.name;
    EXPECT_EQ(plan->hole_punching, c.nat) << c.name;
    EXPECT_EQ(plan->autonat, c.nat) << c.name;
    EXPECT_EQ(plan->relay_client, c.relay_client) << c.name;
    EXPECT_EQ(plan->addr_discovery, c.addr_discovery) << c.name;
    EXPECT_EQ(plan->auto_relay, c.auto_relay) << c.name;
    EXPECT_EQ(plan->listen.size(), c.listeners) << c.name;
    // The order is compared as well, since it is the order of preference.
    EXPECT_EQ(plan->security, (std::vector<std::string>{"/noise", "/tls/1.0.0"})) << c.name;
  }
  // Index 6 is the relay-only participant, so a row inserted before it shifts this index. The
  // count of 1 cannot tell the configured listener from its loopback replacement, hence the check
  // of the text.
  auto participant = planHost(cases[6].s);
  EXPECT_EQ(participant->listen[0].ToString(), "/ip4/127.0.0.1/tcp/0");
}

TEST(PlanHost, AnnouncedEndpoints) {
  // Repeats one address n times. planHost does not remove duplicates, so 16 copies give 16
  // entries.
  auto announce = [](size_t n, const char* addr) { return std::vector<std::string>(n, addr); };
  struct Case {
    const char* name;
    std::vector<std::string> announce;
    bool allow_private, lan_only, loopback_only;
    const char* err;
  };
  // The private row sets allow_private to show that it does not extend to announced endpoints.
  // Loopback passes only on a loopback-only host.
  const Case cases[] = {
      {"16 public", announce(16, "/ip4/8.8.8.8/tcp/1"), false, false, false, nullptr},
      {"17", announce(17, "/ip4/8.8.8.8/tcp/1"), false, false, false,
       "invalid advertised endpoints for this transport"},
      {"lan-only", announce(1, "/ip4/8.8.8.8/tcp/1"), false, true, false,
       "invalid advertised endpoints for this transport"},
      {"private even when allowed", announce(1, "/ip4/192.168.1.2/tcp/1"), true, false, false,
       "invalid public advertised endpoint"},
      {"unparsable", announce(1, "/ip4/1.2.3/tcp/1"), false, false, false,
       "invalid public advertised endpoint"},
      {"loopback on a loopback-only host", announce(1, "/ip4/127.0.0.1/tcp/1"), false, false, true,
       nullptr},
      {"loopback elsewhere", announce(1, "/ip4/127.0.0.1/tcp/1"), true, false, false,
       "invalid public advertised endpoint"},
  };
  for (const auto& c : cases) {
    // The other lists stay empty, so an error can only come from the announced endpoints.
    HostSettings s;
    s.announce = c.announce;
    s.allow_private = c.allow_private;
    s.lan_only = c.lan_only;
    s.loopback_only = c.loopback_only;
    auto plan = planHost(s);
    if (!c.err) {
      ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
      EXPECT_EQ(plan->announce.size(), c.announce.size()) << c.name;
    } else {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().Message(), c.err) << c.name;
    }
  }
}

TEST(NodeLimits, FixedScopes) {
  // nodeLimits only joins the hash into protocol IDs, so any text would do here.
  const std::string g(64, 'a');
  auto l = nodeLimits(g);
  EXPECT_EQ(l.system.streams, 512u);
  EXPECT_EQ(l.system.conns, 128u);
  EXPECT_EQ(l.system.fd, 256u);
  // Byte counts are written out, so a wrong kMiB would show: 512 × 1,048,576 is 536,870,912. The
  // peer and stream values below are 384 and 352 MiB.
  EXPECT_EQ(l.system.memory, 536870912u);
  EXPECT_EQ(l.peer.conns, 8u);
  EXPECT_EQ(l.peer.memory, 402653184u);
  EXPECT_EQ(l.stream.memory, 369098752u);
  for (const char* p : {"/parcel/1", "/mailbox/1"}) {
    auto name = "/ekv/" + g + p;
    // at() throws when the key is absent, so a changed protocol ID fails the test instead of
    // reading default limits.
    EXPECT_EQ(l.protocols.at(name).streams, 4u) << p;
    EXPECT_EQ(l.protocols_peer.at(name).streams, 2u) << p;
    EXPECT_EQ(l.protocols_peer.at(name).memory, 369098752u) << p;
  }
}

}  // namespace
}  // namespace ekv::p2p
