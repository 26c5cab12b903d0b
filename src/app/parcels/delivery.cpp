/*
 * Moves saved parcels towards their recipients one step at a time, on request or from a periodic
 * loop. An outbox entry is either a queue file named by its commitment, which still has to be paid
 * for, or a record named by its transaction id; retryDeliveryLocked tells them apart and runs the
 * matching step. Progress is saved in the record, so a later launch resumes from disk. Locks are
 * taken in the order op shared, the entry's stripe, then spend_ for signing. The loop runs due
 * entries as workers and folds their reports in at a later tick.
 */
#include <algorithm>
#include <mutex>

#include "app/parcels/internal.hpp"
#include "app/scheduler/scheduler.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/task_group.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::app {
namespace {

void dropRaw(PaidParcel& r) {
  // Wiped while the buffer still has its length; after clear() there would be nothing left to
  // cleanse.
  crypto::Cleanse(r.Raw);
  r.Raw.clear();
}

// Steps 8 on of a paid record, with the stripe held.
base::Task<StepAnswer> stepPaid(Service& s, const ParcelParts& p, std::string id, PaidParcel r) {
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  const base::Context budget = p.node_ctx.WithTimeout(kDeliveryBudget);
  const chainnet::CallContext call(budget);
  const std::string owner = p.wallet->Address();
  if (!p.ledger->ConfirmedTransaction(id).second) {
    const chainnet::CallContext marked = chainnet::WithWalletPriority(call);
    base::Status synced = co_await chain->Sync(marked);
    if (!synced) co_return StepAnswer{.err = synced};
  }
  if (!p.ledger->ConfirmedTransaction(id).second) {
    // Unconfirmed, yet the owner's confirmed nonce has reached this payment's: another transaction
    // took its place. With Tx.Nonce 7, a ledger nonce of 7 ends the step, while 6 lets the same
    // signed payment go out again.
    if (p.ledger->Nonce(owner) >= r.Tx.Nonce) {
      co_return StepAnswer{.err = base::Fail(ErrNonceConsumed)};
    }
    notePaymentLeaving(s, id);
    base::Result<std::string> submitted = co_await chain->Submit(call, r.Tx);
    if (!submitted) co_return StepAnswer{.err = base::Fail(submitted.error())};
    co_return StepAnswer{.status = std::string(kStatusResubmitted)};
  }
  auto write = [&s, &id, &r] { return offDisk([&s, &id, &r] { return outboxWrite(s, id, r); }); };
  // Submitting leaves Unsent set. It is cleared here, once the ledger shows the payment, and saved
  // before delivery is tried.
  if (r.Unsent) {
    r.Unsent = false;
    base::Status w = co_await write();
    if (!w) co_return StepAnswer{.err = w};
  }
  bool delivered = false;
  if (r.Escrowed) {
    // An escrowed record has no Raw left to send, so the step only asks the custodians and the
    // recipient's own peer for a receipt.
    std::vector<std::string> peers = r.Custodians;
    peers.push_back(r.Contact.PeerID);
    const std::string kind = "delivered";
    delivered = co_await chain->HasMailReceipt(call, id, peers, r.Contact, kind);
    if (!delivered) co_return StepAnswer{.status = std::string(kStatusHeld)};
  } else {
    base::Status direct = co_await chain->Deliver(call, r.Contact, id, r.Raw);
    if (direct) {
      delivered = true;
    } else {
      base::Result<parcel::Packet> packet = parcel::Parse(r.Raw, p.genesis);
      if (!packet) co_return StepAnswer{.err = base::Fail(packet.error())};
      if (packet->Header.Custodians.empty()) {
        co_return StepAnswer{.status = std::string(kStatusWaiting), .err = direct};
      }
      // Saved before the first deposit, so a stop in between leaves a record naming each host that
      // may already have a copy.
      r.Custodians = packet->Header.Custodians;
      base::Status w = co_await write();
      if (!w) co_return StepAnswer{.err = w};
      bool accepted = false;
      for (const std::string& host : r.Custodians) {
        base::Status deposited = co_await chain->DepositMail(call, host, id, r.Contact, r.Raw);
        accepted = accepted || deposited.has_value();
      }
      if (!accepted) co_return StepAnswer{.status = std::string(kStatusWaiting), .err = direct};
      // Raw leaves in the same write that sets Escrowed. A stop before that write keeps the bytes
      // on disk, and the next step tries the delivery and the deposits again.
      dropRaw(r);
      r.Escrowed = true;
      w = co_await write();
      if (!w) co_return StepAnswer{.err = w};
      co_return StepAnswer{.status = std::string(kStatusHeld)};
    }
  }
  r.Delivered = true;
  dropRaw(r);
  base::Status w = co_await write();
  if (!w) co_return StepAnswer{.err = w};
  co_return StepAnswer{.status = std::string(kStatusDeliveredNow)};
}

// Pays for one queued parcel, with spend_ held by signQueuedDelivery so that two parcels can't get
// the same nonce. signed_tx is set only when a new payment was saved and the queue file removed.
base::Result<StepAnswer> signQueuedLocked(Service& s, const std::string& commitment,
                                          std::optional<ledger::Transaction>& signed_tx) {
  const ParcelParts p = EKV_TRY(parcelParts(s));
  const QueuedDelivery q = EKV_TRY(queuedDelivery(s, commitment));
  const std::string owner = p.wallet->Address();
  const uint64_t confirmed = p.ledger->Nonce(owner);
  // A reason to wait doesn't end the scan: a record that already pays for this commitment takes
  // precedence, since the queue file is then a mere leftover.
  bool wait = walletQueueBusy(s) || storagePaymentPending(s);
  for (const std::string& name : EKV_TRY(outboxNames(s))) {
    if (name.size() != 68 || !name.ends_with(".enc")) continue;
    const std::string id = name.substr(0, 64);
    if (!safeParcelID(id)) continue;
    base::Result<PaidParcel> r = outboxRead(s, id);
    if (!r) {
      if (r.error().IsNotExist()) continue;
      return base::Fail(r.error());
    }
    if (r->Tx.ContractID == commitment) {
      base::Status removed = outboxRemove(s, commitment + ".queue");
      return StepAnswer{.status = std::string(kStatusAlreadySaved), .err = removed};
    }
    // With a confirmed nonce of 5, a record at 6 is still open and blocks a new payment, which
    // would need 6 as well; a record at 5 doesn't.
    if (confirmed < r->Tx.Nonce) wait = true;
  }
  if (wait) return StepAnswer{.status = std::string(kStatusWaitingEarlier)};
  ledger::Transaction tx = EKV_TRY(
      ledger::NewPrivateDelivery(p.wallet.get(), wallet::AddressFromPublicKey(q.Contact.PublicKey),
                                 commitment, q.Raw.size(), q.Gift, confirmed + 1, p.profile));
  if (p.ledger->Balance(owner) < tx.Amount) return base::Fail(ErrConfirmedForQueued);
  const std::string id = tx.ID();
  PaidParcel record{.Contact = q.Contact, .Raw = q.Raw, .Tx = tx, .Unsent = true};
  // The record is written before the queue file goes. A stop in between leaves both, and the next
  // step finds the record by its ContractID instead of paying twice; the reverse order could lose
  // the parcel.
  EKV_CHECK(outboxWrite(s, id, record));
  notePaymentSigned(s, id);
  EKV_CHECK(outboxRemove(s, commitment + ".queue"));
  signed_tx = std::move(tx);
  return StepAnswer{.status = std::string(kStatusSavedForDelivery)};
}

}  // namespace

base::Task<StepAnswer> signQueuedDelivery(Service& s, base::Context ctx, std::string commitment,
                                          std::optional<ledger::Transaction>& signed_tx) {
  if (base::Status e = ctx.Err(); !e) co_return StepAnswer{.err = e};
  base::Status locked = co_await s.spend_.Lock(ctx);
  if (!locked) co_return StepAnswer{.err = locked};
  Held spend(s.spend_);
  std::optional<ledger::Transaction> out;
  auto body = [&s, &commitment, &out] { return signQueuedLocked(s, commitment, out); };
  base::Result<StepAnswer> a = co_await offDisk(body);
  if (!a) co_return StepAnswer{.err = base::Fail(a.error())};
  signed_tx = std::move(out);
  co_return std::move(*a);
}

base::Task<StepAnswer> advanceQueued(Service& s, base::Context ctx, std::string commitment) {
  base::Result<ParcelParts> p = parcelParts(s);
  if (!p) co_return StepAnswer{.err = base::Fail(p.error())};
  PaymentMark payment(p->priority);
  const chainnet::CallContext call = chainnet::WithWalletPriority(chainnet::CallContext(ctx));
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  // Signing takes the nonce and the balance from the local ledger, so that is brought up to date
  // first.
  base::Status synced = co_await chain->Sync(call);
  if (!synced) co_return StepAnswer{.err = synced};
  std::optional<ledger::Transaction> tx;
  StepAnswer a = co_await signQueuedDelivery(s, ctx, commitment, tx);
  // tx is empty unless a payment was signed just now, so parcels that wait or are already paid end
  // here.
  if (!a.err || !tx) co_return a;
  notePaymentLeaving(s, tx->ID());
  base::Result<std::string> submitted = co_await chain->Submit(call, *tx);
  // The record is on disk by now, so the saved status stays beside the error, and a step on the
  // transaction id can submit the payment again.
  if (!submitted) a.err = base::Fail(submitted.error());
  co_return a;
}

base::Status removeQueuedShadow(Service& s, const std::string& commitment) {
  if (!safeParcelID(commitment)) return base::Fail(ErrEnvelopeCommitment);
  return outboxRemove(s, commitment + ".queue");
}

// Reads the records one by one up to the first whose transaction names the commitment; an empty
// string means none does. A record that can't be read is an error, unless its file is gone since
// the listing.
base::Result<std::string> paidDraftID(Service& s, const std::string& commitment) {
  for (const std::string& name : EKV_TRY(outboxNames(s))) {
    if (name.size() != 68 || !name.ends_with(".enc")) continue;
    const std::string id = name.substr(0, 64);
    if (!safeParcelID(id)) continue;
    base::Result<PaidParcel> r = outboxRead(s, id);
    if (!r) {
      if (r.error().IsNotExist()) continue;
      return base::Fail(r.error());
    }
    if (r->Tx.ContractID == commitment) return id;
  }
  return std::string();
}

// Callers here hold op shared. The id is a queued parcel's commitment or a paid record's
// transaction id, and the work runs on the node's context, not on that of whoever asked.
base::Task<StepAnswer> retryDeliveryLocked(Service& s, std::string id) {
  if (!safeParcelID(id)) co_return StepAnswer{.err = base::Fail(ErrDeliveryID)};
  base::Result<ParcelParts> p = parcelParts(s);
  if (!p) co_return StepAnswer{.err = base::Fail(p.error())};
  base::Status locked = co_await s.deliveryWork(id).Lock(p->node_ctx);
  if (!locked) co_return StepAnswer{.err = locked};
  Held stripe(s.deliveryWork(id));
  auto look = [&s, &id] { return outboxHas(s, id + ".queue"); };
  base::Result<bool> queued = co_await offDisk(look);
  if (!queued) co_return StepAnswer{.err = base::Fail(queued.error())};
  // The queue file comes first, because until the payment is saved there is no record to read.
  if (*queued) {
    const base::Context budget = p->node_ctx.WithTimeout(kPayBudget);
    co_return co_await advanceQueued(s, budget, id);
  }
  auto read = [&s, &id] { return outboxRead(s, id); };
  base::Result<PaidParcel> r = co_await offDisk(read);
  if (!r) co_return StepAnswer{.err = base::Fail(r.error())};
  // A pending recall goes before delivery, or the parcel could still be sent while it is being
  // taken back.
  if (r->RecallPending) co_return co_await finishRecall(s, p->node_ctx, id, std::move(*r));
  if (r->Delivered) co_return StepAnswer{.status = std::string(kStatusAlreadyDelivered)};
  co_return co_await stepPaid(s, *p, id, std::move(*r));
}

base::Task<StepAnswer> RetryParcel(Service& s, base::Context ctx, std::string id) {
  base::Status locked = co_await s.op_.LockShared(ctx);
  if (!locked) co_return StepAnswer{.err = locked};
  Held op(s.op_, Held::kShared);
  if (base::Status running = s.assertRunning(); !running) co_return StepAnswer{.err = running};
  co_return co_await retryDeliveryLocked(s, std::move(id));
}

// --- the loop ---

std::vector<DeliveryEntry> planDeliveries(
    DeliveryLoop& loop, const std::vector<std::pair<std::string, int64_t>>& listed,
    base::TimePoint now, size_t slots) {
  // Chooses what to start and marks it in flight at once, so a caller must hand back through
  // takeOutcome whatever it fails to start. The turn below needs listed in ascending order of id.
  std::set<std::string> present;
  std::vector<DeliveryEntry> eligible;
  for (const auto& [stem, size] : listed) {
    present.insert(stem);
    if (loop.done.contains(stem) || loop.in_flight.contains(stem)) continue;
    auto retry = loop.retry_after.find(stem);
    if (retry != loop.retry_after.end() && now < retry->second) continue;
    eligible.push_back({.id = stem, .large = size > static_cast<int64_t>(kLargeDelivery)});
  }
  std::erase_if(loop.retry_after, [&](const auto& e) { return !present.contains(e.first); });
  std::erase_if(loop.done, [&](const std::string& id) { return !present.contains(id); });

  std::vector<DeliveryEntry> start;
  if (eligible.empty()) return start;
  // The turn goes on after the entry started last, so early ids can't keep later ones waiting.
  // With a, b and d eligible and last at b, the order is d, a, b.
  size_t first = 0;
  while (first < eligible.size() && eligible[first].id <= loop.last) ++first;
  if (first == eligible.size()) first = 0;
  for (size_t n = 0; n < eligible.size(); ++n) {
    if (loop.in_flight.size() >= kDeliveryWorkers || start.size() >= slots) break;
    const DeliveryEntry& e = eligible[(first + n) % eligible.size()];
    // Passed over for now; smaller entries behind it may still take the slot.
    if (e.large && !loop.large.empty()) continue;
    loop.in_flight.insert(e.id);
    loop.last = e.id;
    if (e.large) loop.large = e.id;
    start.push_back(e);
  }
  return start;
}

void takeOutcome(DeliveryLoop& loop, const DeliveryOutcome& o) {
  loop.in_flight.erase(o.id);
  if (loop.large == o.id) loop.large.clear();
  if (o.retry_at) loop.retry_after[o.id] = *o.retry_at;
  if (o.done) loop.done.insert(o.id);
}

// Delivered parcels and those whose nonce is lost are done. Waiting and held ones rest for
// kDeliveryRetry, counted from the step's start t0. Other answers set neither field, which leaves
// the entry due at the next tick.
DeliveryOutcome outcomeOf(const std::string& id, const StepAnswer& a, base::TimePoint t0) {
  DeliveryOutcome o{.id = id};
  if (a.status == kStatusAlreadyDelivered || a.status == kStatusDeliveredNow ||
      (!a.err && a.err.error().Is(ErrNonceConsumed))) {
    o.done = true;
  } else if (a.status == kStatusWaiting || a.status == kStatusHeld) {
    o.retry_at = t0 + kDeliveryRetry;
  }
  return o;
}

namespace {

// The loop's state, shared with its workers, which report through a locked
// list read at each tick.
struct DeliveryTicks {
  Service& s;
  base::Context ctx;
  base::TaskGroup& workers;
  DeliveryLoop loop;
  std::mutex mu;
  std::vector<DeliveryOutcome> reports;  // under mu

  base::Task<void> worker(std::string id) {
    // The shared op taken for this worker by the tick.
    Held op(s.op_, Held::kShared);
    const base::TimePoint t0 = s.clock().Now();
    StepAnswer a = co_await retryDeliveryLocked(s, id);
    if (ctx.Err()) {
      std::lock_guard lk(mu);
      reports.push_back(outcomeOf(id, a, t0));
    }
  }

  static base::Task<void> skip() { co_return; }

  base::Task<void> tick() {
    {
      // Reports are folded in before op is tried, so finished workers free their slots even when
      // the rest of the tick is skipped.
      std::lock_guard lk(mu);
      for (const DeliveryOutcome& o : reports) takeOutcome(loop, o);
      reports.clear();
    }
    // A tick doesn't wait for op: while it is held exclusively, the scan is left to a later tick.
    if (!s.op_.TryLockShared()) co_return;
    base::Result<std::vector<std::pair<std::string, int64_t>>> listed;
    {
      Held op(s.op_, Held::kShared);
      auto list = [this]() -> base::Result<std::vector<std::pair<std::string, int64_t>>> {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const std::string& name : EKV_TRY(outboxNames(s))) {
          // Split at the first dot, so a name such as "x.enc.tmp" has the extension "enc.tmp" and
          // is skipped.
          const size_t dot = name.find('.');
          if (dot == std::string::npos) continue;
          const std::string stem = name.substr(0, dot);
          const std::string ext = name.substr(dot + 1);
          if (!safeParcelID(stem) || (ext != "enc" && ext != "queue")) continue;
          out.emplace_back(stem, outboxSize(s, name).value_or(0));
        }
        return out;
      };
      listed = co_await offDisk(list);
    }
    if (!listed) co_return;
    const std::vector<DeliveryEntry> start =
        planDeliveries(loop, *listed, s.clock().Now(), kDeliveryWorkers);
    for (size_t i = 0; i < start.size(); ++i) {
      // Each worker gets its own shared hold on op, taken here and released by the worker's Held;
      // after a failed spawn the tick releases it itself.
      if (s.op_.TryLockShared()) {
        if (workers.Spawn("deliverParcel", worker(start[i].id))) continue;
        s.op_.UnlockShared();
      }
      // Not started after all: this one and the rest are due at the next tick.
      for (size_t j = i; j < start.size(); ++j) takeOutcome(loop, {.id = start[j].id});
      break;
    }
  }
};

}  // namespace

base::Task<void> deliverPending(Service& s, base::Context ctx) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  base::TaskGroup workers(ex, ctx);
  base::TaskGroup recalls(ex, ctx);
  recalls.Spawn("resumeRecalls", resumeRecalls(s, recalls.Ctx()));
  DeliveryTicks ticks{.s = s, .ctx = ctx, .workers = workers};
  bool first = true;
  const std::function<base::Task<void>()> fn = [&ticks, &first]() -> base::Task<void> {
    // The first scan comes with the first tick, 4 s after the launch.
    if (std::exchange(first, false)) return ticks.skip();
    return ticks.tick();
  };
  // Workers use ticks and the other locals by reference, so both groups are waited for before this
  // frame ends.
  co_await runPeriodic(ctx, s.clock(), kDeliveryPeriod, fn);
  (void)co_await workers.Wait();
  (void)co_await recalls.Wait();
}

}  // namespace ekv::app
