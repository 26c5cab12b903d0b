// Amounts of coin: text form, the capped addition, the storage-fee burn and
// the proportional split among hosts. All pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::ledger {

using Amount = uint64_t;

inline constexpr Amount kCoin = 100'000'000;
inline constexpr Amount kSupplyCap = 7'500'000'000'000'000ULL;

inline const base::Sentinel ErrAmountOverflow{"amount overflow or supply cap exceeded"};
inline const base::Sentinel ErrInvalidAmount{"invalid EKV amount"};
inline const base::Sentinel ErrAmountDigits{"amount must be decimal digits"};
inline const base::Sentinel ErrAmountLeadingZeros{"amount has leading zeros"};
inline const base::Sentinel ErrAmountExceedsCap{"amount exceeds supply cap"};
inline const base::Sentinel ErrAmountDecimals{"amount has more than 8 decimal places"};
inline const base::Sentinel ErrInvalidPercentage{"invalid percentage allocation"};
inline const base::Sentinel ErrNoEligibleHosts{"cannot distribute without eligible hosts"};
inline const base::Sentinel ErrZeroHostWeight{"zero host weight"};

struct HostWeight {
  std::string Address;
  uint64_t Bytes = 0;
  friend bool operator==(const HostWeight&, const HostWeight&) = default;
  template <class V>
  void Fields(V& v) {
    v("address", Address);
    v("bytes", Bytes);
  }
};

// "%d.%08d" of whole coins and remaining units; prints any 64-bit value.
std::string FormatAmount(Amount a);

// Refuses any operand or sum above the supply cap.
base::Result<Amount> addAmount(Amount a, Amount b);

base::Result<Amount> ParseAmount(std::string_view s);

struct PercentPart {
  Amount part = 0;
  uint8_t carry = 0;  // hundredths of a unit, 0..99
  friend bool operator==(const PercentPart&, const PercentPart&) = default;
};
base::Result<PercentPart> percentCarry(Amount amount, uint64_t percent, uint8_t carry);

struct FeeSplit {
  Amount host_share = 0;
  Amount burn = 0;
  uint8_t carry = 0;
  friend bool operator==(const FeeSplit&, const FeeSplit&) = default;
};
// Burns a tenth of a storage fee, carrying the hundredths to the next payment.
base::Result<FeeSplit> SplitStorageFee(Amount amount, uint8_t carry);

// Shares proportional to the weights, leftover units by largest remainder,
// ties by ascending address; the shares add up to amount exactly.
base::Result<std::map<std::string, Amount>> distribute(Amount amount,
                                                       const std::vector<HostWeight>& weights);

}  // namespace ekv::ledger
