// Cold start of the private Tor network to the first onion round trip, and
// one stream's throughput through an onion circuit against a direct loopback
// stream to the same server in the same run.
#include <algorithm>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tornet/tornet.hpp"

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tor = ekv::tor;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads an 8-byte length, then that many bytes, then answers one byte.
asio::awaitable<void> sink(tcp::socket s) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    // The length travels in the machine's own byte order, which works because both ends run in
    // this process.
    uint64_t len = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&len, 8), ekv::base::kAsTuple);
    if (ec) co_return;
    while (len > 0) {
      // Asks for no more than is left of this message, so the next length stays unread for the
      // next turn of the loop.
      auto [rec, got] = co_await s.async_read_some(
          asio::buffer(buf.data(), std::min<uint64_t>(len, buf.size())), ekv::base::kAsTuple);
      if (rec) co_return;
      len -= got;
    }
    uint8_t ack = 1;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(&ack, 1), ekv::base::kAsTuple);
    if (wec) co_return;
  }
}

// Gives each connection its own coroutine, so the onion stream and the direct one can be open
// together. It ends when an accept fails, as it does once main closes the acceptor, which must
// outlive it.
asio::awaitable<void> serve(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(ekv::base::kAsTuple);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), sink(std::move(s)), asio::detached);
  }
}

// Seconds to push bytes through s and get the server's acknowledgement.
asio::awaitable<double> push(tcp::socket& s, uint64_t bytes) {
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  auto start = Clock::now();
  co_await asio::async_write(s, asio::buffer(&bytes, 8), ekv::base::kAsTuple);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = std::min<uint64_t>(left, chunk.size());
    auto [ec, w] =
        co_await asio::async_write(s, asio::buffer(chunk.data(), n), ekv::base::kAsTuple);
    // A negative result marks a failed transfer; main drops such rounds.
    if (ec) co_return -1;
    left -= n;
  }
  uint8_t ack = 0;
  auto [ec, r] = co_await asio::async_read(s, asio::buffer(&ack, 1), ekv::base::kAsTuple);
  if (ec) co_return -1;
  // The clock stops only after the acknowledgement, so bytes still waiting in socket buffers or in
  // the circuit are not counted as delivered.
  co_return seconds(Clock::now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t onion_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const uint64_t direct_mib = 256;
  const int rounds = 3;

  auto t0 = Clock::now();
  auto net = ekv::tornet::Network::Start();
  if (!net) {
    std::fprintf(stderr, "network: %s\n", net.error().what());
    return 1;
  }
  auto& n = **net;
  auto t_relays = Clock::now();
  // Port 0 lets the system pick a free port; local_endpoint gives the real one to the onion
  // service and to the direct connections.
  tcp::acceptor acceptor(n.Executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(n.Executor(), serve(acceptor), asio::detached);
  // The results are read by position below, so the service must stay first and the visitor second.
  auto clients = n.StartClients({{"service", acceptor.local_endpoint()}, {"visitor"}});
  if (!clients) {
    std::fprintf(stderr, "clients: %s\n", clients.error().what());
    return 1;
  }
  auto t_clients = Clock::now();
  auto& service = *(*clients)[0];
  auto& visitor = *(*clients)[1];

  // The -1 and the empty lists mean not measured. If any is left so, main returns 1 without
  // printing a table.
  struct Figures {
    double first_trip = -1;
    std::vector<double> onion, direct;
  } f;
  n.Run([&]() -> asio::awaitable<void> {
    auto s = co_await ekv::tornet::ConnectOnion(visitor, service.onion_host, 31080,
                                                ekv::base::WithTimeout(180s));
    if (!s) {
      std::fprintf(stderr, "onion: %s\n", s.error().what());
      co_return;
    }
    // One byte out and one acknowledgement back make the round trip. It is timed from t0, so
    // starting the relays and clients is included.
    if (co_await push(*s, 1) < 0) co_return;
    f.first_trip = seconds(Clock::now() - t0);
    for (int i = 0; i < rounds; ++i) {
      // Shifting by 20 turns MiB into bytes: 16 becomes 16777216. All rounds reuse the one onion
      // stream, as the server loops for further messages.
      double t = co_await push(*s, onion_mib << 20);
      if (t > 0) f.onion.push_back(double(onion_mib) / t);
      // A new direct connection each round, opened before push starts its clock. If connecting
      // fails, push returns -1 and the round adds no figure.
      tcp::socket d(co_await asio::this_coro::executor);
      co_await d.async_connect(acceptor.local_endpoint(), ekv::base::kAsTuple);
      t = co_await push(d, direct_mib << 20);
      if (t > 0) f.direct.push_back(double(direct_mib) / t);
    }
    acceptor.close();
  }());
  (void)n.Stop();
  if (f.first_trip < 0 || f.onion.empty() || f.direct.empty()) return 1;

  double onion = median(f.onion), direct = median(f.direct);
  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| keys made, 4 relays serving a consensus that lists them all | %.1f s |\n",
              seconds(t_relays - t0));
  // Also counted from t0, so this row contains the relay time of the row above and the two must
  // not be added.
  std::printf("| two clients bootstrapped | %.1f s |\n", seconds(t_clients - t0));
  std::printf("| first onion round trip after a cold start | %.1f s |\n", f.first_trip);
  std::printf("| one stream through the onion circuit (median of %d, %llu MiB) | %.1f MiB/s |\n",
              rounds, static_cast<unsigned long long>(onion_mib), onion);
  std::printf("| direct loopback stream, same server (median of %d, %llu MiB) | %.0f MiB/s |\n",
              rounds, static_cast<unsigned long long>(direct_mib), direct);
  std::printf("| onion / direct | %.4f |\n", onion / direct);
  return 0;
}
