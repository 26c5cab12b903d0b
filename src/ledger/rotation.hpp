// Membership rotation on rotating networks: seat consent of candidates, who
// may come in and who may be replaced, and the rule that turns a certified
// rotation record into the next membership.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/records.hpp"

namespace ekv::ledger {

inline const base::Sentinel ErrRotationPhase{"rotation not due or wrong handover phase"};
inline const base::Sentinel ErrActiveIncumbent{"replacement requires an inactive incumbent"};
inline const base::Sentinel ErrFirstHandover{
    "first handover needs at least two consenting successors"};
inline const base::Sentinel ErrCandidate{"ineligible or unsigned validator candidate"};
inline const base::Sentinel ErrRotationSize{"rotation must remove an incumbent"};

inline constexpr uint64_t kEligibleRounds = 60;
inline constexpr uint64_t kRotationSlots = 360;
inline constexpr uint64_t kRecentSlots = 60;

// The bytes a candidate signs to consent to a seat on top of parent.
base::Bytes candidateMessage(const Candidate& c, std::string_view parent, const Config& profile);
std::string CandidateAddress(const Candidate& c);
// An empty candidate when there is no wallet or more than one digest.
Candidate NewCandidate(const wallet::Wallet* w, std::string_view parent, std::string_view peer_id,
                       const Config& profile, const std::vector<std::string>& custody = {});
bool VerifyCandidate(const Candidate& c, const Config& profile, std::string_view parent);
std::vector<std::string> ActiveAddresses(const Config& c);

struct Progress {
  uint64_t rounds = 0;
  uint64_t span = 0;
  bool recent = false;
};

// The predicates over a state; the ledger's queries wrap them under its lock.
Progress validatorProgress(const State& s, const std::string& address);
bool eligible(const Config& profile, const State& s, const std::string& address);
bool replaceable(const Config& profile, const State& s, const std::string& address);
bool rotationReady(const Config& profile, const State& s);
// The state after a rotation block b on state s; the block pays nothing.
base::Result<State> applyRotation(const Config& profile, const State& s, const Block& b,
                                  int64_t now);
// The configuration that decided block h, given the history.
Config configAtParent(const Config& profile, const std::vector<membership>& history, uint64_t h);

}  // namespace ekv::ledger
