// The process-wide limit on staged piece writes: a slot is taken before a
// piece goes to its write task and given back once it is written, so that
// parallel uploads do not flood the disk.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline constexpr size_t kStagedWriteSlots = 2;

class StagedWriteGate {
 public:
  explicit StagedWriteGate(size_t slots) : free_(slots) {}
  StagedWriteGate(const StagedWriteGate&) = delete;
  StagedWriteGate& operator=(const StagedWriteGate&) = delete;

  // Waits for a slot, first come first served; ctx's failure when it ends
  // first, and then no slot is held.
  base::Task<base::Status> Acquire(base::Context ctx);
  void Release();

 private:
  struct Waiter {
    base::CancelSource wake;
    bool granted = false;  // under mu_
  };

  std::mutex mu_;
  size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The one gate of the process.
StagedWriteGate& stagedWrites();

}  // namespace ekv::app
