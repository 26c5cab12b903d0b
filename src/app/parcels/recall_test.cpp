/*
 * Tests of recalling parcels, of the inbox and of deleting outbox rows, run on the fixture's
 * Client, whose chain gives the answers a test has put into fields such as reach, deposit, recall
 * and recall_host. A test pays for or queues a parcel, may confirm the payment with a block and
 * carry the parcel on with step, and then takes it back. The checks cover the answered status, the
 * files left in the outbox and the listing. Order matters: the payment goes into a block before
 * step is expected to reach a held or delivered status.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/parcels/fixture_test.hpp"

namespace ekv::app {
namespace {

using testing::Client;
namespace lt = ledger::testing;

// err is a status that is true on success, so a true value here means the step had no error. The
// message is only read when the expectation fails.
void expectRecallStep(const StepAnswer& a, std::string_view status) {
  EXPECT_EQ(a.status, status);
  EXPECT_TRUE(a.err) << a.err.error().Message();
}

TEST(RecallParcel, QueuedParcelIsCancelledAndLeavesNothing) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  (void)c.paid();
  // The first parcel's payment is still unconfirmed, so approving this second one only queues it:
  // the answer has an id but no tx.
  auto q = c.prepare(lt::Addr('d'));
  ASSERT_TRUE(q);
  auto a = c.approve(q->Token);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->tx);
  expectRecallStep(c.recall(a->id), kStatusQueueCancelled);
  EXPECT_FALSE(c.has(a->id + ".queue"));
  // The row left is that of the first, paid parcel.
  EXPECT_EQ(c.listing().size(), 1u);
  // The record is gone, so a second recall answers not-exist; "x" gets the ID error instead.
  auto gone = c.recall(a->id);
  ASSERT_FALSE(gone.err);
  EXPECT_TRUE(gone.err.error().IsNotExist());
  EXPECT_EQ(c.recall("x").err.error().Message(), ErrDeliveryID.Text());
}

// The payment of a parcel cancelled before it was handed on: dropped when
// it never left this node, else kept as the wallet's prior and said so.
TEST(RecallParcel, CancellingAnUnsentParcelFreesOrKeepsItsPayment) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();

  const std::string never_sent = c.paid();
  // Remembered to show the reuse: with the cancelled payment dropped and no prior left, the next
  // payment must take this same nonce.
  const uint64_t nonce = c.record(never_sent).Tx.Nonce;
  expectRecallStep(c.recall(never_sent), kStatusCancelled);
  EXPECT_FALSE(c.has(never_sent + ".enc"));
  EXPECT_FALSE(c.queue().Prior);
  const std::string next = c.paid();
  EXPECT_EQ(c.record(next).Tx.Nonce, nonce) << "the nonce is free again";
  expectRecallStep(c.recall(next), kStatusCancelled);

  // From here a submission is tried and fails, while pay still answers a txid. The payment then
  // counts as one that may have left this node, so cancelling deletes the parcel's file but keeps
  // the signed transaction as the prior.
  c.chain->submit = base::Fail(testing::ErrUnreachable);
  auto q = c.prepare(lt::Addr('d'));
  ASSERT_TRUE(q);
  auto paid = c.pay(q->Token);
  ASSERT_TRUE(paid);
  const ledger::Transaction tx = c.record(paid->txid).Tx;
  expectRecallStep(c.recall(paid->txid), kStatusCancelledStillPaid);
  EXPECT_FALSE(c.has(paid->txid + ".enc"));
  ASSERT_TRUE(c.queue().Prior);
  EXPECT_EQ(*c.queue().Prior, tx);
  // The row outlives the parcel's file and shows the still-paid status until the block below
  // confirms the payment.
  const std::vector<OutboxItem> rows = {{.Recipient = lt::Addr('d'),
                                         .ID = paid->txid,
                                         .Status = std::string(kStatusCancelledStillPaid)}};
  EXPECT_EQ(c.listing(), rows);
  // Its nonce stays taken: the next parcel waits for it.
  q = c.prepare(lt::Addr('d'));
  auto a = c.approve(q->Token);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->tx);
  c.block({tx});
  EXPECT_EQ(c.listing().size(), 1u) << "only the queued parcel once the payment is confirmed";
}

TEST(RecallParcel, HandedOnParcelUntilEveryCustodianAndTheRecipientConfirm) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  c.chain->hosts = {"host-1", "host-2"};
  const std::string id = c.paid();
  // With the payment in a block and both hosts taking the deposit, step can reach the held status,
  // which is where a recall has custodians to ask.
  c.block({c.record(id).Tx});
  c.chain->deposit["host-1"] = base::Ok();
  c.chain->deposit["host-2"] = base::Ok();
  ASSERT_EQ(c.step(id).status, kStatusHeld);

  // host-2 is offline, the recipient too.
  c.chain->recall_host["host-1"] = base::Ok();  // "absent" answers the same
  expectRecallStep(c.recall(id), kStatusRecallPending);
  EXPECT_FALSE(c.has(id + ".enc"));
  // The record must survive its file so that the recall can be resumed: Raw is emptied, and
  // RecallCleared names the hosts that have confirmed.
  PaidParcel r = c.record(id);
  EXPECT_TRUE(r.RecallPending);
  EXPECT_TRUE(r.Raw.empty());
  EXPECT_EQ(r.RecallCleared, std::vector<std::string>{"host-1"});
  EXPECT_EQ(c.listing().at(0).Status, kStatusRecallPending);
  EXPECT_TRUE(c.listing().at(0).RecallPending);

  // Emptied so that the check below sees only the hosts asked from here on. The recipient now
  // confirms but host-2 still does not, so the status moves on without reaching recalled.
  c.chain->recalled_hosts.clear();
  c.chain->recall = base::Ok();
  expectRecallStep(c.recall(id), kStatusRecipientConfirmed);
  EXPECT_EQ(c.chain->recalled_hosts, std::vector<std::string>{"host-2"}) << "cleared: not asked";
  // The delivery step only carries the recall on.
  expectRecallStep(c.step(id), kStatusRecipientConfirmed);
  // host-2 is the last confirmation missing, so this step ends the recall and removes both its
  // file and its row.
  c.chain->recall_host["host-2"] = base::Ok();
  expectRecallStep(c.step(id), kStatusRecalled);
  EXPECT_FALSE(c.has(id + ".recall"));
  EXPECT_TRUE(c.listing().empty());
}

TEST(RecallLoop, OneRecallPerTickInNameOrder) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  c.chain->hosts = {"host-1"};
  c.chain->deposit["host-1"] = base::Ok();
  std::vector<std::string> ids;
  // No recall answer is set for host-1, so each of the three recalls stays pending and gives the
  // loop something to retry.
  for (int i = 0; i < 3; ++i) {
    const std::string id = c.paid("parcel " + std::to_string(i));
    c.block({c.record(id).Tx});
    ASSERT_EQ(c.step(id).status, kStatusHeld);
    expectRecallStep(c.recall(id), kStatusRecallPending);
    ids.push_back(id);
  }
  // The IDs were collected in order of payment, but the loop goes by name.
  std::ranges::sort(ids);
  std::string last;
  // retryParcelRecall takes the ID handled last and answers the one handled now. Four ticks over
  // three records give ids[0], ids[1], ids[2] and then wrap round to ids[0].
  for (const std::string& want : {ids[0], ids[1], ids[2], ids[0]}) {
    c.chain->recalled_hosts.clear();
    last = support::RunOn(c.io, retryParcelRecall(*c.svc, c.node_ctx.Get(), last));
    EXPECT_EQ(last, want);
    EXPECT_EQ(c.chain->recalled_hosts.size(), 1u);
  }
  // A busy stripe skips its recall for this tick.
  ASSERT_TRUE(c.svc->deliveryWork(ids[1]).TryLock());
  // last is ids[0], so ids[1] is due while the test holds its lock. The tick still answers ids[1],
  // which moves the loop past it, but asks no host.
  c.chain->recalled_hosts.clear();
  last = support::RunOn(c.io, retryParcelRecall(*c.svc, c.node_ctx.Get(), last));
  EXPECT_EQ(last, ids[1]);
  EXPECT_TRUE(c.chain->recalled_hosts.empty());
  c.svc->deliveryWork(ids[1]).Unlock();

  // A record that no longer reads is reported once per tick.
  std::ofstream(c.outbox(ids[2] + ".recall")) << "broken";
  // The temporary stream closed at the end of its statement, so the broken text is in the file
  // before this tick reads it. The loop still answers ids[2], so an unreadable record does not
  // stop it from moving on.
  last = support::RunOn(c.io, retryParcelRecall(*c.svc, c.node_ctx.Get(), last));
  EXPECT_EQ(last, ids[2]);
  const std::vector<std::string> lines = c.svc->logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(kRecallAttentionPrefix), std::string::npos) << lines.back();
}

TEST(ParcelInbox, OpensSavesWithoutReplacingAndDeletes) {
  Client c;
  const std::string with(64, '1'), empty(64, '2'), none(64, '3');
  c.chain->inbox[with] = {.Text = "see attached", .Name = "a.txt", .File = {'a', 'b', 'c'}};
  // An empty file is still an attachment: this parcel has a name but no bytes and is saved with
  // size 0, while the next has neither and is refused.
  c.chain->inbox[empty] = {.Text = "empty file", .Name = "empty.txt"};
  c.chain->inbox[none] = {.Text = "just text"};

  auto preview = support::RunOn(c.io, ReadParcel(*c.svc, {}, with));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Text, "see attached");
  EXPECT_EQ(preview->Name, "a.txt");
  EXPECT_EQ(preview->Size, 3);

  const std::string folder = c.dir.Path("saved");
  std::filesystem::create_directories(folder);
  auto save = [&](const std::string& id, const std::string& name) {
    return support::RunOn(c.io, SaveParcelAttachment(*c.svc, {}, id, folder + "/" + name));
  };
  ASSERT_TRUE(save(with, "a.txt"));
  std::ifstream saved(folder + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "abc");
  // A file already at the target must survive: the save fails with an exists error and the old
  // content stays.
  std::ofstream(folder + "/kept.txt") << "mine";
  auto refused = save(with, "kept.txt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsExist()) << refused.error().Message();
  std::ifstream kept(folder + "/kept.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  ASSERT_TRUE(save(empty, "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(folder + "/empty.txt"), 0u);
  auto nothing = save(none, "none.txt");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), ErrNoAttachment.Text());
  EXPECT_FALSE(std::filesystem::exists(folder + "/none.txt"));
  // Neither the saves that worked nor those refused may leave a temporary file in the folder.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kAttachmentTempPrefix)) << e.path();
  }

  ASSERT_TRUE(support::RunOn(c.io, DeleteInboxParcel(*c.svc, {}, with)));
  auto rows = support::RunOn(c.io, ParcelInbox(*c.svc, {}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_FALSE(support::RunOn(c.io, ReadParcel(*c.svc, {}, with)));
}

TEST(DeleteOutboxParcel, OnlyDeliveredRecordsGo) {
  Client c;
  c.fund(ledger::kCoin);
  c.chain->reach = base::Ok();
  auto del = [&](const std::string& id) {
    return support::RunOn(c.io, DeleteOutboxParcel(*c.svc, {}, id));
  };
  EXPECT_TRUE(del(std::string(64, '7'))) << "nothing there: nothing to do";
  EXPECT_EQ(del("x").error().Message(), ErrOutboxID.Text());
  const std::string id = c.paid();
  // The refusal must leave the record in place, since the block and the step below still use it.
  EXPECT_EQ(del(id).error().Message(), ErrStillPending.Text());
  c.block({c.record(id).Tx});
  c.chain->deliver = base::Ok();
  ASSERT_EQ(c.step(id).status, kStatusDeliveredNow);
  ASSERT_TRUE(del(id));
  EXPECT_FALSE(c.has(id + ".enc"));
}

}  // namespace
}  // namespace ekv::app
