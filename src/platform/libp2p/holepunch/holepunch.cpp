/*
 * Replaces a relayed connection with a direct one: over a stream on the relayed connection the two
 * ends swap addresses, then dial each other at about the same moment. Upgrade drives the exchange,
 * sending connect, timing the reply and sending sync, while serve answers it at the other end.
 * Both pick addresses with OwnAddrs and usable, meet in dialDirect, and retire the relayed
 * connection once a direct one exists. The host is held weakly, so methods lock it and give up
 * when it is gone.
 */
#include "platform/libp2p/holepunch/holepunch.hpp"

#include "platform/base/on_strand.hpp"
#include "platform/libp2p/core/varint.hpp"
#include "platform/libp2p/protocol/identify.hpp"

namespace ekv::libp2p::holepunch {
namespace {

std::vector<std::string> one(std::string_view p) { return {std::string(p)}; }

// The outcome of the wait is dropped, so the caller carries on whatever ended it.
Task<void> sleepFor(Context ctx, std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await base::WithDeadline(ctx, t.async_wait(kAsTuple));
}

}  // namespace

Bytes Encode(const Message& m) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint32_t>(m.type));
  for (const auto& a : m.addrs) w.BytesField(2, a.ToBytes());
  return w.Take();
}

Result<Message> Decode(ByteView msg) {
  Message m;
  bool has_type = false;
  ProtoReader r(msg);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->number == 1 && f->wire_type == 0) {
      // Checked before the cast, so that m.type ends up as one of these two values.
      if (f->varint != 100 && f->varint != 300) return base::Fail(ErrMalformed.With("type"));
      m.type = static_cast<Type>(f->varint);
      has_type = true;
    } else if (f->number == 2 && f->wire_type == 2) {
      // An address that does not parse is left out without failing the message, so a peer may list
      // protocols unknown here and still be reached through the others.
      if (auto a = Multiaddr::FromBytes(f->bytes)) m.addrs.push_back(std::move(*a));
    }
  }
  if (!has_type) return base::Fail(ErrMalformed.With("message without type"));
  return m;
}

std::shared_ptr<Service> Service::Attach(std::shared_ptr<Host> host, Options opts) {
  auto svc = std::shared_ptr<Service>(new Service(host, opts));
  // The host's handler holds a weak pointer, so registration does not keep the service alive; the
  // caller must hold on to the returned pointer.
  std::weak_ptr<Service> weak = svc;
  host->SetStreamHandler(std::string(kProtocol),
                         [weak](std::shared_ptr<Stream> s) { return serve(weak, std::move(s)); });
  return svc;
}

void Service::Detach() {
  if (auto h = host_.lock()) h->RemoveStreamHandler(std::string(kProtocol));
}

std::vector<Multiaddr> Service::usable(const std::vector<Multiaddr>& addrs) const {
  std::vector<Multiaddr> out;
  for (auto a : addrs) {
    // A circuit address leads through a relay again, and dialling needs a leading TCP endpoint.
    if (a.HasProtocol(Proto::kP2pCircuit) || !a.TcpEndpoint()) continue;
    // The peer suffix goes before the duplicate test, so an address listed both with and without
    // it is kept once.
    if (a.TrailingPeer()) a = a.WithoutTrailingPeer();
    if (!opts_.allow_private && !IsPublicAddr(a)) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

std::vector<Multiaddr> Service::OwnAddrs() const {
  auto host = host_.lock();
  if (!host) return {};
  std::vector<Multiaddr> all;
  for (const auto& peer : host->Peers()) {
    bool direct = false;
    // What a peer observes over a relayed connection is not this host's own address, so a peer
    // counts only if at least one connection to it is direct.
    for (const auto& c : host->ConnsToPeer(peer)) direct = direct || !c->Limited();
    if (!direct) continue;
    if (auto info = host->PeerInfo(peer); info && info->observed_addr)
      all.push_back(*info->observed_addr);
  }
  for (auto& a : host->InterfaceListenAddrs()) all.push_back(std::move(a));
  return usable(all);
}

void Service::Start(std::shared_ptr<Connection> relayed) {
  auto host = host_.lock();
  if (!host) return;
  host->Spawn("hole punch", runUpgrade(weak_from_this(), std::move(relayed)));
}

Task<void> Service::runUpgrade(std::weak_ptr<Service> weak, std::shared_ptr<Connection> relayed) {
  // The task owns a strong reference while Upgrade runs, so the service cannot vanish at a
  // suspension point; if it is gone before the task starts, nothing happens.
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->Upgrade(std::move(relayed));
}

Task<Result<Message>> Service::read(Stream& s) {
  // Set afresh for each message, so a slow earlier step does not eat into the time of the next
  // one.
  s.SetReadDeadline(std::chrono::steady_clock::now() + opts_.message_timeout);
  auto b = co_await ReadDelimited(s, kMaxMessage);
  if (!b) co_return base::Fail(b.error());
  co_return Decode(*b);
}

bool Service::directTo(const PeerId& peer) const {
  auto host = host_.lock();
  if (!host) return false;
  for (const auto& c : host->ConnsToPeer(peer))
    if (!c->Limited() && !c->IsClosed()) return true;
  return false;
}

// Returns true once a direct connection to the peer is there, whether this dial or the peer's own
// made it. With port reuse the addresses are tried one by one, each with its own timeout;
// otherwise Connect gets the whole list under a single timeout.
Task<bool> Service::dialDirect(PeerId peer, std::vector<Multiaddr> addrs, bool initiator) {
  auto host = host_.lock();
  if (!host || addrs.empty()) co_return false;
  if (host->ReusesPort()) {
    // Both ends dial from their listen ports; when the two SYNs cross, TCP
    // makes one connection that both opened, so the roles are set here: the
    // end that answered the exchange secures it as the initiator.
    for (auto& a : addrs) {
      // The peer dials at the same time, and its connection may have arrived while the previous
      // address was being tried.
      if (directTo(peer)) co_return true;
      Context ctx = host->Ctx().WithTimeout(opts_.dial_timeout);
      auto c = co_await host->DialAs(peer, std::move(a), initiator, std::move(ctx));
      if (c) co_return true;
    }
    co_return directTo(peer);
  }
  // Named first: g++ 12 destroys the temporaries of a full expression that
  // holds a co_await twice.
  Marks marks = Marks().ForceDirect("hole punch");
  Context ctx = host->Ctx().WithTimeout(opts_.dial_timeout);
  auto c = co_await host->Connect(peer, std::move(addrs), std::move(ctx), std::move(marks));
  // A limited connection would be another relayed one, so it does not count as success.
  co_return c.has_value() && !(*c)->Limited();
}

void Service::retire(const std::shared_ptr<Connection>& relayed) {
  auto host = host_.lock();
  if (!host) return;
  host->Spawn("retire relayed connection", closeLater(host, relayed, opts_.relayed_grace));
}

// Streams already on the relayed connection get the grace period to finish.
Task<void> Service::closeLater(std::weak_ptr<Host> weak, std::shared_ptr<Connection> relayed,
                               std::chrono::milliseconds grace) {
  auto host = weak.lock();
  if (!host) co_return;
  Context ctx = host->Ctx();
  // Releases the host before the wait, so that the grace period does not keep it alive; the
  // context copied above is enough for sleeping.
  host.reset();
  if (grace.count() > 0) co_await sleepFor(ctx, grace);
  relayed->Close();
}

Task<Status> Service::Upgrade(std::shared_ptr<Connection> relayed) {
  auto host = host_.lock();
  if (!host) co_return base::Fail(ErrHostClosed);
  if (!relayed->Limited()) co_return base::Fail(ErrHolePunch.With("connection is direct"));
  const PeerId peer = relayed->RemotePeer();
  auto strand = relayed->Session().Strand();
  Context ctx = host->Ctx().WithTimeout(opts_.message_timeout);
  auto protocols = one(kProtocol);
  // The stream is opened on the strand of the relayed connection's session, not on whichever
  // executor runs this task.
  auto opened = co_await base::OnStrand(strand, relayed->NewStream(std::move(protocols), ctx));
  if (!opened) co_return base::Fail(base::Error::Wrap("hole punch", opened.error()));
  auto s = *opened;
  // The same stream serves every attempt, so that its round trip measures
  // the relay and not stream set-up.
  for (int attempt = 0; attempt < opts_.attempts; ++attempt) {
    Message connect;
    connect.type = Type::kConnect;
    // Gathered again on each attempt, as observed addresses can change between attempts.
    connect.addrs = OwnAddrs();
    if (connect.addrs.empty()) break;
    Bytes out = Encode(connect);
    auto sent_at = std::chrono::steady_clock::now();
    if (!co_await WriteDelimited(*s, out)) break;
    auto reply = co_await read(*s);
    if (!reply || reply->type != Type::kConnect) break;
    auto rtt = std::chrono::steady_clock::now() - sent_at;
    auto theirs = usable(reply->addrs);
    Message sync;
    sync.type = Type::kSync;
    Bytes sync_bytes = Encode(sync);
    if (!co_await WriteDelimited(*s, sync_bytes)) break;
    Context host_ctx = host->Ctx();
    // Sync needs about half a round trip to arrive, and the peer dials on receiving it. With a 200
    // ms round trip this side waits 100 ms, so both dials start together.
    co_await sleepFor(std::move(host_ctx), rtt / 2);
    // The end that opened the exchange passes false and serve passes true; the two must stay
    // opposite for the handshake roles to match.
    if (co_await dialDirect(peer, std::move(theirs), false)) {
      co_await s->Close();
      retire(relayed);
      co_return base::Ok();
    }
  }
  // Reached when the attempts run out and when any step of the exchange breaks off; the relayed
  // connection is left in use.
  s->Reset();
  co_return base::Fail(ErrHolePunch.With(peer.ToString()));
}

Task<void> Service::serve(std::weak_ptr<Service> weak, std::shared_ptr<Stream> s) {
  auto self = weak.lock();
  // Only a relayed connection has anything to upgrade.
  if (!self || !s->Conn()->Limited()) {
    s->Reset();
    co_return;
  }
  const PeerId peer = s->RemotePeer();
  auto relayed = s->Conn();
  // Each pass answers one attempt. The far side decides how many there are, and the loop ends when
  // a read fails, times out or brings the wrong message type.
  while (true) {
    auto connect = co_await self->read(*s);
    if (!connect || connect->type != Type::kConnect) break;
    auto theirs = self->usable(connect->addrs);
    Message answer;
    answer.type = Type::kConnect;
    answer.addrs = self->OwnAddrs();
    Bytes out = Encode(answer);
    if (!co_await WriteDelimited(*s, out)) break;
    auto sync = co_await self->read(*s);
    if (!sync || sync->type != Type::kSync) break;
    // The far side waits half a round trip before its own dial, so both
    // SYNs cross at about the same moment.
    if (co_await self->dialDirect(peer, std::move(theirs), true)) {
      // Both ends retire the relayed connection on their own, each after its own grace period.
      self->retire(relayed);
      break;
    }
  }
  s->Reset();
}

}  // namespace ekv::libp2p::holepunch
