// Participants under a real tor in the private network on loopback: start-up,
// identity, a round trip through a bridge between two participants, and the
// ways a participant ends. Nothing reaches the public Tor network: every tor
// started here gets the private network's authorities and no fallbacks.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "onion/participant.hpp"
#include "onion/testing.hpp"
#include "onion/tor.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "tornet/tornet.hpp"

namespace ekv::onion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::SessionFolders;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

asio::awaitable<std::shared_ptr<tcp::acceptor>> echoOn(asio::any_io_executor ex) {
  auto a =
      std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(ex, testing::echoServer(a), asio::detached);
  co_return a;
}

asio::awaitable<void> closeAcceptor(std::shared_ptr<tcp::acceptor> a) {
  std::error_code ec;
  a->close(ec);
  co_return;
}

TEST(OnionTorNet, ParticipantsMeetThroughABridge) {
  auto started = std::chrono::steady_clock::now();
  auto net = tornet::Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  tornet::Network& n = **net;
  std::string root = n.Dir() + "/nodes";
  const TorSettings settings = n.ParticipantSettings();
  Context ctx;

  auto echo = n.Run(echoOn(n.Executor()));
  std::string target = testing::Text(echo->local_endpoint());

  // A pinned identity: tor reports the name made from the seed.
  base::Bytes seed(32, 0x5a);
  std::string a_root = root + "/a";
  ASSERT_TRUE(InstallParticipantIdentity(a_root, seed));
  std::string secret = ReadFile(a_root + "/tor-participant/service/hs_ed25519_secret_key");
  auto a = n.Run(StartParticipant(ctx, a_root, target, settings));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Hostname(), ParticipantHostname(seed).value());
  EXPECT_TRUE(loopbackEndpoint((*a)->Process()->Socks())) << (*a)->Process()->Socks();
  fs::path a_data = a_root + "/tor-participant";
  EXPECT_EQ(SessionFolders(a_data), 1);

  // The same data folder twice: the second tor gives up at once.
  auto twice = n.Run(startTorProcess(ctx, a_data.string(), "", true, false, settings));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "Tor exited during startup; check the expert bundle and that this network is not "
            "running twice");
  EXPECT_EQ(SessionFolders(a_data), 1);

  auto b = n.Run(StartParticipant(ctx, root + "/b", target, settings));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(ValidHost((*b)->Hostname()));
  EXPECT_NE((*b)->Hostname(), (*a)->Hostname());
  std::cout << "participants ready after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started)
                   .count()
            << " s\n";

  // B reaches A's service through a bridge; until A's descriptor is out the
  // bridge closes each stream, so the test knocks again.
  std::string peer_a = libp2p::KeyPair::Generate()->Id().ToString();
  auto bridge = (*b)->Bridge(peer_a, (*a)->Hostname());
  ASSERT_TRUE(bridge) << bridge.error().Message();
  bool through = false;
  auto limit = std::chrono::steady_clock::now() + 180s;
  while (!through && std::chrono::steady_clock::now() < limit) {
    auto c = Client::Connect(*bridge);
    ASSERT_TRUE(c) << "the bridge refused a connection";
    through = c->Echo(200 * 1024, 60s);
    if (!through) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(through) << "no round trip through the bridge";
  std::cout << "round trip through a bridge after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started)
                   .count()
            << " s\n";
  bool probed = false;
  for (int i = 0; i < 10 && !probed; ++i) {
    Context probe = ctx.WithTimeout(60s);
    probed = n.Run((*a)->ProbeOwnService(probe));
  }
  EXPECT_TRUE(probed) << "A's own service did not answer A";

  // Killing B's tor ends B and removes its run folder; A goes on.
  fs::path b_run = (*b)->Process()->RunDir();
  ASSERT_EQ(::kill(static_cast<pid_t>((*b)->Process()->Pid()), SIGKILL), 0);
  n.Run((*b)->Done());
  for (int i = 0; i < 100 && fs::exists(b_run); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(b_run));
  EXPECT_FALSE(Client::Connect(*bridge)) << "B's bridge outlived its tor";
  EXPECT_FALSE((*a)->Ended());

  // Closing twice; the run folder goes, the data folder and keys stay.
  fs::path a_run = (*a)->Process()->RunDir();
  long a_pid = (*a)->Process()->Pid();
  n.Run((*a)->Close());
  n.Run((*a)->Close());
  EXPECT_FALSE(fs::exists(a_run));
  EXPECT_FALSE(testing::Alive(a_pid));
  EXPECT_EQ(ReadFile(a_data / "service" / "hs_ed25519_secret_key"), secret);
  EXPECT_EQ(ReadFile(a_data / "service" / "hostname"), (*a)->Hostname() + "\n");
  EXPECT_FALSE(n.Run((*a)->ProbeOwnService(ctx)));

  n.Run(closeAcceptor(echo));
  ASSERT_TRUE(n.Stop());
}

}  // namespace
}  // namespace ekv::onion
