/*
 * Keeps one member's leases, queued payments and retired storage records, and decides which
 * registrations, revisions, payments and uploads to accept. New checks the signer, loads and
 * validates the sealed state file, then prunes. Register, Revise, RegisterTrustedBootstrap and
 * Submit share one path under mu_: prune, check against the ledger, change state_, save, and put
 * the old state back if saving fails. Leases leave through pruneSettled, which turns ended ones
 * into records in state_.Retired. The private methods take no lock themselves and rely on their
 * caller to hold it.
 */
#include "rewards/engine.hpp"

#include <chrono>
#include <set>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards {

// ---- helpers shared with the package's tests ----

bool sameSignedLease(const Lease& a, const Lease& b) {
  // Both parts must match. A resend of the same lease is thus recognised by Register and Revise,
  // while the same terms under another signature count as a different lease.
  return a.Signature == b.Signature && signingBytes(a) == signingBytes(b);
}

// Builds the bytes an owner signs for a reservation: tag, zero byte, lease ID, zero byte, then the
// reservation as JSON. Including the lease ID ties the signature to that one lease.
base::Bytes reservationPayload(const UploadReservation& r, std::string_view lease_id) {
  UploadReservation unsigned_copy = r;
  // A signature cannot cover itself, so it is emptied in a copy before encoding. Signing and
  // verifying then see the same bytes.
  unsigned_copy.Signature.clear();
  base::Bytes out(kReservationTag.begin(), kReservationTag.end());
  out.push_back(0);
  base::Append(out, base::AsBytes(lease_id));
  out.push_back(0);
  base::Append(out, base::AsBytes(json::Encode(unsigned_copy).value()));
  return out;
}

// Checks the amount's range, the key length and the owner's signature. Expiry and the current
// price are not looked at here; activeReservation does that each time the reservation is used.
bool authentic(const UploadReservation& r, const Lease& l) {
  return r.Amount >= 1 && r.Amount <= ledger::kSupplyCap && l.OwnerPublicKey.size() == 32 &&
         crypto::Ed25519Verify(l.OwnerPublicKey, reservationPayload(r, l.ID), r.Signature);
}

// Where the profile offers a choice of terms, the payment must name it: 2 for until deleted, 1 for
// a fixed term, plus the exact byte count. Elsewhere both fields must be zero and the economy
// version settles the term: version 1 takes only leases that run until deleted, other versions
// only those that do not.
bool matchesStorageTerms(const ledger::Transaction& tx, const ledger::Config& cfg,
                         uint64_t logical_bytes, bool until_deleted) {
  if (tx.Kind != ledger::kKindStoragePayment) return false;
  if (cfg.StorageChoice()) {
    return tx.StorageTerm == (until_deleted ? 2 : 1) && tx.StorageBytes == logical_bytes;
  }
  return tx.StorageTerm == 0 && tx.StorageBytes == 0 && until_deleted == (cfg.EconomyVersion == 1);
}

// Ten seconds under economy version 1 or on a chain whose ID starts with "ekv-lab-", an hour
// otherwise. Slot numbers come from dividing by this value, so a change here would renumber the
// slots of saved leases.
uint64_t slotSeconds(const ledger::Config& cfg) {
  return cfg.EconomyVersion == 1 || cfg.ChainID.starts_with("ekv-lab-") ? 10 : 3600;
}

// On these chains New admits signers from outside the committee. They also turn on the ban checks
// in activeSigner and excluded, and make archiveLease keep the full entry.
bool communityChain(std::string_view chain_id) {
  return chain_id.starts_with(ledger::kPairPrefix) || chain_id.starts_with(ledger::kOpenPrefix);
}

// Joins the lists in the order given and keeps the first record of each peer and hash pair. Only
// those two fields are copied, so records that differ just in size or address merge into one. The
// result is not sorted.
std::vector<Assignment> mergedLocations(
    std::initializer_list<const std::vector<Assignment>*> lists) {
  std::vector<Assignment> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto* list : lists) {
    for (const Assignment& a : *list) {
      if (!seen.emplace(a.PeerID, a.Hash).second) continue;
      Assignment bare;
      bare.Hash = a.Hash;
      bare.PeerID = a.PeerID;
      out.push_back(std::move(bare));
    }
  }
  return out;
}

// Gives the standby peer only when there is exactly one and it was already in the first signed
// lease. Bootstrap entries, several peers, or a change of standby between the initial and current
// lease give an empty string.
std::string standbyOf(const LeaseEntry& e) {
  const auto& peers = e.Current.StandbyPeers;
  if (peers.size() != 1 || e.TrustedBootstrap) return "";
  if (e.CommitteeInitialLease && e.CommitteeInitialLease->StandbyPeers != peers) return "";
  return peers.front();
}

base::Result<Persisted> decodeState(base::ByteView plain) {
  return json::Decode<Persisted>(plain, json::kStrict);
}

// The flag tells "no slot finished yet" apart from slot 0. With 10-second slots, 9 seconds after
// genesis gives {0, false}, 10 seconds gives {0, true}, and 25 seconds gives slot 1, because 25 /
// 10 = 2 is the slot still running.
std::pair<uint64_t, bool> LatestCompletedSlot(int64_t now, const ledger::Config& profile) {
  const int64_t len = int64_t(slotSeconds(profile));
  if (now < profile.GenesisTime || now - profile.GenesisTime < len) return {0, false};
  return {uint64_t((now - profile.GenesisTime) / len) - 1, true};
}

// ---- construction and the state file ----

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.now) {
    cfg_.now = [] {
      return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
    };
  }
  if (!cfg_.fs) cfg_.fs = localfs::OsFileSystem();
}

base::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  if (cfg.ledger == nullptr || cfg.signer == nullptr || cfg.verifier == nullptr) {
    return base::Fail(ErrMissingDependency);
  }
  const ledger::Config profile = cfg.ledger->Config();
  const auto key = cfg.signer->PublicKey();
  // Outside community chains the signer must sit on the committee or be the profile's validator.
  // The sizes are compared first because this form of std::equal reads as many bytes from the
  // second range as the first one has.
  if (!profile.CommitteeIndex(key).second && !communityChain(profile.ChainID) &&
      !(profile.ValidatorPublicKey.size() == key.size() &&
        std::equal(key.begin(), key.end(), profile.ValidatorPublicKey.begin()))) {
    return base::Fail(ErrNotPinnedValidator);
  }
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  EKV_CHECK(e->load());
  EKV_CHECK(e->validateLoaded(profile));
  // Pruning comes after validation, so the file is judged as it was saved. What pruning removes is
  // dropped in memory only and reaches the file with the next save.
  e->pruneSettled();
  return e;
}

base::Status Engine::load() {
  // Without a path the engine lives in memory only; save has the same early return.
  if (cfg_.state_path.empty()) return base::Ok();
  auto sealed = localfs::Read(cfg_.state_path, kMaxStateFileSize, *cfg_.fs);
  if (!sealed) {
    // A file that does not exist yet is a first start. Any other read error stops construction;
    // going on with empty state would let the next save overwrite the stored leases.
    if (sealed.error().IsNotExist()) return base::Ok();
    return base::Fail(std::move(sealed).error());
  }
  crypto::SecretBytes seed = cfg_.signer->Seed();
  base::Bytes plain = EKV_TRY(localfs::Open(seed.view(), *sealed, kStatePurpose));
  // Declared before decoding, so the decrypted bytes are wiped on a failed decode too.
  crypto::CleanseOnExit wipe{plain};
  Persisted loaded = EKV_TRY(decodeState(plain));
  state_ = std::move(loaded);
  return base::Ok();
}

base::Status Engine::validateLoaded(const ledger::Config& profile) const {
  if (state_.Version != kStateVersion || state_.Leases.size() > kMaxLeases ||
      state_.Pending.size() > kMaxPending) {
    return base::Fail(ErrInvalidSnapshot);
  }
  std::set<std::string> ids;
  for (const LeaseEntry& e : state_.Leases) {
    EKV_CHECK(e.Current.Verify(profile));
    // A saved reservation is accepted only on a committee profile, on a lease that is neither
    // bootstrap nor revised, and with the owner's signature still valid.
    if (e.Reservation && (!authentic(*e.Reservation, e.Current) || e.TrustedBootstrap ||
                          e.Current.Revision != 0 || !profile.IsCommittee())) {
      return base::Fail(ErrSavedReservation);
    }
    if (!e.Repaired.empty() && (e.TrustedBootstrap || !validateRepaired(e.Repaired, e.Current))) {
      return base::Fail(ErrSavedRepair);
    }
    if (!validSpreadSeats(e)) return base::Fail(ErrSavedSpread);
    if (!ids.insert(e.Current.ID).second) return base::Fail(ErrDuplicateLeaseID);
  }
  std::set<std::string> senders;
  for (const ledger::Transaction& tx : state_.Pending) {
    EKV_CHECK(tx.Verify(profile));
    // The queue holds one transaction per sender. The method queue keeps the same rule when
    // adding, and its check for the next nonce depends on it.
    if (!senders.insert(tx.Sender()).second) return base::Fail(ErrDuplicatePendingSender);
  }
  return base::Ok();
}

base::Status Engine::save() {
  if (cfg_.state_path.empty()) return base::Ok();
  std::string text = EKV_TRY(json::Encode(state_));
  crypto::CleanseOnExit wipe_text{text};
  crypto::SecretBytes seed = cfg_.signer->Seed();
  base::Bytes sealed = EKV_TRY(localfs::Seal(seed.view(), base::AsBytes(text), kStatePurpose));
  // The limit is the one load reads with, so a file that could not be read back is never written.
  // The check comes before the write, which leaves the previous file in place.
  if (sealed.size() > size_t(kMaxStateFileSize)) return base::Fail(ErrSnapshotTooLarge);
  return localfs::AtomicWrite(cfg_.state_path, sealed, *cfg_.fs);
}

// ---- clock, gates and pruning ----

int64_t Engine::now() const { return cfg_.now(); }

// Returns 0 for times before genesis, where the subtraction would go negative and wrap once cast
// to unsigned. Unlike LatestCompletedSlot it names the running slot: 25 seconds after genesis is
// slot 2 with 10-second slots.
uint64_t Engine::currentSlot() const {
  const ledger::Config profile = cfg_.ledger->Config();
  const int64_t t = now();
  if (t < profile.GenesisTime) return 0;
  return uint64_t(t - profile.GenesisTime) / slotSeconds(profile);
}

// On a community chain the member must be on the committee and not banned at the time of the call.
// Other chains need no further test, since New has already checked the signer there.
bool Engine::activeSigner(const ledger::Config& profile) const {
  if (!communityChain(profile.ChainID)) return true;
  return profile.CommitteeIndex(cfg_.signer->PublicKey()).second &&
         !cfg_.ledger->Banned(cfg_.signer->Address());
}

// One banned host is enough to exclude a lease, even if its owner is in good standing.
bool Engine::excluded(const ledger::Config& profile, const Lease& l) const {
  if (!communityChain(profile.ChainID)) return false;
  if (cfg_.ledger->Banned(l.Owner())) return true;
  for (const Assignment& a : l.Assignments) {
    if (cfg_.ledger->Banned(a.Address)) return true;
  }
  return false;
}

// Makes the retired record for an entry, or returns the one already there unchanged, so the first
// archive of an ID wins. Locations gather the current, repaired and earlier hosts, so that pieces
// left with a former host can still be traced.
RetiredStorage& Engine::archiveLease(const LeaseEntry& e, const ledger::Config& profile) {
  auto it = state_.Retired.find(e.Current.ID);
  if (it != state_.Retired.end()) return it->second;
  RetiredStorage r;
  r.Spread = !e.Current.SpreadRoute.empty();
  r.Standby = standbyOf(e);
  r.Owner = e.Current.Owner();
  r.Locations = mergedLocations({&e.Current.Assignments, &e.Repaired, &e.RepairHistory.List()});
  if (communityChain(profile.ChainID)) {
    r.Evidence = e;
    // The hold on funds ends with the lease and is not part of its custody, so it is not kept with
    // the evidence.
    r.Evidence->Reservation.reset();
  }
  return state_.Retired.emplace(e.Current.ID, std::move(r)).first->second;
}

// Drops queued payments that can no longer be applied and archives leases that are over. It
// replaces the lease vector, so a pointer from find does not survive it; callers prune first and
// look up afterwards. Nothing is saved here.
void Engine::pruneSettled() {
  const ledger::Config profile = cfg_.ledger->Config();
  const uint64_t s = currentSlot();
  Ledger& led = *cfg_.ledger;
  std::set<std::string> ended;
  std::set<std::string> banned_owner;
  for (const LeaseEntry& e : state_.Leases) {
    const bool banned = led.Banned(e.Current.Owner());
    if (banned) banned_owner.insert(e.Current.ID);
    // "Ended" is wider than "settled" below. At EndSlot a lease takes no more payments, yet it may
    // stay held for another slot while its last block is outstanding.
    if (banned || s >= e.Current.EndSlot) ended.insert(e.Current.ID);
  }
  std::erase_if(state_.Pending, [&](const ledger::Transaction& tx) {
    const std::string sender = tx.Sender();
    if (led.Banned(sender)) return true;
    if (tx.StorageTerm != 0) {
      // A payment that states a term is dropped once the ledger's price for those bytes is no
      // longer the amount it pays, or when no price can be given.
      auto price = led.StoragePriceForTerm(tx.StorageBytes, tx.StorageTerm == 2);
      if (!price || *price != tx.Amount) return true;
    }
    if (tx.Kind == ledger::kKindPriceVote && tx.VoteWindow != led.ActiveVoteWindow()) return true;
    // The sender's confirmed nonce has reached this one, so the transaction was either applied or
    // overtaken.
    if (led.Nonce(sender) >= tx.Nonce) return true;
    return !tx.ContractID.empty() && ended.contains(tx.ContractID);
  });
  if (ended.empty()) return;
  const LedgerState snap = led.Snapshot();
  std::vector<LeaseEntry> kept;
  for (LeaseEntry& e : state_.Leases) {
    const uint64_t end = e.Current.EndSlot;
    const bool banned = banned_owner.contains(e.Current.ID);
    // In the slot EndSlot itself the lease waits for a block of slot EndSlot - 1 or later; after
    // that slot it goes regardless. With EndSlot 727, it stays at slot 727 until LastSlot is at
    // least 726 and goes at 728. The test for end >= 1 keeps end - 1 from wrapping.
    const bool settled =
        end < s || (end == s && snap.HasBlocks && end >= 1 && snap.LastSlot >= end - 1);
    if (banned || settled) {
      RetiredStorage& r = archiveLease(e, profile);
      if (banned) r.Revoked = true;
      continue;
    }
    kept.push_back(std::move(e));
  }
  state_.Leases = std::move(kept);
}

// Returns a pointer into the lease vector, or null for an unknown ID. Adding a lease or pruning
// can invalidate it.
LeaseEntry* Engine::find(const std::string& id) {
  for (LeaseEntry& e : state_.Leases) {
    if (e.Current.ID == id) return &e;
  }
  return nullptr;
}

size_t Engine::effectiveTotal() const {
  size_t n = 0;
  for (const LeaseEntry& e : state_.Leases) n += e.Effective().size();
  return n;
}

// A reservation holds funds only until it expires, the lease ends or its payment is confirmed. It
// also lapses when the price moves in either direction, since the reserved amount must equal
// today's price.
bool Engine::activeReservation(const LeaseEntry& e) const {
  if (!e.Reservation) return false;
  const Lease& l = e.Current;
  if (now() >= e.Reservation->Expires || currentSlot() >= l.EndSlot ||
      cfg_.ledger->HasConfirmedContract(l.ID)) {
    return false;
  }
  auto price = cfg_.ledger->StoragePriceForTerm(l.LogicalBytes, l.UntilDeleted);
  return price && *price == e.Reservation->Amount;
}

// Asks whether the owner can pay this amount on top of what is already promised: active
// reservations on other leases and queued storage payments. With a balance of 100, a reservation
// of 30 and a queued payment of 50, an amount of 20 passes and 21 does not. The named lease is
// left out so that its own hold is not counted against it.
bool Engine::canFund(const std::string& owner, const std::string& excluded_lease,
                     ledger::Amount amount) const {
  ledger::Amount b = cfg_.ledger->Balance(owner);
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID == excluded_lease || !e.Reservation || e.Current.Owner() != owner ||
        !activeReservation(e)) {
      continue;
    }
    // Comparing before subtracting keeps the remainder from going below zero, and promises beyond
    // the balance end the check at once.
    if (b < e.Reservation->Amount) return false;
    b -= e.Reservation->Amount;
  }
  const uint64_t nonce = cfg_.ledger->Nonce(owner);
  for (const ledger::Transaction& tx : state_.Pending) {
    if (tx.Kind != ledger::kKindStoragePayment || tx.ContractID == excluded_lease ||
        tx.Sender() != owner || tx.Nonce <= nonce) {
      continue;
    }
    if (b < tx.Amount) return false;
    b -= tx.Amount;
  }
  return b >= amount;
}

// ---- the payment queue, registration and revision ----

base::Status Engine::queue(const ledger::Transaction& tx, const ledger::Config& profile) {
  // Adds to the queue in memory only; the caller saves. Each sender has one place in the queue,
  // which is why the nonce must be exactly one above the confirmed nonce.
  if (fatal_) return base::Fail(*fatal_);
  EKV_CHECK(tx.Verify(profile));
  const std::string sender = tx.Sender();
  if (tx.Nonce != cfg_.ledger->Nonce(sender) + 1 || cfg_.ledger->Balance(sender) < tx.Amount) {
    return base::Fail(ErrNonceOrFunds);
  }
  const std::string id = tx.ID();
  for (const ledger::Transaction& p : state_.Pending) {
    // Sending the same transaction again succeeds without adding a second copy, so success does
    // not mean that the queue grew.
    if (p.ID() == id) return base::Ok();
    if (p.Sender() == sender) return base::Fail(ErrSenderPending);
  }
  if (state_.Pending.size() >= kMaxPending) return base::Fail(ErrQueueFull);
  state_.Pending.push_back(tx);
  return base::Ok();
}

// Takes a new lease together with its first payment, or another payment for a lease already held
// but not yet confirmed as paid. Both land in state_ and are saved together, so neither is kept
// without the other.
base::Status Engine::Register(const Lease& lease, const ledger::Transaction& payment) {
  std::lock_guard lock(mu_);
  pruneSettled();
  const ledger::Config profile = cfg_.ledger->Config();
  if (!activeSigner(profile) || excluded(profile, lease)) return base::Fail(ErrIneligible);
  EKV_CHECK(lease.Verify(profile));
  if (state_.Retired.contains(lease.ID)) return base::Fail(ErrRetired);
  if (profile.IsCommittee() && lease.AutoRepair) return base::Fail(ErrCommitteeAutoRepair);
  const std::string owner = lease.Owner();
  if (profile.ChainID.starts_with("ekv-lab-")) {
    for (const Assignment& a : lease.Assignments) {
      if (a.Address == owner) return base::Fail(ErrSelfHosted);
    }
  }
  const uint64_t s = currentSlot();
  // Registration opens one slot before the start and closes at EndSlot: a lease starting at slot
  // 10 is taken from slot 9 on, but not at slot 8.
  if (lease.Revision != 0 || s >= lease.EndSlot || s + 1 < lease.StartSlot) {
    return base::Fail(ErrLeaseWindow);
  }
  if (!matchesStorageTerms(payment, profile, lease.LogicalBytes, lease.UntilDeleted) ||
      payment.ContractID != lease.ID || payment.Sender() != owner ||
      payment.Hosts != lease.Weights()) {
    return base::Fail(ErrPaymentMismatch);
  }
  EKV_CHECK(payment.Verify(profile));
  LeaseEntry* existing = find(lease.ID);
  if (existing != nullptr &&
      (existing->TrustedBootstrap || !sameSignedLease(existing->Current, lease))) {
    return base::Fail(ErrDifferentContent);
  }
  if (cfg_.ledger->HasConfirmedContract(lease.ID)) return base::Fail(ErrAlreadyPaid);
  // The limits apply only to a lease that is new here; one already held was counted when it came
  // in.
  if (existing == nullptr) {
    if (lease.Assignments.size() + effectiveTotal() > kMaxEffectiveAssignments) {
      return base::Fail(ErrWorkloadCapacity);
    }
    if (state_.Leases.size() >= kMaxLeases) return base::Fail(ErrDevnetLeaseLimit);
  } else {
    // A repeat of a payment that is already queued is answered here, before the price and funds
    // checks and without another save.
    const std::string id = payment.ID();
    for (const ledger::Transaction& p : state_.Pending) {
      if (p.ID() == id) return base::Ok();
    }
  }
  const ledger::Amount price =
      EKV_TRY(cfg_.ledger->StoragePriceForTerm(lease.LogicalBytes, lease.UntilDeleted));
  if (price != payment.Amount) return base::Fail(ErrPriceChanged);
  if (profile.IsCommittee() && !canFund(owner, lease.ID, payment.Amount)) {
    return base::Fail(ErrReservedFunds);
  }
  // The size is remembered because queue may succeed without adding anything. Cutting back to it
  // is right in both cases, where removing the last element could drop another sender's
  // transaction.
  const size_t pending_before = state_.Pending.size();
  EKV_CHECK(queue(payment, profile));
  std::optional<UploadReservation> reservation;
  if (existing != nullptr) {
    // The queued payment takes over from the reservation; keeping both would make canFund subtract
    // the same money twice. The value is held here for the undo below, and the reset is needed
    // because a moved-from optional still counts as set.
    reservation = std::move(existing->Reservation);
    existing->Reservation.reset();
  } else {
    LeaseEntry e;
    e.Current = lease;
    state_.Leases.push_back(std::move(e));
  }
  auto saved = save();
  if (!saved) {
    state_.Pending.resize(pending_before);
    if (existing != nullptr) {
      find(lease.ID)->Reservation = std::move(reservation);
    } else {
      state_.Leases.pop_back();
    }
    return saved;
  }
  return base::Ok();
}

namespace {

// Maps each piece's hash to its root and size as "root/size". Copies of one piece on several hosts
// fall together, so two leases compare equal when they store the same pieces, wherever those are.
std::map<std::string, std::string> pieceContent(const Lease& l) {
  std::map<std::string, std::string> out;
  for (const Assignment& a : l.Assignments) {
    out.emplace(a.Hash, a.Root + "/" + std::to_string(a.Size));
  }
  return out;
}

}  // namespace

base::Status Engine::Revise(const Lease& lease) {
  std::lock_guard lock(mu_);
  pruneSettled();
  const ledger::Config profile = cfg_.ledger->Config();
  if (!activeSigner(profile) || excluded(profile, lease)) return base::Fail(ErrIneligible);
  EKV_CHECK(lease.Verify(profile));
  if (currentSlot() >= lease.EndSlot) return base::Fail(ErrLeaseExpired);
  LeaseEntry* e = find(lease.ID);
  if (e == nullptr) return base::Fail(ErrUnknownLease);
  const Lease& stored = e->Current;
  const std::string stored_owner = stored.Owner();
  // Bootstrap leases need no payment; others must be paid by the owner of the stored lease, not by
  // whoever the new one names.
  auto paid = [&] {
    return e->TrustedBootstrap || cfg_.ledger->StoragePaidBy(lease.ID, stored_owner);
  };
  // Resending the lease already held is not an error and changes nothing, but it succeeds only if
  // the lease is paid.
  if (lease.Revision == stored.Revision && sameSignedLease(stored, lease)) {
    return paid() ? base::Ok() : base::Fail(ErrNoConfirmedPayment);
  }
  if (stored.AutoRepair || !stored.SpreadRoute.empty()) return base::Fail(ErrDelegatedPlacements);
  const std::string owner = lease.Owner();
  if (profile.IsCommittee()) {
    if (lease.AutoRepair || lease.StandbyPeers != stored.StandbyPeers) {
      return base::Fail(ErrCommitteeReplicas);
    }
    for (const Assignment& a : lease.Assignments) {
      if (a.Address == owner) return base::Fail(ErrOwnStorage);
    }
  }
  // Revisions go up by exactly one, so a stored 2 accepts only 3. Owner, size and both slots stay
  // fixed, because the payment was made for those terms.
  if (stored.Revision == kUntilDeletedEnd || lease.Revision != stored.Revision + 1 ||
      owner != stored_owner || lease.LogicalBytes != stored.LogicalBytes ||
      lease.StartSlot != stored.StartSlot || lease.EndSlot != stored.EndSlot) {
    return base::Fail(ErrInvalidRevision);
  }
  for (const ledger::Transaction& p : state_.Pending) {
    if (p.ContractID == lease.ID) return base::Fail(ErrWaitInitialPayment);
  }
  if (!paid()) return base::Fail(ErrNoConfirmedPayment);
  const auto before = pieceContent(stored);
  const auto after = pieceContent(lease);
  // Equal counts, together with each old piece being found below, prove that the two sets are the
  // same. Only the hosts may differ.
  if (before.size() != after.size()) return base::Fail(ErrContentChanged);
  for (const auto& [hash, content] : before) {
    auto it = after.find(hash);
    if (it == after.end() || it->second != content) return base::Fail(ErrContentChanged);
  }
  LeaseEntry old = *e;
  // "stored" refers to e->Current, so this copy has to happen before the new lease is assigned. It
  // is made on the first revision only; later ones leave the original signed lease in place.
  if (profile.IsCommittee() && !e->CommitteeInitialLease) e->CommitteeInitialLease = stored;
  // The hosts being replaced join the history, so a later archive still lists them.
  e->RepairHistory = mergedLocations({&old.RepairHistory.List(), &old.Current.Assignments});
  e->Current = lease;
  auto saved = save();
  if (!saved) {
    *find(lease.ID) = std::move(old);
    return saved;
  }
  return base::Ok();
}

// Adds a lease that counts as paid without any payment, which is why committee profiles refuse it.
// The same lease sent again is accepted, but an ID held in any other way is not taken over.
base::Status Engine::RegisterTrustedBootstrap(const Lease& lease) {
  if (cfg_.ledger->Config().IsCommittee()) return base::Fail(ErrBootstrapCommittee);
  std::lock_guard lock(mu_);
  pruneSettled();
  const ledger::Config profile = cfg_.ledger->Config();
  EKV_CHECK(lease.Verify(profile));
  if (state_.Retired.contains(lease.ID)) return base::Fail(ErrRetired);
  if (LeaseEntry* e = find(lease.ID)) {
    if (e->TrustedBootstrap && sameSignedLease(e->Current, lease)) return base::Ok();
    return base::Fail(ErrDuplicateLease);
  }
  if (state_.Leases.size() >= kMaxLeases) return base::Fail(ErrLeaseLimit);
  LeaseEntry e;
  e.Current = lease;
  e.TrustedBootstrap = true;
  state_.Leases.push_back(std::move(e));
  auto saved = save();
  if (!saved) {
    state_.Leases.pop_back();
    return saved;
  }
  return base::Ok();
}

base::Status Engine::Submit(const ledger::Transaction& tx) {
  if (cfg_.ledger->Config().IsCommittee()) return base::Fail(ErrCertifiedPayments);
  std::lock_guard lock(mu_);
  pruneSettled();
  const ledger::Config profile = cfg_.ledger->Config();
  if (tx.Kind == ledger::kKindPriceVote) {
    EKV_CHECK(cfg_.ledger->CheckVoteForSlot(tx, cfg_.ledger->Snapshot().LastSlot));
  }
  // A storage payment has to come through Register, where it is checked against its lease.
  if (tx.Kind != ledger::kKindTransfer && tx.Kind != ledger::kKindPrivateDelivery &&
      tx.Kind != ledger::kKindPriceVote) {
    return base::Fail(ErrPaymentNeedsLease);
  }
  const size_t before = state_.Pending.size();
  EKV_CHECK(queue(tx, profile));
  auto saved = save();
  if (!saved) {
    state_.Pending.resize(before);
    return saved;
  }
  return base::Ok();
}

// Makes, signs and applies a welcome block for the address, and answers Ok if one was already
// claimed. state_ is not touched. Holding mu_ keeps two claims through this engine from using the
// same next slot.
base::Status Engine::ClaimWelcome(const std::string& address) {
  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  Ledger& led = *cfg_.ledger;
  if (led.WelcomeClaimed(address)) return base::Ok();
  ledger::Block b = EKV_TRY(led.MakeWelcomeBlock(led.NextWelcomeSlot(), address));
  EKV_CHECK(b.Sign(cfg_.signer));
  if (!cfg_.ledger_path.empty()) return led.ApplyBlockAndSave(b, now(), cfg_.ledger_path);
  return led.ApplyBlock(b, now());
}

bool Engine::HasLabWork() {
  std::lock_guard lock(mu_);
  if (!state_.Pending.empty()) return true;
  const uint64_t s = currentSlot();
  for (const LeaseEntry& e : state_.Leases) {
    // The end slot itself still counts as work, since pruneSettled may hold a lease there until
    // its last block is in.
    if (e.Current.EndSlot >= s) return true;
  }
  return false;
}

size_t Engine::Pending() {
  std::lock_guard lock(mu_);
  return state_.Pending.size();
}

// ---- upload admission ----

base::Status Engine::AuthorizeUpload(const std::string& uploader, const std::string& host,
                                     const std::string& lease_id, const std::string& hash,
                                     uint32_t size) {
  // Nothing is pruned on this path, so each entry's end slot is tested here. A lease must first
  // prove funded, and then the host, hash and size must match one of its effective assignments.
  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  const ledger::Config profile = cfg_.ledger->Config();
  Ledger& led = *cfg_.ledger;
  if (!activeSigner(profile) || led.Banned(uploader) || !profile.ChainID.starts_with("ekv-lab-")) {
    return base::Fail(ErrLabOnly);
  }
  const uint64_t s = currentSlot();
  // The validator's own repair write needs no funding of its own: the grant
  // checked the lease when it was made.
  if (repair_grant_ && uploader == cfg_.signer->Address() && lease_id == repair_grant_->LeaseID &&
      host == repair_grant_->To.PeerID && hash == repair_grant_->To.Hash &&
      size == repair_grant_->To.Size && s < repair_grant_->EndSlot) {
    return base::Ok();
  }
  for (const LeaseEntry& e : state_.Leases) {
    if (e.TrustedBootstrap || e.Current.ID != lease_id || e.Current.Owner() != uploader ||
        s >= e.Current.EndSlot) {
      continue;
    }
    // Three things count as funding, tried in order: a confirmed payment by the uploader, an
    // active reservation the balance still covers beside other promises, or a queued payment that
    // is next by nonce and covered by the balance.
    bool funded = led.StoragePaidBy(lease_id, uploader);
    if (!funded && activeReservation(e)) {
      funded = canFund(uploader, lease_id, e.Reservation->Amount);
    }
    if (!funded) {
      const uint64_t next = led.Nonce(uploader) + 1;
      const ledger::Amount balance = led.Balance(uploader);
      for (const ledger::Transaction& tx : state_.Pending) {
        if (tx.Kind == ledger::kKindStoragePayment && tx.ContractID == lease_id &&
            tx.Sender() == uploader && tx.Nonce == next && balance >= tx.Amount) {
          funded = true;
          break;
        }
      }
    }
    if (!funded) return base::Fail(ErrNotFunded);
    // The uploader may not send to an assignment that pays the uploader's own address, nor to a
    // host whose address is banned.
    for (const Assignment& a : e.Effective()) {
      if (a.PeerID == host && a.Hash == hash && a.Size == size && a.Address != uploader &&
          !led.Banned(a.Address)) {
        return base::Ok();
      }
    }
  }
  return base::Fail(ErrNotAuthorized);
}

bool Engine::RecordedBinding(const std::string& lease_id, const std::string& peer,
                             const std::string& payout) {
  // Looks only at the assignments in the current signed lease, not at repaired or earlier
  // locations. The first entry with the ID settles the answer.
  std::lock_guard lock(mu_);
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID != lease_id) continue;
    for (const Assignment& a : e.Current.Assignments) {
      if (a.PeerID == peer && a.Address == payout) return true;
    }
    return false;
  }
  return false;
}

}  // namespace ekv::rewards
