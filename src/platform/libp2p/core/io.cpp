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
  auto [ec] = co_await t.async_wait(kAsTuple);
  auto it = std::find(list_.begin(), list_.end(), &t);
  if (it != list_.end()) list_.erase(it);
  co_return ec == asio::error::operation_aborted;
}

Watchdog::Watchdog(asio::any_io_executor ex, std::shared_ptr<ByteStream> target,
                   SteadyTime deadline)
    : timer_(ex, deadline), fired_(std::make_shared<bool>(false)) {
  timer_.async_wait(
      [target = std::weak_ptr<ByteStream>(target), fired = fired_](asio::error_code ec) {
        if (ec) return;
        *fired = true;
        if (auto t = target.lock()) t->Abort();
      });
}

Watchdog::~Watchdog() { timer_.cancel(); }

}  // namespace ekv::libp2p
