/*
 * Checks how a member's mail service takes, lists, opens, deletes and recalls paid parcels,
 * calling the recipient's service directly so that no stream is involved. A test seals and pays
 * for a parcel through the shared net, hands the bytes to acceptParcel, and then looks both at the
 * service's answers and at the files in the member's folder. Payments have to be confirmed in the
 * recipient's ledger first, because acceptance and recall are judged against them.
 */
#include "chainnet/mail/parcel_inbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "chainnet/mail/parcel_wire.hpp"
#include "chainnet/service/parcel_testing.hpp"
#include "localfs/localfs.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/folder_names.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Paid;
using testing::ParcelNet;
namespace fs = std::filesystem;

// The fatal check guards the error() access below it. It leaves only this helper, so the calling
// test carries on with its next step after a mismatch.
void expectInboxFailure(const base::Status& st, std::string_view text) {
  ASSERT_FALSE(st) << "expected " << text;
  EXPECT_EQ(st.error().Message(), text);
}

// Wallet a (member 0) sends to wallet b (member 1).
class Inbox : public ::testing::Test {
 protected:
  Service& recipient() { return *net.cl[1].service; }
  // The net keeps this folder beside the member's ledger file, so tests can inspect or litter it
  // behind the service's back.
  fs::path inbox() { return net.folder(1) / "parcel-inbox"; }
  // Signs the recall statement for this network and parcel with whichever wallet is named. A
  // signer other than the payer therefore yields a well-formed request that must fail on its
  // signature alone.
  response recall(const std::string& id, char signer) {
    const auto sig =
        W(signer).Sign(base::AsBytes(parcelStatement(kStatementRecall, recipient().genesis(), id)));
    return recipient().mail().acceptRecall(
        parcelRecallRequest{id, base::Bytes(sig.begin(), sig.end())});
  }
  ParcelNet net;
};

// Follows one parcel through its normal life: an empty listing, acceptance, listing, opening, and
// a second acceptance that must leave the stored file as it was.
TEST_F(Inbox, KeepsListsAndOpensAPaidParcelOnce) {
  auto empty = recipient().Inbox();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  const Paid p = net.paid('a', 1, "first", {}, base::Bytes{1, 2, 3});
  ASSERT_TRUE(recipient().mail().acceptParcel(p.id(), p.sealed));
  auto listed = recipient().Inbox();
  ASSERT_TRUE(listed);
  // A listed item pairs the payment's transaction ID with the payer's address, not the
  // recipient's.
  ASSERT_EQ(*listed, (std::vector<InboxItem>{{p.id(), Addr('a')}}));
  auto opened = recipient().ReadParcel(p.id());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, "first");
  EXPECT_EQ(opened->File, (base::Bytes{1, 2, 3}));

  // Stored bytes are exactly what was paid for, and a repeat changes nothing.
  const fs::path file = inbox() / (p.id() + ".parcel");
  auto held = localfs::Read(file, 1 << 20);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, p.sealed);
  const auto mtime = fs::last_write_time(file);
  ASSERT_TRUE(recipient().mail().acceptParcel(p.id(), p.sealed));
  // An unchanged timestamp shows that the repeat did not rewrite the file, which comparing bytes
  // alone could not tell.
  EXPECT_EQ(fs::last_write_time(file), mtime);
  // Comparing the whole folder also catches a leftover temporary file or a second copy.
  EXPECT_EQ(support::FolderNames(inbox()), std::vector<std::string>{p.id() + ".parcel"});
  EXPECT_EQ(fs::status(inbox()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The own contact is stable and is what the parcel was sealed for.
  auto again = recipient().Contact();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, net.contact(1));
  EXPECT_TRUE(again->Verify(recipient().genesis()));
  EXPECT_EQ(again->PeerID, net.cl[1].id());
}

// Each case breaks one condition and keeps the others valid, so the expected text shows which
// check refused it. The good parcel is never accepted here, which is why the inbox must still be
// empty at the end.
TEST_F(Inbox, RefusedParcelsLeaveNothingBehind) {
  const Paid good = net.paid('a', 1);
  // Paid to wallet c, though sealed for b's contact.
  const base::Bytes other_sealed = net.seal('a', net.contact(1), {"to c", "", {}});
  // The payment commits to these very bytes and their size and is then confirmed, so the payee is
  // the only thing wrong with it.
  const auto to_c = net.payment('a', 'c', parcel::Commitment(other_sealed), other_sealed.size());
  net.confirm({to_c});
  // Sealed for b's wallet but another encryption key than b's parcel key.
  auto stray_key = *crypto::X25519PrivateKey::Generate();
  auto stray = parcel::NewContact(
      recipient().genesis(), net.cl[1].id(), {}, &stray_key,
      [](base::ByteView m) { return W('b').Sign(m); }, ledger::testing::Pub('b'));
  ASSERT_TRUE(stray);
  const base::Bytes sealed_stray = net.seal('a', *stray, {"stray", "", {}});
  // This payment is fully valid for wallet b, which lets acceptance get past the payment check and
  // fail only when the parcel is authenticated against b's own key.
  const auto pay_stray =
      net.payment('a', 'b', parcel::Commitment(sealed_stray), sealed_stray.size());
  net.confirm({pay_stray});
  // Sealed and signed but never paid.
  const base::Bytes unpaid = net.seal('a', net.contact(1), {"unpaid", "", {}});
  std::string upper = good.id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* what;
    std::string id;
    base::Bytes sealed;
    std::string_view want;
  };
  // Malformed IDs get their own message, while a wrong payee, an unknown payment and bytes that do
  // not match the commitment share one.
  const Case cases[] = {
      {"an uppercase ID", upper, good.sealed, "inbox unavailable"},
      {"a short ID", good.id().substr(1), good.sealed, "inbox unavailable"},
      {"paid to another wallet", to_c.ID(), other_sealed, "invalid recipient or payment"},
      {"never paid", std::string(64, 'e'), unpaid, "invalid recipient or payment"},
      {"another parcel's payment", good.id(), unpaid, "invalid recipient or payment"},
      {"sealed to another key", pay_stray.ID(), sealed_stray, "parcel authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectInboxFailure(recipient().mail().acceptParcel(c.id, c.sealed), c.want);
  }
  EXPECT_TRUE(support::FolderNames(inbox()).empty());
}

// Fills the folder to the limit by hand. The quota counts directory entries whatever their names,
// while the listing shows only well-named parcels with a known payment.
TEST_F(Inbox, QuotaCountsEveryEntryAndListingSkipsStrangeNames) {
  const Paid kept = net.paid('a', 1, "kept");
  const Paid late = net.paid('a', 1, "late");
  ASSERT_TRUE(recipient().mail().acceptParcel(kept.id(), kept.sealed));
  std::string upper = late.id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 63 more entries that the listing must pass over.
  std::vector<std::string> junk = {upper + ".parcel", late.id() + ".tmp", late.id(),
                                   std::string(63, 'a') + ".parcel"};
  // Four odd names plus junk0 to junk58 make 63 entries. With the kept parcel and the all-zero
  // name the folder holds 65, and removing the last junk entry brings it to exactly 64.
  for (int i = 0; junk.size() < 63; ++i) junk.push_back("junk" + std::to_string(i));
  for (const auto& n : junk) std::ofstream(inbox() / n) << "x";
  // A paid-looking name whose payment this ledger does not know stays unlisted.
  std::ofstream(inbox() / (std::string(64, '0') + ".parcel")) << "x";
  fs::remove(inbox() / junk.back());

  // The parcel is paid and valid, so only the 64 entries already present can refuse it.
  expectInboxFailure(recipient().mail().acceptParcel(late.id(), late.sealed),
                     "inbox quota reached");
  // A full inbox still accepts a parcel it holds, so a sender's retry does not fail on quota.
  ASSERT_TRUE(recipient().mail().acceptParcel(kept.id(), kept.sealed));  // already held
  auto listed = recipient().Inbox();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<InboxItem>{{kept.id(), Addr('a')}}));

  // This leaves 63 entries, one below the limit, so the late parcel becomes the 64th.
  fs::remove(inbox() / junk.front());
  ASSERT_TRUE(recipient().mail().acceptParcel(late.id(), late.sealed));
  listed = recipient().Inbox();
  ASSERT_TRUE(listed);
  std::vector<InboxItem> want{{kept.id(), Addr('a')}, {late.id(), Addr('a')}};
  // The listing is ordered by ID, not by arrival. IDs come from the transactions, so the test
  // cannot know beforehand which of the two sorts first.
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.ID < y.ID; });
  EXPECT_EQ(*listed, want);
}

// Covers the four histories a parcel can have here: deleted, recalled, deleted and then recalled,
// and recalled before arrival. Each needs a lasting record, or a later delivery would bring the
// parcel back.
TEST_F(Inbox, DeletedAndRecalledParcelsNeverReturn) {
  const Paid deleted = net.paid('a', 1, "deleted");
  const Paid recalled = net.paid('a', 1, "recalled");
  const Paid both = net.paid('a', 1, "both");
  const Paid early = net.paid('a', 1, "early");
  for (const Paid* p : {&deleted, &recalled, &both})
    ASSERT_TRUE(recipient().mail().acceptParcel(p->id(), p->sealed));

  ASSERT_TRUE(recipient().DeleteInboxParcel(deleted.id()));
  ASSERT_TRUE(recipient().DeleteInboxParcel(deleted.id()));  // twice is fine
  EXPECT_TRUE(recalled.id() != deleted.id());
  response ack = recall(recalled.id(), 'a');
  EXPECT_EQ(ack.Error, "");
  const std::string ack_text =
      parcelStatement(kStatementRecallAck, recipient().genesis(), recalled.id());
  EXPECT_TRUE(
      crypto::Ed25519Verify(ledger::testing::Pub('b'), base::AsBytes(ack_text), ack.RecallAck));
  // A repeated recall is answered again with a valid acknowledgement.
  response again = recall(recalled.id(), 'a');
  // Ed25519 signing is deterministic, so the same key and statement give the same bytes again.
  EXPECT_EQ(again.RecallAck, ack.RecallAck);
  // The recall comes after the deletion and must override it: later deliveries and reads of this
  // parcel report the recall.
  ASSERT_TRUE(recipient().DeleteInboxParcel(both.id()));
  EXPECT_EQ(recall(both.id(), 'a').Error, "");
  // Recalled before it arrived.
  EXPECT_EQ(recall(early.id(), 'a').Error, "");

  // A deleted parcel delivered again is taken and dropped; a recalled one is refused.
  ASSERT_TRUE(recipient().mail().acceptParcel(deleted.id(), deleted.sealed));
  expectInboxFailure(recipient().mail().acceptParcel(recalled.id(), recalled.sealed),
                     "the sender has recalled this parcel");
  expectInboxFailure(recipient().mail().acceptParcel(both.id(), both.sealed),
                     "the sender has recalled this parcel");
  expectInboxFailure(recipient().mail().acceptParcel(early.id(), early.sealed),
                     "the sender has recalled this parcel");
  EXPECT_TRUE(support::FolderNames(inbox()).empty());
  auto listed = recipient().Inbox();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  struct Case {
    std::string id;
    std::string_view want;
  };
  // The recall record is named by the bare ID and lies outside the inbox folder, so it neither
  // appears in the listing nor uses up quota.
  const std::string recalled_marker = net.folder(1) / "parcel-recalled" / recalled.id();
  auto marker = localfs::Read(recalled_marker, 64);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->size(), 64u);
  for (const Case& c : {Case{deleted.id(), "this message was deleted from the local inbox"},
                        Case{recalled.id(), "the sender has recalled this parcel"},
                        Case{both.id(), "the sender has recalled this parcel"},
                        Case{deleted.id().substr(1), "invalid parcel id"}}) {
    SCOPED_TRACE(c.id);
    auto r = recipient().ReadParcel(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  std::string upper = deleted.id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expectInboxFailure(recipient().DeleteInboxParcel(upper), "invalid inbox message");
  // A well-formed ID that was never held gives a not-exist error, whereas deleting a known parcel
  // twice succeeds.
  auto never = recipient().DeleteInboxParcel(std::string(64, '7'));
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().IsNotExist()) << never.error().Message();
}

// A recall counts only with the payer's signature over the recall statement for a payment the
// ledger has confirmed. Every refusal must come without an acknowledgement and leave the stored
// parcel readable.
TEST_F(Inbox, RecallNeedsTheSenderSignatureForAConfirmedDelivery) {
  const Paid p = net.paid('a', 1);
  ASSERT_TRUE(recipient().mail().acceptParcel(p.id(), p.sealed));
  const std::string refused = "recall requires the sender signature for this confirmed delivery";
  const auto sig_a =
      W('a').Sign(base::AsBytes(parcelStatement(kStatementRecall, recipient().genesis(), p.id())));
  const auto sig_b =
      W('b').Sign(base::AsBytes(parcelStatement(kStatementRecall, recipient().genesis(), p.id())));
  // The right wallet signs the right parcel here, but for another kind of statement. The kind is
  // part of the signed text, so a delivery receipt cannot be replayed as a recall.
  const auto other_kind = W('a').Sign(
      base::AsBytes(parcelStatement(kStatementDelivered, recipient().genesis(), p.id())));
  struct Case {
    const char* what;
    std::optional<parcelRecallRequest> req;
    std::string want;
  };
  // A missing request or a malformed ID is turned down as invalid, while well-formed requests
  // without a fitting signature or payment share the longer refusal.
  const Case cases[] = {
      {"no request", std::nullopt, "invalid recall"},
      {"an uppercase ID", parcelRecallRequest{std::string(64, 'A'), {}}, "invalid recall"},
      {"signed by the recipient",
       parcelRecallRequest{p.id(), base::Bytes(sig_b.begin(), sig_b.end())}, refused},
      {"no signature", parcelRecallRequest{p.id(), {}}, refused},
      {"a statement of another kind",
       parcelRecallRequest{p.id(), base::Bytes(other_kind.begin(), other_kind.end())}, refused},
      {"an unconfirmed delivery",
       parcelRecallRequest{std::string(64, 'd'), base::Bytes(sig_a.begin(), sig_a.end())}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recipient().mail().acceptRecall(c.req).Error, c.want);
    EXPECT_TRUE(recipient().mail().acceptRecall(c.req).RecallAck.empty());
  }
  EXPECT_EQ(recall(p.id(), 'c').Error, refused);
  // None of them touched the parcel.
  auto opened = recipient().ReadParcel(p.id());
  EXPECT_TRUE(opened) << opened.error().Message();
}

}  // namespace
}  // namespace ekv::chainnet
