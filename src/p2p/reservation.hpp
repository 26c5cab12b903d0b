// Memory held in a stream's resource scope, given back on every way out.
#pragma once

#include <cstdint>

#include "platform/libp2p/host/host.hpp"

namespace ekv::p2p {

class reservation {
 public:
  template <class S>
  reservation(S& s, uint64_t size, uint8_t priority) : scope_(s.Scope()), size_(size) {
    ok_ = bool(scope_.ReserveMemory(size, priority));
  }
  ~reservation() {
    if (ok_) scope_.ReleaseMemory(size_);
  }
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  libp2p::ResourceScope& scope_;
  uint64_t size_;
  bool ok_ = false;
};

}  // namespace ekv::p2p
