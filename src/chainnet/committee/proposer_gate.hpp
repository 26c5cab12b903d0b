// One block proposal at a time per member. Reward work (settlements, launch
// and gap blocks) goes before ordinary proposers, and callers that only try
// the gate never take it while reward work waits. Held across network calls,
// so waiting parks the coroutine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ledger/genesis.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::chainnet {

class coordinatorGate {
 public:
  // Ok once the caller holds the gate; ctx's failure when it ends first,
  // and then nothing is held.
  base::Task<base::Status> acquire(base::Context ctx, bool reward);
  bool TryLock();
  void Unlock();

 private:
  // Under mu_: the waiters' wake-up, fired by the caller once mu_ is released.
  std::shared_ptr<base::CancelSource> notify();

  std::mutex mu_;
  bool held_ = false;
  int waitingRewards_ = 0;
  std::shared_ptr<base::CancelSource> changed_;
};

// How long reward work keeps listening for late committee answers once a
// quorum has answered: half of what is left of the slot after a 3 s margin,
// within [150 ms, 2 s].
std::chrono::nanoseconds rewardGrace(std::chrono::system_clock::time_point now,
                                     const ledger::Config& cfg);

}  // namespace ekv::chainnet
