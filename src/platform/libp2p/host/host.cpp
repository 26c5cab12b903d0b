/*
 * Runs a peer-to-peer node: it listens and dials, upgrades raw streams into secured, multiplexed
 * connections, and hands the streams peers open to registered handlers. Accepted sockets, direct
 * dials and relayed streams all meet in upgradeRaw, which starts the session, records the
 * connection, then has identify run. Each connection has its own strand, shared by its session and
 * stream tasks, while mu_ guards the tables of connections, handlers, identify records and pending
 * dials. Background tasks belong to one shared group that can outlive the host, and long waits
 * hold the host weakly. Closing marks the host closed first, then stops acceptors, connections and
 * tasks.
 */
#include "platform/libp2p/host/host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/on_strand.hpp"
#include "platform/libp2p/protocol/ping.hpp"
#include "platform/libp2p/upgrader/multistream.hpp"
#include "platform/libp2p/upgrader/upgrader.hpp"

namespace ekv::libp2p {
namespace {

using asio::ip::tcp;

// Completes when ctx ends; the caller bounds the wait with its own context.
Task<void> waitDone(Context ctx) { co_await base::AsyncWaitDone(ctx, kAsTuple); }

// Braced lists inside co_await trip g++ 12; build the list outside.
std::vector<std::string> one(std::string_view p) { return {std::string(p)}; }

}  // namespace

// ---- stream ----

Stream::Stream(std::shared_ptr<YamuxStream> s, std::shared_ptr<Connection> conn,
               std::string protocol, ResourceScope scope, std::shared_ptr<ProtocolTraffic> traffic)
    : s_(std::move(s)),
      conn_(std::move(conn)),
      protocol_(std::move(protocol)),
      scope_(std::move(scope)),
      traffic_(std::move(traffic)) {}

// Reads the peer's answer to a protocol that was announced without waiting. The flag is cleared
// before the wait, so the answer is looked for once, and a refusal resets the stream rather than
// leaving it half agreed.
Task<Status> Stream::confirm() {
  unconfirmed_ = false;
  auto st = co_await ConfirmProtocol(*s_, protocol_);
  if (!st) s_->Reset();
  co_return st;
}

// On an announced stream the peer's protocol answer comes ahead of the payload, so it must be
// consumed before the first read or its bytes would be returned as data. A stream that only writes
// never checks the answer here.
Task<Result<size_t>> Stream::ReadSome(MutableByteView buf) {
  if (unconfirmed_) EKV_CO_CHECK(co_await confirm());
  auto n = co_await s_->ReadSome(buf);
  // Relaxed order is enough because the counter is a plain statistic: no other data is published
  // through it. Failed reads add nothing.
  if (n && traffic_) traffic_->in.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

Task<Status> Stream::Write(ByteView data) {
  auto st = co_await s_->Write(data);
  if (st && traffic_) traffic_->out.fetch_add(data.size(), std::memory_order_relaxed);
  co_return st;
}

Task<Result<std::vector<RecvChunk>>> Stream::TakeChunks(size_t max) {
  // Chunked reads need the same confirmation as ReadSome, since either may be the first read on
  // the stream.
  if (unconfirmed_) EKV_CO_CHECK(co_await confirm());
  auto taken = co_await s_->TakeChunks(max);
  if (taken && traffic_) {
    size_t n = 0;
    for (const RecvChunk& c : *taken) n += c.size();
    traffic_->in.fetch_add(n, std::memory_order_relaxed);
  }
  co_return taken;
}

Task<Status> Stream::WriteChunks(const std::vector<RecvChunk>& chunks) {
  auto st = co_await s_->WriteChunks(chunks);
  if (st && traffic_) {
    // Traffic is counted in bytes, not chunks: chunks of 100 and 28 bytes add 128.
    size_t n = 0;
    for (const RecvChunk& c : chunks) n += c.size();
    traffic_->out.fetch_add(n, std::memory_order_relaxed);
  }
  co_return st;
}

const PeerId& Stream::RemotePeer() const { return conn_->RemotePeer(); }

// Opens a stream in three steps: claim it with the resource manager, open it on the session, then
// settle the protocol. With announced set, the first protocol is taken as agreed without a round
// trip, and Stream::confirm checks it at the first read.
Task<Result<std::shared_ptr<Stream>>> Connection::NewStream(std::vector<std::string> protocols,
                                                            Context ctx, bool announced) {
  ResourceScope scope;
  if (resources_) {
    auto opened = resources_->OpenStream(remote_, Direction::kOutbound);
    if (!opened) co_return base::Fail(opened.error());
    scope = std::move(*opened);
  }
  auto ys = co_await session_->OpenStream();
  if (!ys) co_return base::Fail(ys.error());
  auto s = *ys;
  Result<std::string> proto = base::Fail(ErrMultistream);
  // Early announcement falls back to normal negotiation when there is no usable first name. The
  // extra byte is for the newline that ends a multistream message, so a name exactly as long as
  // the limit is not announced.
  announced = announced && !protocols.empty() && !protocols[0].empty() &&
              protocols[0].size() + 1 <= kMaxMultistreamMessage;
  {
    // The watchdog resets the stream when ctx ends, which makes the pending read or write fail. It
    // owns a copy of the stream pointer and lives just for this block, so a later end of ctx does
    // not touch an agreed stream.
    base::Watchdog wd(session_->Strand(), ctx, [s] { s->Reset(); });
    if (announced) {
      // Goes out with the request (or before the first read that waits).
      auto st = co_await s->WriteWithNext(MultistreamProposal(protocols[0]));
      proto = st ? Result<std::string>(protocols[0]) : Result<std::string>(base::Fail(st.error()));
    } else {
      proto = co_await SelectProtocol(*s, protocols);
    }
    // A reset by the watchdog shows up as an ordinary stream error; it is replaced by the
    // context's own error so the caller sees a timeout or cancellation.
    if (!proto && wd.Fired()) proto = base::Fail(base::Error::Wrap("negotiate", wd.Err().error()));
  }
  if (!proto) {
    s->Reset();
    co_return base::Fail(proto.error());
  }
  if (auto st = scope.SetProtocol(*proto); !st) {
    s->Reset();
    co_return base::Fail(st.error());
  }
  std::shared_ptr<ProtocolTraffic> traffic;
  if (bandwidth_) traffic = bandwidth_->ForProtocol(*proto);
  auto out =
      std::make_shared<Stream>(s, shared_from_this(), *proto, std::move(scope), std::move(traffic));
  // Set before the stream is handed out, so the caller's first read already sees it.
  out->unconfirmed_ = announced;
  co_return out;
}

namespace {

// A group must not be destroyed while it counts a task, and a task still
// counts for a moment after its body ends: the last holder lets go only once
// none is counted.
void releaseGroup(asio::any_io_executor ex, std::shared_ptr<base::TaskGroup> group) {
  // Each pass looks again from a fresh post. If others still hold the group, this reference is
  // simply dropped. If this is the last one and Running() is still 1, it posts itself once more;
  // when the count reads 0, the group is destroyed with the lambda.
  asio::post(ex, [ex, group = std::move(group)]() mutable {
    if (group.use_count() == 1 && group->Running() > 0) releaseGroup(ex, std::move(group));
  });
}

// Runs `task` on `strand`; each task holds its group, so the group outlives
// the host when tasks do.
Task<Status> onStrandHolding(asio::strand<asio::any_io_executor> strand,
                             std::shared_ptr<base::TaskGroup> group, Task<void> task) {
  // The exception is carried out of the catch block because co_await is not allowed inside a
  // handler, and the group has to be released on both paths before the error goes on.
  std::exception_ptr failed;
  try {
    co_await base::OnStrand(strand, std::move(task));
  } catch (...) {
    failed = std::current_exception();
  }
  releaseGroup(co_await asio::this_coro::executor, std::move(group));
  if (failed) std::rethrow_exception(failed);
  co_return base::Ok();
}

}  // namespace

// ---- dialling ----

// ---- host ----

Host::Host(asio::any_io_executor ex, KeyPair identity, HostConfig cfg)
    : ex_(ex),
      identity_(std::move(identity)),
      cfg_(std::move(cfg)),
      bandwidth_(cfg_.bandwidth),
      tasks_(std::make_shared<base::TaskGroup>(ex, Context(), cfg_.on_task_failure)),
      peerstore_(cfg_.peerstore) {
  // Fallbacks for an empty configuration, so the rest of the host can use both pointers without
  // null checks.
  if (!bandwidth_) bandwidth_ = std::make_shared<Bandwidth>();
  if (!peerstore_) peerstore_ = std::make_shared<Peerstore>();
}

// A destructor cannot wait for tasks, so it just signals them; the reference each task holds on
// the group keeps that group alive until they finish.
Host::~Host() { cancel(); }

// The task runs on the given strand and carries its own reference to the group. A false result
// means the task was not taken, and whoever passed resources to it has to clean up, as the stream
// callback in upgradeRaw does.
bool Host::spawn(std::string name, const Strand& strand, Task<void> task) {
  return tasks_->Spawn(std::move(name), onStrandHolding(strand, tasks_, std::move(task)));
}

void Host::closeAcceptors() {
  // Only the acceptor's strand touches it, so its descriptor is closed once,
  // whichever thread ends the host.
  for (auto& a : acceptors_) {
    // The lambda copies the acceptor's shared pointer, not the host, so it can still run after the
    // host is destroyed.
    asio::dispatch(a.strand, [acc = a.acc] {
      asio::error_code ec;
      acc->close(ec);
    });
  }
}

Result<std::shared_ptr<Host>> Host::New(asio::any_io_executor ex, KeyPair identity,
                                        HostConfig cfg) {
  auto h = std::shared_ptr<Host>(new Host(ex, std::move(identity), std::move(cfg)));
  // Listening comes before any task is spawned: if one address fails, New returns the error and
  // dropping h closes the acceptors already opened.
  EKV_CHECK(h->listen());
  // The loop takes the host as a weak pointer, and runs on the acceptor's own strand, the one
  // closeAcceptors uses to close it.
  for (auto& [acc, strand] : h->acceptors_) h->spawn("accept", strand, acceptLoop(h, acc));
  // Connections that stay idle must go even when no new one arrives to
  // trigger a trim: a full host accepts none.
  if (h->cfg_.conn_manager) h->spawn("trim", asio::make_strand(ex), trimLoop(h, h->tasks_->Ctx()));
  // Identify and ping are answered by every host.
  h->SetStreamHandler(std::string(kPingProtocol), [](std::shared_ptr<Stream> s) -> Task<void> {
    co_await ServePing(s->Raw(), std::chrono::seconds(60));
  });
  // The handlers are stored inside the host, so a strong capture would be a cycle and the host
  // would never be destroyed.
  std::weak_ptr<Host> weak = h;
  h->SetStreamHandler(
      std::string(kIdentifyProtocol), [weak](std::shared_ptr<Stream> s) -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        Bytes msg = EncodeIdentify(self->identity_, self->ownInfo(s->Conn().get()));
        // Bounds the answer, so a peer that stops reading cannot hold this task and its stream for
        // good.
        s->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        if (co_await WriteDelimited(*s, msg))
          co_await s->Close();
        else
          s->Reset();
      });
  h->SetStreamHandler(
      std::string(kIdentifyPushProtocol), [weak](std::shared_ptr<Stream> s) -> Task<void> {
        s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        auto msg = co_await ReadDelimited(*s, kMaxIdentifyMessage);
        auto self = weak.lock();
        if (msg && self) {
          // The message is decoded against the identity the connection has already proven; one
          // that does not decode is ignored and the old record stays.
          if (auto info = DecodeIdentify(*msg, s->RemotePeer())) {
            std::lock_guard lock(self->mu_);
            // A record is kept only while the peer is connected.
            if (self->conns_.count(s->RemotePeer()))
              MergeIdentifyPush(self->info_[s->RemotePeer()], *info);
          }
        }
        co_await s->Close();
      });
  return h;
}

// Runs inside New before other threads can see the host, so the tables are filled without the
// lock. A failure at any address ends the whole call.
Status Host::listen() {
  for (const auto& m : cfg_.listen) {
    auto acc = EKV_TRY(ListenTcp(ex_, m, cfg_.reuse_port));
    // The bound endpoint is recorded, not the configured one: listening on port 0 lets the system
    // choose, and peers need the port it chose.
    listen_addrs_.push_back(EndpointAddr(acc->local_endpoint()));
    listen_eps_.push_back(acc->local_endpoint());
    acceptors_.push_back({acc, asio::make_strand(ex_)});
  }
  return base::Ok();
}

std::vector<Multiaddr> Host::ListenAddrs() const {
  std::lock_guard lock(mu_);
  return listen_addrs_;
}

// Turns wildcard listeners into addresses a peer can dial. A wildcard IPv4 listener on port 4001,
// on a machine with loopback and one other IPv4 address, gives two entries, both with port 4001.
// If the interfaces cannot be read, wildcard listeners yield nothing and concrete ones are still
// returned.
std::vector<Multiaddr> Host::InterfaceListenAddrs() const {
  std::vector<tcp::endpoint> eps;
  {
    std::lock_guard lock(mu_);
    eps = listen_eps_;
  }
  std::vector<asio::ip::address> ifaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, and one that is down cannot be
      // reached.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        // Both sides hold the address in network byte order, so the bytes are copied as they are.
        std::memcpy(b.data(), &sin->sin_addr, 4);
        ifaces.push_back(asio::ip::address_v4(b));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 a(b);
        // Link-local needs a zone, which a peer elsewhere cannot use.
        if (!a.is_link_local()) ifaces.push_back(a);
      }
    }
    freeifaddrs(list);
  }
  std::vector<Multiaddr> out;
  // Drops repeats, which occur when a concrete listener and a wildcard one share a port.
  auto add = [&out](const tcp::endpoint& ep) {
    auto m = EndpointAddr(ep);
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (const auto& ep : eps) {
    if (!ep.address().is_unspecified()) {
      add(ep);
      continue;
    }
    for (const auto& a : ifaces)
      if (a.is_v4() == ep.address().is_v4()) add(tcp::endpoint(a, ep.port()));
  }
  return out;
}

// Static, holding the host only between accepts: a loop waiting for the next
// connection must not keep the host alive, nor touch it once it is gone.
Task<void> Host::acceptLoop(std::weak_ptr<Host> weak, std::shared_ptr<tcp::acceptor> acc) {
  while (true) {
    auto [ec, sock] = co_await acc->async_accept(kAsTuple);
    // The host is locked after the wait and released at the end of each pass. The open check
    // follows because the host may have been closed, but not yet destroyed, while accept was
    // pending.
    auto self = weak.lock();
    if (!self || !acc->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off rather than spin.
      self.reset();
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(kAsTuple);
      continue;
    }
    // Admission goes from cheap to costly: pending and per-address counts, then the gater, then
    // the resource manager. On refusal, slot and scope go out of scope with this pass, which gives
    // the counts back.
    auto slot = self->admitHandshake(sock);
    ResourceScope scope;
    bool admitted = slot != nullptr;
    if (admitted && self->cfg_.gater) {
      asio::error_code e1, e2;
      auto local = sock.local_endpoint(e1);
      auto remote = sock.remote_endpoint(e2);
      // An endpoint that cannot be read usually means the peer has already gone; the gater is not
      // asked and the socket is refused.
      admitted = !e1 && !e2 &&
                 self->cfg_.gater->InterceptAccept({EndpointAddr(local), EndpointAddr(remote)});
    }
    if (admitted && self->cfg_.resources) {
      auto opened = self->cfg_.resources->OpenConnection(Direction::kInbound, true);
      admitted = opened.has_value();
      if (admitted) {
        scope = std::move(*opened);
      } else {
        // The manager is full. Trimming makes room for later arrivals; this connection is still
        // refused.
        self->maybeTrim();
      }
    }
    if (!admitted) {
      asio::error_code ignore;
      sock.close(ignore);
      continue;
    }
    // A fresh strand for each connection: its handshake, session and streams all run on it, so
    // they do not race with each other, while separate connections can proceed in parallel.
    auto strand = asio::make_strand(self->ex_);
    self->spawn("inbound handshake", strand,
                inboundHandshake(self, strand, std::move(sock), std::move(slot), std::move(scope)));
  }
}

Task<void> Host::inboundHandshake(std::shared_ptr<Host> self, Strand strand, tcp::socket sock,
                                  [[maybe_unused]] std::shared_ptr<void> slot,
                                  ResourceScope scope) {
  // Ends with the host, too: closing must not wait for half-open peers.
  auto ctx = self->tasks_->Ctx().WithTimeout(self->cfg_.dial_timeout);
  // The result is dropped on purpose: a good connection has already been recorded by upgradeRaw,
  // and nobody is waiting to hear of a failed one.
  co_await self->upgrade(strand, std::move(sock), Direction::kInbound, std::nullopt, ctx,
                         std::move(scope));
}

// Reserves a place for a handshake, or returns null when the host or the remote address has too
// many. The place is held as long as the returned pointer lives.
std::shared_ptr<void> Host::admitHandshake(const tcp::socket& sock) {
  asio::error_code ec;
  auto ip = sock.remote_endpoint(ec).address();
  if (ec) return nullptr;
  std::lock_guard lock(mu_);
  if (pending_handshakes_ >= cfg_.max_pending_handshakes) return nullptr;
  auto& from_ip = pending_by_ip_[ip];
  // Pending handshakes and open inbound connections count together. With max_conns_per_ip at 8,
  // six open and two pending refuse the next one, while six and one admit it. A setting of 0 turns
  // this limit off, and loopback is exempt from it but not from max_pending_per_ip.
  if (from_ip >= cfg_.max_pending_per_ip || (cfg_.max_conns_per_ip && !StandsForMany(ip) &&
                                             from_ip + inboundFrom(ip) >= cfg_.max_conns_per_ip)) {
    // The lookup above created the entry; an unused zero is removed so that refused addresses do
    // not pile up in the map.
    if (from_ip == 0) pending_by_ip_.erase(ip);
    return nullptr;
  }
  ++from_ip;
  ++pending_handshakes_;
  // Given back when the handshake's task lets go of it, whichever way it ends.
  struct Slot {
    // A strong reference, so the counters and mutex still exist when the slot is given back.
    std::shared_ptr<Host> host;
    asio::ip::address ip;
    ~Slot() {
      // The lock ends with the destructor's body, before the host member is released, so a host
      // that dies here is not destroyed under its own mutex. The last reference to a slot must be
      // dropped without holding mu_.
      std::lock_guard lock(host->mu_);
      --host->pending_handshakes_;
      auto it = host->pending_by_ip_.find(ip);
      if (--it->second == 0) host->pending_by_ip_.erase(it);
    }
  };
  return std::make_shared<Slot>(shared_from_this(), ip);
}

Task<Result<std::shared_ptr<Connection>>> Host::upgrade(
    Strand strand, tcp::socket sock, Direction dir, std::optional<PeerId> expected, Context ctx,
    ResourceScope scope, std::optional<bool> initiator, std::optional<Multiaddr> reported) {
  asio::error_code ec;
  // The endpoints are read before the socket is moved into the counted stream, since the
  // moved-from socket can no longer tell them.
  auto local = sock.local_endpoint(ec);
  auto remote = sock.remote_endpoint(ec);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "connection endpoints"));
  auto raw = std::make_shared<CountedTcp>(std::move(sock), bandwidth_);
  ConnAddrs addrs{EndpointAddr(local), reported ? std::move(*reported) : EndpointAddr(remote)};
  co_return co_await upgradeRaw(strand, std::move(raw), std::move(addrs), dir, std::move(expected),
                                std::move(ctx), std::move(scope), std::nullopt, initiator);
}

// The common path for accepted, dialled and relayed streams. It runs on the connection's strand; a
// failure before the session starts returns an error, and a success returns a connection that is
// already listed.
Task<Result<std::shared_ptr<Connection>>> Host::upgradeRaw(
    Strand strand, std::shared_ptr<ByteStream> raw, ConnAddrs addrs, Direction dir,
    std::optional<PeerId> expected, Context ctx, ResourceScope scope,
    std::optional<ConnLimit> limit, std::optional<bool> role) {
  // Direction and handshake role are separate: DialAs with initiator false gives a connection that
  // counts as outbound but takes the responder's part in the upgrade and identifies in the
  // background.
  bool initiator = role.value_or(dir == Direction::kOutbound);
  UpgradeOptions opts;
  opts.initiator = initiator;
  opts.expected_remote = std::move(expected);
  opts.ctx = ctx;
  opts.yamux = cfg_.yamux;
  opts.security = cfg_.security;
  // Not a coroutine: it runs inside Upgrade, while this frame holds scope.
  opts.secured = [this, dir, &addrs, &scope](const PeerId& peer) -> Status {
    if (cfg_.gater && !cfg_.gater->InterceptSecured(dir, peer, addrs))
      return base::Fail(ErrGaterDisallowed.With("secured"));
    return scope.SetPeer(peer);
  };
  auto up = co_await Upgrade(strand, raw, identity_, std::move(opts));
  if (!up) co_return base::Fail(up.error());
  // From here on a refusal has to abort the secure stream itself, since the upgrade has succeeded
  // and nothing else will end it.
  auto secure = up->secure;
  auto c = std::make_shared<Connection>();
  c->remote_ = secure->RemotePeer();
  c->dir_ = dir;
  c->local_addr_ = addrs.local;
  c->remote_addr_ = addrs.remote;
  c->limited_ = limit.has_value();
  c->limit_ = std::move(limit);
  // The age is later judged by the connection manager, so the opening time comes from the
  // manager's own clock when there is one.
  c->opened_ =
      cfg_.conn_manager ? cfg_.conn_manager->Clock().Now() : std::chrono::system_clock::now();
  c->session_ = up->session;
  c->security_ = up->security;
  c->resources_ = cfg_.resources;
  c->bandwidth_ = bandwidth_;
  c->scope_ = std::move(scope);
  if (cfg_.gater && !cfg_.gater->InterceptUpgraded(*c)) {
    secure->Abort();
    co_return base::Fail(ErrGaterDisallowed.With("upgraded"));
  }
  {
    // The host may have been closed while the handshake ran; cancel sets this flag under the same
    // lock, so a late connection is refused rather than added.
    std::lock_guard lock(mu_);
    if (closed_) {
      secure->Abort();
      co_return base::Fail(ErrHostClosed);
    }
  }
  std::weak_ptr<Host> weak = weak_from_this();
  // The connection owns the session and the session keeps these callbacks, so a strong pointer in
  // them would be a cycle. The host is weak for the same reason, and each callback locks what it
  // needs.
  std::weak_ptr<Connection> wc = c;
  if (cfg_.resources) {
    // Memory used by the session is charged to the connection's scope. Once the connection is gone
    // a reservation fails, while a release has nothing left to adjust.
    c->session_->SetMemory(
        [wc](size_t n, uint8_t priority) -> Status {
          auto conn = wc.lock();
          if (!conn) return base::Fail(ErrConnClosed);
          return conn->scope_.ReserveMemory(n, priority);
        },
        [wc](size_t n) {
          if (auto conn = wc.lock()) conn->scope_.ReleaseMemory(n);
        });
  }
  // Started after every field is set, because an incoming stream reads remote_ and the close
  // callback identifies the connection.
  c->session_->Start(
      [weak, wc, strand](std::shared_ptr<YamuxStream> s) {
        auto self = weak.lock();
        auto conn = wc.lock();
        if (!self || !conn) {
          s->Reset();
          return;
        }
        ResourceScope scope;
        if (self->cfg_.resources) {
          auto opened = self->cfg_.resources->OpenStream(conn->remote_, Direction::kInbound);
          if (!opened) {
            s->Reset();
            return;
          }
          scope = std::move(*opened);
        }
        if (!self->spawn("stream", strand, serveStream(self, conn, s, std::move(scope))))
          s->Reset();
      },
      [weak, raw_conn = c.get()](const base::Error&) {
        if (auto self = weak.lock()) self->removeConn(raw_conn);
      },
      [group = tasks_, strand](std::string name, Task<void> task) {
        // Work the session starts joins the host's task group and the connection's strand, so
        // closing the host waits for it too. The group is captured directly and needs no live
        // host.
        return group->Spawn(std::move(name), onStrandHolding(strand, group, std::move(task)));
      });
  // Must come before identify: runIdentify stores what it learns only for a peer found in conns_,
  // so the other order would throw the record away.
  addConn(c);
  if (initiator) {
    // Callers get a connection whose identify has run (or failed) already,
    // within the dial's own context; one the peer closed at once is no use.
    co_await runIdentify(c, ctx);
    if (c->IsClosed()) co_return base::Fail(ErrConnClosed.With("closed by the peer"));
  } else {
    // The responder does not wait, so its caller can get the connection before PeerInfo has
    // anything for the peer.
    spawn("identify", strand, identifyInbound(shared_from_this(), c));
  }
  co_return c;
}

void Host::addConn(const std::shared_ptr<Connection>& c) {
  size_t open = 0;
  {
    std::lock_guard lock(mu_);
    conns_[c->remote_].push_back(c);
    // Counts connections, not peers: one peer with two connections and another with one make 3.
    for (const auto& [p, v] : conns_) open += v.size();
  }
  // An address we dialled is known to be reachable; an inbound one shows the port the peer
  // happened to connect from, which need not accept connections.
  if (c->dir_ == Direction::kOutbound)
    peerstore_->AddAddrs(c->remote_, {c->remote_addr_}, kConnectedAddrTTL);
  // Done after the lock is released, since TrimOpenConns takes it again through Conns.
  if (cfg_.conn_manager && cfg_.conn_manager->TrimDue(open)) TrimOpenConns();
}

void Host::maybeTrim() {
  if (!cfg_.conn_manager) return;
  size_t open = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, v] : conns_) open += v.size();
  }
  if (cfg_.conn_manager->TrimDue(open)) TrimOpenConns();
}

// Holds the host only between ticks, as the accept loop does.
Task<void> Host::trimLoop(std::weak_ptr<Host> weak, Context ctx) {
  // The period is the manager's silence setting but at least one second: 200 ms becomes 1 s, and
  // 20 s stays 20 s. New starts this loop only when a manager is configured, so the pointer is not
  // checked here.
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  if (auto self = weak.lock())
    period = std::max<std::chrono::nanoseconds>(self->cfg_.conn_manager->Config().silence, period);
  while (!ctx.Done()) {
    // The wait ends at the period or when the host's context ends; ctx.Done() afterwards tells
    // which. The context is passed in so that the wait needs no host.
    co_await waitDone(ctx.WithTimeout(period));
    auto self = weak.lock();
    if (!self || ctx.Done()) co_return;
    self->maybeTrim();
  }
}

// Many peers on one machine share the loopback address, so counting by it would lump them
// together. Just the one standard loopback address of each family matches, not the whole 127/8
// block.
bool StandsForMany(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4() == asio::ip::address_v4::loopback();
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

// Gives an empty string when the address does not single out a remote machine: relayed
// connections, DNS names, text that does not parse, and loopback. Parsing and printing again gives
// one spelling, so inboundFrom can compare text.
std::string RemoteIp(const Connection& c) {
  if (c.Limited()) return {};
  auto ep = c.RemoteAddr().TcpEndpoint();
  if (!ep || ep->is_dns) return {};
  asio::error_code ec;
  auto ip = asio::ip::make_address(ep->host, ec);
  if (ec || StandsForMany(ip)) return {};
  return ip.to_string();
}

// Reads conns_ without locking, so the caller must hold mu_, as admitHandshake does.
size_t Host::inboundFrom(const asio::ip::address& ip) const {
  const std::string text = ip.to_string();
  size_t n = 0;
  for (const auto& [p, v] : conns_)
    for (const auto& c : v)
      if (c->dir_ == Direction::kInbound && RemoteIp(*c) == text) ++n;
  return n;
}

// The pointer serves as a key and is not dereferenced; the shared pointer found in the table is
// used instead. A connection that is not listed, or was already removed, is ignored.
void Host::removeConn(const Connection* c) {
  std::shared_ptr<Connection> gone;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      auto& v = it->second;
      auto pos = std::find_if(v.begin(), v.end(), [c](const auto& p) { return p.get() == c; });
      if (pos == v.end()) continue;
      // Kept past the locked block, so the table's reference is never the last one dropped while
      // mu_ is held.
      gone = *pos;
      v.erase(pos);
      if (v.empty()) {
        last = true;
        // The identify record goes with the peer's last connection. It is erased first because its
        // key is read through the iterator that the next line invalidates.
        info_.erase(it->first);
        conns_.erase(it);
      }
      break;
    }
  }
  if (!gone) return;
  // Streams may still hold the connection; its claim ends with it here.
  gone->scope_.Done();
  // With no connection left, the peer's addresses change from the connected lifetime to the
  // recently connected one, so they can expire but still serve a quick reconnect.
  if (last) peerstore_->UpdateAddrs(gone->remote_, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
}

void Host::TrimOpenConns() {
  if (!cfg_.conn_manager) return;
  auto conns = Conns();
  std::vector<ConnManager::ConnInfo> info;
  info.reserve(conns.size());
  // Entries are pushed in the order of conns, so the indexes the manager picks apply to both
  // vectors. Both come from one snapshot and stay in step if connections change meanwhile.
  for (const auto& c : conns) info.push_back({c->remote_, c->opened_, c->NumStreams()});
  for (size_t i : cfg_.conn_manager->SelectToTrim(info)) conns[i]->Close();
}

// Returns a copy, so the handler can run without the lock and survives being replaced or removed
// while it is in use.
std::optional<Host::Handler> Host::handlerFor(const std::string& protocol) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

Task<void> Host::identifyInbound(std::shared_ptr<Host> self, std::shared_ptr<Connection> c) {
  // There is no dialler's context on this side, so the exchange gets 30 seconds of its own and
  // also ends with the host.
  co_await self->runIdentify(c, self->tasks_->Ctx().WithTimeout(std::chrono::seconds(30)));
}

namespace {

// Writes that go out with the stream's next write, close or waiting read.
// Only the header and the last answer wait: a refusal goes with the next
// answer at the latest, so refusals stay within the bounds of the queue.
class HoldingWrites final : public ByteStream {
 public:
  explicit HoldingWrites(std::shared_ptr<YamuxStream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> ReadSome(MutableByteView buf) override { return s_->ReadSome(buf); }
  Task<Status> Write(ByteView data) override {
    // At most two writes are held. The header and first answer bring held_ to 2; a second answer
    // first sends both, then is held alone with held_ at 1.
    if (held_ == 2) {
      EKV_CO_CHECK(co_await s_->SendHeld());
      held_ = 0;
    }
    ++held_;
    // The bytes are copied because they go out after this call returns, when the caller's view may
    // no longer be valid.
    co_return co_await s_->WriteWithNext(Bytes(data.begin(), data.end()));
  }
  void Abort() override { s_->Reset(); }

 private:
  std::shared_ptr<YamuxStream> s_;
  int held_ = 0;
};

}  // namespace

Task<void> Host::serveStream(std::shared_ptr<Host> self, std::shared_ptr<Connection> c,
                             std::shared_ptr<YamuxStream> s, ResourceScope scope) {
  // One deadline covers the whole negotiation, so a peer that opens a stream and says nothing is
  // cut off. It is lifted once a protocol is agreed, and the handler sets its own.
  s->SetDeadline(std::chrono::steady_clock::now() + self->cfg_.negotiate_timeout);
  std::weak_ptr<Host> weak = self;
  std::function<bool(std::string_view)> match = [weak](std::string_view p) {
    auto self = weak.lock();
    return self && self->handlerFor(std::string(p)).has_value();
  };
  // The answers are held back while the peer's bytes are here to read: a peer
  // that proposed early gets the confirmation with the handler's answer, one
  // that waits for it gets it at once.
  HoldingWrites holding(s);
  Result<std::string> proto = co_await NegotiateProtocol(holding, match);
  if (proto) {
    if (auto st = co_await s->SendHeldIfNothingToRead(); !st) proto = base::Fail(st.error());
  }
  if (!proto) {
    s->Reset();
    co_return;
  }
  s->SetDeadline(kNoDeadline);
  // Looked up again because the handler may have been removed between the match and now.
  auto h = self->handlerFor(*proto);
  if (!h) {
    s->Reset();
    co_return;
  }
  // The stream is charged to its protocol, and to its service if it has one, before the handler
  // runs, so an exceeded limit resets it without any handler work.
  if (auto st = scope.SetProtocol(*proto); !st) {
    s->Reset();
    co_return;
  }
  if (!h->opts.service.empty()) {
    if (auto st = scope.SetService(h->opts.service); !st) {
      s->Reset();
      co_return;
    }
  }
  // The stream is kept here too: the handler's own copy of its argument
  // cannot be relied on with every compiler's coroutine lambdas.
  auto stream = std::make_shared<Stream>(s, c, *proto, std::move(scope),
                                         self->bandwidth_->ForProtocol(*proto));
  // The function object stays in this frame while its coroutine runs: a coroutine lambda reads its
  // captures from the closure, which therefore has to outlive it.
  StreamHandler handler = std::move(h->fn);
  co_await handler(stream);
}

std::vector<Multiaddr> Host::OwnAddrs() const {
  // Announced addresses replace the interface addresses entirely; they are not added to them. The
  // factory, when set, has the last word on either list.
  auto own = cfg_.announce.empty() ? InterfaceListenAddrs() : cfg_.announce;
  if (cfg_.addrs_factory) return cfg_.addrs_factory(std::move(own));
  return own;
}

// Must be called without mu_, since Protocols and OwnAddrs can each take it. With a connection, it
// also tells the peer the address we see it at.
IdentifyInfo Host::ownInfo(const Connection* c) const {
  IdentifyInfo info;
  info.protocol_version = cfg_.protocol_version;
  info.agent_version = cfg_.user_agent;
  info.protocols = Protocols();
  info.listen_addrs = OwnAddrs();
  if (c) info.observed_addr = c->RemoteAddr();
  return info;
}

// Asks the peer to describe itself and stores the answer. Failing to open the stream or read the
// reply leaves the connection in place; a reply that does not decode closes it.
Task<Status> Host::runIdentify(std::shared_ptr<Connection> c, Context ctx) {
  auto s = co_await c->NewStream(one(kIdentifyProtocol), ctx);
  if (!s) co_return base::Fail(s.error());
  Result<Bytes> msg = base::Fail(ErrConnClosed);
  {
    base::Watchdog wd(c->Session().Strand(), ctx, [s = *s] { s->Reset(); });
    msg = co_await ReadDelimited(**s, kMaxIdentifyMessage);
    if (!msg && wd.Fired()) msg = base::Fail(base::Error::Wrap("identify", wd.Err().error()));
  }
  if (!msg) {
    (*s)->Reset();
    co_return base::Fail(msg.error());
  }
  co_await (*s)->Close();
  auto info = DecodeIdentify(*msg, c->RemotePeer());
  if (!info) {
    // A peer that lies about its key is not kept.
    c->Close();
    co_return base::Fail(info.error());
  }
  std::lock_guard lock(mu_);
  // The peer may have disconnected while its answer was being read. removeConn erases records
  // under this same lock, so the check keeps a late answer from leaving one behind.
  if (conns_.count(c->RemotePeer())) info_[c->RemotePeer()] = *info;
  co_return base::Ok();
}

// Starts one task for each connection, on that connection's strand, so a slow peer does not delay
// the others. Call it without mu_, which Conns takes.
void Host::pushIdentify() {
  for (const auto& c : Conns())
    spawn("identify push", c->Session().Strand(), pushTo(shared_from_this(), c));
}

Task<void> Host::pushTo(std::shared_ptr<Host> self, std::shared_ptr<Connection> c) {
  auto ctx = self->tasks_->Ctx().WithTimeout(std::chrono::seconds(30));
  auto s = co_await c->NewStream(one(kIdentifyPushProtocol), ctx);
  if (!s) co_return;
  // Built after the stream is open, so the message carries the handlers as they are now, not as
  // they were when the push was queued.
  Bytes msg = EncodeIdentify(self->identity_, self->ownInfo(c.get()));
  base::Watchdog wd(c->Session().Strand(), ctx, [s = *s] { s->Reset(); });
  if (co_await WriteDelimited(**s, msg))
    co_await (*s)->Close();
  else
    (*s)->Reset();
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler h,
                            StreamHandlerOptions opts) {
  bool had_peers;
  {
    std::lock_guard lock(mu_);
    handlers_[protocol] = {std::move(h), std::move(opts)};
    // Decided under the lock but acted on after it, because pushIdentify takes the lock itself.
    // Peers that connect later learn of the handler through their own identify.
    had_peers = !conns_.empty();
  }
  if (had_peers) pushIdentify();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  bool had_peers;
  {
    std::lock_guard lock(mu_);
    // Removing an unknown protocol changes nothing, so no peer is told.
    if (handlers_.erase(protocol) == 0) return;
    had_peers = !conns_.empty();
  }
  if (had_peers) pushIdentify();
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Host::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, AddrTTL ttl) {
  peerstore_->AddAddrs(peer, addrs, ttl);
}

std::vector<Multiaddr> Host::Addrs(const PeerId& peer) const { return peerstore_->Addrs(peer); }

Context Host::dialCtx(const Context& ctx) const {
  // A caller's deadline is kept even when it is longer: with a dial_timeout of 15 s, a context
  // without a deadline gets 15 s and one with 60 s keeps its 60.
  return ctx.Deadline() ? ctx : ctx.WithTimeout(cfg_.dial_timeout);
}

Task<Result<std::shared_ptr<Connection>>> Host::dialOne(Strand strand, PeerId peer, Multiaddr addr,
                                                        Context ctx,
                                                        std::optional<bool> initiator) {
  if (addr.HasProtocol(Proto::kP2pCircuit)) {
    CircuitDialer circuit;
    {
      // The dialer is copied under the lock and called outside it, so the long wait does not block
      // the host and SetCircuitDialer can replace it meanwhile.
      std::lock_guard lock(mu_);
      circuit = circuit_dialer_;
    }
    if (!circuit) co_return base::Fail(ErrNoAddresses.With("no circuit transport"));
    co_return co_await circuit(std::move(peer), std::move(addr), std::move(ctx));
  }
  auto ex = co_await asio::this_coro::executor;
  ResourceScope scope;
  if (cfg_.resources) {
    auto opened = cfg_.resources->OpenConnection(Direction::kOutbound, true);
    if (!opened) {
      maybeTrim();
      co_return base::Fail(opened.error());
    }
    scope = std::move(*opened);
  }
  Result<tcp::socket> sock = base::Fail(ErrNoAddresses);
  std::optional<tcp::endpoint> from;
  // Dialling from the listen port lets the peer see the address we also accept on. It is skipped
  // for a custom dialer, which makes its own sockets.
  if (cfg_.reuse_port && !cfg_.dialer) from = reusedPort(addr);
  if (cfg_.dialer) {
    sock = co_await cfg_.dialer(addr, ctx);
  } else if (from) {
    sock = co_await DialTcpFrom(ex, addr, *from, ctx);
    // A second connection to one address cannot leave from the same port.
    // Asio's category does not map to the generic one: compare the errno.
    int err = sock ? 0 : sock.error().Code().value();
    // These two errors mean the local port could not be used, so the dial is repeated once from a
    // port the system picks. Other errors concern the remote side or the context and are returned
    // as they are.
    if (err == EADDRNOTAVAIL || err == EADDRINUSE) sock = co_await DialTcpDirect(ex, addr, ctx);
  } else {
    sock = co_await DialTcpDirect(ex, addr, ctx);
  }
  if (!sock) co_return base::Fail(sock.error());
  tcp::socket s = std::move(*sock);
  // A replaced dialer may reach the address through another socket: the
  // connection reports the address it was asked for.
  std::optional<Multiaddr> remote;
  if (cfg_.dialer) remote = addr.WithoutTrailingPeer();
  auto r = co_await upgrade(strand, std::move(s), Direction::kOutbound, peer, ctx, std::move(scope),
                            initiator, std::move(remote));
  co_return r;
}

// Returns the first open connection without a limit, wherever it stands in the list: closed,
// limited, direct gives the direct one. A limited one is a fallback, used when the marks allow it
// and do not demand a direct connection.
std::shared_ptr<Connection> Host::usableConn(const PeerId& peer, const Marks& marks) const {
  std::shared_ptr<Connection> limited;
  for (auto& c : ConnsToPeer(peer)) {
    if (c->IsClosed()) continue;
    if (!c->Limited()) return c;
    if (!limited) limited = c;
  }
  if (limited && marks.allow_limited && !marks.force_direct) return limited;
  return nullptr;
}

// Reuses a suitable connection or dials, with at most one dial per peer running through here. The
// first caller registers in dialing_ and dials; the others wait for it and then share its error or
// look again.
Task<Result<std::shared_ptr<Connection>>> Host::Connect(const PeerId& peer,
                                                        std::vector<Multiaddr> addrs, Context ctx,
                                                        Marks marks) {
  if (peer == Id()) co_return base::Fail(ErrDialSelf);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return base::Fail(ErrHostClosed);
  }
  if (!addrs.empty()) AddAddrs(peer, addrs);
  ctx = dialCtx(ctx);
  while (true) {
    if (auto c = usableConn(peer, marks)) co_return c;
    if (marks.no_dial) {
      // Tells a caller that may not dial whether the peer has connections that do not suit its
      // marks, or none at all.
      if (!ConnsToPeer(peer).empty()) co_return base::Fail(ErrLimitedConn.With(peer.ToString()));
      co_return base::Fail(ErrNoConn.With(peer.ToString()));
    }
    std::optional<PendingDial> running;
    std::optional<base::CancelSource> mine;
    // Shared with the waiters through dialing_, so they can still read the error after the entry
    // has been erased.
    auto failed = std::make_shared<std::optional<base::Error>>();
    {
      std::lock_guard lock(mu_);
      auto it = dialing_.find(peer);
      if (it != dialing_.end()) {
        running = it->second;
      } else {
        mine.emplace();
        dialing_.emplace(peer, PendingDial{mine->Get(), failed});
      }
    }
    if (running) {
      // Another caller is dialling this peer: its failure is ours too; on
      // success, look again (the connection may not suit our marks).
      auto waited = co_await base::WithDeadline(ctx, waitDone(running->done));
      if (!waited) co_return base::Fail(waited.error());
      if (*running->failed) co_return base::Fail(**running->failed);
      continue;
    }
    // Only callers that may use a limited connection make one.
    bool circuits = marks.allow_limited && !marks.force_direct;
    auto r = co_await dialPeer(peer, ctx, circuits);
    // The order matters: the error is stored first, then the entry is erased, and last the waiters
    // are woken. Woken earlier, they could miss the error, or find the finished entry again and
    // wait on it.
    if (!r) *failed = r.error();
    {
      std::lock_guard lock(mu_);
      dialing_.erase(peer);
    }
    // Cancelling this source is the done signal for the waiters; the dial itself runs under ctx
    // and is already over.
    mine->Cancel();
    co_return r;
  }
}

Task<Result<std::shared_ptr<Connection>>> Host::dialPeer(PeerId peer, Context ctx, bool circuits) {
  if (cfg_.gater && !cfg_.gater->InterceptPeerDial(peer))
    co_return base::Fail(ErrGaterDisallowed.With("peer dial"));
  auto known = Addrs(peer);
  // Relay addresses are left out for callers that could not use the limited connection they lead
  // to. If that leaves none, the dial fails with no addresses.
  if (!circuits)
    std::erase_if(known, [](const Multiaddr& a) { return a.HasProtocol(Proto::kP2pCircuit); });
  if (known.empty()) co_return base::Fail(ErrNoAddresses.With(peer.ToString()));
  auto r = co_await dialAddrs(peer, std::move(known), ctx);
  co_return r;
}

// Unlike Connect, this dials even when a connection exists: it neither looks for a usable one nor
// joins a dial in progress, and uses just the addresses given.
Task<Result<std::shared_ptr<Connection>>> Host::DialNew(const PeerId& peer,
                                                        std::vector<Multiaddr> addrs, Context ctx) {
  if (peer == Id()) co_return base::Fail(ErrDialSelf);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return base::Fail(ErrHostClosed);
  }
  if (addrs.empty()) co_return base::Fail(ErrNoAddresses.With(peer.ToString()));
  if (cfg_.gater && !cfg_.gater->InterceptPeerDial(peer))
    co_return base::Fail(ErrGaterDisallowed.With("peer dial"));
  auto r = co_await dialAddrs(peer, std::move(addrs), dialCtx(ctx));
  co_return r;
}

// Tries the addresses one after another, in the given order, and returns the first connection that
// completes. All attempts share ctx, so a slow address uses up time the later ones would have had.
Task<Result<std::shared_ptr<Connection>>> Host::dialAddrs(PeerId peer, std::vector<Multiaddr> addrs,
                                                          Context ctx) {
  if (cfg_.black_hole) addrs = EKV_CO_TRY(cfg_.black_hole->Filter(std::move(addrs)));
  std::optional<base::Error> last;
  for (const auto& a : addrs) {
    if (ctx.Done()) break;
    if (cfg_.gater && !cfg_.gater->InterceptAddrDial(peer, a)) {
      // A refusal by the gater is kept only if nothing failed before it, and a later dial failure
      // replaces it, so the caller sees a real network error in preference.
      if (!last) last = ErrGaterDisallowed.With("address dial");
      continue;
    }
    // The strand made for the attempt becomes the strand of the connection it yields.
    auto strand = asio::make_strand(ex_);
    auto self = shared_from_this();
    auto c = co_await base::OnStrand(strand, self->dialOne(strand, peer, a, ctx));
    // A dial cut short by its caller says nothing about the path.
    if (cfg_.black_hole && (c || !c.error().Is(ErrCanceled)))
      cfg_.black_hole->Record(a, c.has_value());
    if (c) co_return c;
    last = c.error();
    // A wrong identity at one address is decisive; other failures try the next.
    if (c.error().Is(ErrPeerIdMismatch)) break;
  }
  // Nothing was recorded, so no address was tried: the context had ended or the filter left an
  // empty list.
  if (!last) last = ctx.Err() ? ErrTimeout() : ctx.Err().error();
  co_return base::Fail(base::Error::Wrap("failed to dial " + peer.ToString(), *last));
}

Task<Result<std::shared_ptr<Connection>>> Host::Connect(const Multiaddr& addr, Context ctx,
                                                        Marks marks) {
  auto peer = addr.TrailingPeer();
  if (!peer) co_return base::Fail(ErrInvalidMultiaddr.With("address lacks /p2p identity"));
  std::vector<Multiaddr> addrs{addr.WithoutTrailingPeer()};
  auto r = co_await Connect(*peer, std::move(addrs), ctx, std::move(marks));
  co_return r;
}

Task<Result<std::shared_ptr<Stream>>> Host::NewStream(const PeerId& peer,
                                                      std::vector<std::string> protocols,
                                                      Context ctx, Marks marks) {
  // Sets the deadline for connecting and negotiating together; the same step inside Connect then
  // finds a deadline and leaves it alone.
  ctx = dialCtx(ctx);
  // Read now because marks is moved into Connect below.
  const bool early = marks.early.has_value();
  auto c = co_await Connect(peer, {}, ctx, std::move(marks));
  if (!c) co_return base::Fail(c.error());
  auto conn = *c;
  bool announced = false;
  // Announcing early is limited to a protocol the peer listed in identify. Without a record, or if
  // the first choice is not in it, normal negotiation tries the whole list.
  if (early && !protocols.empty())
    if (auto info = PeerInfo(peer))
      announced = std::find(info->protocols.begin(), info->protocols.end(), protocols[0]) !=
                  info->protocols.end();
  auto strand = conn->Session().Strand();
  // The stream has to be opened on the connection's strand. A caller already there, such as a
  // handler opening a stream back, goes on directly; others are moved over first.
  if (co_await onStrand(strand)) {
    auto r = co_await conn->NewStream(std::move(protocols), ctx, announced);
    co_return r;
  }
  auto r = co_await base::OnStrand(strand, conn->NewStream(std::move(protocols), ctx, announced));
  co_return r;
}

Task<Result<std::chrono::nanoseconds>> Host::Ping(const PeerId& peer, Context ctx) {
  // One budget covers connecting, opening the stream and the exchange itself; the returned time is
  // measured by PingOnce alone.
  ctx = dialCtx(ctx);
  auto s = co_await NewStream(peer, one(kPingProtocol), ctx);
  if (!s) co_return base::Fail(s.error());
  Result<std::chrono::nanoseconds> rtt = base::Fail(ErrTimeout);
  {
    base::Watchdog wd((*s)->Raw().Strand(), ctx, [s = *s] { s->Reset(); });
    rtt = co_await PingOnce(**s);
    if (!rtt && wd.Fired()) rtt = base::Fail(base::Error::Wrap("ping", wd.Err().error()));
  }
  co_await (*s)->Close();
  co_return rtt;
}

Task<Result<std::shared_ptr<Connection>>> Host::UpgradeRelayed(std::shared_ptr<ByteStream> raw,
                                                               ConnAddrs addrs, Direction dir,
                                                               PeerId expected,
                                                               std::optional<ConnLimit> limit,
                                                               Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // This call has taken over the raw stream, so each early refusal aborts it; otherwise the
      // relay and the far side would not learn of it.
      raw->Abort();
      co_return base::Fail(ErrHostClosed);
    }
  }
  // Asked for inbound streams alone: an outbound circuit reached through dialAddrs has already
  // passed the gater's address check.
  if (dir == Direction::kInbound && cfg_.gater && !cfg_.gater->InterceptAccept(addrs)) {
    raw->Abort();
    co_return base::Fail(ErrGaterDisallowed.With("accept"));
  }
  ResourceScope scope;
  if (cfg_.resources) {
    auto opened = cfg_.resources->OpenConnection(dir, false);
    if (!opened) {
      raw->Abort();
      co_return base::Fail(opened.error());
    }
    scope = std::move(*opened);
  }
  // A relayed connection always counts as limited, even when the relay stated no limit: upgradeRaw
  // takes the mere presence of a value as the sign.
  if (!limit) limit = ConnLimit{};
  ctx = dialCtx(ctx);
  auto strand = asio::make_strand(ex_);
  auto self = shared_from_this();
  auto r = co_await base::OnStrand(
      strand, self->upgradeRaw(strand, std::move(raw), std::move(addrs), dir, std::move(expected),
                               std::move(ctx), std::move(scope), std::move(limit)));
  co_return r;
}

// The listen endpoint of the address's family, its address made unspecified
// so the kernel picks the route's source.
std::optional<tcp::endpoint> Host::reusedPort(const Multiaddr& addr) const {
  auto ep = addr.TcpEndpoint();
  if (!ep || ep->is_dns) return std::nullopt;
  asio::error_code ec;
  auto ip = asio::ip::make_address(ep->host, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(mu_);
  // The first listener of the same family wins: with IPv4 on port 4001, an IPv4 target gives the
  // unspecified address with 4001. A DNS name, or a family without a listener, gives nothing and
  // the system picks the port.
  for (const auto& l : listen_eps_) {
    if (l.address().is_v4() != ip.is_v4()) continue;
    if (ip.is_v4()) return tcp::endpoint(asio::ip::address_v4::any(), l.port());
    return tcp::endpoint(asio::ip::address_v6::any(), l.port());
  }
  return std::nullopt;
}

// Dials one direct address in a chosen handshake role, for when both sides dial at once and must
// not both act as initiator. It ignores existing connections and dials in progress.
Task<Result<std::shared_ptr<Connection>>> Host::DialAs(PeerId peer, Multiaddr addr, bool initiator,
                                                       Context ctx) {
  if (peer == Id()) co_return base::Fail(ErrDialSelf);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return base::Fail(ErrHostClosed);
  }
  // Refused here because dialOne would pass a circuit to the circuit dialer, which is not told the
  // requested role.
  if (addr.HasProtocol(Proto::kP2pCircuit))
    co_return base::Fail(ErrNoAddresses.With("a circuit is not a direct address"));
  if (cfg_.gater &&
      (!cfg_.gater->InterceptPeerDial(peer) || !cfg_.gater->InterceptAddrDial(peer, addr)))
    co_return base::Fail(ErrGaterDisallowed.With("address dial"));
  ctx = dialCtx(ctx);
  auto strand = asio::make_strand(ex_);
  auto self = shared_from_this();
  auto r = co_await base::OnStrand(
      strand, self->dialOne(strand, std::move(peer), std::move(addr), std::move(ctx), initiator));
  co_return r;
}

void Host::SetCircuitDialer(CircuitDialer d) {
  std::lock_guard lock(mu_);
  circuit_dialer_ = std::move(d);
}

bool Host::Spawn(std::string name, Task<void> task) {
  // Each task gets a strand of its own, so tasks started this way do not wait for one another.
  return spawn(std::move(name), asio::make_strand(ex_), std::move(task));
}

// A snapshot, so callers can close or use connections without mu_; closing one can lead to
// removeConn, which takes that lock. An entry may already be closed by the time it is used.
std::vector<std::shared_ptr<Connection>> Host::Conns() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [p, v] : conns_) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<std::shared_ptr<Connection>> Host::ConnsToPeer(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  return it == conns_.end() ? std::vector<std::shared_ptr<Connection>>{} : it->second;
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, v] : conns_) out.push_back(p);
  return out;
}

void Host::ClosePeer(const PeerId& peer) {
  for (auto& c : ConnsToPeer(peer)) c->Close();
}

// Empty until identify or a push has stored a record, and again once the peer's last connection is
// removed.
std::optional<IdentifyInfo> Host::PeerInfo(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = info_.find(peer);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

// Runs once; later calls return at the flag. The flag is set first, so new dials are refused and
// finishing handshakes are dropped while the rest is shut down. It must not use shared_from_this,
// because the destructor calls it too.
void Host::cancel() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  closeAcceptors();
  for (auto& c : Conns()) c->Close();
  tasks_->Cancel();
}

// Unlike the destructor, this also waits until the group's tasks have ended. The caller has to
// keep the host alive during the wait; calling it after an earlier cancel still waits.
Task<Status> Host::Close() {
  cancel();
  co_return co_await tasks_->Wait();
}

}  // namespace ekv::libp2p
