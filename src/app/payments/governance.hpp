// The storage price vote: the governance view of this wallet and its vote in
// the open window. A vote is a wallet transaction like any other: it waits
// for the wallet's earlier payments and then holds the next nonce as the
// payment queue's prior until it is confirmed or its window ends.
#pragma once

#include <cstdint>
#include <string>

#include "app/payments/payments.hpp"
#include "app/service/service.hpp"
#include "ledger/governance.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline const base::Sentinel ErrVotePrice{"enter a positive EKV price with up to eight decimals"};
inline const base::Sentinel ErrVoteClosed{
    "wallet is ineligible, already voted, or this window has closed"};
inline constexpr std::string_view kVoteRetryPrefix = "Signed vote saved for automatic retry: ";

// Both hold op shared: the page reads the view on every render pass, and a
// transfer that holds op for hours must not freeze it; spend orders the vote
// against every other signer.
base::Task<base::Result<ledger::PriceGovernance>> GetPriceGovernance(Service& s, base::Context ctx);
// The vote's transaction ID; a failed submission still answers it, and the
// payment queue sends the saved vote again.
base::Task<base::Result<std::string>> VoteStoragePrice(Service& s, base::Context ctx,
                                                       std::string price, uint64_t window_start);

}  // namespace ekv::app
