// Where the pieces of one file go, from nothing but the free storage slots
// that each candidate host reported. Hosts are named by their position in the
// caller's list; all randomness comes from the system's secure random source.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.hpp"

namespace ekv::policy {

inline const base::Sentinel ErrPlacementBounds{"invalid placement bounds"};
inline const base::Sentinel ErrNoRemoteCapacity{
    "no remote storage capacity for every shard; try again when a host is online"};
inline const base::Sentinel ErrPuzzleBounds{"invalid puzzle placement bounds"};
inline const base::Sentinel ErrNoOnlineHost{"no online storage host"};
inline const base::Sentinel ErrPuzzleStorage{"insufficient storage for every puzzle piece"};
inline const base::Sentinel ErrTooManyHosts{"too many storage hosts"};

inline constexpr int64_t kMaxPlannedPieces = 1024;
inline constexpr size_t kMaxPlacementCandidates = 128;
inline constexpr size_t kMaxPlannedHosts = 10;
inline constexpr size_t kMaxCopies = 4;

// One entry per piece, each the host indices that receive it.
using Layout = std::vector<std::vector<int64_t>>;

// Plain copies: every entry has the same number (1..4) of distinct hosts.
base::Result<Layout> PlanStorage(int64_t pieces, std::span<const uint64_t> free_slots);

// One host per entry. The layout may be longer than `pieces` (so that every
// used host gets the same share); the caller encrypts with its length.
base::Result<Layout> PlanPuzzle(int64_t pieces, std::span<const uint64_t> free_slots);

struct RecoveryPlacement {
  Layout layout;  // rows x width entries, row-major; column c is one host throughout
  int width = 0;  // 0: no recovery layout fits (not a failure)
};
base::Result<RecoveryPlacement> RecoveryPlan(int64_t logical_bytes, int64_t piece_bytes,
                                             std::span<const uint64_t> free_slots);

}  // namespace ekv::policy
