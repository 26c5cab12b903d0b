/*
 * Takes back parcels, queued or paid, and also serves the inbox and the deletion of delivered
 * parcels. RecallParcel removes a queue entry that was not paid, or passes the paid record to
 * recallPaid, which cancels an unsent parcel or marks the record for recall. finishRecall then
 * asks the mail hosts and the recipient, saving each success, and resumeRecalls goes back to
 * unfinished recalls one at a time. Locks are taken in the order op_, the parcel's deliveryWork
 * lock, then the spend lock. Methods that return a StepAnswer report failures in its err.
 */
#include <algorithm>
#include <mutex>

#include "app/parcels/internal.hpp"
#include "app/scheduler/scheduler.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::app {
namespace {

bool isCleared(const PaidParcel& r, const std::string& host) {
  return std::ranges::count(r.RecallCleared, host) > 0;
}

// The parcel's stripe, taken by RecallParcel; switched once from a
// commitment to the paid record's ID.
base::Task<StepAnswer> recallPaid(Service& s, const ParcelParts& p, std::string id) {
  auto read_record = [&s, &id] { return outboxRead(s, id); };
  base::Result<PaidParcel> read = co_await offDisk(read_record);
  if (!read) co_return StepAnswer{.err = base::Fail(read.error())};
  PaidParcel r = std::move(*read);
  // An unsent parcel is cancelled on this node without asking anyone. One that was sent, or whose
  // recall has begun, takes the longer way through finishRecall.
  const bool cancel = r.Unsent && !r.RecallPending;
  // A payment that never left this node cannot be in any block: it goes with
  // the parcel, and its nonce is free again. Any other may already be, so it
  // stays the wallet's prior until its nonce is confirmed.
  const bool drop = cancel && paymentNeverLeft(s, id);
  // The payment is kept before the record holding it is removed. If that fails, no file has been
  // touched and the call can be repeated.
  if (!drop) {
    base::Status kept = co_await preserveDeliveryPayment(s, p.node_ctx, r.Tx);
    if (!kept) co_return StepAnswer{.err = kept};
  }
  // A parcel that was queued before it was paid may still have its queue entry. It goes before the
  // record: the other way round, a failure in between would leave an entry without a paid record,
  // which RecallParcel takes for an unpaid one.
  const std::string contract = r.Tx.ContractID;
  auto unqueue = [&s, contract] { return removeQueuedShadow(s, contract); };
  base::Status shadow = co_await underSpendLock(s, p.node_ctx, unqueue);
  if (!shadow) co_return StepAnswer{.err = shadow};
  if (cancel) {
    auto remove_record = [&s, &id] { return outboxRemove(s, id + ".enc"); };
    base::Status removed = co_await offDisk(remove_record);
    if (!removed) co_return StepAnswer{.err = removed};
    if (drop) {
      std::shared_ptr<ParcelClient> c = parcelClient(s);
      std::lock_guard lk(s.quote_mu_);
      c->unsent_payments.erase(id);
    }
    // With the ledger at nonce 4 and the payment at 5, the payment is still open and the answer is
    // kStatusCancelledStillPaid, unless it was dropped. At 5 or above it is kStatusCancelled.
    const bool pending = p.ledger->Nonce(p.wallet->Address()) < r.Tx.Nonce;
    co_return StepAnswer{
        .status = std::string(drop || !pending ? kStatusCancelled : kStatusCancelledStillPaid)};
  }
  // Saved before any host is asked, so an interrupted recall is found again by retryParcelRecall.
  // A record already marked was written earlier and goes straight on.
  if (!r.RecallPending) {
    crypto::Cleanse(r.Raw);
    r.Raw.clear();
    r.RecallPending = true;
    auto write_record = [&s, &id, &r] { return outboxWrite(s, id, r); };
    base::Status w = co_await offDisk(write_record);
    if (!w) co_return StepAnswer{.err = w};
  }
  co_return co_await finishRecall(s, p.node_ctx, id, std::move(r));
}

}  // namespace

base::Task<StepAnswer> RecallParcel(Service& s, base::Context ctx, std::string id) {
  base::Status locked = co_await s.op_.LockShared(ctx);
  if (!locked) co_return StepAnswer{.err = locked};
  Held op(s.op_, Held::kShared);
  if (base::Status running = s.assertRunning(); !running) co_return StepAnswer{.err = running};
  // Checked before the ID becomes part of a file name.
  if (!safeParcelID(id)) co_return StepAnswer{.err = base::Fail(ErrDeliveryID)};
  base::Result<ParcelParts> p = parcelParts(s);
  if (!p) co_return StepAnswer{.err = base::Fail(p.error())};
  locked = co_await s.deliveryWork(id).Lock(ctx);
  if (!locked) co_return StepAnswer{.err = locked};
  Held stripe(s.deliveryWork(id));
  // Looked up under the parcel's lock, so that other work on the same ID cannot change the answer
  // before it is used.
  auto look = [&s, &id] { return outboxHas(s, id + ".queue"); };
  base::Result<bool> queued = co_await offDisk(look);
  if (!queued) co_return StepAnswer{.err = base::Fail(queued.error())};
  if (*queued) {
    auto find_paid = [&s, &id] { return paidDraftID(s, id); };
    base::Result<std::string> paid = co_await offDisk(find_paid);
    if (!paid) co_return StepAnswer{.err = base::Fail(paid.error())};
    auto unqueue = [&s, id] { return removeQueuedShadow(s, id); };
    base::Status removed = co_await underSpendLock(s, ctx, unqueue);
    if (!removed) co_return StepAnswer{.err = removed};
    // Nothing was paid, so removing the queue entry was the whole recall.
    if (paid->empty()) co_return StepAnswer{.status = std::string(kStatusQueueCancelled)};
    // Released before the next lock is taken: two IDs may share one, and this call would then wait
    // for itself. What changes in between does no harm, as recallPaid reads the record under the
    // new lock.
    stripe.Release();
    id = *paid;
    locked = co_await s.deliveryWork(id).Lock(ctx);
    if (!locked) co_return StepAnswer{.err = locked};
    stripe = Held(s.deliveryWork(id));
  }
  co_return co_await recallPaid(s, *p, id);
}

// Call with the lock of deliveryWork(id) held, as both callers do. It can be repeated on the same
// record: cleared hosts and a received acknowledgement are not asked for again.
base::Task<StepAnswer> finishRecall(Service& s, base::Context ctx, std::string id, PaidParcel r) {
  if (!r.RecallPending) co_return StepAnswer{.err = base::Fail(ErrNoPendingRecall)};
  auto write = [&s, &id, &r] { return offDisk([&s, &id, &r] { return outboxWrite(s, id, r); }); };
  auto remove_record = [&s, &id] { return outboxRemove(s, id + ".enc"); };
  // From here on the ".recall" file alone carries the state; its name is what retryParcelRecall
  // looks for.
  base::Status removed = co_await offDisk(remove_record);
  if (!removed) co_return StepAnswer{.err = removed};
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  const std::vector<std::string> custodians = r.Custodians;
  for (const std::string& host : custodians) {
    if (isCleared(r, host)) continue;
    // A fresh budget per host, so that a slow one does not use up the time of the next.
    const base::Context budget = ctx.WithTimeout(kRecallHostBudget);
    const chainnet::CallContext call(budget);
    base::Task<base::Status> asking = chain->RecallMailHost(call, host, id);
    base::Status asked = co_await base::WithDeadline(budget, std::move(asking));
    // Left for a later pass. If hosts A and C agree and B does not answer, A and C are saved as
    // cleared and the next pass asks only B.
    if (!asked) continue;
    r.RecallCleared.push_back(host);
    base::Status w = co_await write();
    if (!w) co_return StepAnswer{.err = w};
  }
  if (!r.RecallAcknowledged) {
    const base::Context budget = ctx.WithTimeout(kRecallHostBudget);
    const chainnet::CallContext call(budget);
    base::Task<base::Status> asking = chain->RecallParcel(call, r.Contact, r.Tx);
    base::Status acked = co_await base::WithDeadline(budget, std::move(asking));
    bool ok = acked.has_value();
    // The recipient may have acknowledged through a mail host instead. This lookup runs on ctx,
    // because the direct request may have spent its budget.
    if (!ok && !r.Custodians.empty()) {
      const chainnet::CallContext pass(ctx);
      const std::string kind = "recall-ack";
      ok = co_await chain->HasMailReceipt(pass, id, custodians, r.Contact, kind);
    }
    if (ok) {
      r.RecallAcknowledged = true;
      base::Status w = co_await write();
      if (!w) co_return StepAnswer{.err = w};
    }
  }
  // The finished recall loses its file and with it its place in the retries. With another status
  // the file stays for the next pass.
  if (r.recallStatus() == kStatusRecalled) {
    auto remove_recall = [&s, &id] { return outboxRemove(s, id + ".recall"); };
    base::Status gone = co_await offDisk(remove_recall);
    if (!gone) co_return StepAnswer{.err = gone};
    co_return StepAnswer{.status = std::string(kStatusRecalled)};
  }
  co_return StepAnswer{.status = r.recallStatus()};
}

// Works on at most one recall and returns the ID after which the next call continues. If none
// could be picked, last comes back unchanged.
base::Task<std::string> retryParcelRecall(Service& s, base::Context ctx, std::string last) {
  auto list = [&s] { return outboxNames(s); };
  base::Result<std::vector<std::string>> names = co_await offDisk(list);
  if (!names) co_return last;
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    // 64 characters of ID and 7 of ".recall" make 71.
    if (name.size() != 71 || !name.ends_with(".recall")) continue;
    const std::string id = name.substr(0, 64);
    if (safeParcelID(id)) ids.push_back(id);
  }
  // Err() converts to true while the context is live, so the negation means that it has ended.
  if (ids.empty() || !ctx.Err()) co_return last;
  // Needs ids in ascending order; the loop keeps the order outboxNames gives. With a, b and c,
  // last b picks c, while last c wraps round to a, as an empty last does.
  auto after = std::ranges::upper_bound(ids, last);
  const std::string id = after == ids.end() ? ids.front() : *after;
  // Does not wait for the lock. Returning last means the same recall is picked next time, whereas
  // a busy parcel below returns its own ID and is passed over until the next round.
  if (!s.op_.TryLockShared()) co_return last;
  Held op(s.op_, Held::kShared);
  if (!s.deliveryWork(id).TryLock()) co_return id;
  Held stripe(s.deliveryWork(id));
  auto read = [&s, &id] { return outboxRead(s, id); };
  base::Result<PaidParcel> r = co_await offDisk(read);
  base::Status failed = base::Ok();
  if (!r) {
    failed = base::Fail(r.error());
  } else if (r->RecallPending) {
    StepAnswer a = co_await finishRecall(s, ctx, id, std::move(*r));
    failed = a.err;
  }
  // A record gone since the listing needs no attention, and neither does a failure after the
  // context has ended.
  if (!failed && !failed.error().IsNotExist() && ctx.Err()) {
    s.log(std::string(kRecallAttentionPrefix).append(failed.error().Message()));
  }
  co_return id;
}

base::Task<void> resumeRecalls(Service& s, base::Context ctx) {
  // Lives in this coroutine's frame, which outlasts the periodic calls because they are awaited
  // here. Starting empty picks the first ID.
  std::string last;
  const std::function<base::Task<void>()> fn = [&s, &ctx, &last]() -> base::Task<void> {
    last = co_await retryParcelRecall(s, ctx, last);
  };
  co_await runPeriodic(ctx, s.clock(), kRecallPeriod, fn);
}

// --- the inbox, and deleting a sent parcel ---

base::Task<base::Result<std::vector<chainnet::InboxItem>>> ParcelInbox(Service& s,
                                                                       base::Context ctx) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  // Holds the chain by its own shared pointer while the work runs off this coroutine.
  auto list_inbox = [chain] { return chain->Inbox(); };
  co_return co_await offDisk(list_inbox);
}

base::Task<base::Result<ParcelPreview>> ReadParcel(Service& s, base::Context ctx, std::string id) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  auto open = [chain, id]() -> base::Result<ParcelPreview> {
    parcel::Payload payload = EKV_TRY(chain->ReadParcel(id));
    // The attachment is opened just to learn its size. The preview is built before the wipe runs,
    // so Size is still the real one.
    crypto::CleanseOnExit wipe(payload.File);
    return ParcelPreview{.Text = payload.Text,
                         .Name = payload.Name,
                         .Size = static_cast<int64_t>(payload.File.size())};
  };
  co_return co_await offDisk(open);
}

base::Task<base::Status> SaveParcelAttachment(Service& s, base::Context ctx, std::string id,
                                              std::string destination) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  auto save = [&s, chain, id, destination]() -> base::Status {
    parcel::Payload payload = EKV_TRY(chain->ReadParcel(id));
    crypto::CleanseOnExit wipe(payload.File);
    // The name decides, not the size: PrepareParcel sets it whenever a file is attached, so an
    // empty file with a name is still saved.
    if (payload.Name.empty()) return base::Fail(ErrNoAttachment);
    // Written under a temporary name and linked: an existing file is never
    // replaced, and no temporary stays behind.
    return localfs::WriteNew(destination, payload.File, s.fs(), kAttachmentTempPrefix);
  };
  co_return co_await offDisk(save);
}

base::Task<base::Status> DeleteInboxParcel(Service& s, base::Context ctx, std::string id) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  auto remove_inbox = [chain, id] { return chain->DeleteInboxParcel(id); };
  co_return co_await offDisk(remove_inbox);
}

base::Task<base::Status> DeleteOutboxParcel(Service& s, base::Context ctx, std::string id) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  if (!safeParcelID(id)) co_return base::Fail(ErrOutboxID);
  EKV_CO_CHECK(co_await s.deliveryWork(id).Lock(ctx));
  Held stripe(s.deliveryWork(id));
  auto read = [&s, &id] { return outboxRead(s, id); };
  base::Result<PaidParcel> r = co_await offDisk(read);
  if (!r) {
    // A record already gone counts as deleted, so the call can be repeated.
    if (r.error().IsNotExist()) co_return base::Ok();
    co_return base::Fail(r.error());
  }
  // An undelivered parcel has to go through RecallParcel, and a running recall still needs its
  // record.
  if (!r->Delivered || r->RecallPending) co_return base::Fail(ErrStillPending);
  const std::string contract = r->Tx.ContractID;
  auto unqueue = [&s, contract] { return removeQueuedShadow(s, contract); };
  // The queue entry goes first, as in recallPaid. If this fails, the record is still there for
  // another try.
  EKV_CO_CHECK(co_await underSpendLock(s, ctx, unqueue));
  auto remove_record = [&s, &id] { return outboxRemove(s, id + ".enc"); };
  co_return co_await offDisk(remove_record);
}

}  // namespace ekv::app
