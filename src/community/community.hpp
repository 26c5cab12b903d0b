// The signed community profile: a manifest that fixes a two-seat Tor mesh
// network by its operators' signed identities and its genesis hour. Nothing
// in it is taken on trust: the whole genesis plan is recomputed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "sharedprofile/seed.hpp"

namespace ekv::community {

inline constexpr size_t kMaxDocumentBytes = 32 * 1024;
inline constexpr std::string_view kIdentityTag = "EKV/community/v1/identity";
inline constexpr std::string_view kContactTag = "EKV/community/v1/contact";

inline const base::Sentinel ErrDocument{"invalid or oversized community document"};
inline const base::Sentinel ErrNoncanonical{"unexpected fields or noncanonical community document"};
inline const base::Sentinel ErrFounderIdentity{
    "a signed founder identity and a whole UTC hour are required"};
inline const base::Sentinel ErrAmbiguous{"ambiguous provisional identity"};
inline const base::Sentinel ErrFounderPolicy{"invalid founder policy"};
inline const base::Sentinel ErrPairHour{"two validators and a whole UTC hour are required"};
inline const base::Sentinel ErrIdentity{"duplicate or unverified validator identity"};
inline const base::Sentinel ErrNotOperator{
    "the operator creating the launch plan must be one of its two validators"};
inline const base::Sentinel ErrLaunchPolicy{
    "launch policy does not designate the selected validator"};
inline const base::Sentinel ErrFounderOne{"founder stage requires one identity"};
inline const base::Sentinel ErrPlanMismatch{
    "network plan does not match the signed identities and hourly rules"};
inline const base::Sentinel ErrContactCount{
    "each enrolled identity requires its own signed contact"};
inline const base::Sentinel ErrContact{"contact signature, genesis or operator mismatch"};
inline const base::Sentinel ErrPin{
    "Genesis lock mismatch. Use the original signed release and its matching public profile"};
inline const base::Sentinel ErrNeedPair{"a certified pair profile is required"};
inline const base::Sentinel ErrNoLaunchOperator{"launch operator missing from signed plan"};

struct Identity {
  base::Bytes PublicKey;
  base::Bytes Proof;  // signs kIdentityTag, a zero byte and the key

  template <class V>
  void Fields(V& v) {
    v("validator_key", PublicKey);
    v("proof", Proof);
  }
  std::string Address() const;
};

struct Contact {
  std::string GenesisID;
  std::string Address;
  sharedprofile::Seed Seed;
  base::Bytes Signature;

  template <class V>
  void Fields(V& v) {
    v("genesis_id", GenesisID);
    v("address", Address);
    v("seed", Seed);
    v("signature", Signature);
  }
  // The signed bytes: kContactTag, a zero byte and the record with no signature.
  base::Result<base::Bytes> payload() const;
};

struct Plan {
  std::string GenesisID;
  ledger::Config Ledger;
  std::vector<Identity> Operators;  // by wallet address

  template <class V>
  void Fields(V& v) {
    v("genesis_id", GenesisID);
    v("ledger", Ledger);
    v("operators", Operators);
  }
  // The plan must be exactly the one its identities and genesis hour imply.
  base::Status Validate() const;
};

// The verified "tor-mesh" shared network profile the manifest implies.
base::Result<std::string> VerifyProfile(base::ByteView document);

// The build's genesis lock against a genesis ID.
base::Status VerifyPin(std::string_view lock, std::string_view genesis_id);

// The genesis ID of a verified seated manifest's founder stage.
base::Result<std::string> FounderGenesis(base::ByteView document);

// The one-seat provisional plan that precedes the seated pair.
base::Result<Plan> FounderPlan(base::ByteView founder_key, base::ByteView proof,
                               int64_t genesis_time);

}  // namespace ekv::community
