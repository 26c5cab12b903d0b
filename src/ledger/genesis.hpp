// The genesis profile: which network this is, who validates it, and every
// rule switch that its family and economy version select.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/money.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::ledger {

inline constexpr std::string_view kPairPrefix = "ekv-lab-public-v2-community-pair-v1-";
inline constexpr std::string_view kOpenPrefix = "ekv-lab-public-v2-community-open-";
inline constexpr std::string_view kOpenLaunchPrefix = "ekv-lab-public-v2-community-open-s1-";

inline const base::Sentinel ErrLaunchOperator{"invalid one-time launch operator"};
inline const base::Sentinel ErrRotatingGenesis{"invalid rotating committee genesis"};
inline const base::Sentinel ErrDevnetGenesis{"invalid devnet genesis configuration"};

struct Config {
  // Live membership and sanctioned seats; empty in a genesis profile and never
  // part of the genesis ID.
  std::vector<std::string> Active;
  std::array<uint64_t, 16> BannedSeats{};

  std::string TestStarter;
  uint8_t EconomyVersion = 0;
  std::string ChainID;
  int64_t GenesisTime = 0;
  base::Bytes ValidatorPublicKey;
  std::vector<base::Bytes> Committee;
  std::vector<std::string> CommitteeAddresses;

  // The profile's JSON form; the live-only fields stay out of it.
  template <class V>
  void Fields(V& v) {
    v("test_starter", TestStarter, json::kOmitEmpty);
    v("economy_version", EconomyVersion, json::kOmitEmpty);
    v("chain_id", ChainID);
    v("genesis_time", GenesisTime);
    v("validator_public_key", ValidatorPublicKey, json::kOmitEmpty);
    v("committee", Committee, json::kOmitEmpty);
    v("committee_addresses", CommitteeAddresses, json::kOmitEmpty);
  }

  uint64_t SlotSeconds() const;
  bool IsLab() const;
  bool OneTimeStorage() const { return EconomyVersion == 1; }
  bool HourlyPayouts() const { return EconomyVersion == 3; }
  // Storage payments carry a term and a file size.
  bool StorageChoice() const { return EconomyVersion == 2 || EconomyVersion == 3; }
  bool AutomaticWelcome() const;
  uint64_t LeaseEndSlot(uint64_t start_slot) const;
  // Storage terms (terms.cpp).
  bool AcceptsTerm(bool permanent) const;
  uint64_t LeaseEndForTerm(uint64_t start_slot, bool permanent) const;
  uint64_t TerminalSlots() const;
  Amount HourlyEmission(uint64_t slot) const;
  Amount WelcomeLimit() const;
  Amount WelcomeGrant() const;
  Amount WelcomeRemaining(Amount issued) const;
  std::string LaunchOperator() const;
  bool FounderOnly() const;
  // (last completed slot at now, true), or (0, false) while slot 0 runs.
  std::pair<uint64_t, bool> latestLaunchSlot(int64_t now_unix) const;
  bool validTestStarter() const;

  // Seats, quorum and ballots (committee.cpp).
  int CommitteeSize() const;
  bool IsCommittee() const { return CommitteeSize() > 0; }
  // (seat, true) when the key holds an active seat; else (search position, false).
  std::pair<uint16_t, bool> CommitteeIndex(base::ByteView public_key) const;
  int Quorum() const;
  uint16_t BallotMember(uint64_t ballot) const;
  bool validBallot(uint64_t ballot) const;
  uint64_t ballotStride() const;
  bool PairNetwork() const;
  bool Rotating() const;
  // The member list of an address committee: the live one once set.
  const std::vector<std::string>& addresses() const {
    return Active.empty() ? CommitteeAddresses : Active;
  }
};

// A pair-network chain ID that ends in a launch name: [fs][01]-<24 lower hex>.
bool pairLaunchName(std::string_view chain_id);
bool isPairNetwork(std::string_view chain_id);
bool isOpenNetwork(std::string_view chain_id);

base::Status validateConfig(const Config& cfg);

// Lower-case hex SHA-256 over the profile and every economic constant.
std::string GenesisID(const Config& cfg);
// The byte string that GenesisID hashes.
base::Bytes genesisBytes(const Config& cfg);

}  // namespace ekv::ledger
