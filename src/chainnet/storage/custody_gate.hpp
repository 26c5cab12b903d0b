// Keeps custody changes apart from committee handovers: changes only try the
// gate shared and are refused, never delayed; a handover waits for it
// exclusively, and while one waits no new change gets in.
#pragma once

#include "platform/base/async_rw_lock.hpp"

namespace ekv::chainnet {

using CustodyGate = base::AsyncRwLock;
using AsyncMutex = base::AsyncMutex;

}  // namespace ekv::chainnet
