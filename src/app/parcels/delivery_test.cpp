/*
 * Checks the delivery step, the planning of the loop, the loop itself and a kill in the middle of
 * signing. The step tests script the fake chain's answers, run one step at a time through Client
 * and then compare the answer with the record on disk. The planning test calls planDeliveries and
 * takeOutcome directly, while the loop test runs deliverPending on io threads against a fake
 * clock. The kill test starts this same binary as a child and continues on the directory it leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/lifecycle/testing.hpp"
#include "app/parcels/fixture_test.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using localfs::testing::Op;
using testing::Client;
namespace lt = ledger::testing;

// A null err means that the step must succeed. Otherwise the ASSERT returns before error() is read
// from a success.
void expectStep(const StepAnswer& a, std::string_view status, const base::Sentinel* err = nullptr) {
  EXPECT_EQ(a.status, status);
  if (err == nullptr) {
    EXPECT_TRUE(a.err) << a.err.error().Message();
  } else {
    ASSERT_FALSE(a.err) << "no failure, wanted: " << err->Text();
    EXPECT_TRUE(a.err.error().Is(*err)) << a.err.error().Message();
  }
}

// A paid parcel to d whose payment is confirmed; hosts become its custodians.
std::string confirmedParcel(Client& c, std::vector<std::string> hosts = {}) {
  // The hosts are set before the parcel is made, because its header names the custodians.
  // Confirming the payment lets the next step begin at delivery.
  c.chain->reach = base::Ok();
  c.chain->hosts = std::move(hosts);
  const std::string id = c.paid();
  c.block({c.record(id).Tx});
  return id;
}

TEST(DeliveryStep, DirectDeliveryMailboxFallbackAndReceipts) {
  Client c;
  c.fund(ledger::kCoin);

  // Delivered straight away; the sealed parcel leaves the record.
  std::string id = confirmedParcel(c);
  c.chain->deliver = base::Ok();
  expectStep(c.step(id), kStatusDeliveredNow);
  PaidParcel r = c.record(id);
  EXPECT_TRUE(r.Delivered);
  EXPECT_FALSE(r.Unsent);
  EXPECT_TRUE(r.Raw.empty());
  // A delivered record answers from disk; the count of one below shows that the chain wasn't asked
  // again.
  expectStep(c.step(id), kStatusAlreadyDelivered);
  EXPECT_EQ(c.chain->delivers, 1);

  // The recipient is away and the parcel names no mailbox: wait a minute.
  c.chain->deliver = base::Fail(testing::ErrOffline);
  id = confirmedParcel(c);
  const base::TimePoint t0 = c.clock.Now();
  StepAnswer a = c.step(id);
  expectStep(a, kStatusWaiting, &testing::ErrOffline);
  EXPECT_FALSE(c.record(id).Unsent);
  DeliveryOutcome o = outcomeOf(id, a, t0);
  EXPECT_FALSE(o.done);
  EXPECT_EQ(o.retry_at, t0 + 60s);

  // Two custodians, one of which takes it: held, and only receipts are
  // asked for from then on.
  id = confirmedParcel(c, {"host-1", "host-2"});
  // host-1 has no answer set and so fails, yet both names end up in deposited, since a step tries
  // each custodian.
  c.chain->deposit["host-2"] = base::Ok();
  c.chain->deposited.clear();
  expectStep(c.step(id), kStatusHeld);
  r = c.record(id);
  EXPECT_TRUE(r.Escrowed);
  EXPECT_TRUE(r.Raw.empty());
  EXPECT_EQ(r.Custodians, (std::vector<std::string>{"host-1", "host-2"}));
  EXPECT_EQ(c.chain->deposited, (std::vector<std::string>{"host-1", "host-2"}));
  // With Escrowed saved and no receipt yet, this second step answers held again and sets a time
  // for the next try.
  EXPECT_TRUE(outcomeOf(id, c.step(id), t0).retry_at);
  EXPECT_EQ(c.chain->deposited.size(), 2u) << "never sent again";
  c.chain->receipts.insert("delivered");
  expectStep(c.step(id), kStatusDeliveredNow);
  EXPECT_TRUE(c.record(id).Delivered);

  // No custodian takes it: waiting, with the direct delivery's failure.
  c.chain->receipts.clear();
  // With no answer set, host-1 fails as unreachable, but the step must report the offline
  // recipient instead. The custodian list survives because it is saved before the deposits.
  c.chain->deposit.clear();
  id = confirmedParcel(c, {"host-1"});
  expectStep(c.step(id), kStatusWaiting, &testing::ErrOffline);
  r = c.record(id);
  EXPECT_FALSE(r.Escrowed);
  EXPECT_EQ(r.Custodians, std::vector<std::string>{"host-1"});
  EXPECT_FALSE(r.Raw.empty());

  expectStep(c.step("nope"), "", &ErrDeliveryID);
  // The right length but in capital letters, which is refused like any other malformed id.
  expectStep(c.step(std::string(64, 'A')), "", &ErrDeliveryID);
}

TEST(DeliveryStep, UnconfirmedPaymentsAreResubmittedUntilTheirNonceIsTaken) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  const std::string id = c.paid();
  const size_t before = c.chain->submitted.size();
  expectStep(c.step(id), kStatusResubmitted);
  ASSERT_EQ(c.chain->submitted.size(), before + 1);
  EXPECT_EQ(c.chain->submitted.back(), c.record(id).Tx);
  c.chain->submit = base::Fail(testing::ErrUnreachable);
  expectStep(c.step(id), "", &testing::ErrUnreachable);
  c.chain->sync = base::Fail(testing::ErrUnreachable);
  expectStep(c.step(id), "", &testing::ErrUnreachable);
  // The fake notes a submission before it answers, so the failed one is counted too; the step with
  // the failed sync adds none.
  EXPECT_EQ(c.chain->submitted.size(), before + 2) << "no submission without a sync";
  c.chain->sync = base::Ok();

  // Another transaction took the nonce: the step stops for good, signs
  // nothing, and keeps the record.
  c.spendElsewhere();
  const base::TimePoint t0 = c.clock.Now();
  StepAnswer a = c.step(id);
  expectStep(a, "", &ErrNonceConsumed);
  EXPECT_EQ(a.err.error().Message(), ErrNonceConsumed.Text());
  EXPECT_TRUE(outcomeOf(id, a, t0).done);
  EXPECT_EQ(c.chain->submitted.size(), before + 2);
  EXPECT_EQ(c.listing().at(0).Status, kStatusNonceConflict);
}

TEST(DeliveryStep, QueuedParcelsAreSignedOneAtATime) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  // Left unconfirmed on purpose: both parcels approved after it are queued and come back without a
  // transaction.
  const std::string paid = c.paid();
  std::vector<std::string> queued;
  for (int i = 0; i < 2; ++i) {
    auto q = c.prepare(lt::Addr('d'), "queued " + std::to_string(i));
    ASSERT_TRUE(q);
    auto a = c.approve(q->Token);
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->tx);
    queued.push_back(a->id);
  }
  // The open payment's nonce is above the confirmed one, so nothing is signed until its block is
  // applied.
  expectStep(c.step(queued[0]), kStatusWaitingEarlier);
  c.block({c.record(paid).Tx});
  const size_t before = c.chain->submitted.size();
  expectStep(c.step(queued[0]), kStatusSavedForDelivery);
  EXPECT_FALSE(c.has(queued[0] + ".queue"));
  ASSERT_EQ(c.chain->submitted.size(), before + 1);
  const ledger::Transaction tx = c.chain->submitted.back();
  EXPECT_EQ(tx.ContractID, queued[0]);
  EXPECT_EQ(tx.Nonce, c.nonce() + 1);
  // A submission is not a confirmation: Unsent stays set, the ledger's nonce hasn't moved, and the
  // second parcel has to wait for this payment's block.
  EXPECT_TRUE(c.record(tx.ID()).Unsent);
  expectStep(c.step(queued[1]), kStatusWaitingEarlier);
  c.block({tx});
  expectStep(c.step(queued[1]), kStatusSavedForDelivery);
}

TEST(DeliveryLoop, AtMostTwoInFlightAndOneLarge) {
  DeliveryLoop loop;
  const base::TimePoint now = base::FakeClock::AtUnix(testing::kNow).Now();
  const std::string a(64, 'a'), b(64, 'b'), cc(64, 'c'), d(64, 'd');
  // One byte over the limit counts as large, while d, exactly at the limit, does not.
  const int64_t large = static_cast<int64_t>(kLargeDelivery) + 1;
  const std::vector<std::pair<std::string, int64_t>> listed = {
      {a, large}, {b, large}, {cc, 100}, {d, static_cast<int64_t>(kLargeDelivery)}};
  auto ids = [](const std::vector<DeliveryEntry>& v) {
    std::vector<std::string> out;
    for (const DeliveryEntry& e : v) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(planDeliveries(loop, listed, now, kDeliveryWorkers)),
            (std::vector<std::string>{a, cc}))
      << "b is large while a is";
  EXPECT_EQ(loop.large, a);
  EXPECT_TRUE(planDeliveries(loop, listed, now, kDeliveryWorkers).empty()) << "two in flight";
  takeOutcome(loop, {.id = cc, .done = true});
  // Only b and d are eligible and cc was started last, so the turn begins at d, which fills the
  // one free slot.
  EXPECT_EQ(ids(planDeliveries(loop, listed, now, kDeliveryWorkers)), std::vector<std::string>{d})
      << "after the last started, a small one";
  takeOutcome(loop, {.id = a, .retry_at = now + 60s});
  takeOutcome(loop, {.id = d});
  // The last start was d, so the turn wraps round to b, which may go now that a's outcome has
  // freed the place for a large entry.
  EXPECT_EQ(ids(planDeliveries(loop, listed, now, kDeliveryWorkers)),
            (std::vector<std::string>{b, d}))
      << "a waits a minute, cc is done";
  EXPECT_EQ(loop.large, b);
  takeOutcome(loop, {.id = b});
  takeOutcome(loop, {.id = d});
  EXPECT_EQ(ids(planDeliveries(loop, listed, now + 60s, kDeliveryWorkers)),
            (std::vector<std::string>{a, d}))
      << "a is due again: round from after d, b skipped while a is large";
  // Entries gone from the listing are forgotten.
  planDeliveries(loop, {}, now, kDeliveryWorkers);
  EXPECT_TRUE(loop.done.empty());
  EXPECT_TRUE(loop.retry_after.empty());
}

// The loop on a fake clock: each tick is the clock moved 4 s, seen within
// the loop's 1 s recheck.
TEST(DeliveryLoop, StepsDueEntriesOnceAndSkipsTicksWhileOpIsTaken) {
  Client c;
  c.fund(ledger::kCoin);
  const std::string id = confirmedParcel(c);
  c.chain->deliver = base::Ok();
  // The loop's workers count on other threads, so the test reads the number under the fake's
  // mutex.
  auto delivers = [&] {
    std::lock_guard lk(c.chain->mu);
    return c.chain->delivers;
  };
  base::CancelSource loop_ctx(c.node_ctx.Get());
  auto loop =
      asio::co_spawn(c.io.Executor(), deliverPending(*c.svc, loop_ctx.Get()), asio::use_future);

  // Taken exclusively, which makes the tick's shared try fail. The sleep of 2.5 s leaves room for
  // the 1 s recheck.
  ASSERT_TRUE(c.svc->op_.TryLock());
  c.clock.Advance(kDeliveryPeriod);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(delivers(), 0) << "a lifecycle change holds op: the tick does nothing";
  c.svc->op_.Unlock();

  c.clock.Advance(kDeliveryPeriod);
  for (int i = 0; i < 200 && delivers() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(delivers(), 1);
  // The count goes up before the record is written, so the saved flag is polled separately.
  for (int i = 0; i < 100 && !c.record(id).Delivered; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.record(id).Delivered);
  c.clock.Advance(kDeliveryPeriod);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(delivers(), 1) << "done until the next launch";

  loop_ctx.Cancel();
  loop.get();
  // An exclusive lock can be had only when no shared hold is left, and get() returned after the
  // workers were waited for.
  EXPECT_TRUE(c.svc->op_.TryLock()) << "no worker holds op";
  c.svc->op_.Unlock();
}

// --- a kill between the saved payment and the queue file's removal ---

constexpr const char* kChildDir = "EKV_KILLED_PARCEL_DIR";
// Names the variable with the number of the descriptor on which the child reports to its parent.
constexpr const char* kChildFd = "EKV_KILLED_PARCEL_FD";

// The child's half of KilledSigning: signs a queued parcel and dies by
// SIGKILL when it removes the queue file, after the record was written. It
// first reports the queued commitment.
TEST(KilledSigning, Child) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by KilledSigning.PaymentAlreadySavedAndNoSecondFee";
  const int out = std::atoi(std::getenv(kChildFd));
  Client c(dir);
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  auto q = c.prepare(lt::Addr('d'));
  // Each failure has its own exit code: 2 for prepare, 3 for an approval that failed or paid at
  // once, 4 for a short write, 5 for a step that came back alive. The parent accepts none of them,
  // only death by SIGKILL.
  if (!q) ::_exit(2);
  // Any ".queue" name makes the payment wait: the parcel is queued.
  std::filesystem::create_directories(c.outbox(""));
  std::ofstream(c.outbox("blocker.queue")) << "x";
  auto a = c.approve(q->Token);
  std::filesystem::remove(c.outbox("blocker.queue"));
  if (!a || a->tx) ::_exit(3);
  const std::string commitment = a->id;
  if (::write(out, commitment.data(), commitment.size()) != 64) ::_exit(4);
  // Fires just before the queue file would be removed. By then the paid record is written, so the
  // directory holds both.
  c.fs.hook = [&](const Op& op) {
    if (op.kind == Op::kRemove && op.path.filename() == commitment + ".queue") ::raise(SIGKILL);
    return 0;
  };
  (void)c.step(commitment);
  ::_exit(5);
}

TEST(KilledSigning, PaymentAlreadySavedAndNoSecondFee) {
  localfs::testing::TempDir dir{"ekv-parcels-kill"};
  const std::string node = dir.Path("node");
  const testing::SelfChild child =
      testing::SpawnSelf("KilledSigning.Child", {std::string(kChildDir) + "=" + node}, kChildFd);
  char got[64];
  // The outcome is kept and asserted only after the child is reaped, so a failed read doesn't
  // leave the child behind.
  const bool told = ::read(child.fd, got, sizeof got) == sizeof got;
  ::close(child.fd);
  ASSERT_TRUE(testing::KilledBySigkill(testing::Reap(child.pid)));
  ASSERT_TRUE(told);
  const std::string commitment(got, sizeof got);

  // A second launch on the same directory with a fresh ledger that gives c no funds. The saved
  // record must be found before the balance is looked at, or the step would fail.
  Client c(node);
  ASSERT_TRUE(c.has(commitment + ".queue"));
  std::vector<std::string> records;
  for (const auto& e : std::filesystem::directory_iterator(node + "/parcel-outbox")) {
    if (e.path().extension() == ".enc") records.push_back(e.path().stem().string());
  }
  ASSERT_EQ(records.size(), 1u);
  const PaidParcel r = c.record(records[0]);
  EXPECT_EQ(r.Tx.ContractID, commitment);

  expectStep(c.step(commitment), kStatusAlreadySaved);
  EXPECT_FALSE(c.has(commitment + ".queue"));
  EXPECT_TRUE(c.chain->submitted.empty()) << "no new payment signed or sent";
  auto rows = c.listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, records[0]);
  EXPECT_EQ(rows[0].Status, kStatusAwaitingPayment);
  // The leftover is gone, and the payment goes out through the record's own id with the
  // transaction signed before the kill.
  expectStep(c.step(records[0]), kStatusResubmitted);
  ASSERT_EQ(c.chain->submitted.size(), 1u);
  EXPECT_EQ(c.chain->submitted[0], r.Tx) << "the same payment";
}

}  // namespace
}  // namespace ekv::app
