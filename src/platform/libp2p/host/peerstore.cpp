/*
 * Keeps each peer's addresses with an expiry time and the lifetime they were given. Methods that
 * take a lifetime first drop the peer's expired entries and leave no empty list behind, while the
 * const readers skip expired entries without erasing them. The stored lifetime also serves as a
 * tag, by which UpdateAddrs finds the entries to change.
 */
#include "platform/libp2p/host/peerstore.hpp"

#include <algorithm>

namespace ekv::libp2p {

base::TimePoint Peerstore::expiry(AddrTTL ttl) const {
  auto now = clock_.Now();
  auto room = std::chrono::duration_cast<AddrTTL>(base::TimePoint::max() - now);
  // Lifetimes near the maximum, such as kPermanentAddrTTL, would overflow now + ttl, so they end
  // at the largest time point instead.
  if (ttl >= room) return base::TimePoint::max();
  return now + std::chrono::duration_cast<base::TimePoint::duration>(ttl);
}

// Needs mu_ held. It may erase the peer's map entry, so callers run it before taking a reference
// to the list.
void Peerstore::dropExpired(const PeerId& peer) {
  auto it = addrs_.find(peer);
  if (it == addrs_.end()) return;
  auto now = clock_.Now();
  std::erase_if(it->second, [now](const Entry& e) { return e.expires <= now; });
  if (it->second.empty()) addrs_.erase(it);
}

void Peerstore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, AddrTTL ttl) {
  if (ttl <= AddrTTL::zero()) return;
  std::lock_guard lock(mu_);
  dropExpired(peer);
  auto& known = addrs_[peer];
  auto until = expiry(ttl);
  for (const auto& a : addrs) {
    // Compared and stored without the trailing peer, so both spellings of an address share one
    // entry.
    Multiaddr t = a.WithoutTrailingPeer();
    auto it = std::find_if(known.begin(), known.end(), [&](const Entry& e) { return e.addr == t; });
    if (it == known.end()) {
      known.push_back({t, until, ttl});
    } else if (until > it->expires) {
      it->expires = until;
      it->ttl = ttl;
    }
  }
  if (known.empty()) addrs_.erase(peer);
}

void Peerstore::SetAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, AddrTTL ttl) {
  std::lock_guard lock(mu_);
  dropExpired(peer);
  auto& known = addrs_[peer];
  auto until = expiry(ttl);
  for (const auto& a : addrs) {
    Multiaddr t = a.WithoutTrailingPeer();
    auto it = std::find_if(known.begin(), known.end(), [&](const Entry& e) { return e.addr == t; });
    if (ttl <= AddrTTL::zero()) {
      if (it != known.end()) known.erase(it);
    } else if (it == known.end()) {
      known.push_back({t, until, ttl});
    } else {
      it->expires = until;
      it->ttl = ttl;
    }
  }
  if (known.empty()) addrs_.erase(peer);
}

void Peerstore::UpdateAddrs(const PeerId& peer, AddrTTL old_ttl, AddrTTL new_ttl) {
  std::lock_guard lock(mu_);
  dropExpired(peer);
  auto it = addrs_.find(peer);
  if (it == addrs_.end()) return;
  auto until = expiry(new_ttl);
  for (auto& e : it->second) {
    // Matched by the stored lifetime, since permanent and connected entries can both expire at the
    // largest time point.
    if (e.ttl != old_ttl) continue;
    e.ttl = new_ttl;
    // The smallest time point counts as expired, so the dropExpired below removes the entry.
    e.expires = new_ttl <= AddrTTL::zero() ? base::TimePoint::min() : until;
  }
  dropExpired(peer);
}

void Peerstore::ClearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  addrs_.erase(peer);
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = addrs_.find(peer);
  if (it == addrs_.end()) return out;
  auto now = clock_.Now();
  for (const auto& e : it->second)
    if (e.expires > now) out.push_back(e.addr);
  return out;
}

std::vector<PeerId> Peerstore::PeersWithAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  auto now = clock_.Now();
  for (const auto& [p, v] : addrs_)
    if (std::any_of(v.begin(), v.end(), [now](const Entry& e) { return e.expires > now; }))
      out.push_back(p);
  return out;
}

}  // namespace ekv::libp2p
