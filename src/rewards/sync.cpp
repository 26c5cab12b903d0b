// Committee lease synchronisation: each member keeps its own copy of the
// leases, and copies from another only what the ledger's confirmed payment
// and the owner's signatures prove.
#include <algorithm>
#include <map>
#include <set>

#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {

namespace {

constexpr size_t kMaxPeerIDBytes = 128;

}  // namespace

// Builds a lease entry from another member's evidence without touching the engine. The confirmed
// payment vouches for the initial lease, and the initial lease in turn limits what a signed
// revision may change, which is mainly the hosts of the pieces.
base::Result<LeaseEntry> recoverEntry(const std::string& lease_id,
                                      const std::optional<ledger::Transaction>& payment,
                                      const LeaseEvidence& evidence, const ledger::Config& cfg) {
  if (!payment || !evidence.Initial) return base::Fail(ErrMissingPayment);
  const Lease& initial = *evidence.Initial;
  const std::string owner = initial.Owner();
  // The signature alone is not enough: the payment must come from the same owner, on matching
  // terms and with the same host weights. Only revision 0 can be the lease that was paid for.
  if (!initial.Verify(cfg) ||
      !matchesStorageTerms(*payment, cfg, initial.LogicalBytes, initial.UntilDeleted) ||
      initial.Revision != 0 || initial.ID != lease_id || owner != payment->Sender() ||
      initial.Weights() != payment->Hosts || initial.AutoRepair) {
    return base::Fail(ErrInitialLeasePayment);
  }
  LeaseEntry e;
  // Without a revision, CommitteeInitialLease stays unset, which is how Engine::LeaseEvidence
  // later tells an unrevised lease from a revised one.
  if (!evidence.Current) {
    e.Current = initial;
    e.RepairHistory = mergedLocations({&evidence.History});
    return e;
  }
  const Lease& current = *evidence.Current;
  if (!initial.SpreadRoute.empty() || !current.Verify(cfg) || current.ID != lease_id ||
      current.Revision == 0 || current.Owner() != owner || current.AutoRepair ||
      current.StandbyPeers != initial.StandbyPeers || current.StartSlot != initial.StartSlot ||
      current.EndSlot != initial.EndSlot || current.LogicalBytes != initial.LogicalBytes) {
    return base::Fail(ErrRecoveryRevision);
  }
  // The pointers refer into the evidence, which outlives this map.
  std::map<std::string, const Assignment*> content;
  for (const Assignment& a : initial.Assignments) content.emplace(a.Hash, &a);
  std::set<std::string> hashes;
  for (const Assignment& a : current.Assignments) {
    auto it = content.find(a.Hash);
    if (it == content.end() || it->second->Size != a.Size || it->second->Root != a.Root ||
        a.Address == owner) {
      return base::Fail(ErrRecoveryContent);
    }
    hashes.insert(a.Hash);
  }
  // Every hash in the set was found in the initial lease, so equal counts mean equal sets. If the
  // initial lease has A and B and the revision lists A twice, the counts are 1 and 2 and it is
  // refused.
  if (hashes.size() != content.size()) return base::Fail(ErrMissingShard);
  e.CommitteeInitialLease = initial;
  e.Current = current;
  // A revision can move a piece to another host, so the first hosts are added to the history or
  // they would be forgotten.
  e.RepairHistory = mergedLocations({&evidence.History, &initial.Assignments});
  return e;
}

// Returns one page of heads with IDs above the given one. A caller gets the next page by passing
// the last ID it received.
std::vector<LeaseHead> Engine::LeaseHeads(const std::string& after) {
  std::lock_guard lock(mu_);
  if (communityChain(cfg_.ledger->Config().ChainID)) {
    return custodyHeadsLocked(after, kMaxLeaseHeads);
  }
  std::vector<LeaseHead> heads;
  for (const LeaseEntry& e : state_.Leases) {
    const Lease& l = e.Current;
    if (l.ID <= after) continue;
    // A lease still waiting for its first payment is not the committee's yet.
    if (!e.Reservation || cfg_.ledger->StoragePaid(l.ID)) {
      heads.push_back({"", false, l.ID, l.Revision, false});
    }
  }
  for (const auto& [id, r] : state_.Retired) {
    if (id > after && r.Revocation) heads.push_back({"", false, id, 0, true});
  }
  // Sorting must come before the cut. Otherwise the page could drop a low ID that a caller
  // continuing from the last one never sees.
  std::sort(heads.begin(), heads.end(),
            [](const LeaseHead& a, const LeaseHead& b) { return a.ID < b.ID; });
  if (heads.size() > kMaxLeaseHeads) heads.resize(kMaxLeaseHeads);
  return heads;
}

bool Engine::NeedsLease(const LeaseHead& head) {
  std::lock_guard lock(mu_);
  if (communityChain(cfg_.ledger->Config().ChainID)) return needsCustodyLocked(head);
  if (!validHash(head.ID)) return false;
  // A lease retired here is wanted again only to learn of a revocation not yet recorded.
  if (auto it = state_.Retired.find(head.ID); it != state_.Retired.end()) {
    return head.Revoked && !it->second.Revoked;
  }
  if (const LeaseEntry* e = find(head.ID)) {
    // With revision 1 held, a head at 2 is wanted and a head at 1 is not, unless it is revoked or
    // the held lease still has its reservation.
    return head.Revoked || e->Reservation || e->Current.Revision < head.Revision;
  }
  return true;
}

std::pair<LeaseEvidence, bool> Engine::LeaseEvidence(const std::string& lease_id) {
  std::lock_guard lock(mu_);
  if (communityChain(cfg_.ledger->Config().ChainID)) {
    auto ev = custodyEvidenceLocked(lease_id);
    if (!ev) return {{}, false};
    return {std::move(*ev), true};
  }
  // Inside the class this name means the method, so the type needs its namespace.
  rewards::LeaseEvidence ev;
  if (auto it = state_.Retired.find(lease_id);
      it != state_.Retired.end() && it->second.Revocation) {
    ev.Revocation = it->second.Revocation;
    ev.History = it->second.Locations;
    return {std::move(ev), true};
  }
  const LeaseEntry* e = find(lease_id);
  if (e == nullptr) return {{}, false};
  // Mirrors recoverEntry: Current is sent only for a revised lease, and otherwise Initial holds
  // the only version.
  ev.Initial = e->CommitteeInitialLease ? *e->CommitteeInitialLease : e->Current;
  if (e->CommitteeInitialLease) ev.Current = e->Current;
  ev.History = e->RepairHistory;
  for (const ledger::Transaction& tx : state_.Pending) {
    if (tx.Kind == ledger::kKindStoragePayment && tx.ContractID == lease_id) {
      ev.Pending = tx;
      break;
    }
  }
  return {std::move(ev), true};
}

std::optional<ledger::Transaction> Engine::confirmedPayment(const std::string& lease_id) const {
  // Searches from the newest block down. The unsigned height ends the loop at 0 without wrapping,
  // and a block that cannot be found ends the search with no payment, even if lower ones exist.
  for (uint64_t h = cfg_.ledger->Height(); h >= 1; --h) {
    auto [block, found] = cfg_.ledger->BlockAt(h);
    if (!found) return std::nullopt;
    for (ledger::Transaction& tx : block.Transactions) {
      if (tx.Kind == ledger::kKindStoragePayment && tx.ContractID == lease_id) {
        return std::move(tx);
      }
    }
  }
  return std::nullopt;
}

// The arguments are the state from before the change, copied by the caller. If the save fails they
// go back in, so memory does not run ahead of the file. Pointers into the lease list do not
// survive that.
base::Status Engine::saveOrRestore(std::vector<LeaseEntry> leases,
                                   std::map<std::string, RetiredStorage> retired,
                                   std::vector<ledger::Transaction> pending) {
  auto saved = save();
  if (!saved) {
    state_.Leases = std::move(leases);
    state_.Retired = std::move(retired);
    state_.Pending = std::move(pending);
  }
  return saved;
}

base::Status Engine::RecoverConfirmedLease(const std::string& lease_id,
                                           const rewards::LeaseEvidence& evidence) {
  std::lock_guard lock(mu_);
  const ledger::Config profile = cfg_.ledger->Config();
  if (communityChain(profile.ChainID) || !profile.IsCommittee() || !validHash(lease_id) ||
      evidence.History.size() > kMaxCustodyRecords) {
    return base::Fail(ErrLeaseEvidence);
  }
  for (const Assignment& a : evidence.History) {
    if (!validHash(a.Hash) || a.PeerID.empty() || a.PeerID.size() > kMaxPeerIDBytes) {
      return base::Fail(ErrCustodyHistory);
    }
  }
  auto retired = state_.Retired.find(lease_id);
  // A recorded revocation is final, so any further evidence is accepted without effect.
  if (retired != state_.Retired.end() && retired->second.Revoked) return base::Ok();
  const LeaseEntry* live = find(lease_id);
  const std::optional<ledger::Transaction> payment = confirmedPayment(lease_id);
  // These copies must be taken before the first change below, since saveOrRestore returns to them.
  std::vector<LeaseEntry> leases = state_.Leases;
  std::map<std::string, RetiredStorage> records = state_.Retired;
  std::vector<ledger::Transaction> pending = state_.Pending;

  // A revocation needs no payment, only an owner whose signature can be checked. The payment's
  // sender comes first, then the live lease, then the retired record; with none of them it is
  // refused.
  if (evidence.Revocation) {
    std::string owner;
    if (payment) {
      owner = payment->Sender();
    } else if (live != nullptr) {
      owner = live->Current.Owner();
    } else if (retired != state_.Retired.end()) {
      owner = retired->second.Owner;
    }
    if (owner.empty() || !evidence.Revocation->Verify(profile, lease_id, owner)) {
      return base::Fail(ErrRevocationOwnerUnknown);
    }
    if (live != nullptr) {
      // The copy is needed because erasing from the list leaves the live pointer dangling.
      const LeaseEntry entry = *live;
      archiveLease(entry, profile);
      std::erase_if(state_.Leases, [&](const LeaseEntry& e) { return e.Current.ID == lease_id; });
    }
    // Creates the record if this member never had the lease, so the revocation is remembered in
    // that case too.
    RetiredStorage& r = state_.Retired[lease_id];
    r.Owner = owner;
    r.Revoked = true;
    r.Revocation = evidence.Revocation;
    r.Locations = mergedLocations({&r.Locations, &evidence.History});
    std::erase_if(state_.Pending, [&](const ledger::Transaction& tx) {
      return tx.Kind == ledger::kKindStoragePayment && tx.ContractID == lease_id;
    });
    return saveOrRestore(std::move(leases), std::move(records), std::move(pending));
  }

  LeaseEntry candidate = EKV_TRY(recoverEntry(lease_id, payment, evidence, profile));
  // Revoked records have returned above. A lease that merely retired is not brought back to life,
  // though its evidence had to pass first.
  if (retired != state_.Retired.end()) return base::Ok();
  // Stricter than certified recovery on purpose: a lease in its last slot
  // takes no new writes here.
  if (currentSlot() >= candidate.Current.EndSlot) return base::Fail(ErrExpiredRecovery);
  // Counted now because the candidate is moved away further down.
  const size_t adding = candidate.Current.Assignments.size();
  if (live == nullptr) {
    if (state_.Leases.size() >= kMaxLeases) return base::Fail(ErrLeaseCount);
    if (effectiveTotal() + adding > kMaxEffectiveAssignments) {
      return base::Fail(ErrRecoveryWorkload);
    }
    state_.Leases.push_back(std::move(candidate));
    return saveOrRestore(std::move(leases), std::move(records), std::move(pending));
  }
  const Lease& held = live->Current;
  // An older revision changes nothing. At the same revision, an equal signature means the same
  // lease, and a different one is a conflict that is not settled here.
  if (candidate.Current.Revision < held.Revision) return base::Ok();
  if (candidate.Current.Revision == held.Revision) {
    if (candidate.Current.Signature == held.Signature) return base::Ok();
    return base::Fail(ErrConflictingRevisions);
  }
  // The hosts of the revision being replaced may still have copies, so they join the history
  // before that revision is overwritten.
  candidate.RepairHistory = mergedLocations(
      {&candidate.RepairHistory.List(), &live->RepairHistory.List(), &held.Assignments});
  // The held lease's share comes off first: a total of 100 with 4 held and 6 arriving is checked
  // as 102, not 106.
  if (effectiveTotal() - live->Effective().size() + adding > kMaxEffectiveAssignments) {
    return base::Fail(ErrRecoveryWorkload);
  }
  *find(lease_id) = std::move(candidate);
  return saveOrRestore(std::move(leases), std::move(records), std::move(pending));
}

}  // namespace ekv::rewards
