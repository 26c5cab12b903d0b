// A development network of four real node services on loopback: the
// validator's bootstrap storage is proven by the next proof round.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/solo/bootstrap.hpp"
#include "app/state/state.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"
#include "rewards/engine.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

// Must have at least kMinPasswordBytes bytes, or createNode refuses it before it writes a file.
constexpr std::string_view kPassword = "correct-pony";

// dir and disk stand before svc because members are destroyed in reverse order: the service was
// given a pointer to the disk and has to go first. The clock is the caller's and must outlive the
// node.
struct DevNode {
  localfs::testing::TempDir dir{"ekv-devnet"};
  testing::SparseDisk disk;
  std::unique_ptr<Service> svc;
  explicit DevNode(const base::Clock& clock) {
    ServiceOptions o;
    o.fs = &disk;
    o.clock = &clock;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
  }
};

// Waits in real time for what the nodes do on their own.
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  // Measured on the steady clock, since the fake clock moves only when a test advances it. done()
  // is tried before the limit is looked at, so it runs at least once.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// clock_ and io_ are declared before the nodes, so they are still there while the nodes are
// destroyed.
class Devnet : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port for each node, so four of them fit on one loopback
  // address. Both variables are set before the first service is made.
  void SetUp() override {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
  }
  // Also runs after startNetwork gave up half-way, so the validator may be null and there may be
  // fewer than three hosts.
  void TearDown() override {
    for (auto& h : hosts_) {
      EXPECT_TRUE(support::RunOn(io_, Close(*h->svc)));
    }
    if (validator_) {
      EXPECT_TRUE(support::RunOn(io_, Close(*validator_->svc)));
    }
    ::unsetenv("EKV_ALLOW_PRIVATE");
  }

  // The validator creates the network; three hosts join it through its
  // address and profile and let it write to them.
  void startNetwork() {
    validator_ = std::make_unique<DevNode>(clock_);
    // Leaves the pending wallet that StartNode takes; without it createNode returns ErrNoPending.
    ASSERT_TRUE(support::RunOn(io_, GenerateWallet(*validator_->svc, {})));
    auto st =
        support::RunOn(io_, StartNode(*validator_->svc, {}, std::string(kPassword), 5, "", ""));
    ASSERT_TRUE(st) << st.error().Message();
    std::string address;
    std::string validator_peer;
    const std::string profile = validator_->dir.Path("network-profile.json");
    {
      Service& v = *validator_->svc;
      std::lock_guard lk(v.mu_);
      // The creator's own key is the validator key of the new network, and that is what gives this
      // node a rewards engine.
      ASSERT_TRUE(v.engine_);
      address = v.node_->Addresses().front();
      validator_peer = v.node_->ID();
      auto text = json::Encode(v.cfg_.network);
      ASSERT_TRUE(text);
      ASSERT_TRUE(localfs::AtomicWrite(profile, base::AsBytes(*text)));
    }
    for (int i = 0; i < 3; ++i) {
      hosts_.push_back(std::make_unique<DevNode>(clock_));
      Service& h = *hosts_.back()->svc;
      ASSERT_TRUE(support::RunOn(io_, GenerateWallet(h, {})));
      // The profile file supplies the network and the address replaces its bootstrap list, so the
      // host dials the port the validator really got.
      auto joined =
          support::RunOn(io_, StartNode(h, {}, std::string(kPassword), 5, address, profile));
      ASSERT_TRUE(joined) << joined.error().Message();
      // A development network's hosts take writes only from peers they allow.
      ASSERT_TRUE(support::RunOn(io_, AllowUploader(h, {}, validator_peer)));
    }
    Service& v = *validator_->svc;
    ASSERT_TRUE(eventually(
        [&v] {
          std::lock_guard lk(v.mu_);
          return v.node_->Peers() >= 3;
        },
        120s))
        << "the validator never saw its three hosts";
  }

  base::FakeClock clock_{
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  base::IoThreads io_{4};
  std::unique_ptr<DevNode> validator_;
  std::vector<std::unique_ptr<DevNode>> hosts_;
};

TEST_F(Devnet, TheNextProofRoundConfirmsTheBootstrapStorage) {
  startNetwork();
  // A fatal assertion leaves only the helper it stands in, so the test has to stop itself.
  if (HasFatalFailure()) return;
  Service& v = *validator_->svc;

  auto answer = support::RunOn(io_, BootstrapDevnet(v, {}));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, kBootstrapAnswer);

  FileRecord record;
  ledger::Config profile;
  std::shared_ptr<ledger::Ledger> led;
  {
    // Copies and a shared pointer carry the values out of the lock, so the checks below do not
    // hold up the node.
    std::lock_guard lk(v.mu_);
    for (const auto& [id, r] : filesLocked(v)) {
      if (r.Bootstrap) record = r;
    }
    profile = v.cfg_.network.ledger;
    led = v.ledger_;
  }
  ASSERT_TRUE(record.Bootstrap);

  // Every copy of every piece is assigned to one of the three hosts, under
  // the wallet that host runs.
  std::map<std::string, std::string> host_wallet;  // peer -> address
  for (auto& h : hosts_) {
    std::lock_guard lk(h->svc->mu_);
    host_wallet[h->svc->node_->ID()] = h->svc->wallet_->Address();
  }
  std::map<std::string, uint64_t> want;  // address -> bytes to prove
  uint64_t want_total = 0;
  ASSERT_EQ(record.Lease.Assignments.size(), record.Placements.size() * kBootstrapCopies);
  // A host may hold several pieces, so sizes add up by address: assignments of 10 and 20 bytes to
  // one wallet make 30 to prove.
  for (const rewards::Assignment& a : record.Lease.Assignments) {
    ASSERT_TRUE(host_wallet.contains(a.PeerID)) << a.PeerID;
    EXPECT_EQ(a.Address, host_wallet[a.PeerID]);
    want[a.Address] += a.Size;
    want_total += a.Size;
  }
  EXPECT_EQ(want.size(), 3u);

  // Nothing is proven for the slot the bootstrap falls in until it closed.
  const uint64_t start = record.Lease.StartSlot;
  // Walks from the newest block down to height 1 and returns the first whose slot is not before
  // the lease's start; an empty result means that there is no such block yet.
  auto confirmed = [&]() -> std::optional<ledger::Block> {
    for (uint64_t h = led->Height(); h > 0; --h) {
      auto [b, ok] = led->BlockAt(h);
      if (ok && b.Slot >= start) return b;
    }
    return std::nullopt;
  };
  EXPECT_FALSE(confirmed());
  // Moves one slot per pass until the lease's first slot counts as completed. With start 5 and
  // latest completed slot 4, one advance is enough.
  while (rewards::LatestCompletedSlot(clock_.UnixSeconds(), profile).first < start ||
         !rewards::LatestCompletedSlot(clock_.UnixSeconds(), profile).second) {
    clock_.Advance(std::chrono::seconds(profile.SlotSeconds()));
  }
  ASSERT_TRUE(eventually([&] { return confirmed().has_value(); }, 180s))
      << "no proof round settled the bootstrap's slot";

  const ledger::Block b = *confirmed();
  std::map<std::string, uint64_t> got;
  // The comparison of whole maps also fails for a host credited without an assignment, not just
  // for a wrong byte count.
  for (const ledger::HostWeight& w : b.VerifiedHosts) got[w.Address] = w.Bytes;
  EXPECT_EQ(got, want);
  const std::string line = base::Sprintf("Proof/settlement block confirmed: %llu verified bytes;",
                                         static_cast<unsigned long long>(want_total));
  // The scheduler logs the round once the engine returns, after the block.
  EXPECT_TRUE(eventually(
      [&] {
        for (const std::string& l : v.logLines()) {
          if (l.find(line) != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << line;
}

}  // namespace
}  // namespace ekv::app
