/*
 * Turns the bytes received so far into a deadline set before each read, so a sender that falls
 * behind the rate runs out of time.
 */
#include "platform/libp2p/core/paced.hpp"

#include <algorithm>

namespace ekv::libp2p {

PacedReader::PacedReader(ByteStream& inner, std::function<void(SteadyTime)> set_deadline, Pace pace)
    : inner_(inner),
      set_deadline_(std::move(set_deadline)),
      pace_(pace),
      start_(std::chrono::steady_clock::now()) {}

SteadyTime PacedReader::Deadline() const {
  const auto rate = std::max<size_t>(pace_.rate, 1);
  // Whole and partial seconds are computed apart so that received_ * 1000 cannot overflow: 1536
  // bytes at rate 1024 earn 1000 + 500 ms.
  const auto earned =
      std::chrono::milliseconds(received_ / rate * 1000 + received_ % rate * 1000 / rate);
  const auto budget = std::chrono::milliseconds(pace_.grace) + earned;
  if (pace_.end - start_ <= budget) return pace_.end;
  return start_ + budget;
}

Task<Result<size_t>> PacedReader::ReadSome(MutableByteView buf) {
  set_deadline_(Deadline());
  auto n = co_await inner_.ReadSome(buf);
  if (n) received_ += *n;
  co_return n;
}

}  // namespace ekv::libp2p
