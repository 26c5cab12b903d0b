/*
 * Checks the outbox records at three levels: their JSON text against golden files, the sealed
 * files on disk, and the rows and statuses shown to the user. The file tests start from a payment
 * made through the test client, change one property of its record and read it back through
 * outboxRead. Forged records are sealed straight to disk by plant, because the normal write path
 * would not produce them all. The listing test instead moves one record through its life with
 * outboxWrite, and the last test calls recallStatus on a bare record without files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/parcels/fixture_test.hpp"
#include "support/golden_lines.hpp"

namespace ekv::app {
namespace {

using testing::Client;
namespace lt = ledger::testing;

std::string golden(std::string_view name) {
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/app/parcels/golden") /
                             (std::string(name) + ".json"));
}

// Half open: range(32, 64) gives the 32 bytes 32 to 63. The counter is wider than a byte and is
// narrowed only on push.
base::Bytes range(uint8_t from, uint8_t to) {
  base::Bytes b;
  for (unsigned i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The values of golden/outbox.py.
PaidParcel goldenRecord() {
  // The byte fields take ranges that do not overlap, so two swapped fields would change the text.
  // The amount is the fee for the delivery size: 52,300 / 100 = 523, plus 10,000 makes 10,523.
  PaidParcel r;
  r.Contact.Version = 1;
  for (int i = 0; i < 32; ++i) r.Contact.Genesis += "0f";
  r.Contact.PeerID = "12D3KooWRecipient";
  r.Contact.PublicKey = range(0, 32);
  r.Contact.EncryptionKey = range(32, 64);
  r.Contact.Signature = range(64, 128);
  r.Tx.Version = 1;
  r.Tx.ChainID = "ekv-dev-golden";
  r.Tx.GenesisID = r.Contact.Genesis;
  r.Tx.Kind = std::string(ledger::kKindPrivateDelivery);
  r.Tx.PublicKey = range(128, 160);
  r.Tx.To = "ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs";
  r.Tx.Amount = 10'523;
  r.Tx.Nonce = 7;
  r.Tx.ContractID = std::string(64, '3');
  r.Tx.DeliveryBytes = 52'300;
  r.Tx.Signature = range(160, 224);
  return r;
}

TEST(OutboxFiles, PlaintextsMatchTheIndependentEncoder) {
  const std::string raw = "{\"header\":{}}<&>";
  PaidParcel escrowed = goldenRecord();
  escrowed.Custodians = {"12D3KooWHostA", "12D3KooWHostB"};
  escrowed.Escrowed = true;
  PaidParcel unsent = goldenRecord();
  unsent.Raw = base::Bytes(raw.begin(), raw.end());
  unsent.Unsent = true;
  PaidParcel recall = goldenRecord();
  recall.Custodians = escrowed.Custodians;
  recall.Delivered = true;
  recall.RecallPending = true;
  recall.RecallCleared = {"12D3KooWHostB"};
  recall.RecallAcknowledged = true;
  for (const auto& [name, r] : {std::pair{"escrowed", escrowed}, std::pair{"unsent", unsent},
                                std::pair{"recall", recall}}) {
    SCOPED_TRACE(name);
    auto text = encodePaidParcel(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, golden(name));
    // Decodes the golden text with the plain JSON decoder. The signatures here are just counted
    // bytes, so the record is not meant for the checks of checkPaidParcel.
    auto back = json::Decode<PaidParcel>(golden(name));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, r);
  }
  QueuedDelivery q{.Contact = goldenRecord().Contact,
                   .Raw = base::Bytes(raw.begin(), raw.end()),
                   .Gift = ledger::kSupplyCap};
  auto text = encodeQueuedDelivery(q);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden("queue"));
}

// Seals plaintext as the named outbox file.
void plant(Client& c, const std::string& name, std::string_view plain,
           std::string_view purpose = kOutboxPurpose, char sealer = 'c') {
  // The seed of the sealing wallet is the key, so another letter gives a file that the client's
  // own wallet cannot open. A failed ASSERT leaves only this helper, not the calling test.
  const crypto::SecretBytes seed = lt::W(sealer).Seed();
  auto sealed = localfs::Seal(seed.view(), base::AsBytes(plain), purpose);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(localfs::AtomicWrite(c.outbox(name), *sealed));
}

TEST(OutboxFiles, ReadRefusesWhatTheClientNeverWrites) {
  Client c;
  c.fund(ledger::kCoin);
  const std::string id = c.paid();
  const PaidParcel good = c.record(id);
  ASSERT_TRUE(c.has(id + ".enc"));
  const std::string other_id = std::string(64, 'a');
  // Signs again after the edit, so the signature is valid for w and the refusal has to come from
  // another check. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto forged = [&](const wallet::Wallet& w, std::function<void(ledger::Transaction&)> edit) {
    ledger::Transaction tx = good.Tx;
    tx.Signature.clear();
    edit(tx);
    EXPECT_TRUE(tx.Sign(&w));
    return tx;
  };

  struct Case {
    const char* name;
    std::function<void(PaidParcel&)> edit;
    std::string file;  // empty: the ".enc" file; ".recall"; "own": under the edited payment's ID
    const base::Sentinel* want;  // null: a failure of the transaction's own check
  };
  const Case cases[] = {
      {"as another ID's record", nullptr, other_id + ".enc", &ErrCommitmentMismatch},
      {"a transfer",
       [&](PaidParcel& r) { r.Tx = *ledger::NewTransfer(&lt::W('c'), lt::Addr('d'), 5, 1, c.g); },
       "own", &ErrCommitmentMismatch},
      {"recall flag in the .enc file", [](PaidParcel& r) { r.RecallPending = true; }, "",
       &ErrCommitmentMismatch},
      {"another wallet's payment",
       [&](PaidParcel& r) { r.Tx = forged(lt::W('b'), [](ledger::Transaction&) {}); }, "own",
       &ErrCommitmentMismatch},
      {"escrowed with the parcel",
       [](PaidParcel& r) {
         // Raw stays in place here, which contradicts Escrowed; the next two cases clear it so
         // that only the custodian count is wrong.
         r.Escrowed = true;
         r.Custodians = {"host-1"};
       },
       "", &ErrStoredRecord},
      {"escrowed without custodians",
       [](PaidParcel& r) {
         r.Escrowed = true;
         r.Raw.clear();
       },
       "", &ErrStoredRecord},
      {"escrowed with three custodians",
       [](PaidParcel& r) {
         r.Escrowed = true;
         r.Raw.clear();
         // One more than kMaxMailHosts, which is 2.
         r.Custodians = {"h1", "h2", "h3"};
       },
       "", &ErrStoredRecord},
      {"another parcel", [](PaidParcel& r) { r.Raw.back() ^= 1; }, "", &ErrParcelPayment},
      {"undelivered without the parcel", [](PaidParcel& r) { r.Raw.clear(); }, "",
       &ErrParcelPayment},
      {"a recall holding the parcel", [](PaidParcel& r) { r.RecallPending = true; }, ".recall",
       &ErrRecallPayload},
      {"a broken signature", [](PaidParcel& r) { r.Tx.Signature[0] ^= 1; }, "", nullptr},
      {"another recipient's contact",
       [&](PaidParcel& r) { r.Contact = testing::contactOf('b', c.genesis, "peer-b"); }, "",
       &ErrOutboxRecipient},
      {"a contact of another network",
       [&](PaidParcel& r) { r.Contact = testing::contactOf('d', std::string(64, '9'), "peer-d"); },
       "", &ErrOutboxRecipient},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PaidParcel r = good;
    if (k.edit) k.edit(r);
    std::string file = k.file;
    if (file.empty()) file = id + ".enc";
    // Named after the edited payment, so the file name and the payment agree and a mismatch must
    // be found elsewhere, such as in its kind or its signer.
    if (file == "own") file = r.Tx.ID() + ".enc";
    if (file == ".recall") file = id + ".recall";
    // An ID is 64 characters; cutting there drops either suffix.
    const std::string read_id = file.substr(0, 64);
    plant(c, file, *encodePaidParcel(r));
    auto got = outboxRead(*c.svc, read_id);
    ASSERT_FALSE(got);
    if (k.want != nullptr) {
      EXPECT_TRUE(got.error().Is(*k.want)) << got.error().Message();
      // Is would also accept a wrapped error; comparing the text as well requires the bare
      // message.
      EXPECT_EQ(got.error().Message(), k.want->Text());
    }
    // A recall file left behind would be read before the .enc file and spoil the later cases. The
    // good record is then planted again, since most cases overwrite it.
    std::filesystem::remove(c.outbox(file));
    plant(c, id + ".enc", *encodePaidParcel(good));
  }

  // The ID itself, and a seal of another purpose or wallet.
  EXPECT_EQ(outboxRead(*c.svc, std::string(64, 'A')).error().Message(), ErrOutboxID.Text());
  // 65 characters, one too many.
  EXPECT_EQ(outboxRead(*c.svc, id + "0").error().Message(), ErrOutboxID.Text());
  // A well-formed ID whose planted file was removed in the loop, so the error is about the missing
  // file and not the ID.
  EXPECT_TRUE(outboxRead(*c.svc, other_id).error().IsNotExist());
  plant(c, id + ".enc", *encodePaidParcel(good), kQueuePurpose);
  EXPECT_FALSE(outboxRead(*c.svc, id));
  plant(c, id + ".enc", *encodePaidParcel(good), kOutboxPurpose, 'b');
  EXPECT_FALSE(outboxRead(*c.svc, id));
  // With the right purpose and wallet the same record reads again, which shows that the two
  // refusals above came from the seal.
  plant(c, id + ".enc", *encodePaidParcel(good));
  EXPECT_EQ(c.record(id), good);

  // Writes: the ID must be the payment's; a recall goes to its own file,
  // which reads first and leaves the other file alone.
  EXPECT_EQ(outboxWrite(*c.svc, other_id, good).error().Message(), ErrOutboxID.Text());
  EXPECT_EQ(outboxWrite(*c.svc, "x", good).error().Message(), ErrOutboxID.Text());
  PaidParcel recalled = good;
  recalled.Raw.clear();
  // This flag alone sends the write to the .recall file; the parcel was cleared first because a
  // recall may not hold it.
  recalled.RecallPending = true;
  ASSERT_TRUE(outboxWrite(*c.svc, id, recalled));
  EXPECT_TRUE(c.has(id + ".enc"));
  EXPECT_EQ(c.record(id), recalled);
}

TEST(OutboxListing, RowsInNameOrderEachIDOnceAndOneBrokenRecordFailsAll) {
  Client c;
  EXPECT_EQ(c.listing(), std::vector<OutboxItem>{}) << "no folder: an empty list";
  c.fund(ledger::kCoin);
  const std::string first = c.paid("one");
  // Kept from the saved record so that the block below confirms exactly this payment.
  const ledger::Transaction pay = c.record(first).Tx;
  const std::vector<OutboxItem> awaiting = {
      {.Recipient = lt::Addr('d'), .ID = first, .Status = std::string(kStatusAwaitingPayment)}};
  EXPECT_EQ(c.listing(), awaiting);
  c.block({pay});
  EXPECT_EQ(c.listing().at(0).Status, kStatusPaidReady);
  PaidParcel r = c.record(first);
  // The payment is already confirmed, so this flag alone moves the status from ready to waiting.
  r.Unsent = false;
  ASSERT_TRUE(outboxWrite(*c.svc, first, r));
  EXPECT_EQ(c.listing().at(0).Status, kStatusWaiting);
  // An escrowed record that still held the parcel would be refused on the next read.
  r.Raw.clear();
  r.Escrowed = true;
  r.Custodians = {"host-1"};
  ASSERT_TRUE(outboxWrite(*c.svc, first, r));
  EXPECT_EQ(c.listing().at(0).Status, kStatusHeld);
  r.Delivered = true;
  ASSERT_TRUE(outboxWrite(*c.svc, first, r));
  EXPECT_EQ(c.listing().at(0).Status, kStatusDelivered);

  // Both files of one ID: listed once, from the recall.
  PaidParcel recalling = r;
  // Delivered is still set in both files, so the pending status below also shows that a recall
  // takes precedence over it.
  recalling.RecallPending = true;
  ASSERT_TRUE(outboxWrite(*c.svc, first, recalling));
  ASSERT_TRUE(c.has(first + ".enc"));
  auto rows = c.listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].RecallPending);
  EXPECT_EQ(rows[0].Status, kStatusRecallPending);

  // A payment whose nonce another transaction took.
  const std::string second = c.paid("two");
  // Uses up the nonce of the second payment, which is saved but in no block yet.
  c.spendElsewhere();
  rows = c.listing();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are sorted by ID, not by time of payment, so the second payment is at index 1 only if its
  // ID is the greater one.
  EXPECT_EQ(rows[first < second ? 1 : 0].Status, kStatusNonceConflict);

  // The name is a valid ID, so the listing has to open the file and cannot pass over it as
  // foreign.
  std::ofstream(c.outbox(std::string(64, '0') + ".enc")) << "not sealed";
  EXPECT_FALSE(support::RunOn(c.io, Outbox(*c.svc, {})));
}

TEST(OutboxListing, RecallStatusFollowsCustodiansAndAcknowledgement) {
  PaidParcel r;
  r.RecallPending = true;
  EXPECT_EQ(r.recallStatus(), kStatusRecallPending);
  r.RecallAcknowledged = true;
  EXPECT_EQ(r.recallStatus(), kStatusRecalled) << "no custodians: all cleared";
  r.Custodians = {"h1", "h2"};
  // h1 is still outstanding, so even with the recipient's acknowledgement the recall is not
  // finished.
  r.RecallCleared = {"h2"};
  EXPECT_EQ(r.recallStatus(), kStatusRecipientConfirmed);
  r.RecallAcknowledged = false;
  EXPECT_EQ(r.recallStatus(), kStatusRecallPending);
  // In the opposite order to Custodians: what counts is that each host is present, not its
  // position.
  r.RecallCleared = {"h2", "h1"};
  EXPECT_EQ(r.recallStatus(), kStatusCopiesRemoved);
  r.RecallAcknowledged = true;
  EXPECT_EQ(r.recallStatus(), kStatusRecalled);
}

}  // namespace
}  // namespace ekv::app
