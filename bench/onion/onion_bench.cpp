// In the private Tor network: the time from start to a ready participant, and
// 4 MiB pushed through a bridge against the same push through the tor layer's
// plain SOCKS client over the same tor, alternating, in the same run.
#include <algorithm>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <vector>

#include "onion/participant.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/tor/socks.hpp"
#include "tornet/tornet.hpp"

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace onion = ekv::onion;

namespace {

// Starts two participants, a and b, that forward to one local sink, and times how long a takes to
// become ready. It then sends 4 MiB from b to a's onion service five times over each of two paths,
// b's bridge and b's SOCKS port. Both paths end in push, which speaks a small protocol with sink:
// a length, that many bytes, then a one-byte acknowledgement. Failures in the push path travel as
// -1 instead of as errors, which is what the warm-up loop in main tests for.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads an 8-byte length, then that many bytes, then answers one byte.
asio::awaitable<void> sink(tcp::socket s) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    uint64_t len = 0;
    // The length travels in host byte order, which works because both ends run in this process.
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&len, 8), onion::kAsTuple);
    if (ec) co_return;
    while (len > 0) {
      // Reads no more than what is left of this push, so the length of a following push on the
      // same connection is not swallowed.
      auto [rec, got] = co_await s.async_read_some(
          asio::buffer(buf.data(), std::min<uint64_t>(len, buf.size())), onion::kAsTuple);
      if (rec) co_return;
      len -= got;
    }
    // Sent only after the last byte has been read, so the sender's time covers delivery and not
    // just filling local buffers.
    uint8_t ack = 1;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(&ack, 1), onion::kAsTuple);
    if (wec) co_return;
  }
}

// The coroutine holds a share of the acceptor, which keeps it alive while accepting. An accept
// error ends the loop.
asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(onion::kAsTuple);
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), sink(std::move(s)), asio::detached);
  }
}

// The acceptor is already bound and listening when it is returned, so the caller can read the port
// the system chose for 0.
asio::awaitable<std::shared_ptr<tcp::acceptor>> listen(asio::any_io_executor ex) {
  auto a =
      std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(ex, serve(a), asio::detached);
  co_return a;
}

// Seconds to push bytes through s and get the acknowledgement; -1 on failure.
asio::awaitable<double> push(tcp::socket& s, uint64_t bytes) {
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  // The socket is already connected here, so connecting is not part of the result.
  auto start = Clock::now();
  auto [hec, h] = co_await asio::async_write(s, asio::buffer(&bytes, 8), onion::kAsTuple);
  if (hec) co_return -1;
  for (uint64_t left = bytes; left > 0;) {
    // The last piece may be short: 4 MiB goes out as 16 full chunks, the 1024-byte warm-up push as
    // a single short one.
    size_t n = std::min<uint64_t>(left, chunk.size());
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), onion::kAsTuple);
    if (ec) co_return -1;
    left -= n;
  }
  uint8_t ack = 0;
  auto r = co_await ekv::base::WithDeadline(
      ekv::base::WithTimeout(120s), asio::async_read(s, asio::buffer(&ack, 1), onion::kAsTuple));
  // Two failures are covered: no result from WithDeadline, and a read that ended with an error
  // code, the first element of the tuple.
  if (!r || std::get<0>(*r)) co_return -1;
  co_return seconds(Clock::now() - start);
}

asio::awaitable<double> viaBridge(std::string address, uint64_t bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  // Only the port after the last colon is used; the host is taken to be loopback.
  auto colon = address.rfind(':');
  auto [ec] = co_await s.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                    static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))),
      onion::kAsTuple);
  if (ec) co_return -1;
  co_return co_await push(s, bytes);
}

asio::awaitable<double> viaSocks(std::string socks, std::string host, uint64_t bytes) {
  auto proxy = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                             static_cast<uint16_t>(std::stoi(socks.substr(socks.rfind(':') + 1))));
  auto s = co_await ekv::tor::SocksConnect(proxy, host, 31080, ekv::base::WithTimeout(120s));
  if (!s) co_return -1;
  co_return co_await push(*s, bytes);
}

// With five samples this picks index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto net = ekv::tornet::Network::Start();
  if (!net) {
    std::fprintf(stderr, "network: %s\n", net.error().Message().c_str());
    return 1;
  }
  auto& n = **net;
  const onion::TorSettings settings = n.ParticipantSettings();
  onion::Context ctx;
  // The sink has to be listening first, because its port goes into the target text both
  // participants are started with.
  auto target = n.Run(listen(n.Executor()));
  std::string text = "127.0.0.1:" + std::to_string(target->local_endpoint().port());

  auto t0 = Clock::now();
  auto a = n.Run(onion::StartParticipant(ctx, n.Dir() + "/a", text, settings));
  double ready = seconds(Clock::now() - t0);
  // Started after ready has been taken, so only a's start is measured.
  auto b = n.Run(onion::StartParticipant(ctx, n.Dir() + "/b", text, settings));
  if (!a || !b) {
    std::fprintf(stderr, "participant: %s\n", (!a ? a.error() : b.error()).Message().c_str());
    return 1;
  }
  // No libp2p node runs here, so a freshly generated peer ID is enough to name the bridge.
  auto bridge = (*b)->Bridge(ekv::libp2p::KeyPair::Generate()->Id().ToString(), (*a)->Hostname());
  if (!bridge) return 1;
  // Until the descriptor is out, the first pushes fail.
  auto warm = Clock::now();
  // A negative time means the push failed. It is tried again after a second, until 180 s have
  // passed since the bridge was set up.
  while (n.Run(viaBridge(*bridge, 1024)) < 0) {
    if (Clock::now() - warm > 180s) return 1;
    std::this_thread::sleep_for(1s);
  }
  std::printf("start to a ready participant: %.2f s; first round trip %.1f s later\n", ready,
              seconds(Clock::now() - warm));
  const uint64_t bytes = 4 << 20;
  std::vector<double> through_bridge, through_socks;
  for (int i = 0; i < 5; ++i) {
    // One push over each path per round, so a slow spell in the network tends to touch both
    // series.
    through_socks.push_back(n.Run(viaSocks((*b)->Process()->Socks(), (*a)->Hostname(), bytes)));
    through_bridge.push_back(n.Run(viaBridge(*bridge, bytes)));
  }
  double sb = median(through_bridge), ss = median(through_socks);
  // A ratio above 1 means the bridge is slower: 2.2 s against 2.0 s prints 1.100.
  std::printf("4 MiB: bridge %.3f s, plain SOCKS %.3f s (median of 5); bridge/SOCKS time %.3f\n",
              sb, ss, sb / ss);
  n.Run((*a)->Close());
  n.Run((*b)->Close());
  (void)n.Stop();
  return 0;
}
