/*
 * Runs SocksConnect against a scripted proxy on loopback, with client and proxy as coroutines that
 * share one io_context. The tests that need the proxy build a fresh pair for each case, connect
 * through it and then check the echoed "ping", the recorded request or the error. RunSync returns
 * only when both coroutines have ended, so each side must let go of the stream before a case can
 * finish. That is also why the recorded bytes can be read without locks after the run.
 */
#include "platform/tor/socks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/tor/testing.hpp"

namespace ekv::tor {
namespace {

using asio::ip::tcp;
using testing::RunSync;
using Bytes = std::vector<uint8_t>;

// A one-connection SOCKS5 proxy that records the request and answers with
// the given method choice and reply; on success it echoes the stream.
struct FakeProxy {
  // Listening starts here on a port the system picks, so the endpoint is known before io runs and
  // an early connect waits in the backlog.
  FakeProxy(asio::io_context& io, Bytes method_reply, Bytes connect_reply)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // serve goes on using this object after the constructor returns, so the proxy must stay at its
    // address until io has run dry.
    asio::co_spawn(io, serve(std::move(method_reply), std::move(connect_reply)),
                   [](std::exception_ptr) {});
  }
  asio::awaitable<void> serve(Bytes method_reply, Bytes connect_reply) {
    auto [ec, s] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    // Three bytes fit exactly one offered method: version, count 1, method. A longer greeting
    // would leave bytes behind that shift the request read below.
    Bytes greeting(3);
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(greeting), kAsTuple))) co_return;
    this->greeting = greeting;
    if (method_reply.empty()) {  // silent proxy: hold the stream open
      // Outlasts the 300 ms limit of the silent case, so the client times out first, yet ends by
      // itself because io.run waits for it.
      asio::steady_timer t(s.get_executor(), std::chrono::seconds(1));
      co_await t.async_wait(kAsTuple);
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(method_reply), kAsTuple);
    // VER CMD RSV ATYP, then the address, then the port.
    Bytes head(4);
    // Fails when the client hangs up after a method choice it can't accept; request then stays
    // empty.
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(head), kAsTuple))) co_return;
    size_t len = head[3] == 0x01 ? 4 : head[3] == 0x04 ? 16 : 0;
    Bytes rest;
    if (head[3] == 0x03) {
      Bytes n(1);
      co_await asio::async_read(s, asio::buffer(n), kAsTuple);
      // The length byte is kept, so request ends up byte for byte as it arrived.
      rest = n;
      len = n[0];
    }
    // The two extra bytes are the port: an IPv6 request reads 16 + 2 here and is 22 bytes long
    // with its head.
    Bytes addr(len + 2);
    co_await asio::async_read(s, asio::buffer(addr), kAsTuple);
    request = head;
    request.insert(request.end(), rest.begin(), rest.end());
    request.insert(request.end(), addr.begin(), addr.end());
    co_await asio::async_write(s, asio::buffer(connect_reply), kAsTuple);
    // After a partial connect_reply this loop holds the stream open, so the client waits for the
    // rest until its context ends rather than seeing end of stream.
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
      if (rec) co_return;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), kAsTuple);
    }
  }
  tcp::acceptor acceptor;
  Bytes greeting, request;
};

const Bytes kNoAuth = {0x05, 0x00};
const Bytes kSuccessV4 = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90};

base::Result<std::string> connectAndEcho(asio::io_context& io, FakeProxy& proxy, std::string host,
                                         uint16_t port, std::chrono::milliseconds limit) {
  // The coroutine uses the captures of a temporary lambda, which lives just until this statement
  // ends. That is long enough because RunSync finishes the coroutine before it returns.
  return RunSync(io, [&]() -> asio::awaitable<base::Result<std::string>> {
    auto s = co_await SocksConnect(proxy.acceptor.local_endpoint(), host, port,
                                   base::WithTimeout(limit));
    if (!s) co_return base::Fail(s.error());
    std::string msg = "ping", back(4, '\0');
    co_await asio::async_write(*s, asio::buffer(msg), kAsTuple);
    // Errors need no check: back starts as four NUL bytes, so a failed or short read can't compare
    // equal to "ping".
    co_await asio::async_read(*s, asio::buffer(back), kAsTuple);
    s->close();
    proxy.acceptor.close();
    co_return back;
  }());
}

TEST(Socks, HostNamesGoUnresolvedAndAddressesAsAddresses) {
  const std::string onion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
  struct Case {
    std::string host;
    uint16_t port;
    Bytes want;
  };
  // The name is 56 characters plus ".onion", 62 bytes in all, so the length byte is 0x3e.
  Bytes domain = {0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(onion.size())};
  domain.insert(domain.end(), onion.begin(), onion.end());
  domain.insert(domain.end(), {0x79, 0x68});  // 31080
  const Case cases[] = {
      {onion, 31080, domain},
      {"192.0.2.7", 80, {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x00, 0x50}},
      {"::1", 443, {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0,    0,
                    0,    0,    0,    0,    0, 0, 0, 0, 1, 0x01, 0xbb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    FakeProxy proxy(io, kNoAuth, kSuccessV4);
    auto echoed = connectAndEcho(io, proxy, c.host, c.port, std::chrono::seconds(5));
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(*echoed, "ping");
    EXPECT_EQ(proxy.greeting, (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(proxy.request, c.want);
  }
}

// The bound address in a success reply has a length set by its type; one
// byte too few or too many shifts the stream that follows it.
TEST(Socks, ConsumesTheBoundAddressOfEachType) {
  // The replies differ in length: 4 + 16 + 2 = 22 bytes for IPv6, 4 + 1 + 255 + 2 = 262 for the
  // longest domain. A final 0x90 left unread would turn the echo into "\x90pin"; a byte too many
  // would wait for data the proxy sends only after the ping, until the limit ends it.
  Bytes v6 = {0x05, 0x00, 0x00, 0x04};
  v6.insert(v6.end(), 16, 0xab);
  v6.insert(v6.end(), {0x1f, 0x90});
  Bytes domain = {0x05, 0x00, 0x00, 0x03, 255};
  domain.insert(domain.end(), 255, 'h');
  domain.insert(domain.end(), {0x1f, 0x90});
  const std::pair<const char*, Bytes> cases[] = {
      {"IPv4", kSuccessV4},
      {"IPv6", v6},
      {"longest domain", domain},
      {"empty domain", {0x05, 0x00, 0x00, 0x03, 0, 0x1f, 0x90}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    asio::io_context io;
    FakeProxy proxy(io, kNoAuth, reply);
    auto echoed = connectAndEcho(io, proxy, "example.onion", 80, std::chrono::seconds(2));
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(*echoed, "ping");
  }
}

TEST(Socks, FailuresOfTheProxy) {
  struct Case {
    const char* name;
    Bytes method, reply;
    const base::Sentinel* want;
    const char* text;
  };
  const Case cases[] = {
      {"host unreachable",
       kNoAuth,
       {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       &ErrSocksRefused,
       "host unreachable (0x04)"},
      {"onion descriptor missing",
       kNoAuth,
       {0x05, 0xF0, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       &ErrSocksRefused,
       "descriptor can not be found"},
      {"wants a password", {0x05, 0x02}, {}, &ErrSocksProtocol, "authentication"},
      {"no acceptable method", {0x05, 0xFF}, {}, &ErrSocksProtocol, "authentication"},
      {"SOCKS4 answer", {0x04, 0x5A}, {}, &ErrSocksProtocol, "not a SOCKS5"},
      {"bad address type", kNoAuth, {0x05, 0x00, 0x00, 0x09}, &ErrSocksProtocol, "address type"},
      {"truncated reply", kNoAuth, {0x05, 0x00}, &ErrTimeout, ""},
      {"silent", {}, {}, &ErrTimeout, ""},
  };
  // The reply with the bad address type stops right after that type, so a client that waited for
  // an address would report ErrTimeout instead. An empty text matches every message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeProxy proxy(io, c.method, c.reply);
    auto start = std::chrono::steady_clock::now();
    auto r = connectAndEcho(io, proxy, "example.onion", 80, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.text));
    // Leaves room for the silent proxy's one-second timer, which io.run waits for as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(Socks, RefusesHostsThatCannotBeEncoded) {
  asio::io_context io;
  // Empty, one byte more than a length byte can hold, and an embedded NUL, which needs the
  // explicit length 3 because a plain C string would end after "a".
  for (std::string host : {std::string(), std::string(256, 'a'), std::string("a\0b", 3)}) {
    bool refused = RunSync(io, [&]() -> asio::awaitable<bool> {
      auto r = co_await SocksConnect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9), host,
                                     80, base::WithTimeout(std::chrono::seconds(1)));
      // Comparing the message tells a refused host from a failed connect to the proxy port.
      co_return !r && r.error().Message() == "invalid SOCKS5 destination host";
    }());
    EXPECT_TRUE(refused) << host.size();
  }
}

}  // namespace
}  // namespace ekv::tor
