// The background scheduler of a running node: ledger sync, a development
// validator's blocks, committee settlement and lease sync, the wallet's
// payouts and the owner-side repair pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ekv::app {

// One row of the wallet's payouts as the window shows them.
struct Payout {
  std::string time;    // "time": end of the block's slot, RFC 3339 UTC, whole seconds
  std::string amount;  // "amount": "%d.%08d" coins
  std::string detail;  // "detail"
};

inline constexpr size_t kMaxPayouts = 100;

// What one run of the scheduler leaves for the window; made anew by each
// start, kept across a stop.
struct Scheduled {
  std::vector<Payout> payouts;   // under Service::mu_; oldest first, at most kMaxPayouts
  uint64_t reported_height = 0;  // under Service::mu_; 0 before the first scan
  // Unix time of the last settlement that waited for a validator quorum.
  std::atomic<int64_t> quorum_wait_unix{0};
};

}  // namespace ekv::app
