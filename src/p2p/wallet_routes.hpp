// Outbound wallet onion routes of a Tor mesh node: which peer each loopback
// onion bridge leads to, and the answers the relay gate needs about them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "p2p/advertisement.hpp"
#include "platform/base/clock.hpp"
#include "platform/libp2p/core/multiaddr.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "platform/libp2p/host/conn_info.hpp"

namespace ekv::p2p {

// The port of exactly "/ip4/127.0.0.1/tcp/PORT" with PORT not 0.
std::optional<uint16_t> walletLoopback(const libp2p::Multiaddr& a);

struct onionRoute {
  libp2p::Multiaddr address;
  SystemTime until;
};

// Part of the relay paths; without participant mode every question answers
// no.
class walletRoutes {
 public:
  static constexpr size_t kMaxRoutes = 32;
  static constexpr std::chrono::seconds kLifetime{600};

  explicit walletRoutes(bool participant, const base::Clock* clock = &base::SystemClock::Instance())
      : participant_(participant), clock_(clock) {}
  // A configured relay's transport address, which a bridge must never pose
  // as; only while the table is built.
  void addRelay(const libp2p::Multiaddr& a) { relays_.push_back(a); }

  bool participant() const { return participant_; }
  SystemTime now() const { return clock_->Now(); }
  // Both ends on the loopback listener side: what the local tor forwards.
  bool isWalletIngress(const libp2p::ConnAddrs& c) const;
  bool isWalletBridge(const libp2p::PeerId& peer, const libp2p::Multiaddr& a, SystemTime now) const;
  bool isWalletBridge(const libp2p::PeerId& peer, const libp2p::Multiaddr& a) const;
  bool overlapsRelay(const libp2p::Multiaddr& a) const;
  // Whether any peer's live route is a.
  bool liveRoute(const libp2p::Multiaddr& a) const;

  // Expired routes go first; a new peer finds no room once 32 remain.
  base::Status record(const libp2p::PeerId& peer, const libp2p::Multiaddr& a, SystemTime now);
  // The removed route's address.
  std::optional<libp2p::Multiaddr> forget(const libp2p::PeerId& peer);
  // outbound: the remote addresses of the open outbound connections to peer,
  // read before the lock is taken.
  bool renew(const libp2p::PeerId& peer, const std::vector<libp2p::Multiaddr>& outbound,
             SystemTime now);
  size_t size() const;

 private:
  const bool participant_;
  const base::Clock* clock_;
  std::vector<libp2p::Multiaddr> relays_;  // fixed once built
  mutable std::shared_mutex mu_;           // never held across a co_await
  std::map<libp2p::PeerId, onionRoute> bridges_;
};

}  // namespace ekv::p2p
