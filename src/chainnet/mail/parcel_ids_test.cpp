/*
 * Three groups of checks over the parcel identifier code. The first feeds canonicalID good and
 * malformed strings. The second runs a development chain in which wallet b pays wallet c, and asks
 * VerifyDelivery whether a sealed parcel is the one paid for; each payment is put in a block of
 * its own before it is looked up. The third works in a temporary folder and follows ParcelFolders
 * from inbox copies to deleted and recalled markers, including file system failures and
 * identifiers that must not turn into paths.
 */
#include "chainnet/mail/parcel_ids.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ledger/testing.hpp"
#include "parcel/parcel.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::Pub;
using ledger::testing::W;
namespace fs = std::filesystem;

constexpr int64_t kLater = 1'800'000'000;

// The ASSERT leaves this helper only, not the test that called it; it is here so that error() is
// not read from a success.
void expectFailure(const base::Status& st, const base::Sentinel& want) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
}

TEST(ParcelID, CanonicalIDTakesOnlyLowercaseHexOfThirtyTwoBytes) {
  // Four characters and sixty make 64, the hex form of 32 bytes. The string holds digits and
  // letters, so its uppercase form really differs.
  const std::string good = std::string("00ff").append(60, 'a');
  EXPECT_TRUE(canonicalID(good));
  EXPECT_TRUE(canonicalID(std::string(64, '0')));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = good;
  // A single uppercase letter in an otherwise good string, "00Ff" at the front.
  mixed[2] = 'F';
  // The lengths 63, 65, 62 and 0 fail on size. The others have exactly 64 characters and fail on
  // content alone: uppercase, 'g', a leading space, and a trailing NUL that std::string counts as
  // a character.
  for (const std::string& bad :
       {upper, mixed, good.substr(1), good + "a", good.substr(2), std::string(64, 'g'),
        std::string(), std::string(" ").append(good.substr(1)),
        good.substr(0, 63) + std::string(1, '\0')}) {
    EXPECT_FALSE(canonicalID(bad)) << bad;
  }
}

// A development chain on which wallet b pays for parcels that it seals.
class Delivery : public ::testing::Test {
 protected:
  // The block without transactions takes slot 0, so the first payment of a test lands in slot 1.
  // Wallets b and d enter here as verified hosts with weight 1 each.
  void SetUp() override {
    ASSERT_TRUE(chain);
    apply({}, {{Addr('b'), 1}, {Addr('d'), 1}});
  }

  // Makes, seals and applies one block. The slot advances with each call, so every block gets a
  // slot of its own. A failed ASSERT ends only this helper.
  void apply(std::vector<ledger::Transaction> txs, std::vector<ledger::HostWeight> verified = {}) {
    auto b = chain->MakeBlock(slot++, txs, verified);
    ASSERT_TRUE(b) << b.error().Message();
    ledger::testing::Seal(cfg, *b);
    auto st = chain->ApplyBlock(*b, kLater);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The contact is signed by the wallet named in who, while the peer ID is a fixed text, since
  // these tests open no connection. All contacts share the key x, so two recipients differ only in
  // their wallet key. The genesis is a parameter so that a test can build a contact for another
  // network.
  parcel::Contact contactOf(char who, const std::string& genesis) {
    auto c = parcel::NewContact(
        genesis, "12D3KooWRecipient", {}, &x, [who](ByteView m) { return W(who).Sign(m); },
        Pub(who));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  // Sender and recipient are chosen apart from the payment, which always runs from b to c. That is
  // how a test gets a parcel whose parties disagree with its payment.
  base::Bytes sealBy(char sender, char to, const std::string& genesis) {
    auto sealed = parcel::SealForHosts(
        Pub(sender), [sender](ByteView m) { return W(sender).Sign(m); }, {}, contactOf(to, genesis),
        parcel::Payload{"hello", "", {}});
    EXPECT_TRUE(sealed) << sealed.error().Message();
    return *sealed;
  }

  // Wallet b pays recipient c for a parcel of this commitment and length.
  ledger::Transaction pay(const std::string& contract, uint64_t bytes) {
    // The nonce is one past what the chain holds for b. It is right for the next payment too,
    // because each one is applied before the function returns.
    auto t = ledger::NewPrivateDelivery(&W('b'), Addr('c'), contract, bytes, 1,
                                        chain->Nonce(Addr('b')) + 1, cfg);
    EXPECT_TRUE(t) << t.error().Message();
    apply({*t});
    return *t;
  }

  // Members are initialised in the order they are declared, so cfg has to stay above chain and
  // genesis, which are built from it.
  ledger::Config cfg = ledger::testing::Devnet();
  std::unique_ptr<ledger::Ledger> chain = std::move(*ledger::Ledger::New(cfg));
  std::string genesis = ledger::GenesisID(cfg);
  crypto::X25519PrivateKey x = *crypto::X25519PrivateKey::Generate();
  uint64_t slot = 0;
};

// Starts from one payment that verifies, then changes one thing per case. VerifyDelivery hands
// back the confirmed transaction itself, which is compared with the one that was paid.
TEST_F(Delivery, AcceptsOnlyTheConfirmedPaymentOfThisExactParcel) {
  const base::Bytes sealed = sealBy('b', 'c', genesis);
  const ledger::Transaction paid = pay(parcel::Commitment(sealed), sealed.size());
  auto ok = VerifyDelivery(*chain, paid.ID(), sealed);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, paid);

  // A second parcel of the same length, paid for separately.
  const base::Bytes twin = sealBy('b', 'c', genesis);
  // With equal lengths the size cannot be what rejects the twin; only its commitment is left to
  // tell it apart.
  ASSERT_EQ(twin.size(), sealed.size());
  base::Bytes longer = sealed;
  longer.push_back(' ');
  const base::Bytes shorter(sealed.begin(), sealed.end() - 1);
  // The transfer is applied to the chain, so its ID is found there and the refusal has to come
  // from what kind of transaction it is. Its nonce is read after the first payment was applied.
  auto transfer = *ledger::NewTransfer(&W('b'), Addr('c'), 1, chain->Nonce(Addr('b')) + 1, cfg);
  apply({transfer});
  // Paid under the right commitment but with a length off by one.
  const ledger::Transaction off_by_one = pay(parcel::Commitment(sealed), sealed.size() + 1);

  struct Case {
    const char* what;
    std::string id;
    base::Bytes parcel;
  };
  // The unknown ID is well formed, 64 times 'e', so it gets past the form check and fails in the
  // lookup. The uppercase one names a real payment but is not in canonical form.
  const Case cases[] = {
      {"one byte longer", paid.ID(), longer},
      {"one byte shorter", paid.ID(), shorter},
      {"another parcel of the same length", paid.ID(), twin},
      {"delivery bytes off by one", off_by_one.ID(), sealed},
      {"a transfer", transfer.ID(), sealed},
      {"an unknown transaction", std::string(64, 'e'), sealed},
      {"an uppercase ID",
       [&] {
         std::string up = paid.ID();
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(),
       sealed},
  };
  // All seven cases give the same sentinel, so a caller learns that payment and parcel do not
  // match but not in which respect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = VerifyDelivery(*chain, c.id, c.parcel);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrPaymentMismatch)) << got.error().Message();
  }
}

// Commitment and length are right in both rows, which leaves the parties as the reason to refuse.
// The payer is b and the payee c: the first row has d as the sealer, the second has a as the
// recipient.
TEST_F(Delivery, PartiesMustBeThePayerAndThePayee) {
  struct Case {
    const char* what;
    char sender;
    char recipient;
  };
  const Case cases[] = {
      {"sealed by another wallet than the payer", 'd', 'c'},
      {"sealed for another wallet than the payee", 'b', 'a'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Bytes sealed = sealBy(c.sender, c.recipient, genesis);
    const ledger::Transaction paid = pay(parcel::Commitment(sealed), sealed.size());
    auto got = VerifyDelivery(*chain, paid.ID(), sealed);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrPaymentParties)) << got.error().Message();
  }

  // A paid parcel of another network fails as the parser says.
  std::string other = genesis;
  // Replaces the first character with one that surely differs and is still a lowercase hex digit:
  // 'a' becomes 'b', anything else becomes 'a'.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const base::Bytes foreign = sealBy('b', 'c', other);
  const ledger::Transaction paid = pay(parcel::Commitment(foreign), foreign.size());
  auto got = VerifyDelivery(*chain, paid.ID(), foreign);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(parcel::ErrInvalidHeader)) << got.error().Message();
}

// Gives each test an empty root folder of its own and one canonical identifier, and removes the
// whole tree afterwards.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ekv-parcel-ids-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in the buffer it is given, so tmpl must
    // be writable and root is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  // With the default empty content this makes a marker. The stream is a temporary, closed at the
  // end of the statement, so the file is complete before the next check reads it.
  void put(const fs::path& p, std::string_view content = {}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  fs::path root;
  std::string id = std::string(63, 'a') + "1";
};

// The steps build on each other: the deleted marker written for id stays in place when the recall
// marker is added, which is how both come to exist at once.
TEST_F(Folders, MarkersRefuseAndRemoveTheInboxCopy) {
  const ParcelFolders f(root);
  EXPECT_EQ(f.inboxPath(), root / "parcel-inbox");
  EXPECT_EQ(f.inboxFile(id), root / "parcel-inbox" / (id + ".parcel"));
  EXPECT_EQ(f.deletedInboxMarker(id), root / "parcel-inbox-deleted" / id);
  EXPECT_EQ(f.recallMarker(id), root / "parcel-recalled" / id);

  // No marker: available, and the copy stays.
  put(f.inboxFile(id), "sealed");
  ASSERT_TRUE(f.checkParcelAvailable(id));
  EXPECT_TRUE(fs::exists(f.inboxFile(id)));

  // A deleted marker with a leftover copy: removed by the first check.
  put(f.deletedInboxMarker(id));
  expectFailure(f.checkParcelAvailable(id), ErrParcelDeleted);
  EXPECT_FALSE(fs::exists(f.inboxFile(id)));
  // The copy is gone by now, and the marker alone still gives the same refusal.
  expectFailure(f.checkParcelAvailable(id), ErrParcelDeleted);

  // Both markers: the recall wins.
  put(f.inboxFile(id), "sealed");
  put(f.recallMarker(id), std::string(64, 's'));
  expectFailure(f.checkParcelAvailable(id), ErrParcelRecalled);
  EXPECT_FALSE(fs::exists(f.inboxFile(id)));

  // A marker is inspected itself, not what a link points at.
  const std::string linked = std::string(63, 'b') + "2";
  // The link leads nowhere, so a test that followed it would find nothing and call the parcel
  // available. The marker folder already exists from the earlier put.
  fs::create_symlink(root / "nowhere", f.deletedInboxMarker(linked));
  expectFailure(f.checkParcelAvailable(linked), ErrParcelDeleted);

  // Other parcels are untouched.
  const std::string other = std::string(64, 'c');
  put(f.inboxFile(other), "sealed");
  ASSERT_TRUE(f.checkParcelAvailable(other));
  EXPECT_TRUE(fs::exists(f.inboxFile(other)));
}

TEST_F(Folders, FailuresAreNeverAvailable) {
  const ParcelFolders f(root);
  // A marker folder that cannot hold entries: the failure, not "available".
  put(root / "parcel-recalled");
  // A plain file stands where the marker folder belongs, so looking below it fails with something
  // other than "not found". That must not be read as a missing marker.
  auto st = f.checkParcelAvailable(id);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrParcelRecalled));

  // A copy that cannot be removed keeps the refusal from being given.
  const ParcelFolders g(root / "second");
  put(g.deletedInboxMarker(id));
  // A folder with something in it at the copy's path cannot be removed as a single file, so the
  // check reports the failed removal in place of ErrParcelDeleted.
  fs::create_directories(g.inboxFile(id) / "inside");
  st = g.checkParcelAvailable(id);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrParcelDeleted));
  ASSERT_FALSE(g.removeInboxCopy(id));
  fs::remove_all(g.inboxFile(id));
  EXPECT_TRUE(g.removeInboxCopy(id));  // already gone counts as removed

  // Identifiers that are not canonical never become paths.
  put(root / "parcel-inbox-deleted" / "x");
  // Joined to the deleted folder, the first two names would reach the file just put there. The
  // last has the right length and only one uppercase letter.
  for (const std::string& bad : {std::string("../parcel-inbox-deleted/x"), std::string("x"),
                                 std::string(), std::string("A").append(id.substr(1))}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(f.inboxFile(bad).empty());
    EXPECT_TRUE(f.recallMarker(bad).empty());
    EXPECT_TRUE(f.deletedInboxMarker(bad).empty());
    // The recalled folder of f is still a plain file here, so getting ErrInvalidParcelID shows
    // that the identifier is judged before any folder is looked at.
    expectFailure(f.checkParcelAvailable(bad), ErrInvalidParcelID);
    expectFailure(f.removeInboxCopy(bad), ErrInvalidParcelID);
  }

  // Without a ledger folder there is no inbox and no marker.
  const ParcelFolders none;
  EXPECT_TRUE(none.inboxPath().empty());
  EXPECT_TRUE(none.recallMarker(id).empty());
  // Both calls succeed because there is no path to examine. Availability alone therefore does not
  // mean that an inbox exists; the store functions test inboxPath() for that.
  EXPECT_TRUE(none.checkParcelAvailable(id));
  EXPECT_TRUE(none.removeInboxCopy(id));
}

}  // namespace
}  // namespace ekv::chainnet
