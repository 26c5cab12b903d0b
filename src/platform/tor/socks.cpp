/*
 * Opens a TCP stream to a destination through a SOCKS5 proxy and returns the socket once the proxy
 * reports success. SocksConnect builds the request before it touches the network, so an unusable
 * host fails early. It then connects, agrees on the authentication method, sends the request and
 * reads the reply, strictly in that order, since each reply decides whether and how to go on. On a
 * failure the local socket is destroyed, which closes the connection.
 */
#include "platform/tor/socks.hpp"

#include <algorithm>
#include <array>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <span>
#include <string>
#include <vector>

namespace ekv::tor {

using asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::array<uint8_t, 3> kGreeting = {0x05, 0x01, 0x00};  // one method: no authentication

// Failure comes in two layers: the outer result fails when the context ends the wait, the inner
// error code when the write itself fails.
asio::awaitable<base::Status> writeAll(tcp::socket& socket, std::span<const uint8_t> bytes,
                                       const Context& ctx) {
  auto w = co_await base::WithDeadline(
      ctx, asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAsTuple));
  if (!w) co_return Fail(Error::Wrap("SOCKS5 connect", w.error()));
  if (auto [ec, n] = *w; ec) co_return Fail(Error::FromCode(ec, "write to the SOCKS5 proxy"));
  co_return base::Ok();
}

// Succeeds only with all n bytes read. End of stream therefore means the proxy stopped in the
// middle of the handshake and counts as a protocol error. The buffer at p must outlive the await.
asio::awaitable<base::Status> readExactly(tcp::socket& socket, uint8_t* p, size_t n,
                                          const Context& ctx) {
  auto r = co_await base::WithDeadline(ctx, asio::async_read(socket, asio::buffer(p, n), kAsTuple));
  if (!r) co_return Fail(Error::Wrap("SOCKS5 connect", r.error()));
  auto [ec, got] = *r;
  if (ec == asio::error::eof) co_return Fail(ErrSocksProtocol.With("proxy closed the stream"));
  if (ec) co_return Fail(Error::FromCode(ec, "read from the SOCKS5 proxy"));
  co_return base::Ok();
}

}  // namespace

// Codes up to 0x08 are the standard SOCKS5 replies, and 0xF0 to 0xF7 are Tor's extended onion
// service errors.
std::string_view SocksReplyText(uint8_t code) {
  switch (code) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    case 0xF0:
      return "onion service descriptor can not be found";
    case 0xF1:
      return "onion service descriptor is invalid";
    case 0xF2:
      return "onion service introduction failed";
    case 0xF3:
      return "onion service rendezvous failed";
    case 0xF4:
      return "onion service missing client authorization";
    case 0xF5:
      return "onion service wrong client authorization";
    case 0xF6:
      return "onion service invalid address";
    case 0xF7:
      return "onion service introduction timed out";
    default:
      return "unassigned reply code";
  }
}

asio::awaitable<Result<tcp::socket>> SocksConnect(
    tcp::endpoint proxy, std::string_view host, uint16_t port, Context ctx,
    std::chrono::steady_clock::duration connect_limit) {
  std::vector<uint8_t> request = {0x05, 0x01, 0x00};
  std::error_code aec;
  // Address literals are sent in binary; anything else goes to the proxy as a name, so no DNS
  // lookup happens here.
  auto literal = asio::ip::make_address(std::string(host), aec);
  if (!aec && literal.is_v4()) {
    request.push_back(0x01);
    auto b = literal.to_v4().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else if (!aec && literal.is_v6()) {
    request.push_back(0x04);
    auto b = literal.to_v6().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else {
    // The length travels in one byte, hence the limit of 255.
    if (host.empty() || host.size() > 255 || host.find('\0') != std::string_view::npos) {
      co_return Fail(Error("invalid SOCKS5 destination host"));
    }
    request.push_back(0x03);
    request.push_back(static_cast<uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 9050 is sent as 0x23, 0x5a.
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xff));

  tcp::socket socket(co_await asio::this_coro::executor);
  // connect_limit covers only the TCP connection to the proxy; the handshake steps run under ctx.
  const Context connect_ctx = ctx.WithTimeout(connect_limit);
  auto c = co_await base::WithDeadline(connect_ctx, socket.async_connect(proxy, kAsTuple));
  if (!c) co_return Fail(Error::Wrap("SOCKS5 connect", c.error()));
  if (auto [ec] = *c; ec) co_return Fail(Error::FromCode(ec, "connect to the SOCKS5 proxy"));

  EKV_CO_CHECK(co_await writeAll(socket, kGreeting, ctx));  // one method: no authentication
  std::array<uint8_t, 2> method{};
  EKV_CO_CHECK(co_await readExactly(socket, method.data(), method.size(), ctx));
  if (method[0] != 0x05) co_return Fail(ErrSocksProtocol.With("not a SOCKS5 proxy"));
  // Only method 0x00 was offered, so any other answer, including 0xFF for no acceptable method,
  // ends the handshake.
  if (method[1] != 0x00) co_return Fail(ErrSocksProtocol.With("proxy requires authentication"));

  EKV_CO_CHECK(co_await writeAll(socket, request, ctx));
  std::array<uint8_t, 4> head{};
  EKV_CO_CHECK(co_await readExactly(socket, head.data(), head.size(), ctx));
  // The four bytes are version, reply code, reserved zero and bound address type.
  if (head[0] != 0x05 || head[2] != 0x00) co_return Fail(ErrSocksProtocol.With("bad reply header"));
  if (head[1] != 0x00) {
    co_return Fail(ErrSocksRefused.With(
        base::Sprintf("%s (0x%02x)", std::string(SocksReplyText(head[1])).c_str(), head[1])));
  }
  // Bytes still to come: the bound address and its two-byte port. A name has its length byte read
  // first.
  size_t rest;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      uint8_t len = 0;
      EKV_CO_CHECK(co_await readExactly(socket, &len, 1, ctx));
      rest = size_t{len} + 2;
      break;
    }
    default:
      co_return Fail(ErrSocksProtocol.With("unknown bound address type"));
  }
  // The address is not used but must be read in full, or its bytes would appear at the start of
  // the caller's stream. The longest case is a name of 255 bytes plus the port, 257.
  std::array<uint8_t, 257> bound{};
  EKV_CO_CHECK(co_await readExactly(socket, bound.data(), rest, ctx));
  co_return socket;
}

}  // namespace ekv::tor
