// SOCKS5 replies come from the proxy, which is another process: any byte
// stream it sends must end in a connected stream, a refusal or a protocol
// error, never in a crash, a hang or a stream accepted from a malformed reply.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/tor/socks.hpp"

namespace {

using asio::ip::tcp;

enum class Verdict { kConnected, kRefused, kMalformed, kOther };

// What the client must make of a proxy that sends exactly these bytes and then
// ends the stream: method choice, reply head, bound address.
Verdict expected(const std::vector<uint8_t>& in) {
  if (in.size() < 2 || in[0] != 0x05 || in[1] != 0x00) return Verdict::kMalformed;
  if (in.size() < 6 || in[2] != 0x05 || in[4] != 0x00) return Verdict::kMalformed;
  if (in[3] != 0x00) return Verdict::kRefused;
  size_t need;
  switch (in[5]) {
    case 0x01:
      need = 6 + 4 + 2;
      break;
    case 0x04:
      need = 6 + 16 + 2;
      break;
    case 0x03:
      if (in.size() < 7) return Verdict::kMalformed;
      need = 7 + size_t{in[6]} + 2;
      break;
    default:
      return Verdict::kMalformed;
  }
  return in.size() >= need ? Verdict::kConnected : Verdict::kMalformed;
}

// One listening proxy for the whole run; each input is one connection.
struct Proxy {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<uint8_t> reply;
  Verdict got = Verdict::kOther;

  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acceptor.async_accept(ekv::tor::kAsTuple);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(reply), ekv::tor::kAsTuple);
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Until the client lets go, so that it never reads a reset instead of the reply.
    std::array<uint8_t, 512> sink;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), ekv::tor::kAsTuple);
      if (rec) co_return;
    }
  }

  asio::awaitable<void> connect() {
    auto r = co_await ekv::tor::SocksConnect(acceptor.local_endpoint(), "peer.onion", 80,
                                             ekv::base::WithTimeout(std::chrono::seconds(10)));
    if (r) {
      got = Verdict::kConnected;
      r->close();
    } else if (r.error().Is(ekv::tor::ErrSocksRefused)) {
      got = Verdict::kRefused;
    } else if (r.error().Is(ekv::tor::ErrSocksProtocol)) {
      got = Verdict::kMalformed;
    } else {
      got = Verdict::kOther;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Proxy* proxy = new Proxy;
  proxy->reply.assign(data, data + size);
  proxy->got = Verdict::kOther;
  asio::co_spawn(proxy->io, proxy->serve(), asio::detached);
  asio::co_spawn(proxy->io, proxy->connect(), asio::detached);
  proxy->io.restart();
  proxy->io.run();
  if (proxy->got != expected(proxy->reply)) std::abort();
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = {
    {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90},
    {0x05, 0x00, 0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
    {0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 4, 'h', 'o', 's', 't', 0, 80},
    {0x05, 0x00, 0x05, 0xF2, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
    {0x05, 0x02},
};
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
