/*
 * Carries bytes over a TCP socket in coroutines that return failures as values, with helpers to
 * fill a buffer, to park a coroutine until it is woken or its deadline passes, and to abort a
 * stream that overruns its time.
 */
#include "platform/libp2p/io.hpp"

#include <algorithm>

namespace ekv::libp2p {

// Short reads add up: 12 bytes may come as 5, then 7. A failure midway leaves the earlier bytes in
// buf, and an empty buf succeeds without reading.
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
  // The list points at a timer in this coroutine's frame, so the entry must go before the frame
  // does; whoever woke it may have removed it already.
  auto it = std::find(list_.begin(), list_.end(), &t);
  if (it != list_.end()) list_.erase(it);
  // True means cancelled before the deadline, which cancelling the coroutine also causes, so
  // callers check their condition again.
  co_return ec == asio::error::operation_aborted;
}

TcpStream::TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Task<Result<size_t>> TcpStream::ReadSome(MutableByteView buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
  if (ec == asio::error::eof) co_return base::Fail(ErrEof);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "read"));
  co_return n;
}

Task<Status> TcpStream::Write(ByteView data) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "write"));
  co_return base::Ok();
}

bool TcpStream::Readable() {
  asio::error_code ec;
  // An error counts as readable, so the caller goes on to read and meets it there.
  return socket_.available(ec) > 0 || ec;
}

Task<void> TcpStream::WaitReadable() {
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kAsTuple);
}

void TcpStream::Abort() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Watchdog::Watchdog(asio::any_io_executor ex, std::shared_ptr<ByteStream> target,
                   SteadyTime deadline)
    : timer_(ex, deadline), fired_(std::make_shared<bool>(false)) {
  // The weak pointer keeps a pending timer from prolonging the stream's life; the flag is shared
  // because the handler can run after the watchdog is gone.
  timer_.async_wait(
      [target = std::weak_ptr<ByteStream>(target), fired = fired_](asio::error_code ec) {
        if (ec) return;
        *fired = true;
        if (auto t = target.lock()) t->Abort();
      });
}

Watchdog::~Watchdog() { timer_.cancel(); }

}  // namespace ekv::libp2p
