// Upload reservations: a committee admits an unpaid lease on its owner's
// signed promise, and the owner pays once every copy is proven.
#include <set>

#include "rewards/engine.hpp"
#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards {

// The promise is signed over the amount, the expiry and the lease ID while Signature is still
// empty, so it cannot be moved to another lease.
UploadReservation SignUploadReservation(const wallet::Wallet& w, const std::string& lease_id,
                                        ledger::Amount amount, int64_t now) {
  UploadReservation r{amount, now + kReservationSeconds, {}};
  const auto sig = w.Sign(reservationPayload(r, lease_id));
  r.Signature.assign(sig.begin(), sig.end());
  return r;
}

// Names one copy in full, revision, root, wallet and size included. A proof stored for another
// revision or placement has a different key and does not count in UploadReady.
CapacityKey capacityKey(const Lease& l, const Assignment& a) {
  return CapacityKey{l.ID, a.PeerID, a.Hash, a.Root, a.Address, l.Revision, a.Size};
}

// Reads only the configuration and the ledger (which locks itself), so it runs
// before the engine's mutex is taken.
bool Engine::reservationAcceptable(const Lease& l, const UploadReservation& r,
                                   const ledger::Config& profile) const {
  // Version 3 qualifies by itself; version 2 only when the profile sets TestStarter.
  const bool economy =
      profile.EconomyVersion == 3 || (profile.EconomyVersion == 2 && !profile.TestStarter.empty());
  return activeSigner(profile) && !excluded(profile, l) &&
         profile.ChainID.starts_with("ekv-lab-") && profile.IsCommittee() && economy &&
         l.Revision == 0 && !l.AutoRepair && l.Verify(profile) && authentic(r, l);
}

// Nothing is stored until the signature, term, price, funds and capacity have all been checked.
// The signed parts are checked first, without the lock.
base::Status Engine::ReserveUpload(const Lease& lease, const UploadReservation& reservation) {
  const ledger::Config profile = cfg_.ledger->Config();
  if (!reservationAcceptable(lease, reservation, profile)) {
    return base::Fail(ErrInvalidReservation);
  }
  const std::string owner = lease.Owner();
  for (const Assignment& a : lease.Assignments) {
    if (a.Address == owner) return base::Fail(ErrSelfHosted);
  }

  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  pruneSettled();
  const int64_t t = now();
  const uint64_t v = currentSlot();
  Ledger& led = *cfg_.ledger;
  // Admission opens one slot early: with StartSlot 100 and EndSlot 200, slots 99 to 199 pass. The
  // expiry must lie after now and no further off than the horizon.
  if (led.StarterOpen() || reservation.Expires <= t ||
      reservation.Expires > t + kReservationHorizon || v + 1 < lease.StartSlot ||
      v >= lease.EndSlot || led.HasConfirmedContract(lease.ID)) {
    return base::Fail(ErrReservationUnavailable);
  }
  if (state_.Retired.contains(lease.ID)) return base::Fail(ErrRetired);
  auto price = led.StoragePriceForTerm(lease.LogicalBytes, lease.UntilDeleted);
  if (!price || *price != reservation.Amount) return base::Fail(ErrPriceChanged);
  if (!canFund(owner, lease.ID, reservation.Amount)) return base::Fail(ErrReservationFunds);
  // A pending transaction for this lease means its payment is already signed, so a promise to pay
  // has no place.
  for (const ledger::Transaction& p : state_.Pending) {
    if (p.ContractID == lease.ID) return base::Fail(ErrFeeSigned);
  }

  // The loop stops at a matching lease, so this total can be partial on a renewal. That does no
  // harm, as only a new lease is held to the limits and it runs the loop to the end.
  size_t others = 0;
  LeaseEntry* existing = nullptr;
  for (LeaseEntry& e : state_.Leases) {
    if (e.Current.ID != lease.ID) {
      others += e.Effective().size();
      continue;
    }
    if (e.TrustedBootstrap || !e.Reservation || !sameSignedLease(e.Current, lease)) {
      return base::Fail(ErrConflictingLease);
    }
    // Renewal: only a later expiry or a new amount replaces what is held.
    if (reservation.Expires <= e.Reservation->Expires &&
        reservation.Amount == e.Reservation->Amount) {
      return base::Ok();
    }
    existing = &e;
    break;
  }
  if (existing == nullptr && (lease.Assignments.size() + others > kMaxEffectiveAssignments ||
                              state_.Leases.size() >= kMaxLeases)) {
    return base::Fail(ErrReservationCapacity);
  }

  // A full copy serves both paths, undoing either a changed reservation or an added entry if the
  // save fails.
  std::vector<LeaseEntry> before = state_.Leases;
  if (existing != nullptr) {
    existing->Reservation = reservation;
  } else {
    LeaseEntry e;
    e.Current = lease;
    e.Reservation = reservation;
    state_.Leases.push_back(std::move(e));
  }
  auto saved = save();
  if (!saved) {
    state_.Leases = std::move(before);
    return saved;
  }
  return base::Ok();
}

// True once every copy of an actively reserved lease has a fresh proof, every peer has a very
// recent one, and the owner can still fund the amount.
bool Engine::UploadReady(const std::string& lease_id) {
  std::lock_guard lock(mu_);
  const ledger::Config profile = cfg_.ledger->Config();
  if (fatal_ || !activeSigner(profile)) return false;
  const LeaseEntry* entry = nullptr;
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID == lease_id && !excluded(profile, e.Current) && activeReservation(e)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return false;
  if (!canFund(entry->Current.Owner(), lease_id, entry->Reservation->Amount)) return false;
  const int64_t t = now();
  const int64_t recent_window = 2 * int64_t(slotSeconds(profile));
  std::set<std::string> peers, recent;
  bool looked = false;
  for (const Assignment& a : entry->Effective()) {
    auto it = verified_.find(capacityKey(entry->Current, a));
    if (it == verified_.end()) return false;
    const int64_t age = t - it->second;
    // A negative age, from a clock that moved back, counts as no proof.
    if (age < 0 || age >= kProofFreshness) return false;
    looked = true;
    peers.insert(a.PeerID);
    if (age < recent_window) recent.insert(a.PeerID);
  }
  // Peers are counted, not copies: with 10-second slots the window is 20 seconds, and a peer with
  // proofs aged 5 and 60 passes if both are within kProofFreshness. Without looked, an empty
  // placement would pass as zero equals zero.
  return looked && recent.size() == peers.size();
}

// Uses the same funding check as reservations, but names no lease.
bool Engine::AllowsUserPayment(const ledger::Transaction& tx) {
  std::lock_guard lock(mu_);
  return canFund(tx.Sender(), "", tx.Amount);
}

}  // namespace ekv::rewards
