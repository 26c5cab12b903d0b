// Black-hole detection: when nearly every dial over a path (IPv6, say) fails,
// the path is taken as broken and its addresses are no longer dialled, but
// for an occasional probe that finds out when it works again.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrBlackHole{"dial refused because of black hole"};

enum class BlackHoleState { kProbing, kAllowed, kBlocked };
const char* Name(BlackHoleState s);

// Success counting over the last `window` dial outcomes of one path. Until
// the window is full the path is probed; then it is allowed with at least
// `min_successes` successes in it and blocked with fewer. Blocked, every
// window-th request still goes through as a probe, and one success
// starts counting afresh.
class BlackHoleCounter {
 public:
  BlackHoleCounter(std::string name, size_t window, size_t min_successes);
  const std::string& Name() const { return name_; }
  // One dial request that wants this path: what it may do.
  BlackHoleState Request();
  void Record(bool success);
  BlackHoleState State() const;

 private:
  void update();

  std::string name_;
  size_t window_, min_successes_;
  mutable std::mutex mu_;
  size_t requests_ = 0;
  std::vector<bool> results_;  // ring of the last window_ outcomes
  size_t next_ = 0, successes_ = 0;
  BlackHoleState state_ = BlackHoleState::kProbing;
};

// Applies the counters to the dials of a host. Only public addresses count:
// private and loopback ones say nothing about the wider network.
class BlackHoleDetector {
 public:
  // IPv6 over the path this host uses: "IPv6", the last 100 dials, at least 5
  // successes among them.
  BlackHoleDetector() : ipv6_("IPv6", 100, 5) {}
  BlackHoleDetector(size_t window, size_t min_successes) : ipv6_("IPv6", window, min_successes) {}

  // The addresses one dial may try; ErrBlackHole when every address there
  // was is on a blocked path.
  Result<std::vector<Multiaddr>> Filter(std::vector<Multiaddr> addrs);
  void Record(const Multiaddr& addr, bool success);
  const BlackHoleCounter& IPv6() const { return ipv6_; }

 private:
  BlackHoleCounter ipv6_;
};

}  // namespace ekv::libp2p
