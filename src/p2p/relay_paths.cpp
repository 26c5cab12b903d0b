#include "p2p/relay_paths.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <mutex>

#include "p2p/node.hpp"

namespace ekv::p2p {

namespace {

constexpr std::string_view kCircuit = "/p2p-circuit";
constexpr auto kRenewBefore = std::chrono::seconds(300);

}  // namespace

Result<std::shared_ptr<relayPaths>> relayPaths::make(const NodeConfig& cfg,
                                                     const base::Clock* clock) {
  if (!cfg.RelayOnly) return std::shared_ptr<relayPaths>();
  // A Tor mesh participant meets its peers through onion services and needs no relay.
  const bool relayless_participant =
      cfg.Participant && cfg.AllowPrivate && cfg.Bootstrap.empty() && cfg.Book;
  if (!cfg.Announce.empty() || cfg.LanOnly || (cfg.Relays.empty() && !relayless_participant))
    return base::Fail("relay-only mode requires configured relays and no direct announcement");

  std::shared_ptr<relayPaths> p(new relayPaths(cfg.Participant, clock));
  auto add = [&](const std::string& text, bool relay) -> Status {
    auto parsed = EKV_TRY(parseAddress(text, cfg.AllowPrivate));
    for (const auto& t : parsed.addrs) {
      if (t.Components().size() != 2)
        return base::Fail("relay endpoints must be direct IP/TCP addresses");
      p->direct_[t.ToString()].insert(parsed.id);
    }
    if (!relay) return base::Ok();
    for (const auto& t : parsed.addrs) p->wallet_.addRelay(t);
    auto& r = p->relays_.try_emplace(parsed.id, relayIdentity{parsed.id, {}}).first->second;
    r.addrs.insert(r.addrs.end(), parsed.addrs.begin(), parsed.addrs.end());
    p->circuits_.insert_or_assign(text + std::string(kCircuit), parsed.id);
    return base::Ok();
  };
  for (const auto& text : cfg.Bootstrap) EKV_CHECK(add(text, false));
  for (const auto& text : cfg.Relays) EKV_CHECK(add(text, true));
  return p;
}

std::vector<Multiaddr> relayPaths::addresses() const {
  const auto now = clock_->Now();
  std::shared_lock lock(mu);
  std::vector<Multiaddr> out;
  for (const auto& [text, relay] : circuits_) {
    auto it = reserved_.find(relay);
    if (it == reserved_.end() || it->second <= now) continue;
    if (auto m = Multiaddr::Parse(text)) out.push_back(std::move(*m));
  }
  return out;
}

bool relayPaths::isCircuit(const Multiaddr& a) const {
  const std::string text = a.ToString();
  const auto cut = text.find(kCircuit);
  if (cut == std::string::npos) return false;
  if (!circuits_.contains(text.substr(0, cut + kCircuit.size()))) return false;
  std::string_view rest = std::string_view(text).substr(cut + kCircuit.size());
  if (rest.empty()) return true;
  constexpr std::string_view kPeer = "/p2p/";
  if (!rest.starts_with(kPeer)) return false;
  return bool(PeerId::Parse(rest.substr(kPeer.size())));
}

bool relayPaths::isAdvertisedRoute(const PeerId& peer, const Multiaddr& a) const {
  auto it = direct_.find(a.ToString());
  if (it != direct_.end() && it->second.contains(peer)) return true;
  return isCircuit(a);
}

bool relayPaths::InterceptAddrDial(const PeerId& peer, const Multiaddr& a) {
  return isAdvertisedRoute(peer, a) || isWalletBridge(peer, a);
}

bool relayPaths::InterceptAccept(const libp2p::ConnAddrs& c) {
  return isCircuit(c.remote) || isWalletIngress(c);
}

bool relayPaths::secured(libp2p::Direction dir, const PeerId& peer,
                         const libp2p::ConnAddrs& c) const {
  if (isCircuit(c.remote)) return true;
  if (dir == libp2p::Direction::kInbound) return isWalletIngress(c);
  auto it = direct_.find(c.remote.ToString());
  if (it != direct_.end() && it->second.contains(peer)) return true;
  return isWalletBridge(peer, c.remote);
}

bool relayPaths::InterceptSecured(libp2p::Direction dir, const PeerId& peer,
                                  const libp2p::ConnAddrs& c) {
  return secured(dir, peer, c);
}

bool relayPaths::InterceptUpgraded(const libp2p::Connection& c) {
  return secured(c.Dir(), c.RemotePeer(), c.Addrs());
}

bool relayPaths::renewalDue(const PeerId& relay,
                            const std::vector<std::shared_ptr<libp2p::Connection>>& conns) const {
  base::TimePoint expiry{};
  std::shared_ptr<libp2p::Connection> on;
  {
    std::shared_lock lock(mu);
    if (auto it = reserved_.find(relay); it != reserved_.end()) expiry = it->second;
    if (auto it = connections_.find(relay); it != connections_.end()) on = it->second.lock();
  }
  const bool same = on && std::find(conns.begin(), conns.end(), on) != conns.end();
  return !(same && expiry - clock_->Now() > kRenewBefore);
}

void relayPaths::recordReservation(const PeerId& relay, std::optional<base::TimePoint> expiry,
                                   const std::vector<std::shared_ptr<libp2p::Connection>>& conns) {
  std::unique_lock lock(mu);
  if (!expiry || conns.empty()) {
    reserved_.erase(relay);
    connections_.erase(relay);
    return;
  }
  reserved_[relay] = *expiry;
  connections_[relay] = conns.front();
}

}  // namespace ekv::p2p

// ---- the reservation keeper ----

namespace ekv::p2p {

namespace {
constexpr auto kReservationTick = std::chrono::seconds(10);
constexpr auto kReservationRequest = std::chrono::seconds(30);
}  // namespace

Task<void> Node::maintainReservation(std::shared_ptr<Node> self, relayIdentity relay) {
  Context ctx = self->Ctx();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    co_await self->renewReservation(relay);
    next += kReservationTick;
    tick.expires_at(next);
    co_await base::FirstOf(tick.async_wait(base::kAsTuple),
                           base::AsyncWaitDone(ctx, base::kAsTuple));
  }
}

Task<void> Node::renewReservation(relayIdentity relay) {
  if (!relay_paths_ || !relay_client_) co_return;
  if (!relay_paths_->renewalDue(relay.id, h_->ConnsToPeer(relay.id))) co_return;
  auto made = co_await relay_client_->Reserve(relay.id, relay.addrs,
                                              Ctx().WithTimeout(kReservationRequest));
  std::optional<base::TimePoint> expiry;
  if (made) expiry = made->expire;
  relay_paths_->recordReservation(relay.id, expiry, h_->ConnsToPeer(relay.id));
  // Trimming must never close the connection a reservation lives on.
  if (made)
    if (auto* cm = h_->ConnMgr()) cm->Protect(relay.id, kRelayProtectTag);
}

}  // namespace ekv::p2p
