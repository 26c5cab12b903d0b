// The background scheduler of a running node: ledger sync, a development
// validator's blocks, committee settlement and lease sync, the wallet's
// payouts and the owner-side repair pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/block.hpp"
#include "ledger/ledger.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/engine.hpp"

namespace ekv::p2p {
class Priority;
}

namespace ekv::app {

class Service;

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

inline constexpr std::chrono::seconds kSyncTimeout{25};
inline constexpr std::chrono::seconds kSettleTimeout{40};
inline constexpr std::chrono::seconds kLeaseSyncTimeout{20};
inline constexpr std::chrono::milliseconds kPayoutWatch{500};
inline constexpr int kRepairEvery = 4;  // main ticks

// Everything outside the service record that the scheduler asks: the running
// node's chain service, network node, rewards engine, ledger and wallet.
// Called from several tasks at once.
class Chain {
 public:
  virtual ~Chain() = default;

  virtual size_t Peers() = 0;
  virtual std::shared_ptr<p2p::Priority> Priority() = 0;  // null: none

  virtual base::Task<base::Status> SyncAvailable(base::Context ctx, std::string preferred) = 0;
  virtual base::Task<base::Status> SettleCommitteeStorage(base::Context ctx) = 0;
  virtual base::Task<base::Status> SyncCommitteeLeases(base::Context ctx) = 0;
  virtual bool HasVoter() = 0;
  virtual bool SharedCapacityEnabled() = 0;
  virtual bool UploadReservationsEnabled() = 0;
  virtual size_t SoloPending() = 0;

  virtual bool HasEngine() = 0;
  virtual bool HasLabWork() = 0;
  virtual base::Task<std::pair<rewards::Result, base::Status>> Tick(base::Context ctx,
                                                                    int64_t now) = 0;

  virtual bool HasLedger() = 0;
  virtual uint64_t Height() = 0;
  virtual std::optional<ledger::Block> BlockAt(uint64_t height) = 0;
  virtual std::optional<ledger::PayoutMap> PayoutsAt(uint64_t height) = 0;
  virtual uint64_t Nonce(const std::string& address) = 0;
  virtual bool RewardDue(uint64_t slot) = 0;
  virtual bool HourlyCloseDue(uint64_t slot) = 0;
  virtual bool PriceWindowTransitionDue(uint64_t slot) = 0;
  virtual bool StarterOpen() = 0;

  virtual std::string WalletAddress() = 0;  // empty without a wallet
};

// The running node's own components behind Chain; null when it is not running.
std::shared_ptr<Chain> nodeChain(Service& s);

// What the scheduler drives besides the chain.
struct Duties {
  std::shared_ptr<Chain> chain;
  // Wakes the storage queue without waiting; a wake already pending is enough.
  std::function<void()> wake_storage;
  // One pass of the owner-side replica checker over the catalog.
  std::function<base::Task<void>(base::Context)> check_replicas;
  // The committee duties of rotating chains, each run until its context
  // ends: rotation and outage recovery, sanctions, and the launch-hour then
  // gap-hour checkpoints in one task. Unset: not run.
  std::function<base::Task<void>(base::Context)> maintain_committee;
  std::function<base::Task<void>(base::Context)> maintain_sanctions;
  std::function<base::Task<void>(base::Context)> checkpoints;
  // Hears every settlement round: its duration and its outcome. Unset: nobody.
  std::function<void(std::chrono::nanoseconds, const base::Status&)> observe_round;
  // How long a wait goes before the clock is read again: a clock set by hand
  // (or a system clock that jumps) is followed within this.
  std::chrono::milliseconds recheck{1'000};
};

// Runs fn at once, then on every tick of `period` on `clock` until ctx ends.
// Runs never overlap: ticks that pass during a run are one tick, run at once
// after it. ctx is tested before each run. fn must outlive the call.
base::Task<void> runPeriodic(base::Context ctx, const base::Clock& clock,
                             std::chrono::milliseconds period,
                             const std::function<base::Task<void>()>& fn,
                             std::chrono::milliseconds recheck = std::chrono::seconds(1));

// The main tick's period: 30 s, 2 s on lab chains.
std::chrono::milliseconds basePeriod(const ledger::Config& profile);

// Runs until ctx ends, then waits for its duties; the running node's
// components from the service record.
base::Task<void> background(Service& s, base::Context ctx);
base::Task<void> background(Service& s, base::Context ctx, Duties duties);

// One slot step of a development network's validator.
base::Task<void> tickSigner(Service& s, Chain& chain, base::Context ctx, base::TimePoint now);
// Scans the blocks not scanned yet (at most the last 100 the first time) for
// payouts to the wallet.
void recordPayouts(Service& s, Chain& chain);
// The owner-side repair pass; only networks without a committee have one.
base::Task<void> repairFiles(Service& s, const Duties& duties, base::Context ctx);

}  // namespace ekv::app
