// A seat's monitor link through a real participant tor in the private
// network on loopback, to the monitor's test server published there as an
// onion service. Nothing reaches the public Tor network.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "app/monitor/monitor.hpp"
#include "app/monitor/testing.hpp"
#include "app/service/service.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "monitor/server.hpp"  // tests/monitor
#include "onion/participant.hpp"
#include "onion/tor.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "tornet/tornet.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

const std::string kGenesis(64, 'a');

// The statuses the link went through, each change once.
class Statuses {
 public:
  explicit Statuses(Service& s) : s_(s) {}
  // Polls until want is the status or the limit passes.
  bool reach(std::string_view want, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string now = MonitorStatus(s_);
      if (seen_.empty() || seen_.back() != now) seen_.push_back(now);
      if (now == want) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  Service& s_;
  std::vector<std::string> seen_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out.append(out.empty() ? "" : " ").append(s);
  return out;
}

// Import, online, removal; returns early on a failed assertion, leaving the
// cleanup to its caller.
void importGoOnlineAndRemove(Service& s, tornet::Network& n, monitor::testing::Server& server,
                             const std::string& text, const std::string& link_file) {
  Statuses st(s);
  base::Status imported = n.Run(ImportMonitor(s, {}, base::Bytes(text.begin(), text.end())));
  ASSERT_TRUE(imported) << imported.error().Message();
  ASSERT_TRUE(st.reach("online", 300s)) << joined(st.seen());
  const std::vector<std::string>& seen = st.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "connecting"), seen.end())
      << "online without connecting first: " << joined(seen);
  ASSERT_TRUE(server.WaitFor([](const std::vector<monitor::testing::Session>& v) {
    return v.size() == 1 && !v[0].frames.empty();
  })) << "the server heard no report";

  // A removal ends the connection at once and no other follows.
  base::Status removed = n.Run(RemoveMonitor(s, {}));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(MonitorStatus(s), "off");
  EXPECT_TRUE(server.WaitFor(
      [](const std::vector<monitor::testing::Session>& v) { return v.back().finished; }, 60s))
      << "the connection outlived its removal";
  EXPECT_FALSE(localfs::Read(link_file, 4096));
  // Past the watcher's retry wait, still one session and still "off".
  std::this_thread::sleep_for(kMonitorRetry + 1s);
  EXPECT_EQ(server.Sessions().size(), 1u);
  EXPECT_EQ(MonitorStatus(s), "off");
}

TEST(PrivateNetMonitor, ConnectingThenOnlineAndARemovalEndsTheConnection) {
  auto net = tornet::Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  tornet::Network& n = **net;
  const onion::TorSettings settings = n.ParticipantSettings();
  monitor::testing::Server server;
  base::CancelSource ctx;

  auto srv = n.Run(onion::StartParticipant(ctx.Get(), n.Dir() + "/monitor-server",
                                           "127.0.0.1:" + std::to_string(server.Port()), settings));
  ASSERT_TRUE(srv) << srv.error().Message();
  asio::ip::tcp::acceptor unused(n.Executor(), {asio::ip::address_v4::loopback(), 0});
  auto seat = n.Run(onion::StartParticipant(
      ctx.Get(), n.Dir() + "/seat", "127.0.0.1:" + std::to_string(unused.local_endpoint().port()),
      settings));
  ASSERT_TRUE(seat) << seat.error().Message();

  // The seat's service: a kit signer on the seat network, its node running.
  auto node = n.Run(p2p::Node::New({}, p2p::testing::loopback("ekv-privatenet-monitor", kGenesis)));
  ASSERT_TRUE(node) << node.error().Message();
  localfs::testing::TempDir dir{"ekv-privatenet-monitor"};
  ServiceOptions o;
  auto kit = wallet::Wallet::Generate();
  ASSERT_TRUE(kit);
  o.test_kit_signer = std::make_shared<const wallet::Wallet>(std::move(*kit));
  Service s(dir.path(), std::move(o));
  LocalConfig cfg;
  cfg.network = testing::SeatNetwork(kGenesis, "ekv-lab-public-v2-privatenet", 0);
  s.setConfig(std::move(cfg));
  {
    std::lock_guard lk(s.mu_);
    s.node_ = *node;
  }
  ASSERT_EQ(loadMonitor(s), "off");

  const std::string text = "{\"kestrowin_monitor\":1,\"genesis\":\"" + kGenesis +
                           "\",\"hostname\":\"" + (*srv)->Hostname() + "\",\"server_key\":\"" +
                           server.KeyHex() + "\"}";
  auto running = asio::co_spawn(n.Executor(), runMonitor(s, ctx.Get(), *seat), asio::use_future);
  importGoOnlineAndRemove(s, n, server, text, dir.Path(std::string(kMonitorLinkFile)));

  ctx.Cancel();
  running.get();
  {
    std::lock_guard lk(s.mu_);
    s.node_.reset();
  }
  n.Run((*node)->Close());
  n.Run((*seat)->Close());
  n.Run((*srv)->Close());
  ASSERT_TRUE(n.Stop());
}

}  // namespace
}  // namespace ekv::app
