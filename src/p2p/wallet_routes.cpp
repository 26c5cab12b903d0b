/*
 * Keeps a table from peer to the loopback address of its onion bridge, and lets the node dial,
 * recognise, renew and forget these bridges. ConnectOnionBridge records the route and then dials
 * it; later questions compare open connections with the table by peer and exact address. A route
 * ends after kLifetime unless a renewal finds an outbound connection on it. Expired entries stay
 * in the map until a later record or forget removes them, so readers compare until with the time
 * themselves.
 */
#include "p2p/wallet_routes.hpp"

#include <mutex>

#include "p2p/node.hpp"

namespace ekv::p2p {

namespace {

using Clock = std::chrono::system_clock;
using libp2p::Multiaddr;
using libp2p::Proto;

const char* const kBridgeReason = "authenticated wallet onion";

// "127.0.0.1:PORT" with PORT a decimal number from 1 to 65535.
std::optional<uint16_t> loopbackPort(std::string_view text) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!text.starts_with(kHost)) return std::nullopt;
  std::string_view digits = text.substr(kHost.size());
  // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
  // check. Leading zeros pass: "04001" gives 4001.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<uint16_t> walletLoopback(const Multiaddr& a) {
  const auto& parts = a.Components();
  // Exactly two components, so a longer address such as one ending in /ws or /p2p/ID is no match.
  if (parts.size() != 2 || parts[0].code != Proto::kIp4 || parts[1].code != Proto::kTcp)
    return std::nullopt;
  const auto& ip = parts[0].value;
  const auto& port = parts[1].value;
  if (ip.size() != 4 || ip[0] != 127 || ip[1] != 0 || ip[2] != 0 || ip[3] != 1) return std::nullopt;
  if (port.size() != 2) return std::nullopt;
  // The port is stored high byte first: 0x0F, 0xA1 gives 15 * 256 + 161 = 4001.
  const uint16_t p = static_cast<uint16_t>((port[0] << 8) | port[1]);
  if (p == 0) return std::nullopt;
  return p;
}

bool walletRoutes::isWalletIngress(const libp2p::ConnAddrs& c) const {
  return participant_ && walletLoopback(c.local) && walletLoopback(c.remote);
}

bool walletRoutes::isWalletBridge(const PeerId& peer, const Multiaddr& a, SystemTime now) const {
  if (!participant_) return false;
  std::shared_lock lock(mu_);
  auto it = bridges_.find(peer);
  // The comparison is strict, so a route is already dead at the instant until names.
  return it != bridges_.end() && it->second.until > now && it->second.address == a;
}

bool walletRoutes::isWalletBridge(const PeerId& peer, const Multiaddr& a) const {
  return isWalletBridge(peer, a, now());
}

bool walletRoutes::liveRoute(const Multiaddr& a) const {
  if (!participant_) return false;
  const SystemTime at = now();
  std::shared_lock lock(mu_);
  for (const auto& [peer, route] : bridges_)
    if (route.until > at && route.address == a) return true;
  return false;
}

bool walletRoutes::overlapsRelay(const Multiaddr& a) const {
  return std::find(relays_.begin(), relays_.end(), a) != relays_.end();
}

Status walletRoutes::record(const PeerId& peer, const Multiaddr& a, SystemTime now) {
  std::unique_lock lock(mu_);
  // Expired routes are dropped before the count, so they take no room from a new peer. A peer
  // already in the table skips the limit, since its entry is replaced and the map does not grow.
  std::erase_if(bridges_, [&](const auto& e) { return e.second.until <= now; });
  if (!bridges_.contains(peer) && bridges_.size() >= kMaxRoutes)
    return base::Fail("wallet meeting point cache is full");
  bridges_.insert_or_assign(peer, onionRoute{a, now + kLifetime});
  return base::Ok();
}

std::optional<Multiaddr> walletRoutes::forget(const PeerId& peer) {
  std::unique_lock lock(mu_);
  auto it = bridges_.find(peer);
  if (it == bridges_.end()) return std::nullopt;
  // Taken out before the erase, which destroys the entry.
  Multiaddr a = std::move(it->second.address);
  bridges_.erase(it);
  return a;
}

// Extends a route only while it is live and one of the outbound addresses equals it; an expired
// route has to be recorded again.
bool walletRoutes::renew(const PeerId& peer, const std::vector<Multiaddr>& outbound,
                         SystemTime now) {
  if (!participant_) return false;
  std::unique_lock lock(mu_);
  auto it = bridges_.find(peer);
  if (it == bridges_.end() || it->second.until <= now) return false;
  if (std::find(outbound.begin(), outbound.end(), it->second.address) == outbound.end())
    return false;
  // The maximum keeps a call with an earlier time from shortening the route: with until at 1100 s,
  // a renewal at 100 s would give 700 s, and 1100 s stays.
  it->second.until = std::max(it->second.until, now + kLifetime);
  return true;
}

size_t walletRoutes::size() const {
  std::shared_lock lock(mu_);
  return bridges_.size();
}

// ---- the node's side ----

bool Node::participantMode() const { return wallet_routes_ && wallet_routes_->participant(); }

Result<std::string> Node::ParticipantTarget() const {
  if (!participantMode()) return base::Fail("wallet meeting point is disabled");
  for (const auto& a : h_->ListenAddrs())
    if (auto port = walletLoopback(a))
      return std::string("127.0.0.1:").append(std::to_string(*port));
  return base::Fail("wallet meeting point has no local listener");
}

Task<Status> Node::ConnectOnionBridge(Context ctx, std::string peer, std::string local) {
  auto id = PeerId::Parse(peer);
  if (!id || !participantMode() || *id == h_->Id())
    co_return base::Fail("invalid wallet meeting point peer");
  auto port = loopbackPort(local);
  if (!port) co_return base::Fail("wallet meeting point requires a local onion bridge");
  // Built from the parsed number rather than the caller's text, so the table holds one form of
  // each address and the equality checks work.
  auto addr = Multiaddr::Parse(std::string("/ip4/127.0.0.1/tcp/").append(std::to_string(*port)));
  if (!addr) co_return base::Fail(addr.error());
  if (wallet_routes_->overlapsRelay(*addr))
    co_return base::Fail("wallet meeting point overlaps a configured relay");
  // The route goes in before the dial, so the new connection can be matched as soon as it exists.
  // A failed dial does not take it out again.
  EKV_CO_CHECK(wallet_routes_->record(*id, *addr, wallet_routes_->now()));
  // A wallet connection in either direction is enough, so a peer that has already dialled in is
  // not dialled back.
  if (HasWalletOnionConnection(peer)) co_return base::Ok();
  libp2p::Marks marks;
  marks.ForceDirect(kBridgeReason);
  // Noise proves the peer ID: a bridge that leads elsewhere fails here.
  std::vector<Multiaddr> only{*addr};
  auto c = co_await h_->Connect(*id, std::move(only), ctx, marks);
  if (!c) co_return base::Fail(c.error());
  co_return base::Ok();
}

bool Node::HasWalletOnionConnection(const std::string& peer) const {
  auto id = PeerId::Parse(peer);
  if (!id || !participantMode()) return false;
  for (const auto& c : h_->ConnsToPeer(*id)) {
    // An inbound connection comes from whatever port the local side picked, so it cannot be
    // matched to a route and is judged by its two loopback ends. An outbound one must go to the
    // address recorded for this very peer.
    if (c->Dir() == libp2p::Direction::kInbound
            ? wallet_routes_->isWalletIngress(c->Addrs())
            : wallet_routes_->isWalletBridge(*id, c->RemoteAddr()))
      return true;
  }
  return false;
}

void Node::ForgetOnionBridge(const std::string& peer) {
  auto id = PeerId::Parse(peer);
  if (!id || !wallet_routes_) return;
  // A lifetime of zero clears the address from the peer store, so a later dial does not reuse the
  // bridge.
  if (auto a = wallet_routes_->forget(*id)) h_->PeerStore().SetAddrs(*id, {*a}, libp2p::AddrTTL{0});
}

bool Node::renewWalletBridge(const std::string& peer, SystemTime now) {
  auto id = PeerId::Parse(peer);
  if (!id || !participantMode()) return false;
  std::vector<Multiaddr> outbound;
  // Inbound connections are left out: they do not show that the recorded bridge is in use.
  for (const auto& c : h_->ConnsToPeer(*id))
    if (c->Dir() == libp2p::Direction::kOutbound) outbound.push_back(c->RemoteAddr());
  return wallet_routes_->renew(*id, outbound, now);
}

}  // namespace ekv::p2p
