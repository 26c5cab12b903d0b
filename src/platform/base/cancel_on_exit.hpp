// Ends a CancelSource when a scope is left, whichever way: a fan-out's
// stragglers must not outlive the answer they were asked for.
#pragma once

#include "platform/base/context.hpp"

namespace ekv::base {

class CancelOnExit {
 public:
  explicit CancelOnExit(const CancelSource& s) : s_(s) {}
  ~CancelOnExit() { s_.Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  const CancelSource& s_;
};

}  // namespace ekv::base
