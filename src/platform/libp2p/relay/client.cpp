/*
 * Reserves a place on a relay, opens and accepts circuits through it, and keeps reservations on a
 * fixed set of relays. Outgoing work connects directly to the relay, opens a hop stream and swaps
 * one request for one reply; a circuit then lives on in that same stream, which the host upgrades
 * to a limited connection. Incoming circuits arrive as stop streams and take the same upgrade in
 * the other direction. Client and host refer to each other weakly, so a call first locks its
 * pointer and gives up if the other is gone. StaticRelays runs one loop per relay on top of
 * Reserve.
 */
#include "platform/libp2p/relay/client.hpp"
#include "platform/base/on_strand.hpp"

namespace ekv::libp2p::relay {
namespace {

std::vector<std::string> one(std::string_view p) { return {std::string(p)}; }

const Multiaddr& circuitPart() {
  static const Multiaddr m = *Multiaddr::Parse("/p2p-circuit");
  return m;
}

base::Error refused(uint32_t code) { return ErrRelayRefused.With(std::string(StatusName(code))); }

// Both ends of a circuit call the far peer's address relay/p2p-circuit/p2p/peer,
// with the relay's transport address first, so gates can tell the relay apart.
Multiaddr circuitAddr(const Connection& relay_conn, const PeerId& far) {
  return relay_conn.RemoteAddr()
      .WithPeer(relay_conn.RemotePeer())
      .Encapsulate(circuitPart())
      .WithPeer(far);
}

// Folds the wire's two forms of "no limit", absent and zero, into one unset field: Limit{1, 0}
// becomes a duration of 1 s without a data limit.
ConnLimit toConnLimit(const std::optional<Limit>& l) {
  ConnLimit out;
  if (!l) return out;
  if (l->duration && *l->duration > 0) out.duration = std::chrono::seconds(*l->duration);
  if (l->data && *l->data > 0) out.data = *l->data;
  return out;
}

}  // namespace

std::optional<Multiaddr> RelayOf(const Multiaddr& circuit) {
  std::vector<Component> before;
  for (const auto& c : circuit.Components()) {
    if (c.code == Proto::kP2pCircuit) {
      auto relay = Multiaddr::FromComponents(before);
      if (!relay.TrailingPeer()) return std::nullopt;
      return relay;
    }
    before.push_back(c);
  }
  return std::nullopt;
}

Client::Client(std::shared_ptr<Host> host, const base::Clock* clock) : host_(host), clock_(clock) {}

// Both callbacks hold the client weakly, since the host keeps them and a strong pointer there
// would tie the client's life to the host's. The caller must hold the returned pointer, or later
// circuits are refused.
std::shared_ptr<Client> Client::Attach(std::shared_ptr<Host> host, const base::Clock* clock) {
  auto c = std::shared_ptr<Client>(new Client(host, clock));
  std::weak_ptr<Client> weak = c;
  host->SetStreamHandler(std::string(kStopProtocol), [weak](std::shared_ptr<Stream> s) {
    return serveStop(weak, std::move(s));
  });
  host->SetCircuitDialer([weak](PeerId peer, Multiaddr addr, Context ctx) {
    return dialThrough(weak, std::move(peer), std::move(addr), std::move(ctx));
  });
  return c;
}

Task<Result<std::shared_ptr<Connection>>> Client::dialThrough(std::weak_ptr<Client> weak,
                                                              PeerId peer, Multiaddr addr,
                                                              Context ctx) {
  auto self = weak.lock();
  if (!self) co_return base::Fail(ErrNoAddresses.With("relay client detached"));
  co_return co_await self->dialVia(std::move(peer), std::move(addr), std::move(ctx));
}

void Client::Detach() {
  auto host = host_.lock();
  if (!host) return;
  host->RemoveStreamHandler(std::string(kStopProtocol));
  host->SetCircuitDialer({});
}

void Client::OnInbound(InboundHook hook) {
  std::lock_guard lock(mu_);
  on_inbound_ = std::move(hook);
}

// Sends kReserve on a new hop stream, then checks the reply in order: type, status, expiry, and
// the voucher if one came. The returned info holds the connection strongly, because the
// reservation ends with it.
Task<Result<ReservationInfo>> Client::Reserve(PeerId relay, std::vector<Multiaddr> addrs,
                                              Context ctx) {
  auto host = host_.lock();
  if (!host) co_return base::Fail(ErrHostClosed);
  // A reservation on a relayed connection would not reach us: direct only.
  // Named first: g++ 12 destroys the temporaries of a full expression that
  // holds a co_await twice.
  Marks marks = Marks().ForceDirect("relay reservation");
  auto conn = co_await host->Connect(relay, std::move(addrs), ctx, std::move(marks));
  if (!conn) co_return base::Fail(conn.error());
  auto c = *conn;
  auto strand = c->Session().Strand();
  auto opened = co_await base::OnStrand(strand, c->NewStream(one(kHopProtocol), ctx));
  if (!opened) co_return base::Fail(opened.error());
  auto s = *opened;
  Result<HopMessage> reply = base::Fail(ErrMalformed);
  {
    // Resets the stream when ctx ends, so that a pending write or read fails instead of waiting on
    // a silent relay. The braces end it before the Close below.
    base::Watchdog wd(s->Raw().Strand(), ctx, [s] { s->Reset(); });
    HopMessage req;
    req.type = HopType::kReserve;
    if (auto st = co_await WriteHop(*s, req); !st) {
      reply = base::Fail(st.error());
    } else {
      reply = co_await ReadHop(*s);
    }
    // A reset by the watchdog looks like a plain stream error, so the context's own error replaces
    // it. A reply that did arrive is kept.
    if (!reply && wd.Fired()) reply = base::Fail(base::Error::Wrap("reserve", wd.Err().error()));
  }
  if (!reply) {
    s->Reset();
    co_return base::Fail(reply.error());
  }
  co_await s->Close();
  if (reply->type != HopType::kStatus) co_return base::Fail(ErrMalformed.With("reply type"));
  if (reply->status.value_or(0) != kOk) co_return base::Fail(refused(reply->status.value_or(0)));
  if (!reply->reservation || !reply->reservation->expire)
    co_return base::Fail(ErrMalformed.With("reservation without expiry"));
  const uint64_t expire = *reply->reservation->expire;
  // A value above INT64_MAX turns negative in the cast and fails the first test. The second caps
  // it at 9223372036 seconds, so that the conversion to a TimePoint cannot overflow a 64-bit count
  // of nanoseconds.
  if (static_cast<int64_t>(expire) <= clock_->UnixSeconds() ||
      expire > static_cast<uint64_t>(INT64_MAX / 1'000'000'000))
    co_return base::Fail(ErrMalformed.With("reservation expiry in the past"));
  if (reply->reservation->voucher) {
    auto v = OpenVoucher(*reply->reservation->voucher);
    if (!v) co_return base::Fail(v.error());
    if (!(v->relay == relay) || !(v->peer == host->Id()))
      co_return base::Fail(ErrMalformed.With("voucher for another reservation"));
  }
  ReservationInfo info;
  info.expire = base::TimePoint(std::chrono::seconds(static_cast<int64_t>(expire)));
  info.addrs = std::move(reply->reservation->addrs);
  info.limit = reply->limit;
  info.conn = c;
  co_return info;
}

Task<Result<std::shared_ptr<Connection>>> Client::Dial(Multiaddr circuit, Context ctx) {
  auto peer = circuit.TrailingPeer();
  if (!peer) co_return base::Fail(ErrInvalidMultiaddr.With("circuit address lacks /p2p identity"));
  co_return co_await dialVia(*peer, std::move(circuit), std::move(ctx));
}

Task<Result<std::shared_ptr<Connection>>> Client::dialVia(PeerId peer, Multiaddr circuit,
                                                          Context ctx) {
  auto host = host_.lock();
  if (!host) co_return base::Fail(ErrHostClosed);
  auto relay_addr = RelayOf(circuit);
  if (!relay_addr) co_return base::Fail(ErrInvalidMultiaddr.With("not a circuit address"));
  auto relay = *relay_addr->TrailingPeer();
  if (relay == peer || relay == host->Id())
    co_return base::Fail(ErrInvalidMultiaddr.With("circuit through itself"));
  std::vector<Multiaddr> direct;
  // A relay given as a bare /p2p/R has one component and no transport address; Connect then gets
  // an empty list and only the peer ID.
  if (relay_addr->Components().size() > 1) direct.push_back(relay_addr->WithoutTrailingPeer());
  Marks marks = Marks().ForceDirect("relay hop");
  auto conn = co_await host->Connect(relay, std::move(direct), ctx, std::move(marks));
  if (!conn) co_return base::Fail(conn.error());
  auto rc = *conn;
  auto strand = rc->Session().Strand();
  auto opened = co_await base::OnStrand(strand, rc->NewStream(one(kHopProtocol), ctx));
  if (!opened) co_return base::Fail(opened.error());
  auto s = *opened;
  Result<HopMessage> reply = base::Fail(ErrMalformed);
  {
    // Guards the exchange alone. Its scope must close before the upgrade: the stream lives on as
    // the circuit, and a watchdog still armed would reset it when the dial's context ends.
    base::Watchdog wd(s->Raw().Strand(), ctx, [s] { s->Reset(); });
    HopMessage req;
    req.type = HopType::kConnect;
    req.peer = relay::Peer{peer, {}};
    if (auto st = co_await WriteHop(*s, req); !st) {
      reply = base::Fail(st.error());
    } else {
      reply = co_await ReadHop(*s);
    }
    if (!reply && wd.Fired()) reply = base::Fail(base::Error::Wrap("circuit", wd.Err().error()));
  }
  if (!reply) {
    s->Reset();
    co_return base::Fail(reply.error());
  }
  if (reply->type != HopType::kStatus || reply->status.value_or(0) != kOk) {
    s->Reset();
    co_return base::Fail(refused(reply->status.value_or(0)));
  }
  // The stream stays open here, unlike in Reserve, because from now on it is the circuit. Both
  // ends get addresses that contain /p2p-circuit.
  ConnAddrs addrs{rc->LocalAddr().Encapsulate(circuitPart()), circuitAddr(*rc, peer)};
  auto limit = toConnLimit(reply->limit);
  auto up = co_await host->UpgradeRelayed(s, std::move(addrs), Direction::kOutbound, peer,
                                          std::move(limit), ctx);
  co_return up;
}

// Reads one kConnect from the relay, answers it, then upgrades the same stream as the inbound
// side. A stop stream that itself came over a limited connection is reset, so circuits are not
// stacked on circuits.
Task<void> Client::serveStop(std::weak_ptr<Client> weak, std::shared_ptr<Stream> s) {
  auto self = weak.lock();
  auto host = self ? self->host_.lock() : nullptr;
  if (!host || s->Conn()->Limited()) {
    s->Reset();
    co_return;
  }
  s->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto req = co_await ReadStop(*s);
  StopMessage answer;
  answer.type = StopType::kStatus;
  if (!req || req->type != StopType::kConnect || !req->peer) {
    // A request that could not be read gets kMalformedMessage; one that was read but is no
    // kConnect with a peer gets kUnexpectedMessage.
    answer.status = req ? kUnexpectedMessage : kMalformedMessage;
    co_await WriteStop(*s, answer);
    s->Reset();
    co_return;
  }
  answer.status = kOk;
  if (!co_await WriteStop(*s, answer)) {
    s->Reset();
    co_return;
  }
  // The deadline was for the exchange; left in place it would cut the circuit after 30 s.
  s->SetDeadline(kNoDeadline);
  const PeerId from = req->peer->id;
  ConnAddrs addrs{s->Conn()->LocalAddr().Encapsulate(circuitPart()), circuitAddr(*s->Conn(), from)};
  auto ctx = host->Ctx().WithTimeout(std::chrono::seconds(30));
  auto limit = toConnLimit(req->limit);
  auto up = co_await host->UpgradeRelayed(s, std::move(addrs), Direction::kInbound, from,
                                          std::move(limit), ctx);
  if (!up) co_return;
  // Copied under the lock and called outside it, so that a hook may call OnInbound without
  // deadlock.
  InboundHook hook;
  {
    std::lock_guard lock(self->mu_);
    hook = self->on_inbound_;
  }
  if (hook) hook(*up);
}

// ---- static relays ----

std::shared_ptr<StaticRelays> StaticRelays::Start(std::shared_ptr<Host> host,
                                                  std::shared_ptr<Client> client,
                                                  std::vector<Multiaddr> relays,
                                                  StaticRelayOptions opts,
                                                  const base::Clock* clock) {
  auto k = std::shared_ptr<StaticRelays>(new StaticRelays(std::move(client), opts, clock));
  for (auto& r : relays) {
    if (!r.TrailingPeer()) continue;
    host->Spawn("relay reservation", keep(k, std::move(r), host->Ctx()));
  }
  return k;
}

std::vector<Multiaddr> StaticRelays::CircuitAddrs() const {
  std::vector<Multiaddr> out;
  auto now = clock_->Now();
  std::lock_guard lock(mu_);
  for (const auto& [text, k] : kept_) {
    auto conn = k.conn.lock();
    if (k.expire <= now || !conn || conn->IsClosed()) continue;
    if (auto m = Multiaddr::Parse(text)) out.push_back(m->Encapsulate(circuitPart()));
  }
  return out;
}

// Holds the object only while renewing. The strong pointer is dropped before the sleep, so once
// the last outside pointer goes, the loop ends at the next tick; the tick is read first because
// self is empty afterwards.
Task<void> StaticRelays::keep(std::weak_ptr<StaticRelays> weak, Multiaddr relay, Context ctx) {
  while (!ctx.Done()) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->renew(relay, ctx);
    auto tick = self->opts_.tick;
    self.reset();
    asio::steady_timer t(co_await asio::this_coro::executor, tick);
    co_await base::WithDeadline(ctx, t.async_wait(kAsTuple));
  }
}

Task<void> StaticRelays::renew(Multiaddr relay, Context ctx) {
  const std::string key = relay.ToString();
  {
    // Covers the lookup only and is released before Reserve, which suspends; a std::mutex must not
    // stay locked across that.
    std::lock_guard lock(mu_);
    auto it = kept_.find(key);
    if (it != kept_.end()) {
      auto conn = it->second.conn.lock();
      // With the default of 300 s, an open connection with 301 s left is left alone, and one with
      // 299 s left is renewed.
      if (conn && !conn->IsClosed() && it->second.expire - clock_->Now() > opts_.renew_before)
        co_return;
    }
  }
  std::vector<Multiaddr> addrs;
  if (relay.Components().size() > 1) addrs.push_back(relay.WithoutTrailingPeer());
  PeerId id = *relay.TrailingPeer();
  Context bounded = ctx.WithTimeout(opts_.request_timeout);
  auto r = co_await client_->Reserve(std::move(id), std::move(addrs), std::move(bounded));
  std::lock_guard lock(mu_);
  if (!r) {
    kept_.erase(key);
    co_return;
  }
  kept_[key] = Kept{r->expire, r->conn};
  ++made_;
}

}  // namespace ekv::libp2p::relay
