// SOCKS5 (RFC 1928) client without authentication. Host names go to the proxy
// unresolved, so the proxy (Tor) does every lookup.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string_view>

#include "platform/base/async.hpp"
#include "platform/base/error.hpp"

namespace ekv::tor {

using base::Context;
using base::ErrCanceled;
using base::ErrTimeout;
using base::kAsTuple;

inline const base::Sentinel ErrSocksProtocol{"malformed SOCKS5 reply"};
// The proxy answered the CONNECT with a failure code; the text names it.
inline const base::Sentinel ErrSocksRefused{"SOCKS5 proxy refused the connection"};

// What a SOCKS5 reply code means (RFC 1928 and Tor's extended codes).
std::string_view SocksReplyText(uint8_t code);

// Opens a TCP stream to host:port through the proxy. An IPv4 or IPv6
// literal is sent as an address, any other host as a domain name (1 to 255
// bytes). ctx bounds the whole exchange, in which the proxy may build a
// circuit; connect_limit bounds only the TCP connect to the proxy. When ctx
// ends, the pending step ends at once with ctx's failure.
asio::awaitable<base::Result<asio::ip::tcp::socket>> SocksConnect(
    asio::ip::tcp::endpoint proxy, std::string_view host, uint16_t port, Context ctx,
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30));

}  // namespace ekv::tor
