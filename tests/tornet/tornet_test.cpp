/*
 * Sends 300 KiB from one client to the onion service of another and checks that the same bytes
 * come back. The test body runs on the test's thread. The echo server and the coroutines passed to
 * Run live on the network's executor, and Run blocks until each has finished. Before any traffic,
 * both the arguments and a running client's own configuration are checked for loopback
 * authorities. The process IDs and the folder name are taken before Stop, so that afterwards the
 * test can check that nothing is left of either.
 */
#include "tornet/tornet.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <random>

namespace ekv::tornet {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A tor of this network still running. Under a busy build the pid counter
// wraps within seconds, so the pid alone may already name another process.
bool alive(pid_t pid, const std::string& dir) {
  // A pid that no longer exists leaves the stream unopened and the string empty, which counts as
  // not alive. The folder must not be empty, since an empty needle would match every process.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  return cmdline.find(dir) != std::string::npos;
}

// Echoes every accepted stream back to its sender.
asio::awaitable<void> echoServer(tcp::acceptor& acceptor) {
  for (;;) {
    // Errors come back as values, so closing the acceptor ends this loop quietly instead of
    // throwing.
    auto [ec, s] = co_await acceptor.async_accept(base::kAsTuple);
    if (ec) co_return;
    // The socket travels as a parameter, which the coroutine frame keeps. A capture would die with
    // the temporary lambda while the coroutine still runs.
    asio::co_spawn(
        acceptor.get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          std::array<uint8_t, 16384> buf;
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), base::kAsTuple);
            if (rec) co_return;
            // Completes only once all n bytes are written, so the next read may overwrite the
            // buffer.
            auto [wec, m] =
                co_await asio::async_write(s, asio::buffer(buf.data(), n), base::kAsTuple);
            if (wec) co_return;
          }
        }(std::move(s)),
        asio::detached);
  }
}

TEST(TorNet, OnionServiceOfOneClientEchoesThroughAnother) {
  auto started = std::chrono::steady_clock::now();
  auto net = Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  Network& n = **net;
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  std::cout << "relays up with a full consensus after " << ms() << " ms\n";

  // Every configuration names only this network's authorities on loopback.
  auto args = n.ClientArgs();
  int authorities = 0;
  // Stops one short of the end because each flag's value is read from the element after it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--DirAuthority") continue;
    ++authorities;
    EXPECT_NE(args[i + 1].find(" 127.0.0.1:"), std::string::npos) << args[i + 1];
  }
  EXPECT_EQ(authorities, 3);

  // Port 0 lets the system choose a free port; local_endpoint() below tells the service which one
  // it got.
  tcp::acceptor acceptor(n.Executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(n.Executor(), echoServer(acceptor), asio::detached);

  // Only the first client has a target, so only it gets an onion service. Its virtual port stays
  // at the default 31080, the port ConnectOnion dials below.
  auto clients = n.StartClients({{"service", acceptor.local_endpoint()}, {"visitor"}});
  ASSERT_TRUE(clients) << clients.error().Message();
  std::cout << "clients bootstrapped after " << ms() << " ms\n";
  Client& service = *(*clients)[0];
  Client& visitor = *(*clients)[1];
  // 56 characters of a version 3 address plus the 6 of ".onion".
  ASSERT_EQ(service.onion_host.size(), 62u) << service.onion_host;
  EXPECT_TRUE(service.socks.address().is_loopback());
  EXPECT_TRUE(visitor.socks.address().is_loopback());

  // What the running client actually uses: the three loopback authorities.
  auto conf = n.Run([&]() -> asio::awaitable<base::Result<tor::Reply>> {
    // The captures by reference hold because Run returns only after the coroutine has ended.
    auto c = co_await tor::ControlClient::Connect(visitor.control, base::WithTimeout(5s));
    if (!c) co_return base::Fail(c.error());
    auto st = co_await c->Authenticate(visitor.cookie, base::WithTimeout(5s));
    if (!st) co_return base::Fail(st.error());
    co_return co_await c->Command("GETCONF DirAuthority FallbackDir", base::WithTimeout(5s));
  }());
  ASSERT_TRUE(conf) << conf.error().Message();
  int listed = 0;
  for (const auto& l : conf->lines) {
    EXPECT_FALSE(l.text.starts_with("FallbackDir=")) << l.text;
    if (!l.text.starts_with("DirAuthority=")) continue;
    ++listed;
    EXPECT_NE(l.text.find(" 127.0.0.1:"), std::string::npos) << l.text;
  }
  EXPECT_EQ(listed, 3);

  // Bytes of every value, more than one cell and more than one window.
  std::vector<uint8_t> sent(300 * 1024);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  for (auto& b : sent) b = static_cast<uint8_t>(rng());
  auto echoed = n.Run([&]() -> asio::awaitable<base::Result<std::vector<uint8_t>>> {
    auto s = co_await ConnectOnion(visitor, service.onion_host, 31080, base::WithTimeout(120s));
    if (!s) co_return base::Fail(s.error());
    std::vector<uint8_t> back(sent.size());
    auto [wec, w] = co_await asio::async_write(*s, asio::buffer(sent), base::kAsTuple);
    if (wec) co_return base::Fail(base::Error::FromCode(wec, "write"));
    // Two layers of result: the outer one is empty when the deadline passes, the inner one carries
    // the read's own error. The read completes only when all of back is filled, so a short echo
    // can't pass.
    auto r = co_await base::WithDeadline(base::WithTimeout(60s),
                                         asio::async_read(*s, asio::buffer(back), base::kAsTuple));
    if (!r) co_return base::Fail(base::ErrTimeout.With("echo"));
    if (auto [rec, got] = *r; rec) co_return base::Fail(base::Error::FromCode(rec, "read"));
    co_return back;
  }());
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_TRUE(*echoed == sent) << "echoed bytes differ";
  auto reached = std::chrono::steady_clock::now() - started;
  std::cout << "onion round trip "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reached).count()
            << " ms after a cold start\n";

  auto pids = n.Pids();
  // Four relays and two clients.
  EXPECT_EQ(pids.size(), 6u);
  std::string dir = n.Dir();
  // Closed on the network's thread, where the accept is pending, because an acceptor must not be
  // used from two threads at once.
  n.Run([&]() -> asio::awaitable<void> {
    acceptor.close();
    co_return;
  }());
  ASSERT_TRUE(n.Stop());
  std::cout << "stopped after " << ms() << " ms\n";
  for (pid_t p : pids) EXPECT_FALSE(alive(p, dir)) << "tor " << p << " outlived the network";
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4min);
}

}  // namespace
}  // namespace ekv::tornet
