// How a lease ends on its owner's word or by a sanction, and who may then
// delete its pieces.
#include <algorithm>

#include "platform/crypto/crypto.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards {

namespace {

// Opens every revocation message, so a signature the owner made over some other kind of text does
// not pass as a revocation. Changing one byte of it makes the signatures already kept in retired
// records stop verifying.
constexpr std::string_view kRevocationTag = "EKV/storage/revoke/v1";

}  // namespace

base::Bytes revocationMessage(std::string_view genesis_id, std::string_view lease_id) {
  // Tag, genesis, lease, the first two ended by a zero byte. Sized up front: growing the
  // vector draws a false -Wstringop-overflow from g++ 12 at -O3.
  base::Bytes out(kRevocationTag.size() + genesis_id.size() + lease_id.size() + 2, 0);
  // The + 1 steps over a zero left by the fill, and that zero becomes the separator. Without it
  // genesis "ab" with lease "c" and genesis "a" with lease "bc" would give the same bytes to sign.
  auto at = std::copy(kRevocationTag.begin(), kRevocationTag.end(), out.begin()) + 1;
  at = std::copy(genesis_id.begin(), genesis_id.end(), at) + 1;
  std::copy(lease_id.begin(), lease_id.end(), at);
  return out;
}

// Signs the ID exactly as given. An ID that validHash rejects still gets a signature here and
// fails only in Verify.
LeaseRevocation SignLeaseRevocation(std::string_view lease_id, const wallet::Wallet& w,
                                    const ledger::Config& network) {
  const auto key = w.PublicKey();
  const auto sig = w.Sign(revocationMessage(ledger::GenesisID(network), lease_id));
  return LeaseRevocation{base::Bytes(key.begin(), key.end()), base::Bytes(sig.begin(), sig.end())};
}

// The signed message does not name the owner; the tie is that Key must yield the owner's address.
// The length test stands before both uses of Key, and the first failing condition ends the check.
bool LeaseRevocation::Verify(const ledger::Config& network, std::string_view lease_id,
                             std::string_view owner) const {
  return validHash(lease_id) && Key.size() == 32 && wallet::AddressFromPublicKey(Key) == owner &&
         crypto::Ed25519Verify(Key, revocationMessage(ledger::GenesisID(network), lease_id),
                               Signature);
}

base::Result<std::vector<Assignment>> Engine::RevokeStorage(const std::string& owner,
                                                            const Lease& lease) {
  return RevokeWithEvidence(owner, lease, std::nullopt);
}

base::Result<std::vector<Assignment>> Engine::RevokeWithEvidence(
    const std::string& owner, const Lease& lease,
    const std::optional<LeaseRevocation>& revocation) {
  const ledger::Config profile = cfg_.ledger->Config();
  if (profile.IsCommittee() && !(revocation && revocation->Verify(profile, lease.ID, owner))) {
    return base::Fail(ErrMissingRevocation);
  }
  EKV_CHECK(lease.Verify(profile));
  if (lease.Owner() != owner) return base::Fail(ErrRevocationOwner);

  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  // Pruning can move an ended lease from Leases to Retired, so it has to come before both lookups
  // and before find hands out a pointer into state_.Leases.
  pruneSettled();
  const std::string& id = lease.ID;
  // Keeps the record as it stood, for the rollback. If it stays empty, the rollback erases the new
  // record instead of restoring an old one.
  std::optional<RetiredStorage> had;
  if (auto it = state_.Retired.find(id); it != state_.Retired.end()) {
    if (it->second.Owner != owner) return base::Fail(ErrOtherWallet);
    // A repeated revocation is answered from the record before anything is saved, so it writes
    // nothing.
    if (it->second.Revoked) return it->second.Locations;
    had = it->second;
  }
  const LeaseEntry* live = find(id);
  if (live == nullptr && !had) return base::Fail(ErrNoCustodyRecord);
  if (live != nullptr && live->Current.Owner() != owner) return base::Fail(ErrOtherWallet);

  // The engine retires what it holds, not the lease passed in: that one only
  // proves the owner's word.
  const std::vector<LeaseEntry> leases_before = state_.Leases;
  // Both copies are taken after pruneSettled, so a failed save undoes this call's edits but not
  // the pruning.
  const std::vector<ledger::Transaction> pending_before = state_.Pending;
  if (live != nullptr) {
    // Copied because live points into state_.Leases, from which the entry is erased just below.
    const LeaseEntry entry = *live;
    archiveLease(entry, profile);
    std::erase_if(state_.Leases, [&](const LeaseEntry& e) { return e.Current.ID == id; });
  }
  // at() throws without a record, so one must exist by now: archiveLease has to leave it for a
  // live lease, and otherwise had proved it was there.
  RetiredStorage& record = state_.Retired.at(id);
  record.Revoked = true;
  record.Revocation = revocation;
  std::erase_if(state_.Pending, [&](const ledger::Transaction& tx) {
    return tx.Kind == ledger::kKindStoragePayment && tx.ContractID == id;
  });
  auto saved = save();
  if (!saved) {
    state_.Leases = leases_before;
    state_.Pending = pending_before;
    if (had) {
      state_.Retired[id] = std::move(*had);
    } else {
      state_.Retired.erase(id);
    }
    return base::Fail(std::move(saved).error());
  }
  // Dropped only after the save succeeds; following a rollback the lease is live again and still
  // needs its grant.
  if (repair_grant_ && repair_grant_->LeaseID == id) repair_grant_.reset();
  return state_.Retired.at(id).Locations;
}

bool Engine::AllowPurge(const std::string& owner, const std::string& lease_id,
                        const std::string& hash, const std::string& peer) {
  std::lock_guard lock(mu_);
  if (fatal_) return false;
  auto it = state_.Retired.find(lease_id);
  if (it == state_.Retired.end() || it->second.Owner != owner) return false;
  const RetiredStorage& r = it->second;
  const ledger::Config profile = cfg_.ledger->Config();
  const bool community = communityChain(profile.ChainID);
  const bool listed = holdsCustody(r.Locations, peer, hash);
  // Under a sanction neither Revoked nor a signature is asked for. The ledger must show that this
  // owner paid, the record must pass validArchiveLocked, and the host must be listed with exactly
  // this piece; the wider rule for spread and standby hosts below does not apply.
  if (community && cfg_.ledger->Banned(owner)) {
    return cfg_.ledger->StoragePaidBy(lease_id, owner) && validArchiveLocked(lease_id, r) && listed;
  }
  if (!r.Revoked) return false;
  // Community members vouch for a revocation only with the owner's signature.
  if (community && !(r.Revocation && r.Revocation->Verify(profile, lease_id, owner))) {
    return false;
  }
  if (listed) return true;
  // Seat holders and the standby copy whatever piece they were given.
  if (!peer.empty() && (r.Spread || r.Standby == peer)) {
    return std::any_of(r.Locations.begin(), r.Locations.end(),
                       [&](const Assignment& a) { return a.Hash == hash; });
  }
  return false;
}

base::Status Engine::ApplySanctions() {
  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  if (!communityChain(cfg_.ledger->Config().ChainID)) return base::Ok();
  const Ledger& led = *cfg_.ledger;
  // Looking first means that a call with nobody sanctioned neither copies the state nor writes the
  // file.
  const bool leases =
      std::any_of(state_.Leases.begin(), state_.Leases.end(),
                  [&](const LeaseEntry& e) { return led.Banned(e.Current.Owner()); });
  const bool payments =
      std::any_of(state_.Pending.begin(), state_.Pending.end(),
                  [&](const ledger::Transaction& tx) { return led.Banned(tx.Sender()); });
  if (!leases && !payments) return base::Ok();
  // Copied before pruning, unlike in RevokeWithEvidence, because here pruneSettled does the actual
  // work of retiring leases and dropping payments, and a failed save must undo all of it.
  const Persisted before = state_;
  pruneSettled();
  auto saved = save();
  if (!saved) {
    state_ = before;
    return saved;
  }
  return base::Ok();
}

}  // namespace ekv::rewards
