// Keeps the number of connections between two watermarks: above the high
// one, whole peers are closed until the low one is reached, sparing peers
// that are protected, busy, or whose first connection is younger than the
// grace period.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::libp2p {

struct ConnManagerConfig {
  size_t low_water = 32;
  size_t high_water = 64;
  std::chrono::nanoseconds grace = std::chrono::seconds(30);
  // Least time between two automatic trims, so that a burst of connections
  // costs one pass.
  std::chrono::nanoseconds silence = std::chrono::seconds(10);
};

class ConnManager {
 public:
  explicit ConnManager(ConnManagerConfig cfg,
                       const base::Clock& clock = base::SystemClock::Instance())
      : cfg_(cfg), clock_(clock) {}

  void Protect(const PeerId& peer, const std::string& tag);
  // True while other tags still protect the peer.
  bool Unprotect(const PeerId& peer, const std::string& tag);
  // With an empty tag: protected by any tag.
  bool IsProtected(const PeerId& peer, const std::string& tag = {}) const;

  struct ConnInfo {
    PeerId peer;
    base::TimePoint opened;
    size_t streams = 0;
  };
  // Indexes into conns of the connections to close: those of idle (no
  // stream open), unprotected peers past their grace, newest first, until
  // at most low_water remain. Empty at or below high_water.
  std::vector<size_t> SelectToTrim(const std::vector<ConnInfo>& conns) const;
  // Whether an automatic trim may run now; notes the time when it may.
  bool TrimDue(size_t open_conns);
  const ConnManagerConfig& Config() const { return cfg_; }
  const base::Clock& Clock() const { return clock_; }

 private:
  ConnManagerConfig cfg_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<PeerId, std::set<std::string>> protected_;
  base::TimePoint last_trim_{};
  bool trimmed_ = false;
};

}  // namespace ekv::libp2p
