/*
 * Checks the planning of copies for delegated repair, using a small fixed lease and heartbeat
 * history in place of a network. The plans are made by the real repair policy, so the tests cover
 * both the filtering of hosts before it and the building of jobs after it. The ordering of jobs is
 * tested separately with hand-made jobs.
 */
#include "app/repair/repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kRepairNow{std::chrono::seconds(1'766'000'040)};
const std::string kRepairLease(64, 'e');
const std::string kRepairOwner = "ekv1owner";

// The same number always gives the same peer ID, so hosts can be named by number throughout.
std::string repairPeerOf(int n) {
  return libp2p::PeerId::FromEd25519(base::Bytes(32, static_cast<uint8_t>(n))).ToString();
}

// Root and Size follow from the piece letter: piece a has a root of b's and size 1000 + 97 = 1097.
// A job built from the wrong piece's template would therefore show in the comparison.
rewards::Assignment assignment(char piece, int host) {
  return {.Hash = std::string(64, piece),
          .Root = std::string(64, static_cast<char>(piece + 1)),
          .Size = static_cast<uint32_t>(1000 + piece),
          .PeerID = repairPeerOf(host),
          .Address = "ekv1host" + std::to_string(host),
          .Addresses = std::vector<std::string>{"/ip4/10.0.0.1/tcp/1/p2p/" + repairPeerOf(host)}};
}

// Host 1 answers, host 2 missed three heartbeats: piece a has one live copy of
// two, piece b one of one. Hosts 3 to 6, outside the lease, answer too.
struct Lease {
  std::vector<rewards::Assignment> assignments = {assignment('a', 1), assignment('a', 2),
                                                  assignment('b', 1)};
  policy::RepairObservations history = {
      {repairPeerOf(1), {.At = kRepairNow - 10s, .Reachable = true}},
      {repairPeerOf(2), {.At = kRepairNow - 10s, .Reachable = false, .Misses = 3}},
      {repairPeerOf(3), {.At = kRepairNow - 10s, .Reachable = true}},
      {repairPeerOf(4), {.At = kRepairNow - 10s, .Reachable = true}},
      {repairPeerOf(5), {.At = kRepairNow - 10s, .Reachable = true}},
      {repairPeerOf(6), {.At = kRepairNow - 10s, .Reachable = true}},
  };
};

TEST(PlanDelegatedRepair, CopiesOnlyToHostsWithSlotsAndAWalletNotTheOwners) {
  Lease l;
  // Host 1 already holds both pieces, host 2 reports neither wallet nor slots, host 3 has the
  // owner's wallet, host 4 no wallet and host 5 no free slot. That leaves host 6 as the only
  // destination.
  const std::map<std::string, RepairPeer> peers = {
      {repairPeerOf(1), {.ID = repairPeerOf(1), .Wallet = "ekv1host1", .Free = 3, .Online = true}},
      {repairPeerOf(2), {.ID = repairPeerOf(2)}},
      {repairPeerOf(3),
       {.ID = repairPeerOf(3), .Wallet = kRepairOwner, .Free = 10, .Online = true}},
      {repairPeerOf(4), {.ID = repairPeerOf(4), .Wallet = "", .Free = 10, .Online = true}},
      {repairPeerOf(5), {.ID = repairPeerOf(5), .Wallet = "ekv1host5", .Free = 0, .Online = true}},
      {repairPeerOf(6), {.ID = repairPeerOf(6), .Wallet = "ekv1host6", .Free = 5, .Online = true}},
  };
  auto jobs =
      planDelegatedRepair(kRepairLease, kRepairOwner, l.assignments, peers, l.history, kRepairNow);
  ASSERT_TRUE(jobs) << jobs.error().Message();
  ASSERT_FALSE(jobs->empty());
  for (const RepairJob& j : *jobs) {
    SCOPED_TRACE(j.Action.Hash);
    EXPECT_EQ(j.Lease, kRepairLease);
    EXPECT_EQ(j.Action.Destination, repairPeerOf(6));
    // Host 1 is the only holder that answers, so it has to be the source for both pieces.
    EXPECT_EQ(j.Action.Source, repairPeerOf(1));
    EXPECT_EQ(j.Target.PeerID, repairPeerOf(6));
    EXPECT_EQ(j.Target.Address, "ekv1host6");
    // Host 1's addresses must not be carried over to host 6.
    EXPECT_FALSE(j.Target.Addresses.has_value());
    // Everything else is the piece's first assignment.
    const rewards::Assignment& from = j.Action.Hash[0] == 'a' ? l.assignments[0] : l.assignments[2];
    EXPECT_EQ(j.Target.Hash, from.Hash);
    EXPECT_EQ(j.Target.Root, from.Root);
    EXPECT_EQ(j.Target.Size, from.Size);
  }

  // With the owner's own host as the only one with room nothing is copied.
  const std::map<std::string, RepairPeer> owner_only = {peers.begin(), std::next(peers.begin(), 5)};
  // The map is sorted by peer ID and the range takes five of its six entries, so the empty plan
  // depends on host 6 sorting last. Host 1 still has free slots but already holds each piece.
  auto none = planDelegatedRepair(kRepairLease, kRepairOwner, l.assignments, owner_only, l.history,
                                  kRepairNow);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(PlanDelegatedRepair, PolicyRefusalsComeBack) {
  Lease l;
  std::vector<rewards::Assignment> wide;
  // Eleven different hosts share five pieces in turn: host 1 gets a, host 5 gets e, host 6 gets a
  // again. The number of hosts, not of pieces, brings the refusal.
  for (int h = 1; h <= 11; ++h) wide.push_back(assignment(static_cast<char>('a' + (h - 1) % 5), h));
  auto refused = planDelegatedRepair(kRepairLease, kRepairOwner, wide, {}, l.history, kRepairNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(policy::ErrRepairHostCap));
  // A lease without assignments is an error too, not an empty plan.
  EXPECT_FALSE(planDelegatedRepair(kRepairLease, kRepairOwner, {}, {}, l.history, kRepairNow));
}

TEST(OrderRepairJobs, CriticalFirstPlanningOrderKept) {
  auto job = [](const char* name, bool critical) {
    // The name goes into Lease only to make the order visible; sorting looks at Critical alone.
    return RepairJob{.Lease = name, .Action = {.Critical = critical}};
  };
  std::vector<RepairJob> jobs = {job("n1", false), job("c1", true), job("n2", false),
                                 job("c2", true), job("n3", false)};
  orderRepairJobs(jobs);
  std::vector<std::string> order;
  for (const RepairJob& j : jobs) order.push_back(j.Lease);
  // Both groups keep their own order, which a partition that is not stable would not promise.
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "n1", "n2", "n3"}));
}

}  // namespace
}  // namespace ekv::app
