// Delegated repair: the validator moves or adds copies of leases whose owners
// asked it to, one write at a time, and keeps the placement beside the
// owner's signed lease.
#include <algorithm>
#include <map>
#include <set>

#include "rewards/engine.hpp"
#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards {

// Each added record carries only the hash and the peer; root, size and wallet stay at their
// defaults, because custody is about who may hold which bytes. mergedLocations then joins the old
// and new records into one list.
std::vector<Assignment> withCustody(const std::vector<Assignment>& history, const std::string& peer,
                                    const std::vector<std::string>& hashes) {
  std::vector<Assignment> added;
  added.reserve(hashes.size());
  for (const std::string& h : hashes) {
    Assignment a;
    a.Hash = h;
    a.PeerID = peer;
    added.push_back(std::move(a));
  }
  return mergedLocations({&history, &added});
}

// Matches on peer and hash alone, as records made by withCustody have no other field to compare.
bool holdsCustody(const std::vector<Assignment>& records, const std::string& peer,
                  const std::string& hash) {
  return std::any_of(records.begin(), records.end(),
                     [&](const Assignment& a) { return a.PeerID == peer && a.Hash == hash; });
}

// A placement may change who stores each piece but not what is stored: hash, root and size must
// match the signed assignments, and no copy may pay the owner.
base::Status validateRepaired(const std::vector<Assignment>& repaired, const Lease& l) {
  if (!l.AutoRepair) return base::Fail(ErrNotDelegated);
  std::map<std::string, const Assignment*> content;
  for (const Assignment& a : l.Assignments) content.emplace(a.Hash, &a);
  const std::string owner = l.Owner();
  // The two maps hold peers and wallets to a one-to-one pairing. If peer P is paid at wallet X for
  // one piece and at Y for another, the first map refuses it; if P and Q both name X, the second
  // does.
  std::map<std::string, std::string> wallet_of, peer_of;
  std::set<std::string> covered;
  for (const Assignment& a : repaired) {
    auto it = content.find(a.Hash);
    if (it == content.end() || it->second->Root != a.Root || it->second->Size != a.Size ||
        a.Address == owner) {
      return base::Fail(ErrRepairOwnerShard);
    }
    auto [w, new_peer] = wallet_of.emplace(a.PeerID, a.Address);
    if (!new_peer && w->second != a.Address) return base::Fail(ErrConflictingPeerWallet);
    auto [p, new_wallet] = peer_of.emplace(a.Address, a.PeerID);
    if (!new_wallet && p->second != a.PeerID) return base::Fail(ErrSharedPayoutWallet);
    covered.insert(a.Hash);
  }
  // Each hash in covered was found in content above, so equal sizes prove that no signed piece was
  // left out.
  if (covered.size() != content.size()) return base::Fail(ErrRepairDropsContent);
  // The placement rules run on a copy of the lease, which leaves the owner's signed assignments
  // untouched.
  Lease placed = l;
  placed.Assignments = repaired;
  return verifyPlacements(placed);
}

base::Status Lease::ValidateRepairLocations(const std::vector<Assignment>& repaired) const {
  return validateRepaired(repaired, *this);
}

// Lists nothing once the engine has latched a fatal error. The term is half-open: a lease counts
// from StartSlot up to, but not including, EndSlot.
std::vector<RepairLease> Engine::RepairableLeases() {
  std::lock_guard lock(mu_);
  std::vector<RepairLease> out;
  if (fatal_) return out;
  const uint64_t s = currentSlot();
  for (const LeaseEntry& e : state_.Leases) {
    const Lease& l = e.Current;
    if (e.TrustedBootstrap || !l.AutoRepair || s < l.StartSlot || s >= l.EndSlot ||
        !cfg_.ledger->StoragePaid(l.ID)) {
      continue;
    }
    out.push_back({l.ID, l.Owner(), e.Effective()});
  }
  return out;
}

// Works out the new placement without changing any state. It takes no lock itself, so callers must
// hold mu_; BeginRepair uses it to vet a write and FinishRepair to vet it again at commit.
base::Result<Engine::RepairChange> Engine::repairChange(const std::string& lease_id,
                                                        const std::string& replace,
                                                        const Assignment& to) {
  if (fatal_) return base::Fail(*fatal_);
  const size_t workload = effectiveTotal();
  LeaseEntry* e = find(lease_id);
  if (e == nullptr) return base::Fail(ErrUnknownRepairContract);
  const Lease& l = e->Current;
  if (e->TrustedBootstrap || !l.AutoRepair || currentSlot() >= l.EndSlot ||
      !cfg_.ledger->StoragePaidBy(l.ID, l.Owner())) {
    return base::Fail(ErrRepairNotLive);
  }
  std::vector<Assignment> placement = e->Effective();
  if (replace.empty()) {
    // Only an added copy is held to the limit, since a replacement leaves the total as it was.
    if (workload >= kMaxEffectiveAssignments) return base::Fail(ErrRepairWorkload);
    placement.push_back(to);
  } else {
    auto it = std::find_if(placement.begin(), placement.end(), [&](const Assignment& a) {
      return a.Hash == to.Hash && a.PeerID == replace;
    });
    if (it == placement.end() || replace == to.PeerID) return base::Fail(ErrRepairReplacement);
    *it = to;
  }
  EKV_CHECK(validateRepaired(placement, l));
  // The entry travels as an index into Leases, which holds only until that vector is reordered or
  // shrunk; both callers therefore prune before calling, not after.
  return RepairChange{size_t(e - state_.Leases.data()), std::move(placement)};
}

base::Result<RepairWrite> Engine::BeginRepair(const std::string& lease_id, const Assignment& to,
                                              const std::string& replace) {
  std::lock_guard lock(mu_);
  if (repair_grant_) return base::Fail(ErrRepairInProgress);
  pruneSettled();
  const RepairChange change = EKV_TRY(repairChange(lease_id, replace, to));
  LeaseEntry& e = state_.Leases[change.entry];
  // Recorded before the write: the target may keep a copy even if the write
  // is later reported failed, and purges must cover it.
  if (!holdsCustody(e.RepairHistory, to.PeerID, to.Hash)) {
    // The old history is kept so that a failed save can put it back. No grant exists yet at that
    // point, so the refused call leaves nothing to finish.
    CustodyHistory old = e.RepairHistory;
    e.RepairHistory = withCustody(old, to.PeerID, {to.Hash});
    auto saved = save();
    if (!saved) {
      state_.Leases[change.entry].RepairHistory = std::move(old);
      return base::Fail(std::move(saved).error());
    }
  }
  // The serial makes this grant differ from an earlier one with the same lease, target and
  // replaced peer, so a late finish of the old one cannot commit the new one.
  repair_grant_ = RepairWrite{lease_id, e.Current.EndSlot, to, replace, ++grant_serial_};
  return *repair_grant_;
}

base::Status Engine::FinishRepair(const RepairWrite& grant, bool ok) {
  std::lock_guard lock(mu_);
  if (!repair_grant_ || *repair_grant_ != grant) return base::Fail(ErrRepairGrantExpired);
  // The grant is released before anything can fail, so a refused commit or failed save never
  // blocks the next repair. With ok false the placement stays, and so does the custody record from
  // BeginRepair.
  repair_grant_.reset();
  if (!ok) return base::Ok();
  pruneSettled();
  // The lease may have changed while the copy was written.
  RepairChange change = EKV_TRY(repairChange(grant.LeaseID, grant.Replace, grant.To));
  LeaseEntry& e = state_.Leases[change.entry];
  std::vector<Assignment> old = std::move(e.Repaired);
  e.Repaired = std::move(change.placement);
  auto saved = save();
  if (!saved) {
    state_.Leases[change.entry].Repaired = std::move(old);
    return saved;
  }
  return base::Ok();
}

RepairScope::~RepairScope() {
  // Only a grant already gone can fail here, and then nothing is held.
  if (!finished_) (void)engine_.FinishRepair(grant_, false);
}

base::Status RepairScope::Finish(bool ok) {
  // Set before the call, so the destructor does not finish the grant a second time even when this
  // call fails.
  finished_ = true;
  return engine_.FinishRepair(grant_, ok);
}

// An unknown lease, another owner and a lease without delegated repair all give the same error, so
// the caller cannot tell which it was.
base::Result<std::vector<Assignment>> Engine::RepairLocations(const std::string& owner,
                                                              const std::string& lease_id) {
  std::lock_guard lock(mu_);
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID == lease_id && e.Current.AutoRepair && e.Current.Owner() == owner) {
      return e.Effective();
    }
  }
  return base::Fail(ErrRepairLocations);
}

}  // namespace ekv::rewards
