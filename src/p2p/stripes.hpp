// The 4,096 shard stripe locks. A put holds its stripe across the transfer
// and the vault write, that is across awaits, so the lock is asynchronous: a
// waiter parks until the holder lets go or its own context ends.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/async.hpp"

namespace ekv::p2p {

class stripeLocks {
 public:
  static constexpr size_t kStripes = 4096;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : locks_(std::exchange(o.locks_, nullptr)), stripe_(o.stripe_) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock();
    // Marks a release of a piece of this stripe: a put authorized before it
    // must be authorized again.
    void Revoke();
    uint64_t Generation() const;

   private:
    friend class stripeLocks;
    Guard(stripeLocks* l, size_t s) : locks_(l), stripe_(s) {}
    stripeLocks* locks_ = nullptr;
    size_t stripe_ = 0;
  };

  // The stripe's lock, or ctx's failure once ctx ends first.
  base::Task<base::Result<Guard>> Lock(size_t stripe, base::Context ctx);
  // Without waiting; an empty guard when the stripe is held.
  std::optional<Guard> TryLock(size_t stripe);
  // How many releases the stripe has seen; read before an authorization
  // that runs outside the lock, compared under it.
  uint64_t Generation(size_t stripe);

 private:
  void unlock(size_t stripe);
  std::mutex mu_;
  std::array<bool, kStripes> held_{};
  std::array<uint64_t, kStripes> revoked_{};
  // Woken one at a time, first come first served; a woken waiter competes again.
  std::map<size_t, std::deque<std::shared_ptr<base::CancelSource>>> waiters_;
};

}  // namespace ekv::p2p
