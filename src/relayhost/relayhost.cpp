/*
 * Brings up a network server from a stored identity and a network profile. Start parses the
 * profile, reads the seed through Identity, derives the peer ID from it and lets plan pick the
 * profile entries that end in that ID. Those entries decide where the node listens, what it
 * announces and whether a circuit relay service, limited by Resources, runs on top of it. The
 * identity must exist beforehand, since Start only reads it.
 */
#include "relayhost/relayhost.hpp"

#include <algorithm>

#include "localfs/localfs.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::relayhost {
namespace {

using base::Bytes;
using base::Fail;
using base::Result;

constexpr size_t kSeedSize = 32;

bool labChain(std::string_view chain) {
  return chain.starts_with("ekv-lab-public-v1-") || chain.starts_with("ekv-lab-public-v2-");
}

void addOnce(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// A leading slash yields an empty first part, so "/ip4/A/tcp/P" gives "", "ip4", "A", "tcp", "P".
// At the last part the count passed to substr is larger than what remains, and substr cuts it at
// the end.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('/', start);
    parts.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<Bytes> Identity(const std::string& folder, bool create, localfs::FileSystem& fs) {
  const localfs::Path path = localfs::Path(folder) / std::string(kKeyFile);
  auto got = localfs::Read(path, kSeedSize, fs);
  if (!got) {
    // Only a missing file leads to creation. Any other read error is returned, so an unreadable
    // identity is never taken for an absent one and replaced.
    if (!create || !got.error().IsNotExist()) return Fail(got.error());
    if (auto st = localfs::PrivateDir(folder, fs); !st) return Fail(st.error());
    auto seed = crypto::RandomBytes(kSeedSize);
    if (!seed) return Fail(seed.error());
    if (auto st = localfs::WriteNew(path, *seed, fs); !st) {
      crypto::Cleanse(*seed);
      return Fail(st.error());
    }
    return seed;
  }
  // Read is given kSeedSize as its limit, so what arrives here with a wrong size is a file that is
  // too short. Its bytes are wiped before the refusal.
  if (got->size() != kSeedSize) {
    crypto::Cleanse(*got);
    return Fail(ErrSeedFile);
  }
  return got;
}

Result<libp2p::PeerId> PeerID(base::ByteView seed) {
  // The key's own copy of the seed is wiped when it goes.
  auto key = libp2p::KeyPair::FromSeed(seed);
  if (!key) return Fail(key.error());
  return key->Id();
}

Result<Plan> plan(const sharedprofile::Network& n, std::string_view own) {
  if (n.Transport != sharedprofile::kInternet && n.Transport != sharedprofile::kTorRelay)
    return Fail(ErrNotInternet);
  // The suffix starts at "/p2p/", so the whole ID has to match and not just its tail.
  const std::string suffix = "/p2p/" + std::string(own);
  Plan p;
  bool found = false;
  auto walk = [&](const std::vector<std::string>& entries, bool relays) {
    for (const auto& e : entries) {
      if (!e.ends_with(suffix)) continue;
      found = true;
      auto parts = split(e);
      // "/ip4/A/tcp/P/p2p/ID": the protocol is the second part, the port the fifth.
      if (parts.size() >= 5) {
        const std::string wildcard = parts[1] == "ip6" ? "::" : "0.0.0.0";
        addOnce(p.listen, "/" + parts[1] + "/" + wildcard + "/tcp/" + parts[4]);
      }
      addOnce(p.announce, e.substr(0, e.size() - suffix.size()));
      if (relays) p.relay = true;
    }
  };
  walk(n.Bootstrap, false);
  walk(n.Relays, true);
  if (!found) return Fail(ErrAbsent);
  // Replaces whatever the entries gave: behind Tor the node listens on the one local endpoint,
  // while the announced addresses stay as published.
  if (n.Transport == sharedprofile::kTorRelay) p.listen = {std::string(kTorRelayListen)};
  return p;
}

libp2p::relay::Resources Resources(std::string_view transport, std::string_view chain) {
  libp2p::relay::Resources r;
  if (transport == sharedprofile::kTorRelay) {
    r.limit = {86400, 8ull << 30};
    r.max_reservations = 16;
    r.max_circuits = labChain(chain) ? 16 : 4;
    r.max_reservations_per_ip = labChain(chain) ? 16 : 8;
  } else {
    // The limit is seconds and bytes per circuit: 30 minutes and 512 MiB here, 24 hours and 8 GiB
    // above. The per-IP limit is not set in this branch and keeps the default of the Resources
    // type.
    r.limit = {1800, 512ull << 20};
    r.max_reservations = 64;
    r.max_circuits = 4;
  }
  r.reservation_ttl = std::chrono::seconds(3600);
  r.buffer_size = 2048;
  r.max_reservations_per_peer = 1;
  r.max_reservations_per_asn = 32;
  return r;
}

base::Task<void> Relay::Stop() {
  // The flag is set before the first suspension, so a second call returns at once even while the
  // first is still closing the node.
  if (std::exchange(stopped_, true)) co_return;
  if (service_) service_->Close();
  if (node_) (void)co_await node_->Close();
}

base::Task<Result<std::unique_ptr<Relay>>> Start(base::Context ctx, std::string folder,
                                                 Bytes profile) {
  sharedprofile::Network n;
  if (auto st = sharedprofile::Parse(profile, n); !st) co_return Fail(st.error());
  if (n.Transport != sharedprofile::kInternet && n.Transport != sharedprofile::kTorRelay)
    co_return Fail(ErrNotInternet);

  // File access runs on the blocking pool to keep it off the event loop. The lambda may refer to
  // folder because the coroutine frame holds it until the await ends.
  auto seed = co_await base::RunOn(base::BlockingPool(), [&] { return Identity(folder, false); });
  if (!seed) co_return Fail(seed.error());
  crypto::CleanseOnExit wipe{*seed};
  auto id = PeerID(*seed);
  if (!id) co_return Fail(id.error());
  auto p = plan(n, id->ToString());
  if (!p) co_return Fail(p.error());

  std::shared_ptr<peercontact::Book> book;
  if (n.Transport == sharedprofile::kTorRelay && labChain(n.Ledger.ChainID)) {
    auto opened = peercontact::Book::Open("", n.GenesisID);
    if (!opened) co_return Fail(opened.error());
    book = std::move(*opened);
  }

  p2p::NodeConfig cfg;
  cfg.Book = std::move(book);
  cfg.Listen = p->listen;
  cfg.Announce = p->announce;
  cfg.Bootstrap = n.Bootstrap;
  // A server must come up while the other servers of its profile are down
  // (two relays starting cold would otherwise wait on each other for ever).
  cfg.BackgroundBootstrap = true;
  cfg.Identity = *seed;
  cfg.NetworkName = n.Ledger.ChainID;
  cfg.GenesisHash = n.GenesisID;
  cfg.AllowPrivate = cfg.LoopbackOnly = n.Transport == sharedprofile::kTorRelay;
  auto node = co_await p2p::Node::New(ctx, std::move(cfg));
  if (!node) co_return Fail(node.error());

  auto r = std::unique_ptr<Relay>(new Relay());
  r->node_ = std::move(*node);
  if (p->relay) {
    libp2p::relay::ServiceOptions opts;
    opts.resources = Resources(n.Transport, n.Ledger.ChainID);
    for (const auto& a : p->announce) {
      auto addr = libp2p::Multiaddr::Parse(a);
      if (addr) opts.addrs.push_back(std::move(*addr));
    }
    r->service_ = libp2p::relay::Service::Start(r->node_->Host(), std::move(opts));
    if (!r->service_) {
      // The node is already running, so it has to be closed before the error is returned.
      co_await r->Stop();
      co_return Fail(base::Error("circuit relay service did not start"));
    }
  }
  co_return r;
}

}  // namespace ekv::relayhost
