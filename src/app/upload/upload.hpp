// The road of an upload from its quote to a confirmed storage payment. The
// automatic upload encrypts and stages the file and stores a queued record;
// the storage queue then drives every unfinished record on, one at a time:
// reservation and pieces to the hosts where the network asks for it, the
// signed payment, registration, and the block that confirms it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/catalog/catalog.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/transfer/flows.hpp"
#include "app/upload/hosts.hpp"
#include "app/upload/sending.hpp"
#include "app/upload/stage.hpp"
#include "ledger/money.hpp"
#include "ledger/transaction.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

inline constexpr int64_t kAutomaticPieceBytes = 4'194'288;
inline constexpr std::chrono::seconds kProofPoll{2};
inline constexpr std::chrono::seconds kReceiptPoll{60};
inline constexpr std::chrono::seconds kGrantLife{60};
inline constexpr std::chrono::seconds kFirstBackoff{2};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kSyncFresh{2};
inline constexpr std::chrono::seconds kResubmitLimit{12};
inline constexpr std::chrono::seconds kQueueTick{1};

// uploadAutomatically
inline const base::Sentinel ErrLabOnly{
    "automatic admission is only enabled in this isolated laboratory"};
inline const base::Sentinel ErrUploadPriceChanged{
    "storage price changed; choose the file again for a new quote"};
inline const base::Sentinel ErrInsufficientEKV{"insufficient confirmed EKV"};
inline const base::Sentinel ErrChangedAfterQuote{"file changed after quote"};
// Wraps the cause, which stays recognisable.
inline constexpr std::string_view kSavedForRetry =
    "encrypted upload saved in My Files. The app will retry automatically";
// sendApprovedUpload
inline const base::Sentinel ErrNoPendingUpload{"no pending upload"};
inline const base::Sentinel ErrInvalidStagedLease{"invalid staged lease"};
inline const base::Sentinel ErrInvalidStagedPayment{"invalid staged payment"};
inline const base::Sentinel ErrPendingLeaseExpired{
    "pending lease expired; preserve the staging backup; start a fresh test upload"};
inline const base::Sentinel ErrNonceTaken{
    "the pending storage nonce was used by another transaction"};
// fundStagedUpload
inline const base::Sentinel ErrNoEligibleApproval{"upload has no eligible unsigned approval"};
inline const base::Sentinel ErrReceiptsNeeded{"reserved upload still needs storage receipts"};
inline const base::Sentinel ErrStagedLeaseExpired{"staged lease has expired"};
inline const base::Sentinel ErrStagingMissing{
    "encrypted staging missing; restore the staged file or delete the queued upload"};
inline const base::Sentinel ErrQuoteChanged{
    "the storage quote has changed; choose the source file again"};
inline const base::Sentinel ErrContractUsed{"storage contract already used; no new payment signed"};
inline const base::Sentinel ErrWaitingForEKV{"waiting for enough confirmed EKV"};
// stageBeforeNonce and followStorageReceipt
inline const base::Sentinel ErrInvalidReservation{"invalid upload reservation request"};
inline const base::Sentinel ErrReservationStaging{
    "missing encrypted staging for upload reservation"};
inline const base::Sentinel ErrMissingReceipts{"missing storage receipts"};
inline const base::Sentinel ErrInvalidReceiptState{"invalid storage receipt state"};
inline const base::Sentinel ErrReceiptDiffers{"storage receipt differs from approved payment"};
inline const base::Sentinel ErrWaitingHistory{"waiting for the original storage payment history"};

inline constexpr std::string_view kRetryScheduledPrefix =
    "Upload interrupted. Automatic retry scheduled: ";
inline constexpr std::string_view kConfirmationPendingPrefix = "Storage confirmation pending: ";
inline constexpr std::string_view kQuoteUpdateFailedPrefix = "Could not update storage quote: ";

// The record as the window lists it (app/state).
FileSummary summaryOf(const FileRecord& r);

// The chain service calls of the upload road; by default the running node's,
// with the configured authority.
class StorageChain {
 public:
  virtual ~StorageChain() = default;
  virtual size_t ConnectedPeers() = 0;
  virtual bool UploadReservationsEnabled() = 0;
  virtual base::Task<base::Status> Sync(base::Context ctx) = 0;
  // A stale price fails with chainnet::ErrPriceChanged.
  virtual base::Task<base::Result<std::string>> Register(base::Context ctx, rewards::Lease lease,
                                                         ledger::Transaction payment) = 0;
  virtual base::Task<base::Status> ReserveUpload(base::Context ctx, rewards::Lease lease,
                                                 ledger::Amount amount) = 0;
  virtual base::Task<base::Status> CheckUploadProofs(base::Context ctx, std::string lease_id) = 0;
};

// Wakes the storage queue: one pending wake at a time, the rest dropped.
class QueueWake {
 public:
  void notify();
  // Returns once woken, ctx has ended or `until` has passed; takes the wake.
  base::Task<void> wait(base::Context ctx, base::SteadyTime until);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::shared_ptr<base::CancelSource> waiter_;
};

// What the uploads of one running node share. The seams are set by tests;
// left null, each step binds the running node's own.
struct UploadRun {
  explicit UploadRun(const base::Clock& clock) : bulk(clock), history(clock) {}
  std::shared_ptr<StorageChain> chain;
  std::shared_ptr<UploadHostNetwork> hosts;
  PutFunc put;
  HostTimings timings;
  BulkManager bulk;
  HostPerformance history;
  StageBudget budget;
  QueueWake wake;
  // File ID to the cancel of the upload step running for it.
  std::mutex active_mu;
  std::map<std::string, std::shared_ptr<base::CancelSource>> active;
  // The monitor's figures, milliseconds.
  std::atomic<int64_t> queue_ms{0};
  std::atomic<int64_t> confirmed_ms{0};
};
// The run of the node now running (made on first use).
std::shared_ptr<UploadRun> uploadRun(Service& s);

// The queue's schedule of one record.
struct UploadRetry {
  base::TimePoint after;
  std::chrono::nanoseconds delay{0};
  bool receipt = false;
};
using RetryTable = std::map<std::string, UploadRetry>;

// --- the automatic upload ---

// Takes the quote, encrypts and stages the file, stores the queued record and
// drives it as far as it goes; the caller holds op shared.
base::Task<base::Result<FileSummary>> uploadAutomatically(Service& s, base::Context ctx,
                                                          std::string token);
// Registers the record's signed lease and payment and releases its staging;
// the caller holds the file's work lock.
base::Task<base::Status> sendApprovedUpload(Service& s, base::Context ctx, FileRecord& record,
                                            bool synced);
// 1,800 s, plus 1 s per started 128,000 bytes on a network with a transport.
std::chrono::seconds storageTransferTimeout(Service& s, int64_t bytes);
std::chrono::seconds storageTransferTimeout(bool transport, int64_t bytes);
// Time since start, whole milliseconds, never negative.
std::chrono::milliseconds elapsedUpload(const base::Clock& clock, base::TimePoint start);
// "0s", "850ms", "12.345s", "1m2.003s", "1h0m0s".
std::string formatUploadDuration(std::chrono::milliseconds d);
// RFC 3339 in UTC with three fractional digits.
std::string uploadCreatedTime(base::TimePoint t);

// --- the storage queue ---

void notifyStorageQueue(Service& s);
// The node's queue task, until ctx ends.
base::Task<void> resumeStorageQueue(Service& s, base::Context ctx);
// One pass: at most one confirmation and one other record; the new cursor.
base::Task<std::string> advanceReadyUpload(Service& s, base::Context ctx, std::string cursor,
                                           RetryTable& retries);
base::Task<std::string> advanceUploadRecord(Service& s, base::Context ctx, std::string id,
                                            RetryTable& retries, bool confirmation_only);
// Drives the record one step as far as it goes; a zero last_sync asks for a
// sync before signing.
base::Task<base::Status> resumeUploadAfterSync(Service& s, base::Context ctx, FileRecord& record,
                                               base::TimePoint last_sync);
// The cancel of the upload step running for the file now, null when none
// runs; the caller holds mu.
std::shared_ptr<base::CancelSource> runningUploadLocked(Service& s, const std::string& file_id);
// A child of ctx that file deletion can cancel; the function ends it.
std::pair<base::Context, std::function<void()>> activeUpload(Service& s, const base::Context& ctx,
                                                             const std::string& file_id);
// Signs the storage payment; false without an error while it must wait.
base::Task<base::Result<bool>> fundStagedUpload(Service& s, base::Context ctx, FileRecord& record,
                                                base::TimePoint last_sync);
bool obsoleteStoragePrice(Service& s, const FileRecord& record);
base::Status requireNewQuote(Service& s, FileRecord& record);
// A parcel delivery waits to be signed in the outbox.
base::Result<bool> deliveryDraftPending(Service& s);

// --- reservation and confirmation ---

// Reserves the upload, sends its pieces and asks whether they are proven;
// true once the payment may be signed.
base::Task<base::Result<bool>> stageBeforeNonce(Service& s, base::Context ctx, FileRecord& record);
// Follows a registered payment until a block confirms it.
base::Task<base::Status> followStorageReceipt(Service& s, base::Context ctx, FileRecord& record);

}  // namespace ekv::app
