/*
 * Drives BulkManager, its flows and the two slot pools from outside, and the rate step nextRate on
 * its own. Most cases run on a fake clock that moves just when the test advances it, so the
 * expected rates are exact quotients of bytes and seconds. The pool cases start acquire as
 * coroutines on an io_context polled by hand, and narrow the pools through marks on the manager's
 * Priority. The last two cases also need real time: one waits for a waiter's timer, the other
 * measures threads and CPU use.
 */
#include "app/transfer/flows.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "app/transfer/internal.hpp"
#include "platform/base/pool.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

// The new rate is one third old rate and two thirds sample, cut to whole bytes: (1,000,000 + 2 *
// 740,000) / 3 = 826,666. A first sample, with no rate before it, is taken whole. The peak loses
// 3% per sample unless the sample is higher, and the width moves by at most one, within 4 to 8.
TEST(BulkFlowRate, SampleRows) {
  struct Row {
    const char* name;
    FlowRate before;
    int64_t sample;
    FlowRate want;
  };
  // The bounds compare the sample with the state before it, not with the decayed peak: 740,000
  // narrows although 75% of 970,000 is just 727,500.
  const Row rows[] = {
      {"first sample widens", {6, 0, 0}, 1'000'000, {7, 1'000'000, 1'000'000}},
      {"below 75% narrows", {6, 1'000'000, 1'000'000}, 740'000, {5, 826'666, 970'000}},
      {"exactly 75% holds", {6, 1'000'000, 1'000'000}, 750'000, {6, 833'333, 970'000}},
      {"between holds", {6, 1'000'000, 1'000'000}, 900'000, {6, 933'333, 970'000}},
      {"95% widens", {6, 1'000'000, 1'000'000}, 950'000, {7, 966'666, 970'000}},
      {"peak decays", {6, 1'000'000, 1'000'000}, 500'000, {5, 666'666, 970'000}},
      {"peak rises", {6, 1'000'000, 500'000}, 1'200'000, {7, 1'133'333, 1'200'000}},
      {"never below 4", {4, 1'000'000, 1'000'000}, 100'000, {4, 400'000, 970'000}},
      {"never above 8", {8, 1'000'000, 1'000'000}, 1'000'000, {8, 1'000'000, 1'000'000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const FlowRate got = nextRate(r.before, r.sample);
    EXPECT_EQ(got.width, r.want.width);
    EXPECT_EQ(got.rate, r.want.rate);
    EXPECT_EQ(got.peak, r.want.peak);
  }
}

class FlowTest : public ::testing::Test {
 protected:
  // Declared before bulk_, which is built from it and whose flows keep a reference to it.
  base::FakeClock clock_ = base::FakeClock::AtUnix(1'700'000'000);
  BulkManager bulk_{clock_};
};

// Reports gather until a full second has passed since the last sample: 300,000 + 300,000 at 0.8 s
// change no rate, and 400,000 more at 1.0 s give one sample of 1,000,000 per second.
TEST_F(FlowTest, ReportsUnderASecondFormNoSample) {
  auto s = bulk_.startFlow("f", kDirectionUpload, 10'000'000, 0);
  EXPECT_EQ(s.flow->window(), 6);
  clock_.Advance(400ms);
  s.flow->add(300'000);
  clock_.Advance(400ms);
  s.flow->add(300'000);
  EXPECT_EQ(s.flow->snapshot().rate, 0);
  EXPECT_EQ(s.flow->window(), 6);
  clock_.Advance(200ms);
  s.flow->add(400'000);
  const TransferSnapshot p = s.flow->snapshot();
  EXPECT_EQ(p.bytes, 1'000'000);
  EXPECT_EQ(p.rate, 1'000'000);
  EXPECT_EQ(p.target, 1'000'000);
  EXPECT_EQ(s.flow->window(), 7);
  // The next sample starts from this report.
  clock_.Advance(2s);
  // 1,000,000 bytes over 2 s make a sample of 500,000, so the smoothed rate becomes 666,666.
  s.flow->add(1'000'000);
  EXPECT_EQ(s.flow->snapshot().rate, (1'000'000 + 2 * 500'000) / 3);
  // Bytes stop at the flow's total, however much is reported.
  s.flow->add(50'000'000);
  EXPECT_EQ(s.flow->snapshot().bytes, 10'000'000);
  s.finish();
}

// Four threads report 80,000 bytes in all, far below the total, so the clamp cannot hide a lost
// update. The clock moves during the run, which mixes rate samples with the plain additions.
TEST_F(FlowTest, ReportsFromSeveralTasksAllCount) {
  auto s = bulk_.startFlow("f", kDirectionDownload, 1'000'000'000, 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 2'000; ++i) {
        s.flow->add(10);
        if (i % 500 == 0) clock_.Advance(1s);
        (void)s.flow->window();
        (void)bulk_.snapshots();
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(s.flow->snapshot().bytes, 4 * 2'000 * 10);
  s.finish();
}

// The 3,000,000 bytes acknowledged before the start count as progress but not as speed: 1,000,000
// new ones over 2 s give 500,000 per second, not 2,000,000.
TEST_F(FlowTest, ResumedUploadCountsOnlyNewReceipts) {
  auto s = bulk_.startFlow("f", kDirectionUpload, 5'000'000, 3'000'000);
  TransferSnapshot p = s.flow->snapshot();
  EXPECT_EQ(p.bytes, 3'000'000);
  EXPECT_EQ(p.acknowledged, 3'000'000);
  EXPECT_EQ(p.receipt_rate, 0);
  clock_.Advance(2s);
  s.flow->acknowledge(1'000'000);
  p = s.flow->snapshot();
  EXPECT_EQ(p.acknowledged, 4'000'000);
  EXPECT_EQ(p.receipt_rate, 500'000);
  s.flow->acknowledge(9'000'000);
  EXPECT_EQ(s.flow->snapshot().acknowledged, 5'000'000);
  s.finish();
}

TEST_F(FlowTest, RateGoesStaleAfterThreeQuietSeconds) {
  auto s = bulk_.startFlow("f", kDirectionDownload, 10'000'000, 0);
  clock_.Advance(1s);
  s.flow->add(2'000'000);
  // Exactly three seconds of quiet still show the rate; one millisecond more turns it to 0, while
  // the target stays.
  clock_.Advance(3s);
  EXPECT_EQ(bulk_.snapshots()->at("f").rate, 2'000'000);
  clock_.Advance(1ms);
  const auto rows = bulk_.snapshots();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->count("f"), 1u);
  EXPECT_EQ(rows->at("f").rate, 0);
  EXPECT_EQ(rows->at("f").target, 2'000'000);
  s.finish();
}

// Receipts make a rate for uploads alone: the same 50 bytes after 1 s give 50 on the upload row
// and 0 on the download row.
TEST_F(FlowTest, RouteAndDownloadRows) {
  auto up = bulk_.startFlow("u", kDirectionUpload, 100, 0);
  auto down = bulk_.startFlow("d", kDirectionDownload, 100, 0);
  up.flow->describeRoute("", 3);
  down.flow->describeRoute("relay", 0);
  clock_.Advance(1s);
  up.flow->acknowledge(50);
  down.flow->acknowledge(50);
  const auto rows = bulk_.snapshots();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at("u").transport, "tor");
  EXPECT_EQ(rows->at("u").hosts, 3);
  EXPECT_EQ(rows->at("u").receipt_rate, 50);
  EXPECT_EQ(rows->at("d").transport, "relay");
  EXPECT_EQ(rows->at("d").direction, "download");
  EXPECT_EQ(rows->at("d").hosts, 0);
  EXPECT_EQ(rows->at("d").receipt_rate, 0);
  up.finish();
  down.finish();
}

TEST_F(FlowTest, SecondFlowOfAFileReplacesTheFirst) {
  EXPECT_FALSE(bulk_.snapshots());
  auto first = bulk_.startFlow("f", kDirectionUpload, 100, 0);
  auto second = bulk_.startFlow("f", kDirectionDownload, 200, 0);
  auto rows = bulk_.snapshots();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at("f").direction, "download");
  // A finish that erased by file ID alone would take the second flow's row with it.
  first.finish();
  rows = bulk_.snapshots();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at("f").total, 200);
  EXPECT_EQ(bulk_.activeFlows(), 1u);
  second.finish();
  EXPECT_FALSE(bulk_.snapshots());
  EXPECT_EQ(bulk_.activeFlows(), 0u);
}

// Acquisitions run on a loop the test turns by hand, so that "still waiting"
// means no handler is left to run.
class PoolTest : public FlowTest {
 protected:
  // Held by unique_ptr, because the completion handler keeps a raw pointer to it and tests keep
  // references while waiters_ grows.
  struct Waiter {
    base::CancelSource cancel;
    std::optional<base::Status> result;
  };

  Waiter& acquire(BulkFlow& flow) {
    waiters_.push_back(std::make_unique<Waiter>());
    Waiter* w = waiters_.back().get();
    asio::co_spawn(io_, flow.acquire(w->cancel.Get()), [w](std::exception_ptr e, base::Status st) {
      if (e) std::rethrow_exception(e);
      w->result = std::move(st);
    });
    return *w;
  }
  void turn() {
    // A poll that runs out of work leaves the context stopped, and a stopped one runs nothing
    // until restart.
    io_.restart();
    io_.poll();
  }
  // Counts the grants made so far, not the slots now held: a release does not lower it, and a
  // cancelled waiter is not counted.
  int admitted() const {
    int n = 0;
    for (const auto& w : waiters_) n += w->result && *w->result ? 1 : 0;
    return n;
  }
  void TearDown() override {
    // Waiting coroutines must end while their flow and pool exist, so they are cancelled and then
    // run to their end.
    for (auto& w : waiters_) w->cancel.Cancel();
    turn();
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

// Both 3,000 ms and a failure at 100 ms narrow the pool to 2, while 2,999 ms leaves it at 8. With
// a reward and a payment together the tighter limit, 1, holds.
TEST_F(PoolTest, PoolsShrinkUnderMarks) {
  struct Row {
    const char* name;
    bool payment;
    bool reward;
    std::optional<std::chrono::milliseconds> round;  // observed before
    bool failed;
    int want;
  };
  const Row rows[] = {
      {"nothing runs", false, false, std::nullopt, false, 8},
      {"payment traffic", true, false, std::nullopt, false, 2},
      {"reward round", false, true, std::nullopt, false, 1},
      {"both", true, true, std::nullopt, false, 1},
      {"after a slow round", false, false, 3000ms, false, 2},
      {"after a failed round", false, false, 100ms, true, 2},
      {"after a quick round", false, false, 2999ms, false, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BulkManager bulk(clock_);
    if (r.round) bulk.priority().ObserveRound(*r.round, r.failed);
    p2p::EndFunc end_payment = r.payment ? bulk.priority().BeginPayment() : nullptr;
    p2p::EndFunc end_reward = r.reward ? bulk.priority().BeginReward() : nullptr;
    auto up = bulk.startFlow("u", kDirectionUpload, 100, 0);
    auto down = bulk.startFlow("d", kDirectionDownload, 100, 0);
    // The flow's own window starts at 6, so a pool limit of 8 does not widen it.
    EXPECT_EQ(up.flow->window(), std::min(6, r.want));
    // Nine requests are one more than the widest pool, so even the unmarked row leaves one
    // waiting.
    for (int i = 0; i < 9; ++i) acquire(*up.flow);
    turn();
    EXPECT_EQ(admitted(), r.want);
    // The other direction has a pool of its own.
    for (int i = 0; i < 9; ++i) acquire(*down.flow);
    turn();
    EXPECT_EQ(admitted(), 2 * r.want);
    if (end_payment) end_payment();
    if (end_reward) end_reward();
    turn();
    // Rows with an observed round are left out, since the clock stands still and a slow period
    // would not end. In the others the ended marks let each pool fill to 8.
    if (!r.round) {
      EXPECT_EQ(admitted(), 16);
    }
    // Run by hand in each round, because the waiters refer to this round's manager and flows,
    // which die with the loop body.
    TearDown();
    waiters_.clear();
  }
}

TEST_F(PoolTest, ReleaseWakesAWaiterAndCancelledOnesTakeNothing) {
  auto end_reward = bulk_.priority().BeginReward();
  auto up = bulk_.startFlow("u", kDirectionUpload, 100, 0);
  Waiter& a = acquire(*up.flow);
  Waiter& b = acquire(*up.flow);
  Waiter& c = acquire(*up.flow);
  turn();
  ASSERT_TRUE(a.result && *a.result);
  EXPECT_FALSE(b.result);
  // The cancelled waiter leaves without a slot and frees none, so c must go on waiting until a's
  // slot is released.
  b.cancel.Cancel();
  turn();
  ASSERT_TRUE(b.result);
  EXPECT_TRUE(b.result->error().Is(base::ErrCanceled));
  EXPECT_FALSE(c.result);
  up.flow->release();
  turn();
  ASSERT_TRUE(c.result);
  EXPECT_TRUE(*c.result);
  end_reward();
  up.flow->release();
  up.finish();
}

TEST_F(PoolTest, SlowPeriodEndsByTimer) {
  // The narrowing must lapse by clock_ between 3,950 and 4,050 ms after the round, so the third
  // request first waits and is then let in.
  bulk_.priority().ObserveRound(5s, false);
  clock_.Advance(3950ms);
  auto up = bulk_.startFlow("u", kDirectionUpload, 100, 0);
  for (int i = 0; i < 3; ++i) acquire(*up.flow);
  turn();
  EXPECT_EQ(admitted(), 2);
  // No signal comes: only the waiter's timer for the rest of the period.
  clock_.Advance(100ms);
  // The waiter's timer runs on real time even though clock_ is fake, hence the real deadline that
  // bounds the loop.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (admitted() < 3 && std::chrono::steady_clock::now() < until) {
    io_.restart();
    io_.run_one_for(100ms);
  }
  EXPECT_EQ(admitted(), 3);
  for (int i = 0; i < 3; ++i) up.flow->release();
  up.finish();
}

// Reads the kernel's count for this process, or gives -1 if the line cannot be found.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// CPU time of the whole process, so work on the I/O thread counts as well, while sleeping adds
// nothing.
std::chrono::nanoseconds processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(BulkSlotsIdle, AWaitingFlowUsesNoCpu) {
  BulkManager bulk;
  base::IoThreads io(1);
  auto end_reward = bulk.priority().BeginReward();
  auto up = bulk.startFlow("u", kDirectionUpload, 100, 0);
  // Takes the single slot a reward round leaves, so that the next acquire has to wait.
  ASSERT_TRUE(asio::co_spawn(io.Executor(), up.flow->acquire({}), asio::use_future).get());
  auto waiting = asio::co_spawn(io.Executor(), up.flow->acquire({}), asio::use_future);
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  const int threads = threadCount();
  const auto cpu = processCpu();
  // Two seconds asleep may cost under 50 ms of CPU and start no thread, which a polling or
  // thread-per-waiter wait would break.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(threadCount(), threads);
  EXPECT_LT(processCpu() - cpu, 50ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  end_reward();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  up.flow->release();
  up.flow->release();
  up.finish();
}

}  // namespace
}  // namespace ekv::app
