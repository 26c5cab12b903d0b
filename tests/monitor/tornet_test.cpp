// The monitor client through a real participant tor in the private network
// on loopback, to a monitor server published as an onion service there.
// Nothing reaches the public Tor network.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <mutex>

#include "monitor/monitor.hpp"
#include "monitor/server.hpp"  // tests/monitor
#include "onion/participant.hpp"
#include "tornet/tornet.hpp"

namespace ekv::monitor {
namespace {

using namespace std::chrono_literals;

// Runs two participants in one private network: the first publishes the loopback monitor server as
// an onion service, the second carries the client to that service's hostname. The test waits for
// two frames at the server, shuts everything down and then checks the frame's contents and the
// reported status.
TEST(MonitorTorNet, FramesReachAnOnionServer) {
  auto net = tornet::Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  tornet::Network& n = **net;
  const onion::TorSettings settings = n.ParticipantSettings();
  testing::Server server;
  base::CancelSource ctx;

  auto srv = n.Run(onion::StartParticipant(ctx.Get(), n.Dir() + "/monitor-server",
                                           "127.0.0.1:" + std::to_string(server.Port()), settings));
  ASSERT_TRUE(srv) << srv.error().Message();
  // This participant needs a local target as well, so a listener that nobody serves holds a port
  // for it.
  asio::ip::tcp::acceptor unused(n.Executor(), {asio::ip::address_v4::loopback(), 0});
  auto cli = n.Run(onion::StartParticipant(
      ctx.Get(), n.Dir() + "/monitor-client",
      "127.0.0.1:" + std::to_string(unused.local_endpoint().port()), settings));
  ASSERT_TRUE(cli) << cli.error().Message();

  std::mutex mu;
  std::vector<std::string> seen;
  StatusFunc status = [&](std::string_view s) {
    // The callback runs on the network's executor while the test owns the list.
    std::lock_guard lock(mu);
    seen.emplace_back(s);
  };
  SampleFunc sample = [] {
    Sample s;
    s.Height = 77;
    return s;
  };
  Config config{1, std::string(64, 'd'), (*srv)->Hostname(), server.KeyHex()};
  auto running = asio::co_spawn(
      n.Executor(), RunClient(ctx.Get(), *cli, sample, status, Seed{6}, config), asio::use_future);
  bool framed = server.WaitFor(
      [](const std::vector<testing::Session>& s) {
        return !s.empty() && s.back().frames.size() >= 2;
      },
      300s);
  ctx.Cancel();
  running.get();
  n.Run((*cli)->Close());
  n.Run((*srv)->Close());
  // Checked only after the shutdown, because the client holds references to seen and mu and must
  // have ended before a failed assertion leaves the test.
  ASSERT_TRUE(framed) << "no frames through the private network";
  auto s = server.Sessions().back();
  EXPECT_EQ(s.frames[0].size(), 272u);
  // Byte 95: eight of elapsed time, ten counters of eight, then the last and lowest byte of the
  // big-endian value.
  EXPECT_EQ(s.frames[0][8 + 8 * 10 + 7], 77);  // Height, the eleventh counter
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "online"), seen.end());
  }
  ASSERT_TRUE(n.Stop());
}

}  // namespace
}  // namespace ekv::monitor
