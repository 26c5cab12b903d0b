// Blocks: the ledger's unit of change. Signing bytes, hash, the development
// validator's signature, the shape check every block passes first, and the
// pair network's capacity rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ledger/records.hpp"
#include "ledger/transaction.hpp"

namespace ekv::ledger {

// validateShape accepts this value only, and it is part of the signing bytes, so raising it
// changes hashes and rejects blocks of the former version.
inline constexpr uint8_t kBlockVersion = 6;
inline constexpr size_t kMaxBlockTransactions = 1'000;
// Applies to Approvals and Certificate separately.
inline constexpr size_t kMaxAttestations = 1'024;
// Limits a sum computed from list sizes, which is cheap and runs before any encoding.
inline constexpr uint64_t kBlockByteEstimateLimit = 2'097'152;
// Limits the real encoded size, and so also catches what the estimate does not count, such as
// recovery members.
inline constexpr size_t kBlockJSONLimit = 4'194'304;

// Callers tell failures apart with Is against these objects, so a rule that must be recognisable
// needs its own. Being inline, each is one object across all translation units.
inline const base::Sentinel ErrRecoveryShape{"recovery certificate must change membership only"};
inline const base::Sentinel ErrBlockHeader{"invalid block header or transaction count"};
inline const base::Sentinel ErrLaunchBlock{"invalid launch block"};
inline const base::Sentinel ErrPenaltyBlock{"invalid penalty block"};
inline const base::Sentinel ErrRotationBlock{"invalid rotation block"};
inline const base::Sentinel ErrApprovalCount{"invalid approval count"};
inline const base::Sentinel ErrApprovalShape{"invalid approval shape"};
inline const base::Sentinel ErrTooManySignatures{"too many committee signatures"};
inline const base::Sentinel ErrCommitteeSignatureLength{"invalid committee signature length"};
inline const base::Sentinel ErrBlockSignatureLength{"invalid block signature length"};
inline const base::Sentinel ErrWelcomeBlock{"invalid welcome block"};
inline const base::Sentinel ErrTxSignatureLength{"invalid transaction signature length"};
inline const base::Sentinel ErrBlockBytes{"block exceeds byte limit"};
inline const base::Sentinel ErrBlockJSON{"block exceeds JSON transport limit"};
inline const base::Sentinel ErrNilSigner{"nil block signer"};
inline const base::Sentinel ErrReservation{"reservation must cover 10 to 16000 whole GB"};
inline const base::Sentinel ErrOccupiedExceeds{"occupied weight exceeds verified capacity"};
inline const base::Sentinel ErrOccupiedUnverified{"occupied host lacks a verified reservation"};
inline const base::Sentinel ErrOccupiedNotPair{"occupied weights require a pair network"};

// One seat's signed commit vote (or, with ballot 0, an evidence approval).
struct Attestation {
  uint64_t Ballot = 0;
  uint16_t Member = 0;
  // Exactly 32 bytes in an approval; a certificate entry may leave it shorter or empty.
  base::Bytes PublicKey;
  base::Bytes Signature;
  friend bool operator==(const Attestation&, const Attestation&) = default;
  template <class V>
  void Fields(V& v) {
    // These names are the wire form, so renaming one breaks exchange with peers.
    v("ballot", Ballot);
    v("member", Member);
    v("public_key", PublicKey);
    v("signature", Signature);
  }
};

// Recovery, Launch, Penalty and Rotation exclude one another in a valid block, and none of them
// goes together with a welcome, transactions or verified hosts. A default block is invalid, since
// its version and height are 0.
struct Block {
  std::optional<ledger::Recovery> Recovery;
  std::optional<Page> Launch;
  std::optional<ledger::Penalty> Penalty;
  std::optional<ledger::Rotation> Rotation;
  std::vector<Attestation> Approvals;
  uint8_t Version = 0;
  std::string ChainID;
  uint64_t Height = 0;
  std::string PreviousHash;
  uint64_t Slot = 0;
  uint64_t RewardIndex = 0;
  std::vector<Transaction> Transactions;
  // Sorted by address; on a pair network each entry is also held to the reservation limits.
  std::vector<HostWeight> VerifiedHosts;
  // A subset of VerifiedHosts in the same order, with no entry larger than its reservation. Empty
  // off pair networks.
  std::vector<HostWeight> OccupiedHosts;
  std::string WelcomeAddress;
  // Empty on a proposal, otherwise 64 bytes.
  base::Bytes Signature;
  std::vector<Attestation> Certificate;

  // Compares approvals and certificates too, so two blocks with the same hash can still be
  // unequal.
  friend bool operator==(const Block&, const Block&) = default;

  template <class V>
  void Fields(V& v) {
    // Fields marked kOmitEmpty vanish from the JSON when empty; transactions, verified_hosts and
    // signature are written regardless, which counts towards blockJSONSize.
    v("recovery", Recovery, json::kOmitEmpty);
    v("launch", Launch, json::kOmitEmpty);
    v("penalty", Penalty, json::kOmitEmpty);
    v("rotation", Rotation, json::kOmitEmpty);
    v("approvals", Approvals, json::kOmitEmpty);
    v("version", Version);
    v("chain_id", ChainID);
    v("height", Height);
    v("previous_hash", PreviousHash);
    v("slot", Slot);
    v("reward_index", RewardIndex);
    v("transactions", Transactions);
    v("verified_hosts", VerifiedHosts);
    v("occupied_hosts", OccupiedHosts, json::kOmitEmpty);
    v("welcome_address", WelcomeAddress, json::kOmitEmpty);
    v("signature", Signature);
    v("certificate", Certificate, json::kOmitEmpty);
  }

  base::Status Sign(const wallet::Wallet* w);
  std::string Hash() const;
  base::Bytes signingBytes() const;
  base::Status validateShape() const;
  base::Status checkCapacityWeights() const;
  // Expects host lists that passed validateShape. The shares together make up the whole amount.
  base::Result<std::map<std::string, Amount>> proofShares(Amount amount) const;
  bool recoveryOnly() const;
};

// Size in bytes of the block's standard JSON encoding, the transport limit's
// measure. The one place where that encoding's treatment of empty lists
// matters to consensus.
base::Result<size_t> blockJSONSize(const Block& b);

}  // namespace ekv::ledger
