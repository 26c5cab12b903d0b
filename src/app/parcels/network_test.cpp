// A parcel on a loopback development network: the validator node in this
// process, its clock set by the test so that each hour it is moved on closes
// a slot and makes a block, and a sender node whose own delivery loop carries
// the paid parcel to the validator's wallet.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/lifecycle/lifecycle.hpp"
#include "app/parcels/parcels.hpp"
#include "ledger/ledger.hpp"
#include "support/lab_network.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;
using testing::LedgerOf;

std::string statusOf(LabNetwork& net, Service& s, const std::string& id) {
  auto rows = net.run(Outbox(s, {}));
  if (!rows) return rows.error().Message();
  for (const OutboxItem& row : *rows) {
    if (row.ID == id) return row.Status;
  }
  return "not listed";
}

TEST(ParcelNetwork, PaidParcelIsDeliveredToAnOnlineRecipient) {
  LabNetwork net(0, testing::Chain::kDev);
  ASSERT_FALSE(net.validator.listen.empty());
  std::unique_ptr<LabNode> sender = net.join();
  ASSERT_TRUE(sender->running());
  const std::string me = sender->address;
  net.welcome(me);
  const auto until = std::chrono::steady_clock::now() + 120s;
  ASSERT_TRUE(net.funded(*sender, 120s)) << "no welcome grant";

  const std::string text = "a parcel over loopback";
  base::Result<ParcelQuote> quote = base::Fail(base::Error("not asked"));
  while (!(quote = net.run(
               PrepareParcel(*sender->svc, {}, net.validator.address, text, "", "0.0001")))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << quote.error().Message();
    std::this_thread::sleep_for(500ms);
  }
  auto paid = net.run(PayParcel(*sender->svc, {}, quote->Token));
  ASSERT_TRUE(paid) << paid.error().Message();
  EXPECT_EQ(paid->status, kPaymentSaved);

  std::string status;
  while ((status = statusOf(net, *sender->svc, paid->txid)) != kStatusDelivered) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << status;
    net.tick();
    std::this_thread::sleep_for(300ms);
  }
  auto inbox = net.run(ParcelInbox(*net.validator.svc, {}));
  ASSERT_TRUE(inbox) << inbox.error().Message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->at(0).ID, paid->txid);
  EXPECT_EQ(inbox->at(0).Sender, me);
  auto opened = net.run(ReadParcel(*net.validator.svc, {}, paid->txid));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, text);
  EXPECT_EQ(LedgerOf(*net.validator.svc)->ConfirmedTransaction(paid->txid).first.Amount,
            *ledger::ParseAmount(quote->Total));
}

// Parcels paid while an earlier payment waits are queued, then signed one
// at a time by the delivery loop as each confirms: all are delivered, their
// payments on consecutive nonces.
TEST(ParcelNetwork, QueuedParcelsConfirmInNonceOrder) {
  constexpr int kParcels = 6;
  LabNetwork net(0, testing::Chain::kDev);
  ASSERT_FALSE(net.validator.listen.empty());
  std::unique_ptr<LabNode> sender = net.join();
  ASSERT_TRUE(sender->running());
  const std::string me = sender->address;
  net.welcome(me);
  const auto until = std::chrono::steady_clock::now() + 240s;
  ASSERT_TRUE(net.funded(*sender, 240s)) << "no welcome grant";
  std::vector<std::string> commitments;
  for (int i = 0; i < kParcels; ++i) {
    base::Result<ParcelQuote> quote = base::Fail(base::Error("not asked"));
    while (!(quote = net.run(PrepareParcel(*sender->svc, {}, net.validator.address,
                                           "parcel " + std::to_string(i), "", "")))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << quote.error().Message();
      std::this_thread::sleep_for(500ms);
    }
    auto paid = net.run(PayParcel(*sender->svc, {}, quote->Token));
    ASSERT_TRUE(paid) << paid.error().Message();
    EXPECT_EQ(paid->status, i == 0 ? kPaymentSaved : kQueuedForPayment) << i;
    if (i > 0) commitments.push_back(paid->txid);
  }

  // Every parcel delivered, the queued ones under their payments' IDs.
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    auto rows = net.run(Outbox(*sender->svc, {}));
    ASSERT_TRUE(rows) << rows.error().Message();
    if (rows->size() == kParcels && std::ranges::all_of(*rows, [](const OutboxItem& r) {
          return r.Status == kStatusDelivered;
        })) {
      break;
    }
    net.tick();
    std::this_thread::sleep_for(300ms);
  }
  // One confirmed payment for each, with the nonces 1 to n: none taken twice,
  // none skipped.
  auto l = LedgerOf(*sender->svc);
  auto rows = net.run(Outbox(*sender->svc, {}));
  ASSERT_TRUE(rows);
  std::set<uint64_t> nonces;
  std::set<std::string> contracts;
  for (const OutboxItem& row : *rows) {
    auto [tx, ok] = l->ConfirmedTransaction(row.ID);
    ASSERT_TRUE(ok);
    nonces.insert(tx.Nonce);
    contracts.insert(tx.ContractID);
  }
  EXPECT_EQ(nonces.size(), static_cast<size_t>(kParcels));
  EXPECT_EQ(*nonces.begin(), 1u);
  EXPECT_EQ(*nonces.rbegin(), static_cast<uint64_t>(kParcels));
  for (const std::string& c : commitments) EXPECT_TRUE(contracts.contains(c)) << c;
}

// The recipient away: the validator holds the parcel as mailbox host and
// carries it on once the recipient is back; a recall afterwards ends with
// the recipient's acknowledgement and the host's removal.
TEST(ParcelNetwork, MailboxHoldsItForAnAbsentRecipientAndARecallEndsIt) {
  LabNetwork net(0, testing::Chain::kDev);
  ASSERT_FALSE(net.validator.listen.empty());
  std::unique_ptr<LabNode> sender = net.join();
  std::unique_ptr<LabNode> recipient = net.join();
  ASSERT_TRUE(sender->running() && recipient->running());
  const std::string me = sender->address;
  const std::string to = recipient->address;
  net.welcome(me);
  const auto until = std::chrono::steady_clock::now() + 180s;
  ASSERT_TRUE(net.funded(*sender, 180s)) << "no welcome grant";
  const std::string text = "kept for you";
  base::Result<ParcelQuote> quote = base::Fail(base::Error("not asked"));
  while (!(quote = net.run(PrepareParcel(*sender->svc, {}, to, text, "", "")))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << quote.error().Message();
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(net.run(Close(*recipient->svc)));
  auto paid = net.run(PayParcel(*sender->svc, {}, quote->Token));
  ASSERT_TRUE(paid) << paid.error().Message();

  std::string status;
  while ((status = statusOf(net, *sender->svc, paid->txid)) != kStatusHeld) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << status;
    net.tick();
    std::this_thread::sleep_for(300ms);
  }

  ASSERT_NO_FATAL_FAILURE(net.unlock(*recipient));
  StepAnswer step;
  while ((step = net.run(RetryParcel(*sender->svc, {}, paid->txid))).status !=
         kStatusDeliveredNow) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << step.status << (step.err ? "" : " " + step.err.error().Message());
    std::this_thread::sleep_for(1s);
  }
  auto opened = net.run(ReadParcel(*recipient->svc, {}, paid->txid));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, text);

  // The recall loop may finish the recall between two of these calls; then
  // the record is gone and the parcel no longer listed.
  while ((step = net.run(RecallParcel(*sender->svc, {}, paid->txid))).status != kStatusRecalled &&
         statusOf(net, *sender->svc, paid->txid) != "not listed") {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << step.status << (step.err ? "" : " " + step.err.error().Message());
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(statusOf(net, *sender->svc, paid->txid), "not listed");
  auto gone = net.run(ReadParcel(*recipient->svc, {}, paid->txid));
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace ekv::app
