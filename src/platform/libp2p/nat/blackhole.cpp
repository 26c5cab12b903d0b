#include "platform/libp2p/nat/blackhole.hpp"

namespace ekv::libp2p {
namespace {

bool isIp6(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    if (c.code == Proto::kIp6Zone) continue;
    return c.code == Proto::kIp6;
  }
  return false;
}

}  // namespace

const char* Name(BlackHoleState s) {
  switch (s) {
    case BlackHoleState::kAllowed:
      return "allowed";
    case BlackHoleState::kBlocked:
      return "blocked";
    default:
      return "probing";
  }
}

BlackHoleCounter::BlackHoleCounter(std::string name, size_t window, size_t min_successes)
    : name_(std::move(name)), window_(window ? window : 1), min_successes_(min_successes) {
  results_.reserve(window_);
}

BlackHoleState BlackHoleCounter::Request() {
  std::lock_guard lock(mu_);
  ++requests_;
  if (state_ == BlackHoleState::kBlocked && requests_ % window_ == 0)
    return BlackHoleState::kProbing;
  return state_;
}

void BlackHoleCounter::Record(bool success) {
  std::lock_guard lock(mu_);
  if (state_ == BlackHoleState::kBlocked && success) {
    // A black hole is all or nothing: one way through means there is none.
    results_.clear();
    next_ = successes_ = requests_ = 0;
    update();
    return;
  }
  if (results_.size() < window_) {
    results_.push_back(success);
  } else {
    if (results_[next_]) --successes_;
    results_[next_] = success;
    next_ = (next_ + 1) % window_;
  }
  if (success) ++successes_;
  update();
}

void BlackHoleCounter::update() {
  if (results_.size() < window_)
    state_ = BlackHoleState::kProbing;
  else if (successes_ >= min_successes_)
    state_ = BlackHoleState::kAllowed;
  else
    state_ = BlackHoleState::kBlocked;
}

BlackHoleState BlackHoleCounter::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<std::vector<Multiaddr>> BlackHoleDetector::Filter(std::vector<Multiaddr> addrs) {
  bool any = false;
  for (const auto& a : addrs) any = any || (IsPublicAddr(a) && isIp6(a));
  if (!any) return addrs;
  if (ipv6_.Request() != BlackHoleState::kBlocked) return addrs;
  std::vector<Multiaddr> kept;
  for (auto& a : addrs)
    if (!IsPublicAddr(a) || !isIp6(a)) kept.push_back(std::move(a));
  if (kept.empty()) return base::Fail(ErrBlackHole.With(ipv6_.Name()));
  return kept;
}

void BlackHoleDetector::Record(const Multiaddr& addr, bool success) {
  if (IsPublicAddr(addr) && isIp6(addr)) ipv6_.Record(success);
}

}  // namespace ekv::libp2p
