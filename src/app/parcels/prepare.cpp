/*
 * Quotes a parcel and later turns the quote into a payment. PrepareParcel resolves the recipient,
 * makes sure the mail can be carried, seals the payload and keeps the sealed bytes in the client's
 * quotes under a random token. PayParcel syncs the chain, redeems that token through approveParcel
 * and approveLocked under the spend lock, and submits the signed transaction if there is one. The
 * quotes are shared between calls and guarded by quote_mu_, while op_ is held shared for the
 * length of an operation. An approval is saved before its quote is forgotten, so a refused one can
 * be tried again.
 */
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/parcels/internal.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::app {
namespace {

// Strips six ASCII blanks from both ends, whatever the locale; text made of nothing but blanks
// becomes empty.
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Drops expired quotes and stores p when there is room; under quote_mu.
base::Status storeQuoteLocked(ParcelClient& c, base::TimePoint now,
                              std::shared_ptr<PendingParcel> p) {
  // The comparison is strict, as in approveLocked: a quote exactly kParcelQuoteLife old keeps its
  // place and can still be paid. Expired ones go first so that they count toward neither limit
  // below.
  std::erase_if(c.quotes,
                [&](const auto& entry) { return now - entry.second->created > kParcelQuoteLife; });
  uint64_t bytes = p->raw.size();
  for (const auto& [token, q] : c.quotes) bytes += q->raw.size();
  // p is not in the map yet, so a full map is refused with >=, while bytes already includes p and
  // may equal its limit.
  if (c.quotes.size() >= kMaxParcelQuotes || bytes > kMaxQuotedSealedBytes) {
    return base::Fail(ErrTooManyParcelQuotes);
  }
  // std::move is a mere cast here; p is emptied inside the assignment, after its token has served
  // as the key.
  c.quotes[p->quote.Token] = std::move(p);
  return base::Ok();
}

struct Live {
  size_t count = 0;
  bool wait = false;
};

// The live entries of the outbox and whether an earlier payment is pending.
base::Result<Live> liveEntries(Service& s, const ParcelParts& p) {
  Live out;
  out.wait = walletQueueBusy(s) || storagePaymentPending(s);
  EKV_CHECK(localfs::PrivateDir(outboxDir(s), s.fs()));
  const uint64_t confirmed = p.ledger->Nonce(p.wallet->Address());
  for (const std::string& name : EKV_TRY(outboxNames(s))) {
    // Counted by name alone, so a stray file with this ending takes a place too. A queued parcel
    // makes later ones wait, which keeps them from overtaking it.
    if (name.ends_with(".queue")) {
      ++out.count;
      out.wait = true;
      continue;
    }
    // 64 characters of ID and 4 of ".enc" make 68.
    if (name.size() != 68 || !name.ends_with(".enc")) continue;
    const std::string id = name.substr(0, 64);
    if (!safeParcelID(id)) continue;
    base::Result<PaidParcel> r = outboxRead(s, id);
    if (!r) {
      // A recall removes the record without the spend lock, so a listed file may be gone by now.
      if (r.error().IsNotExist()) continue;
      return base::Fail(r.error());
    }
    if (r->RecallPending) continue;
    ++out.count;
    // Settled means confirmed by ID or overtaken by the nonce. With the confirmed nonce at 4, an
    // unconfirmed payment with nonce 5 makes the next one wait; at 5 it does not.
    if (!p.ledger->ConfirmedTransaction(r->Tx.ID()).second && confirmed < r->Tx.Nonce) {
      out.wait = true;
    }
  }
  return out;
}

// Must run under the spend lock, which approveParcel takes: counting the outbox, choosing the
// nonce and saving have to be one step against other approvals. The answer carries a transaction
// if the parcel was paid now and none if it was queued.
base::Result<Approved> approveLocked(Service& s, const std::string& token) {
  const ParcelParts p = EKV_TRY(parcelParts(s));
  std::shared_ptr<ParcelClient> client = parcelClient(s);
  std::shared_ptr<PendingParcel> quote;
  {
    // The lock covers the lookup alone; the copied pointer keeps the quote alive if it leaves the
    // map meanwhile.
    std::lock_guard lk(s.quote_mu_);
    auto it = client->quotes.find(token);
    if (it != client->quotes.end()) quote = it->second;
  }
  // Expired quotes stay in the map until the next one is stored, so the age is checked again here.
  // Unknown, spent and expired tokens get the same error.
  if (!quote || quote->quote.Token != token ||
      s.clock().Now() - quote->created > kParcelQuoteLife) {
    return base::Fail(ErrParcelQuoteExpired);
  }
  const Live live = EKV_TRY(liveEntries(s, p));
  if (live.count >= kMaxLiveOutbox) return base::Fail(ErrOutboxFull);
  const ledger::Amount total = EKV_TRY(ledger::ParseAmount(quote->quote.Total));
  EKV_CHECK(reserveApproval(s, total));
  auto forget = [&] {
    std::lock_guard lk(s.quote_mu_);
    client->quotes.erase(token);
  };
  if (live.wait) {
    const std::string commitment = EKV_TRY(enqueueDelivery(s, *quote));
    forget();
    return Approved{.id = commitment, .status = std::string(kQueuedForPayment)};
  }
  const std::string owner = p.wallet->Address();
  // The next nonce is the confirmed one plus one, 5 after 4. That holds because live.wait is
  // false: another payment still open could already have taken 5.
  ledger::Transaction tx = EKV_TRY(ledger::NewPrivateDelivery(
      p.wallet.get(), quote->quote.Recipient, parcel::Commitment(quote->raw), quote->raw.size(),
      quote->gift, p.ledger->Nonce(owner) + 1, p.profile));
  if (p.ledger->Balance(owner) < tx.Amount) return base::Fail(ErrConfirmedBalance);
  PaidParcel record{.Contact = quote->contact, .Raw = quote->raw, .Tx = tx, .Unsent = true};
  const std::string id = tx.ID();
  // Saved before anything is submitted, so a failed submission leaves the signed payment on disk.
  EKV_CHECK(outboxWrite(s, id, record));
  notePaymentSigned(s, id);
  forget();
  return Approved{.id = id, .status = std::string(kPaymentSaved), .tx = std::move(tx)};
}

}  // namespace

base::Task<base::Result<std::string>> MyContact(Service& s, base::Context ctx) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  // Held takes over the lock acquired just above and gives it back on leaving the scope.
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const parcel::Contact own = EKV_CO_TRY(chainOf(s)->Contact());
  co_return own.Encode();
}

base::Task<base::Result<ParcelQuote>> PrepareParcel(Service& s, base::Context ctx,
                                                    std::string recipient, std::string text,
                                                    std::string attachment, std::string gift_text) {
  std::shared_ptr<p2p::Priority> priority;
  {
    std::lock_guard lk(s.mu_);
    if (s.node_) priority = s.node_->priority();
  }
  // Set up before the wait for op_ and kept to the end of the coroutine, so the wait is covered
  // too. priority stays null if there is no node.
  PaymentMark payment(priority);
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const ParcelParts p = EKV_CO_TRY(parcelParts(s));
  const std::shared_ptr<ParcelChain> chain = chainOf(s);

  const base::Context budget = p.node_ctx.WithTimeout(kPrepareBudget);
  const chainnet::CallContext plain_call(budget);
  const chainnet::CallContext marked = chainnet::WithWalletPriority(plain_call);
  std::string address = trimmed(recipient);
  base::Result<parcel::Contact> resolved = co_await chain->ResolveContact(marked, address);
  if (!resolved) co_return base::Fail(resolved.error());
  const parcel::Contact contact = std::move(*resolved);
  // The resolver got the trimmed address, but the recipient is compared as typed: " " plus a valid
  // address resolves and is still refused. The public key must also yield that very address.
  if (!wallet::ValidateAddress(recipient) ||
      wallet::AddressFromPublicKey(contact.PublicKey) != recipient) {
    co_return base::Fail(ErrContactMismatch);
  }
  if (text.size() > kMaxParcelText) co_return base::Fail(ErrMessageTooLong);
  ledger::Amount gift = 0;
  if (!gift_text.empty()) gift = EKV_CO_TRY(ledger::ParseAmount(gift_text));

  parcel::Payload payload;
  // Declared after payload and so destroyed before it, while File still exists. This covers the
  // early returns below as well.
  crypto::CleanseOnExit wipe_file(payload.File);
  payload.Text = text;
  if (!attachment.empty()) {
    payload.Name = std::filesystem::path(attachment).filename().string();
    auto read = [&s, attachment] { return localfs::Read(attachment, kMaxAttachmentRead, s.fs()); };
    base::Result<base::Bytes> file = co_await offDisk(read);
    if (!file) co_return base::Fail(file.error());
    payload.File = std::move(*file);
  }

  // An estimate has to do, because the hosts are an input to sealing and the sealed size is not
  // known yet.
  const auto estimate = static_cast<int64_t>(payload.EstimatedWireBytes());
  const std::string peer = contact.PeerID;
  std::vector<std::string> hosts = co_await chain->MailHosts(plain_call, peer, estimate);
  if (hosts.size() > kMaxMailHosts) hosts.resize(kMaxMailHosts);
  // Without a mail host the recipient must be reachable now, unless it is this node itself.
  // Whatever made Reach fail, the caller sees ErrRecipientUnavailable.
  if (hosts.empty() && contact.PeerID != chain->OwnPeer()) {
    const base::Context reach = budget.WithTimeout(kReachBudget);
    const chainnet::CallContext reach_call(reach);
    base::Task<base::Status> reaching = chain->Reach(reach_call, contact);
    base::Status reached = co_await base::WithDeadline(reach, std::move(reaching));
    if (!reached) co_return base::Fail(ErrRecipientUnavailable);
  }

  const crypto::Ed25519PublicKey key = p.wallet->PublicKey();
  const base::Bytes sender(key.begin(), key.end());
  std::shared_ptr<const wallet::Wallet> w = p.wallet;
  const parcel::SignFunc sign = [w](base::ByteView m) { return w->Sign(m); };
  // Captures locals by reference, which holds because the coroutine waits for the job before its
  // frame can end.
  auto seal = [&] { return parcel::SealForHosts(sender, sign, hosts, contact, payload); };
  auto sealed_job = base::RunOn(base::CpuPool(), seal);
  base::Result<base::Bytes> sealed = co_await std::move(sealed_job);
  if (!sealed) co_return base::Fail(sealed.error());
  base::Bytes raw = std::move(*sealed);

  const ledger::Amount fee = parcelFee(raw.size());
  // Compared by subtraction so that fee + gift cannot overflow below. With a fee of 10'001, a gift
  // of the cap less 10'001 passes and totals exactly the cap; one unit more fails.
  if (gift > ledger::kSupplyCap - fee) co_return base::Fail(ErrGiftSupply);
  auto pending = std::make_shared<PendingParcel>();
  pending->quote.Token = EKV_CO_TRY(randomID(16));
  pending->quote.Recipient = wallet::AddressFromPublicKey(contact.PublicKey);
  pending->quote.Fee = ledger::FormatAmount(fee);
  pending->quote.Gift = ledger::FormatAmount(gift);
  pending->quote.Total = ledger::FormatAmount(fee + gift);
  pending->quote.Size = static_cast<int64_t>(raw.size());
  pending->contact = contact;
  pending->raw = std::move(raw);
  pending->gift = gift;
  pending->created = s.clock().Now();
  // Copied first, since pending is null once it has been moved into the map.
  const ParcelQuote answer = pending->quote;
  std::shared_ptr<ParcelClient> client = parcelClient(s);
  {
    std::lock_guard lk(s.quote_mu_);
    EKV_CO_CHECK(storeQuoteLocked(*client, s.clock().Now(), std::move(pending)));
  }
  co_return answer;
}

base::Task<base::Result<Approved>> approveParcel(Service& s, base::Context ctx, std::string token) {
  EKV_CO_CHECK(ctx.Err());
  auto body = [&s, token]() -> base::Result<Approved> { return approveLocked(s, token); };
  co_return co_await underSpendLock(s, ctx, body);
}

base::Task<base::Result<SendResult>> PayParcel(Service& s, base::Context ctx, std::string token) {
  std::shared_ptr<p2p::Priority> priority;
  {
    std::lock_guard lk(s.mu_);
    if (s.node_) priority = s.node_->priority();
  }
  PaymentMark payment(priority);
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const ParcelParts p = EKV_CO_TRY(parcelParts(s));
  const std::shared_ptr<ParcelChain> chain = chainOf(s);
  const base::Context budget = p.node_ctx.WithTimeout(kPayBudget);
  const chainnet::CallContext plain_call(budget);
  const chainnet::CallContext marked = chainnet::WithWalletPriority(plain_call);
  // approveLocked takes nonce and balance from the ledger, so the chain is synced before the
  // approval.
  EKV_CO_CHECK(co_await chain->Sync(marked));
  base::Result<Approved> approved = co_await approveParcel(s, budget, token);
  if (!approved) co_return base::Fail(approved.error());
  Approved a = std::move(*approved);
  if (!a.tx) co_return SendResult{.txid = a.id, .status = a.status};
  // Comes before Submit, because even a submission that reports failure may have handed the
  // transaction on.
  notePaymentLeaving(s, a.id);
  const ledger::Transaction tx = *a.tx;
  base::Result<std::string> submitted = co_await chain->Submit(plain_call, tx);
  // Not an error: the payment is already in the outbox, and the status tells the caller that it
  // was only saved.
  if (!submitted) co_return SendResult{.txid = a.id, .status = std::string(kPaymentSavedLocally)};
  co_return SendResult{.txid = a.id, .status = a.status};
}

}  // namespace ekv::app
