// Outgoing lanes: every request this node sends over the shard protocol runs
// on a stream to one destination, counted against that destination's 4 data
// lanes and 1 control lane, so that one node never floods another.
#pragma once

#include "p2p/node.hpp"

namespace ekv::p2p {

inline const base::Sentinel ErrTooManyDestinations{"too many concurrent destinations"};

// An open lane. The stream's deadline is set and it is reset the moment the
// caller's context ends; Close ends the exchange and gives the lane back.
class Node::lane {
 public:
  lane() = default;
  lane(lane&& o) noexcept
      : stream_(std::move(o.stream_)),
        watchdog_(std::move(o.watchdog_)),
        release_(std::exchange(o.release_, nullptr)) {}
  lane& operator=(lane&& o) noexcept {
    if (this != &o) {
      abandon();
      stream_ = std::move(o.stream_);
      watchdog_ = std::move(o.watchdog_);
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ~lane() { abandon(); }

  shardStream& Stream() { return *stream_; }
  // The caller context's failure once it ended and reset the stream, else st.
  Status Explain(Status st) const;
  template <class T>
  Result<T> Explain(Result<T> r) const {
    if (r) return r;
    auto st = Explain(Status(base::Fail(r.error())));
    return base::Fail(st.error());
  }
  Task<void> Close();

 private:
  friend class Node;
  void abandon();
  std::shared_ptr<shardStream> stream_;
  std::unique_ptr<base::Watchdog> watchdog_;
  EndFunc release_;
};

}  // namespace ekv::p2p
