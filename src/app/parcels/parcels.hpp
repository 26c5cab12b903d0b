// Parcels from the sender's side: preparing and paying one (an open quote,
// then a saved payment), the outbox "parcel-outbox" of sealed records that a
// paid parcel lives in until it is delivered, recalled or deleted, the queue
// of parcels waiting for an earlier payment, the delivery and recall loops;
// and the recipient's inbox as the window sees it. The mail protocol itself
// is the chain service's; this folder only drives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/payments/payments.hpp"
#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/money.hpp"
#include "ledger/transaction.hpp"
#include "parcel/contact.hpp"
#include "parcel/parcel.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::app {

inline constexpr size_t kMaxParcelText = 16'384;
inline constexpr int64_t kMaxAttachmentRead = 50'000'000;
inline constexpr size_t kMaxMailHosts = 2;
inline constexpr std::chrono::seconds kParcelQuoteLife{900};
inline constexpr size_t kMaxParcelQuotes = 32;
inline constexpr uint64_t kMaxQuotedSealedBytes = 134'217'728;
inline constexpr size_t kMaxLiveOutbox = 64;
inline constexpr int64_t kMaxOutboxRecord = 92'000'000;
inline constexpr int64_t kMaxRecallRecord = 65'536;
inline constexpr uint64_t kLargeDelivery = 98'304;
inline constexpr std::chrono::seconds kPrepareBudget{60};
inline constexpr std::chrono::seconds kReachBudget{5};
inline constexpr std::chrono::seconds kPayBudget{45};
inline constexpr std::chrono::seconds kDeliveryBudget{1'560};
inline constexpr std::chrono::seconds kDeliveryPeriod{4};
inline constexpr std::chrono::seconds kDeliveryRetry{60};
inline constexpr std::chrono::seconds kRecallPeriod{8};
inline constexpr std::chrono::seconds kRecallHostBudget{4};
inline constexpr std::chrono::seconds kRecallReceiptBudget{2};
inline constexpr size_t kDeliveryWorkers = 2;

inline constexpr std::string_view kOutboxPurpose = "parcel-outbox";
inline constexpr std::string_view kQueuePurpose = "delivery-queue";
inline constexpr std::string_view kAttachmentTempPrefix = ".ekv-parcel-";

inline const base::Sentinel ErrContactMismatch{
    "contact differs from the independently verified recipient EKV address"};
inline const base::Sentinel ErrMessageTooLong{"message exceeds 16 KiB"};
inline const base::Sentinel ErrRecipientUnavailable{
    "recipient unavailable and no mailbox confirmed enough free space yet. Reconnect a storage "
    "peer and try again. No payment was created"};
inline const base::Sentinel ErrGiftSupply{"gift plus fee exceeds supply"};
inline const base::Sentinel ErrTooManyParcelQuotes{"too many open parcel quotes"};
inline const base::Sentinel ErrParcelQuoteExpired{"parcel quote expired; prepare it again"};
inline const base::Sentinel ErrOutboxFull{"outbox full; recall an existing delivery to free space"};
inline const base::Sentinel ErrConfirmedBalance{"insufficient confirmed EKV for fee and gift"};
inline const base::Sentinel ErrOutboxID{"invalid outbox id"};
inline const base::Sentinel ErrRecordTooLarge{"outbox record too large"};
inline const base::Sentinel ErrCommitmentMismatch{"outbox commitment mismatch"};
inline const base::Sentinel ErrStoredRecord{"invalid stored delivery record"};
inline const base::Sentinel ErrParcelPayment{"saved parcel does not match payment"};
inline const base::Sentinel ErrRecallPayload{"recall contains a payload"};
inline const base::Sentinel ErrOutboxRecipient{"outbox recipient mismatch"};
inline const base::Sentinel ErrDeliveryID{"invalid delivery ID"};
// The loop knows it by identity, also wrapped.
inline const base::Sentinel ErrNonceConsumed{
    "saved payment nonce was consumed by another transaction; no new fee signed"};
inline const base::Sentinel ErrQueuedDelivery{"invalid queued delivery"};
inline const base::Sentinel ErrSavedDelivery{"invalid saved delivery"};
inline const base::Sentinel ErrEnvelopeCommitment{"invalid envelope commitment"};
inline const base::Sentinel ErrConfirmedForQueued{"waiting for enough confirmed EKV"};
inline const base::Sentinel ErrNoPendingRecall{"no pending recall"};
inline const base::Sentinel ErrNoAttachment{"no attachment"};
inline const base::Sentinel ErrStillPending{"delivery or recall is still pending"};

inline constexpr std::string_view kPaymentSaved =
    "Payment saved. Delivery starts automatically after confirmation.";
inline constexpr std::string_view kPaymentSavedLocally =
    "Payment saved locally. The outbox will retry this same payment automatically.";
inline constexpr std::string_view kQueuedForPayment =
    "Queued for payment after the preceding transaction confirms.";
inline constexpr std::string_view kStatusQueuedForPayment = "Queued for payment";
inline constexpr std::string_view kStatusDelivered = "Delivered";
inline constexpr std::string_view kStatusHeld = "Held by encrypted mailbox · awaiting recipient";
inline constexpr std::string_view kStatusPaidReady = "Paid — ready to deliver";
inline constexpr std::string_view kStatusWaiting =
    "Waiting for recipient or mailbox · automatic retry every minute";
inline constexpr std::string_view kStatusAwaitingPayment = "Awaiting payment";
inline constexpr std::string_view kStatusNonceConflict = "Nonce conflict — not delivered";
inline constexpr std::string_view kStatusAlreadyDelivered = "Already delivered";
inline constexpr std::string_view kStatusDeliveredNow = "Delivered and acknowledged by recipient";
inline constexpr std::string_view kStatusResubmitted = "Payment queued; wait for a confirmed block";
inline constexpr std::string_view kStatusAlreadySaved = "Payment already saved";
inline constexpr std::string_view kStatusWaitingEarlier =
    "Waiting for earlier payment confirmation";
inline constexpr std::string_view kStatusSavedForDelivery = "Payment saved for delivery";
inline constexpr std::string_view kStatusQueueCancelled = "Queued message cancelled";
inline constexpr std::string_view kStatusCancelled = "Cancelled before delivery";
inline constexpr std::string_view kStatusCancelledStillPaid =
    "Cancelled before delivery · the payment will still be made";
inline constexpr std::string_view kStatusRecalled = "Recalled";
inline constexpr std::string_view kStatusRecallPending = "Recall pending";
inline constexpr std::string_view kStatusCopiesRemoved =
    "Mailbox copies removed · awaiting recipient confirmation";
inline constexpr std::string_view kStatusRecipientConfirmed =
    "Recipient confirmed · mailbox cleanup pending";
inline constexpr std::string_view kRecallAttentionPrefix =
    "Pending recall needs local storage attention: ";

// --- records ---

struct ParcelQuote {
  std::string Token;
  std::string Recipient;
  std::string Fee;
  std::string Gift;
  std::string Total;
  int64_t Size = 0;

  template <class V>
  void Fields(V& v) {
    v("token", Token);
    v("recipient", Recipient);
    v("fee", Fee);
    v("gift", Gift);
    v("total", Total);
    v("size", Size);
  }
};

// The outbox record of a paid parcel, sealed in <ID>.enc or <ID>.recall.
struct PaidParcel {
  std::vector<std::string> Custodians;
  bool Escrowed = false;
  parcel::Contact Contact;
  base::Bytes Raw;  // the sealed parcel until someone holds it
  ledger::Transaction Tx;
  bool Delivered = false;
  bool Unsent = false;
  bool RecallPending = false;
  std::vector<std::string> RecallCleared;
  bool RecallAcknowledged = false;

  template <class V>
  void Fields(V& v) {
    v("custodians", Custodians, json::kOmitEmpty);
    v("escrowed", Escrowed, json::kOmitEmpty);
    v("contact", Contact);
    v("raw", Raw);
    v("tx", Tx);
    v("delivered", Delivered);
    v("unsent", Unsent, json::kOmitEmpty);
    v("recall_pending", RecallPending, json::kOmitEmpty);
    v("recall_cleared", RecallCleared, json::kOmitEmpty);
    v("recall_acknowledged", RecallAcknowledged, json::kOmitEmpty);
  }
  friend bool operator==(const PaidParcel&, const PaidParcel&) = default;

  std::string recallStatus() const;
};

// A parcel waiting for an earlier payment, sealed in <commitment>.queue.
struct QueuedDelivery {
  parcel::Contact Contact;
  base::Bytes Raw;
  uint64_t Gift = 0;

  template <class V>
  void Fields(V& v) {
    v("Contact", Contact);
    v("Raw", Raw);
    v("Gift", Gift);
  }
  friend bool operator==(const QueuedDelivery&, const QueuedDelivery&) = default;
};

struct OutboxItem {
  std::string Recipient;
  bool RecallPending = false;
  std::string ID;
  std::string Status;

  template <class V>
  void Fields(V& v) {
    v("recipient", Recipient);
    v("recallPending", RecallPending);
    v("id", ID);
    v("status", Status);
  }
  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};


struct ParcelPreview {
  std::string Text;
  std::string Name;
  int64_t Size = 0;

  template <class V>
  void Fields(V& v) {
    v("text", Text);
    v("name", Name);
    v("size", Size);
  }
};

// A status and a failure that may come together.
struct StepAnswer {
  std::string status;
  base::Status err = base::Ok();
};

// --- the chain service, as the parcel client uses it ---

// By default the running node's chain service and node; tests put a fake in
// ParcelClient::chain.
class ParcelChain {
 public:
  virtual ~ParcelChain() = default;
  virtual std::string OwnPeer() = 0;
  virtual base::Result<parcel::Contact> Contact() = 0;
  virtual base::Task<base::Result<parcel::Contact>> ResolveContact(chainnet::CallContext ctx,
                                                                   std::string address) = 0;
  virtual base::Task<std::vector<std::string>> MailHosts(chainnet::CallContext ctx,
                                                         std::string recipient_peer,
                                                         int64_t size) = 0;
  // The recipient's peer resolves and its signed wallet binding carries the
  // contact's key.
  virtual base::Task<base::Status> Reach(chainnet::CallContext ctx, parcel::Contact c) = 0;
  virtual base::Task<base::Status> Sync(chainnet::CallContext ctx) = 0;
  virtual base::Task<base::Result<std::string>> Submit(chainnet::CallContext ctx,
                                                       ledger::Transaction tx) = 0;
  virtual base::Task<base::Status> Deliver(chainnet::CallContext ctx, parcel::Contact c,
                                           std::string id, base::Bytes sealed) = 0;
  virtual base::Task<base::Status> DepositMail(chainnet::CallContext ctx, std::string host,
                                               std::string id, parcel::Contact c,
                                               base::Bytes sealed) = 0;
  virtual base::Task<bool> HasMailReceipt(chainnet::CallContext ctx, std::string id,
                                          std::vector<std::string> peers, parcel::Contact c,
                                          std::string kind) = 0;
  virtual base::Task<base::Status> RecallParcel(chainnet::CallContext ctx, parcel::Contact c,
                                                ledger::Transaction tx) = 0;
  virtual base::Task<base::Status> RecallMailHost(chainnet::CallContext ctx, std::string host,
                                                  std::string id) = 0;
  virtual base::Result<std::vector<chainnet::InboxItem>> Inbox() = 0;
  virtual base::Result<parcel::Payload> ReadParcel(std::string_view id) = 0;
  virtual base::Status DeleteInboxParcel(std::string_view id) = 0;
};

// An open quote, in memory only.
struct PendingParcel {
  ParcelQuote quote;
  parcel::Contact contact;
  base::Bytes raw;
  ledger::Amount gift = 0;
  base::TimePoint created;
};

// What the service record keeps for parcels (Service::parcels_).
struct ParcelClient {
  std::map<std::string, std::shared_ptr<PendingParcel>> quotes;  // under Service::quote_mu_
  std::shared_ptr<ParcelChain> chain;                            // null: the running node's
  // Whether a signed payment ever left this node, by transaction ID; a
  // recall of a parcel whose payment never did frees its nonce. In memory:
  // after a restart every saved payment counts as sent.
  std::map<std::string, bool> unsent_payments;  // under Service::quote_mu_
};

// The client of s, made on first use.
std::shared_ptr<ParcelClient> parcelClient(Service& s);
// What the wallet payment queue reads of the outbox.
ParcelReaders parcelReaders();

bool safeParcelID(std::string_view text);
// ceil(b / 100) + 10,000 for 1 <= b <= 67,000,000 sealed bytes, else 0.
ledger::Amount parcelFee(uint64_t sealed_bytes);

// --- the outbox files; callers hold the parcel's stripe, or only read ---

base::Result<std::string> encodePaidParcel(const PaidParcel& r);
base::Result<std::string> encodeQueuedDelivery(const QueuedDelivery& q);
base::Status outboxWrite(Service& s, const std::string& id, const PaidParcel& r);
base::Result<PaidParcel> outboxRead(Service& s, const std::string& id);
// Plaintext checks of outboxRead, for a record read from the named file.
base::Result<PaidParcel> checkPaidParcel(std::string_view plain, const std::string& id,
                                         bool from_recall, const std::string& owner,
                                         const ledger::Config& profile);
base::Result<QueuedDelivery> queuedDelivery(Service& s, const std::string& commitment);
base::Result<QueuedDelivery> checkQueuedDelivery(std::string_view plain,
                                                 const std::string& commitment,
                                                 const std::string& genesis);
// The entries of the outbox, in name order; none without the folder.
base::Result<std::vector<std::string>> outboxNames(Service& s);

// --- the operations ---

base::Task<base::Result<std::string>> MyContact(Service& s, base::Context ctx);
base::Task<base::Result<ParcelQuote>> PrepareParcel(Service& s, base::Context ctx,
                                                    std::string recipient, std::string text,
                                                    std::string attachment, std::string gift);
base::Task<base::Result<SendResult>> PayParcel(Service& s, base::Context ctx, std::string token);
base::Task<base::Result<std::vector<OutboxItem>>> Outbox(Service& s, base::Context ctx);

struct Approved {
  std::string id;
  std::string status;
  std::optional<ledger::Transaction> tx;
};
// The half of PayParcel under spend.
base::Task<base::Result<Approved>> approveParcel(Service& s, base::Context ctx, std::string token);

base::Task<StepAnswer> RetryParcel(Service& s, base::Context ctx, std::string id);
// The delivery step; takes the parcel's stripe itself.
base::Task<StepAnswer> retryDeliveryLocked(Service& s, std::string id);
base::Status removeQueuedShadow(Service& s, const std::string& commitment);  // caller holds spend
base::Result<std::string> paidDraftID(Service& s, const std::string& commitment);
// The node's task: the delivery loop every 4 s, with the recall loop beside
// it; returns when ctx ends.
base::Task<void> deliverPending(Service& s, base::Context ctx);

base::Task<StepAnswer> RecallParcel(Service& s, base::Context ctx, std::string id);
// One pass of a recall; the caller holds the parcel's stripe.
base::Task<StepAnswer> finishRecall(Service& s, base::Context ctx, std::string id, PaidParcel r);
base::Task<void> resumeRecalls(Service& s, base::Context ctx);
// One tick of the recall loop: the ID it worked on.
base::Task<std::string> retryParcelRecall(Service& s, base::Context ctx, std::string last);

base::Task<base::Result<std::vector<chainnet::InboxItem>>> ParcelInbox(Service& s,
                                                                       base::Context ctx);
base::Task<base::Result<ParcelPreview>> ReadParcel(Service& s, base::Context ctx, std::string id);
base::Task<base::Status> SaveParcelAttachment(Service& s, base::Context ctx, std::string id,
                                              std::string destination);
base::Task<base::Status> DeleteInboxParcel(Service& s, base::Context ctx, std::string id);
base::Task<base::Status> DeleteOutboxParcel(Service& s, base::Context ctx, std::string id);

}  // namespace ekv::app
