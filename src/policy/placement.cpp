/*
 * Turns reported free slot counts into host choices in three ways: spread copies, a round-robin
 * deal, and fixed columns of a striped layout. Each planner drops hosts that cannot serve, picks
 * at random among the rest and uses at most ten. The caller's counts are only read, so a plan
 * reserves nothing. A failed random read ends the planning with that error.
 */
#include "policy/placement.hpp"

#include <algorithm>
#include <numeric>

#include "platform/crypto/crypto.hpp"
#include "policy/policy.hpp"

namespace ekv::policy {
namespace {

base::Result<uint64_t> randomWord() {
  uint64_t w = 0;
  EKV_CHECK(crypto::RandomBytes(base::MutableByteView(reinterpret_cast<uint8_t*>(&w), sizeof w)));
  return w;
}

// Uniform in [0, n) without modulo bias.
base::Result<uint64_t> uniform(uint64_t n) {
  // The limit is a multiple of n, so each remainder is equally likely below it. For n = 10 the six
  // highest words are redrawn. n must not be zero; callers pass at least 1.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t w = EKV_TRY(randomWord());
    if (w < limit) return w % n;
  }
}

template <class T>
base::Status shuffle(std::vector<T>& v) {
  // Fisher-Yates from the back: slot b - 1 takes one of the first b elements, itself included.
  for (size_t b = v.size(); b >= 2; --b) {
    const uint64_t r = EKV_TRY(uniform(b));
    std::swap(v[b - 1], v[r]);
  }
  return base::Ok();
}

struct host {
  int64_t idx;
  uint64_t free;
};

}  // namespace

base::Result<Layout> PlanStorage(int64_t pieces, std::span<const uint64_t> free_slots) {
  if (pieces < 1 || pieces > kMaxPlannedPieces || free_slots.size() > kMaxPlacementCandidates) {
    return base::Fail(ErrPlacementBounds);
  }
  std::vector<host> kept;
  for (size_t i = 0; i < free_slots.size(); ++i) {
    if (free_slots[i] > 0) kept.push_back({static_cast<int64_t>(i), free_slots[i]});
  }
  EKV_CHECK(shuffle(kept));
  // The cut must follow the shuffle, or hosts late in the caller's list would never be picked.
  if (kept.size() > kMaxPlannedHosts) kept.resize(kMaxPlannedHosts);

  size_t copies = std::min(kept.size(), kMaxCopies);
  while (copies > 0) {
    // Each attempt starts from the full counts, since a failed one has already spent slots. Five
    // hosts with one slot each and 3 pieces fail at 4, 3 and 2 copies and fit at 1.
    std::vector<host> work = kept;
    Layout layout(static_cast<size_t>(pieces));
    bool fits = true;
    for (auto& entry : layout) {
      EKV_CHECK(shuffle(work));
      // Stable, so equal slot counts stay in the random order just drawn.
      std::stable_sort(work.begin(), work.end(),
                       [](const host& a, const host& b) { return a.free > b.free; });
      // Sorted by free slots, so a zero here means fewer than `copies` hosts have room left.
      if (work[copies - 1].free == 0) {
        fits = false;
        break;
      }
      for (size_t c = 0; c < copies; ++c) {
        entry.push_back(work[c].idx);
        --work[c].free;
      }
    }
    if (fits) return layout;
    --copies;
  }
  return base::Fail(ErrNoRemoteCapacity);
}

base::Result<Layout> PlanPuzzle(int64_t pieces, std::span<const uint64_t> free_slots) {
  if (pieces < 1 || pieces > kMaxPlannedPieces || free_slots.size() > kMaxPlacementCandidates) {
    return base::Fail(ErrPuzzleBounds);
  }
  std::vector<int64_t> order;
  for (size_t i = 0; i < free_slots.size(); ++i) {
    if (free_slots[i] > 0) order.push_back(static_cast<int64_t>(i));
  }
  EKV_CHECK(shuffle(order));
  if (order.empty()) return base::Fail(ErrNoOnlineHost);
  if (order.size() > kMaxPlannedHosts) order.resize(kMaxPlannedHosts);

  const auto n = static_cast<uint64_t>(pieces);
  const uint64_t j = order.size();
  // Rounded-up share per host: 5 pieces on 3 hosts give q = 2 and 6 entries. If one host has less
  // than q free, the length stays at 5 and the others take up its share.
  const uint64_t q = (n + j - 1) / j;
  const bool even = std::all_of(order.begin(), order.end(),
                                [&](int64_t h) { return free_slots[static_cast<size_t>(h)] >= q; });
  const uint64_t length = even ? q * j : std::max(n, j);

  std::vector<uint64_t> left;
  for (int64_t h : order) left.push_back(free_slots[static_cast<size_t>(h)]);
  Layout layout;
  layout.reserve(length);
  while (layout.size() < length) {
    bool placed = false;
    for (size_t u = 0; u < order.size() && layout.size() < length; ++u) {
      if (left[u] == 0) continue;
      layout.push_back({order[u]});
      --left[u];
      placed = true;
    }
    // A full round without a placement means every chosen host is full; without this check the
    // loop would not end.
    if (!placed) return base::Fail(ErrPuzzleStorage);
  }
  return layout;
}

base::Result<RecoveryPlacement> RecoveryPlan(int64_t logical_bytes, int64_t piece_bytes,
                                             std::span<const uint64_t> free_slots) {
  if (free_slots.size() > kMaxPlacementCandidates) return base::Fail(ErrTooManyHosts);
  const size_t widest = std::min(free_slots.size(), kMaxPlannedHosts);
  for (size_t w = widest; w >= kRecoveryMinHosts; --w) {
    if (logical_bytes < 0 || piece_bytes < 1) break;
    const RecoveryShape shape =
        RecoveryLayout(static_cast<uint64_t>(logical_bytes), static_cast<uint64_t>(piece_bytes), w);
    // A narrower width has fewer data pieces, so a file too small for this one may still fit.
    if (shape.stripes == 0) continue;
    std::vector<int64_t> eligible;
    for (size_t i = 0; i < free_slots.size(); ++i) {
      if (free_slots[i] >= shape.stripes) eligible.push_back(static_cast<int64_t>(i));
    }
    if (eligible.size() < w) continue;
    // A partial shuffle: only the first w positions are drawn, which gives w distinct hosts.
    for (size_t l = 0; l < w; ++l) {
      const uint64_t d = EKV_TRY(uniform(eligible.size() - l));
      std::swap(eligible[l], eligible[l + d]);
    }
    RecoveryPlacement plan;
    plan.width = static_cast<int>(w);
    plan.layout.reserve(shape.stripes * w);
    for (uint64_t row = 0; row < shape.stripes; ++row) {
      for (size_t c = 0; c < w; ++c) plan.layout.push_back({eligible[c]});
    }
    return plan;
  }
  return RecoveryPlacement{};
}

}  // namespace ekv::policy
