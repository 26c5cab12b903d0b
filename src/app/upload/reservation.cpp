/*
 * Carries an upload through the steps around its storage payment. stageBeforeNonce works on a
 * queued record that has no payment yet: it checks the price, reserves the upload through the
 * chain, sends missing pieces and asks for the upload proofs. followStorageReceipt works on a
 * record that holds a signed payment and settles it, resubmits it or reports that it must wait.
 * Both change the caller's record and store it as they go, so a later call continues from what the
 * record says.
 */
#include "app/monitor/monitor.hpp"
#include "app/upload/internal.hpp"
#include "app/upload/upload.hpp"
#include "chainnet/service/price.hpp"
#include "ledger/ledger.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

using namespace std::chrono_literals;

namespace {

struct Signer {
  ledger::Config g;
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
};

// Config, wallet and ledger are copied together under mu_, so the rest of a call works with one
// consistent set even if the service drops its own.
base::Result<Signer> signer(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.wallet_ || !s.ledger_) return base::Fail(ErrNotRunning);
  return Signer{s.cfg_.network.ledger, s.wallet_, s.ledger_};
}

}  // namespace

base::Task<base::Result<bool>> stageBeforeNonce(Service& s, base::Context ctx, FileRecord& r) {
  const Signer on = EKV_CO_TRY(signer(s));
  // A nonce, payment ID or receipt means a payment already exists, and this step must come before
  // one. A lease that has reached its end slot or belongs to another wallet is refused too.
  if (!r.QueuedUpload || r.PendingUpload || r.PaymentNonce != 0 || !r.PaymentID.empty() ||
      r.ReceiptPayment || r.NeedsQuote || r.Deletion || r.Lease.Owner() != on.wallet->Address() ||
      !r.Lease.Verify(on.g) || s.currentSlot(s.clock().Now()) >= r.Lease.EndSlot) {
    co_return base::Fail(ErrInvalidReservation);
  }
  const ledger::Amount price =
      EKV_CO_TRY(on.ledger->StoragePriceForTerm(r.Lease.LogicalBytes, r.Lease.UntilDeleted));
  // Compared as text, the form in which the record keeps its price.
  if (ledger::FormatAmount(price) != r.Price) {
    EKV_CO_CHECK(requireNewQuote(s, r));
    co_return base::Fail(chainnet::ErrPriceChanged);
  }
  if (!r.ReservedUpload) {
    const std::string folder = uploadStage(s.DataDir(), r.Lease.ID);
    // Only presence as a regular file is checked here, not size or content.
    for (const Placement& p : r.Placements) {
      EKV_CO_CHECK(ctx.Err());
      base::Result<localfs::FileInfo> info = s.fs().Lstat(localfs::Path(folder) / p.Hash);
      if (!info || !info->regular) co_return base::Fail(ErrReservationStaging);
    }
    markReserving(r);
    EKV_CO_CHECK(storeRecord(s, r));
  }

  std::shared_ptr<UploadRun> run = uploadRun(s);
  const std::shared_ptr<StorageChain> chain = storageChain(s, *run);
  if (!chain) co_return base::Fail(ErrNotRunning);
  const int64_t placements = static_cast<int64_t>(r.Placements.size());
  const bool acknowledged = r.UploadedShards == placements;
  const bool fresh = r.GrantAt != 0 && s.clock().UnixMillis() - r.GrantAt <
                                           std::chrono::milliseconds(kGrantLife).count();
  // Both are needed to skip this block. With 10 of 10 pieces acknowledged but an old grant, the
  // upload is reserved again and nothing is sent; with 9 of 10, it is reserved again and the
  // missing one sent even under a fresh grant.
  if (!(acknowledged && fresh)) {
    base::Status reserved = co_await chain->ReserveUpload(ctx, r.Lease, price);
    if (!reserved) {
      if (reserved.error().Is(chainnet::ErrPriceChanged)) EKV_CO_CHECK(requireNewQuote(s, r));
      co_return base::Fail(reserved.error());
    }
    r.GrantAt = s.clock().UnixMillis();
    if (r.UploadedShards < placements) EKV_CO_CHECK(co_await sendMissingPieces(s, *run, ctx, r));
    if (r.UploadedShards != placements || !receiptsCompleteFor(r)) {
      co_return base::Fail(ErrMissingReceipts);
    }
    markReceipted(r, s.clock().UnixMillis());
    EKV_CO_CHECK(storeRecord(s, r));
  }
  base::Status proven = co_await chain->CheckUploadProofs(ctx, r.Lease.ID);
  // A failed proof check is an answer of false, not an error; only a cancelled ctx turns it into
  // one.
  if (proven) co_return true;
  if (ctx.Done()) co_return base::Fail(ctx.Err().error());
  co_return false;
}

base::Task<base::Status> followStorageReceipt(Service& s, base::Context ctx, FileRecord& r) {
  if (!r.ReceiptPayment || r.Deletion || r.NeedsQuote || r.PendingUpload || r.QueuedUpload) {
    co_return base::Fail(ErrInvalidReceiptState);
  }
  const Signer on = EKV_CO_TRY(signer(s));
  const std::string address = on.wallet->Address();
  const ledger::Transaction tx = *r.ReceiptPayment;
  if (tx.ID() != r.PaymentID || tx.Nonce != r.PaymentNonce || tx.Sender() != address ||
      tx.Kind != ledger::kKindStoragePayment || tx.ContractID != r.Lease.ID ||
      tx.Sender() != r.Lease.Owner() ||
      !tx.MatchesStorageTerms(on.g, r.Lease.LogicalBytes, r.Lease.UntilDeleted) ||
      !tx.Verify(on.g)) {
    co_return base::Fail(ErrReceiptDiffers);
  }
  const uint64_t confirmed = on.ledger->Nonce(address);
  // Say the payment has nonce 7. At a confirmed nonce of 7 or more that nonce is used, by this
  // payment or another; at 6 the payment is next and may be submitted again; at 5 an earlier
  // transaction is still awaited.
  if (confirmed >= tx.Nonce) {
    const bool ours = on.ledger->ConfirmedTransaction(tx.ID()).second;
    r.ReceiptPayment.reset();
    if (!ours) {
      r.Status = kStatusPaymentConflict;
      r.NeedsQuote = true;
    }
    EKV_CO_CHECK(storeRecord(s, r));
    if (ours) {
      // The clock may have been set back since the receipts, so the wait is kept from going
      // negative.
      const std::chrono::milliseconds since{
          r.ReceiptsAt == 0 ? 0 : std::max<int64_t>(0, s.clock().UnixMillis() - r.ReceiptsAt)};
      if (r.ReceiptsAt != 0) {
        uploadRun(s)->confirmed_ms.store(since.count());
        monitorOf(s).events.confirmed.store(since.count(), std::memory_order_relaxed);
      }
      s.log(base::Sprintf("Upload %.8s · block confirmation observed %s after receipts.",
                          r.ID.c_str(), formatUploadDuration(since).c_str()));
    } else {
      s.log(base::Sprintf(
          "Upload %.8s · another transaction used the approved nonce. No new payment was signed.",
          r.ID.c_str()));
    }
    notifyStorageQueue(s);
    co_return base::Ok();
  }
  // The same signed transaction goes out again under the same nonce, so no second payment can
  // arise.
  if (tx.Nonce == confirmed + 1 && r.Lease.Revision == 0 && r.Lease.Verify(on.g)) {
    const std::shared_ptr<StorageChain> chain = storageChain(s, *uploadRun(s));
    if (!chain) co_return base::Fail(ErrNotRunning);
    const base::Context bounded = ctx.WithTimeout(kResubmitLimit);
    base::Result<std::string> again = co_await chain->Register(bounded, r.Lease, tx);
    if (!again) co_return base::Fail(again.error());
    s.log(
        base::Sprintf("Upload %.8s · original storage payment resubmitted while awaiting a block.",
                      r.ID.c_str()));
    co_return base::Ok();
  }
  co_return base::Fail(ErrWaitingHistory);
}

}  // namespace ekv::app
