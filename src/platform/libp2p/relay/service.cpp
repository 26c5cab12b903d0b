/*
 * Answers hop requests that reach a host: one peer reserves a place, and others ask to be joined
 * to it. Start installs the handler, and serveHop reads one request per stream and passes it to
 * the reserve or the connect path. A connect opens a stop stream to the reserved peer, then pumps
 * bytes both ways until both directions end, one fails, or a limit is hit. mu_ guards the
 * reservations, circuits and per-peer counts and is not held across a co_await, so state checked
 * before an await, such as closed_, must be checked again after it.
 */
#include "platform/libp2p/relay/service.hpp"

#include "platform/base/join.hpp"

namespace ekv::libp2p::relay {
namespace {

std::vector<std::string> oneProtocol(std::string_view p) { return {std::string(p)}; }

// Protect and Unprotect must name the same tag, or a peer would stay protected after its
// reservation is gone.
const std::string kReservationTag = "relay-reservation";
// What oneProtocol write may carry beyond the buffer. Those bytes stay in the
// sender's window until written, so they cost the relay nothing its limits
// do not already count.
constexpr size_t kMaxCoalesced = 16 * kNoiseMaxPlaintext;

HopMessage hopStatus(uint32_t code) {
  HopMessage m;
  m.type = HopType::kStatus;
  m.status = code;
  return m;
}

// The IP text of a connection's remote address: reservations per IP count it.
std::string remoteIp(const Connection& c) {
  // Only the first address component is used, so what follows it does not affect the count.
  // Connections with no components share the empty string and are counted together.
  const auto& parts = c.RemoteAddr().Components();
  if (parts.empty()) return {};
  return parts.front().ValueText();
}

}  // namespace

// The state of one joined pair. dst stays null until openStop succeeds, so Reset may be called
// only after that. The peers are kept here so that releaseCircuit can find their counts.
struct Service::Circuit {
  std::shared_ptr<Stream> src, dst;
  PeerId src_peer, dst_peer;
  Limit limit;
  size_t buffer = 2048;
  void Reset() {
    src->Reset();
    dst->Reset();
  }
};

Service::Service(std::shared_ptr<Host> host, ServiceOptions opts)
    : host_(host), opts_(std::move(opts)) {}

std::shared_ptr<Service> Service::Start(std::shared_ptr<Host> host, ServiceOptions opts) {
  auto svc = std::shared_ptr<Service>(new Service(host, std::move(opts)));
  // The handler holds only a weak reference, so the host does not keep the service alive. The
  // service in turn holds the host weakly.
  std::weak_ptr<Service> weak = svc;
  host->SetStreamHandler(std::string(kHopProtocol), [weak](std::shared_ptr<Stream> s) {
    return serveHop(weak, std::move(s));
  });
  return svc;
}

void Service::Close() {
  std::set<std::shared_ptr<Circuit>> open;
  {
    std::lock_guard lock(mu_);
    // A second call returns here, so the cleanup runs once.
    if (closed_) return;
    closed_ = true;
    // The circuits are moved out under the lock and reset after it is released. A reset can end a
    // bridge, whose releaseCircuit takes mu_ itself. That later erase finds nothing, but still
    // lowers the per-peer counts.
    open.swap(circuits_);
    if (auto h = host_.lock(); h && h->ConnMgr())
      for (const auto& [peer, r] : rsvps_) h->ConnMgr()->Unprotect(peer, kReservationTag);
    rsvps_.clear();
  }
  if (auto h = host_.lock()) h->RemoveStreamHandler(std::string(kHopProtocol));
  for (const auto& c : open) c->Reset();
}

size_t Service::Reservations() const {
  std::lock_guard lock(mu_);
  // Counts the entries left by the last prune. Pruning happens on requests, not here.
  return rsvps_.size();
}

size_t Service::Circuits() const {
  std::lock_guard lock(mu_);
  // Circuits still being set up are not in this set, though they already count toward the per-peer
  // limit.
  return circuits_.size();
}

uint64_t Service::Granted() const {
  std::lock_guard lock(mu_);
  return granted_;
}

Task<void> Service::serveHop(std::weak_ptr<Service> weak, std::shared_ptr<Stream> s) {
  // This strong reference keeps the service alive until the request is done, including the whole
  // life of a circuit. s and req also live in this frame, which is why reserve and connect can
  // take them by reference.
  auto self = weak.lock();
  if (!self) {
    s->Reset();
    co_return;
  }
  // Bounds reading the request and writing the answer. connect lifts it once a circuit is open.
  s->SetDeadline(std::chrono::steady_clock::now() + self->opts_.hop_timeout);
  auto req = co_await ReadHop(*s);
  if (!req) {
    {
      auto reply = hopStatus(kMalformedMessage);
      co_await WriteHop(*s, reply);
    }
    s->Reset();
    co_return;
  }
  // A circuit over a circuit would multiply what oneProtocol relay's limits allow.
  if (s->Conn()->Limited()) {
    {
      auto reply = hopStatus(kPermissionDenied);
      co_await WriteHop(*s, reply);
    }
    co_await s->Close();
    co_return;
  }
  if (req->type == HopType::kReserve) {
    co_await self->reserve(s);
  } else if (req->type == HopType::kConnect) {
    co_await self->connect(s, *req);
  } else {
    {
      auto reply = hopStatus(kUnexpectedMessage);
      co_await WriteHop(*s, reply);
    }
    co_await s->Close();
  }
}

// Runs before each reservation or circuit decision, so that the counts and lookups after it see
// live entries only. The host and its connection manager are called with mu_ held, so they must
// not call back into methods that lock it.
void Service::pruneLocked() {
  auto host = host_.lock();
  auto now = opts_.clock->Now();
  for (auto it = rsvps_.begin(); it != rsvps_.end();) {
    if (it->second.expire <= now || !host || !reservedLocked(it->first)) {
      if (host && host->ConnMgr()) host->ConnMgr()->Unprotect(it->first, kReservationTag);
      it = rsvps_.erase(it);
    } else {
      ++it;
    }
  }
}

// A reservation holds only while its peer keeps a direct connection here.
bool Service::reservedLocked(const PeerId& peer) const {
  auto host = host_.lock();
  if (!host) return false;
  for (const auto& c : host->ConnsToPeer(peer))
    if (!c->Limited() && !c->IsClosed()) return true;
  return false;
}

std::vector<Multiaddr> Service::ownAddrs() const {
  auto host = host_.lock();
  if (!host) return {};
  std::vector<Multiaddr> out;
  if (!opts_.addrs.empty()) {
    // Configured addresses are taken as given. Only the listen addresses are filtered down to
    // public ones.
    out = opts_.addrs;
  } else {
    for (const auto& a : host->InterfaceListenAddrs())
      if (IsPublicAddr(a)) out.push_back(a);
  }
  // Each address must name the relay's own peer, so the id is appended where it is missing.
  for (auto& a : out)
    if (!a.TrailingPeer()) a = a.WithPeer(host->Id());
  return out;
}

Task<void> Service::reserve(const std::shared_ptr<Stream>& s) {
  auto host = host_.lock();
  const PeerId peer = s->RemotePeer();
  const std::string ip = remoteIp(*s->Conn());
  const auto& res = opts_.resources;
  std::optional<uint32_t> refused;
  base::TimePoint expire = opts_.clock->Now() + res.reservation_ttl;
  {
    std::lock_guard lock(mu_);
    pruneLocked();
    // A renewal is exempt from the total limit because it adds no entry: with 128 of 128 places
    // taken, a holder can still renew while a new peer is refused.
    bool renewal = rsvps_.count(peer) > 0;
    size_t from_ip = 0;
    for (const auto& [p, r] : rsvps_)
      if (!(p == peer) && r.ip == ip) ++from_ip;
    if (closed_ || !host || res.max_reservations_per_peer == 0) {
      refused = kReservationRefused;
    } else if (!renewal && rsvps_.size() >= res.max_reservations) {
      refused = kReservationRefused;
    } else if (from_ip >= res.max_reservations_per_ip) {
      refused = kReservationRefused;
    } else {
      // Overwrites an earlier entry, moving both the expiry and the IP to those of this request.
      rsvps_[peer] = Rsvp{expire, ip};
      ++granted_;
      // Trimming the connection would end the reservation with it.
      if (host->ConnMgr()) host->ConnMgr()->Protect(peer, kReservationTag);
    }
  }
  if (refused) {
    {
      auto reply = hopStatus(*refused);
      co_await WriteHop(*s, reply);
    }
    co_await s->Close();
    co_return;
  }
  // Rounds down, so the time told to the peer and sealed into the voucher is never later than the
  // one kept here.
  auto unix = static_cast<uint64_t>(
      std::chrono::floor<std::chrono::seconds>(expire.time_since_epoch()).count());
  HopMessage ok = hopStatus(kOk);
  Reservation r;
  r.expire = unix;
  r.addrs = ownAddrs();
  r.voucher = SealVoucher(host->Identity(), peer, unix);
  ok.reservation = std::move(r);
  ok.limit = res.limit;
  if (auto st = co_await WriteHop(*s, ok); !st) {
    s->Reset();
    co_return;
  }
  co_await s->Close();
}

Task<void> Service::connect(const std::shared_ptr<Stream>& s, const HopMessage& req) {
  auto host = host_.lock();
  if (!req.peer || !host) {
    {
      auto reply = hopStatus(kMalformedMessage);
      co_await WriteHop(*s, reply);
    }
    co_await s->Close();
    co_return;
  }
  const PeerId src = s->RemotePeer();
  const PeerId dst = req.peer->id;
  const auto& res = opts_.resources;
  auto c = std::make_shared<Circuit>();
  // c->limit is a copy used three ways: it is told to the destination, told to the source, and
  // enforced by bridge and pipe.
  c->src = s;
  c->src_peer = src;
  c->dst_peer = dst;
  c->limit = res.limit;
  // At least one byte, since a read into an empty buffer could never move the circuit on.
  c->buffer = std::max<size_t>(res.buffer_size, 1);
  std::optional<uint32_t> refused;
  {
    // The slots are taken in the same locked step as the check, before the far end is opened.
    // Otherwise several connects awaiting openStop could all pass the check. With the default of
    // 16, a peer's seventeenth circuit is refused, whichever side it is on.
    std::lock_guard lock(mu_);
    pruneLocked();
    if (closed_) {
      refused = kPermissionDenied;
    } else if (!rsvps_.count(dst)) {
      refused = kNoReservation;
    } else if (circuits_by_peer_[src] >= res.max_circuits ||
               circuits_by_peer_[dst] >= res.max_circuits) {
      refused = kResourceLimitExceeded;
    } else {
      ++circuits_by_peer_[src];
      ++circuits_by_peer_[dst];
    }
  }
  if (refused) {
    {
      auto reply = hopStatus(*refused);
      co_await WriteHop(*s, reply);
    }
    co_await s->Close();
    co_return;
  }
  auto far = co_await openStop(dst, src, c->limit);
  std::optional<uint32_t> failed;
  if (far) {
    c->dst = std::move(*far);
  } else {
    failed = kConnectionFailed;
  }
  if (failed) {
    if (c->dst) c->dst->Reset();
    {
      std::lock_guard lock(mu_);
      --circuits_by_peer_[src];
      --circuits_by_peer_[dst];
    }
    {
      auto reply = hopStatus(*failed);
      co_await WriteHop(*s, reply);
    }
    co_await s->Close();
    co_return;
  }
  HopMessage ok = hopStatus(kOk);
  ok.limit = c->limit;
  // This answer is the last message on the hop stream. Whatever follows on it is the circuit's own
  // data.
  if (!co_await WriteHop(*s, ok)) {
    releaseCircuit(c);
    c->Reset();
    co_return;
  }
  // Both streams still carry the setup deadline. Left in place, the default 30 seconds would cut a
  // circuit that its limit allows to run for 120.
  s->SetDeadline(kNoDeadline);
  c->dst->SetDeadline(kNoDeadline);
  bool closing;
  {
    // Close may have run during the awaits above and already emptied circuits_. Checking closed_
    // and inserting under one lock means a circuit is either seen by Close or reset here.
    std::lock_guard lock(mu_);
    closing = closed_;
    if (!closing) circuits_.insert(c);
  }
  if (closing) {
    releaseCircuit(c);
    c->Reset();
    co_return;
  }
  // g++ 12 loses the caller's reference when a local shared_ptr is passed by
  // value to an awaited coroutine here; the circuit is lent instead.
  co_await bridge(c.get());
  // c has kept the Circuit alive for the raw pointer lent to bridge. The slots are freed only now
  // that both directions have finished.
  releaseCircuit(c);
}

// The far end is reached only over the connection its reservation keeps.
Task<Result<std::shared_ptr<Stream>>> Service::openStop(PeerId dst, PeerId src, Limit limit) {
  auto host = host_.lock();
  if (!host) co_return base::Fail(ErrHostClosed);
  auto ctx = host->Ctx().WithTimeout(opts_.hop_timeout);
  Marks marks = Marks().NoDial("relay reaches reserved peers only");
  auto protocols = oneProtocol(kStopProtocol);
  // ctx bounds the opening only. The deadline set on the stream afterwards starts afresh for the
  // exchange of messages.
  auto opened = co_await host->NewStream(dst, std::move(protocols), ctx, std::move(marks));
  if (!opened) co_return base::Fail(opened.error());
  std::shared_ptr<Stream> s = std::move(*opened);
  s->SetDeadline(std::chrono::steady_clock::now() + opts_.hop_timeout);
  StopMessage m;
  m.type = StopType::kConnect;
  m.peer = Peer{src, {}};
  m.limit = limit;
  auto sent = co_await WriteStop(*s, m);
  if (!sent) {
    s->Reset();
    co_return base::Fail(sent.error());
  }
  auto reply = co_await ReadStop(*s);
  // Anything but a status message carrying kOk counts as a refusal. A missing status reads as 0.
  if (!reply || reply->type != StopType::kStatus || reply->status.value_or(0) != kOk) {
    s->Reset();
    co_return base::Fail(ErrRelayConnectFailed);
  }
  co_return s;
}

void Service::releaseCircuit(const std::shared_ptr<Circuit>& c) {
  std::lock_guard lock(mu_);
  // Does nothing for a circuit that was never inserted, so this also serves connect's early exits.
  // It must run once per circuit, as each call lowers both counts.
  circuits_.erase(c);
  for (const auto* p : {&c->src_peer, &c->dst_peer}) {
    auto it = circuits_by_peer_.find(*p);
    if (it == circuits_by_peer_.end()) continue;
    // A count of 2 becomes 1, and a count of 1 removes the entry, so the map does not keep peers
    // without circuits.
    if (it->second <= 1)
      circuits_by_peer_.erase(it);
    else
      --it->second;
  }
}

Task<void> Service::bridge(Circuit* c) {
  auto host = host_.lock();
  Context ctx = host ? host->Ctx() : Context{};
  // An absent or zero duration sets no time limit, leaving only the host's own context to end the
  // circuit.
  if (c->limit.duration && *c->limit.duration > 0)
    ctx = ctx.WithTimeout(std::chrono::seconds(*c->limit.duration));
  // Past its time the circuit is reset at both ends, whatever it is doing.
  // Named first: g++ 12 destroys the temporaries of a full expression that
  // holds a co_await twice.
  auto ex = co_await asio::this_coro::executor;
  // Captures the streams themselves rather than c, so the callback does not depend on the
  // Circuit's lifetime.
  std::function<void()> reset = [src = c->src, dst = c->dst] {
    src->Reset();
    dst->Reset();
  };
  base::Watchdog wd(ex, ctx, std::move(reset));
  // Waits for both directions, so one side can finish sending while the other still streams.
  auto both = base::AllOf(pipe(c, true), pipe(c, false));
  co_await std::move(both);
}

// One direction: copies until the end, a failure, or the data limit, which
// ends the whole circuit. What has arrived already goes on as it lies, in
// oneProtocol write, so a fast sender's frames are not cut into buffer-sized ones;
// only a wait for more reads into the relay's buffer.
Task<void> Service::pipe(Circuit* c, bool forward) {
  auto& from = forward ? c->src : c->dst;
  auto& to = forward ? c->dst : c->src;
  const uint64_t limit = c->limit.data.value_or(0);
  auto buf = std::make_shared<RawBytes>(c->buffer);
  // Counted per direction: with the default 131072 bytes, each side may send that much.
  uint64_t moved = 0;
  std::vector<RecvChunk> out;
  while (true) {
    // Checked before each read, so the bytes that reach the limit are still delivered and the
    // reset follows them.
    if (limit && moved >= limit) {
      c->Reset();
      co_return;
    }
    const uint64_t left = limit ? limit - moved : kMaxCoalesced;
    auto taken =
        co_await from->TakeChunks(static_cast<size_t>(std::min<uint64_t>(left, kMaxCoalesced)));
    if (!taken) {
      c->Reset();
      co_return;
    }
    out = std::move(*taken);
    size_t held = 0;
    // Summed before the buffered read below can add its own chunk. held therefore covers only
    // bytes from the receive window, the only ones GiveBack may return credit for.
    for (const RecvChunk& m : out) held += m.size();
    if (out.empty()) {
      size_t want = buf->size();
      // Never reads past the limit: with 500 bytes left and a 2048-byte buffer, it asks for 500.
      if (limit) want = static_cast<size_t>(std::min<uint64_t>(want, left));
      auto n = co_await from->ReadSome(MutableByteView(buf->data(), want));
      if (!n) {
        if (n.error().Is(ErrEOF)) {
          // The end of one direction is passed on as a half-close, and the other pipe keeps
          // running.
          if (co_await to->CloseWrite()) co_return;
        }
        c->Reset();
        co_return;
      }
      out.push_back(RecvChunk{buf, 0, *n});
      moved += *n;
    }
    moved += held;
    // The next round may refill buf, so this write must be finished with the chunks before the
    // loop goes on.
    if (!co_await to->WriteChunks(out)) {
      c->Reset();
      co_return;
    }
    // Chunks of the receive window hold their credit until passed on.
    if (held > 0) from->GiveBack(held);
  }
}

}  // namespace ekv::libp2p::relay
