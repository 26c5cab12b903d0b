/*
 * Implements the TCP streams and the functions that dial and listen for them. A dial turns a
 * multiaddress into endpoints and connects a socket, which a TcpStream or CountedTcp can then own.
 * Socket failures come back as error values naming the step that failed, and resolving and
 * connecting run under the caller's context.
 */
#include "platform/libp2p/transport/tcp.hpp"

#include <sys/socket.h>

#include <optional>
#include <vector>

namespace ekv::libp2p {

using asio::ip::tcp;

// Turns off Nagle's algorithm so small writes don't wait for earlier ones to be acknowledged. A
// failure is ignored, since it costs only latency.
TcpStream::TcpStream(tcp::socket s) : socket_(std::move(s)) {
  asio::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
}

// The peer's orderly close becomes ErrEOF, so callers can tell it from a socket error. A read may
// return fewer bytes than the buffer holds.
Task<Result<size_t>> TcpStream::ReadSome(MutableByteView buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
  if (ec == asio::error::eof) co_return base::Fail(ErrEOF);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "read"));
  co_return n;
}

// Finishes when all of the data is written or an error occurs; after an error, part of it may
// already have gone out. The bytes aren't copied, so they must stay valid until then, and a second
// write must not overlap this one.
Task<Status> TcpStream::Write(ByteView data) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "write"));
  co_return base::Ok();
}

// A socket error also counts as readable, so the caller goes on to read and receives the error
// there.
bool TcpStream::Readable() {
  asio::error_code ec;
  return socket_.available(ec) > 0 || ec;
}

// Consumes no bytes and drops the wait's result. It also returns on end of stream or error, which
// the next read reports.
Task<void> TcpStream::WaitReadable() {
  co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
}

// Closing cancels pending reads, writes and waits, which then complete with an error. Errors are
// ignored, so aborting an already closed stream does nothing.
void TcpStream::Abort() {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Task<Result<size_t>> CountedTcp::ReadSome(MutableByteView buf) {
  auto n = co_await tcp_.ReadSome(buf);
  if (n) bw_->total_in.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

// Counts only complete writes; one that fails partway adds nothing. Relaxed order is enough
// because no other data is published through the totals.
Task<Status> CountedTcp::Write(ByteView data) {
  auto st = co_await tcp_.Write(data);
  if (st) bw_->total_out.fetch_add(data.size(), std::memory_order_relaxed);
  co_return st;
}

// The family is passed on only through the byte count, 4 for IPv4 and 16 for IPv6.
Multiaddr EndpointAddr(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    return Multiaddr::Tcp(ByteView(b.data(), b.size()), ep.port());
  }
  auto b = ep.address().to_v6().to_bytes();
  return Multiaddr::Tcp(ByteView(b.data(), b.size()), ep.port());
}

namespace {

// The resolver is held by reference and must outlive the task.
Task<Result<tcp::resolver::results_type>> resolve(tcp::resolver& res, std::string host,
                                                  uint16_t port) {
  auto [ec, results] = co_await res.async_resolve(host, std::to_string(port), kAsTuple);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "resolve " + host));
  co_return results;
}

// async_connect opens a closed socket with the target's family, so DialTcpDirect passes a fresh
// one, while DialTcpFrom passes one already open and bound.
Task<Status> connectTo(tcp::socket& sock, tcp::endpoint to) {
  auto [ec] = co_await sock.async_connect(to, kAsTuple);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "connect"));
  co_return base::Ok();
}

}  // namespace

// Tries the targets one after another and returns the first that connects. If none does, the error
// of the last attempt is returned. The same context covers the name lookup and every attempt.
Task<Result<tcp::socket>> DialTcpDirect(asio::any_io_executor ex, Multiaddr addr, Context ctx) {
  auto ep = addr.TcpEndpoint();
  if (!ep) co_return base::Fail(ErrInvalidMultiaddr.With("not a TCP address: " + addr.ToString()));
  std::vector<tcp::endpoint> targets;
  if (ep->is_dns) {
    tcp::resolver res(ex);
    auto results = co_await base::WithDeadline(ctx, resolve(res, ep->host, ep->port));
    if (!results) co_return base::Fail(results.error());
    // A dns4 or dns6 address keeps only results of its family; with any other leading name
    // component both flags are false and both families stay.
    bool want4 = addr.Components()[0].code == Proto::kDns4;
    bool want6 = addr.Components()[0].code == Proto::kDns6;
    for (const auto& r : *results) {
      if (want4 && !r.endpoint().address().is_v4()) continue;
      if (want6 && !r.endpoint().address().is_v6()) continue;
      targets.push_back(r.endpoint());
    }
  } else {
    asio::error_code ec;
    auto ip = asio::ip::make_address(ep->host, ec);
    if (ec) co_return base::Fail(ErrInvalidMultiaddr.With(ep->host));
    targets.emplace_back(ip, ep->port);
  }
  // Reached when a name resolves only to the family that was filtered out. It also guarantees at
  // least one attempt below, so `last` is set when it is dereferenced.
  if (targets.empty()) co_return base::Fail(ErrNoAddresses.With(addr.ToString()));
  std::optional<base::Error> last;
  for (const auto& t : targets) {
    tcp::socket sock(ex);
    auto st = co_await base::WithDeadline(ctx, connectTo(sock, t));
    if (st) co_return std::move(sock);
    last = base::Error::Wrap("dial " + addr.ToString(), st.error());
    // Once the context is done, further targets would fail too.
    if (ctx.Done()) break;
  }
  co_return base::Fail(*last);
}

Task<Result<tcp::socket>> DialTcpFrom(asio::any_io_executor ex, Multiaddr addr, tcp::endpoint local,
                                      Context ctx) {
  auto ep = addr.TcpEndpoint();
  if (!ep || ep->is_dns)
    co_return base::Fail(ErrInvalidMultiaddr.With("not an IP TCP address: " + addr.ToString()));
  asio::error_code ec;
  auto ip = asio::ip::make_address(ep->host, ec);
  if (ec) co_return base::Fail(ErrInvalidMultiaddr.With(ep->host));
  tcp::endpoint to(ip, ep->port);
  if (to.address().is_v4() != local.address().is_v4())
    co_return base::Fail(ErrNoAddresses.With("no listen port of the family of " + addr.ToString()));
  tcp::socket sock(ex);
  // The reuse options must be set before bind, or a port that is already being listened on would
  // be refused. Each step runs only while ec is clear, so the first failure is the one reported,
  // under "bind" whichever step it was.
  sock.open(to.protocol(), ec);
  int one = 1;
  if (!ec) sock.set_option(tcp::socket::reuse_address(true), ec);
  if (!ec && setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    ec = asio::error_code(errno, asio::system_category());
  if (!ec && to.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock.bind(local, ec);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "bind " + local.address().to_string()));
  auto st = co_await base::WithDeadline(ctx, connectTo(sock, to));
  if (!st) co_return base::Fail(base::Error::Wrap("dial " + addr.ToString(), st.error()));
  co_return std::move(sock);
}

// Port 0 in the address lets the system choose, and the acceptor's local endpoint then tells which
// port it got.
Result<std::shared_ptr<tcp::acceptor>> ListenTcp(asio::any_io_executor ex, const Multiaddr& m,
                                                 bool reuse_port) {
  auto ep = m.TcpEndpoint();
  if (!ep || ep->is_dns)
    return base::Fail(ErrInvalidMultiaddr.With("cannot listen on " + m.ToString()));
  asio::error_code ec;
  auto ip = asio::ip::make_address(ep->host, ec);
  if (ec) return base::Fail(ErrInvalidMultiaddr.With(ep->host));
  auto acc = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint endpoint(ip, ep->port);
  acc->open(endpoint.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  int one = 1;
  // SO_REUSEPORT must be set on every socket sharing the port, so DialTcpFrom can bind to it only
  // if the listener asked for it here.
  if (!ec && reuse_port &&
      setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    ec = asio::error_code(errno, asio::system_category());
  // Keeps an IPv6 wildcard listener from also taking IPv4 traffic, so a separate IPv4 listener can
  // use the same port.
  if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(endpoint, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Error::FromCode(ec, "listen " + m.ToString()));
  return acc;
}

}  // namespace ekv::libp2p
