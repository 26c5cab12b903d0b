#include "p2p/host.hpp"

#include <array>

namespace ekv::p2p {

namespace {

constexpr size_t kMaxPeerAddress = 1024;
constexpr size_t kMaxAnnounce = 16;
constexpr uint64_t kMiB = 1024 * 1024;

bool lanPermits(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    if (c.code != libp2p::Proto::kIp4) continue;
    if (c.value.size() != 4) return false;
    const uint8_t b0 = c.value[0], b1 = c.value[1];
    return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) || b0 == 127;
  }
  return false;
}

}  // namespace

Result<PeerAddress> parseAddress(std::string_view text, bool allow_private) {
  if (text.size() > kMaxPeerAddress) return base::Fail("peer address too long");
  auto ma = Multiaddr::Parse(text);
  if (!ma) return base::Fail("invalid peer multiaddress");
  auto id = ma->TrailingPeer();
  if (!id) return base::Fail("peer address requires /p2p identity");
  PeerAddress out{*id, {}};
  auto transport = ma->WithoutTrailingPeer();
  if (!transport.Empty()) out.addrs.push_back(std::move(transport));
  if (!allow_private)
    for (const auto& a : out.addrs)
      if (!libp2p::IsPublicAddr(a)) return base::Fail("private peer address requires AllowPrivate");
  return out;
}

Status ValidateEndpoint(std::string_view text, bool allow_private) {
  auto r = parseAddress(text, allow_private);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

bool addressGate::permits(const Multiaddr& a) const {
  if (lanOnly) return lanPermits(a);
  if (allowPrivate) return true;
  return libp2p::IsPublicAddr(a);
}

bool addressGate::InterceptUpgraded(const libp2p::Connection& c) { return permits(c.RemoteAddr()); }

bool loopbackGate::InterceptAccept(const libp2p::ConnAddrs& c) {
  return libp2p::IsLoopbackAddr(c.remote);
}
bool loopbackGate::InterceptSecured(libp2p::Direction, const PeerId&, const libp2p::ConnAddrs& c) {
  return libp2p::IsLoopbackAddr(c.remote);
}
bool loopbackGate::InterceptUpgraded(const libp2p::Connection& c) {
  return libp2p::IsLoopbackAddr(c.RemoteAddr());
}

libp2p::ResourceLimits nodeLimits(const std::string& genesis_hash) {
  libp2p::ResourceLimits l;
  l.system.streams = 512;
  l.system.conns = 128;
  l.system.fd = 256;
  l.system.memory = 512 * kMiB;
  l.service.streams = 128;
  l.service.memory = 64 * kMiB;
  l.service_peer.streams = 16;
  l.service_peer.memory = 16 * kMiB;
  l.protocol.streams = 128;
  l.protocol.memory = 64 * kMiB;
  l.protocol_peer.streams = 16;
  l.protocol_peer.memory = 32 * kMiB;
  l.peer.streams = 64;
  l.peer.conns = 8;
  l.peer.memory = 384 * kMiB;
  l.stream.memory = 352 * kMiB;
  // Parcel and mailbox bodies are large but rare: few streams, room for a whole body.
  for (const char* suffix : {"/parcel/1", "/mailbox/1"}) {
    std::string p = std::string("/ekv/").append(genesis_hash).append(suffix);
    libp2p::ResourceLimit all, per_peer;
    all.streams = 4;
    all.memory = 352 * kMiB;
    per_peer.streams = 2;
    per_peer.memory = 352 * kMiB;
    l.protocols[p] = all;
    l.protocols_peer[p] = per_peer;
  }
  return l;
}

Result<HostPlan> planHost(const HostSettings& s) {
  HostPlan plan;
  for (const auto& text : s.listen) plan.listen.push_back(EKV_TRY(Multiaddr::Parse(text)));

  if (s.announce.size() > kMaxAnnounce || (!s.announce.empty() && s.lan_only))
    return base::Fail("invalid advertised endpoints for this transport");
  for (const auto& text : s.announce) {
    auto a = Multiaddr::Parse(text);
    bool ok = a && (libp2p::IsPublicAddr(*a) || (s.loopback_only && libp2p::IsLoopbackAddr(*a)));
    if (!ok) return base::Fail("invalid public advertised endpoint");
    plan.announce.push_back(std::move(*a));
  }

  for (const auto& text : s.relays)
    plan.static_relays.push_back(EKV_TRY(parseAddress(text, s.allow_private)));

  // Switch point of the operator relay dialer: it replaces the TCP dialer.
  if (!s.operator_sockets.empty())
    return base::Fail("the operator relay dialer is unavailable in this build");

  plan.security = {"/noise", "/tls/1.0.0"};

  if (s.lan_only) {
    plan.port_mapping = plan.hole_punching = plan.relay_client = plan.autonat = false;
  }
  if (s.loopback_only) {
    plan.port_mapping = plan.hole_punching = plan.autonat = false;
    plan.addr_discovery = false;
    plan.gate = HostPlan::Gate::kLoopback;
  }
  if (s.relay_only) {
    plan.listen.clear();
    if (s.participant) {
      plan.listen.push_back(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
      plan.dial_timeout = std::chrono::seconds(25);
    }
    plan.port_mapping = plan.hole_punching = plan.autonat = false;
    plan.addr_discovery = false;
    plan.gate = HostPlan::Gate::kRelayPaths;
  } else if (!plan.static_relays.empty() && !s.lan_only) {
    plan.auto_relay = true;
  }
  return plan;
}

Result<BuiltHost> newTCPHost(asio::any_io_executor ex, libp2p::KeyPair key,
                             std::shared_ptr<libp2p::Bandwidth> traffic, const HostSettings& s) {
  auto plan = EKV_TRY(planHost(s));

  // Switch points of the services the stack does not have yet. A mode that
  // cannot work without one is refused; the others run without it.
  if (plan.gate == HostPlan::Gate::kRelayPaths && (!s.relay_gate || !s.relay_addrs))
    return base::Fail("relay-only mode requires its relay paths");
  if (plan.auto_relay) return base::Fail("static relay reservations are unavailable in this build");

  libp2p::HostConfig cfg;
  cfg.listen = plan.listen;
  cfg.announce = plan.announce;
  cfg.security = plan.security;
  cfg.user_agent = std::string(kUserAgent);
  cfg.dial_timeout = plan.dial_timeout;
  cfg.bandwidth = std::move(traffic);
  cfg.peerstore = std::make_shared<libp2p::Peerstore>();
  libp2p::ConnManagerConfig cm;
  cm.low_water = 32;
  cm.high_water = 64;
  cm.grace = std::chrono::seconds(30);
  cfg.conn_manager = std::make_shared<libp2p::ConnManager>(cm);
  cfg.resources = libp2p::ResourceManager::New(nodeLimits(s.genesis_hash));
  if (plan.gate == HostPlan::Gate::kLoopback) {
    cfg.gater = std::make_shared<loopbackGate>();
  } else if (plan.gate == HostPlan::Gate::kRelayPaths) {
    cfg.gater = s.relay_gate;
    cfg.own_addrs = s.relay_addrs;
  } else {
    cfg.gater = std::make_shared<addressGate>(s.allow_private, s.lan_only);
  }

  auto host = libp2p::Host::New(std::move(ex), std::move(key), std::move(cfg));
  if (!host) return base::Fail(host.error());
  std::shared_ptr<libp2p::relay::Client> relay_client;
  if (plan.gate == HostPlan::Gate::kRelayPaths) relay_client = libp2p::relay::Client::Attach(*host);
  return BuiltHost{std::move(*host), std::move(plan), std::move(relay_client)};
}

}  // namespace ekv::p2p
