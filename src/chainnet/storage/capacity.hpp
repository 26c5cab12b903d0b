// The committee's capacity rounds: the limits of reports and vault samples,
// and the agreement rules that turn a quorum of reports into credited
// capacity. Every member must reach the same result from the same reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/wire/messages.hpp"
#include "ledger/genesis.hpp"
#include "ledger/money.hpp"

namespace ekv::chainnet {

inline constexpr std::string_view kCommitteeCapacityTag = "EKV/preview/committee-capacity/1";
inline constexpr std::string_view kSoloCapacityTag = "EKV/preview/solo-capacity/1";
inline constexpr std::string_view kChallengeTag = "EKV/pair/v1/challenge";
inline constexpr std::string_view kSampleTag = "EKV/pair/v1/host";
inline constexpr std::string_view kSamplesTag = "EKV/pair/v1/samples";

inline constexpr size_t kMaxReady = 256;
inline constexpr size_t kMaxExternal = 4096;
inline constexpr size_t kMaxSamples = 4096;
inline constexpr size_t kMaxPeerChars = 128;
inline constexpr uint64_t kGigabyte = 1'000'000'000;
inline constexpr uint64_t kMaxHostBytes = 16'000'000'000'000;
inline constexpr size_t kSampleWorkers = 32;
inline constexpr std::chrono::seconds kSampleWindow{2};

inline constexpr std::chrono::seconds kCapacityWindow{5};

// Callers in other packages compare these two word for word.
inline constexpr std::string_view kWaitingForValidators = "waiting for storage validator quorum";
inline constexpr std::string_view kWaitingForReports = "waiting for capacity report quorum";

// Refusals of the member's side; callers in other packages compare none of
// them, peers read them.
inline constexpr std::string_view kMissingOrganizer = "missing capacity organizer";
inline constexpr std::string_view kRoundNotCurrent = "capacity round is not current";
inline constexpr std::string_view kNoTestVault = "no eligible test vault";
inline constexpr std::string_view kInvalidSampleSet = "invalid host sample set";
inline constexpr std::string_view kUnexpectedSamples = "unexpected host samples";
inline constexpr std::string_view kInvalidChallenge = "invalid reservation challenge";
inline constexpr std::string_view kChallengeOutside = "reservation challenge outside current round";
inline constexpr std::string_view kNoReservation = "no eligible reservation";

// Whole decimal gigabytes from 5 to 16,000.
bool eligibleTestVault(uint64_t bytes);
// Whole decimal gigabytes from 10 to 16,000.
bool eligibleSampleBytes(uint64_t bytes);

struct pairAgreement {
  std::vector<std::string> ready;
  std::vector<ledger::HostWeight> verified;
  std::vector<ledger::HostWeight> occupied;
};

// Pair networks: payments at least a quorum of reports hold ready, the
// sampled vaults, and for each sampled host the quorum-th largest measured
// weight its sample covers. Reports must already be checked.
pairAgreement pairCapacity(const std::vector<capacityReport>& reports, const ledger::Config& cfg);

// Other networks: what the lowest seat's report and its best-agreeing peer
// report have in common. contributors are the hosts already credited for
// reserved vaults, which no weight credits again.
std::pair<std::vector<std::string>, std::vector<ledger::HostWeight>> commonCapacity(
    const std::vector<capacityReport>& reports, const std::map<std::string, uint64_t>& contributors,
    const ledger::Config& cfg);

}  // namespace ekv::chainnet
