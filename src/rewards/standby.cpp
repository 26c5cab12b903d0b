// Standby copies: on the three-seat lab network a lease may name one
// committee member that keeps a copy of every piece beside the paid hosts.
#include <algorithm>
#include <utility>

#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {

std::vector<RepairLease> Engine::StandbyLeases(const std::string& peer, const std::string& wallet) {
  std::lock_guard lock(mu_);
  std::vector<RepairLease> out;
  if (fatal_ || !standbyNetwork(cfg_.ledger->Config()) || peer.empty()) return out;
  const uint64_t s = currentSlot();
  for (const LeaseEntry& e : state_.Leases) {
    const Lease& l = e.Current;
    if (standbyOf(e) != peer || s < l.StartSlot || s >= l.EndSlot) continue;
    const std::string owner = l.Owner();
    // A member never keeps the standby copy of its own files.
    if (owner == wallet) continue;
    RepairLease offer{l.ID, owner, {}};
    for (const Assignment& a : l.Assignments) {
      if (a.PeerID != peer) offer.Assignments.push_back(a);
    }
    if (!offer.Assignments.empty() && cfg_.ledger->StoragePaidBy(l.ID, owner)) {
      out.push_back(std::move(offer));
    }
  }
  return out;
}

base::Status Engine::AuthorizeStandby(const std::string& peer, const std::string& wallet,
                                      const std::string& lease_id, const std::string& hash,
                                      uint32_t size) {
  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  if (!standbyNetwork(cfg_.ledger->Config()) || peer.empty()) {
    return base::Fail(ErrStandbyUnavailable);
  }
  pruneSettled();
  const uint64_t s = currentSlot();
  LeaseEntry* entry = nullptr;
  for (LeaseEntry& e : state_.Leases) {
    const Lease& l = e.Current;
    if (l.ID == lease_id && standbyOf(e) == peer && l.Owner() != wallet && s >= l.StartSlot &&
        s < l.EndSlot) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return base::Fail(ErrStandbyRefused);
  const Lease& l = entry->Current;
  // Only a piece some other holder has can be copied from one.
  const bool listed = std::any_of(l.Assignments.begin(), l.Assignments.end(), [&](const auto& a) {
    return a.Hash == hash && a.Size == size && a.PeerID != peer;
  });
  if (!listed || !cfg_.ledger->StoragePaidBy(l.ID, l.Owner())) {
    return base::Fail(ErrStandbyRefused);
  }
  if (holdsCustody(entry->RepairHistory, peer, hash)) return base::Ok();
  // The first admitted piece records the standby for every piece at once.
  std::vector<std::string> hashes;
  hashes.reserve(l.Assignments.size());
  for (const Assignment& a : l.Assignments) hashes.push_back(a.Hash);
  std::vector<Assignment> history = withCustody(entry->RepairHistory, peer, hashes);
  if (history.size() > kMaxCustodyRecords) return base::Fail(ErrStandbyCustody);
  CustodyHistory old = std::exchange(entry->RepairHistory, std::move(history));
  auto saved = save();
  if (!saved) {
    find(lease_id)->RepairHistory = std::move(old);
    return saved;
  }
  return base::Ok();
}

}  // namespace ekv::rewards
