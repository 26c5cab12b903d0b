// The user's storage and payment operations as the window calls them: an
// upload from a quote, a stored file's name, a download into a new local
// file, a coin transfer and the retry of an unfinished upload or payment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/payments/payments.hpp"
#include "app/upload/upload.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/transaction.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

inline constexpr std::string_view kDownloadTempPrefix = ".pieceloft-download-";
inline constexpr std::chrono::seconds kRetryLimit{45};
inline constexpr std::chrono::seconds kRepairLocationsLimit{5};

inline const base::Sentinel ErrCopies{"choose three or four copies"};
inline const base::Sentinel ErrSyncFirst{"synchronize balance first"};
inline const base::Sentinel ErrInsufficientForStorage{
    "insufficient confirmed EKV for this storage payment; earn from verified hosting or receive "
    "a transfer first"};
inline const base::Sentinel ErrUploadIncomplete{"encrypted upload incomplete"};
inline const base::Sentinel ErrChangedWhileReading{
    "file changed while reading; upload was not committed"};
inline const base::Sentinel ErrNonceReserved{
    "confirmed wallet nonce is reserved for another payment"};
inline const base::Sentinel ErrPaymentNotAccepted{
    "copies and recovery metadata saved, but payment was not accepted"};
inline const base::Sentinel ErrFileUnavailable{"file unavailable"};
inline const base::Sentinel ErrDestinationExists{
    "choose a new filename; existing files are never overwritten"};
inline const base::Sentinel ErrPublishDownload{"publish verified download without overwrite"};
inline const base::Sentinel ErrSendAmount{"enter a positive EKV amount with up to eight decimals"};
inline const base::Sentinel ErrRecipient{"invalid recipient EKV address"};
inline const base::Sentinel ErrRequoteOriginal{"choose the original file again for a new quote"};
inline const base::Sentinel ErrRepairFirst{"finish the existing repair amendment first"};
inline const base::Sentinel ErrPreviousPayment{"previous storage payment is awaiting confirmation"};
inline const base::Sentinel ErrRetryConflict{
    "payment conflict: review the wallet before uploading again"};
// A retry of a record that only the storage queue can carry on, before the
// queue's steps are given (OperationSeams).
inline const base::Sentinel ErrNoStorageQueue{"storage queue unavailable"};

inline constexpr std::string_view kLogCopiesUnpaid =
    "Encrypted copies stored; payment submission failed. Recovery metadata was saved.";
inline constexpr std::string_view kLogStored =
    "Encrypted file stored on distinct peers. Storage payment is queued for proof verification.";
inline constexpr std::string_view kLogBackupRestored =
    "Network download incomplete. Verified and restored the encrypted backup on this device.";
inline constexpr std::string_view kLogReplicaCacheFailed =
    "Downloaded file verified. Could not cache updated replica locations: ";
inline constexpr std::string_view kLogDownloaded =
    "Download verified against its authenticated manifest and original SHA-256.";

inline constexpr std::string_view kSendConfirmed = "Confirmed";
inline constexpr std::string_view kSendQueuedForBlock = "Queued for block confirmation";
inline constexpr std::string_view kSendSavedForRetry = "Signed and saved for automatic retry";
inline constexpr std::string_view kSendQueuedLocally = "Queued locally";

inline constexpr std::string_view kRetryResumed = "Upload resumed";
inline constexpr std::string_view kRetryQueuedForPayment = "Queued for payment";
inline constexpr std::string_view kRetryAwaitingProof =
    "Upload resumed; waiting for proof confirmation.";
inline constexpr std::string_view kRetryConfirmed = "Storage payment is already confirmed.";
inline constexpr std::string_view kRetryAccepted =
    "Storage payment accepted; awaiting proof verification.";
inline constexpr std::string_view kRetryResubmitted =
    "Original storage payment resubmitted. Waiting for proof verification.";


// The network calls of the operations; by default the running node's, with
// the configured storage authority.
class OperationNetwork {
 public:
  virtual ~OperationNetwork() = default;
  virtual base::Task<base::Status> Sync(chainnet::CallContext ctx) = 0;
  virtual base::Task<base::Result<std::string>> Register(chainnet::CallContext ctx,
                                                         rewards::Lease lease,
                                                         ledger::Transaction payment) = 0;
  // The wallet address of the peer's signed identity.
  virtual base::Task<base::Result<std::string>> WalletOf(chainnet::CallContext ctx,
                                                         std::string peer) = 0;
  virtual base::Task<p2p::Replicated> Replicate(base::Context ctx, base::ByteView piece,
                                                int copies) = 0;
  virtual base::Task<base::Result<std::vector<rewards::Assignment>>> RepairLocations(
      chainnet::CallContext ctx, std::string lease_id) = 0;
};

// What the operations take from the storage queue and the automatic upload,
// which come later; set before the first start, never while a node runs.
// An unset one: lab uploads and the queue's records are refused with
// ErrNoStorageQueue, and a coin transfer asks the payment queue alone whether
// a storage payment is pending.
struct OperationSeams {
  // The automatic upload of a quote (lab chains).
  std::function<base::Task<base::Result<FileSummary>>(Service&, base::Context, std::string token)>
      upload_automatically;
  // Whether a storage payment awaits confirmation; the caller holds spend.
  std::function<bool(Service&)> storage_payment_pending;
  // A queued upload carried on after a sync: true once it reached a signed
  // payment and sent it.
  std::function<base::Task<base::Result<bool>>(Service&, base::Context, FileRecord)> resume_queued;
  // A signed, unregistered payment marked active and sent.
  std::function<base::Task<base::Status>(Service&, base::Context, FileRecord)> send_approved;
  // A registered payment followed once; the record as it stands after.
  std::function<base::Task<base::Result<FileRecord>>(Service&, base::Context, FileRecord)>
      follow_receipt;
  // Null: the running node's.
  std::shared_ptr<OperationNetwork> network;
};
OperationSeams& operationSeams();

base::Task<base::Result<FileSummary>> Upload(Service& s, base::Context ctx, std::string token,
                                             int copies);
base::Result<std::string> FileName(Service& s, std::string_view file_id);
base::Task<base::Status> DownloadTo(Service& s, base::Context ctx, std::string file_id,
                                    std::string destination);
// The bulk flows open now, uploads and downloads.
size_t openBulkFlows(Service& s);
base::Task<base::Result<SendResult>> Send(Service& s, base::Context ctx, std::string to,
                                          std::string amount);
base::Task<base::Result<std::string>> RetryStorage(Service& s, base::Context ctx,
                                                   std::string file_id);

}  // namespace ekv::app
