// Which copies of a stored file's pieces to make, decided from heartbeat
// observations alone. Pure: no state, no I/O; the caller carries out the plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace ekv::policy {

// PlanRepairs returns the first failure it meets: bounds, then pieces and their holders, then the
// host cap, then candidates.
inline const base::Sentinel ErrRepairBounds{"invalid repair input bounds"};
inline const base::Sentinel ErrRepairShard{"invalid repair shard"};
inline const base::Sentinel ErrRepairHolder{"invalid or duplicate holder"};
inline const base::Sentinel ErrRepairHostCap{"file exceeds host cap"};
inline const base::Sentinel ErrRepairCandidate{"invalid repair candidate"};
inline const base::Sentinel ErrRepairDuplicateCandidate{"duplicate repair candidate"};

// Also the longest gap between two misses that still count as consecutive; a longer one restarts
// the count at 1.
inline constexpr std::chrono::seconds kRepairFreshness{90};
// Must not exceed kRepairFreshness, or the miss count could not get past 1.
inline constexpr std::chrono::seconds kRepairHeartbeatMin{60};
inline constexpr int64_t kRepairDeadMisses = 3;
// Both the number of copies aimed for and the most holders a piece may list.
inline constexpr size_t kRepairHolders = 4;
// Counts distinct hosts over all pieces of the file, not per piece.
inline constexpr size_t kRepairHostCap = 10;
inline constexpr size_t kRepairMaxPieces = 1024;
inline constexpr size_t kRepairMaxCandidates = 128;
inline constexpr size_t kRepairMaxObservations = 256;
inline constexpr size_t kRepairMaxPeerID = 128;

// Callers keep one per peer and pass it back as previous with the next probe.
struct RepairObservation {
  base::TimePoint At{};  // the zero time: never observed
  bool Reachable = false;
  // Consecutive counted misses, 0 after a successful probe and at most kRepairDeadMisses when set
  // by ObserveRepairHeartbeat.
  int64_t Misses = 0;

  bool fresh(base::TimePoint now) const;
  friend bool operator==(const RepairObservation&, const RepairObservation&) = default;
};

struct RepairShard {
  std::string Hash;
  std::vector<std::string> Holders;
  friend bool operator==(const RepairShard&, const RepairShard&) = default;
};

struct RepairCandidate {
  std::string ID;
  // One slot is used per planned copy, across all pieces in the same call.
  uint64_t FreeSlots = 0;
};

struct RepairAction {
  std::string Hash;
  std::string Source;
  std::string Destination;
  std::string Replace;  // empty: an additional copy
  // Fewer than two holders were live when planning of the piece began; copies planned since do not
  // clear it.
  bool Critical = false;
  friend bool operator==(const RepairAction&, const RepairAction&) = default;
};

struct RepairPlan {
  std::vector<RepairAction> actions;
  std::vector<std::string> lost;
  // Pieces to plan again later: lost, with an undetermined holder, or short of destinations. A
  // piece can be here and in actions too.
  std::vector<RepairShard> deferred;
};

using RepairObservations = std::map<std::string, RepairObservation, std::less<>>;

RepairObservation ObserveRepairHeartbeat(const RepairObservation& previous, base::TimePoint now,
                                         bool reachable);

bool validRepairHash(std::string_view text);

base::Result<RepairPlan> PlanRepairs(const std::vector<RepairShard>& pieces,
                                     const RepairObservations& observations,
                                     const std::vector<RepairCandidate>& candidates,
                                     base::TimePoint now);

}  // namespace ekv::policy
