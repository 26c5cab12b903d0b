// The network's rule book: pure functions of a chain ID or plain numbers that
// every node must evaluate to the same integers.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace ekv::policy {

inline constexpr uint64_t kTotalEmission = 7'490'000'000'000'000ULL;
inline constexpr uint64_t kEras = 15;
inline constexpr uint64_t kHoursPerEra = 87'600;
inline constexpr uint64_t kLabSlotsPerHour = 360;
inline constexpr uint64_t kLabMonthlyLeaseSlots = 259'200;
inline constexpr uint64_t kBaseMonthlyLeaseSlots = 720;
inline constexpr uint64_t kParcelFeeBase = 10'000;
inline constexpr uint64_t kParcelMaxBytes = 67'000'000;
inline constexpr uint64_t kWelcomeLimit = 10'000'000'000'000ULL;
inline constexpr uint64_t kSupplyCap = 7'500'000'000'000'000ULL;
inline constexpr uint64_t kRecoveryMinHosts = 3;
inline constexpr uint64_t kRecoveryMaxHosts = 10;
inline constexpr uint64_t kRecoveryPieceBytes = 4'194'288;  // 4 MiB shard less the 16-byte tag
inline constexpr uint64_t kRecoveryMaxFileBytes = 3'000'000'000ULL;

inline const base::Sentinel ErrParcelSize{"parcel wire size outside limits"};

constexpr bool IsLab(std::string_view chain_id) { return chain_id.starts_with("ekv-lab-"); }
constexpr bool IsCycleLab(std::string_view chain_id) {
  return chain_id.starts_with("ekv-lab-cycle-");
}
constexpr bool HasActivationBonus(std::string_view chain_id) {
  return chain_id.starts_with("ekv-lab-public-v2-");
}
constexpr bool IsPublicBeta(std::string_view chain_id) {
  return chain_id.starts_with("ekv-lab-public-v2-") || chain_id.starts_with("ekv-lab-public-v1-");
}

constexpr uint64_t MonthlyLeaseSlots(std::string_view chain_id) {
  return IsLab(chain_id) && !IsCycleLab(chain_id) ? kLabMonthlyLeaseSlots : kBaseMonthlyLeaseSlots;
}

// One unit per started 100 bytes of the sealed parcel, plus the base fee.
base::Result<uint64_t> ParcelFee(uint64_t wire_size);

// Units minted before era k (k <= 15), exact: M = 228,583,635,975 * 32,767 + 7,175.
constexpr uint64_t emittedBefore(uint64_t k) {
  const uint64_t x = (uint64_t{1} << 15) - (uint64_t{1} << (15 - k));
  return x * 228'583'635'975ULL + x * 7'175 / 32'767;
}

constexpr uint64_t EpochBudget(uint64_t era) {
  if (era >= kEras) return 0;
  return emittedBefore(era + 1) - emittedBefore(era);
}

// Spreads an era's budget over its n indices so they add up to it exactly.
constexpr uint64_t slotAmount(uint64_t index, uint64_t slots_per_era) {
  const uint64_t n = slots_per_era;
  if (n == 0 || index / n >= kEras) return 0;
  const uint64_t d = EpochBudget(index / n);
  const unsigned __int128 r = index % n;
  const unsigned __int128 m = d % n;
  return static_cast<uint64_t>(d / n + (r + 1) * m / n - r * m / n);
}

constexpr uint64_t Hourly(uint64_t hour) { return slotAmount(hour, kHoursPerEra); }

constexpr uint64_t LabHourly(uint64_t slot) {
  const uint64_t h = Hourly(slot / kLabSlotsPerHour);
  const uint64_t j = slot % kLabSlotsPerHour;
  const uint64_t m = h % kLabSlotsPerHour;
  return h / kLabSlotsPerHour + (j + 1) * m / kLabSlotsPerHour - j * m / kLabSlotsPerHour;
}

constexpr bool CanIssueGrant(uint64_t issued, uint64_t minted, uint64_t grant) {
  return grant <= kWelcomeLimit && issued <= kWelcomeLimit - grant && grant <= kSupplyCap &&
         minted <= kSupplyCap - grant && minted >= issued;
}

// Data pieces per stripe; the other hosts / 3 pieces are parity.
constexpr uint64_t RecoveryData(uint64_t hosts) {
  if (hosts < kRecoveryMinHosts || hosts > kRecoveryMaxHosts) return 0;
  return hosts - hosts / 3;
}

struct RecoveryShape {
  uint64_t data_pieces = 0;
  uint64_t stripes = 0;
  friend bool operator==(const RecoveryShape&, const RecoveryShape&) = default;
};

// The fewest stripes of k pieces of at most piece_limit bytes that hold size
// bytes; (0, 0) when the file cannot be recovery-coded.
constexpr RecoveryShape RecoveryLayout(uint64_t size, uint64_t piece_limit, uint64_t hosts) {
  const uint64_t k = RecoveryData(hosts);
  if (k == 0 || piece_limit < 1 || size < k || size > kRecoveryMaxFileBytes) return {};
  return {k, (size - 1) / piece_limit / k + 1};
}

constexpr uint64_t RecoveryPieceBytes() { return kRecoveryPieceBytes; }

}  // namespace ekv::policy
