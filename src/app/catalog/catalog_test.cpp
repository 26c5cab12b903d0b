/*
 * Tests the catalog from its bytes up to the service that writes it: the sealed plaintext against
 * golden files, each refusal of the decoder, the flags of each lifecycle step, then storing,
 * backup, import and lease revision. Small helpers seal either raw text or a map of records, so a
 * fault can be planted behind a valid seal. The service tests run on Svc, whose file system can be
 * told to fail at a chosen call, and they compare the map in memory with the file read back from
 * disk. The recurring rule is that a refused or failed change leaves both as they were.
 */
#include "app/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <random>

#include "app/catalog/testing.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "rewards/testing.hpp"
#include "support/golden_lines.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using localfs::testing::FaultFs;
using rewards::testing::Hex64;
using rewards::testing::Peer;
using testing::MakeRecord;
using testing::RecordShape;

const wallet::Wallet& owner() { return ledger::testing::W('a'); }
ledger::Config network() { return ledger::testing::Devnet(); }
ledger::Config otherNetwork() {
  ledger::Config c = network();
  c.ChainID = "ekv-dev-another";
  return c;
}

std::string golden(std::string_view name) {
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/app/catalog/golden") /
                             name);
}

// Opens a sealed catalog without decoding it, so tests can compare or edit the exact text. A
// failure to open is recorded as a test failure and gives an empty string, which lets the caller
// run on.
std::string plaintext(base::ByteView sealed, const wallet::Wallet& w = owner()) {
  const crypto::SecretBytes seed = w.Seed();
  base::Result<base::Bytes> plain = localfs::Open(seed.view(), sealed, "catalog");
  EXPECT_TRUE(plain) << plain.error().Message();
  return plain ? base::ToString(*plain) : "";
}

// Seals any text under the catalog's purpose, bypassing encodeCatalog, so that malformed JSON or a
// wrong version reaches the decoder instead of failing at authentication.
base::Bytes sealText(std::string_view text, const wallet::Wallet& w = owner()) {
  const crypto::SecretBytes seed = w.Seed();
  return localfs::Seal(seed.view(), base::AsBytes(text), "catalog").value();
}

base::Bytes sealFiles(const FileMap& files, const wallet::Wallet& w = owner()) {
  base::Result<base::Bytes> sealed = encodeCatalog(files, w);
  EXPECT_TRUE(sealed) << sealed.error().Message();
  return sealed ? *sealed : base::Bytes{};
}

FileMap mapOf(std::vector<FileRecord> records) {
  FileMap out;
  for (FileRecord& r : records) {
    // The ID is copied before the record is moved, since moving r would also take the string that
    // serves as the key. Keys made here match their records, so a test of a mismatched key has to
    // insert it by hand.
    std::string id = r.ID;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

// A record that only the in-memory map holds: nothing decodes it.
FileRecord bare(int n) {
  FileRecord r;
  r.ID = Hex64(n).substr(0, 32);
  r.Status = "bare";
  return r;
}

// --- the file's bytes ---

ledger::Transaction goldenPayment(uint64_t nonce) {
  // Apart from the nonce every field is fixed, so the pending and the receipt payment of one
  // golden record differ and a swap of the two would show in the text.
  ledger::Transaction t;
  t.Version = 1;
  t.ChainID = "ekv-dev-golden";
  t.GenesisID = Hex64(8);
  t.Kind = "storage";
  t.PublicKey = base::Bytes(32, 2);
  t.Amount = 125'000'000;
  t.Nonce = nonce;
  t.ContractID = Hex64(7);
  t.StorageTerm = 1;
  t.StorageBytes = 100;
  t.Signature = base::Bytes(64, 3);
  return t;
}

rewards::Assignment goldenAssignment(int piece, int host,
                                     std::optional<std::vector<std::string>> addresses) {
  // The second hash is offset by 100 to keep it apart from the piece's own: piece 1 gives Hex64(1)
  // and Hex64(101). The addresses are passed as an optional because a missing list and an empty
  // list are different values.
  return {Hex64(piece),
          Hex64(piece + 100),
          116,
          base::Sprintf("peer-%d", host),
          base::Sprintf("ekv1host%d", host),
          std::move(addresses)};
}

rewards::Lease goldenLease(bool full) {
  rewards::Lease l;
  l.Version = 6;
  l.ID = Hex64(7);
  l.ChainID = "ekv-dev-golden";
  l.GenesisID = Hex64(8);
  for (uint8_t i = 1; i <= 32; ++i) l.OwnerPublicKey.push_back(i);
  l.LogicalBytes = 100;
  l.StartSlot = 1;
  l.EndSlot = 721;
  l.Signature = base::Bytes(64, 0xab);
  l.Assignments = {goldenAssignment(1, 1, std::nullopt)};
  // The full lease sets the fields the short one leaves at their defaults. Revision takes the
  // largest unsigned value, which a signed 64-bit integer could not hold, and the empty address
  // list replaces the missing one, so the two leases cover both forms.
  if (full) {
    l.RecoveryHosts = 3;
    l.Revision = UINT64_MAX;
    l.UntilDeleted = true;
    l.AutoRepair = true;
    l.SpreadRoute = "relay";
    l.StandbyPeers = {"peer-9"};
    l.Assignments[0].Addresses = std::vector<std::string>{};
  }
  return l;
}

// The records of catalog_json.py.
FileMap goldenFiles() {
  // This record sets every field at once, in combinations no lifecycle state has, such as a
  // deletion beside a manifest. That works because encodeCatalog writes records without checking
  // them; the map is for comparing text and is not meant to decode.
  FileRecord full;
  full.GrantAt = -1'700'000'000'123;
  full.FileMode = "auto-direct";
  full.ReservedUpload = true;
  full.KeepEncrypted = true;
  full.SavedNanos = INT64_MAX;
  full.DirectFiles = true;
  full.Puzzle = true;
  full.ReceiptMasks = {1, 0, 255};
  full.RepairTarget = goldenAssignment(3, 4, std::nullopt);
  full.Deletion = FileDeletion{.Revoked = false,
                               .Unavailable = true,
                               .Unattributed = kMaxUnattributed,
                               .Remaining = {{"peer-2", Hex64(2)}}};
  full.ID = "0123456789abcdef0123456789abcdef";
  // The name gathers characters on which JSON encoders differ: angle brackets, ampersand, quote,
  // backslash, newline, the separators U+2028 and U+2029, and a non-ASCII letter.
  full.Name = "a<b>&c\"d\\e\nf\u2028g\u2029h \u00e9";
  full.Size = 100;
  full.Price = "1.25000000";
  full.Created = "2026-12-19T14:00:00.123Z";
  full.Status = std::string(kStatusRegistered);
  full.Manifest =
      base::Bytes(base::AsBytes("sealed manifest").begin(), base::AsBytes("sealed manifest").end());
  full.Placements = {{Hex64(1), 1, {{"peer-1", {"/ip4/127.0.0.1/tcp/4001/p2p/peer-1"}}}}};
  full.Lease = goldenLease(true);
  full.PaymentID = Hex64(9);
  full.RevisionPending = true;
  full.PlacementsDirty = true;
  full.NeedsQuote = true;
  full.QueuedUpload = true;
  full.PaymentNonce = UINT64_MAX;
  full.PendingUpload = goldenPayment(4);
  full.ReceiptPayment = goldenPayment(5);
  full.ReceiptsAt = 1'766'152'800'123;
  full.UploadedShards = 1;
  full.Bootstrap = true;

  // The counterpart with nearly all fields at their defaults. It shows which keys are left out
  // when empty and which, such as name and placements, are still written. Its ID of zeros sorts
  // before the full record's, so it comes first in the map.
  FileRecord empty;
  empty.ID = std::string(32, '0');
  empty.Lease = goldenLease(false);
  return mapOf({full, empty});
}

TEST(CatalogFile, PlaintextIsTheIndependentEncoders) {
  EXPECT_EQ(plaintext(sealFiles(goldenFiles())), golden("catalog.json"));
  EXPECT_EQ(plaintext(sealFiles({})), golden("empty.json"));
}

TEST(CatalogFile, SealedForTheWalletUnderItsPurpose) {
  const FileRecord r = MakeRecord(owner(), network());
  const base::Bytes sealed = sealFiles(mapOf({r}));
  // Freshly sealed each time: the same catalog never gives the same bytes.
  EXPECT_NE(sealed, sealFiles(mapOf({r})));
  // The same seed with a different purpose must not open the bytes, so one sealed file cannot
  // stand in for another of the same wallet.
  const crypto::SecretBytes seed = owner().Seed();
  EXPECT_FALSE(localfs::Open(seed.view(), sealed, "wallet-payments"));

  base::Result<FileMap> back = decodeCatalog(sealed, owner());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, mapOf({r}));

  // A different wallet fails at authentication, before there is any JSON to look at, which is why
  // the error is the sealing layer's and not a catalog error.
  base::Result<FileMap> stranger = decodeCatalog(sealed, ledger::testing::W('b'));
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(localfs::ErrSealedAuth)) << stranger.error().Message();

  base::Result<FileMap> none = decodeCatalog(sealFiles({}), owner());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CatalogFile, TooLargeATextIsRefusedBeforeSealing) {
  FileRecord r = bare(1);
  // The name alone is as long as the whole text may be, 67,108,736 characters, so the keys and
  // braces around it push the text over the limit.
  r.Name.assign(kMaxCatalogJSON, 'x');
  base::Result<base::Bytes> sealed = encodeCatalog(mapOf({r}), owner());
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().Is(ErrCatalogTooLarge));
}

// --- decoding ---

TEST(DecodeCatalog, VersionAndCount) {
  const FileRecord r = MakeRecord(owner(), network());
  const std::string good = plaintext(sealFiles(mapOf({r})));
  // Replaces the first occurrence of a piece of the good text. The piece must be present: find
  // would otherwise return npos and replace would throw out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string many = "{\"version\":2,\"files\":{";
  // The inclusive bound gives 501 entries, one over the limit, each under its own 32-digit key.
  // The empty records are invalid too, so getting ErrCatalogVersion shows that the count is
  // checked ahead of the records.
  for (int i = 0; i <= static_cast<int>(kMaxCatalogFiles); ++i) {
    many += base::Sprintf("%s\"%032x\":{}", i ? "," : "", i);
  }
  many += "}}";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as written", good, true},
      {"unknown keys are ignored", with("{\"version\":2", "{\"later\":[1],\"version\":2"), true},
      {"version 3", with("{\"version\":2", "{\"version\":3"), false},
      {"no version", with("{\"version\":2,", "{"), false},
      {"501 records", many, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<FileMap> got = decodeCatalog(sealText(c.text), owner());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, mapOf({r}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrCatalogVersion)) << got.error().Message();
    }
  }
  // Text that breaks off early is reported as a syntax error, separate from a version error,
  // because parsing has to succeed before a version can be read.
  base::Result<FileMap> broken = decodeCatalog(sealText("{\"version\":2,"), owner());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(json::ErrSyntax)) << broken.error().Message();
}

// One fixture per check: a catalog of a confirmed plain file, a confirmed
// puzzle of three pieces and a revoked deletion, each broken in one way.
TEST(DecodeCatalog, EachCheckRefusesItsFault) {
  const FileRecord plain = MakeRecord(owner(), network());
  const FileRecord puzzle =
      MakeRecord(owner(), network(), {.name = "puzzle.bin", .pieces = 3, .first_host = 4});
  const FileRecord gone = testing::DeletionOf(MakeRecord(owner(), network(), {.name = "gone"}));
  const std::string p = plain.ID, z = puzzle.ID, d = gone.ID;
  // A changed lease has to be signed again, or the signature check would refuse it before the
  // check under test. The ASSERT inside leaves just this lambda, not the test that calls it.
  auto resign = [](FileRecord& r, const wallet::Wallet& w, const ledger::Config& cfg) {
    base::Status st = r.Lease.Sign(cfg, &w);
    ASSERT_TRUE(st) << st.error().Message();
  };
  // Moves a confirmed record to the reserved state of the table at FileRecord: queued and reserved
  // set, no payment ID and nonce 0. The cases below start from this valid state and break one part
  // of it.
  auto reserved = [](FileRecord& r) {
    r.QueuedUpload = r.ReservedUpload = true;
    r.PaymentID.clear();
    r.PaymentNonce = 0;
  };

  const struct {
    const char* name;
    std::function<void(FileMap&)> change;
    const base::Sentinel* want;  // null: decodes
  } cases[] = {
      {"as made", [](FileMap&) {}, nullptr},
      {"upper-case key",
       [&](FileMap& f) {
         // A map key cannot be changed in place, so the entry is taken out and put back. Key and
         // record ID are changed alike, which leaves the letter case as the single fault.
         FileRecord r = f.extract(p).mapped();
         for (char& c : r.ID) c = static_cast<char>(std::toupper(c));
         f.emplace(r.ID, r);
       },
       &ErrCatalogIdentity},
      {"key differs from the record's ID",
       [&](FileMap& f) { f.emplace(std::string(32, 'e'), f.at(p)); }, &ErrCatalogIdentity},
      {"deletion not revoked with targets", [&](FileMap& f) { f.at(d).Deletion->Revoked = false; },
       &ErrDeletionRecord},
      {"deletion keeping its manifest", [&](FileMap& f) { f.at(d).Manifest = f.at(p).Manifest; },
       &ErrDeletionRecord},
      {"deletion target of a short hash",
       [&](FileMap& f) { f.at(d).Deletion->Remaining[0].Hash = "abc"; }, &ErrDeletionRecord},
      {"deletion of too many unattributed claims",
       [&](FileMap& f) { f.at(d).Deletion->Unattributed = kMaxUnattributed + 1; },
       &ErrDeletionRecord},
      {"deletion of another owner's lease",
       [&](FileMap& f) { resign(f.at(d), ledger::testing::W('b'), network()); },
       &ErrDeletionRecord},
      {"name not the manifest's", [&](FileMap& f) { f.at(p).Name = "other.txt"; },
       &ErrCatalogManifest},
      {"size not the manifest's", [&](FileMap& f) { f.at(p).Size += 1; }, &ErrCatalogManifest},
      {"a placement more than pieces",
       [&](FileMap& f) { f.at(p).Placements.push_back(f.at(p).Placements[0]); },
       &ErrCatalogManifest},
      {"unknown route", [&](FileMap& f) { f.at(p).FileMode = "ftp"; }, &ErrFileRoute},
      {"direct route without its marker", [&](FileMap& f) { f.at(z).FileMode = "direct"; },
       &ErrFileRoute},
      {"direct marker on another route",
       [&](FileMap& f) {
         f.at(z).FileMode = "relay";
         f.at(z).DirectFiles = true;
       },
       &ErrFileRoute},
      {"kept encrypted without puzzle", [&](FileMap& f) { f.at(p).KeepEncrypted = true; },
       &ErrPlacementRoute},
      {"puzzle flag on a plain manifest", [&](FileMap& f) { f.at(p).Puzzle = true; },
       &ErrPlacementRoute},
      {"puzzle manifest without the flag", [&](FileMap& f) { f.at(z).Puzzle = false; },
       &ErrPlacementRoute},
      {"negative sending time", [&](FileMap& f) { f.at(z).SavedNanos = -1; }, &ErrPlacementRoute},
      {"puzzle with a revision pending", [&](FileMap& f) { f.at(z).RevisionPending = true; },
       &ErrPuzzleLease},
      {"puzzle piece on a host the lease does not name",
       [&](FileMap& f) { f.at(z).Placements[1].Replicas[0].PeerID = Peer(20); }, &ErrPuzzleLease},
      {"puzzle lease with delegated repair",
       [&](FileMap& f) {
         // Signed again after the change, so the lease itself verifies and the refusal comes from
         // the rule that a puzzle lease has no delegated repair.
         f.at(z).Lease.AutoRepair = true;
         resign(f.at(z), owner(), network());
       },
       &ErrPuzzleLease},
      {"reserved and paid",
       [&](FileMap& f) {
         reserved(f.at(p));
         f.at(p).PaymentID = Hex64(9);
       },
       &ErrUnsignedReservation},
      {"reserved, not queued",
       [&](FileMap& f) {
         reserved(f.at(p));
         f.at(p).QueuedUpload = false;
       },
       &ErrUnsignedReservation},
      {"reserved with every piece receipted",
       [&](FileMap& f) {
         // The accepted counterpart of the cases below. The one piece has one holder, so a mask of
         // 1 (bit 0) is complete, and one complete mask matches an uploaded count of 1.
         reserved(f.at(p));
         f.at(p).ReceiptMasks = {1};
         f.at(p).UploadedShards = 1;
       },
       nullptr},
      {"receipt masks neither reserved nor paid", [&](FileMap& f) { f.at(p).ReceiptMasks = {1}; },
       &ErrUploadProgress},
      {"uploaded count not the full masks",
       [&](FileMap& f) {
         // The mask is complete for a single holder, but UploadedShards is still 0 where the masks
         // give 1.
         reserved(f.at(p));
         f.at(p).ReceiptMasks = {1};
       },
       &ErrUploadProgress},
      {"receipt bit beyond the holders",
       [&](FileMap& f) {
         // A mask of 3 sets bits 0 and 1. With a single holder bit 1 belongs to nobody, so the
         // mask is refused whatever the count says.
         reserved(f.at(p));
         f.at(p).ReceiptMasks = {3};
       },
       &ErrUploadProgress},
      {"uploaded count without an upload", [&](FileMap& f) { f.at(p).UploadedShards = 1; },
       &ErrUploadProgress},
      {"lease of another owner",
       [&](FileMap& f) { resign(f.at(p), ledger::testing::W('b'), network()); }, &ErrLeaseOwner},
      {"lease of another size",
       [&](FileMap& f) {
         // The lease total and its assignment grow by one byte together, so the lease stays in
         // step with itself and differs from the record's Size alone.
         f.at(p).Lease.LogicalBytes += 1;
         f.at(p).Lease.Assignments[0].Size += 1;
         resign(f.at(p), owner(), network());
       },
       &ErrLeaseOwner},
      {"copies 2 with three replicas",
       [&](FileMap& f) {
         // Three holders under a copy count of 2: each number is within the limit of four, and the
         // disagreement between them is the fault.
         Placement& pl = f.at(p).Placements[0];
         pl.Copies = 2;
         pl.Replicas = {{Peer(1), {}}, {Peer(2), {}}, {Peer(3), {}}};
       },
       &ErrCatalogPlacement},
      {"five copies",
       [&](FileMap& f) {
         Placement& pl = f.at(p).Placements[0];
         pl.Copies = 5;
         pl.Replicas.assign(5, pl.Replicas[0]);
       },
       &ErrCatalogPlacement},
      {"placement of another piece", [&](FileMap& f) { f.at(p).Placements[0].Hash = Hex64(3); },
       &ErrCatalogPlacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new map, so one change cannot leak into the next. The broken map can
    // still be sealed because encodeCatalog does not check records, which leaves the refusal to
    // decodeCatalog.
    FileMap files = mapOf({plain, puzzle, gone});
    c.change(files);
    base::Result<FileMap> got = decodeCatalog(sealFiles(files), owner());
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, files);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    }
  }
}

TEST(DecodeCatalog, FailuresOfTheManifestAndTheLeaseComeUnchanged) {
  FileRecord r = MakeRecord(owner(), network());
  FileRecord stranger = MakeRecord(ledger::testing::W('b'), network());
  {
    SCOPED_TRACE("manifest sealed by another wallet");
    FileRecord x = r;
    x.Manifest = stranger.Manifest;
    base::Result<FileMap> got = decodeCatalog(sealFiles(mapOf({x})), owner());
    ASSERT_FALSE(got);
    const crypto::SecretBytes seed = owner().Seed();
    // Comparing with the message of a direct OpenManifest call shows that decodeCatalog passes the
    // cause on without wrapping or replacing it.
    EXPECT_EQ(got.error().Message(),
              filecrypto::OpenManifest(seed.view(), stranger.Manifest).error().Message());
  }
  {
    SCOPED_TRACE("lease signature broken");
    FileRecord x = r;
    // Flipping one bit keeps the signature at its full length, so it is the verification that
    // fails and not a length check.
    x.Lease.Signature[0] ^= 1;
    base::Result<FileMap> got = decodeCatalog(sealFiles(mapOf({x})), owner());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(rewards::ErrLeaseSignature)) << got.error().Message();
  }
}

TEST(LoadCatalog, NoFileIsAnEmptyCatalog) {
  localfs::testing::TempDir dir("ekv-catalog");
  auto os = localfs::OsFileSystem();
  base::Result<FileMap> none = loadCatalog(dir.Path("catalog.enc"), owner(), *os);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // A folder now stands where the file should be. Reading it must fail, because an empty catalog
  // is the answer to a missing file alone; treating other read errors the same way would hide
  // stored records.
  ASSERT_TRUE(localfs::PrivateDir(dir.Path("catalog.enc")));
  base::Result<FileMap> folder = loadCatalog(dir.Path("catalog.enc"), owner(), *os);
  EXPECT_FALSE(folder);
}

TEST(RecordLifecycle, EachStepStoresItsFlagsAndStatus) {
  FileRecord r = bare(1);
  r.PaymentID.clear();
  r.PaymentNonce = 0;
  markQueued(r);
  EXPECT_TRUE(r.QueuedUpload);
  EXPECT_EQ(r.Status, "Upload pending · encrypted locally, queued for approval");
  markReserving(r);
  // Set by hand so that the reset to 0 in markPaid can be seen further down. The receipt mask and
  // the uploaded count set later serve the same end for markRegistered.
  r.GrantAt = 5;
  EXPECT_TRUE(r.ReservedUpload);
  EXPECT_EQ(r.Status, "Upload pending · requesting storage reservation");
  markReceipted(r, 100);
  // The second call has a later time, yet ReceiptsAt stays at 100, as the first complete set of
  // receipts is the one that counts.
  markReceipted(r, 200);
  EXPECT_EQ(r.ReceiptsAt, 100);
  EXPECT_EQ(r.Status, "Upload pending · saved on hosts, verifying storage");
  r.ReceiptMasks = {1};
  r.UploadedShards = 1;

  ledger::Transaction pay = goldenPayment(7);
  markPaid(r, pay);
  EXPECT_FALSE(r.QueuedUpload || r.ReservedUpload);
  EXPECT_EQ(r.GrantAt, 0);
  EXPECT_EQ(r.PendingUpload, pay);
  EXPECT_EQ(r.PaymentID, pay.ID());
  EXPECT_EQ(r.PaymentNonce, 7u);
  EXPECT_EQ(r.Status, "Upload pending · encrypted staging saved");

  // Copied while still paid, so both outcomes of markRegistered start from the same state:
  // unconfirmed moves the payment to ReceiptPayment, confirmed drops it because the ledger already
  // holds it.
  FileRecord confirmed_at_once = r;
  markRegistered(r, false);
  EXPECT_FALSE(r.PendingUpload);
  EXPECT_EQ(r.ReceiptPayment, pay);
  EXPECT_TRUE(r.ReceiptMasks.empty());
  EXPECT_EQ(r.UploadedShards, 0);
  EXPECT_EQ(r.Status, "Stored · awaiting block confirmation");
  markRegistered(confirmed_at_once, true);
  EXPECT_FALSE(confirmed_at_once.PendingUpload || confirmed_at_once.ReceiptPayment);

  // Copied before markConfirmed clears the receipt payment, so the conflict path starts with one
  // to drop. It keeps PaymentID, which still names the payment to look up.
  FileRecord conflict = r;
  markConfirmed(r);
  EXPECT_FALSE(r.ReceiptPayment);
  EXPECT_EQ(r.Status, "Stored · awaiting block confirmation");

  markPaymentConflict(conflict);
  EXPECT_TRUE(conflict.NeedsQuote);
  EXPECT_FALSE(conflict.ReceiptPayment);
  EXPECT_EQ(conflict.PaymentID, pay.ID());
  EXPECT_EQ(conflict.Status, "Payment conflict · review the wallet before uploading again");

  FileRecord repriced = bare(2);
  markQueued(repriced);
  markReserving(repriced);
  repriced.ReceiptMasks = {1};
  repriced.UploadedShards = 1;
  markPriceChanged(repriced);
  // A price change stops the upload but leaves the queue and reservation flags as they were.
  // Receipt progress is cleared, since those receipts belong to the earlier attempt.
  EXPECT_TRUE(repriced.NeedsQuote && repriced.QueuedUpload && repriced.ReservedUpload);
  EXPECT_TRUE(repriced.ReceiptMasks.empty());
  EXPECT_EQ(repriced.UploadedShards, 0);
  EXPECT_EQ(repriced.Status, "Storage price changed · select file for a new quote");
}

TEST(RecordLifecycle, UploadModeOfEachStoredRoute) {
  // DirectFiles outweighs the stored mode: relay with the marker gives tor, relay without it gives
  // relay. A mode of direct gives tor with or without the marker, and auto-direct is reduced to
  // auto.
  const struct {
    std::string mode;
    bool direct;
    const char* want;
  } cases[] = {{"", false, "tor"},        {"tor", false, "tor"},   {"direct", true, "tor"},
               {"direct", false, "tor"},  {"auto", false, "auto"}, {"auto-direct", false, "auto"},
               {"relay", false, "relay"}, {"relay", true, "tor"}};
  for (const auto& c : cases) {
    FileRecord r;
    r.FileMode = c.mode;
    r.DirectFiles = c.direct;
    EXPECT_EQ(r.uploadMode(), c.want) << c.mode << " " << c.direct;
  }
}

// --- the service's writes ---

// A service directory under the fault file system with the wallet and the
// network in place and, when asked, a node on loopback (so it runs).
struct Svc {
  // Members are destroyed in reverse order, so the declaration order matters: the service goes
  // before the threads and the file system it points to, and the temporary folder goes last.
  localfs::testing::TempDir dir{"ekv-catalog"};
  FaultFs fs;
  std::unique_ptr<base::IoThreads> io;
  std::unique_ptr<Service> svc;
  std::shared_ptr<p2p::Node> node;

  explicit Svc(bool running, const wallet::Wallet& w = owner(),
               const ledger::Config& cfg = network()) {
    ServiceOptions o;
    o.fs = &fs;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    std::lock_guard lk(svc->mu_);
    svc->cfg_.network.ledger = cfg;
    // This shared pointer has no owner behind it and merely refers to the caller's wallet. The
    // wallet must therefore outlive the service, and releasing the pointer deletes nothing.
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &w);
    if (!running) return;
    io = std::make_unique<base::IoThreads>();
    auto made = support::RunOn(
        *io, p2p::Node::New({}, p2p::testing::loopback(cfg.ChainID, ledger::GenesisID(cfg))));
    if (!made) {
      // An ASSERT returns from its function and cannot be used in a constructor, so the failure is
      // recorded and the node left unset. The destructor checks for that.
      ADD_FAILURE() << made.error().Message();
      return;
    }
    node = *made;
    svc->node_ = node;
  }
  ~Svc() {
    if (!node) return;
    {
      // The service lets go of the node under mu_, and the lock is released before Close is waited
      // for. The fixture's own pointer keeps the node alive until then.
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
    }
    (void)support::RunOn(*io, node->Close());
  }
  // Returns a copy made under the lock, so a test can compare it later without holding mu_ and
  // without seeing later changes.
  FileMap memory() {
    std::lock_guard lk(svc->mu_);
    return filesLocked(*svc);
  }
  base::Result<FileMap> disk(const wallet::Wallet& w = owner()) {
    // Reads through the real file system instead of the faulty one. A planned failure cannot hit
    // this read, and the read does not add to the call count.
    auto os = localfs::OsFileSystem();
    return loadCatalog(dir.Path("catalog.enc"), w, *os);
  }
  std::string path(std::string_view name) { return dir.Path(name); }
};

TEST(StoreRecord, AFailedSaveKeepsTheEarlierRecordInMemoryAndOnDisk) {
  Svc s(false);
  const FileRecord r = MakeRecord(owner(), network());
  ASSERT_TRUE(storeRecord(*s.svc, r));
  FileRecord changed = r;
  changed.Status = std::string(kStatusPaid);
  const FileRecord fresh = MakeRecord(owner(), network(), {.name = "fresh"});

  for (const FileRecord* next : {const_cast<const FileRecord*>(&changed), &fresh}) {
    SCOPED_TRACE(next->Name);
    const FileMap before = s.memory();
    FileMap after = before;
    after[next->ID] = *next;
    // Each change of the save fails in turn.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      const int calls = s.fs.Calls();
      s.fs.FailAt(calls + n, false);
      const base::Status st = storeRecord(*s.svc, *next);
      // Disarmed straight after the store, so that a fault not yet reached cannot hit the
      // restoring writes below.
      s.fs.FailAt(0, false);
      const bool injected = s.fs.Calls() - calls >= n;
      base::Result<FileMap> disk = s.disk();
      ASSERT_TRUE(disk) << disk.error().Message();
      if (st) {
        EXPECT_EQ(s.memory(), after);
        EXPECT_EQ(*disk, after);
      } else {
        EXPECT_TRUE(st.error().Is(localfs::testing::ErrInjected)) << st.error().Message();
        EXPECT_EQ(s.memory(), before);
        // Only a flush of the folder after the rename leaves the new file in
        // place unacknowledged.
        const std::vector<localfs::testing::Op> ops = s.fs.Ops();
        auto failed =
            std::find_if(ops.rbegin(), ops.rend(), [](const auto& o) { return o.failed; });
        ASSERT_NE(failed, ops.rend());
        if (failed->kind == localfs::testing::Op::kSyncDir) {
          EXPECT_TRUE(*disk == before || *disk == after);
        } else {
          EXPECT_EQ(*disk, before);
        }
      }
      if (!injected) break;
      // Puts back the state that the next n starts from. A changed record is overwritten by its
      // earlier version; a new one has no earlier version, so it is erased from the map and the
      // catalog saved directly.
      ASSERT_TRUE(storeRecord(*s.svc, before.at(r.ID)));
      if (!before.contains(next->ID)) {
        std::lock_guard lk(s.svc->mu_);
        s.svc->files_->Files.erase(next->ID);
        ASSERT_TRUE(saveCatalogLocked(*s.svc));
      }
    }
  }
}

TEST(StoreRecord, APowerCutDuringASaveLeavesTheOldOrTheNewCatalog) {
  const FileRecord r = MakeRecord(owner(), network());
  const FileRecord next = MakeRecord(owner(), network(), {.name = "next"});
  const FileMap old_files = mapOf({r}), new_files = mapOf({r, next});
  // Runs the whole series twice: once with the writes still pending at the power cut all lost,
  // once with them all kept. A correct save has to survive both.
  for (bool keep : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at %d", keep, n));
      Svc s(false);
      ASSERT_TRUE(storeRecord(*s.svc, r));
      s.fs.FailAt(s.fs.Calls() + n, true);
      const bool acked = storeRecord(*s.svc, next).has_value();
      const bool crashed = s.fs.Fired();
      // The power is cut even when the planned crash was not reached. With pending writes dropped,
      // that last round shows that a store reported as done had already been flushed.
      s.fs.PowerCut([&](size_t, const localfs::testing::Pending&) { return keep; });
      base::Result<FileMap> disk = s.disk();
      ASSERT_TRUE(disk) << disk.error().Message();
      if (acked && !crashed) {
        EXPECT_EQ(*disk, new_files) << "an acknowledged record was lost";
      } else {
        EXPECT_TRUE(*disk == old_files || *disk == new_files);
      }
      if (!crashed) break;
    }
  }
}

TEST(StoreRecord, KilledDuringSavesNeverLosesAnAcknowledgedStore) {
  Svc s(false);
  FileRecord r = MakeRecord(owner(), network());
  std::mt19937_64 rng(56);
  int64_t floor = -1;
  int kills = 0;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    // Each trial continues above the highest number known to be stored. With floor at 41 the next
    // one writes 42 to 1041, so a number read from disk tells which store it came from.
    const int64_t first = floor + 1;
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (int64_t v = first; v < first + 1000; ++v) {
            r.Status = std::to_string(v);
            // The exit skips destructors, so the temporary folder is not removed and the catalog
            // can still be read afterwards. A failed store shows up as the nonzero exit code
            // checked below.
            if (!storeRecord(*s.svc, r)) ::_exit(1);
            ack(static_cast<uint64_t>(v));
          }
        },
        std::chrono::microseconds(30000), rng);
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    base::Result<FileMap> disk = s.disk();
    ASSERT_TRUE(disk) << "torn catalog: " << disk.error().Message();
    const int64_t acked = k.acked.empty() ? floor : static_cast<int64_t>(k.acked.back());
    int64_t stored = floor;
    if (disk->contains(r.ID)) stored = std::stoll(disk->at(r.ID).Status);
    // The disk may be ahead of the acknowledgements, since a kill can fall between the save and
    // its ack: 42 on disk after an ack of 41 passes, 40 fails.
    EXPECT_GE(stored, acked) << "an acknowledged store was lost";
    floor = std::max(stored, acked);
  }
  // Trials that run to their end prove nothing about kills, so more than 10 of the 30 have to be
  // cut short for the test to count.
  EXPECT_GT(kills, 10);
}

TEST(StoreRecord, The501stRecordIsRefusedAndNothingWritten) {
  Svc s(false);
  {
    std::lock_guard lk(s.svc->mu_);
    // Fills the map directly under mu_, which avoids 500 saves and leaves the catalog exactly at
    // its limit.
    s.svc->files_ = std::make_shared<Catalog>();
    for (int i = 0; i < static_cast<int>(kMaxCatalogFiles); ++i) {
      FileRecord r = bare(i);
      r.ID = base::Sprintf("%032x", i);
      s.svc->files_->Files.emplace(r.ID, r);
    }
  }
  const int calls = s.fs.Calls();
  FileRecord one_more = bare(1);
  one_more.ID = std::string(32, 'f');
  base::Status st = storeRecord(*s.svc, one_more);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCatalogFull)) << st.error().Message();
  // An unchanged call count shows the refusal comes before the file system is touched at all.
  EXPECT_EQ(s.fs.Calls(), calls);
  EXPECT_EQ(s.memory().size(), kMaxCatalogFiles);
  // A full catalog still takes changes of its records.
  FileRecord changed = bare(2);
  // This ID is among the 500 put in above, so the store replaces a record and the count does not
  // grow.
  changed.ID = base::Sprintf("%032x", 7);
  EXPECT_TRUE(storeRecord(*s.svc, changed));
  EXPECT_EQ(s.memory().at(changed.ID).Status, "bare");
}

// --- backup and import ---

base::Status writeBackup(Svc& from, const std::string& path) {
  base::Result<base::Bytes> backup = support::RunOn(*from.io, CatalogBackup(*from.svc, {}));
  if (!backup) return base::Fail(backup.error());
  return localfs::AtomicWrite(path, *backup);
}

TEST(CatalogBackup, AFreshlySealedCopyOfARunningNodesCatalog) {
  Svc s(true);
  const FileRecord r = MakeRecord(owner(), network());
  ASSERT_TRUE(storeRecord(*s.svc, r));
  base::Result<base::Bytes> backup = support::RunOn(*s.io, CatalogBackup(*s.svc, {}));
  ASSERT_TRUE(backup) << backup.error().Message();
  base::Result<FileMap> back = decodeCatalog(*backup, owner());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, mapOf({r}));

  Svc stopped(false);
  // A service that is not running gets no threads from the fixture, yet the coroutine needs some
  // to run on before it can answer ErrNotRunning.
  stopped.io = std::make_unique<base::IoThreads>();
  base::Result<base::Bytes> refused = support::RunOn(*stopped.io, CatalogBackup(*stopped.svc, {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotRunning));
}

TEST(ImportCatalog, MergesNewRecordsKeepsLocalOnesAndSkipsDeletedOnes) {
  Svc s(true);
  const FileRecord local = MakeRecord(owner(), network(), {.name = "local"});
  const FileRecord added = MakeRecord(owner(), network(), {.name = "added"});
  const FileRecord deleted = MakeRecord(owner(), network(), {.name = "deleted"});
  ASSERT_TRUE(storeRecord(*s.svc, local));
  {
    Svc other(true);
    // Same ID as the local record but a different status. After the import the local version must
    // still be there, which shows that a backup does not overwrite what this device holds.
    FileRecord stale = local;
    stale.Status = std::string(kStatusPaid);
    for (const FileRecord& r : {stale, added, deleted}) ASSERT_TRUE(storeRecord(*other.svc, r));
    ASSERT_TRUE(writeBackup(other, s.path("backup.enc")));
  }
  ASSERT_TRUE(localfs::PrivateDir(s.path("deleted-file-ids")));
  // A file named by the ID in deleted-file-ids marks a deletion made on this device. Without that
  // marker the import would bring the deleted record back from the backup.
  ASSERT_TRUE(
      localfs::AtomicWrite(s.path("deleted-file-ids/" + deleted.ID), base::AsBytes("deleted\n")));

  base::Status st = support::RunOn(*s.io, ImportCatalog(*s.svc, {}, s.path("backup.enc")));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(s.memory(), mapOf({local, added}));
  base::Result<FileMap> disk = s.disk();
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_EQ(*disk, mapOf({local, added}));
}

// Each refusal leaves the catalog as it was, in memory and on disk.
TEST(ImportCatalog, RefusalsChangeNothing) {
  const FileRecord local = MakeRecord(owner(), network(), {.name = "local"});
  const FileRecord mine = MakeRecord(owner(), network(), {.name = "mine"});
  const FileRecord strangers = MakeRecord(ledger::testing::W('b'), network(), {.name = "theirs"});
  FileRecord foreign = local;
  // Both network IDs are emptied before signing again, so nothing of this network stays in the
  // lease. The owner is unchanged, so the record still decodes and the network check is what
  // refuses it.
  foreign.Lease.ChainID.clear();
  foreign.Lease.GenesisID.clear();
  base::Status signed_there = foreign.Lease.Sign(otherNetwork(), &owner());
  ASSERT_TRUE(signed_there) << signed_there.error().Message();
  const struct {
    const char* name;
    std::function<void(Svc&)> prepare;
    std::function<bool(const base::Error&)> want;
  } cases[] = {
      {"a backup of another wallet",
       [&](Svc& s) {
         Svc other(true, ledger::testing::W('b'));
         ASSERT_TRUE(storeRecord(*other.svc, strangers));
         ASSERT_TRUE(writeBackup(other, s.path("backup.enc")));
       },
       [](const base::Error& e) { return e.Is(localfs::ErrSealedAuth); }},
      {"a lease of another chain, under an ID held here",
       [&](Svc& s) {
         ASSERT_TRUE(localfs::AtomicWrite(s.path("backup.enc"), sealFiles(mapOf({foreign, mine}))));
       },
       [](const base::Error& e) { return e.Is(ErrCatalogNetwork); }},
      {"an invalid record",
       [&](Svc& s) {
         FileRecord bad = mine;
         bad.FileMode = "ftp";
         ASSERT_TRUE(localfs::AtomicWrite(s.path("backup.enc"), sealFiles(mapOf({bad}))));
       },
       [](const base::Error& e) { return e.Is(ErrFileRoute); }},
      {"a merge of 501 records",
       [&](Svc& s) {
         std::lock_guard lk(s.svc->mu_);
         // The local record is already stored, and i from 1 to 499 brings the map to 500. Of the
         // two records in the backup local is held already, so mine alone makes the 501st.
         for (int i = 1; i < static_cast<int>(kMaxCatalogFiles); ++i) {
           FileRecord r = bare(i);
           r.ID = base::Sprintf("%032x", i);
           s.svc->files_->Files.emplace(r.ID, r);
         }
         ASSERT_TRUE(localfs::AtomicWrite(s.path("backup.enc"), sealFiles(mapOf({mine, local}))));
       },
       [](const base::Error& e) { return e.Is(ErrCatalogFull); }},
      {"no backup", [](Svc&) {}, [](const base::Error& e) { return e.IsNotExist(); }},
      {"a failed save",
       [&](Svc& s) {
         ASSERT_TRUE(localfs::AtomicWrite(s.path("backup.enc"), sealFiles(mapOf({mine}))));
         // Fails the rename that would put the new catalog in place, after the merge is otherwise
         // done. The backup was written through the default file system, so the hook does not
         // affect it.
         s.fs.hook = [](const localfs::testing::Op& op) {
           return op.kind == localfs::testing::Op::kRename ? EIO : 0;
         };
       },
       [](const base::Error& e) { return e.Is(std::errc::io_error); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Svc s(true);
    ASSERT_TRUE(storeRecord(*s.svc, local));
    c.prepare(s);
    const FileMap before = s.memory();
    base::Status st = support::RunOn(*s.io, ImportCatalog(*s.svc, {}, s.path("backup.enc")));
    // The hook is removed before anything else uses this service's file system.
    s.fs.hook = nullptr;
    ASSERT_FALSE(st);
    EXPECT_TRUE(c.want(st.error())) << st.error().Message();
    EXPECT_EQ(s.memory(), before);
    base::Result<FileMap> disk = s.disk();
    ASSERT_TRUE(disk) << disk.error().Message();
    // The expected file holds local alone, even in the case of 501 records, because the 499 others
    // were put into memory and not saved.
    EXPECT_EQ(*disk, mapOf({local}));
  }
}

TEST(ImportCatalog, RefusedAtOnceWhileAnyOperationHoldsOp) {
  Svc s(true);
  const FileRecord mine = MakeRecord(owner(), network(), {.name = "mine"});
  ASSERT_TRUE(localfs::AtomicWrite(s.path("backup.enc"), sealFiles(mapOf({mine}))));
  for (Held::Mode mode : {Held::kShared, Held::kExclusive}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(mode == Held::kShared ? s.svc->op_.TryLockShared() : s.svc->op_.TryLock());
    // Takes over the lock acquired on the line above and gives it up at the end of the round;
    // otherwise the exclusive try of the second round could not succeed.
    Held op(s.svc->op_, mode);
    base::Status st = support::RunOn(*s.io, ImportCatalog(*s.svc, {}, s.path("backup.enc")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "catalog is in use. Wait for active transfers to finish and try restoring again");
    EXPECT_TRUE(s.memory().empty());
  }
  Svc stopped(false);
  stopped.io = std::make_unique<base::IoThreads>();
  base::Status st =
      support::RunOn(*stopped.io, ImportCatalog(*stopped.svc, {}, s.path("backup.enc")));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotRunning));
}

// A revision the chain service refuses leaves the flag set, in the caller's
// record and in the catalog; the refusal is logged only while the node runs.
TEST(SubmitRevision, ARefusedRevisionKeepsTheFlag) {
  // Declared before the service, so it is destroyed after it: the service below uses the chain
  // service of one of these members.
  chainnet::testing::Cluster cl({.members = 2, .engine = true});
  const wallet::Wallet& w = ledger::testing::W('b');
  Svc s(false, w);
  {
    std::lock_guard lk(s.svc->mu_);
    s.svc->rpc_ = cl[1].service;
    // Not the pinned validator.
    s.svc->cfg_.network.authority_peer_id = cl[1].id();
  }
  FileRecord r = MakeRecord(w, network());
  r.RevisionPending = true;
  ASSERT_TRUE(storeRecord(*s.svc, r));
  const size_t lines = s.svc->logLines().size();

  base::CancelSource ended;
  // With the context already cancelled the submission must fail quietly. The line count is
  // compared before the second call, which has a live context and is expected to log.
  ended.Cancel();
  FileRecord mine = r;
  EXPECT_FALSE(cl.loop().Run(submitRevision(*s.svc, ended.Get(), mine)));
  EXPECT_EQ(s.svc->logLines().size(), lines);

  EXPECT_FALSE(cl.loop().Run(submitRevision(*s.svc, {}, mine)));
  EXPECT_TRUE(mine.RevisionPending);
  EXPECT_TRUE(s.memory().at(r.ID).RevisionPending);
  // Read with wallet w, because this catalog was sealed for it and the default owner could not
  // open it.
  base::Result<FileMap> disk = s.disk(w);
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_TRUE(disk->at(r.ID).RevisionPending);
  const std::vector<std::string> logged = s.svc->logLines();
  ASSERT_EQ(logged.size(), lines + 1);
  // Skips the ten characters that precede the message in a log line. What remains is
  // kRevisionPendingPrefix followed by the cause of the refusal.
  EXPECT_EQ(logged.back().substr(10),
            "Repaired lease update pending: peer is not the pinned devnet validator");
}

}  // namespace
}  // namespace ekv::app
