// The mail relay loop: announces the own contact now and then and carries
// every held parcel on to its recipient, bringing the receipt back.
#include <asio/steady_timer.hpp>

#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/mailbox.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;
using std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::chrono::seconds kPublishPeriod{30};
// One limit for finding the peer and checking its identity together, not for each.
constexpr std::chrono::seconds kRelayResolve{5};
constexpr std::chrono::seconds kReceiptBudget{12};
constexpr std::chrono::seconds kReceiptPause{1};

bool validReceipt(const parcel::Contact& c, std::string_view kind, std::string_view genesis,
                  std::string_view id, base::ByteView sig) {
  return crypto::Ed25519Verify(c.PublicKey, base::AsBytes(parcelStatement(kind, genesis, id)), sig);
}

}  // namespace

// The end is reported through the shared reports and not written to the plan, so run alone touches
// the plan and it needs no lock. The shared pointer keeps reports alive if run returns first.
Task<void> Mail::relayTask(std::string id, std::shared_ptr<mailReports> reports) {
  co_await relayMail(ctx(), id);
  reports->relayEnded(std::move(id));
}

Task<void> Mail::publishTask(std::shared_ptr<mailReports> reports) {
  co_await publishContact();
  reports->publicationEnded();
}

// Each tick collects finished tasks, publishes the contact if due, then walks the mailbox folder
// and starts relays for parcels the plan accepts.
Task<void> Mail::run(base::Context ctx) {
  auto reports = std::make_shared<mailReports>();
  mailSchedule plan;
  bool publishing = false;
  std::optional<SysTime> published;
  asio::steady_timer ticker(node_->Executor());
  auto next = steady_clock::now() + kMailPeriod;
  while (!ctx.Done()) {
    ticker.expires_at(next);
    if (!co_await base::WithDeadline(ctx, ticker.async_wait(base::kAsTuple))) break;
    // Ended relays are taken before the folder is walked, so their places can be used again in the
    // same tick.
    auto [ended, published_ended] = reports->take();
    for (const auto& id : ended) plan.finish(id);
    if (published_ended) publishing = false;
    // Counted from the wake-up, so missed ticks do not pile up. Waking at 10 s sets 12 s; if the
    // pass lasts until 15 s, the timer fires at once and the next tick is set for 17 s.
    next = steady_clock::now() + kMailPeriod;
    const SysTime now = std::chrono::system_clock::now();
    // The first tick publishes at once. Later ones need both 30 s since the last start and that
    // task's end.
    if (!publishing && (!published || now - *published >= kPublishPeriod)) {
      published = now;
      publishing = tasks_->Spawn("contact publication", publishTask(reports));
    }
    auto names =
        co_await base::RunOn(base::BlockingPool(), [this] { return listFolder(mailDir()); });
    if (!names) continue;
    std::set<std::string> present;
    for (const auto& id : *names) {
      if (ctx.Done()) break;
      if (!canonicalID(id)) continue;
      // Recorded before the skips below, or keepOnly would drop parcels that are still held but
      // not started in this tick.
      present.insert(id);
      if (plan.active(id) || plan.full()) continue;
      auto rec =
          co_await base::RunOn(base::BlockingPool(), [this, &id] { return readCustody(id); });
      if (!rec) continue;
      mailEntry e{id, {}, false, !rec->Recall.empty()};
      if (libp2p::PeerId::Parse(rec->Contact.PeerID)) e.recipient = rec->Contact.PeerID;
      if (e.recipient.empty() || plan.busy(e.recipient)) continue;
      e.connected = node_->ConnsToPeer(e.recipient) > 0;
      // If the task cannot be spawned no relayEnded will arrive for it, so the id is finished
      // here.
      if (plan.consider(e, now) && !tasks_->Spawn("mail relay", relayTask(id, reports)))
        plan.finish(id);
    }
    // After cancellation the walk may have stopped early and present may be incomplete, so nothing
    // is pruned.
    if (!ctx.Done()) plan.keepOnly(present);
  }
  // The relay and publication tasks belong to the service's task group,
  // which its Close waits for.
}

// Works in three steps: read the record under mailMu_, talk to the recipient without the lock,
// then lock again, read the record anew and store the receipt. A failed step returns and leaves
// the record for a later attempt.
Task<void> Mail::relayMail(base::Context ctx, std::string id) {
  custodyRecord rec;
  {
    if (Status st = co_await mailMu_.Lock(ctx); !st) co_return;
    base::UnlockOnExit held{&mailMu_};
    auto read = co_await base::RunOn(base::BlockingPool(), [this, &id] { return readCustody(id); });
    if (!read) co_return;
    rec = std::move(*read);
    // These records have nothing left to carry: a receipt is already stored, or the record is
    // neither ready nor recalled.
    if (!rec.Receipt.empty() || (!rec.Ready && rec.Recall.empty())) {
      if (!rec.Chunks.empty()) {
        // The record must outlive its chunks, because it lists them. If the release fails it
        // stays, and a later run tries again.
        if (Status st = co_await releaseCustody(id, rec); !st) co_return;
      }
      const bool finished = !rec.Receipt.empty();
      co_await base::RunOn(base::BlockingPool(), [this, &id, finished] {
        const localfs::Path path = mailDir() / id;
        // A record with a receipt stays until its file is older than kMailRetention, so
        // mailReceipt can still hand the receipt out. An unfinished one is removed at once.
        if (finished) {
          auto info = fs_->Lstat(path);
          if (!info || std::chrono::system_clock::now() - info->modified <= kMailRetention) return;
        }
        (void)fs_->Remove(path);
      });
      co_return;
    }
  }
  const bool recalled = !rec.Recall.empty();
  const parcel::Contact& who = rec.Contact;
  if (!libp2p::PeerId::Parse(who.PeerID)) co_return;
  if (node_->ConnsToPeer(who.PeerID) == 0) {
    base::Context reach = ctx.WithTimeout(kRelayResolve);
    if (!co_await node_->ResolvePeer(reach, who.PeerID)) co_return;
    if (!co_await identity_(CallContext(reach), who.PeerID)) co_return;
  }
  base::Bytes receipt;
  if (recalled) {
    request r;
    r.Method = "recall-parcel";
    r.ParcelRecall = parcelRecallRequest{id, rec.Recall};
    auto [answer, st] = co_await call(CallContext(ctx), who.PeerID, std::move(r));
    // An answer without the recipient's valid signature changes nothing, and the recall stays
    // pending.
    if (!st || !validReceipt(who, kStatementRecallAck, genesis_, id, answer.RecallAck)) co_return;
    receipt = std::move(answer.RecallAck);
  } else {
    // The receipt is asked for before sending, since the recipient may already have the parcel.
    // Reachable with an empty receipt means it is waiting for it, so the parcel is sent.
    auto [got, reachable] = co_await relayReceipt(ctx, id, who);
    if (!reachable) co_return;
    receipt = std::move(got);
    if (receipt.empty()) {
      base::Bytes sealed;
      // The pieces are joined in the order the record lists them; one unreadable piece ends the
      // attempt.
      for (const auto& hash : rec.Chunks) {
        auto piece = co_await node_->ReadMailChunk(hash);
        if (!piece) co_return;
        sealed.insert(sealed.end(), piece->begin(), piece->end());
      }
      // The joined parcel is checked against the ledger before it is sent, on the CPU pool and not
      // on the I/O threads.
      auto paid = co_await base::RunOn(
          base::CpuPool(), [this, &id, &sealed] { return VerifyDelivery(*ledger_, id, sealed); });
      if (!paid) co_return;
      if (!co_await forwardParcel(CallContext(ctx), who, id, std::move(sealed))) co_return;
      auto signed_receipt = co_await signedMailReceipt(CallContext(ctx), who.PeerID, id,
                                                       std::string(kStatementDelivered), who);
      if (!signed_receipt) co_return;
      receipt = std::move(*signed_receipt);
    }
  }

  if (Status st = co_await mailMu_.Lock(ctx); !st) co_return;
  base::UnlockOnExit held{&mailMu_};
  // The record may have changed while unlocked. If a delivery began with recalled false and a
  // recall has since arrived, Recall.empty() is false as well, the two are equal, and the receipt
  // is dropped.
  auto again = co_await base::RunOn(base::BlockingPool(), [this, &id] { return readCustody(id); });
  // A recall that came in between wins over a delivery's receipt.
  if (!again || again->Recall.empty() == recalled) co_return;
  again->Receipt = std::move(receipt);
  const custodyRecord& r = *again;
  Status written =
      co_await base::RunOn(base::BlockingPool(), [this, &id, &r] { return writeCustody(id, r); });
  // The chunks are released only after the receipt is on disk. If that release fails, the next
  // relayMail finds the receipt and frees them.
  if (!written) co_return;
  (void)co_await releaseCustody(id, *again);
}

Task<std::pair<base::Bytes, bool>> Mail::relayReceipt(base::Context ctx, std::string id,
                                                      parcel::Contact recipient) {
  using Out = std::pair<base::Bytes, bool>;
  // One budget covers all tries and the pauses between them, so polling ends after 12 s at the
  // latest.
  const base::Context budget = ctx.WithTimeout(kReceiptBudget);
  for (;;) {
    request r;
    r.Method = "mail-receipt";
    r.MailID = id;
    auto [answer, st] = co_await call(CallContext(budget), recipient.PeerID, std::move(r));
    if (!st && answer.Error == "awaiting delivery") co_return Out{{}, true};
    // A failure without error text, or a recipient whose ledger does not yet show the transaction
    // as confirmed, may pass, so it is tried again after 1 s. Other refusals end the poll below.
    if (!st && (answer.Error.empty() || answer.Error == "unconfirmed parcel")) {
      asio::steady_timer pause(node_->Executor());
      pause.expires_after(kReceiptPause);
      auto waited = co_await base::WithDeadline(budget, pause.async_wait(base::kAsTuple));
      if (!waited) co_return Out{{}, false};
      continue;
    }
    if (!st) co_return Out{{}, false};
    // A recall acknowledgement is accepted as well, because the recipient may have learned of the
    // recall by another path; either statement settles the parcel.
    if (validReceipt(recipient, kStatementDelivered, genesis_, id, answer.RecallAck) ||
        validReceipt(recipient, kStatementRecallAck, genesis_, id, answer.RecallAck))
      co_return Out{std::move(answer.RecallAck), true};
    co_return Out{{}, false};
  }
}

}  // namespace ekv::chainnet
