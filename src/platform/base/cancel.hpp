// Cooperative cancellation for CPU-side work (network work uses Asio's own
// cancellation slots). A source hands out tokens; cancelling is one-way.
#pragma once

#include <atomic>
#include <memory>

#include "platform/base/error.hpp"

namespace ekv::base {

inline const Sentinel ErrCanceled{"context canceled"};

class CancelToken {
 public:
  CancelToken() = default;  // never cancelled
  bool Cancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }
  Status Check() const {
    if (Cancelled()) return Fail(ErrCanceled);
    return Ok();
  }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancelSource {
 public:
  CancelSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  CancelToken Token() const { return CancelToken(flag_); }
  void Cancel() { flag_->store(true, std::memory_order_release); }
  bool Cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace ekv::base
