// The committee storage settlement round on two seats of the pair network,
// over loopback, with the committee clock moved by hand across 10 s slots.
#include <gtest/gtest.h>

#include "chainnet/service/testing.hpp"
#include "chainnet/storage/capacity.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;

// Answers every request as the service would, except capacity requests
// while `refuse` is set.
base::Task<response> refusingCapacity(Service* s, std::atomic<bool>* refuse, base::Context ctx,
                                      std::string peer, request r) {
  // Only this one method is intercepted, so a test can break the capacity round while the other
  // requests still reach the service. The flag is read at each request, so it can be flipped
  // between rounds without installing another router.
  if (r.Method == "committee-capacity" && refuse->load()) {
    response out;
    out.Error = "capacity round is not current";
    co_return out;
  }
  co_return co_await s->routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
}

// Two engine-backed seats on one hand-moved clock. The helpers act on a seat by its position in
// the cluster, which need not follow the committee order, so tests go through `lowest` and `1 -
// lowest`.
class Settlement : public ::testing::Test {
 protected:
  Settlement()
      : cl({.members = 2,
            .config = ledger::testing::Pair(),
            .engine = true,
            .ledger_path = true,
            .wallets = "ab",
            .voters = true}) {
    cfg = cl[0].ledger->Config();
    for (size_t i = 0; i < 2; ++i) {
      cl[i].node->reserved = 20 * kGigabyte;
      cl[i].node->digest.emplace();
      // Position 0 gets a digest filled with 7 and position 1 one filled with 8, so the two
      // members differ.
      cl[i].node->digest->fill(static_cast<uint8_t>(i + 7));
      cl[i].engine->weights = {{Addr('c'), 10 * kGigabyte}};
      auto* svc = cl[i].service.get();
      // The router goes in before ConnectAll, so the seats are not yet linked when interception
      // starts. The lambda keeps pointers to the service and to this fixture, and both must
      // outlive its use.
      ServiceTestAccess::SetRouter(*svc, [svc, this](base::Context c, std::string p, request r) {
        return refusingCapacity(svc, &refuse, std::move(c), std::move(p), std::move(r));
      });
    }
    cl.ConnectAll();
    lowest = cfg.CommitteeIndex(cl.wallet(0).PublicKey()).first <
                     cfg.CommitteeIndex(cl.wallet(1).PublicKey()).first
                 ? 0
                 : 1;
    // Start just after a slot boundary, so that a round fits in its slot.
    const int64_t g = cfg.GenesisTime;
    // Rounds down to a slot start and adds one second: with now = g + 37 the clock becomes g + 31.
    cl.now() = g + ((cl.now().load() - g) / 10) * 10 + 1;
  }
  // The second half of the pair, which says whether any slot has completed, is dropped here.
  uint64_t latest() { return rewards::LatestCompletedSlot(cl.now().load(), cfg).first; }
  base::Status settle(size_t i) {
    return cl.loop().Run(cl[i].service->SettleCommitteeStorage(base::Context{}));
  }
  // One slot lasts 10 s, so the clock keeps its one-second offset into the new slot.
  void nextSlot() { cl.now() += 10; }

  Cluster cl;
  ledger::Config cfg;
  size_t lowest = 0;
  std::atomic<bool> refuse{false};
};

TEST_F(Settlement, EveryClosedSlotGetsOneBlockFromTheLowestSeat) {
  const size_t other = 1 - lowest;
  for (int round = 0; round < 3; ++round) {
    const uint64_t height = cl[lowest].ledger->Height();
    // The higher seat must go first: once the lowest seat has settled the slot, an unchanged
    // height would prove nothing about who organizes.
    auto st = settle(other);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(cl[other].ledger->Height(), height) << "the higher seat organizes nothing";
    st = settle(lowest);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(cl[lowest].ledger->Height(), height + 1);
    // Read with no wait, so the round has to deliver the certificate before settle returns.
    EXPECT_EQ(cl[other].ledger->Height(), height + 1) << "the certificate reached the other seat";
    auto [b, ok] = cl[lowest].ledger->BlockAt(height + 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(b.Slot, latest());
    EXPECT_FALSE(b.VerifiedHosts.empty());
    // A second call in the same slot finds it settled.
    st = settle(lowest);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(cl[lowest].ledger->Height(), height + 1);
    nextSlot();
  }
}

TEST_F(Settlement, SilentSeatWaitsForTheQuorum) {
  // With two seats, one stopped member is enough to leave the round without a quorum.
  cl.Stop(1 - lowest);
  auto st = settle(lowest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "waiting for storage validator quorum");
}

TEST_F(Settlement, FailedRoundIsRetriedOnceAtTheNextSlot) {
  refuse = true;
  // Taken before the clock moves, because latest() would answer s + 1 afterwards.
  const uint64_t s = latest();
  auto st = settle(lowest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "waiting for capacity report quorum");
  // Read after the failed round, so the increments below count only blocks made by the retries.
  const uint64_t height = cl[lowest].ledger->Height();

  refuse = false;
  nextSlot();
  // The latest slot is now s + 1, yet this call settles s, which the failed round marked. It takes
  // a second call to reach s + 1.
  st = settle(lowest);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(cl[lowest].ledger->Height(), height + 1);
  EXPECT_EQ(cl[lowest].ledger->BlockAt(height + 1).first.Slot, s) << "the marked slot first";
  st = settle(lowest);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(cl[lowest].ledger->Height(), height + 2);
  EXPECT_EQ(cl[lowest].ledger->BlockAt(height + 2).first.Slot, s + 1) << "then the latest";
  // The mark is used once: a later failure of s + 2 is not retried for s + 1.
}

TEST_F(Settlement, MemberRefusesAProposalItCannotRebuild) {
  const uint64_t s = latest();
  // Runs the organizer's steps by hand, roster, then reports, then candidate, to hold a proposal
  // that has not been committed. Reports and candidate must use the same slot and tip.
  auto reports = cl.loop().Run(cl[lowest].service->collectCapacity(
      base::Context{}, cl.loop().Run(cl[lowest].service->committeeRoster({}, true)), s,
      cl[lowest].ledger->Tip()));
  ASSERT_EQ(reports.size(), 2u);
  auto block =
      cl.loop().Run(cl[lowest].service->storageCandidate({}, s, cl[lowest].ledger->Tip(), reports));
  ASSERT_TRUE(block) << block.error().Message();
  const size_t other = 1 - lowest;
  // The unaltered block must pass first. Otherwise the refusals below could come from something
  // other than the change each one makes.
  auto st = cl.loop().Run(cl[other].service->verifyCommitteeStorage({}, reports, *block));
  EXPECT_TRUE(st) << st.error().Message();

  ledger::Block more = *block;
  more.VerifiedHosts.front().Bytes += kGigabyte;
  st = cl.loop().Run(cl[other].service->verifyCommitteeStorage({}, reports, more));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "proposal differs from this validator's independently verified storage");
  ledger::Block signed_block = *block;
  // The contents stay those of the accepted block. A signature already present on a proposal is
  // refused with its own error, not as a storage difference.
  signed_block.Signature = base::Bytes(64, 1);
  st = cl.loop().Run(cl[other].service->verifyCommitteeStorage({}, reports, signed_block));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid storage proposal");
  ledger::Block empty = *block;
  // With no hosts, transactions or reports, the proposal is judged as a governance block, and none
  // is due at this slot.
  empty.Transactions.clear();
  empty.VerifiedHosts.clear();
  st = cl.loop().Run(cl[other].service->verifyCommitteeStorage({}, {}, empty));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no governance transition at this slot");
}

}  // namespace
}  // namespace ekv::chainnet
