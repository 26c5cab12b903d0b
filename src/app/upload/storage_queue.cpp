/*
 * Moves stored uploads through staging, payment, sending and receipt confirmation, a few records
 * per round. resumeStorageQueue loops on a tick or a wake-up, advanceReadyUpload chooses records
 * under s.mu_, and advanceUploadRecord carries one a step further and notes in the retry table
 * when it may be tried again. The choice is made on a snapshot, so later steps read the record
 * afresh and check its state. Where both are held, s.mu_ is taken before active_mu; signing a
 * payment happens under s.spend_. The retry table and the cursor belong to the loop.
 */
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/monitor/monitor.hpp"
#include "app/upload/quotes.hpp"
#include "app/payments/payments.hpp"
#include "app/route/route.hpp"
#include "app/upload/internal.hpp"
#include "app/upload/upload.hpp"
#include "ledger/ledger.hpp"
#include "ledger/terms.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

using namespace std::chrono_literals;

namespace {

// A copy taken under mu_. The shared pointers keep the wallet and ledger alive across suspensions,
// even if the service drops its own.
struct Ledgered {
  ledger::Config g;
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
};

base::Result<Ledgered> ledgered(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.wallet_ || !s.ledger_) return base::Fail(ErrNotRunning);
  return Ledgered{s.cfg_.network.ledger, s.wallet_, s.ledger_};
}

// True when an unconfirmed payment was signed for a price that no longer applies. Once the
// confirmed nonce reaches the payment's, the price is settled and no longer matters. A price that
// cannot be computed counts as unchanged. Prices are compared as formatted text, the form the
// record keeps.
bool obsoleteWith(const ledger::Config& g, const ledger::Ledger& l, const FileRecord& r,
                  uint64_t confirmed) {
  if (!g.StorageChoice() || r.NeedsQuote || r.Deletion || r.PaymentNonce == 0) return false;
  if (confirmed >= r.PaymentNonce) return false;
  base::Result<ledger::Amount> price =
      l.StoragePriceForTerm(r.Lease.LogicalBytes, r.Lease.UntilDeleted);
  return price && ledger::FormatAmount(*price) != r.Price;
}

// Returns a copy, so the caller can use the record after mu_ is released; a file that has gone
// gives nothing.
std::optional<FileRecord> recordOf(Service& s, const std::string& id) {
  std::lock_guard lk(s.mu_);
  const FileMap& files = filesLocked(s);
  auto it = files.find(id);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// RFC 3339 with optional fractional seconds of up to nine digits.
std::optional<base::TimePoint> parseCreated(std::string_view t) {
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  // The length test comes before the separators are read, and it also makes t[19] below valid.
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20 || t[4] != '-' ||
      t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (t[at] == '.') {
    size_t n = 0;
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // A tenth digit is refused, so nanos stays below one second.
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (t[at] - '0');
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Pads to nine digits: ".25" is read as 25 with n = 2 and becomes 250'000'000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    // The zone has to be exactly the last six characters, so trailing text is refused.
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3'600 + *om * 60) * (t[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Local time is UTC plus the offset, so the offset is taken off. timegm reads the fields as UTC
  // whatever the machine's time zone.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return base::TimePoint{std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos))};
}

}  // namespace

void notifyStorageQueue(Service& s) { uploadRun(s)->wake.notify(); }

// The caller holds s.mu_. Null means that nothing is running for the file. The shared pointer
// stays valid after the locks are released, even if the upload ends meanwhile.
std::shared_ptr<base::CancelSource> runningUploadLocked(Service& s, const std::string& file_id) {
  const std::shared_ptr<UploadRun> run = storageQuotesLocked(s).run;
  if (!run) return nullptr;
  std::lock_guard lk(run->active_mu);
  auto it = run->active.find(file_id);
  return it == run->active.end() ? nullptr : it->second;
}

// Registers the upload so that others can cancel it, and returns its context with the function
// that ends it. That function must be called: until then the file counts as active and
// advanceReadyUpload passes it over.
std::pair<base::Context, std::function<void()>> activeUpload(Service& s, const base::Context& ctx,
                                                             const std::string& file_id) {
  std::shared_ptr<UploadRun> run = uploadRun(s);
  auto cancel = std::make_shared<base::CancelSource>(ctx);
  {
    std::lock_guard lk(run->active_mu);
    run->active[file_id] = cancel;
  }
  base::Context child = cancel->Get();
  return {child, [run, cancel, file_id] {
            cancel->Cancel();
            std::lock_guard lk(run->active_mu);
            auto it = run->active.find(file_id);
            // A later call for the same file may have replaced the entry, so only this call's own
            // source is erased.
            if (it != run->active.end() && it->second == cancel) run->active.erase(it);
          }};
}

bool obsoleteStoragePrice(Service& s, const FileRecord& r) {
  base::Result<Ledgered> l = ledgered(s);
  if (!l) return false;
  return obsoleteWith(l->g, *l->ledger, r, l->ledger->Nonce(l->wallet->Address()));
}

// The record in memory is changed even when storing it fails; the caller sees the failure in the
// status.
base::Status requireNewQuote(Service& s, FileRecord& r) {
  markPriceChanged(r);
  return storeRecord(s, r);
}

// A missing outbox means no draft. A draft is a file named by 64 lowercase hex digits and
// ".queue", 70 characters in all; other names are passed over.
base::Result<bool> deliveryDraftPending(Service& s) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(s.DataDir()) / "parcel-outbox", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return base::Fail(base::Error::FromCode(ec, "list parcel outbox"));
  }
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() != 64 + 6 || !name.ends_with(".queue")) continue;
    if (std::all_of(name.begin(), name.begin() + 64,
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return true;
    }
  }
  // A failed increment also turns the iterator into the end one, so the loop can finish normally
  // with ec set. Reporting that as "no draft" would let a payment go ahead unchecked.
  if (ec) return base::Fail(base::Error::FromCode(ec, "list parcel outbox"));
  return false;
}

// Signs and stores the payment of an upload whose pieces are staged, but does not send it. True
// means signed, false that another payment or draft is in the way and the upload should wait; an
// error says why it cannot be paid.
base::Task<base::Result<bool>> fundStagedUpload(Service& s, base::Context ctx, FileRecord& r,
                                                base::TimePoint last_sync) {
  // A record that already has a payment ID or nonce has been signed for; signing again could pay
  // twice.
  if (!r.QueuedUpload || r.PendingUpload || !r.PaymentID.empty() || r.PaymentNonce != 0 ||
      r.NeedsQuote || r.Deletion) {
    co_return base::Fail(ErrNoEligibleApproval);
  }
  if (r.ReservedUpload && (r.Placements.empty() || !receiptsCompleteFor(r))) {
    co_return base::Fail(ErrReceiptsNeeded);
  }
  if (s.currentSlot(s.clock().Now()) >= r.Lease.EndSlot) {
    co_return base::Fail(ErrStagedLeaseExpired);
  }
  // A cheap early exit before the disk checks and the network sync. It is repeated under the spend
  // lock, where it counts.
  if (storagePaymentPending(s)) co_return false;
  const Ledgered on = EKV_CO_TRY(ledgered(s));
  EKV_CO_CHECK(r.Lease.Verify(on.g));
  const std::string folder = uploadStage(s.DataDir(), r.Lease.ID);
  // Each piece must be present as a regular file; Lstat does not follow a symbolic link. The
  // contents are not read here.
  for (const Placement& p : r.Placements) {
    EKV_CO_CHECK(ctx.Err());
    base::Result<localfs::FileInfo> info = s.fs().Lstat(localfs::Path(folder) / p.Hash);
    if (!info || !info->regular) co_return base::Fail(ErrStagingMissing);
  }
  const std::shared_ptr<StorageChain> chain = storageChain(s, *uploadRun(s));
  if (!chain) co_return base::Fail(ErrNotRunning);
  // A default time point stands for no known sync and forces one. The queue passes exactly that.
  if (last_sync == base::TimePoint{} || s.clock().Now() - last_sync > kSyncFresh) {
    EKV_CO_CHECK(co_await chain->Sync(ctx));
  }

  // Held until the payment is stored, so that no other holder of this lock can spend the same
  // balance or take the same nonce.
  EKV_CO_CHECK(co_await s.spend_.Lock(ctx));
  Held spend(s.spend_);
  EKV_CO_CHECK(ctx.Err());
  const ledger::Amount price = EKV_CO_TRY(
      on.ledger->StoragePriceForTerm(static_cast<uint64_t>(r.Size), r.Lease.UntilDeleted));
  // The price may have moved since the quote. The record then goes back for a new quote instead of
  // being charged a different amount.
  if (ledger::FormatAmount(price) != r.Price) {
    EKV_CO_CHECK(requireNewQuote(s, r));
    co_return base::Fail(ErrQuoteChanged);
  }
  // Asked again, because another payment may have started during the sync or the wait for the
  // lock.
  if (walletQueueBusy(s) || storagePaymentPending(s)) co_return false;
  if (EKV_CO_TRY(deliveryPaymentPending(s))) co_return false;
  if (EKV_CO_TRY(deliveryDraftPending(s))) co_return false;
  if (on.ledger->HasConfirmedContract(r.Lease.ID)) co_return base::Fail(ErrContractUsed);
  const std::string address = on.wallet->Address();
  if (on.ledger->Balance(address) < price) co_return base::Fail(ErrWaitingForEKV);
  // Takes the nonce after the ledger's, 8 if that is 7. This relies on the checks above having
  // found no other payment waiting.
  ledger::Transaction tx = EKV_CO_TRY(ledger::NewStoragePaymentForTerm(
      on.g, on.wallet.get(), price, on.ledger->Nonce(address) + 1, r.Lease.ID, r.Lease.Weights(),
      r.Lease.LogicalBytes, r.Lease.UntilDeleted));
  // Stored before the caller sends anything, so that after a crash the signed payment is found and
  // sent again instead of a second one being signed.
  markPaid(r, std::move(tx));
  EKV_CO_CHECK(storeRecord(s, r));
  co_return true;
}

base::Task<base::Status> resumeUploadAfterSync(Service& s, base::Context ctx, FileRecord& r,
                                               base::TimePoint last_sync) {
  auto [step, release] = activeUpload(s, ctx, r.ID);
  // Ends the active upload on each co_return below. It refers to release, which is declared
  // earlier and so outlives it.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } released{release};
  // An upload already paid for goes straight to sending, even while its route is paused; the pause
  // below only holds back new payments.
  if (r.PendingUpload) co_return co_await sendApprovedUpload(s, step, r, false);
  if (fileRoutePaused(s, r)) co_return base::Fail(ErrRoutePaused);
  std::shared_ptr<UploadRun> run = uploadRun(s);
  const std::shared_ptr<StorageChain> chain = storageChain(s, *run);
  if (!chain) co_return base::Fail(ErrNotRunning);
  // A record already reserved keeps to this path even when the chain no longer offers
  // reservations. Not being ready is no error: the record waits for a later round.
  if (r.ReservedUpload || chain->UploadReservationsEnabled()) {
    base::Result<bool> staged = co_await stageBeforeNonce(s, step, r);
    const bool ready = EKV_CO_TRY(std::move(staged));
    if (!ready) co_return base::Ok();
  }
  base::Result<bool> signed_payment = co_await fundStagedUpload(s, step, r, last_sync);
  const bool funded = EKV_CO_TRY(std::move(signed_payment));
  if (!funded) co_return base::Ok();
  // Only the timing report depends on this; a creation time that does not parse leaves the upload
  // unaffected.
  if (std::optional<base::TimePoint> created = parseCreated(r.Created)) {
    const auto waited = elapsedUpload(s.clock(), *created);
    run->queue_ms.store(waited.count(), std::memory_order_relaxed);
    monitorOf(s).events.queue.store(waited.count(), std::memory_order_relaxed);
    s.log(base::Sprintf("Upload %.8s · wallet queue and approval %s.", r.ID.c_str(),
                        formatUploadDuration(waited).c_str()));
  }
  co_return co_await sendApprovedUpload(s, step, r, true);
}

// Returns id on each path, skipped records included, so that the caller's cursor moves past it and
// one stuck file does not hold up the rest.
base::Task<std::string> advanceUploadRecord(Service& s, base::Context ctx, std::string id,
                                            RetryTable& retries, bool confirmation_only) {
  // Does not wait: if other work has this file, a later round comes back to it.
  if (!s.fileWork(id).TryLock()) co_return id;
  Held work(s.fileWork(id));
  // Read again under the file's lock, as the record may have changed since it was chosen.
  std::optional<FileRecord> r = recordOf(s, id);
  if (!r || r->NeedsQuote || r->Deletion || ctx.Done()) co_return id;
  base::Result<Ledgered> on = ledgered(s);
  if (!on) co_return id;
  const uint64_t confirmed = on->ledger->Nonce(on->wallet->Address());
  if (confirmation_only && !(r->ReceiptPayment && confirmed >= r->PaymentNonce)) co_return id;
  if (obsoleteWith(on->g, *on->ledger, *r, confirmed)) {
    if (base::Status st = requireNewQuote(s, *r); !st) {
      s.log(std::string(kQuoteUpdateFailedPrefix).append(st.error().Message()));
    }
    co_return id;
  }
  if (r->PendingUpload || r->QueuedUpload) {
    // The time limit depends on the bytes to be sent.
    const base::Context step =
        ctx.WithTimeout(storageTransferTimeout(s, uploadWireBytes(r->Lease)));
    base::Status st = co_await resumeUploadAfterSync(s, step, *r, base::TimePoint{});
    const base::TimePoint now = s.clock().Now();
    if (st) {
      // Everything is uploaded but a reserved upload is still unfinished, so it is polled at an
      // interval. Erasing the entry would make it due again at once.
      if (r->ReservedUpload && r->UploadedShards == static_cast<int64_t>(r->Placements.size())) {
        retries[id] = UploadRetry{.after = now + kProofPoll};
      } else {
        retries.erase(id);
      }
    } else if (r->NeedsQuote) {
      // Only a new quote can help here, so no retry is planned.
      retries.erase(id);
    } else if (!ctx.Done()) {
      std::chrono::nanoseconds previous{0};
      if (auto it = retries.find(id); it != retries.end()) previous = it->second.delay;
      // The delay doubles with each failure in a row: kFirstBackoff, then twice and four times
      // that, up to kMaxBackoff. A failure caused by shutdown is not counted.
      const std::chrono::nanoseconds delay = std::min<std::chrono::nanoseconds>(
          std::max<std::chrono::nanoseconds>(2 * previous, kFirstBackoff), kMaxBackoff);
      retries[id] = UploadRetry{.after = now + delay, .delay = delay};
      // Logs only when there was no delay before, so a long series of failures does not fill the
      // log.
      if (previous == std::chrono::nanoseconds{0}) {
        s.log(std::string(kRetryScheduledPrefix).append(st.error().Message()));
      }
    }
    co_return id;
  }
  if (r->ReceiptPayment) {
    base::Status st = co_await followStorageReceipt(s, ctx, *r);
    // followStorageReceipt may have settled the record; it is polled again only if not. The
    // receipt flag lets the next choice skip the wait once the nonce is confirmed.
    if (r->ReceiptPayment) {
      retries[id] = UploadRetry{.after = s.clock().Now() + kReceiptPoll, .receipt = true};
    }
    if (!st && !ctx.Done()) {
      s.log(std::string(kConfirmationPendingPrefix).append(st.error().Message()));
    }
  }
  co_return id;
}

base::Task<std::string> advanceReadyUpload(Service& s, base::Context ctx, std::string cursor,
                                           RetryTable& retries) {
  // If op_ cannot be shared right now, the round is skipped and the cursor stays where it was.
  if (ctx.Done() || !s.op_.TryLockShared()) co_return cursor;
  Held op(s.op_, Held::kShared);
  // ledgered() takes mu_ itself, so it has to be called before the block below locks it.
  base::Result<Ledgered> on = ledgered(s);
  if (!on) co_return cursor;
  const base::TimePoint now = s.clock().Now();
  const uint64_t slot = s.currentSlot(now);
  const bool pending = storagePaymentPending(s);
  const uint64_t confirmed = on->ledger->Nonce(on->wallet->Address());
  const std::string route = currentFileRoute(s);
  std::shared_ptr<UploadRun> run = uploadRun(s);

  std::optional<std::string> work_above, work_first, receipt_check, confirmation;
  {
    std::lock_guard lk(s.mu_);
    const FileMap& files = filesLocked(s);
    // Drops entries of files that are gone or have nothing left to do, so the table cannot outgrow
    // the catalog.
    std::erase_if(retries, [&](const auto& entry) {
      auto it = files.find(entry.first);
      if (it == files.end()) return true;
      const FileRecord& r = it->second;
      return r.Deletion || r.NeedsQuote || !(r.QueuedUpload || r.PendingUpload || r.ReceiptPayment);
    });
    std::lock_guard active_lk(run->active_mu);
    for (const auto& [id, r] : files) {
      // A paused route holds back queued and pending uploads, except those whose payment has
      // already been confirmed.
      const bool nonce_reached = r.PaymentNonce != 0 && confirmed >= r.PaymentNonce;
      if (fileRoutePaused(r, route) && (r.QueuedUpload || r.PendingUpload) && !nonce_reached) {
        continue;
      }
      if (r.NeedsQuote || r.Deletion || r.Lease.EndSlot <= slot || run->active.contains(id)) {
        continue;
      }
      auto entry = retries.find(id);
      // Due without an entry, after its time, or early when a receipt was awaited and the nonce
      // has now been reached.
      const bool due = entry == retries.end() || entry->second.after <= now ||
                       (entry->second.receipt && confirmed >= r.PaymentNonce);
      if (!due) continue;
      // A queued upload needs a new payment and so waits while one is pending; a pending upload
      // and one with an outdated price do not.
      const bool work =
          r.PendingUpload || (r.QueuedUpload && !pending) ||
          (confirmed < r.PaymentNonce && obsoleteWith(on->g, *on->ledger, r, confirmed));
      if (work) {
        // Goes round in turn: with a, b and c ready and visited in that order, cursor b picks c,
        // and cursor c finds none above it and starts again at a.
        if (id > cursor && !work_above) work_above = id;
        if (!work_first) work_first = id;
        continue;
      }
      if (!r.ReceiptPayment) continue;
      // Not confirmed yet: worth a look only when kReceiptPoll has passed since the receipts came
      // in.
      if (confirmed < r.PaymentNonce) {
        const base::TimePoint receipts{std::chrono::milliseconds(r.ReceiptsAt)};
        if (now - receipts >= kReceiptPoll && !receipt_check) receipt_check = id;
      } else if (!confirmation) {
        confirmation = id;
      }
    }
  }
  std::string out = cursor;
  // Both locks are released by now, as this may suspend. A confirmation is handled in addition to
  // the one record below, so steady upload work cannot delay it.
  if (confirmation) out = co_await advanceUploadRecord(s, ctx, *confirmation, retries, true);
  // Receipt checks come last and run only when no upload needs work.
  std::optional<std::string> next = work_above   ? work_above
                                    : work_first ? work_first
                                                 : receipt_check;
  if (next) co_return co_await advanceUploadRecord(s, ctx, *next, retries, false);
  co_return out;
}

base::Task<void> resumeStorageQueue(Service& s, base::Context ctx) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Returns to the caller before going on, so that mu_ is free by the time it is locked below.
  co_await asio::post(ex, asio::use_awaitable);
  std::shared_ptr<UploadRun> run = uploadRun(s);
  {
    // Weak: the run stays with its node, never with the service.
    std::lock_guard lk(s.mu_);
    s.wake_storage_ = [weak = std::weak_ptr<UploadRun>(run)] {
      if (std::shared_ptr<UploadRun> r = weak.lock()) r->wake.notify();
    };
  }
  RetryTable retries;
  std::string cursor;
  bool had_peers = false;
  while (!ctx.Done()) {
    size_t peers = 0;
    if (std::shared_ptr<StorageChain> chain = storageChain(s, *run))
      peers = chain->ConnectedPeers();
    // Failures collected without a peer say nothing about the uploads, so the first connection
    // makes them all due at once.
    if (peers > 0 && !had_peers) retries.clear();
    had_peers = peers > 0;
    bool transport = false;
    {
      // Read in each round, so a changed setting takes effect without restarting the loop.
      std::lock_guard lk(s.mu_);
      transport = !s.cfg_.network.transport.empty();
    }
    // With a transport configured but no peer connected, the round is skipped; with none
    // configured, it runs regardless.
    if (peers > 0 || !transport) cursor = co_await advanceReadyUpload(s, ctx, cursor, retries);
    // Sleeps until notified or until the tick, whichever comes first. The tick picks up retries
    // that fall due without a notification.
    co_await run->wake.wait(ctx, base::SteadyClock::now() + kQueueTick);
  }
}

}  // namespace ekv::app
