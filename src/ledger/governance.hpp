// Storage-price governance: voting windows on a schedule fixed by the genesis
// profile, eligibility by proven storage before a window, the weighted lower
// median of the votes, and the view the front end shows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.hpp"

namespace ekv::ledger {

inline const base::Sentinel ErrVoteWindow{"voting window has changed or is closed"};
inline const base::Sentinel ErrVoteIneligible{
    "wallet lacks verified storage in the eligibility period"};
inline const base::Sentinel ErrVoteRepeated{"this wallet already voted in this window"};
inline const base::Sentinel ErrVoteBand{
    "proposed storage price is outside this window's allowed range"};

inline constexpr uint64_t kApprovalBps = 5'000;
inline constexpr const char* kApproved = "Approved";
inline constexpr const char* kQuorumNotReached = "Quorum not reached";

struct votingSchedule {
  uint64_t firstWindow = 0;
  uint64_t period = 0;
  uint64_t openSlots = 0;
  uint64_t lookback = 0;
  uint64_t minProofs = 0;
  uint64_t minVoters = 0;
  // (start, open): the window slot lies in, or the next one when closed.
  std::pair<uint64_t, bool> window(uint64_t slot) const;
};

// The eight values the genesis ID commits to (genesis.cpp).
std::array<uint64_t, 8> governanceValues(const Config& cfg);
votingSchedule schedule(const Config& cfg);

using Weights = std::map<std::string, unsigned __int128>;
// Proven kibibytes per wallet over the proof blocks of the lookback before
// start; blocks in height order.
Weights eligibleWeights(const std::vector<std::unique_ptr<Block>>& blocks, uint64_t start,
                        const votingSchedule& s);

// The state's current rate, and the band a vote must fall in.
Amount currentRate(const priceState& p);
std::pair<Amount, Amount> voteBounds(const priceState& p);
// (weighted lower median of the votes, voted share of the weight in basis points).
std::pair<Amount, uint64_t> tally(const priceState& p);
void advance(priceState& p, const votingSchedule& s, uint64_t slot,
             const std::vector<std::unique_ptr<Block>>& blocks);
base::Status checkVote(const priceState& p, const Transaction& vote);

base::Result<Transaction> NewPriceVote(const Config& cfg, const wallet::Wallet* w, Amount price,
                                       uint64_t window, uint64_t nonce);
// The end of slot as RFC 3339 UTC text; empty when it cannot be written so.
std::string voteSlotDate(const Config& cfg, uint64_t slot);

struct PriceGovernance {
  std::string CurrentPrice;
  std::string ProposedPrice;
  std::string PreviousPrice;
  uint64_t PreviousWindowStartSlot = 0;
  uint64_t PreviousVoters = 0;
  uint64_t PreviousEligibleHosts = 0;
  uint64_t PreviousParticipationBps = 0;
  std::string PreviousProposedPrice;
  std::string Result;
  std::string Status;
  bool Eligible = false;
  bool Voted = false;
  uint64_t WindowStartSlot = 0;
  uint64_t WindowEndSlot = 0;
  std::string WindowOpensAt;
  std::string WindowClosesAt;
  uint64_t ConfirmedSlot = 0;
  uint64_t SecondsRemaining = 0;
  uint64_t ParticipationBps = 0;
  uint64_t Voters = 0;
  uint64_t EligibleHosts = 0;
  std::string MinPrice;
  std::string MaxPrice;
  uint64_t ActivationSlot = 0;
  bool Accelerated = false;
  friend bool operator==(const PriceGovernance&, const PriceGovernance&) = default;
  template <class V>
  void Fields(V& v) {
    v("currentPrice", CurrentPrice);
    v("proposedPrice", ProposedPrice);
    v("previousPrice", PreviousPrice);
    v("previousWindowStartSlot", PreviousWindowStartSlot);
    v("previousVoters", PreviousVoters);
    v("previousEligibleHosts", PreviousEligibleHosts);
    v("previousParticipationBps", PreviousParticipationBps);
    v("previousProposedPrice", PreviousProposedPrice);
    v("result", Result);
    v("status", Status);
    v("eligible", Eligible);
    v("voted", Voted);
    v("windowStartSlot", WindowStartSlot);
    v("windowEndSlot", WindowEndSlot);
    v("windowOpensAt", WindowOpensAt);
    v("windowClosesAt", WindowClosesAt);
    v("confirmedSlot", ConfirmedSlot);
    v("secondsRemaining", SecondsRemaining);
    v("participationBps", ParticipationBps);
    v("voters", Voters);
    v("eligibleHosts", EligibleHosts);
    v("minPrice", MinPrice);
    v("maxPrice", MaxPrice);
    v("activationSlot", ActivationSlot);
    v("accelerated", Accelerated);
  }
};

}  // namespace ekv::ledger
