// The coordinator that pays storage hosts: the leases it accepted, the
// records of ended ones and the payments waiting for settlement, sealed into
// one state file after every change. One mutex guards everything; the
// ledger's lock is only ever taken inside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/transaction.hpp"
#include "localfs/fs.hpp"
#include "platform/base/async.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "rewards/chain.hpp"
#include "rewards/custody.hpp"
#include "rewards/lease.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::rewards {

inline constexpr uint8_t kStateVersion = 6;
inline constexpr size_t kMaxLeases = 256;
inline constexpr size_t kMaxPending = 1000;
inline constexpr size_t kMaxEffectiveAssignments = 16'384;
inline constexpr int64_t kMaxStateFileSize = 32 * 1024 * 1024;
inline constexpr std::string_view kStatePurpose = "coordinator";
inline constexpr std::string_view kStateFileName = "coordinator.enc";

inline const base::Sentinel ErrMissingDependency{"missing devnet coordinator dependency"};
inline const base::Sentinel ErrNotPinnedValidator{"wallet is not the pinned devnet validator"};
inline const base::Sentinel ErrInvalidSnapshot{"invalid coordinator snapshot"};
inline const base::Sentinel ErrSavedReservation{"invalid saved upload reservation"};
inline const base::Sentinel ErrSavedRepair{"invalid delegated repair placements"};
inline const base::Sentinel ErrSavedSpread{"invalid automatic custody in coordinator snapshot"};
inline const base::Sentinel ErrDuplicateLeaseID{"duplicate lease ID in coordinator snapshot"};
inline const base::Sentinel ErrDuplicatePendingSender{
    "duplicate pending sender in coordinator snapshot"};
inline const base::Sentinel ErrSnapshotTooLarge{
    "coordinator snapshot exceeds its readable size limit"};
inline const base::Sentinel ErrStateWriteFailed{
    "coordinator state write failed; restart after fixing storage"};
inline const base::Sentinel ErrNonceOrFunds{"invalid next nonce or insufficient confirmed EKV"};
inline const base::Sentinel ErrSenderPending{"sender already has a pending transaction"};
inline const base::Sentinel ErrQueueFull{"pending queue full"};
inline const base::Sentinel ErrIneligible{"storage signer or participant is ineligible"};
inline const base::Sentinel ErrRetired{"storage lease is retired"};
inline const base::Sentinel ErrCommitteeAutoRepair{
    "committee leases require owner-signed repair revisions"};
inline const base::Sentinel ErrSelfHosted{"self-hosted data cannot earn lab rewards"};
inline const base::Sentinel ErrLeaseWindow{
    "new lease is expired, too far in the future, or already revised"};
inline const base::Sentinel ErrPaymentMismatch{"payment does not match signed lease and quote"};
inline const base::Sentinel ErrDifferentContent{
    "lease ID already registered with different signed content"};
inline const base::Sentinel ErrAlreadyPaid{"lease ID was already paid"};
inline const base::Sentinel ErrWorkloadCapacity{"active proof workload capacity reached"};
inline const base::Sentinel ErrDevnetLeaseLimit{"devnet lease limit reached"};
inline const base::Sentinel ErrPriceChanged{"storage price changed; request a new quote"};
inline const base::Sentinel ErrReservedFunds{
    "storage fee exceeds funds available after reservations"};
inline const base::Sentinel ErrLeaseExpired{"lease expired"};
inline const base::Sentinel ErrUnknownLease{"unknown lease"};
inline const base::Sentinel ErrNoConfirmedPayment{"lease has no confirmed storage payment"};
inline const base::Sentinel ErrDelegatedPlacements{
    "delegated lease placements are managed within the signed contract"};
inline const base::Sentinel ErrCommitteeReplicas{
    "committee replicas require owner signatures and the original standby policy"};
inline const base::Sentinel ErrOwnStorage{"cannot pay for own storage"};
inline const base::Sentinel ErrInvalidRevision{"invalid lease revision"};
inline const base::Sentinel ErrWaitInitialPayment{
    "wait for initial payment before revising placements"};
inline const base::Sentinel ErrContentChanged{"revision changed stored content"};
inline const base::Sentinel ErrBootstrapCommittee{"committee leases require a signed payment"};
inline const base::Sentinel ErrDuplicateLease{"duplicate lease"};
inline const base::Sentinel ErrLeaseLimit{"lease limit reached"};
inline const base::Sentinel ErrCertifiedPayments{"use certified committee payments"};
inline const base::Sentinel ErrPaymentNeedsLease{"storage payments require a signed lease"};
inline const base::Sentinel ErrLabOnly{"automatic admission is laboratory-only"};
inline const base::Sentinel ErrNotFunded{"storage payment not funded"};
inline const base::Sentinel ErrNotAuthorized{"shard not authorized by funded lease"};
inline const base::Sentinel ErrInvalidReservation{"invalid signed upload reservation"};
inline const base::Sentinel ErrReservationUnavailable{"upload reservation unavailable or expired"};
inline const base::Sentinel ErrReservationFunds{
    "insufficient available EKV for upload reservation"};
inline const base::Sentinel ErrFeeSigned{"storage fee already signed"};
inline const base::Sentinel ErrConflictingLease{"conflicting registered lease"};
inline const base::Sentinel ErrReservationCapacity{"storage reservation capacity reached"};

// How long a freshly signed reservation lasts, and how far ahead of the
// committee clock one may expire (a little slack for clock skew).
inline constexpr int64_t kReservationSeconds = 1800;
inline constexpr int64_t kReservationHorizon = 1830;
// A proven copy counts as stored for this long.
inline constexpr int64_t kProofFreshness = 1200;

// The owner's promise to pay for a lease before it is paid.
struct UploadReservation {
  ledger::Amount Amount = 0;
  int64_t Expires = 0;
  base::Bytes Signature;
  template <class V>
  void Fields(V& v) {
    v("amount", Amount);
    v("expires", Expires);
    v("signature", Signature);
  }
  friend bool operator==(const UploadReservation&, const UploadReservation&) = default;
};

UploadReservation SignUploadReservation(const wallet::Wallet& w, const std::string& lease_id,
                                        ledger::Amount amount, int64_t now);

// One copy under one lease revision: any change of placement, content or
// revision starts its proof history afresh.
struct CapacityKey {
  std::string lease;
  std::string peer;
  std::string hash;
  std::string root;
  std::string host;
  uint64_t revision = 0;
  uint32_t size = 0;
  auto operator<=>(const CapacityKey&) const = default;
};

CapacityKey capacityKey(const Lease& l, const Assignment& a);

// One capacity check: the copy and what its host is asked for.
struct CapacityJob {
  CapacityKey key;
  Assignment assignment;
};

struct LeaseEntry {
  std::vector<SpreadSeat> SpreadSeats;
  std::optional<UploadReservation> Reservation;
  std::optional<Lease> CommitteeInitialLease;
  Lease Current;
  std::vector<Assignment> Repaired;
  // Every (peer, piece) that held or may hold a copy; never shrinks.
  CustodyHistory RepairHistory;
  bool TrustedBootstrap = false;

  template <class V>
  void Fields(V& v) {
    v("spread_seats", SpreadSeats, json::kOmitEmpty);
    v("upload_reservation", Reservation, json::kOmitEmpty);
    v("committee_initial_lease", CommitteeInitialLease, json::kOmitEmpty);
    v("lease", Current);
    v("repaired", Repaired, json::kOmitEmpty);
    v("repair_history", RepairHistory, json::kOmitEmpty);
    v("trusted_bootstrap", TrustedBootstrap, json::kOmitEmpty);
  }
  friend bool operator==(const LeaseEntry&, const LeaseEntry&) = default;
  const std::vector<Assignment>& Effective() const {
    return Repaired.empty() ? Current.Assignments : Repaired;
  }
};

// What is kept of a lease that ended, was revoked or whose owner was sanctioned.
struct RetiredStorage {
  std::optional<LeaseEntry> Evidence;
  bool Spread = false;
  std::string Standby;
  std::optional<LeaseRevocation> Revocation;
  std::string Owner;
  std::vector<Assignment> Locations;
  bool Revoked = false;

  template <class V>
  void Fields(V& v) {
    v("signed_custody", Evidence, json::kOmitEmpty);
    v("spread", Spread, json::kOmitEmpty);
    v("standby", Standby, json::kOmitEmpty);
    v("committee_revocation", Revocation, json::kOmitEmpty);
    v("owner", Owner);
    v("locations", Locations, json::kOmitEmpty);
    v("revoked", Revoked, json::kOmitEmpty);
  }
  friend bool operator==(const RetiredStorage&, const RetiredStorage&) = default;
};

// A member's summary of one lease, compared across the committee. On
// community chains Digest hashes the lease's canonical custody evidence.
struct LeaseHead {
  std::string Digest;
  bool Retired = false;
  std::string ID;
  uint64_t Revision = 0;
  bool Revoked = false;
  template <class V>
  void Fields(V& v) {
    v("digest", Digest, json::kOmitEmpty);
    v("retired", Retired, json::kOmitEmpty);
    v("id", ID);
    v("revision", Revision, json::kOmitEmpty);
    v("revoked", Revoked, json::kOmitEmpty);
  }
  friend bool operator==(const LeaseHead&, const LeaseHead&) = default;
};

// What a member hands over for one lease; the receiver trusts none of it
// beyond what the ledger and the owner's signatures prove.
struct LeaseEvidence {
  std::vector<SpreadSeat> SpreadSeats;
  std::optional<RetiredStorage> Retired;
  std::optional<Lease> Initial;
  std::optional<Lease> Current;
  std::optional<ledger::Transaction> Pending;
  std::optional<LeaseRevocation> Revocation;
  std::vector<Assignment> History;
  template <class V>
  void Fields(V& v) {
    v("spread_seats", SpreadSeats, json::kOmitEmpty);
    v("retired", Retired, json::kOmitEmpty);
    v("initial", Initial, json::kOmitEmpty);
    v("current", Current, json::kOmitEmpty);
    v("pending", Pending, json::kOmitEmpty);
    v("revocation", Revocation, json::kOmitEmpty);
    v("history", History, json::kOmitEmpty);
  }
  friend bool operator==(const LeaseEvidence&, const LeaseEvidence&) = default;
};

inline constexpr size_t kMaxLeaseHeads = 64;

inline const base::Sentinel ErrLeaseEvidence{"invalid committee lease evidence"};
inline const base::Sentinel ErrCustodyHistory{"invalid custody history"};
inline const base::Sentinel ErrRevocationOwnerUnknown{
    "cannot yet establish owner for signed revocation"};
inline const base::Sentinel ErrMissingPayment{"missing certified payment"};
inline const base::Sentinel ErrInitialLeasePayment{"initial lease differs from certified payment"};
inline const base::Sentinel ErrRecoveryRevision{"invalid owner-signed recovery revision"};
inline const base::Sentinel ErrRecoveryContent{"recovery revision changed content"};
inline const base::Sentinel ErrMissingShard{"missing signed shard"};
inline const base::Sentinel ErrExpiredRecovery{"expired lease cannot authorize new writes"};
inline const base::Sentinel ErrLeaseCount{"lease count limit"};
inline const base::Sentinel ErrRecoveryWorkload{"proof workload limit"};
inline const base::Sentinel ErrConflictingRevisions{"conflicting owner revisions"};
inline const base::Sentinel ErrStaleCustody{"invalid or stale committee custody evidence"};
inline const base::Sentinel ErrInconsistentCustody{"inconsistent signed custody evidence"};
inline const base::Sentinel ErrCustodyWorkload{"recovered proof workload too large"};

// The JSON object sealed into the state file.
struct Persisted {
  std::map<std::string, RetiredStorage> Retired;
  uint8_t Version = kStateVersion;
  std::vector<LeaseEntry> Leases;
  std::vector<ledger::Transaction> Pending;

  template <class V>
  void Fields(V& v) {
    v("retired_storage", Retired, json::kOmitEmpty);
    v("version", Version);
    v("leases", Leases);
    v("pending", Pending);
  }
  friend bool operator==(const Persisted&, const Persisted&) = default;
};

struct Config {
  Ledger* ledger = nullptr;
  const wallet::Wallet* signer = nullptr;
  Verifier* verifier = nullptr;
  // Where set, blocks the engine applies are written to the ledger file.
  std::string ledger_path;
  // Empty: the state lives in memory only.
  std::string state_path;
  // Unix seconds; none means the system clock.
  std::function<int64_t()> now;
  // The disk seam; none means the real file system.
  std::shared_ptr<localfs::FileSystem> fs;
};

inline const base::Sentinel ErrCommitteeTick{"committee proof rounds require quorum certification"};
inline const base::Sentinel ErrNotCommittee{"not a committee ledger"};
inline const base::Sentinel ErrStandbyRound{"standby cannot propose a proof round"};
inline const base::Sentinel ErrRoundRunning{"proof round already running"};
inline const base::Sentinel ErrFirstSlot{"first hourly slot has not ended"};
inline const base::Sentinel ErrSlotOpen{"requested proof slot has not closed"};
inline const base::Sentinel ErrSlotSettled{"hour already settled"};
inline const base::Sentinel ErrCrossLease{"conflicting cross-lease host commitment"};
inline const base::Sentinel ErrProofWorkload{"coordinator proof workload limit reached"};
inline const base::Sentinel ErrCommitteeTransaction{
    "unexpected transaction in committee proof round"};
inline const base::Sentinel ErrNothingVerified{"no independently verified storage for this slot"};

inline constexpr int kProofWorkers = 8;
inline constexpr int kLeafChallenges = 4;
inline constexpr auto kProofRequestTimeout = std::chrono::seconds(10);

// What one proof round settled.
struct Result {
  uint64_t Slot = 0;
  std::string BlockHash;
  uint64_t VerifiedBytes = 0;
  int64_t FailedAssignments = 0;
  int64_t SettledTransactions = 0;
  int64_t DeferredTransactions = 0;
  template <class V>
  void Fields(V& v) {
    v("slot", Slot);
    v("block_hash", BlockHash);
    v("verified_bytes", VerifiedBytes);
    v("failed_assignments", FailedAssignments);
    v("settled_transactions", SettledTransactions);
    v("deferred_transactions", DeferredTransactions);
  }
};

// The last slot that has fully elapsed, if any.
std::pair<uint64_t, bool> LatestCompletedSlot(int64_t now, const ledger::Config& profile);

struct EngineAccess;

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> New(Config cfg);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Status Register(const Lease& lease, const ledger::Transaction& payment);
  base::Status Revise(const Lease& lease);
  base::Status RegisterTrustedBootstrap(const Lease& lease);
  base::Status Submit(const ledger::Transaction& tx);
  base::Status ClaimWelcome(const std::string& address);
  bool HasLabWork();
  size_t Pending();

  // None means admitted: a funded lease of the uploader assigns exactly this
  // piece to this host.
  base::Status AuthorizeUpload(const std::string& uploader, const std::string& host,
                               const std::string& lease_id, const std::string& hash, uint32_t size);
  // Whether a registered lease's own assignments bind the peer to the payout.
  bool RecordedBinding(const std::string& lease_id, const std::string& peer,
                       const std::string& payout);

  // Proves the latest closed slot's copies and applies its settlement block
  // (development networks).
  // After an applied block whose state save failed, the result comes with
  // the error: the block stays applied.
  base::Task<std::pair<Result, base::Status>> Tick(base::Context ctx, int64_t now);
  // The unsigned settlement block of a closed slot, for the committee to certify.
  base::Task<base::Result<ledger::Block>> PrepareCommitteeStorage(base::Context ctx, uint64_t slot);

  // The settlement input of a slot from the copies proven so far: the pending
  // payments whose every copy is proven, sorted by ID, and the bytes each host
  // of a paid lease proved.
  std::pair<std::vector<ledger::Transaction>, std::vector<ledger::HostWeight>> ReadyCapacity(
      uint64_t slot);

  // Hosts credited for reserved vault capacity in a slot; their paid copies
  // are spared challenges through three slots after it.
  void NoteReservations(uint64_t slot, const std::vector<std::string>& hosts);
  // Keeps proving the copies of held leases until ctx ends (only ctx ends it);
  // returns once every check it started has finished. The engine must outlive it.
  base::Task<void> RunCapacityProofs(base::Context ctx);

  // Admits an unpaid lease on the owner's signed promise to pay for it.
  base::Status ReserveUpload(const Lease& lease, const UploadReservation& reservation);
  // Whether every copy of a reserved lease is freshly proven, so the owner may pay.
  bool UploadReady(const std::string& lease_id);
  // Whether a user's spending leaves every open reservation of theirs funded.
  bool AllowsUserPayment(const ledger::Transaction& tx);

  // Delegated repair, where the validator keeps the copies of leases that
  // ask it to. One write at a time: BeginRepair grants it, and every grant
  // must be finished, or no other repair can start until restart.
  std::vector<RepairLease> RepairableLeases();
  base::Result<RepairWrite> BeginRepair(const std::string& lease_id, const Assignment& to,
                                        const std::string& replace);
  // ok: the target returned exactly the bytes written.
  base::Status FinishRepair(const RepairWrite& grant, bool ok);
  base::Result<std::vector<Assignment>> RepairLocations(const std::string& owner,
                                                        const std::string& lease_id);

  // Standby copies, asked for by the member itself (peer and own wallet).
  std::vector<RepairLease> StandbyLeases(const std::string& peer, const std::string& wallet);
  base::Status AuthorizeStandby(const std::string& peer, const std::string& wallet,
                                const std::string& lease_id, const std::string& hash,
                                uint32_t size);

  // Spread seats, asked for by a candidate host (peer and payout address).
  std::vector<SpreadOffer> SpreadOffers(const std::string& host, const std::string& address);
  std::vector<Assignment> SpreadPlan(const std::string& host, const std::string& address,
                                     const std::string& lease_id, int64_t bucket);
  base::Status AuthorizeSpread(const std::string& host, const std::string& address,
                               const std::string& lease_id, int64_t bucket, const std::string& hash,
                               uint32_t size);
  std::vector<Assignment> SpreadLocations(const std::string& owner, const std::string& lease_id);

  // Ends a lease on its owner's word; the answer lists every (piece, host)
  // that may hold a copy. Committee networks need the signed revocation.
  base::Result<std::vector<Assignment>> RevokeWithEvidence(
      const std::string& owner, const Lease& lease,
      const std::optional<LeaseRevocation>& revocation);
  base::Result<std::vector<Assignment>> RevokeStorage(const std::string& owner, const Lease& lease);
  // Whether a host may delete a piece of an ended lease. Never fails: every
  // doubt is false.
  bool AllowPurge(const std::string& owner, const std::string& lease_id, const std::string& hash,
                  const std::string& peer);
  // Retires the leases and payments of sanctioned owners (community chains).
  base::Status ApplySanctions();

  // Committee lease synchronisation: a member copies from another what it
  // lacks. On community chains these answer with certified custody.
  std::vector<LeaseHead> LeaseHeads(const std::string& after);
  bool NeedsLease(const LeaseHead& head);
  std::pair<rewards::LeaseEvidence, bool> LeaseEvidence(const std::string& lease_id);
  // Adopts what the ledger's confirmed payment and the owner's signatures
  // prove; nothing to adopt is no error.
  base::Status RecoverConfirmedLease(const std::string& lease_id,
                                     const rewards::LeaseEvidence& evidence);
  // One digest of all custody, equal on every member holding the same;
  // empty when this engine cannot vouch for its custody.
  std::string CustodyDigest();
  // Installs evidence only when it encodes to the head a quorum certified.
  base::Status RecoverCertifiedCustody(const LeaseHead& head,
                                       const rewards::LeaseEvidence& evidence);

 private:
  friend struct EngineAccess;
  explicit Engine(Config cfg);

  // applied: what a round reports of a block it applied before it failed.
  base::Task<base::Result<Result>> proofRound(base::Context ctx, int64_t now,
                                              std::optional<uint64_t> requested, ledger::Block* out,
                                              Result* applied = nullptr);
  struct RoundWork;
  struct RoundLease;
  base::Result<Result> settleRound(uint64_t v, bool committee, int64_t now_unix,
                                   const std::vector<ledger::Transaction>& pending,
                                   std::map<std::string, RoundLease>& leases,
                                   const std::set<std::string>& proven, ledger::Block* out,
                                   Result result, Result* applied);
  base::Task<void> proofWorker(base::Context ctx, RoundWork& work);
  base::Task<base::Result<bool>> verifyAssignment(base::Context ctx, std::string hash,
                                                  std::string root, uint32_t size,
                                                  std::string peer);

  // Records one capacity check's outcome.
  void noteCapacityResult(const CapacityKey& key, bool ok);
  // The capacity checks due now, most urgent first.
  std::vector<CapacityJob> proofWork(int64_t now);
  // The loop on a strand of the caller's executor; `period` is its tick.
  base::Task<void> capacityLoop(base::Context ctx, std::chrono::milliseconds period);
  base::Task<void> capacityTurns(base::Context ctx, std::chrono::milliseconds period);
  base::Task<bool> capacityCheck(base::Context ctx, Assignment a);

  base::Status load();
  base::Status validateLoaded(const ledger::Config& profile) const;
  base::Status save();
  void pruneSettled();
  RetiredStorage& archiveLease(const LeaseEntry& e, const ledger::Config& profile);
  uint64_t currentSlot() const;
  int64_t now() const;
  bool activeSigner(const ledger::Config& profile) const;
  bool reservationAcceptable(const Lease& l, const UploadReservation& r,
                             const ledger::Config& profile) const;
  bool excluded(const ledger::Config& profile, const Lease& l) const;
  base::Status queue(const ledger::Transaction& tx, const ledger::Config& profile);
  bool activeReservation(const LeaseEntry& e) const;
  bool canFund(const std::string& owner, const std::string& excluded_lease,
               ledger::Amount amount) const;
  size_t effectiveTotal() const;
  LeaseEntry* find(const std::string& id);

  struct RepairChange {
    size_t entry = 0;
    std::vector<Assignment> placement;
  };
  base::Result<RepairChange> repairChange(const std::string& lease_id, const std::string& replace,
                                          const Assignment& to);
  bool spreadLive(const LeaseEntry& e, const ledger::Config& profile) const;
  LeaseEntry* spreadEntry(const std::string& host, const std::string& address,
                          const std::string& lease_id, int64_t bucket,
                          const ledger::Config& profile);
  bool validArchiveLocked(const std::string& lease_id, const RetiredStorage& r) const;
  std::optional<rewards::LeaseEvidence> custodyEvidenceLocked(const std::string& lease_id) const;
  std::vector<LeaseHead> custodyHeadsLocked(const std::string& after, size_t limit) const;
  bool needsCustodyLocked(const LeaseHead& head) const;
  base::Result<LeaseEntry> validateCustodyLocked(const std::string& lease_id,
                                                 const rewards::LeaseEvidence& evidence) const;
  std::optional<ledger::Transaction> confirmedPayment(const std::string& lease_id) const;
  base::Status saveOrRestore(std::vector<LeaseEntry> leases,
                             std::map<std::string, RetiredStorage> retired,
                             std::vector<ledger::Transaction> pending);

  Config cfg_;
  std::mutex mu_;
  Persisted state_;
  std::optional<base::Error> fatal_;
  // When each copy was last proven; memory only, so a restart proves afresh.
  std::map<CapacityKey, int64_t> verified_;
  // The proven copies of paid leases per slot, the round of slot s at s % 3.
  struct PaidRound {
    uint64_t slot = 0;
    std::optional<std::set<CapacityKey>> seen;
  };
  std::array<PaidRound, 3> paid_;
  // Payout address -> latest slot it was credited for reserved vault capacity.
  std::map<std::string, uint64_t> reserved_;
  bool ticking_ = false;
  std::optional<RepairWrite> repair_grant_;
  uint64_t grant_serial_ = 0;
};

}  // namespace ekv::rewards
