// Certified custody on community chains: every lease has one canonical
// evidence, summarised by a head whose digest hashes it, and the whole
// custody by one digest over all heads. Members compare these byte for
// byte, so the canonical forms and the hashed bytes must never drift.
#include <algorithm>
#include <set>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {

namespace {

constexpr std::string_view kLeaseDigestTag = "EKV/custody/lease/v1";
constexpr std::string_view kHandoffTag = "EKV/custody/handoff/v1";
constexpr size_t kMaxArchiveLocations = 32'768;

bool byPeerThenHash(const Assignment& a, const Assignment& b) {
  return std::tie(a.PeerID, a.Hash) < std::tie(b.PeerID, b.Hash);
}

// tag 0 id 0 JSON "\n", hashed as it goes.
std::string taggedDigest(std::string_view tag, std::string_view id, std::string_view json) {
  crypto::Sha256Stream h;
  const uint8_t zero = 0, newline = '\n';
  h.Update(base::AsBytes(tag));
  h.Update({&zero, 1});
  h.Update(base::AsBytes(id));
  h.Update({&zero, 1});
  h.Update(base::AsBytes(json));
  h.Update({&newline, 1});
  return encoding::HexEncode(h.Final());
}

}  // namespace

std::vector<Assignment> orderedLocations(const std::vector<Assignment>& list) {
  // A record is only its (peer, hash) pair, so sorting and dropping repeats
  // keeps exactly the first of each.
  std::vector<Assignment> out;
  out.reserve(list.size());
  for (const Assignment& a : list) out.push_back({a.Hash, "", 0, a.PeerID, "", std::nullopt});
  std::sort(out.begin(), out.end(), byPeerThenHash);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Assignment& a, const Assignment& b) {
                          return a.PeerID == b.PeerID && a.Hash == b.Hash;
                        }),
            out.end());
  return out;
}

bool sameLocations(const std::vector<Assignment>& a, const std::vector<Assignment>& b) {
  const std::vector<Assignment> x = orderedLocations(a), y = orderedLocations(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](auto& p, auto& q) {
           return p.PeerID == q.PeerID && p.Hash == q.Hash;
         });
}

LeaseEntry canonicalEntry(const LeaseEntry& e) {
  // Member by member, so the history is copied once, already canonical; a
  // new member of the entry must be added here too.
  LeaseEntry c;
  c.SpreadSeats = e.SpreadSeats;
  c.CommitteeInitialLease = e.CommitteeInitialLease;
  c.Current = e.Current;
  c.Repaired = e.Repaired;
  c.TrustedBootstrap = e.TrustedBootstrap;
  std::stable_sort(c.SpreadSeats.begin(), c.SpreadSeats.end(),
                   [](const SpreadSeat& a, const SpreadSeat& b) { return a.Bucket < b.Bucket; });
  c.RepairHistory = orderedLocations(e.RepairHistory);
  return c;
}

LeaseEvidence signedEvidence(const LeaseEntry& e) {
  LeaseEntry c = canonicalEntry(e);
  LeaseEvidence ev;
  ev.SpreadSeats = std::move(c.SpreadSeats);
  ev.History = std::move(c.RepairHistory);
  if (c.CommitteeInitialLease) {
    ev.Initial = std::move(c.CommitteeInitialLease);
    ev.Current = std::move(c.Current);
  } else {
    ev.Initial = std::move(c.Current);
  }
  return ev;
}

LeaseEvidence archiveEvidence(const RetiredStorage& r) {
  LeaseEvidence ev;
  ev.Retired = r;
  if (r.Evidence) ev.Retired->Evidence = canonicalEntry(*r.Evidence);
  ev.Retired->Locations = orderedLocations(r.Locations);
  return ev;
}

base::Bytes leaseHashInput(const std::string& lease_id, const LeaseEvidence& evidence) {
  base::Bytes out(kLeaseDigestTag.begin(), kLeaseDigestTag.end());
  out.push_back(0);
  base::Append(out, base::AsBytes(lease_id));
  out.push_back(0);
  // Every member has a codec, so encoding cannot fail.
  base::Append(out, base::AsBytes(json::Encode(evidence).value()));
  out.push_back('\n');
  return out;
}

LeaseHead custodyHead(const std::string& lease_id, const LeaseEvidence& evidence) {
  LeaseHead h;
  h.ID = lease_id;
  if (evidence.Retired) {
    h.Retired = true;
    h.Revoked = evidence.Retired->Revoked;
    if (evidence.Retired->Evidence) h.Revision = evidence.Retired->Evidence->Current.Revision;
  } else if (evidence.Current) {
    h.Revision = evidence.Current->Revision;
  }
  h.Digest = taggedDigest(kLeaseDigestTag, lease_id, json::Encode(evidence).value());
  return h;
}

std::string handoffDigest(const std::string& genesis_id, const std::vector<LeaseHead>& heads) {
  return taggedDigest(kHandoffTag, genesis_id, json::Encode(heads).value());
}

std::optional<LeaseEvidence> Engine::custodyEvidenceLocked(const std::string& lease_id) const {
  const Ledger& led = *cfg_.ledger;
  if (auto it = state_.Retired.find(lease_id); it != state_.Retired.end() && it->second.Evidence &&
                                               led.StoragePaidBy(lease_id, it->second.Owner)) {
    return archiveEvidence(it->second);
  }
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID != lease_id) continue;
    if (e.TrustedBootstrap || !led.StoragePaidBy(lease_id, e.Current.Owner())) break;
    return signedEvidence(e);
  }
  return std::nullopt;
}

std::vector<LeaseHead> Engine::custodyHeadsLocked(const std::string& after, size_t limit) const {
  const Ledger& led = *cfg_.ledger;
  std::set<std::string> ids;
  for (const LeaseEntry& e : state_.Leases) {
    const std::string& id = e.Current.ID;
    if (id > after && !e.TrustedBootstrap && led.StoragePaidBy(id, e.Current.Owner())) {
      ids.insert(id);
    }
  }
  for (const auto& [id, r] : state_.Retired) {
    if (id > after && r.Evidence && led.StoragePaidBy(id, r.Owner)) ids.insert(id);
  }
  std::vector<LeaseHead> heads;
  for (const std::string& id : ids) {
    if (limit > 0 && heads.size() == limit) break;
    if (auto ev = custodyEvidenceLocked(id)) heads.push_back(custodyHead(id, *ev));
  }
  return heads;
}

std::string Engine::CustodyDigest() {
  std::lock_guard lock(mu_);
  if (fatal_) return "";
  const std::vector<LeaseHead> heads = custodyHeadsLocked("", 0);
  if (heads.size() != cfg_.ledger->PaidContractCount()) return "";
  return handoffDigest(ledger::GenesisID(cfg_.ledger->Config()), heads);
}

bool Engine::needsCustodyLocked(const LeaseHead& head) const {
  if (!validHash(head.ID) || !validHash(head.Digest)) return false;
  if (!cfg_.ledger->StoragePaid(head.ID)) return false;
  const auto ev = custodyEvidenceLocked(head.ID);
  if (!ev) return true;
  const LeaseHead local = custodyHead(head.ID, *ev);
  // Custody only moves forward: retired over live, revoked over not.
  const bool not_behind = (head.Retired || !local.Retired) && (head.Revoked || !local.Revoked) &&
                          head.Revision >= local.Revision;
  return not_behind && head != local;
}

base::Result<LeaseEntry> Engine::validateCustodyLocked(
    const std::string& lease_id, const rewards::LeaseEvidence& evidence) const {
  auto [payment, paid] = cfg_.ledger->StoragePayment(lease_id);
  if (!paid || evidence.Pending || evidence.Revocation || evidence.Retired ||
      evidence.History.size() > kMaxCustodyRecords) {
    return base::Fail(ErrInconsistentCustody);
  }
  LeaseEntry e =
      EKV_TRY(recoverEntry(lease_id, std::move(payment), evidence, cfg_.ledger->Config()));
  e.SpreadSeats = evidence.SpreadSeats;
  if (!validSpreadSeats(e)) return base::Fail(ErrInconsistentCustody);
  const Lease& l = e.Current;
  const std::string owner = l.Owner();
  std::set<std::string> hashes;
  for (const Assignment& a : l.Assignments) {
    if (a.Address == owner) return base::Fail(ErrInconsistentCustody);
    hashes.insert(a.Hash);
  }
  for (const Assignment& a : e.RepairHistory) {
    if (!validPeerID(a.PeerID) || !hashes.contains(a.Hash)) {
      return base::Fail(ErrInconsistentCustody);
    }
  }
  if (!l.SpreadRoute.empty()) {
    std::vector<Assignment> seated;
    for (const SpreadSeat& seat : e.SpreadSeats) {
      for (const Assignment& part : spreadParts(l, seat.Bucket)) {
        seated.push_back({part.Hash, "", 0, seat.Host, "", {}});
      }
    }
    if (!sameLocations(e.RepairHistory, seated)) return base::Fail(ErrInconsistentCustody);
  }
  // Only evidence already in canonical form gives back its own head.
  if (custodyHead(lease_id, signedEvidence(e)) != custodyHead(lease_id, evidence)) {
    return base::Fail(ErrInconsistentCustody);
  }
  return e;
}

bool Engine::validArchiveLocked(const std::string& lease_id, const RetiredStorage& r) const {
  if (!r.Evidence || r.Locations.size() > kMaxArchiveLocations) return false;
  const LeaseEntry& e = *r.Evidence;
  const Lease& l = e.Current;
  if (e.TrustedBootstrap || e.Reservation || !e.Repaired.empty() || l.Owner() != r.Owner ||
      r.Spread != !l.SpreadRoute.empty() || r.Standby != standbyOf(e)) {
    return false;
  }
  if (!validateCustodyLocked(lease_id, signedEvidence(e))) return false;
  if (!sameLocations(r.Locations, mergedLocations({&l.Assignments, &e.RepairHistory}))) {
    return false;
  }
  // Finished: ended by the owner's word, by a sanction, or by its term.
  if (r.Revocation) {
    return r.Revoked && r.Revocation->Verify(cfg_.ledger->Config(), lease_id, r.Owner);
  }
  if (r.Revoked) return cfg_.ledger->Banned(r.Owner);
  return currentSlot() >= l.EndSlot;
}

base::Status Engine::RecoverCertifiedCustody(const LeaseHead& head,
                                             const rewards::LeaseEvidence& evidence) {
  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  const ledger::Config profile = cfg_.ledger->Config();
  const std::string& id = head.ID;
  if (!communityChain(profile.ChainID) || !validHash(id) || custodyHead(id, evidence) != head) {
    return base::Fail(ErrStaleCustody);
  }
  if (!needsCustodyLocked(head)) return base::Ok();
  std::optional<RetiredStorage> record;
  std::optional<LeaseEntry> entry;
  const Lease* incoming = nullptr;
  if (evidence.Retired) {
    if (!validArchiveLocked(id, *evidence.Retired)) return base::Fail(ErrStaleCustody);
    rewards::LeaseEvidence canonical = archiveEvidence(*evidence.Retired);
    if (custodyHead(id, canonical) != head) return base::Fail(ErrStaleCustody);
    record = std::move(*canonical.Retired);
    incoming = &record->Evidence->Current;
  } else {
    entry = EKV_TRY(validateCustodyLocked(id, evidence));
    // A lease whose end slot is the current slot is still taken: the
    // pruning that follows retires it at once. Lease synchronisation refuses
    // that same slot on purpose; each rule stands as the committee runs it.
    if (cfg_.ledger->Banned(entry->Current.Owner()) || entry->Current.EndSlot < currentSlot()) {
      return base::Fail(ErrStaleCustody);
    }
    incoming = &entry->Current;
  }
  std::vector<LeaseEntry> leases = state_.Leases;
  std::map<std::string, RetiredStorage> records = state_.Retired;
  std::vector<ledger::Transaction> pending = state_.Pending;
  if (const LeaseEntry* held = find(id)) {
    if (held->Current.Revision == incoming->Revision &&
        held->Current.Signature != incoming->Signature) {
      return base::Fail(ErrStaleCustody);
    }
  }
  std::erase_if(state_.Leases, [&](const LeaseEntry& e) { return e.Current.ID == id; });
  if (record) {
    state_.Retired[id] = std::move(*record);
  } else {
    if (state_.Leases.size() >= kMaxLeases ||
        effectiveTotal() + entry->Current.Assignments.size() > kMaxEffectiveAssignments) {
      state_.Leases = std::move(leases);
      return base::Fail(ErrCustodyWorkload);
    }
    state_.Leases.push_back(std::move(*entry));
  }
  std::erase_if(state_.Pending, [&](const ledger::Transaction& tx) {
    return tx.Kind == ledger::kKindStoragePayment && tx.ContractID == id;
  });
  return saveOrRestore(std::move(leases), std::move(records), std::move(pending));
}

}  // namespace ekv::rewards
