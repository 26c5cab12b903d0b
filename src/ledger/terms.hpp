// Storage terms and their prices: which terms a network offers, what a term
// costs at a rate, when its lease ends, and the payment that buys it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "ledger/money.hpp"
#include "ledger/transaction.hpp"

namespace ekv::ledger {

inline const base::Sentinel ErrQuoteInput{"invalid storage size or price"};
inline const base::Sentinel ErrQuoteOverflow{"storage quote overflow"};
inline const base::Sentinel ErrQuoteSupply{"storage price exceeds EKV supply"};
inline const base::Sentinel ErrTermUnavailable{"storage term unavailable on this network"};
inline const base::Sentinel ErrTermOrSize{"invalid storage term or size"};
inline const base::Sentinel ErrPriceChanged{"storage price changed; request a new quote"};

inline constexpr uint8_t kTermMonth = 1;
inline constexpr uint8_t kTermPermanent = 2;
// The rate while governance has set none: base units per 10^11 bytes per 30 days.
inline constexpr Amount kDefaultStorageRate = 50'000'000;
inline constexpr Amount kMaxStorageRate = 1'000'000'000'000;
inline constexpr uint64_t kMaxQuoteBytes = uint64_t{1} << 41;
inline constexpr uint64_t kMaxPaymentBytes = 3'000'000'000;

// The price of bytes for 30 days at rate; at least one base unit.
base::Result<Amount> storageQuote(uint64_t bytes, Amount rate);
// Until deleted costs ten months.
base::Result<Amount> termQuote(uint64_t bytes, Amount rate, bool permanent);

// The rate a price state's rate stands for.
constexpr Amount rateInForce(Amount state_rate) {
  return state_rate == 0 ? kDefaultStorageRate : state_rate;
}

// A signed storage payment for the term; on networks without a choice of
// term it carries neither term nor size.
base::Result<Transaction> NewStoragePaymentForTerm(const Config& cfg, const wallet::Wallet* w,
                                                   Amount amount, uint64_t nonce,
                                                   std::string_view contract_id,
                                                   const std::vector<HostWeight>& hosts,
                                                   uint64_t storage_bytes, bool permanent);

}  // namespace ekv::ledger
