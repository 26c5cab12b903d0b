// Which capacity checks run next. A slow or dead host must not take more than
// one of the few request slots, and a copy that just failed waits a little
// before it is asked again. Belongs to the capacity loop's task alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "rewards/engine.hpp"

namespace ekv::rewards {

inline constexpr size_t kCapacityInFlight = 8;
inline constexpr auto kCapacityBackoff = std::chrono::seconds(2);

class CapacitySchedule {
 public:
  // A new list of due checks, most urgent first, replaces what was queued.
  void Tick(std::vector<CapacityJob> jobs, base::SteadyTime now);
  // A check ended: its host may be asked again; a failed copy backs off.
  void Finished(const CapacityKey& key, bool ok, base::SteadyTime now);
  // The next check to start, while a request slot and its host are free.
  std::optional<CapacityJob> Next();

  size_t InFlight() const { return in_flight_.size(); }

 private:
  std::map<std::string, CapacityKey> in_flight_;  // by peer
  std::map<CapacityKey, base::SteadyTime> backoff_;
  std::map<std::string, std::deque<CapacityJob>> queued_;  // by peer
  std::deque<std::string> peers_;                          // hosts with work, in turn
};

}  // namespace ekv::rewards
