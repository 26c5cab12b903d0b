/*
 * Sends the wallet's coin transfers one after another from a sealed on-disk queue, signing a
 * transfer only when no earlier payment still holds the owner's next nonce. An approval appends an
 * unsigned intent; a later step, started by a caller or by the periodic task, syncs the chain,
 * signs the head at the confirmed nonce plus one, saves it and submits it, and a following step
 * removes it once that nonce is confirmed. Changes are made on a copy of the queue, which
 * saveWalletQueue writes to disk before it replaces the one in memory. The operations run their
 * bodies on the blocking pool under the spend lock, so that reading, checking and saving do not
 * interleave. Where op is taken here it comes before spend, and mu comes last and is released
 * before file or network work.
 */
#include "app/payments/payments.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "app/catalog/catalog.hpp"
#include "app/scheduler/scheduler.hpp"
#include "app/service/layout.hpp"
#include "ledger/governance.hpp"
#include "ledger/ledger.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/priority.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

constexpr std::string_view kSealPurpose = "wallet-payments";

bool lowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string at(const Service& s, std::string_view name) {
  return (std::filesystem::path(s.DataDir()) / name).string();
}

bool signedBy(const ledger::Transaction& tx, const std::string& owner) {
  return tx.Sender() == owner;
}

// What the queue's operations use of the running node, read under mu.
struct Parts {
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<WalletPayments> payments;
  ledger::Config profile;
};

// Takes the pointers and the ledger profile in one locked read, so they belong to the same moment.
// The shared pointers keep the objects alive after mu is released, even if the service drops its
// own. A payments_ object of another type casts to null and counts as not running.
base::Result<Parts> partsOf(Service& s) {
  std::lock_guard lk(s.mu_);
  Parts p;
  p.wallet = s.wallet_;
  p.ledger = s.ledger_;
  p.payments = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
  if (!p.wallet || !p.ledger || !p.payments) return base::Fail(ErrNotRunning);
  p.profile = s.cfg_.network.ledger;
  return p;
}

// Returns a copy: callers edit it freely, and the installed queue stays as it was until
// saveWalletQueue succeeds.
WalletQueue queueOf(Service& s, const WalletPayments& p) {
  std::lock_guard lk(s.mu_);
  return p.queue;
}

// A transaction is pending while the confirmed nonce is below its own: nonce 8 is pending at
// confirmed 7 and settled at 8, whether it or another transaction took that nonce.
bool pendingAt(uint64_t confirmed, const ledger::Transaction& tx) { return confirmed < tx.Nonce; }

// A delivery payment stays pending until its nonce is confirmed. A price vote has a second way
// out: at confirmed slot VoteEnd or later it stops holding the nonce even though it never
// confirmed.
bool priorPendingWith(const ledger::Ledger& l, const WalletQueue& q) {
  if (!q.Prior) return false;
  if (!pendingAt(l.Nonce(q.Owner), *q.Prior)) return false;
  if (q.Prior->Kind == ledger::kKindPriceVote) {
    // An unconfirmed vote stops counting once its window has closed.
    return l.PriceGovernance(q.Owner).ConfirmedSlot < q.VoteEnd;
  }
  return true;
}

// The entries of the parcel outbox named <64 hex digits><suffix>, in name
// order; none without the folder.
base::Result<std::vector<std::string>> outboxStems(const Service& s, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(at(s, kParcelOutboxDir), ec);
  if (ec) {
    // A missing folder means no parcels and gives an empty list. Any other failure is returned,
    // because an empty list would make pending parcel payments look absent.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::Error::FromCode(ec, "list parcel outbox"));
  }
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The exact length is tested before the cut, so substr always has 64 characters to take and
    // longer names with the same ending are skipped.
    if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) continue;
    const std::string stem = name.substr(0, 64);
    if (lowerHex(stem, 64)) out.push_back(stem);
  }
  // An error in the middle of the walk discards the names found so far; a partial list would
  // understate what is owed.
  if (ec) return base::Fail(base::Error::FromCode(ec, "list parcel outbox"));
  std::ranges::sort(out);
  return out;
}

// Subtraction that stops at zero: 5 less 8 gives 0, so reservations larger than the balance leave
// nothing free rather than a wrapped amount.
ledger::Amount less(ledger::Amount a, ledger::Amount b) { return a > b ? a - b : 0; }

// Whether a record still waits on its storage payment, and what it promises.
bool liveRecord(const FileRecord& r, uint64_t slot) {
  if (r.NeedsQuote || r.Lease.EndSlot <= slot) return false;
  return !r.Deletion || (!r.Deletion->Revoked && !r.Deletion->Unavailable);
}

// Two payments can be open on one record: the one noted by PaymentNonce and a signed upload not
// yet confirmed. A PaymentNonce of 0 is never above the confirmed nonce, so it adds nothing.
bool storagePending(const FileRecord& r, uint64_t confirmed) {
  return confirmed < r.PaymentNonce || (r.PendingUpload && confirmed < r.PendingUpload->Nonce);
}

// A transaction the ledger's own rules refuse at its nonce now: the network
// will never confirm it. Ok when it could still apply.
base::Status ledgerRefusal(const ledger::Ledger& l, const ledger::Transaction& tx,
                           const std::string& owner) {
  EKV_CHECK(tx.Verify(l.Config(), &l.Verified()));
  if (l.Banned(owner)) return base::Fail(ledger::ErrSuspendedSigner);
  // The nonce must be exactly the next one. With 6 confirmed, only nonce 7 passes; 6 is used up
  // and 8 leaves a gap.
  if (tx.Nonce != l.Nonce(owner) + 1) return base::Fail(ledger::ErrNonce);
  if (l.Balance(owner) < tx.Amount) return base::Fail(ledger::ErrBalance);
  if (tx.Kind == ledger::kKindPriceVote) {
    // A vote is also tested against the last slot of the ledger's snapshot, since it can become
    // invalid by time alone while nonce and balance still fit.
    EKV_CHECK(l.CheckVoteForSlot(tx, l.Snapshot()->LastSlot));
  }
  return base::Ok();
}

// The running node's chain service, asked with the configured authority.
class NodePaymentChain final : public PaymentChain {
 public:
  explicit NodePaymentChain(Service& s) : s_(s) {}

  base::Task<base::Status> Sync(chainnet::CallContext ctx) override {
    auto [rpc, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    chainnet::Service::SyncResult r = co_await rpc->Sync(std::move(ctx), std::move(authority));
    co_return r.second;
  }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext ctx,
                                               ledger::Transaction tx) override {
    auto [rpc, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->Submit(std::move(ctx), std::move(authority), std::move(tx));
  }

 private:
  // Read again on each call, so a service or authority replaced between calls is picked up.
  // Returning copies lets mu go before the caller awaits, and the shared pointer keeps the service
  // alive through the call.
  std::pair<std::shared_ptr<chainnet::Service>, std::string> bound() {
    std::lock_guard lk(s_.mu_);
    return {s_.rpc_, s_.cfg_.network.authority_peer_id};
  }
  Service& s_;
};

}  // namespace

// --- the file ---

base::Result<base::Bytes> encodeWalletQueue(const WalletQueue& q) {
  std::string text = EKV_TRY(json::Encode(q));
  return base::Bytes(text.begin(), text.end());
}

// Only Genesis and Owner of expected are used. The saved content is checked as a whole and refused
// on the first mismatch, so no partly valid queue is returned.
base::Result<WalletQueue> decodeWalletQueue(base::ByteView plain, const WalletQueue& expected,
                                            const ledger::Config& profile) {
  WalletQueue q;
  EKV_CHECK(json::DecodeInto(base::AsText(plain), q));
  if (q.Genesis != expected.Genesis || q.Owner != expected.Owner ||
      q.Transfers.size() > kMaxQueuedTransfers) {
    return base::Fail(ErrQueueOwner);
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < q.Transfers.size(); ++i) {
    const TransferIntent& t = q.Transfers[i];
    // Intent IDs must be unique because cancelling and stepping find a transfer by its ID alone.
    if (!lowerHex(t.ID, 64) || !seen.insert(t.ID).second || !wallet::ValidateAddress(t.To) ||
        t.Amount < 1 || t.Amount > ledger::kSupplyCap) {
      return base::Fail(ErrSavedIntent);
    }
    if (!t.Signed) continue;
    const ledger::Transaction& tx = *t.Signed;
    // Only the head may be signed, since stepLocked signs nothing behind it. The signed recipient
    // and amount must equal the approved ones, so a file cannot pair an approval with a different
    // payment.
    if (i != 0 || tx.Kind != ledger::kKindTransfer || !signedBy(tx, q.Owner) || tx.To != t.To ||
        tx.Amount != t.Amount || !tx.Verify(profile)) {
      return base::Fail(ErrSignedDiffers);
    }
  }
  if (q.Prior) {
    const ledger::Transaction& tx = *q.Prior;
    const bool vote = tx.Kind == ledger::kKindPriceVote;
    // The prior may be a price vote or a private delivery, signed by the owner. A vote also needs
    // a VoteEnd after its VoteWindow, because priorPendingWith relies on VoteEnd to decide when
    // the vote lapses.
    if ((!vote && tx.Kind != ledger::kKindPrivateDelivery) || !signedBy(tx, q.Owner) ||
        !tx.Verify(profile) || (vote && tx.VoteWindow >= q.VoteEnd)) {
      return base::Fail(ErrSavedPrior);
    }
  }
  return q;
}

base::Result<std::shared_ptr<WalletPayments>> loadWalletQueue(Service& s, const wallet::Wallet& w,
                                                              const ledger::Config& profile,
                                                              ParcelReaders parcels) {
  auto out = std::make_shared<WalletPayments>();
  // Genesis and Owner are filled in before the read. They serve as the expected values for
  // decoding, and they make the queue complete when there is no file yet.
  out->queue.Genesis = ledger::GenesisID(profile);
  out->queue.Owner = w.Address();
  out->parcels = std::move(parcels);
  base::Result<base::Bytes> sealed =
      localfs::Read(at(s, kWalletPaymentsFile), kWalletQueueReadLimit, s.fs());
  if (!sealed) {
    if (sealed.error().IsNotExist()) return out;
    return base::Fail(sealed.error());
  }
  const crypto::SecretBytes seed = w.Seed();
  base::Bytes plain = EKV_TRY(localfs::Open(seed.view(), *sealed, kSealPurpose));
  // The decrypted text is wiped on each way out, including a failed decode.
  crypto::CleanseOnExit wipe(plain);
  out->queue = EKV_TRY(decodeWalletQueue(plain, out->queue, profile));
  return out;
}

// Works in a fixed order: encode, seal, write atomically, then install in memory. A failure at an
// earlier step returns before the assignment, so memory never runs ahead of the file. The caller
// must hold spend, because mu is released during the write and a second save could otherwise
// replace this one with an older copy.
base::Status saveWalletQueue(Service& s, WalletQueue q) {
  std::shared_ptr<const wallet::Wallet> w;
  std::shared_ptr<WalletPayments> p;
  {
    std::lock_guard lk(s.mu_);
    w = s.wallet_;
    p = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
  }
  if (!w || !p) return base::Fail(ErrNotRunning);
  base::Bytes plain = EKV_TRY(encodeWalletQueue(q));
  crypto::CleanseOnExit wipe(plain);
  base::Bytes sealed;
  {
    const crypto::SecretBytes seed = w->Seed();
    sealed = EKV_TRY(localfs::Seal(seed.view(), plain, kSealPurpose));
  }
  EKV_CHECK(localfs::AtomicWrite(at(s, kWalletPaymentsFile), sealed, s.fs()));
  std::lock_guard lk(s.mu_);
  p->queue = std::move(q);
  return base::Ok();
}

// --- what the other signers ask ---

bool storagePaymentPending(Service& s) {
  std::shared_ptr<ledger::Ledger> l;
  std::string owner;
  {
    std::lock_guard lk(s.mu_);
    l = s.ledger_;
    if (s.wallet_) owner = s.wallet_->Address();
  }
  if (!l || owner.empty()) return false;
  // Nonce and slot are taken before mu is locked again; the lock then covers just the scan of the
  // file records.
  const uint64_t confirmed = l->Nonce(owner);
  const uint64_t slot = s.currentSlot(s.clock().Now());
  std::lock_guard lk(s.mu_);
  return std::ranges::any_of(filesLocked(s), [&](const auto& entry) {
    const FileRecord& r = entry.second;
    return liveRecord(r, slot) && storagePending(r, confirmed);
  });
}

base::Result<bool> deliveryPaymentPending(Service& s) {
  const Parts p = EKV_TRY(partsOf(s));
  if (!p.payments->parcels.outbox_payment) return false;
  const uint64_t confirmed = p.ledger->Nonce(p.wallet->Address());
  for (const std::string& id : EKV_TRY(outboxStems(s, ".enc"))) {
    base::Result<ledger::Transaction> tx = p.payments->parcels.outbox_payment(s, id);
    if (!tx) {
      // The parcel client may remove a record between the listing and this read. A vanished record
      // is skipped, while any other failure is returned so that an unreadable payment is not taken
      // for none.
      if (tx.error().IsNotExist()) continue;
      return base::Fail(tx.error());
    }
    if (pendingAt(confirmed, *tx)) return true;
  }
  return false;
}

bool priorPending(Service& s, const WalletQueue& q) {
  std::shared_ptr<ledger::Ledger> l;
  {
    std::lock_guard lk(s.mu_);
    l = s.ledger_;
  }
  return l && priorPendingWith(*l, q);
}

bool walletQueueBusy(Service& s) {
  base::Result<Parts> p = partsOf(s);
  if (!p) return false;
  const WalletQueue q = queueOf(s, *p->payments);
  const uint64_t confirmed = p->ledger->Nonce(q.Owner);
  for (const TransferIntent& t : q.Transfers) {
    // An unsigned intent also makes the queue busy: it has been approved and will claim a nonce as
    // soon as it reaches the head.
    if (!t.Signed || pendingAt(confirmed, *t.Signed)) return true;
  }
  return priorPendingWith(*p->ledger, q);
}

// Starts from the ledger balance and takes off each approved payment that has not left it yet:
// transfers, storage, the prior, then parcels. With a balance of 100,000, a queued transfer of
// 30,000, a storage price of 10,000 and a queued 250-byte parcel with a gift of 5,000, the parcel
// costs 10,003 + 5,000 and 44,997 stays free.
base::Result<ledger::Amount> availableToApprove(Service& s) {
  const Parts p = EKV_TRY(partsOf(s));
  const WalletQueue q = queueOf(s, *p.payments);
  const ledger::Ledger& l = *p.ledger;
  const uint64_t confirmed = l.Nonce(q.Owner);
  ledger::Amount free = l.Balance(q.Owner);

  for (const TransferIntent& t : q.Transfers) {
    // A signed transfer whose nonce is settled is left out: either the balance already reflects it
    // or another transaction took its nonce. Taking it off again would count it twice.
    if (!t.Signed || pendingAt(confirmed, *t.Signed)) free = less(free, t.Amount);
  }
  {
    const uint64_t slot = s.currentSlot(s.clock().Now());
    std::lock_guard lk(s.mu_);
    for (const auto& [id, r] : filesLocked(s)) {
      // A queued upload has no payment nonce to compare yet, so its flag alone reserves the price.
      if (!liveRecord(r, slot) || !(r.QueuedUpload || storagePending(r, confirmed))) continue;
      free = less(free, EKV_TRY(ledger::ParseAmount(r.Price)));
    }
  }
  // One delivery can appear as the prior, as an outbox record, as a recall and as a queued parcel.
  // The set of contract IDs makes each count once, and the first source seen wins.
  std::set<std::string> contracts;
  if (q.Prior && q.Prior->Kind == ledger::kKindPrivateDelivery) {
    // Entered even when the prior is already settled, so that its outbox record is not charged in
    // its place.
    contracts.insert(q.Prior->ContractID);
    if (pendingAt(confirmed, *q.Prior)) free = less(free, q.Prior->Amount);
  }
  const ParcelReaders& parcels = p.payments->parcels;
  if (parcels.outbox_payment) {
    std::vector<std::string> ids = EKV_TRY(outboxStems(s, ".enc"));
    std::vector<std::string> recalls = EKV_TRY(outboxStems(s, ".recall"));
    ids.insert(ids.end(), recalls.begin(), recalls.end());
    for (const std::string& id : ids) {
      base::Result<ledger::Transaction> tx = parcels.outbox_payment(s, id);
      if (!tx) {
        if (tx.error().IsNotExist()) continue;
        return base::Fail(tx.error());
      }
      if (!contracts.insert(tx->ContractID).second) continue;
      if (pendingAt(confirmed, *tx)) free = less(free, tx->Amount);
    }
  }
  if (parcels.queued_delivery) {
    for (const std::string& id : EKV_TRY(outboxStems(s, ".queue"))) {
      if (contracts.contains(id)) continue;
      base::Result<QueuedDeliveryCost> cost = parcels.queued_delivery(s, id);
      if (!cost) {
        if (cost.error().IsNotExist()) continue;
        return base::Fail(cost.error());
      }
      if (cost->sealed_bytes < 1 || cost->sealed_bytes > kMaxSealedParcel) {
        return base::Fail(ErrQueuedDeliveryFee);
      }
      // One unit for each started 100 bytes plus the base fee: 250 bytes give (250 + 99) / 100 =
      // 3, so 10,003. The size check above keeps the sum far from overflow.
      const ledger::Amount fee = (cost->sealed_bytes + 99) / 100 + kDeliveryBaseFee;
      // Compared by subtraction, so an enormous gift cannot overflow; after this, fee plus gift is
      // at most the supply cap.
      if (cost->gift > ledger::kSupplyCap - fee) return base::Fail(ErrQueuedDeliveryFee);
      free = less(free, fee + cost->gift);
    }
  }
  return free;
}

// Only checks and records nothing. The amount becomes reserved when the caller saves its intent or
// payment, so spend must be held from this call through that save.
base::Status reserveApproval(Service& s, ledger::Amount amount) {
  const ledger::Amount free = EKV_TRY(availableToApprove(s));
  if (free >= amount) return base::Ok();
  return base::Fail(base::Error::Wrapped(
      base::Sprintf("available after pending payments: %s EKV", ledger::FormatAmount(free).c_str()),
      ErrNotAvailable()));
}

// --- the queue's operations ---

namespace {

base::Result<Approval> approveLocked(Service& s, const std::string& to, ledger::Amount amount) {
  EKV_CHECK(reserveApproval(s, amount));
  const Parts p = EKV_TRY(partsOf(s));
  WalletQueue q = queueOf(s, *p.payments);
  if (q.Transfers.size() >= kMaxQueuedTransfers) return base::Fail(ErrTransferQueueFull);
  Approval out;
  out.id = EKV_TRY(randomID(kIntentIDBytes));
  q.Transfers.push_back(TransferIntent{.ID = out.id, .To = to, .Amount = amount});
  const bool delivery = EKV_TRY(deliveryPaymentPending(s));
  // Computed on the copy that already contains the new intent, so a size above 1 means an earlier
  // transfer is ahead. The fallible outbox check runs before the save; if it fails, nothing has
  // been queued.
  out.must_wait = q.Transfers.size() > 1 || priorPendingWith(*p.ledger, q) || delivery ||
                  storagePaymentPending(s);
  EKV_CHECK(saveWalletQueue(s, std::move(q)));
  return out;
}

// Asking again about the same transaction keeps the first time, so repeated status reads do not
// restart the shown wait. A different ID starts the clock anew.
void waitOn(Service& s, WalletPayments& p, const std::string& id) {
  std::lock_guard lk(s.mu_);
  if (p.waiting_on == id) return;
  p.waiting_on = id;
  p.waiting_since = s.clock().Now();
}

// Decides what to submit now. A pending prior goes first, then the head transfer, which is signed
// here if needed. A pending transaction is returned again on later calls, so it is resubmitted
// until its nonce is confirmed. With 6 confirmed, a head signed at nonce 7 is returned as it is;
// with 7 confirmed it is removed and the next one is signed at 8. An empty result means wait.
base::Result<std::optional<ledger::Transaction>> stepLocked(Service& s,
                                                            const std::string& intent_id) {
  const Parts p = EKV_TRY(partsOf(s));
  const ledger::Ledger& l = *p.ledger;
  WalletQueue q = queueOf(s, *p.payments);
  if (q.Prior) {
    if (priorPendingWith(l, q)) {
      // Only a call without an intent ID may resubmit the prior; a caller asking for one transfer
      // just learns that it must wait.
      if (intent_id.empty()) return q.Prior;
      return std::nullopt;
    }
    q.Prior.reset();
    q.VoteEnd = 0;
    EKV_CHECK(saveWalletQueue(s, q));
  }
  while (!q.Transfers.empty()) {
    TransferIntent& head = q.Transfers.front();
    // Read again on each pass, because the ledger may have moved on while a settled head was
    // removed.
    const ledger::Amount balance = l.Balance(q.Owner);
    const uint64_t confirmed = l.Nonce(q.Owner);
    if (head.Signed) {
      if (pendingAt(confirmed, *head.Signed)) {
        if (intent_id.empty() || intent_id == head.ID) return head.Signed;
        return std::nullopt;
      }
      // Both IDs are copied before the erase, which destroys the intent that head refers to.
      const std::string txid = head.Signed->ID();
      const std::string id = head.ID;
      q.Transfers.erase(q.Transfers.begin());
      EKV_CHECK(saveWalletQueue(s, q));
      // A settled nonce does not prove that this transfer was the one confirmed, so the ledger is
      // asked by transaction ID. The intent leaves the queue in both cases, since its signature
      // cannot apply again.
      if (l.ConfirmedTransaction(txid).second) {
        s.log(std::string(kTransferConfirmedPrefix).append(txid));
      } else {
        s.log(base::Sprintf("Transfer %s stopped: its nonce was confirmed for another transaction.",
                            id.c_str()));
      }
      continue;
    }
    // Transfers keep their order: an intent further back is not signed ahead of the head, even
    // when asked for by ID.
    if (!intent_id.empty() && intent_id != head.ID) return std::nullopt;
    // Storage and parcel payments draw on the same nonce sequence, so signing now would give two
    // transactions the same nonce.
    if (EKV_TRY(deliveryPaymentPending(s)) || storagePaymentPending(s)) return std::nullopt;
    if (balance < head.Amount) return std::nullopt;
    ledger::Transaction tx = EKV_TRY(
        ledger::NewTransfer(p.wallet.get(), head.To, head.Amount, confirmed + 1, p.profile));
    head.Signed = tx;
    // Saved before it is returned for submission. After a restart the same signed transaction is
    // sent again, instead of a second one being signed for the same approval.
    EKV_CHECK(saveWalletQueue(s, std::move(q)));
    waitOn(s, *p.payments, tx.ID());
    return tx;
  }
  return std::nullopt;
}

// A submitted prior that the network refused and that the ledger's own rules
// refuse too will never confirm: it gives its nonce back instead of holding
// every later payment. Any other refusal (unreachable, busy) keeps it.
base::Status dropRefusedLocked(Service& s, const ledger::Transaction& tx,
                               const base::Error& refusal) {
  const Parts p = EKV_TRY(partsOf(s));
  const ledger::Ledger& l = *p.ledger;
  WalletQueue q = queueOf(s, *p.payments);
  const std::string txid = tx.ID();
  // Spend was free during the submission, so the nonce may have been settled since; then the next
  // step clears the transaction in the normal way.
  if (!pendingAt(l.Nonce(q.Owner), tx)) return base::Ok();
  const base::Status rule = ledgerRefusal(l, tx, q.Owner);
  // The local rules still accept the transaction, so the network's refusal may be temporary and
  // the prior is kept for another try.
  if (rule) return base::Ok();
  // Only the prior is dropped here, and only if it is still the one submitted; a signed head
  // transfer stays in the queue.
  if (!q.Prior || q.Prior->ID() != txid) return base::Ok();
  q.Prior.reset();
  q.VoteEnd = 0;
  EKV_CHECK(saveWalletQueue(s, std::move(q)));
  s.log(
      base::Sprintf("Wallet transaction %s dropped: the network refused it (%s). Its nonce is "
                    "free again.",
                    txid.c_str(), refusal.Message().c_str()));
  return base::Ok();
}

// Holds spend for the length of a body that reads and writes files, which
// runs off the I/O threads.
template <class F>
auto underSpend(Service& s, base::Context ctx, F body) -> base::Task<std::invoke_result_t<F&>> {
  EKV_CO_CHECK(co_await s.spend_.Lock(ctx));
  Held spend(s.spend_);
  auto job = base::RunOn(base::BlockingPool(), std::move(body));
  co_return co_await std::move(job);
}

}  // namespace

std::shared_ptr<PaymentChain> paymentChain(Service& s, const WalletPayments& p) {
  if (p.chain) return p.chain;
  return std::make_shared<NodePaymentChain>(s);
}

// Only records the approval. Signing and submitting are left to a later advance, so the result
// carries an intent ID and not a transaction ID.
base::Task<base::Result<Approval>> approveTransfer(Service& s, base::Context ctx, std::string to,
                                                   ledger::Amount amount) {
  auto body = [&s, to, amount] { return approveLocked(s, to, amount); };
  co_return co_await underSpend(s, ctx, body);
}

base::Task<base::Result<std::optional<ledger::Transaction>>> nextWalletTransaction(
    Service& s, base::Context ctx, std::string intent_id) {
  auto body = [&s, intent_id] { return stepLocked(s, intent_id); };
  co_return co_await underSpend(s, ctx, body);
}

// Spend is held for the step and for the drop, not during Sync or Submit, so a slow network does
// not block approvals. A refused submission is not an error of this call: it comes back in
// submitted beside the transaction, which was already saved and can be sent again.
base::Task<base::Result<Advance>> advanceWalletQueue(Service& s, base::Context ctx,
                                                     std::string intent_id) {
  std::shared_ptr<WalletPayments> payments;
  std::shared_ptr<p2p::Priority> priority;
  {
    std::lock_guard lk(s.mu_);
    payments = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
    if (s.node_) priority = s.node_->priority();
  }
  if (!payments) co_return base::Fail(ErrNotRunning);
  // Bulk transfers narrow while a payment travels.
  struct Payment {
    p2p::EndFunc end;
    ~Payment() {
      if (end) end();
    }
  } payment;
  if (priority) payment.end = priority->BeginPayment();
  const std::shared_ptr<PaymentChain> chain = paymentChain(s, *payments);
  const chainnet::CallContext call = chainnet::WithWalletPriority(chainnet::CallContext(ctx));
  // Comes before the step, which picks the nonce and checks the balance from the ledger's state;
  // if it fails, nothing is signed.
  EKV_CO_CHECK(co_await chain->Sync(call));
  Advance out;
  base::Result<std::optional<ledger::Transaction>> next =
      co_await nextWalletTransaction(s, ctx, intent_id);
  if (!next) co_return base::Fail(next.error());
  out.tx = std::move(*next);
  if (!out.tx) co_return out;
  base::Result<std::string> submitted = co_await chain->Submit(call, *out.tx);
  if (submitted) co_return out;
  out.submitted = base::Fail(submitted.error());
  // Copies for the closure, since out is still to be returned.
  const ledger::Transaction tx = *out.tx;
  const base::Error refusal = submitted.error();
  auto drop = [&s, tx, refusal] { return dropRefusedLocked(s, tx, refusal); };
  (void)co_await underSpend(s, ctx, drop);
  co_return out;
}

namespace {

struct PaymentTicks {
  Service& s;
  base::Context ctx;
  bool first = true;

  base::Task<void> tick() {
    // The first run of the period comes 4 s after the start.
    if (std::exchange(first, false)) co_return;
    // Does not wait for op: a tick that finds it taken is skipped, and the next period tries
    // again.
    if (!s.op_.TryLockShared()) co_return;
    Held op(s.op_, Held::kShared);
    bool work = false;
    {
      std::lock_guard lk(s.mu_);
      auto p = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
      // Looks at the queue in memory first, so an idle wallet causes no network traffic.
      work = p && (!p->queue.Transfers.empty() || p->queue.Prior);
    }
    if (!work) co_return;
    const base::Context limited = ctx.WithTimeout(kWalletPaymentLimit);
    // The empty intent ID lets the tick resubmit a prior as well as move whichever transfer is at
    // the head.
    auto advance = advanceWalletQueue(s, limited, "");
    (void)co_await base::WithDeadline(limited, std::move(advance));
  }
};

}  // namespace

base::Task<void> resumeWalletPayments(Service& s, base::Context ctx) {
  PaymentTicks ticks{.s = s, .ctx = ctx};
  // Holds a reference to ticks, which lives in this coroutine's frame until runPeriodic has
  // returned.
  const std::function<base::Task<void>()> fn = [&ticks] { return ticks.tick(); };
  co_await runPeriodic(ctx, s.clock(), kWalletPaymentPeriod, fn);
}

base::Task<base::Status> preserveDeliveryPayment(Service& s, base::Context ctx,
                                                 ledger::Transaction payment) {
  auto body = [&s, payment]() -> base::Status {
    const Parts p = EKV_TRY(partsOf(s));
    WalletQueue q = queueOf(s, *p.payments);
    // An already settled payment needs no keeping, so this succeeds without a write.
    if (!pendingAt(p.ledger->Nonce(q.Owner), payment)) return base::Ok();
    // Replacing a different pending prior would lose a signature that still holds the nonce. The
    // same payment may be preserved twice, and a settled or lapsed prior is simply replaced.
    if (priorPendingWith(*p.ledger, q) && q.Prior->ID() != payment.ID()) {
      return base::Fail(ErrOtherSignature);
    }
    q.Prior = payment;
    q.VoteEnd = 0;
    return saveWalletQueue(s, std::move(q));
  };
  co_return co_await underSpend(s, ctx, body);
}

base::Task<base::Status> CancelQueuedTransfer(Service& s, base::Context ctx, std::string id) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  auto body = [&s, id]() -> base::Status {
    const Parts p = EKV_TRY(partsOf(s));
    WalletQueue q = queueOf(s, *p.payments);
    auto it = std::ranges::find(q.Transfers, id, &TransferIntent::ID);
    if (it == q.Transfers.end()) return base::Fail(ErrIntentGone);
    // A signed transfer may already have reached the network, so removing it here could not stop
    // it and would free its amount too early.
    if (it->Signed) return base::Fail(ErrAlreadySigned);
    q.Transfers.erase(it);
    return saveWalletQueue(s, std::move(q));
  };
  co_return co_await underSpend(s, ctx, body);
}

// Negative durations print as "0s". Minutes are shown whenever hours are, even at zero: 3605 gives
// 3605 / 3600 = 1, 60 % 60 = 0 and 5, so "1h0m5s".
std::string compactSeconds(std::chrono::seconds d) {
  int64_t n = std::max<int64_t>(d.count(), 0);
  const int64_t h = n / 3600, m = n / 60 % 60, sec = n % 60;
  std::string out;
  if (h > 0) out += base::Sprintf("%lldh", static_cast<long long>(h));
  if (h > 0 || m > 0) out += base::Sprintf("%lldm", static_cast<long long>(m));
  out += base::Sprintf("%llds", static_cast<long long>(sec));
  return out;
}

// Looks for one blocking transaction in a fixed order: signed head, prior, storage payment, parcel
// payment. Its text is added to each row, since the whole queue waits behind it. The call also
// records that transaction through waitOn, which is what starts the shown waiting time.
std::vector<PendingTransfer> summaries(Service& s) {
  base::Result<Parts> p = partsOf(s);
  if (!p) return {};
  const ledger::Ledger& l = *p->ledger;
  const WalletQueue q = queueOf(s, *p->payments);
  const uint64_t confirmed = l.Nonce(q.Owner);

  // What the queue waits on: its own signed head, the prior, or another
  // signer's payment.
  std::string what, id;
  if (!q.Transfers.empty() && q.Transfers.front().Signed &&
      pendingAt(confirmed, *q.Transfers.front().Signed)) {
    what = "transfer";
    id = q.Transfers.front().Signed->ID();
  } else if (priorPendingWith(l, q)) {
    what = q.Prior->Kind == ledger::kKindPriceVote ? "price vote" : "parcel delivery payment";
    id = q.Prior->ID();
  } else if (!q.Transfers.empty()) {
    const uint64_t slot = s.currentSlot(s.clock().Now());
    std::lock_guard lk(s.mu_);
    for (const auto& [file, r] : filesLocked(s)) {
      if (!liveRecord(r, slot)) continue;
      if (r.PendingUpload && pendingAt(confirmed, *r.PendingUpload)) {
        id = r.PendingUpload->ID();
      } else if (confirmed < r.PaymentNonce && !r.PaymentID.empty()) {
        id = r.PaymentID;
      }
      if (!id.empty()) {
        what = "storage payment";
        break;
      }
    }
  }
  if (id.empty() && !q.Transfers.empty() && p->payments->parcels.outbox_payment) {
    base::Result<std::vector<std::string>> stems = outboxStems(s, ".enc");
    // Errors are passed over here: an unreadable outbox only leaves out the waiting text, while
    // the transfers themselves are still listed.
    for (const std::string& stem : stems ? *stems : std::vector<std::string>{}) {
      base::Result<ledger::Transaction> tx = p->payments->parcels.outbox_payment(s, stem);
      if (tx && pendingAt(confirmed, *tx)) {
        what = "parcel delivery payment";
        id = tx->ID();
        break;
      }
    }
  }
  std::string waited;
  if (!id.empty()) {
    // Called before the guard below because waitOn locks mu itself.
    waitOn(s, *p->payments, id);
    std::lock_guard lk(s.mu_);
    const auto since =
        std::chrono::floor<std::chrono::seconds>(s.clock().Now() - p->payments->waiting_since);
    waited = base::Sprintf(" · waiting on %s %s for %s", what.c_str(), id.c_str(),
                           compactSeconds(since).c_str());
  }

  std::vector<PendingTransfer> out;
  out.reserve(q.Transfers.size());
  for (const TransferIntent& t : q.Transfers) {
    PendingTransfer row{.id = t.ID, .recipient = t.To, .amount = ledger::FormatAmount(t.Amount)};
    row.status = t.Signed ? kStatusAwaitingConfirmation : kStatusQueuedTransfer;
    if (t.Signed) row.txid = t.Signed->ID();
    row.status += waited;
    out.push_back(std::move(row));
  }
  return out;
}

void WalletPayments::pendingRows(Service& s, std::vector<PendingTransfer>& out) {
  out = summaries(s);
}

}  // namespace ekv::app
