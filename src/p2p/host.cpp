/*
 * Resolves node settings into a plan, then builds a libp2p host whose gate, limits and address
 * source follow from it. NAT traversal is an object of its own, made before the host because the
 * host's address factory calls back into it; Attach then joins it to the finished host, and Start
 * must follow to launch the background tasks. Traversal and host refer to each other weakly.
 * Reachability, port mapping and static relays sit behind one mutex: callbacks and Start write
 * them, and address queries read them.
 */
#include "p2p/host.hpp"

#include <algorithm>
#include <array>

#include "p2p/operator_dialer.hpp"

namespace ekv::p2p {

namespace {

constexpr size_t kMaxPeerAddress = 1024;
constexpr size_t kMaxAnnounce = 16;
constexpr uint64_t kMiB = 1024 * 1024;

bool lanPermits(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    if (c.code != libp2p::Proto::kIp4) continue;
    // The checks below index two bytes, so the size has to be known first.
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
  // An empty transport is not stored, so an empty addrs means a bare identity; Traversal::Start
  // depends on that.
  if (!transport.Empty()) out.addrs.push_back(std::move(transport));
  if (!allow_private)
    for (const auto& a : out.addrs)
      if (!libp2p::IsPublicAddr(a)) return base::Fail("private peer address requires AllowPrivate");
  return out;
}

// Runs the full parse and drops the result, so it accepts exactly what parseAddress accepts, with
// the same errors.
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

// The remote end is judged; the local address of the pair plays no part.
bool loopbackGate::InterceptAccept(const libp2p::ConnAddrs& c) {
  return libp2p::IsLoopbackAddr(c.remote);
}
bool loopbackGate::InterceptSecured(libp2p::Direction, const PeerId&, const libp2p::ConnAddrs& c) {
  return libp2p::IsLoopbackAddr(c.remote);
}
bool loopbackGate::InterceptUpgraded(const libp2p::Connection& c) {
  return libp2p::IsLoopbackAddr(c.RemoteAddr());
}

// A full body of 352 MiB has to fit the stream, the peer and the system scope at once, so lowering
// the peer limit of 384 MiB below it would block such bodies. Four body streams are allowed, but
// the system's 512 MiB cannot hold two full ones, which need 704 MiB.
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
    // The hash is part of the protocol ID, so these entries apply only to protocols registered
    // with the same hash.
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

// The mode switches run in the order LAN, loopback, relay-only, and a later one overwrites an
// earlier one: with loopback_only and relay_only both set, the gate ends as kRelayPaths. The first
// invalid setting ends planning with its error.
Result<HostPlan> planHost(const HostSettings& s) {
  HostPlan plan;
  for (const auto& text : s.listen) plan.listen.push_back(EKV_TRY(Multiaddr::Parse(text)));

  // Sixteen endpoints pass and seventeen fail. LAN-only mode accepts an empty list only.
  if (s.announce.size() > kMaxAnnounce || (!s.announce.empty() && s.lan_only))
    return base::Fail("invalid advertised endpoints for this transport");
  for (const auto& text : s.announce) {
    auto a = Multiaddr::Parse(text);
    // allow_private is not consulted here: an announced private address fails even when private
    // peers are allowed. Testing a first keeps a failed parse from being dereferenced.
    bool ok = a && (libp2p::IsPublicAddr(*a) || (s.loopback_only && libp2p::IsLoopbackAddr(*a)));
    if (!ok) return base::Fail("invalid public advertised endpoint");
    plan.announce.push_back(std::move(*a));
  }

  for (const auto& text : s.relays)
    plan.static_relays.push_back(EKV_TRY(parseAddress(text, s.allow_private)));

  // Checked before the mode switches, so it applies in every mode.
  if (!s.operator_sockets.empty() && !s.dialer) return base::Fail(ErrOperatorSockets);

  plan.security = {"/noise", "/tls/1.0.0"};

  // The gate stays kAddress; newTCPHost passes lan_only on to addressGate, which applies the LAN
  // rule.
  if (s.lan_only) {
    plan.port_mapping = plan.hole_punching = plan.relay_client = plan.autonat = false;
  }
  // relay_client is left as it was, so in this mode alone Attach still makes a relay client, but
  // without hole punching.
  if (s.loopback_only) {
    plan.port_mapping = plan.hole_punching = plan.autonat = false;
    plan.addr_discovery = false;
    plan.gate = HostPlan::Gate::kLoopback;
  }
  if (s.relay_only) {
    // The configured listeners are dropped only after they were parsed, so an invalid one still
    // fails the plan in this mode.
    plan.listen.clear();
    if (s.participant) {
      // The literal always parses, hence no check; port 0 lets the system pick a free port.
      plan.listen.push_back(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
      plan.dial_timeout = std::chrono::seconds(25);
    }
    plan.port_mapping = plan.hole_punching = plan.autonat = false;
    plan.addr_discovery = false;
    plan.gate = HostPlan::Gate::kRelayPaths;
  } else if (!plan.static_relays.empty() && !s.lan_only) {
    // LAN-only mode has no relay client to reserve with, and relay-only mode brings its own relay
    // paths, so neither gets here.
    plan.auto_relay = true;
  }
  return plan;
}

// ---- NAT traversal ----

Traversal::Traversal(const HostPlan& plan, TraversalTimings timings, bool allow_private)
    : plan_(plan),
      timings_(timings),
      allow_private_(allow_private),
      black_hole_(std::make_shared<libp2p::BlackHoleDetector>()) {}

Traversal::~Traversal() = default;

// The object must already be owned by a shared_ptr, or the weak pointer below is empty and the
// AutoNAT callbacks do nothing. Start finds no host until this has run.
void Traversal::Attach(const std::shared_ptr<libp2p::Host>& host) {
  host_ = host;
  // autonat_ keeps these callbacks and belongs to this object; a strong pointer in them would form
  // a cycle that is never freed.
  std::weak_ptr<Traversal> weak = weak_from_this();
  if (plan_.autonat) {
    libp2p::autonat::ServiceConfig sc;
    // Within each 60-second window one peer can use at most 3 of the 30 dial-backs, a tenth of the
    // total.
    sc.global_max = 30;
    sc.peer_max = 3;
    sc.window = std::chrono::seconds(60);
    sc.allow_private = allow_private_;
    autonat_service_ = libp2p::autonat::Service::Start(host, sc);
    libp2p::autonat::ClientConfig cc;
    // The list is built when the client asks, so a mapping made after Attach is included.
    cc.addrs = [weak] {
      auto self = weak.lock();
      return self ? self->dialBackAddrs() : std::vector<Multiaddr>{};
    };
    cc.retry_interval = timings_.autonat_retry;
    cc.refresh_interval = timings_.autonat_refresh;
    cc.server_rest = timings_.autonat_server_rest;
    cc.on_change = [weak](libp2p::autonat::Reachability r) {
      if (auto self = weak.lock()) self->reachabilityChanged(r);
    };
    autonat_ = std::make_unique<libp2p::autonat::Client>(host, std::move(cc));
  }
  // Relay-only mode keeps a client of its own beside its relay paths.
  if (plan_.relay_client && plan_.gate != HostPlan::Gate::kRelayPaths)
    relay_ = libp2p::relay::Client::Attach(host);
  // Punching starts from connections that arrive over a relay, so it needs the client made just
  // above; without one punch_ stays null.
  if (plan_.hole_punching && relay_) {
    libp2p::holepunch::Options o;
    o.allow_private = allow_private_;
    o.attempts = timings_.punch_attempts;
    o.dial_timeout = timings_.punch_dial;
    o.relayed_grace = timings_.relayed_grace;
    punch_ = libp2p::holepunch::Service::Attach(host, o);
    // The hook takes its own shared reference, so the punch service lives as long as the hook
    // does.
    relay_->OnInbound(
        [punch = punch_](std::shared_ptr<libp2p::Connection> c) { punch->Start(std::move(c)); });
  }
}

void Traversal::Start(base::TaskGroup& tasks) {
  auto host = host_.lock();
  if (!host) return;
  if (relay_ && plan_.auto_relay) {
    std::vector<Multiaddr> relays;
    // A relay with an address becomes that address followed by /p2p/<id>; a bare identity becomes
    // /p2p/<id> alone. Only the first address is used, and parseAddress stores at most one.
    for (const auto& r : plan_.static_relays)
      relays.push_back(r.addrs.empty() ? Multiaddr().WithPeer(r.id) : r.addrs[0].WithPeer(r.id));
    libp2p::relay::StaticRelayOptions o;
    o.tick = timings_.relay_tick;
    // Started before the lock is taken: if starting led to a request for the host's addresses,
    // Addrs would need the same mutex.
    auto kept = libp2p::relay::StaticRelays::Start(host, relay_, std::move(relays), o);
    std::lock_guard lock(mu_);
    static_relays_ = std::move(kept);
  }
  // Without AutoNAT no verdict would ever arrive, so the port mapping task would only wait.
  if (!autonat_) return;
  // A router is asked for a port only once a peer has found the node behind
  // one: a public node needs none, and until then nothing goes to the LAN.
  if (plan_.port_mapping && mappablePort()) {
    // Set before either task is spawned, because keepMapping dereferences it and
    // reachabilityChanged tests it. It derives from the group's context, so shutdown ends the wait
    // too.
    found_private_.emplace(tasks.Ctx());
    tasks.Spawn("port mapping", keepMapping(shared_from_this(), tasks.Ctx()));
  }
  tasks.Spawn("reachability", probe(shared_from_this(), tasks.Ctx()));
}

namespace {

// No external IP or port 0 means no usable mapping. An IP that is not IPv4 fails to parse after
// /ip4/ and also gives nothing.
std::optional<Multiaddr> mappedAddr(const libp2p::PortMapping& m) {
  if (m.external_ip.empty() || m.external_port == 0) return std::nullopt;
  auto a = Multiaddr::Parse("/ip4/" + m.external_ip + "/tcp/" + std::to_string(m.external_port));
  if (!a) return std::nullopt;
  return std::move(*a);
}

// The first occurrence keeps its place, so the order in which callers add addresses is preserved.
void addOnce(std::vector<Multiaddr>& out, Multiaddr a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
}

}  // namespace

std::vector<Multiaddr> Traversal::Addrs(std::vector<Multiaddr> own) const {
  std::optional<libp2p::PortMapping> m;
  libp2p::autonat::Reachability r;
  std::shared_ptr<libp2p::relay::StaticRelays> kept;
  {
    // Everything is copied under the lock and used after it, so CircuitAddrs runs without mu_
    // held.
    std::lock_guard lock(mu_);
    m = mapping_;
    r = reachability_;
    kept = static_relays_;
  }
  if (m)
    if (auto a = mappedAddr(*m)) addOnce(own, std::move(*a));
  // An unknown verdict counts like a private one, so circuits are listed before the first probe
  // has finished.
  if (kept && r != libp2p::autonat::Reachability::kPublic)
    for (auto& c : kept->CircuitAddrs()) addOnce(own, std::move(c));
  return own;
}

// What a dial-back should try: the mapped port, the interface addresses, and
// the address peers see the node at with its listening ports, which is what
// a port forwarded by hand would be.
std::vector<Multiaddr> Traversal::dialBackAddrs() const {
  auto host = host_.lock();
  if (!host) return {};
  std::vector<Multiaddr> out;
  if (auto m = Mapping())
    if (auto a = mappedAddr(*m)) addOnce(out, std::move(*a));
  for (auto& a : host->InterfaceListenAddrs()) addOnce(out, std::move(a));
  std::vector<uint16_t> ports;
  for (const auto& a : host->ListenAddrs())
    if (auto t = a.TcpEndpoint()) ports.push_back(t->port);
  for (const auto& peer : host->Peers()) {
    auto info = host->PeerInfo(peer);
    if (!info || !info->observed_addr || info->observed_addr->Components().empty()) continue;
    const auto& ip = info->observed_addr->Components()[0];
    // Only an IP can be joined with a port below; an address that starts with anything else is
    // skipped.
    if (ip.code != libp2p::Proto::kIp4 && ip.code != libp2p::Proto::kIp6) continue;
    // The port is stored high byte first: 4001 is 0x0FA1, so the bytes are 0x0F and 0xA1.
    for (uint16_t port : ports)
      addOnce(out,
              Multiaddr::FromComponents({ip, libp2p::Component{libp2p::Proto::kTcp,
                                                               {static_cast<uint8_t>(port >> 8),
                                                                static_cast<uint8_t>(port)}}}));
  }
  return out;
}

// The port of the first listener a router could forward to.
std::optional<uint16_t> Traversal::mappablePort() const {
  auto host = host_.lock();
  if (!host) return std::nullopt;
  for (const auto& a : host->ListenAddrs()) {
    if (a.Components().empty() || a.Components()[0].code != libp2p::Proto::kIp4 ||
        libp2p::IsLoopbackAddr(a))
      continue;
    if (auto t = a.TcpEndpoint()) return t->port;
  }
  return std::nullopt;
}

libp2p::autonat::Reachability Traversal::Reachability() const {
  std::lock_guard lock(mu_);
  return reachability_;
}

std::optional<libp2p::PortMapping> Traversal::Mapping() const {
  std::lock_guard lock(mu_);
  return mapping_;
}

// Unlike Addrs, this ignores reachability and returns the circuits of a public node too.
std::vector<Multiaddr> Traversal::Circuits() const {
  std::shared_ptr<libp2p::relay::StaticRelays> kept;
  {
    std::lock_guard lock(mu_);
    kept = static_relays_;
  }
  return kept ? kept->CircuitAddrs() : std::vector<Multiaddr>{};
}

// Only a private verdict releases keepMapping, and that cannot be undone: a later public verdict
// leaves the mapping task running.
void Traversal::reachabilityChanged(libp2p::autonat::Reachability r) {
  {
    std::lock_guard lock(mu_);
    reachability_ = r;
  }
  if (r == libp2p::autonat::Reachability::kPrivate && found_private_) found_private_->Cancel();
}

// An empty value clears the mapping, and Addrs then stops listing it.
void Traversal::mappingChanged(std::optional<libp2p::PortMapping> m) {
  std::lock_guard lock(mu_);
  mapping_ = std::move(m);
}

// Static with the owner passed by value: the coroutine frame keeps the object alive across
// suspensions, which a bare this would not.
Task<void> Traversal::probe(std::shared_ptr<Traversal> self, Context ctx) {
  co_await self->autonat_->Run(std::move(ctx));
}

Task<void> Traversal::keepMapping(std::shared_ptr<Traversal> self, Context ctx) {
  // The wait ends on a private verdict or on shutdown; the check after it tells them apart.
  co_await base::AsyncWaitDone(self->found_private_->Get(), base::kAsTuple);
  if (ctx.Done()) co_return;
  auto port = self->mappablePort();
  if (!port) co_return;
  // The gateway's sockets are made on this thread, which the node's own
  // event loop started: it sees the node's network, whatever the process's
  // shared pools see. The calls block for seconds, so they get it to themselves.
  self->gateway_pool_ = std::make_unique<asio::thread_pool>(1);
  while (!ctx.Done()) {
    libp2p::PortMapperConfig cfg;
    // The mapper gets a plain pointer, so the pool is a member, kept alive by self.
    cfg.pool = self->gateway_pool_.get();
    auto mapper = co_await libp2p::PortMapper::Discover(cfg);
    if (mapper) {
      // Kept for the node's life; removed from the router when it ends.
      // The hook holds a plain pointer: g++ 12 can destroy a closure passed
      // by value to a coroutine twice, and `self` outlives the call anyway.
      Traversal* t = self.get();
      co_await (*mapper)->Keep(*port, ctx, [t](std::optional<libp2p::PortMapping> m) {
        t->mappingChanged(std::move(m));
      });
      co_return;
    }
    // Derived from ctx, so shutdown cuts the pause short.
    auto pause = ctx.WithTimeout(self->timings_.mapping_retry);
    co_await base::AsyncWaitDone(pause, base::kAsTuple);
  }
}

// Nothing runs in the background yet: the caller still has to call Start on the returned
// traversal.
Result<BuiltHost> newTCPHost(asio::any_io_executor ex, libp2p::KeyPair key,
                             std::shared_ptr<libp2p::Bandwidth> traffic, const HostSettings& s) {
  auto plan = EKV_TRY(planHost(s));

  // Relay-only mode cannot work without its relay paths.
  if (plan.gate == HostPlan::Gate::kRelayPaths && (!s.relay_gate || !s.relay_addrs))
    return base::Fail("relay-only mode requires its relay paths");

  // Takes its own copy of the plan, so moving the plan into the result at the end leaves it
  // intact.
  auto traversal = std::make_shared<Traversal>(plan, s.traversal, s.allow_private);
  libp2p::HostConfig cfg;
  cfg.listen = plan.listen;
  cfg.announce = plan.announce;
  // Announced endpoints replace the host's own addresses exactly.
  if (plan.announce.empty())
    cfg.addrs_factory = [weak = std::weak_ptr<Traversal>(traversal)](std::vector<Multiaddr> own) {
      // Once the traversal is gone, the host's own list passes through unchanged.
      auto t = weak.lock();
      return t ? t->Addrs(std::move(own)) : own;
    };
  cfg.black_hole = traversal->BlackHole();
  // Hole punching needs peers to see the port it punches to: dials leave
  // from the listen port.
  cfg.reuse_port = plan.hole_punching;
  cfg.security = plan.security;
  cfg.user_agent = std::string(kUserAgent);
  cfg.dial_timeout = plan.dial_timeout;
  cfg.bandwidth = std::move(traffic);
  cfg.peerstore = std::make_shared<libp2p::Peerstore>();
  // Passing 64 connections trims them towards 32, sparing those younger than 30 seconds. This acts
  // well before the hard limit of 128.
  libp2p::ConnManagerConfig cm;
  cm.low_water = 32;
  cm.high_water = 64;
  cm.grace = std::chrono::seconds(30);
  cfg.conn_manager = std::make_shared<libp2p::ConnManager>(cm);
  // Below the system's 128 connections: fresh identities from one address
  // cannot fill it.
  cfg.max_conns_per_ip = 32;
  cfg.resources = libp2p::ResourceManager::New(nodeLimits(s.genesis_hash));
  if (plan.gate == HostPlan::Gate::kLoopback) {
    cfg.gater = std::make_shared<loopbackGate>();
  } else if (plan.gate == HostPlan::Gate::kRelayPaths) {
    // Both the gate and the address source were checked for presence above. The factory set here
    // replaces any earlier one.
    cfg.gater = s.relay_gate;
    // The host's own list is not used: only reserved circuits reach this node.
    cfg.addrs_factory = [own = s.relay_addrs](std::vector<Multiaddr>) { return own(); };
    cfg.dialer = s.dialer;
  } else {
    cfg.gater = std::make_shared<addressGate>(s.allow_private, s.lan_only);
  }

  auto host = libp2p::Host::New(std::move(ex), std::move(key), std::move(cfg));
  if (!host) return base::Fail(host.error());
  std::shared_ptr<libp2p::relay::Client> relay_client;
  // Traversal::Attach skips its own client under this gate, so the host gets just one.
  if (plan.gate == HostPlan::Gate::kRelayPaths) relay_client = libp2p::relay::Client::Attach(*host);
  traversal->Attach(*host);
  return BuiltHost{std::move(*host), std::move(plan), std::move(relay_client),
                   std::move(traversal)};
}

}  // namespace ekv::p2p
