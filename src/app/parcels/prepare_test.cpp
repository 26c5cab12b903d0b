/*
 * Tests fees, quotes, payments and the outbox limit through testing::Client. Its chain is steered
 * by fields such as reach, hosts and submit, and its clock moves when a test advances it. Tests
 * usually prepare a quote, then pay or approve its token, and look at the answer, the saved record
 * or the files in the outbox. State builds up within a test, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/parcels/fixture_test.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::Client;
namespace lt = ledger::testing;

// Checks the sentinel and the exact message. The ASSERT leaves this helper alone, so the calling
// test goes on after a failure.
template <class T>
void expectFailure(const base::Result<T>& r, const base::Sentinel& want) {
  ASSERT_FALSE(r) << "succeeded, wanted: " << want.Text();
  EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), want.Text());
}

// One unit per started hundred bytes on top of 10'000: 2'001 bytes start 21 hundreds and cost
// 10'021, and 67'000'000 bytes cost 670'000 + 10'000. Zero bytes, or one byte past the largest
// size, give a fee of 0.
TEST(ParcelFee, OneUnitPerStartedHundredBytesAndTheBase) {
  const std::pair<uint64_t, ledger::Amount> cases[] = {
      {0, 0},          {1, 10'001},     {100, 10'001},         {101, 10'002},
      {2'000, 10'020}, {2'001, 10'021}, {67'000'000, 680'000}, {67'000'001, 0},
  };
  for (const auto& [bytes, fee] : cases) EXPECT_EQ(parcelFee(bytes), fee) << bytes << " bytes";
}

TEST(PrepareParcel, ChecksRecipientTextGiftAndReachability) {
  Client c;
  const std::string d = lt::Addr('d');
  c.chain->reach = base::Fail(testing::ErrOffline);

  // With the recipient away, these errors also show that address, text and gift are checked before
  // reachability; otherwise ErrRecipientUnavailable would come first.
  expectFailure(c.prepare(" " + d), ErrContactMismatch);
  expectFailure(c.prepare(d + " "), ErrContactMismatch);
  expectFailure(c.prepare(d, std::string(kMaxParcelText + 1, 'm')), ErrMessageTooLong);
  auto malformed = c.prepare(d, "hi", "", "1.5x");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message(), ledger::ParseAmount("1.5x").error().Message());

  // Nobody holds mail for d and d is away: nothing can carry it.
  c.chain->reach = base::Fail(testing::ErrOffline);
  expectFailure(c.prepare(d), ErrRecipientUnavailable);
  c.chain->reach = base::Ok();
  auto q = c.prepare(d, std::string(kMaxParcelText, 'm'));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->Recipient, d);
  EXPECT_EQ(q->Gift, "0.00000000");
  EXPECT_EQ(q->Fee, ledger::FormatAmount(parcelFee(static_cast<uint64_t>(q->Size))));
  EXPECT_EQ(q->Total, q->Fee);
  // The 16 passed to randomID gives 32 characters.
  EXPECT_EQ(q->Token.size(), 32u);
  // Hosts are asked for room by the estimate of the unsealed payload, not by the sealed size in
  // the quote.
  parcel::Payload asked{.Text = std::string(kMaxParcelText, 'm')};
  EXPECT_EQ(c.chain->asked_size, static_cast<int64_t>(asked.EstimatedWireBytes()));

  // A mailbox host with room is enough, reachable or not.
  c.chain->reach = base::Fail(testing::ErrOffline);
  c.chain->hosts = {"host-1"};
  ASSERT_TRUE(c.prepare(d));
  c.chain->hosts.clear();
  // The own wallet needs neither.
  ASSERT_TRUE(c.prepare(lt::Addr('c')));

  // The gift up to the supply cap with the fee.
  c.chain->reach = base::Ok();
  const ledger::Amount fee = *ledger::ParseAmount(q->Fee);
  // The same text length as in q gives the same sealed size and so the same fee, which the
  // boundary below depends on.
  const std::string text(kMaxParcelText, 'm');
  auto top = c.prepare(d, text, "", ledger::FormatAmount(ledger::kSupplyCap - fee));
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->Total, ledger::FormatAmount(ledger::kSupplyCap));
  expectFailure(c.prepare(d, text, "", ledger::FormatAmount(ledger::kSupplyCap - fee + 1)),
                ErrGiftSupply);

  // The attachment: its name is the path's last element; a missing file is
  // the read's failure.
  const std::string file = c.dir.Path("photo.jpg");
  std::ofstream(file) << "jpeg";
  ASSERT_TRUE(c.prepare(d, "", file));
  auto missing = c.prepare(d, "", c.dir.Path("none.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  // The empty text is passed on purpose, since prepare(d) supplies some. PrepareParcel has no
  // check of its own for this case; the error is the parcel library's.
  expectFailure(c.prepare(d, ""), parcel::ErrEmptyParcel);
}

TEST(PrepareParcel, AtMost32OpenQuotesUntilOneIs901SecondsOld) {
  Client c;
  c.chain->reach = base::Ok();
  const std::string d = lt::Addr('d');
  {
    // The block ends the lock before the first prepare, which takes quote_mu_ itself.
    std::lock_guard lk(c.svc->quote_mu_);
    c.svc->parcels_->quotes.clear();
  }
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(c.prepare(d)) << i;
  // The last quote is one second younger than the other 31, so the two groups expire at different
  // moments.
  c.clock.Advance(1s);
  ASSERT_TRUE(c.prepare(d));
  expectFailure(c.prepare(d), ErrTooManyParcelQuotes);
  // 1 s and 899 s make the first 31 exactly 900 s old, which the strict comparison still counts as
  // open.
  c.clock.Advance(kParcelQuoteLife - 1s);
  expectFailure(c.prepare(d), ErrTooManyParcelQuotes);  // 900 s old is still open
  c.clock.Advance(1s);
  ASSERT_TRUE(c.prepare(d)) << "the first 31 are 901 s old";
  std::lock_guard lk(c.svc->quote_mu_);
  // The 31 old ones are gone; left are the quote that is now 900 s old and the new one.
  EXPECT_EQ(c.svc->parcels_->quotes.size(), 2u);
}

TEST(PayParcel, SignsOrQueuesSavesAndAnswersEvenWhenTheSubmissionFails) {
  Client c;
  c.chain->reach = base::Ok();
  const std::string d = lt::Addr('d');
  auto q = c.prepare(d, "hello", "", "0.5");
  ASSERT_TRUE(q);

  // Too little coin: the quote stays for another try.
  auto poor = c.pay(q->Token);
  // A refusal must not use up the quote: the same token is paid below once the wallet has coin.
  ASSERT_FALSE(poor);
  EXPECT_TRUE(poor.error().Is(ErrNotAvailable)) << poor.error().Message();
  EXPECT_EQ(poor.error().Message(), "available after pending payments: 0.00000000 EKV");
  c.fund(ledger::kCoin);

  auto paid = c.pay(q->Token);
  ASSERT_TRUE(paid) << paid.error().Message();
  EXPECT_EQ(paid->status, kPaymentSaved);
  const PaidParcel r = c.record(paid->txid);
  EXPECT_TRUE(r.Unsent);
  EXPECT_EQ(r.Tx.Nonce, c.nonce() + 1);
  EXPECT_EQ(ledger::FormatAmount(r.Tx.Amount), q->Total);
  EXPECT_EQ(r.Tx.To, d);
  ASSERT_EQ(c.chain->submitted.size(), 1u);
  EXPECT_EQ(c.chain->submitted[0], r.Tx);
  // A spent token and one that was not issued look the same to the caller.
  expectFailure(c.pay(q->Token), ErrParcelQuoteExpired);
  expectFailure(c.pay(std::string(32, '0')), ErrParcelQuoteExpired);

  // With that payment unconfirmed the next one waits, under its commitment.
  auto next = c.prepare(d);
  ASSERT_TRUE(next);
  auto queued = c.pay(next->Token);
  ASSERT_TRUE(queued) << queued.error().Message();
  EXPECT_EQ(queued->status, kQueuedForPayment);
  EXPECT_TRUE(c.has(queued->txid + ".queue"));
  EXPECT_EQ(c.chain->submitted.size(), 1u);
  auto rows = c.listing();
  ASSERT_EQ(rows.size(), 2u);
  // The order of the listing is not assumed, so the row is found by its ID.
  const OutboxItem& queued_row = rows[0].ID == queued->txid ? rows[0] : rows[1];
  EXPECT_EQ(queued_row.Status, kStatusQueuedForPayment);
  EXPECT_EQ(queued_row.Recipient, d);

  // Confirmed, and a submission that fails: the payment is saved all the same.
  c.block({r.Tx});
  // The block settles the first payment, but the queued parcel would still make the third wait, so
  // its entry is removed too.
  ASSERT_TRUE(removeQueuedShadow(*c.svc, queued->txid));
  c.chain->submit = base::Fail(testing::ErrUnreachable);
  auto third = c.prepare(d);
  ASSERT_TRUE(third);
  auto saved = c.pay(third->Token);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->status, kPaymentSavedLocally);
  EXPECT_TRUE(c.record(saved->txid).Unsent);
  // The chain records the failed attempt as well, hence two.
  EXPECT_EQ(c.chain->submitted.size(), 2u);
}

TEST(PayParcel, AnyUnconfirmedPaymentOfTheWalletQueuesIt) {
  Client c;
  c.chain->reach = base::Ok();
  c.fund(ledger::kCoin);
  const std::string d = lt::Addr('d');
  // A transfer of the wallet payment queue awaiting confirmation.
  auto tx = ledger::NewTransfer(&lt::W('c'), d, 5, c.nonce() + 1, c.g);
  ASSERT_TRUE(tx);
  WalletQueue q = c.queue();
  q.Transfers.push_back({.ID = std::string(64, '1'), .To = d, .Amount = 5, .Signed = *tx});
  ASSERT_TRUE(saveWalletQueue(*c.svc, q));
  auto quote = c.prepare(d);
  ASSERT_TRUE(quote);
  auto a = c.approve(quote->Token);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE(a->tx);
  EXPECT_EQ(a->status, kQueuedForPayment);
  // Confirming the transfer is not enough: the parcel queued by the first approval is still in the
  // outbox.
  c.block({*tx});
  quote = c.prepare(d);
  a = c.approve(quote->Token);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->tx) << "the queued parcel goes first";
}

TEST(PayParcel, SixtyFourLiveEntriesFillTheOutbox) {
  Client c;
  c.chain->reach = base::Ok();
  c.fund(ledger::kCoin);
  const std::string d = lt::Addr('d');
  // Approves without submitting, so the first payment stays unconfirmed and those after it are
  // queued.
  auto payOne = [&] {
    auto q = c.prepare(d);
    EXPECT_TRUE(q);
    return c.approve(q->Token);
  };
  // One paid, the others queued behind it; a stray ".queue" name counts too.
  std::string first;
  // 62 approvals leave one paid record and 61 queued ones; with the stray file that is 63, one
  // short of the limit.
  for (int i = 0; i < 62; ++i) {
    auto a = payOne();
    ASSERT_TRUE(a) << i << ": " << a.error().Message();
    if (i > 0) continue;
    ASSERT_TRUE(a->tx);
    first = a->id;
    std::ofstream(c.outbox("stray.queue")) << "x";
  }
  size_t names = 0;
  for (const auto& e : std::filesystem::directory_iterator(c.outbox(""))) names += e.exists();
  ASSERT_EQ(names, 63u);
  ASSERT_TRUE(payOne()) << "63 live entries take one more";
  auto q = c.prepare(d);
  ASSERT_TRUE(q);
  expectFailure(c.approve(q->Token), ErrOutboxFull);
  // A recall frees its place.
  PaidParcel r = c.record(first);
  r.Raw.clear();
  r.RecallPending = true;
  ASSERT_TRUE(outboxWrite(*c.svc, first, r));
  std::filesystem::remove(c.outbox(first + ".enc"));
  // The token refused above is used again, now that 63 live entries remain.
  auto a = c.approve(q->Token);
  ASSERT_TRUE(a) << "the quote survived the refusal: " << a.error().Message();
}

}  // namespace
}  // namespace ekv::app
