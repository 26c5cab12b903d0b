// The owner's repair on a loopback committee network: five hosts, three of
// them the seats (each the validator of a test kit), and an owner, each a
// real node service.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/catalog/catalog.hpp"
#include "app/operations/operations.hpp"
#include "app/repair/delegated.hpp"
#include "app/upload/quotes.hpp"
#include "app/welcome/welcome.hpp"
#include "rewards/engine.hpp"
#include "support/lab_network.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;
using testing::LogOf;
using testing::RecordOf;

constexpr size_t kSeats = 3;
constexpr size_t kHosts = 2;  // beside the seats
constexpr int kRounds = 4;

// Whether every placement is back to its copies on live holders, with no
// step of a repair left.
bool repaired(const FileRecord& r, const std::string& dead, size_t copies) {
  if (r.RepairTarget || r.RevisionPending) return false;
  return std::ranges::all_of(r.Placements, [&](const Placement& p) {
    return p.Replicas.size() >= copies &&
           std::ranges::none_of(p.Replicas,
                                [&](const p2p::Replica& h) { return h.PeerID == dead; });
  });
}

std::string heightOf(Service& s) {
  const auto l = testing::LedgerOf(s);
  return l ? std::to_string(l->Height()) : "none";
}

// Each seat's height and log, for a payment that never reaches a block.
std::string seatsOf(LabNetwork& lab) {
  std::string out;
  for (LabNode* seat : lab.committee()) {
    out += "seat " + seat->peer();
    if (!seat->running()) {
      out += " (stopped)\n";
      continue;
    }
    out += " at height " + heightOf(*seat->svc) + "\n";
    out += LogOf(*seat->svc);
  }
  return out;
}

TEST(CommitteeRepair, AKilledHolderIsReplacedRevisedAndTheFileStillDownloads) {
  LabNetwork lab(kHosts, testing::Committee{kSeats});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::unique_ptr<LabNode> owner_node = lab.join();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Service& owner = *owner_node->svc;
  {
    auto claimed = lab.run(ClaimWelcomeBonus(owner, base::WithTimeout(90s)));
    ASSERT_TRUE(claimed) << claimed.error().Message() << "\n" << LogOf(owner);
  }
  ASSERT_TRUE(support::Eventually([&] { return owner_node->balance() > 0; }, 90s, 200ms))
      << "the lab grant never reached the owner\n"
      << LogOf(owner);

  const base::Bytes data = testing::SeededBytes(4'194'288, 66);
  const std::string path = owner_node->Path("kept.bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto q = lab.run(QuotePath(owner, {}, path));
  ASSERT_TRUE(q) << q.error().Message();
  // A host that has not yet heard of the lease from the committee refuses
  // the first send; the record stays and the queue sends again.
  auto up = lab.run(Upload(owner, {}, q->Token, 0));
  std::string id;
  if (up) {
    id = up->id;
  } else {
    const State st = CurrentState(owner);
    ASSERT_TRUE(st.files && st.files->size() == 1u) << up.error().Message();
    id = st.files->front().id;
  }
  const std::string row = LabNetwork::awaitStatus(owner, id, "Stored · payment confirmed", 120s);
  ASSERT_TRUE(row.starts_with("Stored · payment confirmed"))
      << row << "\n"
      << LogOf(owner) << seatsOf(lab) << "owner's height " << heightOf(owner);

  const FileRecord before = RecordOf(owner, id);
  ASSERT_FALSE(before.Placements.empty());
  // The lab upload chooses its own number of copies; at least three.
  const size_t copies = before.Placements.front().Replicas.size();
  ASSERT_GE(copies, 3u);
  RecordProperty("copies", static_cast<int>(copies));
  // A holder other than the first seat, which the others joined through;
  // two seats of three still agree.
  const std::string first = lab.validator.peer();
  std::string dead;
  for (const p2p::Replica& h : before.Placements.front().Replicas) {
    if (h.PeerID != first) dead = h.PeerID;
  }
  ASSERT_FALSE(dead.empty());
  const std::vector<LabNode*> seats = lab.committee();
  const bool dead_is_seat =
      std::ranges::any_of(seats, [&](LabNode* n) { return n->peer() == dead; });
  RecordProperty("dead_is_seat", dead_is_seat ? "yes" : "no");
  LabNode* victim = lab.byPeer(dead);
  ASSERT_NE(victim, nullptr);
  victim->stop();

  std::shared_ptr<RepairNet> net = nodeRepairNet(owner);
  ASSERT_TRUE(net);
  policy::RepairObservations history;
  const base::TimePoint t0 = std::chrono::floor<std::chrono::minutes>(owner.clock().Now());
  int rounds = 0;
  FileRecord after;
  while (rounds < kRounds) {
    const base::TimePoint t = t0 + rounds * kRepairRound;
    ++rounds;
    lab.run(committeeOwnerRepairs(owner, *net, base::WithTimeout(kRepairRound), history, t));
    after = RecordOf(owner, id);
    if (repaired(after, dead, copies)) break;
  }
  ASSERT_TRUE(repaired(after, dead, copies)) << "after " << rounds << " rounds\n" << LogOf(owner);
  RecordProperty("rounds", rounds);
  EXPECT_GT(after.Lease.Revision, before.Lease.Revision);
  for (const rewards::Assignment& a : after.Lease.Assignments) EXPECT_NE(a.PeerID, dead);

  // Each new holder keeps its copy under the lease.
  for (const Placement& p : after.Placements) {
    for (const p2p::Replica& h : p.Replicas) {
      LabNode* n = lab.byPeer(h.PeerID);
      ASSERT_NE(n, nullptr) << h.PeerID;
      std::lock_guard lk(n->svc->mu_);
      EXPECT_TRUE(n->svc->node_->HasLeaseReplica(p.Hash, after.Lease.ID)) << h.PeerID;
    }
  }
  // Every live seat holds the revision.
  for (LabNode* seat : seats) {
    if (!seat->running()) continue;
    auto engine = seat->engine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(support::Eventually(
        [&] {
          for (const rewards::LeaseHead& h : engine->LeaseHeads("")) {
            if (h.ID == after.Lease.ID) return h.Revision == after.Lease.Revision;
          }
          return false;
        },
        60s, 200ms))
        << "a seat lacks revision " << after.Lease.Revision;
  }

  const std::string out = owner_node->Path("kept-back.bin");
  base::Status back = lab.run(DownloadTo(owner, {}, id, out));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(testing::ReadFile(out) == data);
  EXPECT_TRUE(std::ranges::none_of(owner.logLines(), [](const std::string& line) {
    return line.find(kLogBackupRestored) != std::string::npos;
  }));
}

}  // namespace
}  // namespace ekv::app
