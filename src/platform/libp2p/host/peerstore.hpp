// Addresses of other peers, each kept until its time to live runs out.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/libp2p/core/multiaddr.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::libp2p {

using AddrTTL = std::chrono::nanoseconds;

// Lifetimes the host itself uses; callers may pass any other.
inline constexpr AddrTTL kPermanentAddrTTL = AddrTTL::max();
inline constexpr AddrTTL kConnectedAddrTTL = AddrTTL::max() - AddrTTL(1);
inline constexpr AddrTTL kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
inline constexpr AddrTTL kTempAddrTTL = std::chrono::minutes(2);

class Peerstore {
 public:
  explicit Peerstore(const base::Clock& clock = base::SystemClock::Instance()) : clock_(clock) {}

  // A known address keeps the later of its expiry and now + ttl, so a short
  // hint never cuts a long-lived address. ttl <= 0 adds nothing.
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, AddrTTL ttl);
  // Replaces the lifetime of each address; ttl <= 0 forgets it.
  void SetAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, AddrTTL ttl);
  // Gives every address of peer added with old_ttl the lifetime new_ttl from now.
  void UpdateAddrs(const PeerId& peer, AddrTTL old_ttl, AddrTTL new_ttl);
  void ClearAddrs(const PeerId& peer);
  // The unexpired addresses, in the order they were first added.
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;
  std::vector<PeerId> PeersWithAddrs() const;

 private:
  struct Entry {
    Multiaddr addr;
    base::TimePoint expires;
    AddrTTL ttl;
  };
  base::TimePoint expiry(AddrTTL ttl) const;
  void dropExpired(const PeerId& peer);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<PeerId, std::vector<Entry>> addrs_;
};

}  // namespace ekv::libp2p
