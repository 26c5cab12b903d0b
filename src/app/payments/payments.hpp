// The wallet payment queue: the user's coin transfers, kept sealed in
// "wallet-payments.enc" and signed one at a time, and the one other signed
// transaction (a price vote or a parcel delivery payment) that holds the
// wallet's next nonce until it is confirmed. Every signer of the wallet asks
// here first whether the nonce is free and how much of the balance is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/genesis.hpp"
#include "ledger/money.hpp"
#include "ledger/transaction.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::wallet {
class Wallet;
}
namespace ekv::ledger {
class Ledger;
}

namespace ekv::app {

inline constexpr size_t kMaxQueuedTransfers = 128;
inline constexpr int64_t kWalletQueueReadLimit = 262'144;
inline constexpr std::chrono::seconds kWalletPaymentPeriod{4};
inline constexpr std::chrono::seconds kWalletPaymentLimit{45};
inline constexpr size_t kIntentIDBytes = 32;
inline constexpr uint64_t kMaxSealedParcel = 67'000'000;
inline constexpr ledger::Amount kDeliveryBaseFee = 10'000;

inline const base::Sentinel ErrQueueOwner{
    "saved payment queue belongs to a different wallet or network, or exceeds its limit"};
inline const base::Sentinel ErrSavedIntent{"invalid saved transfer intent"};
inline const base::Sentinel ErrSignedDiffers{"signed transfer differs from saved approval"};
inline const base::Sentinel ErrSavedPrior{"invalid saved wallet transaction"};
// Its text carries the amount: "available after pending payments: %s EKV".
inline const base::Sentinel ErrNotAvailable{"available after pending payments"};
inline const base::Sentinel ErrTransferQueueFull{"wallet transfer queue is full"};
inline const base::Sentinel ErrQueuedDeliveryFee{"invalid queued delivery fee"};
inline const base::Sentinel ErrOtherSignature{"another wallet signature is awaiting confirmation"};
inline const base::Sentinel ErrAlreadySigned{"this transfer has already been signed"};
inline const base::Sentinel ErrIntentGone{"queued transfer no longer present"};
// Another signer must wait for the wallet's unconfirmed payment.
inline const base::Sentinel ErrEarlierPayment{"an earlier wallet payment is awaiting confirmation"};

inline constexpr std::string_view kTransferConfirmedPrefix = "Transfer confirmed: ";
inline constexpr std::string_view kStatusQueuedTransfer = "Queued";
inline constexpr std::string_view kStatusAwaitingConfirmation = "Awaiting confirmation";

// What a payment the user made answers: its transaction (or queued intent)
// and where it stands.
struct SendResult {
  std::string txid;
  std::string status;

  template <class V>
  void Fields(V& v) {
    v("txid", txid);
    v("status", status);
  }
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

// One approved transfer; only the first may carry its signed transaction.
struct TransferIntent {
  std::string ID;  // 64 lowercase hexadecimal digits
  std::string To;
  uint64_t Amount = 0;  // base units
  std::optional<ledger::Transaction> Signed;

  template <class V>
  void Fields(V& v) {
    v("ID", ID);
    v("To", To);
    v("Amount", Amount);
    v("Signed", Signed);
  }
  friend bool operator==(const TransferIntent&, const TransferIntent&) = default;
};

// The content of "wallet-payments.enc" before sealing.
struct WalletQueue {
  std::string Genesis;
  std::string Owner;
  std::vector<TransferIntent> Transfers;  // oldest first, null when empty
  std::optional<ledger::Transaction> Prior;
  uint64_t VoteEnd = 0;  // a price vote's window end slot, else 0

  template <class V>
  void Fields(V& v) {
    v("Genesis", Genesis);
    v("Owner", Owner);
    v("Transfers", Transfers);
    v("Prior", Prior);
    v("VoteEnd", VoteEnd);
  }
  friend bool operator==(const WalletQueue&, const WalletQueue&) = default;
};

// What one queued parcel delivery will cost when it is paid.
struct QueuedDeliveryCost {
  uint64_t sealed_bytes = 0;  // length of the sealed parcel
  ledger::Amount gift = 0;
};

// How the queue reads the parcel client's files (its "parcel-outbox"
// folder); unset, no parcel counts.
struct ParcelReaders {
  // The payment of the outbox record of a parcel ID; a vanished record is a
  // not-exist failure.
  std::function<base::Result<ledger::Transaction>(Service&, const std::string& id)> outbox_payment;
  std::function<base::Result<QueuedDeliveryCost>(Service&, const std::string& commitment)>
      queued_delivery;
};

// The ledger calls of the queue; by default the running node's chain service
// with the configured authority.
class PaymentChain {
 public:
  virtual ~PaymentChain() = default;
  virtual base::Task<base::Status> Sync(chainnet::CallContext ctx) = 0;
  virtual base::Task<base::Result<std::string>> Submit(chainnet::CallContext ctx,
                                                       ledger::Transaction tx) = 0;
};

// The queue as the service record holds it (Service::payments_).
class WalletPayments final : public PaymentQueue {
 public:
  WalletQueue queue;  // under Service::mu_, replaced whole after each save
  ParcelReaders parcels;
  std::shared_ptr<PaymentChain> chain;  // null: the running node's
  // The transaction the queue waits on and since when, as this run saw it.
  std::string waiting_on;  // under Service::mu_
  base::TimePoint waiting_since;

  void pendingRows(Service& s, std::vector<PendingTransfer>& out) override;
};

// The ledger calls of p: its own chain, or the running node's.
std::shared_ptr<PaymentChain> paymentChain(Service& s, const WalletPayments& p);

// --- the file ---

base::Result<base::Bytes> encodeWalletQueue(const WalletQueue& q);
// Decodes plaintext and checks it against the expected owner and network.
base::Result<WalletQueue> decodeWalletQueue(base::ByteView plain, const WalletQueue& expected,
                                            const ledger::Config& profile);
// The queue of the service directory; an empty one when there is no file.
// On failure the error alone: the start fails with it.
base::Result<std::shared_ptr<WalletPayments>> loadWalletQueue(Service& s, const wallet::Wallet& w,
                                                              const ledger::Config& profile,
                                                              ParcelReaders parcels = {});
// Seals and writes q, then installs it under mu; on failure memory stays.
// The caller holds spend.
base::Status saveWalletQueue(Service& s, WalletQueue q);

// --- what the other signers ask; the caller holds spend ---

// A live stored-file record holds a payment above the confirmed nonce.
bool storagePaymentPending(Service& s);
// A parcel outbox record holds a payment above the confirmed nonce.
base::Result<bool> deliveryPaymentPending(Service& s);
bool priorPending(Service& s, const WalletQueue& q);
bool walletQueueBusy(Service& s);
base::Result<ledger::Amount> availableToApprove(Service& s);
base::Status reserveApproval(Service& s, ledger::Amount amount);

// --- the queue's operations ---

struct Approval {
  std::string id;
  bool must_wait = false;
};
base::Task<base::Result<Approval>> approveTransfer(Service& s, base::Context ctx, std::string to,
                                                   ledger::Amount amount);
// One step under spend: the transaction to submit now, if any. An intent ID
// asks only for that intent.
base::Task<base::Result<std::optional<ledger::Transaction>>> nextWalletTransaction(
    Service& s, base::Context ctx, std::string intent_id);
struct Advance {
  std::optional<ledger::Transaction> tx;
  base::Status submitted;  // the submission's failure, when tx was sent
};
// Sync, step, submit, as payment traffic on the wallet lane.
base::Task<base::Result<Advance>> advanceWalletQueue(Service& s, base::Context ctx,
                                                     std::string intent_id);
// The node's task: every 4 s, the first after 4 s, until ctx ends.
base::Task<void> resumeWalletPayments(Service& s, base::Context ctx);
// Keeps a recalled parcel's signed payment as the prior.
base::Task<base::Status> preserveDeliveryPayment(Service& s, base::Context ctx,
                                                 ledger::Transaction payment);
base::Task<base::Status> CancelQueuedTransfer(Service& s, base::Context ctx, std::string id);

// The rows of the state record, one per intent in order; a row that waits
// names the transaction it waits on and for how long.
std::vector<PendingTransfer> summaries(Service& s);

// A duration as the activity log prints it, whole seconds: "1h2m3s", "45s".
std::string compactSeconds(std::chrono::seconds d);

}  // namespace ekv::app
