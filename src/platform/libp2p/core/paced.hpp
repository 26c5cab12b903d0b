// A reader that holds its sender to a least rate: a peer that trickles a
// request keeps what it was admitted to for seconds, not for the whole
// exchange's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/libp2p/core/io.hpp"

namespace ekv::libp2p {

struct Pace {
  // Time for the first bytes to come; every `rate` bytes received buy one
  // second more, up to `end`.
  std::chrono::milliseconds grace{5000};
  size_t rate = 1024;
  SteadyTime end = kNoDeadline;
};

// Reads through `inner`, setting its read deadline before each read with
// `set_deadline`; writes pass through.
class PacedReader final : public ByteStream {
 public:
  PacedReader(ByteStream& inner, std::function<void(SteadyTime)> set_deadline, Pace pace);
  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  Task<Status> Write(ByteView data) override { return inner_.Write(data); }
  void Abort() override { inner_.Abort(); }
  // The deadline the next read gets.
  SteadyTime Deadline() const;

 private:
  ByteStream& inner_;
  std::function<void(SteadyTime)> set_deadline_;
  Pace pace_;
  SteadyTime start_;
  size_t received_ = 0;
};

}  // namespace ekv::libp2p
