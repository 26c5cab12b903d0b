/*
 * Fills a buffer from a stream that may return short reads, and parks coroutines on timers that a
 * notification cancels.
 */
#include "platform/libp2p/core/io.hpp"

#include <algorithm>

namespace ekv::libp2p {

Task<Status> ReadFull(ByteStream& s, MutableByteView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) co_return base::Fail(n.error());
    got += *n;
  }
  co_return base::Ok();
}

Task<bool> Waiters::Wait(SteadyTime deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  list_.push_back(&t);
  // NotifyAll cancels the timer, so an aborted wait means woken and a normal expiry means timed
  // out.
  auto [ec] = co_await t.async_wait(kAsTuple);
  auto it = std::find(list_.begin(), list_.end(), &t);
  if (it != list_.end()) list_.erase(it);
  co_return ec == asio::error::operation_aborted;
}

}  // namespace ekv::libp2p
