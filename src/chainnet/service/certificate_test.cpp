/*
 * Drives a service's handling of certified blocks through small in-process clusters, in two
 * halves. The first feeds blocks made by CertifiedChain, singly or as pages, to a one-member
 * cluster and checks what the ledger holds in memory and on disk after repeats, conflicts, gaps,
 * failed writes and custody waits. The second replaces the request routers of the receiving
 * members with one that records each block height and then withholds its answer, which makes the
 * announcer's waiting time and its count of broadcasts observable. Coroutines run on the cluster's
 * loop while the test thread blocks on their result, or keeps a future where it has to act in the
 * meantime.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "chainnet/service/testing.hpp"

namespace ekv::chainnet {
namespace {

using testing::CertifiedChain;
using testing::Cluster;
using testing::Start;
using Ms = std::chrono::milliseconds;

// Passed as the `now` of ledger->ApplyBlock, which takes seconds since the epoch.
constexpr int64_t kCertNow = 1'800'000'000;

// Success maps to the empty string, so comparing with "" both asserts success and prints the
// message when there is a failure.
std::string certFailure(const base::Status& st) { return st ? "" : st.error().Message(); }

// ours[i] is the block at height i + 1, so after ours[0] the ledger stands at height 1. theirs is
// a second chain under the same config whose blocks differ from ours at the same heights.
class Apply : public ::testing::Test {
 protected:
  Apply()
      : cl({.members = 1, .config = ledger::testing::Keys(), .ledger_path = true, .wallets = "a"}),
        cfg(ledger::testing::Keys()),
        ours(CertifiedChain(cfg, 5)),
        theirs(CertifiedChain(cfg, 3, 50)) {}
  base::Status apply(const ledger::Block& b) {
    return cl.loop().Run(cl[0].service->applyCertificate(b));
  }
  // Blocks until the coroutine has finished, so the caller's vector outlives every use the service
  // makes of it.
  Service::SyncResult applyPage(const std::vector<ledger::Block>& page) {
    return cl.loop().Run(cl[0].service->applyCertificates(base::Context{}, page));
  }
  ledger::Ledger& l() { return *cl[0].ledger; }
  Cluster cl;
  // Must stay declared before the two chains: members are initialised in declaration order, and
  // both chains are built from cfg.
  ledger::Config cfg;
  std::vector<ledger::Block> ours, theirs;
};

// Takes the penalties' own mutex, because the service may be using the queue on another thread.
size_t queuedEvidence(Service& s) {
  std::lock_guard lk(s.penalties().mu);
  return s.penalties().awaiting.size();
}

TEST_F(Apply, RepeatsAreHarmlessAndAnotherHistoryIsRefused) {
  ASSERT_TRUE(apply(ours[0]));
  // A copy of the state, not the shared snapshot, so that later comparisons are against the values
  // of this moment.
  const ledger::State once = *l().Snapshot();
  // Comparing states cannot show whether a repeat rewrote the file with equal content; the
  // modification time can.
  const auto file = std::filesystem::last_write_time(cl[0].ledger_path);
  EXPECT_EQ(certFailure(apply(ours[0])), "");
  EXPECT_EQ(*l().Snapshot(), once);
  EXPECT_EQ(std::filesystem::last_write_time(cl[0].ledger_path), file);

  // theirs[0] also has height 1, so it meets a block already held there, not the next free height.
  EXPECT_EQ(certFailure(apply(theirs[0])), "certificate conflicts with local history");
  EXPECT_EQ(*l().Snapshot(), once);
  // A fixed committee bans nobody: no evidence is kept.
  EXPECT_EQ(queuedEvidence(*cl[0].service), 0u);

  // A gap fails in the ledger's own height check.
  EXPECT_FALSE(apply(ours[2]));
  EXPECT_EQ(*l().Snapshot(), once);
  // A block without its certificate is refused.
  ledger::Block bare = ours[1];
  // ours[1] is the very next block, so the shortened certificate is the one thing that can get it
  // refused.
  bare.Certificate.pop_back();
  EXPECT_FALSE(apply(bare));
  EXPECT_EQ(l().Height(), 1u);
}

TEST_F(Apply, AFailedWriteLeavesTheLedgerAsItWas) {
  ASSERT_TRUE(apply(ours[0]));
  const ledger::State before = *l().Snapshot();
  // The hook's result is the errno for the operation, and 0 lets it proceed. Failing writes alone
  // leaves reads and the rest of the file system working.
  cl.fs().hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kWrite ? EIO : 0;
  };
  EXPECT_FALSE(apply(ours[1]));
  EXPECT_EQ(*l().Snapshot(), before);
  cl.fs().hook = nullptr;
  // The same block must go through once writes work again; a trace left in memory by the failed
  // attempt would show up here.
  EXPECT_EQ(certFailure(apply(ours[1])), "");
  // What is on disk is what memory holds.
  auto reloaded = ledger::Ledger::Load(cl[0].ledger_path, cfg);
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_EQ((*reloaded)->Totals(), l().Totals());
}

// A page takes each block as a single certificate would, stops at the first
// it refuses and keeps what came before.
TEST_F(Apply, PagesApplyEachBlockAndKeepWhatPrecedesARefusal) {
  ledger::Block bare = ours[1];
  bare.Certificate.pop_back();
  base::CancelSource ended;
  ended.Cancel();
  // `held` blocks of ours are applied first, then the page is offered. `applied` is the expected
  // count in the result and `height` the ledger's height afterwards.
  struct Case {
    const char* name;
    size_t held;
    std::vector<ledger::Block> page;
    base::Context ctx;
    size_t applied;
    std::string failure;  // "*": whatever the ledger says
    uint64_t height;
  };
  // Blocks already held count as applied: with two held, a page of four gives a count of 4 and
  // height 4. In the second case ours[0] counts as 1, theirs[1] is refused and ours[2] is not
  // taken, so the height stays at 2.
  const Case cases[] = {
      {"held blocks again, then new ones", 2, {ours[0], ours[1], ours[2], ours[3]}, {}, 4, "", 4},
      {"another block at a known height",
       2,
       {ours[0], theirs[1], ours[2]},
       {},
       1,
       "certificate conflicts with local history",
       2},
      {"a gap", 0, {ours[0], ours[1], ours[3]}, {}, 2, "*", 2},
      {"a block without its certificate", 0, {ours[0], bare, ours[2]}, {}, 1, "*", 1},
      {"an ended caller", 0, {ours[0]}, ended.Get(), 0, base::ErrCanceled().Message(), 0},
      {"nothing", 1, {}, {}, 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cluster for each case, so that no case starts from the heights another one left
    // behind.
    Cluster one({.members = 1, .config = cfg, .wallets = "a"});
    for (size_t h = 0; h < c.held; ++h) ASSERT_TRUE(one[0].ledger->ApplyBlock(ours[h], kCertNow));
    auto [n, st] = one.loop().Run(one[0].service->applyCertificates(c.ctx, std::span(c.page)));
    EXPECT_EQ(n, c.applied);
    if (c.failure == "*") {
      EXPECT_FALSE(st);
    } else {
      EXPECT_EQ(certFailure(st), c.failure);
    }
    EXPECT_EQ(one[0].ledger->Height(), c.height);
  }
}

TEST_F(Apply, AFailedWriteInAPageKeepsTheBlocksWrittenBeforeIt) {
  std::atomic<int> writes{0};
  // INT_MAX keeps the failure switched off until the writes of one block have been counted.
  std::atomic<int> failFrom{INT_MAX};
  cl.fs().hook = [&](const localfs::testing::Op& op) {
    if (op.kind != localfs::testing::Op::kWrite) return 0;
    return ++writes > failFrom ? EIO : 0;
  };
  ASSERT_EQ(certFailure(apply(ours[0])), "");
  // Reads the count and resets it, so the page's writes are counted from zero.
  const int perBlock = writes.exchange(0);
  ASSERT_GT(perBlock, 0);
  // If a block takes two writes, writes 1 and 2 store ours[1] and write 3, the first for ours[2],
  // fails. That gives one block applied and height 2, however many writes a block needs, as long
  // as each needs the same.
  failFrom = perBlock;
  auto [n, st] = applyPage({ours[1], ours[2], ours[3]});
  cl.fs().hook = nullptr;
  EXPECT_FALSE(st);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(l().Height(), 2u);
  auto reloaded = ledger::Ledger::Load(cl[0].ledger_path, cfg);
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_EQ((*reloaded)->Totals(), l().Totals());
  // Resumes at the block whose write failed; it has to be accepted as new, which takes the ledger
  // to height 4.
  EXPECT_EQ(certFailure(applyPage({ours[2], ours[3]}).second), "");
  EXPECT_EQ(l().Height(), 4u);
}

TEST_F(Apply, MembershipBlocksWaitForCustodyChangesInProgress) {
  auto& svc = *cl[0].service;
  ASSERT_TRUE(svc.beginCustodyChange());
  ledger::Block rotation = ours[0];
  rotation.Rotation.emplace();
  // Started without waiting for the result, since the test itself has to end the custody change
  // that holds this block back.
  auto pending = Start(cl.loop(), svc.applyCertificate(rotation));
  EXPECT_EQ(pending.wait_for(Ms(200)), std::future_status::timeout);
  // Ordinary blocks do not wait for custody.
  EXPECT_EQ(certFailure(apply(ours[0])), "");
  svc.endCustodyChange();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pending.get());  // the rotation changed the block: another history
  // Succeeds only if the refused membership block has given up its hold on custody.
  EXPECT_TRUE(svc.beginCustodyChange());
  svc.endCustodyChange();
}

TEST_F(Apply, APageWithAMembershipBlockWaitsWholeForCustody) {
  auto& svc = *cl[0].service;
  ASSERT_TRUE(svc.beginCustodyChange());
  ledger::Block rotation = ours[1];
  rotation.Rotation.emplace();
  const std::vector<ledger::Block> page{ours[0], rotation};
  auto pending = Start(cl.loop(), svc.applyCertificates(base::Context{}, page));
  EXPECT_EQ(pending.wait_for(Ms(200)), std::future_status::timeout);
  // ours[0] could be applied on its own, yet the height is still 0: the wait comes before the
  // first block of the page, not before the rotation.
  EXPECT_EQ(l().Height(), 0u);
  svc.endCustodyChange();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [n, st] = pending.get();
  // Once custody is free ours[0] is applied; the rotation is refused because it was added to a
  // block certified without it.
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(st);
  EXPECT_EQ(l().Height(), 1u);
  EXPECT_TRUE(svc.beginCustodyChange());
  svc.endCustodyChange();
}

// Member 0 announces to members 1 to 3, which hold every "committee-commit"
// until released; member 4 is known to member 0 but not connected.
class Announce : public ::testing::Test {
 protected:
  Announce() : cl({.members = 5, .config = ledger::testing::Keys(), .wallets = "dabcd"}) {
    for (size_t i = 1; i < 5; ++i) {
      ServiceTestAccess::SetRouter(*cl[i].service,
                                   [this, i](base::Context c, std::string, request r) {
                                     return hold(i, std::move(c), std::move(r));
                                   });
      if (i < 4) cl.connect(0, i);
    }
  }
  // Lets handlers still parked in hold() return before the members they use are destroyed.
  ~Announce() override { release.Cancel(); }
  // Records the arrival before waiting, so a test can count requests that are still unanswered.
  // The inner scope drops the mutex before the coroutine suspends; height 0 marks a request
  // without a block.
  base::Task<response> hold(size_t i, base::Context ctx, request r) {
    {
      std::lock_guard lk(mu);
      seen.push_back({i, r.Certified ? r.Certified->Height : 0});
    }
    co_await base::AsyncWaitDone(release.Get(), base::kAsTuple);
    (void)ctx;
    co_return response{};
  }
  // Returns how many milliseconds the caller was held up. The block carries no certificate, as the
  // replaced routers don't check it. A rotation names member 4, which is not connected, and the
  // announcer itself, which must not get its own announcement.
  int64_t announce(uint64_t height, bool rotation = false) {
    ledger::Block b;
    b.Height = height;
    if (rotation) {
      b.Rotation.emplace();
      b.Rotation->Candidates.push_back(ledger::Candidate{{}, cl[4].id(), {}, {}});
      b.Rotation->Candidates.push_back(ledger::Candidate{{}, cl[0].id(), {}, {}});
    }
    const auto start = std::chrono::steady_clock::now();
    cl.loop().Run(testing::Done(cl[0].service->announceCertificate(base::Context{}, b)));
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
  }
  // Polls for up to 4 s until `want` arrivals are in, then waits another 100 ms so that surplus
  // ones show too. A multiset ignores the order of arrival but keeps duplicates.
  std::multiset<std::pair<size_t, uint64_t>> received(size_t want) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(mu);
        if (seen.size() >= want) break;
      }
      std::this_thread::sleep_for(Ms(10));
    }
    std::this_thread::sleep_for(Ms(100));
    std::lock_guard lk(mu);
    return {seen.begin(), seen.end()};
  }
  Cluster cl;
  base::CancelSource release;
  std::mutex mu;
  std::vector<std::pair<size_t, uint64_t>> seen;
};

TEST_F(Announce, TwoInFlightAndRotationsAlwaysAlsoToIncomingMembers) {
  // The caller waits 350 ms for members that hold the answer, no longer.
  const int64_t first = announce(1);
  EXPECT_GE(first, 330);
  EXPECT_LT(first, 1000);
  EXPECT_LT(announce(2), 1000);
  EXPECT_LT(announce(3), 300);  // dropped at once: two are in flight
  EXPECT_LT(announce(4, true), 1000);
  // Heights 1, 2 and 4 are in flight: the limit of two dropped 3 but does not hold back a
  // rotation.
  EXPECT_EQ(ServiceTestAccess::Broadcasts(*cl[0].service), 3);
  // Ten arrivals: three members times heights 1, 2 and 4, plus the rotation at member 4.
  const auto got = received(10);
  std::multiset<std::pair<size_t, uint64_t>> want;
  for (size_t i = 1; i <= 3; ++i)
    for (uint64_t h : {1, 2, 4}) want.insert({i, h});
  want.insert({4, 4});
  EXPECT_EQ(got, want);

  // Each announcement gives up after 4 s; then there is room again.
  for (int i = 0; i < 100 && ServiceTestAccess::Broadcasts(*cl[0].service) > 0; ++i)
    std::this_thread::sleep_for(Ms(100));
  EXPECT_EQ(ServiceTestAccess::Broadcasts(*cl[0].service), 0);
  // From here on the routers answer at once, so height 5 adds three arrivals to the earlier ten.
  release.Cancel();
  (void)announce(5);
  EXPECT_EQ(received(13).count({1, 5}), 1u);
}

TEST_F(Announce, AFastAnswerReturnsAtOnceAndNothingGoesOutAfterClose) {
  release.Cancel();
  EXPECT_LT(announce(1), 300);
  EXPECT_EQ(received(3).size(), 3u);
  cl.loop().Run(testing::Done(cl[0].service->Close()));
  EXPECT_LT(announce(2), 100);
  EXPECT_LT(announce(3, true), 100);
  // Still the three arrivals of height 1: neither the ordinary block nor the rotation left a
  // closed service.
  EXPECT_EQ(received(3).size(), 3u);
}

}  // namespace
}  // namespace ekv::chainnet
