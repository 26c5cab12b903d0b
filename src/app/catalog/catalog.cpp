#include "app/catalog/catalog.hpp"

#include <utility>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

std::string FileRecord::uploadMode() const {
  if (DirectFiles) return "tor";
  if (FileMode == "auto" || FileMode == "auto-direct") return "auto";
  if (FileMode == "relay") return "relay";
  return "tor";
}

void markQueued(FileRecord& r) {
  r.QueuedUpload = true;
  r.ReservedUpload = false;
  r.Status = kStatusQueued;
}

void markReserving(FileRecord& r) {
  r.ReservedUpload = true;
  r.Status = kStatusReserving;
}

void markReceipted(FileRecord& r, int64_t now_ms) {
  if (r.ReceiptsAt == 0) r.ReceiptsAt = now_ms;
  r.Status = kStatusVerifying;
}

void markPaid(FileRecord& r, ledger::Transaction payment) {
  r.ReservedUpload = false;
  r.GrantAt = 0;
  r.QueuedUpload = false;
  r.PaymentID = payment.ID();
  r.PaymentNonce = payment.Nonce;
  r.PendingUpload = std::move(payment);
  r.Status = kStatusPaid;
}

void markRegistered(FileRecord& r, bool confirmed) {
  std::optional<ledger::Transaction> payment = std::exchange(r.PendingUpload, std::nullopt);
  r.ReceiptPayment = confirmed ? std::nullopt : std::move(payment);
  r.ReceiptMasks.clear();
  r.UploadedShards = 0;
  r.Status = kStatusRegistered;
}

void markConfirmed(FileRecord& r) { r.ReceiptPayment.reset(); }

namespace {

void stopUpload(FileRecord& r, std::string_view status) {
  r.NeedsQuote = true;
  r.PendingUpload.reset();
  r.ReceiptPayment.reset();
  r.ReceiptMasks.clear();
  r.UploadedShards = 0;
  r.Status = status;
}

}  // namespace

void markPriceChanged(FileRecord& r) { stopUpload(r, kStatusPriceChanged); }
void markPaymentConflict(FileRecord& r) { stopUpload(r, kStatusPaymentConflict); }

base::Result<base::Bytes> encodeCatalog(const FileMap& files, const wallet::Wallet& w) {
  // Catalog's own encoding, without a copy of every record.
  std::string body = EKV_TRY(json::Encode(files));
  crypto::CleanseOnExit wipe_body(body);
  const std::string head =
      base::Sprintf("{\"version\":%lld,\"files\":", static_cast<long long>(kCatalogVersion));
  std::string text;
  crypto::CleanseOnExit wipe_text(text);
  text.reserve(head.size() + body.size() + 1);
  text.append(head).append(body).push_back('}');
  if (text.size() > kMaxCatalogJSON) return base::Fail(ErrCatalogTooLarge);
  const crypto::SecretBytes seed = w.Seed();
  return localfs::Seal(seed.view(), base::AsBytes(text), "catalog");
}

const FileMap& filesLocked(const Service& s) {
  static const FileMap kNone;
  return s.files_ ? s.files_->Files : kNone;
}

}  // namespace ekv::app
