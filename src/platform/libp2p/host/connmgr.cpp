/*
 * Counts protection tags per peer and, from a caller's snapshot of connections, picks by index the
 * ones to close. It closes nothing itself: TrimDue says whether an automatic pass may run, and
 * SelectToTrim does the picking. The mutex guards the tags and the time of the last trim, not the
 * snapshot.
 */
#include "platform/libp2p/host/connmgr.hpp"

#include <algorithm>

namespace ekv::libp2p {

void ConnManager::Protect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  protected_[peer].insert(tag);
}

bool ConnManager::Unprotect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  // An empty set must go, since IsProtected with an empty tag takes the entry's mere presence as
  // protection.
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::IsProtected(const PeerId& peer, const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  return tag.empty() || it->second.count(tag) > 0;
}

std::vector<size_t> ConnManager::SelectToTrim(const std::vector<ConnInfo>& conns) const {
  if (conns.size() <= cfg_.high_water) return {};
  struct PeerConns {
    base::TimePoint first = base::TimePoint::max();
    size_t streams = 0;
    std::vector<size_t> idx;
  };
  std::map<PeerId, PeerConns> by_peer;
  for (size_t i = 0; i < conns.size(); ++i) {
    auto& p = by_peer[conns[i].peer];
    p.first = std::min(p.first, conns[i].opened);
    p.streams += conns[i].streams;
    p.idx.push_back(i);
  }
  auto now = clock_.Now();
  std::vector<const std::pair<const PeerId, PeerConns>*> candidates;
  for (const auto& entry : by_peer) {
    // IsProtected locks the mutex, which is not recursive, so this function must not hold it here.
    if (IsProtected(entry.first)) continue;
    if (now - entry.second.first < cfg_.grace) continue;
    // Open streams are work in progress: a transfer, a request being served.
    if (entry.second.streams > 0) continue;
    candidates.push_back(&entry);
  }
  // The newest go first, as long-lived peers have shown their worth.
  std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
    if (a->second.first != b->second.first) return a->second.first > b->second.first;
    return a->first < b->first;
  });
  std::vector<size_t> out;
  size_t open = conns.size();
  for (const auto* c : candidates) {
    if (open <= cfg_.low_water) break;
    out.insert(out.end(), c->second.idx.begin(), c->second.idx.end());
    // Whole peers go, so the count can land below the low mark: at 5 open with a mark of 4, a peer
    // with three connections leaves 2.
    open -= std::min(open, c->second.idx.size());
  }
  return out;
}

bool ConnManager::TrimDue(size_t open_conns) {
  if (open_conns <= cfg_.high_water) return false;
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  // The flag lets the first trim through whatever the clock reads.
  if (trimmed_ && now - last_trim_ < cfg_.silence) return false;
  trimmed_ = true;
  last_trim_ = now;
  return true;
}

}  // namespace ekv::libp2p
