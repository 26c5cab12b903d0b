// Shared by the package's sources and tests only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "ledger/transaction.hpp"
#include "rewards/custody.hpp"
#include "rewards/lease.hpp"

namespace ekv::rewards {

inline constexpr std::string_view kLeaseTag = "EKV/v5/lease";

base::Bytes signingBytes(const Lease& l);
std::string initialCommitment(const Lease& l);
base::Status verifyPlacements(const Lease& l);
base::Status checkSpread(const Lease& l);
base::Status validateStandby(const Lease& l);
bool validHash(std::string_view s);
bool validPeerID(std::string_view s);
bool standbyNetwork(const ledger::Config& cfg);
std::vector<ledger::HostWeight> weights(const std::map<std::string, uint64_t>& totals);

// Data pieces per stripe of a recovery layout of r hosts (0 outside 3..10).
uint64_t recoveryDataPieces(uint64_t r);

}  // namespace ekv::rewards

namespace ekv::rewards {

struct UploadReservation;
struct LeaseEntry;
class Engine;
struct Persisted;

inline constexpr std::string_view kReservationTag = "EKV/staging/1";

bool sameSignedLease(const Lease& a, const Lease& b);
base::Bytes reservationPayload(const UploadReservation& r, std::string_view lease_id);
bool authentic(const UploadReservation& r, const Lease& l);
bool matchesStorageTerms(const ledger::Transaction& tx, const ledger::Config& cfg,
                         uint64_t logical_bytes, bool until_deleted);
uint64_t slotSeconds(const ledger::Config& cfg);
bool communityChain(std::string_view chain_id);
// (peer, piece) pairs of the lists in order, each once, as bare custody records.
std::vector<Assignment> mergedLocations(
    std::initializer_list<const std::vector<Assignment>*> lists);
std::string standbyOf(const LeaseEntry& e);
// The history followed by (peer, hash) for each hash, as merged locations.
std::vector<Assignment> withCustody(const std::vector<Assignment>& history, const std::string& peer,
                                    const std::vector<std::string>& hashes);
bool holdsCustody(const std::vector<Assignment>& records, const std::string& peer,
                  const std::string& hash);

base::Status validateRepaired(const std::vector<Assignment>& repaired, const Lease& l);
// The pieces of one distribution bucket, as bare copies of their primaries.
std::vector<Assignment> spreadParts(const Lease& l, int64_t bucket);
// Over the entry's first `seats` seats (all of them by default).
SpreadOffer spreadOffer(const LeaseEntry& e, const std::string& host, const std::string& address,
                        size_t seats = SIZE_MAX);
bool validSpreadSeats(const LeaseEntry& e);

struct LeaseEvidence;
struct LeaseHead;
struct RetiredStorage;
// The canonical forms every member derives alike; custody digests hash them.
std::vector<Assignment> orderedLocations(const std::vector<Assignment>& list);
bool sameLocations(const std::vector<Assignment>& a, const std::vector<Assignment>& b);
LeaseEntry canonicalEntry(const LeaseEntry& e);
LeaseEvidence signedEvidence(const LeaseEntry& e);
LeaseEvidence archiveEvidence(const RetiredStorage& r);
LeaseHead custodyHead(const std::string& lease_id, const LeaseEvidence& evidence);
base::Bytes leaseHashInput(const std::string& lease_id, const LeaseEvidence& evidence);
std::string handoffDigest(const std::string& genesis_id, const std::vector<LeaseHead>& heads);
base::Result<LeaseEntry> recoverEntry(const std::string& lease_id,
                                      const std::optional<ledger::Transaction>& payment,
                                      const LeaseEvidence& evidence, const ledger::Config& cfg);

}  // namespace ekv::rewards

#include "rewards/engine.hpp"

namespace ekv::rewards {

// The JSON inside the sealed state file.
base::Result<Persisted> decodeState(base::ByteView plain);

// The engine's insides, for its own tests.
struct EngineAccess {
  static Persisted State(Engine& e) {
    std::lock_guard l(e.mu_);
    return e.state_;
  }
  static void SetState(Engine& e, Persisted s) {
    std::lock_guard l(e.mu_);
    e.state_ = std::move(s);
  }
  static void Latch(Engine& e, base::Error err) {
    std::lock_guard l(e.mu_);
    e.fatal_ = std::move(err);
  }
  static base::Status Save(Engine& e) {
    std::lock_guard l(e.mu_);
    return e.save();
  }
  static void Prune(Engine& e) {
    std::lock_guard l(e.mu_);
    e.pruneSettled();
  }
  static uint64_t CurrentSlot(Engine& e) { return e.currentSlot(); }
  static bool ActiveSigner(Engine& e) { return e.activeSigner(e.cfg_.ledger->Config()); }
  static void CapacityResult(Engine& e, const CapacityKey& k, bool ok) {
    e.noteCapacityResult(k, ok);
  }
  static std::vector<CapacityJob> ProofWork(Engine& e) { return e.proofWork(e.now()); }
  static base::Task<void> RunCapacityProofs(Engine& e, base::Context ctx,
                                            std::chrono::milliseconds period) {
    return e.capacityLoop(std::move(ctx), period);
  }
  static void Proven(Engine& e, const CapacityKey& k, int64_t at) {
    std::lock_guard l(e.mu_);
    e.verified_[k] = at;
  }
};

}  // namespace ekv::rewards
