/*
 * Takes one service through its life and asks the builders of parts.hpp for their parts on the
 * way: first without a node, where they must refuse, then with a running development node, and at
 * last it closes the service. With no other host on the network, the node serves as its own
 * counterpart: it answers the host questions about itself, yet planning must not choose it.
 */
#include "app/upload/parts.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>

#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct-pony";

TEST(ServiceParts, ThroughARunningDevelopmentNode) {
  base::IoThreads io;
  localfs::testing::TempDir dir{"ekv-upload-parts"};
  testing::SparseDisk disk;
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  Service s(dir.path(), ServiceOptions{.fs = &disk});
  BulkManager bulk;
  HostPerformance history;

  // Nothing is started yet, so the three builders that need a node fail; serviceStaging is not
  // among them.
  auto stopped = serviceHosts(s, history, "tor");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrNotRunning));
  EXPECT_FALSE(serviceFetching(s, bulk, "tor"));
  EXPECT_FALSE(serviceSending(s, bulk, history, FileRecord{}, "tor", false));

  ASSERT_TRUE(support::RunOn(io, GenerateWallet(s, {})));
  auto started = support::RunOn(io, StartNode(s, {}, std::string(kPassword), 5, "", ""));
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<p2p::Node> node;
  std::string own;
  {
    // The node is replaced by the service under this lock, so the test copies its pointer and
    // address the same way the builders do.
    std::lock_guard lk(s.mu_);
    node = s.node_;
    own = s.wallet_->Address();
  }

  auto hosts = serviceHosts(s, history, "tor");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  const HostSelection& sel = (*hosts)->selection;
  EXPECT_EQ(sel.own_address, own);
  EXPECT_FALSE(sel.puzzle);
  // The node proves its own wallet and slots like any host.
  auto address = support::RunOn(io, sel.net->WalletAddress(base::WithTimeout(10s), node->ID()));
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(*address, own);
  auto slots = support::RunOn(io, sel.net->FreeSlots(base::WithTimeout(10s), node->ID()));
  ASSERT_TRUE(slots) << slots.error().Message();
  EXPECT_GT(*slots, 0u);
  // But never hosts its own pieces: alone, it finds no host.
  auto planned = support::RunOn(io, planUploadHosts(sel, base::WithTimeout(30s), 1, 0s));
  ASSERT_FALSE(planned);
  EXPECT_TRUE(planned.error().Is(policy::ErrNoRemoteCapacity)) << planned.error().Message();
  // Syncing succeeds without another host, so the refusal above came from planning and not from
  // the chain.
  EXPECT_TRUE(support::RunOn(io, syncBeforeUpload(sel, base::WithTimeout(30s), 0s)));

  StageBudget budget;
  StagingParts staging = serviceStaging(s, budget, bulk);
  EXPECT_EQ(staging.fs, &s.fs());
  FileRecord r;
  r.Lease.ID = std::string(64, 'c');
  auto sending = serviceSending(s, bulk, history, r, "relay", true);
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->stage, uploadStage(s.DataDir(), r.Lease.ID));
  EXPECT_TRUE(sending->stage.ends_with("/staged-uploads/" + r.Lease.ID));
  EXPECT_TRUE(sending->put && sending->store);
  // Frees the selection and its hold on the network before the service closes; sel refers into it
  // and must not be used from here on.
  hosts->reset();

  ASSERT_TRUE(support::RunOn(io, Close(s)));
}

}  // namespace
}  // namespace ekv::app
