/*
 * Takes paid parcels through an offline mailbox: the sender pays and seals, a host keeps the
 * sealed pieces in its vault beside a custody record, and a relay hands them over once the
 * recipient can be reached. The record file and the leased pieces must agree at each stage, so the
 * tests check both after deposit, refusal, relay, recall and restart. Some tests enter through the
 * sender's service and see what a client sees, while others call the host's mailbox directly to
 * get its exact refusal or to plant a record. Relays run in the background, so their results are
 * polled for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "chainnet/mail/mailbox.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "chainnet/service/parcel_testing.hpp"
#include "localfs/localfs.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using testing::Paid;
using testing::ParcelNet;
using SysTime = std::chrono::system_clock::time_point;
namespace fs = std::filesystem;

// The whole message is compared, not a part of it. A fatal assertion in a helper leaves only the
// helper, so the calling test goes on after a failure here.
void expectFailure(const base::Status& st, std::string_view text) {
  ASSERT_FALSE(st) << "expected " << text;
  EXPECT_EQ(st.error().Message(), text);
}

// The condition is tested before the clock, so one that already holds returns without sleeping,
// and one that came true during the last sleep still counts. The steady clock keeps the limit
// independent of changes to file times or the system clock.
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The 30 seconds start at each call, so a test that waits a minute for a relay still makes its
// next request with a full allowance.
CallContext later() { return CallContext(base::WithTimeout(std::chrono::seconds(30))); }

// Member 0 sends, member 1 hosts the mailbox, member 2 receives; the host
// cannot reach the recipient until a test lets it.
class Mail : public ::testing::Test {
 protected:
  // Eight slots are the baseline for the slot counts below: holding a parcel of one piece leaves
  // seven.
  Mail() : net(3) {
    node(1).EnableMailVault(8);
    node(1).SetUnreachable(id(2), true);
  }
  Service& svc(size_t i) { return *net.cl[i].service; }
  testing::HostNode& node(size_t i) { return *net.cl[i].node; }
  std::string id(size_t i) { return net.cl[i].id(); }
  template <class T>
  T run(base::Task<T> t) {
    return net.cl.loop().Run(std::move(t));
  }
  // The last argument names member 1 as the custodian the payment covers; a host that is not named
  // there refuses the parcel.
  Paid viaHost(std::string text = "held for you", base::Bytes file = {}) {
    return net.paid('a', 2, std::move(text), {}, std::move(file), {id(1)});
  }
  // Goes through the sender's service, which replaces the host's reason for a refusal with a
  // general message of its own. Tests that need the reason itself use accept.
  base::Status deposit(const Paid& p) {
    return run(svc(0).DepositMail(later(), id(1), p.id(), net.contact(2), p.sealed));
  }
  // Asks the host's mailbox directly, without the sender's checks or the network, so the error is
  // the host's own.
  base::Status accept(size_t host, const Paid& p, const parcel::Contact& c) {
    return run(svc(host).mail().acceptCustody(p.id(), p.sealed, c));
  }
  base::Result<custodyRecord> record(const Paid& p) { return svc(1).mail().readCustody(p.id()); }
  // The signature covers the kind of statement, the network's genesis and the parcel id. The
  // default signer is the paying wallet; another letter gives a well-formed signature by someone
  // who did not pay.
  base::Bytes signRecall(const std::string& id, char who = 'a') {
    const auto sig = ledger::testing::W(who).Sign(
        base::AsBytes(parcelStatement(kStatementRecall, svc(0).genesis(), id)));
    return base::Bytes(sig.begin(), sig.end());
  }
  ParcelNet net;
};

TEST_F(Mail, ADepositIsHeldOnceUnderTheMailboxLease) {
  const Paid p = viaHost();
  ASSERT_TRUE(deposit(p));
  auto rec = record(p);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_TRUE(rec->Ready);
  EXPECT_EQ(rec->Contact, net.contact(2));
  ASSERT_EQ(rec->Chunks.size(), 1u);
  // A parcel that fits in one piece has a single hash, which is therefore the hash of the whole
  // sealed parcel.
  EXPECT_EQ(rec->Chunks[0], encoding::HexEncode(crypto::Sha256(p.sealed)));
  EXPECT_EQ(node(1).MailLeases(rec->Chunks[0]), std::set<std::string>{mailLeaseID(p.id())});
  EXPECT_EQ(node(1).FreeStorageSlots(), 7u);

  // A sender may repeat a deposit whose answer was lost. The repeat succeeds, stores no second
  // piece and leaves the record equal to the first one.
  ASSERT_TRUE(deposit(p));
  EXPECT_EQ(node(1).MailPieces(), 1u);
  EXPECT_EQ(*record(p), *rec);

  // Only the paying wallet deposits, and only for the paid recipient.
  const int opened = node(2).opened;
  expectFailure(run(svc(2).DepositMail(later(), id(1), p.id(), net.contact(2), p.sealed)),
                "invalid mailbox parties");
  expectFailure(run(svc(0).DepositMail(later(), id(1), p.id(), net.contact(1), p.sealed)),
                "invalid mailbox parties");
  EXPECT_EQ(node(2).opened, opened);
}

TEST_F(Mail, DepositsTheHostMustRefuse) {
  const Paid held = viaHost("first");
  // Paid and confirmed like the others, but it names member 0 as custodian, so only the choice of
  // host is wrong when member 1 is asked.
  const Paid other_host = net.paid('a', 2, "elsewhere", {}, {}, {id(0)});
  const Paid marked = viaHost("recalled early");
  // Nothing is held for this parcel yet, so the recall leaves a marker and no custody record. The
  // marker alone has to bar the later deposit.
  ASSERT_TRUE(svc(1).mail().cancelIncomingMail(marked.id(), signRecall(marked.id())));
  const Paid recalled = viaHost("recalled later");
  // This one is in custody before its recall, so the refusal has to come from the record rather
  // than from a marker.
  ASSERT_TRUE(accept(1, recalled, net.contact(2)));
  ASSERT_EQ(
      run(svc(1).mail().mailRecall(parcelRecallRequest{recalled.id(), signRecall(recalled.id())}))
          .Accepted,
      "recalled");
  // The payment covers member 0, which leaves the absent vault as the only ground for refusal.
  const Paid no_vault = net.paid('a', 2, "no vault here", {}, {}, {id(0)});
  // Signed last: its nonce is never confirmed.
  const Paid unpaid = [&] {
    // Commitment, size and recipient all match the sealed parcel, so the missing confirmation is
    // the only thing the host can object to.
    Paid u;
    u.sealed = net.seal('a', net.contact(2), parcel::Payload{"unpaid", "", {}}, {id(1)});
    u.tx = net.payment('a', 'c', parcel::Commitment(u.sealed), u.sealed.size());
    return u;
  }();

  const struct {
    const char* name;
    size_t host;
    const Paid* parcel;
    parcel::Contact contact;
    std::string error;
  } cases[] = {
      {"another custodian", 1, &other_host, net.contact(2),
       "this host is not covered by the payment"},
      {"another recipient", 1, &held, net.contact(1), "invalid custody recipient"},
      {"no confirmed payment", 1, &unpaid, net.contact(2),
       "parcel payment is not confirmed or does not match"},
      {"cancellation marker", 1, &marked, net.contact(2), "mail has been recalled"},
      {"recalled record", 1, &recalled, net.contact(2), "mail has been recalled"},
      {"host without vault", 0, &no_vault, net.contact(2), "insufficient shared space"},
  };
  // Each row goes to the host directly, because a deposit through the sender would hide which
  // check refused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(accept(c.host, *c.parcel, c.contact), c.error);
  }
  // A refusal must leave neither a record nor a piece behind. The recalled parcel did store a
  // piece, and the count of zero also shows that its recall released it.
  EXPECT_FALSE(record(held));
  EXPECT_FALSE(record(marked));
  EXPECT_EQ(node(1).MailPieces(), 0u);
}

// The mailbox holds 64 records. With 64 undelivered ones a new parcel is refused; once two are
// finished, the one finished longest ago gives way and the total stays at 64 - 1 + 1 = 64.
TEST_F(Mail, AFullMailboxGivesUpOnlyAFinishedRecord) {
  custodyRecord held;
  held.Contact = net.contact(2);
  // A record that still lists pieces and has no receipt is owed to its recipient, so it may not be
  // dropped to make room.
  held.Chunks = {std::string(64, 'e')};
  held.Ready = true;
  std::vector<std::string> ids;
  // Records are files named by parcel id, so hashing the counter gives 64 distinct names of the
  // right form.
  for (int i = 0; i < 64; ++i) {
    ids.push_back(encoding::HexEncode(crypto::Sha256(base::AsBytes(std::to_string(i)))));
    ASSERT_TRUE(svc(1).mail().writeCustody(ids.back(), held));
  }
  const Paid p = viaHost();
  expectFailure(accept(1, p, net.contact(2)), "offline mailbox is full");

  custodyRecord finished = held;
  // Finished means that the pieces are gone and a receipt is kept.
  finished.Chunks.clear();
  finished.Receipt = base::Bytes(64, 1);
  ASSERT_TRUE(svc(1).mail().writeCustody(ids[5], finished));
  ASSERT_TRUE(svc(1).mail().writeCustody(ids[9], finished));
  // The file time serves as the record's age, so it is set after the write, which would reset it.
  // Two and three hours are well below the one-day limit, so it is the need for room that removes
  // ids[9], not its age.
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(
      localfs::Os().SetModified(svc(1).mail().mailDir() / ids[5], now - std::chrono::hours(2)));
  ASSERT_TRUE(
      localfs::Os().SetModified(svc(1).mail().mailDir() / ids[9], now - std::chrono::hours(3)));
  ASSERT_TRUE(accept(1, p, net.contact(2)));
  EXPECT_TRUE(record(p)->Ready);
  EXPECT_FALSE(fs::exists(svc(1).mail().mailDir() / ids[9]));
  EXPECT_TRUE(fs::exists(svc(1).mail().mailDir() / ids[5]));
  EXPECT_EQ(listFolder(svc(1).mail().mailDir())->size(), 64u);
}

TEST_F(Mail, ALargeParcelNeedsASlotPerPiece) {
  base::Bytes file(3'300'000);
  // The product repeats every 256 bytes; adding i >> 9 shifts the pattern every 512, so byte 0 is
  // 0 and byte 512 is 1.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const Paid p = viaHost("large", file);
  // The slot counts below hold only for a parcel of exactly two pieces, so the test stops here if
  // the sizes ever change.
  ASSERT_GT(p.sealed.size(), kMailPiece);
  ASSERT_LE(p.sealed.size(), 2 * kMailPiece);
  // One slot for two pieces: the parcel is refused as a whole, and no record of a half-kept parcel
  // remains.
  node(1).EnableMailVault(1);
  expectFailure(accept(1, p, net.contact(2)), "insufficient shared space");
  EXPECT_FALSE(record(p));
  node(1).EnableMailVault(2);
  ASSERT_TRUE(accept(1, p, net.contact(2)));
  auto rec = record(p);
  ASSERT_EQ(rec->Chunks.size(), 2u);
  base::Bytes joined;
  // The order of the hashes in the record is what puts the parcel together again, so joining the
  // pieces in that order must give back the sealed bytes.
  for (const auto& h : rec->Chunks) {
    auto piece = run(node(1).ReadMailChunk(h));
    ASSERT_TRUE(piece);
    joined.insert(joined.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(joined, p.sealed);
  EXPECT_EQ(node(1).FreeStorageSlots(), 0u);
}

TEST_F(Mail, RecallsAtTheHost) {
  const Paid p = viaHost();
  ASSERT_TRUE(deposit(p));
  const Paid never = viaHost("never deposited");

  // Anybody but the payer is refused and nothing changes.
  auto refused =
      run(svc(1).mail().mailRecall(parcelRecallRequest{p.id(), signRecall(p.id(), 'b')}));
  // The signature by 'b' is genuine but not the payer's. The held record must stay without a
  // recall, or anyone could have mail withdrawn.
  EXPECT_EQ(refused.Error, "invalid signed recall");
  EXPECT_TRUE(record(p)->Recall.empty());
  EXPECT_EQ(run(svc(1).mail().mailRecall(std::nullopt)).Error, "invalid recall");

  // The second round repeats a recall that has already taken effect: it succeeds again and finds
  // the same signature, no pieces and nothing more to release.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run(svc(0).RecallMailHost(later(), id(1), p.id()))) << i;
    auto rec = record(p);
    EXPECT_EQ(rec->Recall, signRecall(p.id()));
    EXPECT_TRUE(rec->Chunks.empty());
    EXPECT_EQ(node(1).MailPieces(), 0u);
  }
  // Before the parcel arrived: a marker, and the deposit is refused later.
  auto absent =
      run(svc(1).mail().mailRecall(parcelRecallRequest{never.id(), signRecall(never.id())}));
  // The answer tells the payer that nothing was held, yet the recall has been noted, as the
  // refused custody on the next line shows.
  EXPECT_EQ(absent.Accepted, "absent");
  expectFailure(accept(1, never, net.contact(2)), "mail has been recalled");
  expectFailure(deposit(p),
                "recipient did not confirm delivery; retry the same paid parcel after "
                "synchronization");
}

TEST_F(Mail, PendingRecallMarkersAreBounded) {
  // The id is only a means to get a path; the parent is the folder that holds the markers of all
  // parcels.
  const fs::path folder = svc(1).mail().mailCancellation(std::string(64, 'a')).parent_path();
  fs::create_directories(folder);
  const auto now = std::chrono::system_clock::now();
  // Fills the folder to its limit of 128 with markers 2999 seconds old, just under the 3000
  // seconds after which they may be cleared.
  for (int i = 0; i < 128; ++i) {
    const std::string name = encoding::HexEncode(crypto::Sha256(base::AsBytes(std::to_string(i))));
    std::ofstream(folder / name) << "sig";
    ASSERT_TRUE(localfs::Os().SetModified(folder / name, now - std::chrono::seconds(2999)));
  }
  const Paid p = viaHost();
  expectFailure(svc(1).mail().cancelIncomingMail(p.id(), signRecall(p.id())),
                "pending recall limit reached");
  // Through the request handler the same refusal reads differently: the payer learns that the
  // recall was not recorded, not that a limit was met.
  EXPECT_EQ(run(svc(1).mail().mailRecall(parcelRecallRequest{p.id(), signRecall(p.id())})).Error,
            "cannot record recall");
  // Markers past 50 minutes make room; strange names stay.
  const auto markers = *listFolder(folder);
  for (const auto& name : markers)
    ASSERT_TRUE(localfs::Os().SetModified(folder / name, now - std::chrono::seconds(3001)));
  std::ofstream(folder / "stray") << "x";
  ASSERT_TRUE(svc(1).mail().cancelIncomingMail(p.id(), signRecall(p.id())));
  // The comparison depends on order: a hex id starts with a digit or a letter up to 'f' and so
  // sorts before "stray".
  EXPECT_EQ(*listFolder(folder), (std::vector<std::string>{p.id(), "stray"}));
}

// A recall at the host cut off by a failure at any file call and then a power cut: a
// recall the host acknowledged still bars the parcel, whether it was held there or not
// yet deposited, also when the recall made the folder of markers.
TEST_F(Mail, AcknowledgedRecallsSurviveAPowerCut) {
  localfs::testing::FaultFs& ffs = net.cl.fs();
  // Changes left pending by the setup would be lost in the first power cut and confuse the result,
  // so the rounds must start from a durable state.
  ASSERT_TRUE(ffs.PendingChanges().empty());
  node(1).EnableMailVault(256);  // parcels whose recall failed may be deposited after
  const fs::path markers = svc(1).mail().mailCancellation(std::string(64, 'a')).parent_path();
  for (bool held : {false, true}) {
    // Each round fails one file call later than the last. If a recall made five calls, rounds 1 to
    // 5 would each break one, and round 6 would run unharmed and end the loop.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("%s, failing at call %d", held ? "held" : "absent", n));
      std::error_code ec;
      // With the folder gone, each recall that needs a marker has to create it again, which puts
      // that step among the failure points. It also keeps old markers from adding up to the limit.
      fs::remove_all(markers, ec);
      // A fresh parcel is needed each round, since one that was recalled stays barred and would
      // prove nothing.
      const Paid p = viaHost("recalled " + std::to_string(n));
      if (held) {
        const base::Status kept = accept(1, p, net.contact(2));
        ASSERT_TRUE(kept) << kept.error().Message();
      }
      // The file system counts calls from its start, so the failure is placed relative to the
      // count just before the recall.
      const int before = ffs.Calls();
      ffs.FailAt(before + n, true);
      const response r =
          run(svc(1).mail().mailRecall(parcelRecallRequest{p.id(), signRecall(p.id())}));
      // Read before anything else touches the files: the custody attempt below makes calls of its
      // own and would make the failure look reached.
      const bool reached = ffs.Calls() >= before + n;
      ffs.FailAt(0, false);
      ffs.PowerCut();
      // An acknowledgement is a promise that must outlive the power cut. Without one the recall
      // may or may not have reached the disk, so custody may succeed, but a refusal must still be
      // for the recall.
      if (r.Accepted == (held ? "recalled" : "absent")) {
        expectFailure(accept(1, p, net.contact(2)), "mail has been recalled");
      } else {
        EXPECT_FALSE(r.Error.empty());
        auto again = accept(1, p, net.contact(2));
        if (!again) {
          EXPECT_EQ(again.error().Message(), "mail has been recalled");
        }
      }
      if (!reached) break;
    }
  }
}

TEST_F(Mail, TheRelayDeliversOnceTheRecipientComesOnline) {
  const Paid p = viaHost("waiting for you");
  ASSERT_TRUE(deposit(p));
  const std::vector<std::string> hosts{id(1)};
  EXPECT_EQ(run(svc(0).call(later(), id(1),
                            [&] {
                              request r;
                              r.Method = "mail-receipt";
                              r.MailID = p.id();
                              return r;
                            }()))
                .first.Error,
            "awaiting recipient");
  // Custody is not delivery: without the recipient's signature the sender must not count the
  // parcel as delivered.
  EXPECT_FALSE(run(svc(0).mail().DeliveredMail(later(), p.id(), hosts, net.contact(2))));
  // A tick tried and failed to reach the recipient.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(record(p)->Receipt.empty());
  EXPECT_EQ(node(1).MailPieces(), 1u);

  node(1).SetUnreachable(id(2), false);
  // The recipient makes contact first, as a node coming online would; handing over the parcel is
  // left to the host's own tick.
  ASSERT_TRUE(run(svc(2).GetIdentity(later(), id(1))));
  // One relay that a loaded machine cuts short is retried a minute later.
  // The receipt is written before the pieces are released.
  const auto relayed = [&] {
    auto r = record(p);
    return r && !r->Receipt.empty() && r->Chunks.empty();
  };
  // The limit leaves 15 seconds beyond the one-minute retry.
  ASSERT_TRUE(waitUntil(relayed, std::chrono::seconds(75)));
  auto rec = record(p);
  EXPECT_TRUE(rec->Chunks.empty());
  EXPECT_EQ(node(1).MailPieces(), 0u);
  // The receipt is the recipient's own signature over the genesis and parcel id, so the host
  // cannot make one up.
  EXPECT_TRUE(crypto::Ed25519Verify(
      net.contact(2).PublicKey,
      base::AsBytes(parcelStatement(kStatementDelivered, svc(0).genesis(), p.id())), rec->Receipt));
  auto opened = svc(2).ReadParcel(p.id());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, "waiting for you");
  EXPECT_TRUE(run(svc(0).mail().DeliveredMail(later(), p.id(), hosts, net.contact(2))));
  // The same stored receipt must not pass as proof of a recall. The kind of statement is part of
  // the signed text, so the signature fails for the other kind.
  EXPECT_FALSE(run(svc(0).mail().RecalledMail(later(), p.id(), hosts, net.contact(2))));
  auto wrong_kind = run(svc(0).mail().signedMailReceipt(
      later(), id(1), p.id(), std::string(kStatementRecallAck), net.contact(2)));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().Message(), "unverified recipient receipt");

  // The recall goes through the host, which brings back the recipient's
  // acknowledgement. The host drops the delivery receipt as it records the
  // recall, but its next tick may have brought the acknowledgement already.
  ASSERT_TRUE(run(svc(0).RecallMailHost(later(), id(1), p.id())));
  EXPECT_FALSE(record(p)->Recall.empty());
  // The same condition serves again because the record keeps the recall acknowledgement in the
  // field that held the delivery receipt.
  ASSERT_TRUE(waitUntil(relayed, std::chrono::seconds(75)));
  EXPECT_TRUE(run(svc(0).mail().RecalledMail(later(), p.id(), hosts, net.contact(2))));
  EXPECT_FALSE(svc(2).ReadParcel(p.id()));
  auto again = run(svc(1).mail().mailRecall(parcelRecallRequest{p.id(), signRecall(p.id())}));
  EXPECT_EQ(again.Accepted, "recalled");
  EXPECT_EQ(again.RecallAck, record(p)->Receipt);

  // A receipt signed for another network is no receipt.
  const auto foreign = ledger::testing::W('c').Sign(
      base::AsBytes(parcelStatement(kStatementDelivered, std::string(64, 'c'), p.id())));
  // The host is made to answer with a signature by the recipient's real key over the right kind
  // and id. Only the genesis differs, so that alone must cause the refusal.
  ServiceTestAccess::SetRouter(
      svc(1), [foreign](base::Context, std::string, request) -> base::Task<response> {
        response out;
        out.RecallAck.assign(foreign.begin(), foreign.end());
        co_return out;
      });
  auto wrong_genesis = run(svc(0).mail().signedMailReceipt(
      later(), id(1), p.id(), std::string(kStatementDelivered), net.contact(2)));
  ASSERT_FALSE(wrong_genesis);
  EXPECT_EQ(wrong_genesis.error().Message(), "unverified recipient receipt");
}

TEST_F(Mail, TheRecipientsNodeAnswersForItsInbox) {
  const Paid p = viaHost("direct");
  auto ask = [&](size_t at) {
    request r;
    r.Method = "mail-receipt";
    r.MailID = p.id();
    return run(svc(0).call(later(), id(at), std::move(r))).first;
  };
  // The payment is confirmed but nothing has arrived, which is answered differently from a payment
  // that is not confirmed.
  EXPECT_EQ(ask(2).Error, "awaiting delivery");
  ASSERT_TRUE(run(svc(0).Deliver(later(), net.contact(2), p.id(), p.sealed)));
  const auto delivered = parcelStatement(kStatementDelivered, svc(0).genesis(), p.id());
  const auto acked = parcelStatement(kStatementRecallAck, svc(0).genesis(), p.id());
  const auto key = net.contact(2).PublicKey;
  EXPECT_TRUE(crypto::Ed25519Verify(key, base::AsBytes(delivered), ask(2).RecallAck));
  // Deleting the parcel from the inbox does not undo its delivery, so the node goes on signing the
  // delivered statement until a recall replaces it.
  ASSERT_TRUE(svc(2).DeleteInboxParcel(p.id()));
  EXPECT_TRUE(crypto::Ed25519Verify(key, base::AsBytes(delivered), ask(2).RecallAck));
  ASSERT_TRUE(run(svc(0).RecallParcel(later(), net.contact(2), p.tx)));
  EXPECT_TRUE(crypto::Ed25519Verify(key, base::AsBytes(acked), ask(2).RecallAck));

  const Paid unconfirmed = [&] {
    Paid u;
    u.sealed = net.seal('a', net.contact(2), parcel::Payload{"later", "", {}}, {id(1)});
    u.tx = net.payment('a', 'c', parcel::Commitment(u.sealed), u.sealed.size());
    return u;
  }();
  request r;
  r.Method = "mail-receipt";
  r.MailID = unconfirmed.id();
  // The request is passed as a copy and used again below, where the malformed id gets an error of
  // its own.
  EXPECT_EQ(run(svc(0).call(later(), id(2), r)).first.Error, "unconfirmed parcel");
  r.MailID = "ABC";
  EXPECT_EQ(run(svc(0).call(later(), id(2), r)).first.Error, "invalid receipt id");
}

TEST_F(Mail, FinishedRecordsAreKeptForADay) {
  custodyRecord finished;
  finished.Contact = net.contact(2);
  finished.Ready = true;
  finished.Receipt = base::Bytes(64, 3);
  const std::string rid(64, 'd');
  ASSERT_TRUE(svc(1).mail().writeCustody(rid, finished));
  const auto now = std::chrono::system_clock::now();
  const fs::path file = svc(1).mail().mailDir() / rid;
  // The two ages lie on either side of 24 hours. The relay is run by hand on this one record, so
  // the test need not wait for a tick.
  ASSERT_TRUE(localfs::Os().SetModified(file, now - std::chrono::hours(23)));
  run(testing::Done(svc(1).mail().relayMail(later().ctx, rid)));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(localfs::Os().SetModified(file, now - std::chrono::hours(25)));
  run(testing::Done(svc(1).mail().relayMail(later().ctx, rid)));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Mail, AStoppedDepositIsReleasedAndRemovedByTheNextRelay) {
  base::Bytes file(3'300'000, 0x42);
  const Paid p = viaHost("two pieces", file);
  const uint64_t free_before = node(1).FreeStorageSlots();
  // The vault takes the first of the two pieces and refuses the second, which leaves a deposit
  // stopped halfway.
  node(1).stores_left = 1;
  EXPECT_FALSE(deposit(p));
  // The slots are read as soon as the record file is gone. The record lists what has to be
  // released, so the pieces must go first and the file last.
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(svc(1).mail().mailDir() / p.id()); },
                        std::chrono::seconds(10)));
  EXPECT_EQ(node(1).FreeStorageSlots(), free_before);
}

TEST_F(Mail, AHostKilledMidDepositCleansUpAfterItsRestart) {
  base::Bytes file(3'300'000, 0x24);
  const Paid p = viaHost("two pieces", file);
  const uint64_t free_before = node(1).FreeStorageSlots();
  // The running service is closed first, so that it cannot clean up the planted record itself and
  // only the restarted one can.
  run(testing::Done(svc(1).Close()));
  // What the killed host left: the storing record and its first piece.
  custodyRecord storing;
  storing.Contact = net.contact(2);
  const auto pieces = mailPieces(p.sealed);
  // Both hashes are listed though only the first piece is stored below, so the cleanup must cope
  // with a piece that never arrived.
  for (auto piece : pieces) storing.Chunks.push_back(encoding::HexEncode(crypto::Sha256(piece)));
  const fs::path dir = fs::path(net.cl[1].ledger_path).parent_path() / "parcel-relay";
  ASSERT_TRUE(writeCustodyFile(dir, localfs::Os(), p.id(), storing));
  // The piece is stored under the same lease the mailbox derives from the parcel id; the cleanup
  // could not release it under another.
  ASSERT_TRUE(run(node(1).StoreMailChunk(base::Bytes(pieces[0].begin(), pieces[0].end()),
                                         mailLeaseID(p.id()))));
  ASSERT_EQ(node(1).FreeStorageSlots(), free_before - 1);

  // The new service gets the same node, ledger and path, so it finds both the leftover record and
  // the leased piece.
  auto restarted =
      Service::New(net.cl[1].node.get(), &ledger::testing::W('b'), net.cl[1].ledger.get(), nullptr,
                   net.cl[1].ledger_path, net.cl.fs());
  ASSERT_TRUE(restarted);
  net.cl[1].service = *restarted;
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(dir / p.id()); }, std::chrono::seconds(10)));
  EXPECT_EQ(node(1).FreeStorageSlots(), free_before);
  EXPECT_EQ(node(1).MailPieces(), 0u);
}

TEST_F(Mail, HostsAreChosenByTheirRoomForTheParcel) {
  const int opened = node(0).opened;
  // A size of zero is answered with no hosts before any stream is opened.
  EXPECT_TRUE(run(svc(0).MailHosts(later(), id(2), 0)).empty());
  EXPECT_EQ(node(0).opened, opened);
  // Contact with member 1 is made before the search that is expected to offer it as a host.
  ASSERT_TRUE(run(svc(0).GetIdentity(later(), id(1))));
  EXPECT_EQ(run(svc(0).MailHosts(later(), id(2), 100)), std::vector<std::string>{id(1)});
  // Two pieces need two slots.
  node(1).EnableMailVault(1);
  // One byte more than a piece takes a second slot, and the host has only one.
  EXPECT_TRUE(run(svc(0).MailHosts(later(), id(2), kMailPiece + 1)).empty());
  // More than any vault can hold is no answer to trust.
  node(1).EnableMailVault(kMaxVaultSlots + 1);
  EXPECT_TRUE(run(svc(0).MailHosts(later(), id(2), 100)).empty());
  // The bound is inclusive: the largest vault is believed, and one slot more is not.
  node(1).EnableMailVault(kMaxVaultSlots);
  EXPECT_EQ(run(svc(0).MailHosts(later(), id(2), 100)), std::vector<std::string>{id(1)});

  // With the recipient itself connected, a pass without room ends the search.
  node(1).EnableMailVault(0);
  ASSERT_TRUE(run(svc(0).GetIdentity(later(), id(2))));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(svc(0).MailHosts(later(), id(2), 100)).empty());
  // The time limit tells a search that stops after one pass from one that keeps looking for a
  // host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

}  // namespace
}  // namespace ekv::chainnet
