/*
 * Builds, runs and stops the node. New wipes the identity seed on exit, lets start check the
 * configuration and build the host and the peer exchange, then installs the allowlist, the stream
 * handlers, the bootstrap connections and the background tasks, in that order. Inbound streams
 * reach the node through weak pointers, while its background tasks hold it strongly until Close or
 * the parent context ends them. The mutex guards the allowlist, the authorizer and the closing
 * state. Vault calls that store, read, release or sample move to the blocking pool, and bulk
 * writes give way to messages when a priority is set.
 */
#include "p2p/node.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>

#include "p2p/operator_dialer.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::p2p {

namespace {

constexpr size_t kMaxListen = 16;
constexpr size_t kMaxBootstrap = 32;
constexpr size_t kMaxRelays = 16;
constexpr size_t kMaxListenAddress = 512;
// The foreground limit covers both attempts and the pause between them for one address; the
// background limit covers a single attempt.
constexpr auto kBootstrapDial = std::chrono::seconds(20);
constexpr auto kBootstrapRetry = std::chrono::milliseconds(250);
constexpr auto kBackgroundDial = std::chrono::seconds(15);
constexpr auto kBootstrapPeriod = std::chrono::seconds(20);
const char* const kAppStreamReason = "Kestrowin authenticated application stream";
const char* const kCircuitReason = "Kestrowin circuit";

// The name becomes one segment of the protocol IDs, so a slash must not get in. "devnet-v2"
// passes; "Devnet" and "-dev" fail, while a trailing hyphen is accepted. The emptiness check has
// to come before s[0] is read.
bool validNetworkName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Upper case is refused because the hash goes into the protocol IDs as text: two spellings of one
// hash would give two protocols that do not match.
bool canonicalHash(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Holds a reference, not a copy, so it clears whatever the buffer contains when the scope ends, on
// each early return as well.
struct Wipe {
  Bytes& b;
  ~Wipe() { crypto::Cleanse(b); }
};

}  // namespace

// Adds up the per-protocol counters, which keep running for the node's lifetime; a reset is
// applied by the callers and not here.
std::pair<int64_t, int64_t> nodeTraffic::raw() const {
  int64_t in = 0, out = 0;
  for (const auto& [p, io] : bw_->ByProtocol()) {
    in += static_cast<int64_t>(io.first);
    out += static_cast<int64_t>(io.second);
  }
  return {in, out};
}

std::pair<int64_t, int64_t> nodeTraffic::Totals() const {
  auto [in, out] = raw();
  std::lock_guard lock(mu_);
  return {in - base_.first, out - base_.second};
}

// Leaves the counters alone and moves the baseline that Totals subtracts. With 900 received and
// 400 sent at the reset, later counters of 1000 and 450 are reported as 100 and 50.
void nodeTraffic::Reset() {
  auto now = raw();
  std::lock_guard lock(mu_);
  base_ = now;
}

// Only the members' destructors run here. The orderly stop is Close, a coroutine that a destructor
// cannot await.
Node::~Node() = default;

Task<Result<std::shared_ptr<Node>>> Node::New(Context ctx, NodeConfig cfg,
                                              TraversalTimings timings) {
  // Refers to the member of cfg, so a seed that start generates into it is wiped too.
  Wipe wipe{cfg.Identity};
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Node> n(new Node());
  n->timings_ = timings;
  if (auto st = n->start(cfg, ex, ctx); !st) co_return base::Fail(st.error());
  // Set before the handlers, so that no shard stream is served while the list is still missing.
  // The host already exists at this point, so a bad entry has to cancel the tasks and close it.
  if (auto st = n->SetWriteAllowlist(cfg.WriteAllowlist); !st) {
    n->tasks_->Cancel();
    (void)co_await n->h_->Close();
    co_return base::Fail(st.error());
  }
  n->setHandlers();

  for (const auto& text : cfg.Bootstrap) {
    // Checked in both modes: a malformed address fails New even when dialling is left to the
    // background. In the foreground each address must also connect, and the first that does not
    // closes the node.
    Status st = ValidateEndpoint(text, cfg.AllowPrivate);
    if (st && !cfg.BackgroundBootstrap) {
      Context dial = ctx.WithTimeout(kBootstrapDial);
      st = co_await n->Connect(dial, text);
      // A peer still tearing down our previous run's connection (a restart
      // right after a crash) may reset the first exchange: once more, within
      // the same deadline.
      if (!st && !dial.Done()) {
        // If the first attempt fails after 5 s, the second has about 14.75 s left of the 20. When
        // the deadline passes during the pause, st still holds the first attempt's error.
        asio::steady_timer t(ex, kBootstrapRetry);
        co_await base::FirstOf(t.async_wait(base::kAsTuple),
                               base::AsyncWaitDone(dial, base::kAsTuple));
        if (!dial.Done()) st = co_await n->Connect(dial, text);
      }
    }
    if (!st) {
      co_await n->Close();
      co_return base::Fail(base::Error::Wrap("bootstrap", st.error()));
    }
  }

  // These tasks take a shared pointer to the node, so dropping the returned pointer does not stop
  // them; Close or the end of the parent context does.
  if (n->relay_paths_) {
    for (const auto& [id, relay] : n->relay_paths_->relays())
      n->tasks_->Spawn("relay reservation", maintainReservation(n, relay));
    if (!n->cache_path_.empty()) n->tasks_->Spawn("route cache", restoreRoutes(n));
  }
  n->tasks_->Spawn("advertise", advertise(n));
  if (cfg.BackgroundBootstrap && !cfg.Bootstrap.empty())
    n->tasks_->Spawn("bootstrap", bootstrapLoop(n, cfg.Bootstrap));
  // Reservations, reachability probes and the port mapping of the mode.
  n->traversal_->Start(*n->tasks_);
  co_return n;
}

// Everything of New before the first dial.
Status Node::start(NodeConfig& cfg, asio::any_io_executor ex, const Context& parent) {
  if (cfg.NetworkName.empty()) cfg.NetworkName = "devnet-v2";
  if (!validNetworkName(cfg.NetworkName)) return base::Fail("invalid network name");
  // Without a pinned hash, a private node derives one from its network name, so isolated nodes
  // with the same name agree without configuration. The default name hashes the text
  // "EKV/isolated-test/v0.2/devnet-v2". A public node must be given the hash.
  if (cfg.GenesisHash.empty()) {
    if (!cfg.AllowPrivate) return base::Fail("public networking requires a pinned genesis hash");
    auto tag = std::string("EKV/isolated-test/v0.2/").append(cfg.NetworkName);
    cfg.GenesisHash = encoding::HexEncode(crypto::Sha256(base::AsBytes(tag)));
  }
  if (!canonicalHash(cfg.GenesisHash))
    return base::Fail("genesis hash must be canonical SHA-256 hex");
  if (cfg.Listen.size() > kMaxListen || cfg.Bootstrap.size() > kMaxBootstrap ||
      cfg.Relays.size() > kMaxRelays)
    return base::Fail("too many configured addresses");
  // Port 0 lets the operating system pick a free port on all IPv4 interfaces.
  if (cfg.Listen.empty()) cfg.Listen = {"/ip4/0.0.0.0/tcp/0"};
  for (const auto& a : cfg.Listen) {
    if (a.size() > kMaxListenAddress) return base::Fail("listen address too long");
    if (auto m = libp2p::Multiaddr::Parse(a); !m)
      return base::Fail(base::Error::Wrap("listen address", m.error()));
  }
  if (!cfg.Identity.empty() && cfg.Identity.size() != 32)
    return base::Fail("identity must be a 32-byte Ed25519 seed");
  // The seed is kept for contact signing, so a fresh identity starts from one too.
  if (cfg.Identity.empty()) {
    auto fresh = crypto::RandomBytes(32);
    if (!fresh) return base::Fail(base::Error::Wrap("identity", fresh.error()));
    cfg.Identity = std::move(*fresh);
  }
  // From here on cfg.Identity holds exactly 32 bytes, which the copy into the contact secret below
  // relies on.
  auto key = libp2p::KeyPair::FromSeed(cfg.Identity);
  if (!key) return base::Fail(base::Error::Wrap("identity", key.error()));

  auto paths = relayPaths::make(cfg);
  if (!paths) return base::Fail(paths.error());
  relay_paths_ = std::move(*paths);
  // Follows the presence of relay paths and not cfg.RelayOnly directly; a null result from make is
  // a valid outcome that means the node is not in this mode.
  relay_only_ = relay_paths_ != nullptr;
  // The wallet routes live in the relay paths and share their lifetime.
  if (relay_paths_)
    wallet_routes_ = std::shared_ptr<walletRoutes>(relay_paths_, &relay_paths_->wallet());

  traffic_ = std::make_shared<nodeTraffic>();
  HostSettings hs;
  hs.listen = cfg.Listen;
  hs.announce = cfg.Announce;
  hs.relays = cfg.Relays;
  hs.operator_sockets = cfg.OperatorSockets;
  hs.allow_private = cfg.AllowPrivate;
  hs.lan_only = cfg.LanOnly;
  hs.loopback_only = cfg.LoopbackOnly;
  hs.relay_only = cfg.RelayOnly;
  hs.participant = cfg.Participant;
  hs.genesis_hash = cfg.GenesisHash;
  if (relay_paths_) {
    hs.relay_gate = relay_paths_;
    // Captures the shared paths instead of this, so the host's callback does not depend on the
    // node's lifetime.
    hs.relay_addrs = [paths = relay_paths_] { return paths->addresses(); };
  }
  hs.traversal = timings_;
  if (!cfg.OperatorSockets.empty()) {
    auto d = operatorDialer::make(relay_paths_, cfg);
    if (!d) return base::Fail(base::Error::Wrap("libp2p", d.error()));
    hs.dialer = operatorDialer::dialer(*d, ex);
  }
  // The key pair is moved into the host; later code reads the identity back through
  // h_->Identity().
  auto built = newTCPHost(ex, std::move(*key), traffic_->Reporter(), hs);
  if (!built) return base::Fail(base::Error::Wrap("libp2p", built.error()));

  h_ = std::move(built->host);
  plan_ = std::move(built->plan);
  relay_client_ = std::move(built->relay_client);
  traversal_ = std::move(built->traversal);
  vault_ = cfg.Deroz;
  cache_path_ = cfg.CachePath;
  network_name_ = cfg.NetworkName;
  genesis_hash_ = cfg.GenesisHash;
  allow_private_ = cfg.AllowPrivate;
  // The shared prefix is built first and the exchange ID taken from it before "/shards" is
  // appended; swapping the steps would put "/shards" into the exchange ID. For devnet-v2 and hash
  // H the results are /ekv/v0.2/devnet-v2/H/shards and /ekv/v0.2/devnet-v2/H/peer-exchange. Nodes
  // with another name or genesis hash therefore have no protocol in common with this one.
  protocol_ = std::string("/ekv/v0.2/").append(network_name_).append("/").append(genesis_hash_);
  exchange_protocol_ = protocol_ + "/peer-exchange";
  protocol_ += "/shards";
  tasks_ = std::make_unique<base::TaskGroup>(ex, parent);

  seeds_ = cfg.Seeds;
  book_ = cfg.Book;
  has_book_ = book_ != nullptr;
  // Filled from the members assigned above, so this block has to stay after them.
  exchangeSettings xs;
  xs.network = network_name_;
  xs.genesis = genesis_hash_;
  xs.allow_private = allow_private_;
  xs.storage = vault_ != nullptr;
  xs.has_book = has_book_;
  for (const auto& s : seeds_) xs.seeds.push_back(s.PeerID);
  // Asks the node on each call instead of copying a list now, so later address changes are seen.
  // The raw this is bounded by discovery_, which the node owns.
  xs.addresses = [this] { return Addresses(); };
  xs.routes = relay_paths_;
  if (has_book_) {
    std::vector<peercontact::Record> seeds;
    for (const auto& s : seeds_) seeds.push_back({.PeerID = s.PeerID, .Hostname = s.Hostname});
    // The usual 64-byte Ed25519 secret key layout: the 32-byte seed, then the 32-byte public key.
    // It is a separate copy, since New wipes the seed in cfg.
    crypto::SecretBytes secret(64);
    std::copy(cfg.Identity.begin(), cfg.Identity.end(), secret.data());
    std::copy(h_->Identity().PublicKey().begin(), h_->Identity().PublicKey().end(),
              secret.data() + 32);
    meeting_ = std::make_unique<walletContactExchange>(std::move(seeds), book_, std::move(secret),
                                                       genesis_hash_, h_->Id().ToString());
  }
  xs.participant = participantMode();
  xs.wallet = newWalletContacts();
  discovery_ = std::make_unique<peerExchange>(this, h_->Identity(), std::move(xs));
  // Downloads and uploads find further hosts through the node's own exchange
  // unless the caller installs another finder.
  finder_ = exchangeFinder(this);

  return base::Ok();
}

void Node::setHandlers() {
  // The node owns the host and the host keeps these handlers, so a strong pointer here would form
  // a cycle and the node would never be destroyed. weak_from_this needs an owning shared pointer,
  // which New creates before calling this.
  std::weak_ptr<Node> weak = weak_from_this();
  h_->SetStreamHandler(protocol_, [weak](std::shared_ptr<libp2p::Stream> s) {
    return serveShards(weak, std::move(s));
  });
  h_->SetStreamHandler(exchange_protocol_, [weak](std::shared_ptr<libp2p::Stream> s) {
    return serveExchange(weak, std::move(s));
  });
  if (has_book_)
    h_->SetStreamHandler(
        exchange_protocol_ + "/wallet-contacts/1",
        [weak](std::shared_ptr<libp2p::Stream> s) { return serveExchange(weak, std::move(s)); });
}

Task<void> Node::serveShards(std::weak_ptr<Node> weak, std::shared_ptr<libp2p::Stream> s) {
  // Admission is left to handleShardStream. The false means a direct stream may use the whole
  // shard protocol, not just file data. If the node is already gone, nobody else would end the
  // stream, so it is reset.
  if (auto self = weak.lock())
    self->handleShardStream(std::move(s), false);
  else
    s->Reset();
  co_return;
}

Task<void> Node::serveExchange(std::weak_ptr<Node> weak, std::shared_ptr<libp2p::Stream> s) {
  auto self = weak.lock();
  // Takes one of the inbound places shared with the shard protocol; a destroyed node and a refusal
  // both come out as null. The frame keeps self and the admission until Serve returns, so both
  // last for the whole exchange.
  auto admitted = self ? self->admitStream(s->RemotePeer(), libp2p::RemoteIp(*s->Conn())) : nullptr;
  if (!admitted) {
    s->Reset();
    co_return;
  }
  co_await self->discovery_->Serve(std::move(s));
}

Task<void> Node::advertise(std::shared_ptr<Node> self) {
  Context ctx = self->Ctx();
  co_await self->discovery_->Advertise(ctx);
}

Task<void> Node::bootstrapLoop(std::shared_ptr<Node> self, std::vector<std::string> addrs) {
  Context ctx = self->Ctx();
  auto ex = co_await asio::this_coro::executor;
  // Addresses are dialled one after another, and a failure just waits for the next pass. If 32
  // addresses all time out, a pass takes 32 × 15 = 480 s before the 20 s pause. Peers already
  // connected go through Connect again and so repeat the exchange.
  while (!ctx.Done()) {
    for (const auto& a : addrs) {
      if (ctx.Done()) co_return;
      Context dial = ctx.WithTimeout(kBackgroundDial);
      (void)co_await self->Connect(dial, a);
    }
    asio::steady_timer t(ex, kBootstrapPeriod);
    co_await base::FirstOf(t.async_wait(base::kAsTuple), base::AsyncWaitDone(ctx, base::kAsTuple));
  }
}

// The first caller does the work; later ones wait for closed_ and return the stored result. A task
// of tasks_ must not await this, because Close waits for that task to finish.
Task<Status> Node::Close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!close_started_) close_started_ = first = true;
    closing_ = true;
  }
  if (!first) {
    // close_result_ is written before closed_ is cancelled, so the optional is filled once this
    // wait ends.
    co_await base::AsyncWaitDone(closed_.Get(), base::kAsTuple);
    std::lock_guard lock(mu_);
    co_return *close_result_;
  }
  // Tasks are told to stop first, then the file relay and the handlers go so that no new streams
  // are taken on, then the host closes. Waiting comes last, so tasks do not have to finish against
  // a host that is still running.
  tasks_->Cancel();
  SetRelayFiles(false);
  h_->RemoveStreamHandler(protocol_);
  h_->RemoveStreamHandler(exchange_protocol_);
  if (has_book_) h_->RemoveStreamHandler(exchange_protocol_ + "/wallet-contacts/1");
  Status result = co_await h_->Close();
  Status waited = co_await tasks_->Wait();
  // A host failure takes precedence; the tasks' failure is reported only when the host closed
  // cleanly.
  if (result && !waited) result = waited;
  {
    std::lock_guard lock(mu_);
    close_result_ = result;
  }
  closed_.Cancel();
  co_return result;
}

bool Node::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

Task<Status> Node::Connect(Context ctx, std::string address) {
  auto parsed = parseAddress(address, allow_private_);
  if (!parsed) co_return base::Fail(parsed.error());
  if (parsed->id == h_->Id()) co_return base::Ok();
  // Read before dialling, so that a failed exchange drops only a connection this call made. One
  // that existed earlier may be carrying other streams and stays open.
  const bool was_connected = connected(parsed->id);
  libp2p::Marks marks;
  // Limited connections are libp2p's term for relayed circuits with caps on time or data; the mark
  // accepts them for this dial.
  marks.AllowLimited(kCircuitReason);
  auto c = co_await h_->Connect(parsed->id, parsed->addrs, ctx, marks);
  if (!c) co_return base::Fail(c.error());
  auto st = co_await discovery_->ExchangeNow(ctx, parsed->id);
  if (!st) {
    if (!was_connected) h_->ClosePeer(parsed->id);
    co_return base::Fail(base::Error::Wrap("authenticated peer exchange", st.error()));
  }
  co_return base::Ok();
}

std::string Node::ID() const { return h_->Id().ToString(); }

size_t Node::Peers() const { return h_->Peers().size(); }

bool Node::connected(const PeerId& peer) const { return h_->Connected(peer); }

Task<Result<std::shared_ptr<libp2p::Stream>>> Node::OpenStream(Context ctx, PeerId peer,
                                                               std::vector<std::string> protocols) {
  libp2p::Marks marks;
  marks.AllowLimited(kAppStreamReason);
  auto s = co_await h_->NewStream(peer, std::move(protocols), ctx, marks);
  co_return s;
}

Task<Result<std::shared_ptr<libp2p::Stream>>> Node::OpenStream(Context ctx, std::string peer,
                                                               std::vector<std::string> protocols) {
  auto id = PeerId::Parse(peer);
  if (!id) co_return base::Fail("invalid peer");
  auto s = co_await OpenStream(ctx, *id, std::move(protocols));
  co_return s;
}

// Relay-only mode gets nine times as long. A 4 MiB shard needs about 23 KiB/s to fit in 180 s, and
// about 205 KiB/s to fit in 20 s.
std::chrono::seconds Node::ShardTimeout() const {
  return relay_only_ ? std::chrono::seconds(180) : std::chrono::seconds(20);
}

std::vector<std::string> Node::Addresses() const { return replica(h_->Id()).second; }

std::string Node::Scope() const {
  return std::string("ekv/v0.2/").append(network_name_).append("/").append(genesis_hash_);
}

// Hands on the exchange's task without a frame of its own, as the discovery calls below do.
// Nothing here keeps the node alive, so the caller must hold it until the task ends.
Task<Status> Node::Publish(Context ctx) { return discovery_->Publish(std::move(ctx)); }

std::vector<Candidate> Node::KnownStorageProviders() const {
  return discovery_->KnownStorageProviders();
}

Task<Result<std::vector<Candidate>>> Node::Discover(Context ctx) {
  return discovery_->Discover(std::move(ctx));
}

Task<Result<std::vector<Candidate>>> Node::DiscoverContacts(Context ctx) {
  return discovery_->DiscoverContacts(std::move(ctx));
}

// ---- holders ----

std::pair<std::string, std::vector<std::string>> Node::replica(const PeerId& peer) const {
  const bool own = peer == h_->Id();
  // In relay-only mode the host's own list holds only the reserved circuits.
  std::vector<Multiaddr> addrs = own ? h_->OwnAddrs() : h_->Addrs(peer);
  const std::string id = peer.ToString();
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (relay_only_ && !a.HasProtocol(libp2p::Proto::kP2pCircuit)) continue;
    if (!allow_private_ && !libp2p::IsPublicAddr(a)) continue;
    out.push_back(a.ToString().append("/p2p/").append(id));
    // The cap applies before the sort: of 12 usable addresses the first 8 in the host's order are
    // kept, and the sort then only makes their order stable.
    if (out.size() == 8) break;
  }
  std::sort(out.begin(), out.end());
  return {id, std::move(out)};
}

// Works holder by holder: when one is invalid, those before it stay recorded. A holder without
// addresses is valid and adds nothing.
Status Node::Remember(const std::vector<Replica>& holders) {
  if (holders.size() > 128) return base::Fail("too many replica hints");
  for (const auto& r : holders) {
    auto id = PeerId::Parse(r.PeerID);
    // Parsing alone is not enough: the text must equal the ID's own rendering, so that each peer
    // has one spelling and IDs can be compared as strings.
    if (!id || id->ToString() != r.PeerID) return base::Fail("invalid replica peer ID");
    if (r.Addresses.size() > 16) return base::Fail("too many replica addresses");
    std::vector<Multiaddr> addrs;
    for (const auto& text : r.Addresses) {
      auto p = EKV_TRY(parseAddress(text, allow_private_));
      // Stops an address that names one peer from being filed under another.
      if (!(p.id == *id)) return base::Fail("replica address identity mismatch");
      addrs.insert(addrs.end(), p.addrs.begin(), p.addrs.end());
    }
    if (!addrs.empty()) h_->PeerStore().AddAddrs(*id, addrs, std::chrono::hours(24));
  }
  return base::Ok();
}

Task<Status> Node::ResolvePeer(Context ctx, std::string peer) {
  auto id = PeerId::Parse(peer);
  if (!id) co_return base::Fail("invalid peer");
  if (*id == h_->Id()) co_return base::Ok();
  auto st = co_await discovery_->Resolve(ctx, *id);
  co_return st;
}

// Parses into a fresh set and swaps it in whole, so a bad entry leaves the previous list in force.
// Duplicates collapse in the set but count towards the 4096 limit.
Status Node::SetWriteAllowlist(const std::vector<std::string>& peers) {
  if (peers.size() > 4096) return base::Fail("upload allowlist too large");
  std::set<PeerId> next;
  for (const auto& p : peers) {
    auto id = PeerId::Parse(p);
    if (!id) return base::Fail("invalid allowlisted peer ID");
    next.insert(std::move(*id));
  }
  std::lock_guard lock(mu_);
  allowed_ = std::move(next);
  return base::Ok();
}

void Node::SetUploadAuthorizer(UploadAuthorizer fn) {
  std::lock_guard lock(mu_);
  upload_authorizer_ = std::move(fn);
}

bool Node::Allowed(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return allowed_.contains(peer);
}

// Returns a copy, so the caller can await the authorizer without holding mu_.
UploadAuthorizer Node::Authorizer() const {
  std::lock_guard lock(mu_);
  return upload_authorizer_;
}

// ---- vault services ----

uint64_t Node::FreeStorageSlots() const {
  if (!vault_) return 0;
  auto st = vault_->Stats();
  // Whole 4 MiB shards that still fit. With 41943040 usable bytes there are 10 slots, so 7 stored
  // shards leave 3. With 12 stored the difference is -2, which is reported as 0 instead of
  // wrapping to a huge unsigned number.
  int64_t free = st.Usable / 4194304 - st.Shards;
  return free > 0 ? static_cast<uint64_t>(free) : 0;
}

uint64_t Node::LocalReservedBytes() const { return vault_ ? vault_->ReservedBytes() : 0; }

// Vault calls hash whole shards and wait on the disk: they run on the
// blocking pool, never on an I/O thread. The work borrows the frame's
// arguments, which live until it returns.
Task<Status> Node::StoreMailChunk(Bytes data, std::string lease) {
  if (!vault_) co_return base::Fail("storage unavailable");
  auto* v = vault_;
  auto r = co_await base::RunOn(base::BlockingPool(), [&] { return v->PutForLease(data, lease); });
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

Task<Result<Bytes>> Node::ReadMailChunk(std::string hash) {
  if (!vault_) co_return base::Fail("storage unavailable");
  auto* v = vault_;
  auto r = co_await base::RunOn(base::BlockingPool(), [&] { return v->Get(hash); });
  co_return r;
}

Task<Status> Node::ReleaseMailChunk(std::string hash, std::string lease) {
  if (!vault_) co_return base::Fail("storage unavailable");
  auto* v = vault_;
  auto r = co_await base::RunOn(base::BlockingPool(), [&] { return v->ReleaseLease(hash, lease); });
  co_return r;
}

Task<storage::Readiness> Node::SampleReservation(storage::Hash256 challenge) {
  // Without a vault this gives an empty Readiness and not an error, unlike the mail chunk calls.
  if (!vault_) co_return storage::Readiness{};
  auto* v = vault_;
  auto r =
      co_await base::RunOn(base::BlockingPool(), [&] { return v->SampleReservation(challenge); });
  co_return r;
}

// ---- bulk traffic ----

EndFunc Node::BeginMessage() {
  auto p = priority_.load();
  // Returns a function that does nothing, so callers can call the result without checking whether
  // a priority is set.
  if (!p) return [] {};
  return p->BeginPayment();
}

// The priority is read once: one installed during a transfer affects later calls only. The bytes
// behind data must stay valid until the task ends.
Task<Status> Node::writeBulk(Context ctx, libp2p::ByteStream& w, ByteView data,
                             ProgressFunc progress) {
  auto p = priority_.load();
  if (!p) {
    if (data.empty()) co_return base::Ok();
    auto st = co_await writePayload(w, data, progress);
    co_return st;
  }
  size_t done = 0;
  while (done < data.size()) {
    // Gives way before each piece, so a waiting message is held up by one piece at most, not by
    // the whole payload. Data of two and a half pieces goes out as two full writes and a half one.
    EKV_CO_CHECK(co_await p->yield(ctx));
    const size_t n = std::min(kPayloadPiece, data.size() - done);
    auto st = co_await w.Write(data.subspan(done, n));
    if (!st) co_return st;
    done += n;
    // Reports the size of this piece, not the running total, and only after its write succeeded.
    if (progress) progress(n);
  }
  co_return base::Ok();
}

Task<Status> Node::WriteAttachment(Context ctx, libp2p::ByteStream& w, ByteView data) {
  auto st = co_await writeBulk(ctx, w, data);
  co_return st;
}

}  // namespace ekv::p2p
