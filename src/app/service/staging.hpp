// The process-wide limit on staged piece writes: a slot is taken before a
// piece goes to its write task and given back once it is written, so that
// parallel uploads do not flood the disk.
#pragma once

#include <cstddef>

#include "platform/base/async_semaphore.hpp"

namespace ekv::app {

inline constexpr size_t kStagedWriteSlots = 2;

// Acquire waits for a slot, first come first served; ctx's failure when it
// ends first, and then no slot is held.
using StagedWriteGate = base::AsyncSemaphore;

// The one gate of the process.
StagedWriteGate& stagedWrites();

}  // namespace ekv::app
