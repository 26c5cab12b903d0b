// Keeps custody changes apart from committee handovers: changes only try the
// gate shared and are refused, never delayed; a handover waits for it
// exclusively, and while one waits no new change gets in.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::chainnet {

class CustodyGate {
 public:
  // False at once while a writer holds the gate or waits for it.
  bool TryLockShared();
  void UnlockShared();
  // Waits until no reader or writer holds the gate; ctx's failure when it
  // ends first, and then the gate is not held.
  base::Task<base::Status> Lock(base::Context ctx);
  void Unlock();

 private:
  // Under mu_: the next waiting writer, woken outside the lock.
  std::shared_ptr<base::CancelSource> nextWriterLocked();

  std::mutex mu_;
  size_t readers_ = 0;
  bool writer_ = false;
  size_t waiting_ = 0;
  std::deque<std::shared_ptr<base::CancelSource>> queue_;
};

// A mutex for coroutines that hold it across network calls: waiting parks
// the coroutine instead of a thread.
class AsyncMutex {
 public:
  base::Task<base::Status> Lock(base::Context ctx) { return gate_.Lock(std::move(ctx)); }
  void Unlock() { gate_.Unlock(); }

 private:
  CustodyGate gate_;
};

}  // namespace ekv::chainnet
