#include "onion/participant.hpp"

#include <sys/socket.h>

#include <array>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <set>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "platform/tor/socks.hpp"

namespace ekv::onion {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

namespace {

tcp::endpoint loopback(uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

uint16_t portOf(std::string_view endpoint) {
  return static_cast<uint16_t>(std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))));
}

std::string textOf(const tcp::endpoint& ep) { return "127.0.0.1:" + std::to_string(ep.port()); }

void shutdownListener(const std::shared_ptr<Listener>& l) {
  if (l) l->Stop();
}

asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kAsTuple);
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAsTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> serveConnection(Context ctx, tcp::socket in, Dialer dialer, std::string host,
                                      std::chrono::milliseconds dial_limit,
                                      std::shared_ptr<std::atomic<int>> active) {
  struct Slot {
    std::shared_ptr<std::atomic<int>> a;
    ~Slot() {
      if (a) a->fetch_sub(1);
    }
  } slot{active};
  std::error_code ignored;
  auto dialed = co_await dialer.Dial(ctx.WithTimeout(dial_limit), host, kVirtualPort);
  if (!dialed) {
    // The slot is free before the client can see its stream end.
    slot.a->fetch_sub(1);
    slot.a.reset();
    in.close(ignored);
    co_return;
  }
  tcp::socket out = std::move(*dialed);
  co_await base::FirstOf(pipe(in, out), pipe(out, in), WhenEnded(ctx));
  in.close(ignored);
  out.close(ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& listener, Dialer dialer, std::string host,
                                 std::chrono::milliseconds dial_limit, base::TaskGroup& conns) {
  auto active = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    auto [ec, s] = co_await listener.async_accept(kAsTuple);
    if (ec) co_return;
    if (active->fetch_add(1) >= kBridgeConnections) {
      active->fetch_sub(1);
      std::error_code ignored;
      s.close(ignored);
      continue;
    }
    conns.Spawn("bridge stream",
                serveConnection(conns.Ctx(), std::move(s), dialer, host, dial_limit, active));
  }
}

}  // namespace

// ---- listener ----

Status Listener::Listen(uint16_t port) {
  std::error_code ec;
  acceptor_.open(tcp::v4(), ec);
  if (!ec && port != 0) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(loopback(port), ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint ep;
  if (!ec) ep = acceptor_.local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return Fail(Error::FromCode(ec, "listen"));
  }
  address_ = textOf(ep);
  return base::Ok();
}

void Listener::Stop() {
  std::lock_guard lock(mu_);
  if (!closed_ && acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
}

// ---- dialer ----

Result<Dialer> onionDialer(std::string_view socks) {
  if (!loopbackEndpoint(socks)) return Fail("SOCKS must run on IPv4 loopback");
  Dialer d;
  d.proxy_ = loopback(portOf(socks));
  return d;
}

asio::awaitable<Result<tcp::socket>> Dialer::Dial(Context ctx, std::string host,
                                                  uint16_t port) const {
  co_return co_await tor::SocksConnect(proxy_, host, port, ctx, std::chrono::seconds(30));
}

// ---- bridges ----

asio::awaitable<void> serveBridge(Context ctx, std::shared_ptr<Listener> listener, Dialer dialer,
                                  std::string host, std::chrono::milliseconds dial_limit) {
  std::error_code ec;
  auto ep = listener->Acceptor().local_endpoint(ec);
  if (!ValidHost(host) || ec || !loopbackEndpoint(textOf(ep)) ||
      ep.address() != asio::ip::make_address_v4("127.0.0.1")) {
    listener->Close();
    co_return;
  }
  base::TaskGroup conns(co_await asio::this_coro::executor, ctx);
  co_await base::FirstOf(acceptLoop(listener->Acceptor(), dialer, host, dial_limit, conns),
                         WhenEnded(ctx));
  listener->Close();
  // A bridge that stops accepting also ends its streams.
  (void)co_await conns.Close();
}

// ---- participant ----

asio::awaitable<void> Participant::Done() const { co_await WhenEnded(ctx_.Get()); }

void Participant::stop(ContactBridge& b) {
  b.ctx.Cancel();
  shutdownListener(b.listener);
}

asio::awaitable<void> Participant::watch(std::shared_ptr<Participant> self) {
  co_await base::FirstOf(WhenEnded(self->ctx_.Get()), self->process_->Done());
  co_await self->Close();
}

asio::awaitable<void> Participant::Close() {
  auto self = shared_from_this();  // the last owner may let go meanwhile
  std::map<std::string, ContactBridge, std::less<>> bridges;
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !closing_;
    closing_ = true;
    if (first) bridges.swap(bridges_);
  }
  if (!first) {
    co_await WhenEnded(closed_.Get());
    co_return;
  }
  ctx_.Cancel();
  for (auto& [peer, b] : bridges) stop(b);
  (void)co_await tasks_.Close();
  co_await process_->Close();
  closed_.Cancel();
}

Result<std::string> Participant::Bridge(std::string_view peer_id, std::string_view host) {
  auto parsed = libp2p::PeerId::Parse(peer_id);
  if (!parsed || parsed->ToString() != peer_id || !ValidHost(host) || host == hostname_) {
    return Fail("invalid Tor peer contact");
  }
  std::lock_guard lock(mu_);
  if (closing_ || ctx_.Cancelled()) return Fail(ErrCanceled());
  auto it = bridges_.find(peer_id);
  if (it != bridges_.end() && it->second.hostname == host) return it->second.listener->Address();
  if (it == bridges_.end() && bridges_.size() >= kMaxBridges) {
    return Fail("participant bridge limit reached");
  }
  auto listener = std::make_shared<Listener>(tasks_.Executor());
  EKV_CHECK(listener->Listen(0));
  std::string address = listener->Address();
  // The old bridge goes only once the new listener is bound.
  if (it != bridges_.end()) {
    stop(it->second);
    bridges_.erase(it);
  }
  ContactBridge b{std::string(host), listener, CancelSource(ctx_.Get())};
  tasks_.Spawn("bridge", serveBridge(b.ctx.Get(), listener, *tunnel_, b.hostname, dial_limit_));
  bridges_.emplace(std::string(peer_id), std::move(b));
  return address;
}

void Participant::Forget(std::string_view peer_id) {
  std::lock_guard lock(mu_);
  auto it = bridges_.find(peer_id);
  if (it == bridges_.end()) return;
  stop(it->second);
  bridges_.erase(it);
}

asio::awaitable<Result<tcp::socket>> Participant::DialMonitor(Context ctx, std::string host) {
  if (!tunnel_ || !ValidHost(host) || host == hostname_) {
    co_return Fail("invalid monitor destination");
  }
  co_return co_await tunnel_->Dial(std::move(ctx), std::move(host), kVirtualPort);
}

asio::awaitable<bool> Participant::ProbeOwnService(Context ctx) {
  if (!tunnel_ || !ValidHost(hostname_) || ctx_.Cancelled() || ctx.Done()) co_return false;
  auto c = co_await tunnel_->Dial(ctx, hostname_, kVirtualPort);
  if (!c) co_return false;
  std::error_code ignored;
  c->close(ignored);
  co_return !ctx_.Cancelled() && !ctx.Done();
}

asio::awaitable<Result<std::shared_ptr<Participant>>> StartParticipant(Context ctx,
                                                                       std::string folder,
                                                                       std::string target,
                                                                       TorSettings settings) {
  // 31081 is the operator relay's target and 31082-31089 the fixed bridges.
  bool reserved = false;
  if (loopbackEndpoint(target)) {
    uint16_t port = portOf(target);
    reserved = port >= 31081 && port <= 31089;
  }
  if (!loopbackEndpoint(target) || reserved) {
    co_return Fail("participant service requires an independent IPv4 loopback listener");
  }
  auto executor = co_await asio::this_coro::executor;
  auto dial_limit = settings.bridge_dial_limit;
  std::shared_ptr<Participant> p(new Participant(ctx, executor));
  auto started =
      co_await startTorProcess(p->ctx_.Get(), (fs::path(folder) / "tor-participant").string(),
                               target, true, false, std::move(settings));
  if (!started) {
    p->ctx_.Cancel();
    co_return Fail(started.error());
  }
  auto dialer = onionDialer(started->first->Socks());
  if (!dialer) {
    p->ctx_.Cancel();
    co_await started->first->Close();
    co_return Fail(dialer.error());
  }
  p->hostname_ = started->second;
  p->process_ = started->first;
  p->tunnel_ = *dialer;
  p->dial_limit_ = dial_limit;
  asio::co_spawn(executor, Participant::watch(p), asio::detached);
  co_return p;
}

// ---- fixed bridges ----

namespace {

asio::awaitable<void> runFixed(std::shared_ptr<CancelSource> ctx, std::shared_ptr<TorProcess> tor,
                               std::vector<std::shared_ptr<Listener>> listeners,
                               std::vector<std::string> hosts, Dialer dialer,
                               std::chrono::milliseconds dial_limit,
                               std::shared_ptr<CancelSource> stopped) {
  base::TaskGroup bridges(co_await asio::this_coro::executor, ctx->Get());
  for (size_t i = 0; i < listeners.size(); ++i) {
    bridges.Spawn("fixed bridge",
                  serveBridge(bridges.Ctx(), listeners[i], dialer, hosts[i], dial_limit));
  }
  co_await base::FirstOf(WhenEnded(ctx->Get()), tor->Done());
  ctx->Cancel();
  for (auto& l : listeners) shutdownListener(l);
  (void)co_await bridges.Close();
  co_await tor->Close();
  stopped->Cancel();
}

}  // namespace

asio::awaitable<Result<FixedBridges>> startBridges(Context ctx, std::string folder,
                                                   std::vector<std::string> hosts,
                                                   bool system_ports, TorSettings settings) {
  if (hosts.empty() || hosts.size() > 8) {
    co_return Fail("the network profile requires one through eight onion services");
  }
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    if (!ValidHost(h) || !seen.insert(h).second) {
      co_return Fail("invalid or duplicate v3 onion service in the shared network profile");
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // Every listener is bound before tor starts, and all close on failure.
  std::vector<std::shared_ptr<Listener>> listeners;
  auto closeAll = [&] {
    for (auto& l : listeners) l->Close();
  };
  FixedBridges out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    uint16_t port = system_ports ? 0 : static_cast<uint16_t>(kFirstFixedBridgePort + i);
    auto l = std::make_shared<Listener>(executor);
    if (auto st = l->Listen(port); !st) {
      closeAll();
      std::string address = "127.0.0.1:" + std::to_string(port);
      co_return Fail(Error::Wrapped("cannot bind local onion bridge " + address +
                                        "; close the other Kestrowin instance before retrying",
                                    st.error()));
    }
    out.addresses.push_back(l->Address());
    listeners.push_back(std::move(l));
  }
  auto bctx = std::make_shared<CancelSource>(ctx);
  auto dial_limit = settings.bridge_dial_limit;
  auto started = co_await start(bctx->Get(), (fs::path(folder) / "tor-client").string(), false,
                                std::move(settings));
  if (!started) {
    bctx->Cancel();
    closeAll();
    co_return Fail(started.error());
  }
  auto dialer = onionDialer(started->second);
  if (!dialer) {
    bctx->Cancel();
    co_await started->first->Close();
    closeAll();
    co_return Fail(dialer.error());
  }
  auto stopped = std::make_shared<CancelSource>();
  out.stopped = stopped->Get();
  asio::co_spawn(executor,
                 runFixed(bctx, started->first, std::move(listeners), std::move(hosts), *dialer,
                          dial_limit, stopped),
                 asio::detached);
  co_return out;
}

asio::awaitable<Result<FixedBridges>> StartBridges(Context ctx, std::string folder,
                                                   std::vector<std::string> hosts,
                                                   TorSettings settings) {
  co_return co_await startBridges(std::move(ctx), std::move(folder), std::move(hosts), false,
                                  std::move(settings));
}

asio::awaitable<Result<FixedBridges>> StartPrivateBridges(Context ctx, std::string folder,
                                                          std::vector<std::string> hosts,
                                                          TorSettings settings) {
  co_return co_await startBridges(std::move(ctx), std::move(folder), std::move(hosts), true,
                                  std::move(settings));
}

// ---- identity ----

namespace {

constexpr std::string_view kSecretHeader = "== ed25519v1-secret: type0 ==";
constexpr std::string_view kPublicHeader = "== ed25519v1-public: type0 ==";

void header(crypto::SecretBytes& out, std::string_view tag) {
  std::copy(tag.begin(), tag.end(), out.data());  // then three zero bytes
}

}  // namespace

Result<std::string> ParticipantHostname(base::ByteView seed) {
  if (seed.size() != 32) return Fail("invalid onion identity seed");
  auto key = EKV_TRY(crypto::Ed25519PrivateKey::FromSeed(seed));
  return HostFromKey(key.PublicKey());
}

Status InstallParticipantIdentity(const std::string& folder, base::ByteView seed,
                                  localfs::FileSystem& fs) {
  if (seed.size() != 32) return Fail("invalid onion identity seed");
  fs::path dir = fs::path(folder) / "tor-participant" / "service";
  EKV_CHECK(localfs::PrivateDir(dir, fs));
  auto key = EKV_TRY(crypto::Ed25519PrivateKey::FromSeed(seed));
  crypto::SecretBytes secret(96);
  header(secret, kSecretHeader);
  {
    crypto::SecretBytes seed_copy(seed);
    auto h = crypto::Sha512(seed_copy.view());
    h[0] &= 248;
    h[31] &= 63;
    h[31] |= 64;
    std::copy(h.begin(), h.end(), secret.data() + 32);
    crypto::Cleanse(h.data(), h.size());
  }
  crypto::SecretBytes pub(64);
  header(pub, kPublicHeader);
  std::copy(key.PublicKey().begin(), key.PublicKey().end(), pub.data() + 32);
  std::string host = HostFromKey(key.PublicKey()) + "\n";

  const std::pair<const char*, base::ByteView> files[] = {
      {"hs_ed25519_secret_key", secret.view()},
      {"hs_ed25519_public_key", pub.view()},
      {"hostname", base::AsBytes(host)},
  };
  for (const auto& [name, want] : files) {
    auto existing = localfs::Read(dir / name, 256, fs);
    if (!existing) {
      if (!existing.error().IsNotExist()) return Fail(existing.error());
      EKV_CHECK(localfs::WriteNew(dir / name, want, fs));
      continue;
    }
    bool same = crypto::ConstantTimeEqual(*existing, want);
    crypto::Cleanse(existing->data(), existing->size());
    if (!same) return Fail("existing Tor service differs from this test kit");
  }
  return base::Ok();
}

}  // namespace ekv::onion
