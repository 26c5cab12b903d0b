// The owner-signed lease of one stored file: its pieces, the hosts that keep
// each copy, who is paid for them and for which slots. Client, validators
// and the engine all rely on the same signed bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ledger/genesis.hpp"
#include "ledger/money.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::rewards {

inline constexpr uint8_t kLeaseVersion = 6;
inline constexpr uint64_t kUntilDeletedEnd = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kMaxLogicalBytes = 3'000'000'000ULL;
inline constexpr size_t kMaxAssignments = 16'384;
inline constexpr size_t kMaxLeasePeers = 10;
inline constexpr size_t kMaxCopies = 4;
inline constexpr size_t kMaxPeerAddresses = 8;
inline constexpr size_t kMaxPeerAddressLength = 512;
inline constexpr uint32_t kMaxPieceSize = 4 * 1024 * 1024;
inline constexpr uint64_t kPieceOverhead = 16;

inline const base::Sentinel ErrNilLeaseWallet{"nil lease signing wallet"};
inline const base::Sentinel ErrLeaseGenesisChange{"cannot change existing lease genesis"};
inline const base::Sentinel ErrSpreadNetwork{"distribution requires a committee storage network"};
inline const base::Sentinel ErrStandbyNetwork{"standby copies require the three-seat lab network"};
inline const base::Sentinel ErrLeaseGenesis{"lease belongs to a different genesis"};
inline const base::Sentinel ErrBillingTerm{"lease billing term differs from genesis"};
inline const base::Sentinel ErrInitialLease{"committee payment must bind the exact initial lease"};
inline const base::Sentinel ErrLeaseHeader{"invalid signed lease header"};
inline const base::Sentinel ErrUpfrontEnd{"upfront lease must remain active until revoked"};
inline const base::Sentinel ErrLeaseDuration{"invalid lease duration or size"};
inline const base::Sentinel ErrLeaseSignature{"invalid lease signature"};
inline const base::Sentinel ErrAssignmentCount{"invalid assignment count"};
inline const base::Sentinel ErrShardCommitment{"invalid shard commitment"};
inline const base::Sentinel ErrCommittedPeer{"invalid committed peer"};
inline const base::Sentinel ErrPeerAddressLong{"peer address too long"};
inline const base::Sentinel ErrTooManyPeers{"lease exceeds ten distinct storage peers"};
inline const base::Sentinel ErrDuplicateCommitment{"duplicate peer/shard commitment"};
inline const base::Sentinel ErrConflictingCommitment{"conflicting shard commitments"};
inline const base::Sentinel ErrCopyCount{"every shard requires one to four distinct hosts"};
inline const base::Sentinel ErrSizesDisagree{"logical and ciphertext sizes disagree"};
inline const base::Sentinel ErrRecoveryLayout{"invalid recovery lease layout"};
inline const base::Sentinel ErrRecoveryAssignment{"invalid recovery assignment"};
inline const base::Sentinel ErrSpreadPolicy{"invalid automatic distribution policy"};
inline const base::Sentinel ErrSpreadPrimary{
    "distribution requires one remote primary for each encrypted piece"};
inline const base::Sentinel ErrStandbyAuthorization{"invalid standby authorization"};
inline const base::Sentinel ErrStandbyPeer{"invalid standby peer"};
inline const base::Sentinel ErrStandbyLimits{"standby exceeds placement limits"};

// One copy of one piece on one host. As a custody record only Hash and
// PeerID are filled.
struct Assignment {
  std::string Hash;
  std::string Root;
  uint32_t Size = 0;
  std::string PeerID;
  std::string Address;
  // Signed as written: null and [] stay apart.
  std::optional<std::vector<std::string>> Addresses;

  template <class V>
  void Fields(V& v) {
    v("hash", Hash);
    v("root", Root);
    v("size", Size);
    v("peer_id", PeerID);
    v("address", Address);
    v("addresses", Addresses);
  }
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Lease {
  uint8_t RecoveryHosts = 0;
  uint8_t Version = 0;
  uint64_t Revision = 0;
  std::string ID;
  std::string ChainID;
  std::string GenesisID;
  base::Bytes OwnerPublicKey;
  uint64_t LogicalBytes = 0;
  uint64_t StartSlot = 0;
  uint64_t EndSlot = 0;
  bool UntilDeleted = false;
  bool AutoRepair = false;
  std::string SpreadRoute;
  std::vector<std::string> StandbyPeers;
  std::vector<Assignment> Assignments;
  base::Bytes Signature;

  template <class V>
  void Fields(V& v) {
    v("recovery_hosts", RecoveryHosts, json::kOmitEmpty);
    v("version", Version);
    v("revision", Revision);
    v("id", ID);
    v("chain_id", ChainID);
    v("genesis_id", GenesisID);
    v("owner_public_key", OwnerPublicKey);
    v("logical_bytes", LogicalBytes);
    v("start_slot", StartSlot);
    v("end_slot", EndSlot);
    v("until_deleted", UntilDeleted, json::kOmitEmpty);
    v("auto_repair", AutoRepair, json::kOmitEmpty);
    v("spread_route", SpreadRoute, json::kOmitEmpty);
    v("standby_peers", StandbyPeers, json::kOmitEmpty);
    v("assignments", Assignments);
    v("signature", Signature);
  }
  friend bool operator==(const Lease&, const Lease&) = default;

  // Fills the header and signs in place; the lease stays changed even when
  // the closing Verify fails.
  base::Status Sign(const ledger::Config& cfg, const wallet::Wallet* signer);
  // Binds the lease to the network and its billing rules, then VerifySignature.
  base::Status Verify(const ledger::Config& cfg) const;
  // Everything that needs no network.
  base::Status VerifySignature() const;
  // The host list a storage payment for this lease must carry.
  std::vector<ledger::HostWeight> Weights() const;
  std::string Owner() const;
  // Whether the validator's current placement may stand in for the signed one.
  base::Status ValidateRepairLocations(const std::vector<Assignment>& repaired) const;
  // How many distribution buckets the lease offers (0 without a spread route).
  int SpreadBuckets() const;
};

// A lease as it travels or is stored: unknown members refused.
base::Result<Lease> DecodeLease(std::string_view json);

}  // namespace ekv::rewards
