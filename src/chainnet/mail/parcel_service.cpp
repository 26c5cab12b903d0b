// The recipient's side of parcels (own contact, inbox, deletion, recall) and
// the sender's recall of a directly delivered parcel.
#include <mutex>

#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/parcel_inbox.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "localfs/localfs.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// This text and that of ErrRecallSignature travel to the peer through refusal(). The other two are
// returned to the caller of RecallParcel.
inline const base::Sentinel ErrInvalidRecall{"invalid recall"};
inline const base::Sentinel ErrRecallSignature{
    "recall requires the sender signature for this confirmed delivery"};
inline const base::Sentinel ErrRecallParties{
    "recall payment parties do not match the sender and recipient"};
inline const base::Sentinel ErrRecallNotConfirmed{"recipient did not confirm parcel recall"};

// The opening only proves the parcel readable; its content goes at once.
void wipePayload(parcel::Payload& p) {
  wallet::wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(p.Text.data()), p.Text.size()));
  wallet::wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(p.Name.data()), p.Name.size()));
  wallet::wipe(p.File);
}

response refusal(const base::Sentinel& s) {
  response out;
  out.Error = std::string(s.Text());
  return out;
}

}  // namespace

// The genesis is part of the name, so nodes of different networks do not agree on a parcel
// protocol.
std::string Mail::parcelProtocol() const { return "/ekv/" + genesis_ + "/parcel/1"; }

// Derives the key from the wallet on each call, so Mail keeps no copy of it. The raw bytes are
// cleared before returning, whether or not they made a valid key.
Result<crypto::X25519PrivateKey> Mail::parcelKey() const {
  auto raw = EKV_TRY(wallet_->DeriveKey(wallet::kContextParcelX25519, {}));
  auto key = crypto::X25519PrivateKey::FromBytes(raw.view());
  raw.Clear();
  return key;
}

// Binds the parcel key to this node's peer ID and wallet key under the wallet's signature. Others
// seal to the key in this contact, so it must be the one that acceptParcel and ReadParcel derive.
Result<parcel::Contact> Mail::Contact() const {
  const auto key = EKV_TRY(parcelKey());
  const auto pub = wallet_->PublicKey();
  const wallet::Wallet* w = wallet_;
  return parcel::NewContact(
      genesis_, node_->ID(), {}, &key, [w](ByteView m) { return w->Sign(m); },
      base::Bytes(pub.begin(), pub.end()));
}

// Verification and the trial opening run before the lock is taken, so only the disk work keeps
// other inbox calls waiting. A parcel that this wallet cannot open is refused here and so is not
// acknowledged.
Status Mail::acceptParcel(std::string_view id, ByteView sealed) {
  if (ledgerPath_.empty() || !canonicalID(id)) return Fail(ErrInboxUnavailable);
  auto tx = VerifyDelivery(*ledger_, id, sealed);
  // tx is read only when verification succeeded. A bad payment and a payment to someone else give
  // the same error.
  if (!tx || tx->To != wallet_->Address()) return Fail(ErrInboxRecipient);
  const auto key = EKV_TRY(parcelKey());
  const auto pub = wallet_->PublicKey();
  auto opened = EKV_TRY(parcel::Open(sealed, genesis_, pub, &key));
  wipePayload(opened);
  std::lock_guard lk(parcelMu_);
  return storeInboxParcel(folders_, *fs_, id, sealed);
}

// The folder says which parcels are held, the ledger which of them count. A file without a
// confirmed delivery to this wallet is skipped, and the sender shown comes from the transaction.
Result<std::vector<InboxItem>> Mail::Inbox() {
  if (ledgerPath_.empty()) return Fail(ErrInboxUnavailable);
  std::lock_guard lk(parcelMu_);
  const auto ids = EKV_TRY(listInbox(folders_));
  std::vector<InboxItem> out;
  const std::string self = wallet_->Address();
  for (const auto& id : ids) {
    // Left on disk: the ledger may confirm it again after a resynchronisation.
    auto [tx, found] = ledger_->ConfirmedTransaction(id);
    if (!found || tx.To != self || tx.Kind != ledger::kKindPrivateDelivery) continue;
    out.push_back(InboxItem{id, tx.Sender()});
  }
  return out;
}

Result<parcel::Payload> Mail::ReadParcel(std::string_view id) {
  if (ledgerPath_.empty()) return Fail(ErrInboxUnavailable);
  if (!canonicalID(id)) return Fail(ErrReadParcelID);
  std::lock_guard lk(parcelMu_);
  const base::Bytes sealed = EKV_TRY(readInboxParcel(folders_, *fs_, id));
  // The payment is verified again on every read, since the ledger may no longer confirm what it
  // confirmed when the parcel was stored.
  auto tx = VerifyDelivery(*ledger_, id, sealed);
  if (!tx || tx->To != wallet_->Address()) return Fail(ErrInvalidPaidParcel);
  const auto key = EKV_TRY(parcelKey());
  const auto pub = wallet_->PublicKey();
  return parcel::Open(sealed, genesis_, pub, &key);
}

// Does not consult the ledger, so a parcel whose payment is not confirmed at the moment can still
// be deleted.
Status Mail::DeleteInboxParcel(std::string_view id) {
  if (ledgerPath_.empty() || !canonicalID(id)) return Fail(ErrInvalidInboxMessage);
  std::lock_guard lk(parcelMu_);
  return deleteInboxParcel(folders_, *fs_, id);
}

// Checks the sender's signature against the confirmed payment, records the recall, removes the
// copy, and only then signs the acknowledgement. It also works for a parcel that has not arrived
// yet: the marker is written all the same and a later store is refused.
response Mail::acceptRecall(const std::optional<parcelRecallRequest>& req) {
  if (ledgerPath_.empty() || !req || !canonicalID(req->ID)) return refusal(ErrInvalidRecall);
  const std::string& id = req->ID;
  auto [tx, found] = ledger_->ConfirmedTransaction(id);
  const std::string statement = parcelStatement(kStatementRecall, genesis_, id);
  // The signature is checked with the public key of the payment, so only the holder of the payer's
  // key can recall the parcel.
  if (!found || tx.Kind != ledger::kKindPrivateDelivery || tx.To != wallet_->Address() ||
      !crypto::Ed25519Verify(tx.PublicKey, base::AsBytes(statement), req->Signature))
    return refusal(ErrRecallSignature);
  {
    std::lock_guard lk(parcelMu_);
    Status st = folders_.checkParcelAvailable(id);
    // Recalled and deleted are known states and go on. Any other failure leaves the state unknown,
    // so no acknowledgement is given.
    if (!st && !st.error().Is(ErrParcelRecalled) && !st.error().Is(ErrParcelDeleted)) {
      response out;
      out.Error = "cannot inspect parcel recall";
      return out;
    }
    // A repeated recall keeps the first signature and is answered again.
    if (st || st.error().Is(ErrParcelDeleted)) {
      // The marker is written before the copy is removed. If the work stops in between, the next
      // availability check finds the marker and removes the copy.
      if (!localfs::AtomicWrite(folders_.recallMarker(id), req->Signature, *fs_)) {
        response out;
        out.Error = "cannot persist parcel recall";
        return out;
      }
      if (!folders_.removeInboxCopy(id)) {
        response out;
        out.Error = "cannot remove recalled parcel";
        return out;
      }
    }
  }
  const auto ack = wallet_->Sign(base::AsBytes(parcelStatement(kStatementRecallAck, genesis_, id)));
  response out;
  out.RecallAck.assign(ack.begin(), ack.end());
  return out;
}

// Checks contact and transaction locally, sends the signed request, and succeeds only on the
// recipient's signed acknowledgement. Whether the payment is confirmed is judged by the recipient,
// from its own ledger. Arguments are taken by value because they must outlive the suspensions.
Task<Status> Mail::RecallParcel(CallContext ctx, parcel::Contact recipient,
                                ledger::Transaction tx) {
  if (Status st = recipient.Verify(genesis_); !st) co_return st;
  if (Status st = tx.Verify(ledger_->Config()); !st) co_return st;
  if (tx.Kind != ledger::kKindPrivateDelivery || tx.Sender() != wallet_->Address() ||
      wallet::AddressFromPublicKey(recipient.PublicKey) != tx.To)
    co_return Fail(ErrRecallParties);
  // Our own node needs no address hint; for another peer the contact's addresses are handed to the
  // node before the call.
  if (recipient.PeerID != node_->ID()) {
    std::vector<Replica> hint;
    hint.push_back(Replica{recipient.PeerID, recipient.Addresses});
    if (Status st = node_->Remember(hint); !st) co_return st;
  }
  const std::string id = tx.ID();
  const auto sig = wallet_->Sign(base::AsBytes(parcelStatement(kStatementRecall, genesis_, id)));
  request r;
  r.Method = "recall-parcel";
  r.ParcelRecall = parcelRecallRequest{id, base::Bytes(sig.begin(), sig.end())};
  auto [answer, st] = co_await call(ctx, recipient.PeerID, std::move(r));
  if (!st) co_return st;
  const std::string ack = parcelStatement(kStatementRecallAck, genesis_, id);
  // The key is the contact's, already matched to the payee above, so an answer counts only if the
  // payee's wallet signed it for this very parcel.
  if (!crypto::Ed25519Verify(recipient.PublicKey, base::AsBytes(ack), answer.RecallAck))
    co_return Fail(ErrRecallNotConfirmed);
  co_return base::Ok();
}

}  // namespace ekv::chainnet
