// The owner's replica check on a loopback development network: a pinned
// validator and four hosts, all keeping copies, and an owner, each a real
// node service. The owner's
// clock is the test's, so that 48 hours of a holder's downtime pass in
// seconds; the validator's runs three days behind, each hour it is moved on
// closing a slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/catalog/catalog.hpp"
#include "app/operations/operations.hpp"
#include "app/repair/owner.hpp"
#include "app/state/state.hpp"
#include "app/upload/quotes.hpp"
#include "repair/tracker.hpp"
#include "rewards/engine.hpp"
#include "support/lab_network.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;
using testing::LogOf;
using testing::RecordOf;

constexpr size_t kDevnetHosts = 4;

bool holds(const FileRecord& r, const std::string& peer) {
  return std::ranges::any_of(r.Placements, [&](const Placement& p) {
    return std::ranges::any_of(p.Replicas, [&](const p2p::Replica& h) { return h.PeerID == peer; });
  });
}

TEST(DevelopmentRepair, TheOwnersCheckReplacesAHolderDownFor48Hours) {
  LabNetwork net(kDevnetHosts, testing::Chain::kDev);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Where the validator starts, so that the owner's lease is not ahead of it.
  base::FakeClock owner_clock(net.dev_clock->Now());
  std::unique_ptr<LabNode> owner_node = net.join({.clock = &owner_clock});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Service& owner = *owner_node->svc;
  // A development network's hosts take writes from the uploaders their
  // users allow.
  std::vector<LabNode*> keepers{&net.validator};
  for (auto& h : net.hosts) keepers.push_back(h.get());
  for (LabNode* n : keepers) {
    base::Status allowed = net.run(AllowUploader(*n->svc, {}, owner_node->peer()));
    EXPECT_TRUE(allowed) << allowed.error().Message();
  }
  // Blocks for whatever the validator holds; the owner's clock keeps pace
  // with the real one until the test takes it over.
  std::atomic<bool> owner_follows{true};
  std::jthread ticker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      net.tick();
      if (owner_follows) owner_clock.Advance(100ms);
      std::this_thread::sleep_for(100ms);
    }
  });
  net.welcome(owner_node->address);
  ASSERT_TRUE(support::Eventually([&] { return owner_node->balance() > 0; }, 60s, 200ms))
      << "the grant never reached the owner";

  const base::Bytes data = testing::SeededBytes(4'194'288, 48);
  const std::string path = owner_node->Path("kept.bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto q = net.run(QuotePath(owner, {}, path));
  ASSERT_TRUE(q) << q.error().Message();
  auto up = net.run(Upload(owner, {}, q->Token, 3));
  ASSERT_TRUE(up) << up.error().Message() << "\n" << LogOf(owner);
  const std::string row = LabNetwork::awaitStatus(owner, up->id, "Stored", 120s);
  ASSERT_TRUE(row.starts_with("Stored")) << row << "\n" << LogOf(owner);
  ASSERT_TRUE(support::Eventually(
      [&] {
        const FileRecord r = RecordOf(owner, up->id);
        auto l = owner_node->ledger();
        return !r.Placements.empty() && !r.RevisionPending && l &&
               l->StoragePaidBy(r.Lease.ID, owner_node->address);
      },
      120s, 200ms))
      << "the payment never confirmed\n"
      << LogOf(owner);
  const FileRecord before = RecordOf(owner, up->id);
  // A holder other than the validator, which makes the blocks.
  std::string dead;
  for (const p2p::Replica& h : before.Placements.front().Replicas) {
    if (h.PeerID != net.validator.peer()) dead = h.PeerID;
  }
  LabNode* victim = net.byPeer(dead);
  ASSERT_NE(victim, nullptr);
  victim->stop();

  // Checks every 4 minutes of the owner's time, each one gap of the uptime
  // record apart at most, until the holder has been down for 48 hours; the
  // scheduler's own pass stays out while the test holds the operation lock.
  owner_follows = false;
  ASSERT_TRUE(owner.op_.TryLock());
  Held op(owner.op_, Held::kExclusive);
  const base::TimePoint down = owner_clock.Now();
  int checks = 0;
  FileRecord after = before;
  while (holds(after, dead) && owner_clock.Now() - down <= 49h) {
    net.run(checkReplicas(owner, base::WithTimeout(60s), nodeOwnerRepair(owner)));
    ++checks;
    after = RecordOf(owner, up->id);
    owner_clock.Advance(4min);
  }
  RecordProperty("checks", checks);
  ASSERT_FALSE(holds(after, dead)) << LogOf(owner);
  const auto offline = owner_clock.Now() - 4min - down;
  EXPECT_GE(offline, 48h) << "replaced too early";
  for (const Placement& p : after.Placements) {
    EXPECT_EQ(p.Replicas.size(), before.Placements.front().Replicas.size());
  }
  EXPECT_GT(after.Lease.Revision, before.Lease.Revision);
  for (const rewards::Assignment& a : after.Lease.Assignments) EXPECT_NE(a.PeerID, dead);
  for (const Placement& p : after.Placements) {
    for (const p2p::Replica& h : p.Replicas) {
      LabNode* n = net.byPeer(h.PeerID);
      ASSERT_NE(n, nullptr) << h.PeerID;
      std::lock_guard lk(n->svc->mu_);
      EXPECT_TRUE(n->svc->vault_->Has(p.Hash)) << h.PeerID;
    }
  }
  op.Release();

  const std::string out = owner_node->Path("kept-back.bin");
  base::Status back = net.run(DownloadTo(owner, {}, up->id, out));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(testing::ReadFile(out) == data);
}

}  // namespace
}  // namespace ekv::app
