// The recipient's signed receipts for mailbox parcels, as the recipient's
// node makes them and a host keeps them, and the sender's recall at a host.
#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/mailbox.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

inline const base::Sentinel ErrUnverifiedReceipt{"unverified recipient receipt"};
inline const base::Sentinel ErrRecallLimit{"pending recall limit reached"};
inline const base::Sentinel ErrHostRemoval{"mail host did not confirm removal"};

constexpr std::chrono::seconds kReceiptTimeout{2};

}  // namespace

// An id becomes a file name only once canonicalID accepts it. Callers must test for the empty
// path, which stands for a bad id or no ledger path.
localfs::Path Mail::mailCancellation(std::string_view id) const {
  if (ledgerPath_.empty() || !canonicalID(id)) return {};
  return stateFolder() / kCancelFolder / std::string(id);
}

// Answers in one of two roles. If the transaction pays this wallet, the node signs a fresh
// statement about its inbox; otherwise it acts as host and returns the receipt kept in the custody
// record. Both kinds of signature travel in RecallAck.
Task<response> Mail::mailReceipt(std::string id) {
  if (ledgerPath_.empty() || !canonicalID(id)) co_return refusal("invalid receipt id");
  auto [tx, found] = ledger_->ConfirmedTransaction(id);
  if (!found || tx.Kind != ledger::kKindPrivateDelivery) co_return refusal("unconfirmed parcel");
  if (tx.To == wallet_->Address()) {
    co_return co_await base::RunOn(base::BlockingPool(), [this, &id]() -> response {
      std::string_view kind = kStatementDelivered;
      {
        // The availability check and the look for the inbox file share one lock, so no inbox
        // change can fall between them. The lock is released before signing.
        std::lock_guard lk(parcelMu_);
        Status st = folders_.checkParcelAvailable(id);
        if (!st) {
          // A recalled parcel gets a recall acknowledgement. A deleted one still counts as
          // delivered, so deleting a message does not make its sender deliver it again. Other
          // errors give no statement at all.
          if (st.error().Is(ErrParcelRecalled)) {
            kind = kStatementRecallAck;
          } else if (!st.error().Is(ErrParcelDeleted)) {
            return refusal("cannot check inbox");
          }
        } else if (auto held = fs_->Lstat(folders_.inboxFile(id)); !held) {
          // relayReceipt compares this text exactly and takes it as the sign to send the parcel,
          // so both places must change together.
          return refusal("awaiting delivery");
        }
      }
      const auto sig = wallet_->Sign(base::AsBytes(parcelStatement(kind, genesis_, id)));
      response out;
      out.RecallAck.assign(sig.begin(), sig.end());
      return out;
    });
  }
  // Custody records are read under mailMu_, so a receipt is not taken from a record that a recall
  // is changing.
  if (Status st = co_await mailMu_.Lock(ctx()); !st) co_return refusal("awaiting recipient");
  base::UnlockOnExit held{&mailMu_};
  auto rec = co_await base::RunOn(base::BlockingPool(), [this, &id] { return readCustody(id); });
  if (!rec || rec->Receipt.empty()) co_return refusal("awaiting recipient");
  response out;
  out.RecallAck = std::move(rec->Receipt);
  co_return out;
}

// Any peer may pass the receipt on, because it is checked against the recipient's key and not the
// answering peer's. The statement includes kind, genesis and id, so a delivery receipt does not
// pass as a recall acknowledgement.
Task<Result<base::Bytes>> Mail::signedMailReceipt(CallContext ctx, std::string peer, std::string id,
                                                  std::string kind, parcel::Contact recipient) {
  request r;
  r.Method = "mail-receipt";
  r.MailID = id;
  auto [answer, st] = co_await call(std::move(ctx), std::move(peer), std::move(r));
  if (!st) co_return Fail(st.error());
  const std::string statement = parcelStatement(kind, genesis_, id);
  if (!crypto::Ed25519Verify(recipient.PublicKey, base::AsBytes(statement), answer.RecallAck))
    co_return Fail(ErrUnverifiedReceipt);
  co_return std::move(answer.RecallAck);
}

// Asks the peers one by one and stops at the first receipt that verifies. False means no proof was
// obtained, not that the parcel is undelivered. Three silent peers can take 6 s, unless ctx ends
// sooner.
Task<bool> Mail::hasMailReceipt(CallContext ctx, std::string id, std::vector<std::string> peers,
                                parcel::Contact recipient, std::string kind) {
  for (const auto& peer : peers) {
    if (!libp2p::PeerId::Parse(peer)) continue;
    CallContext c(ctx.ctx.WithTimeout(kReceiptTimeout));
    c.wallet_priority = ctx.wallet_priority;
    auto got = co_await signedMailReceipt(c, peer, id, kind, recipient);
    if (got) co_return true;
  }
  co_return false;
}

Task<bool> Mail::DeliveredMail(CallContext ctx, std::string id, std::vector<std::string> hosts,
                               parcel::Contact recipient) {
  // The recipient goes last, so it is asked once no host has shown a receipt. The list is this
  // call's own copy.
  hosts.push_back(recipient.PeerID);
  co_return co_await hasMailReceipt(std::move(ctx), std::move(id), std::move(hosts),
                                    std::move(recipient), std::string(kStatementDelivered));
}

// Unlike DeliveredMail, this asks just the given hosts and does not add the recipient.
Task<bool> Mail::RecalledMail(CallContext ctx, std::string id, std::vector<std::string> hosts,
                              parcel::Contact recipient) {
  co_return co_await hasMailReceipt(std::move(ctx), std::move(id), std::move(hosts),
                                    std::move(recipient), std::string(kStatementRecallAck));
}

Status Mail::cancelIncomingMail(std::string_view id, base::ByteView signature) {
  const localfs::Path marker = mailCancellation(id);
  if (marker.empty()) return Fail(ErrInvalidParcelID);
  // An existing marker is success, so repeating a recall uses no further entry and works even when
  // the folder is full.
  if (auto info = fs_->Lstat(marker); info) {
    return base::Ok();
  } else if (!info.error().IsNotExist()) {
    return Fail(std::move(info).error());
  }
  const localfs::Path folder = marker.parent_path();
  const auto names = EKV_TRY(listFolder(folder));
  // Old markers are swept only once the folder is full. With kCancelEntries markers, three of them
  // expired and removable, remaining ends three below the limit and the new marker is written.
  if (names.size() >= kCancelEntries) {
    const auto now = std::chrono::system_clock::now();
    size_t remaining = 0;
    for (const auto& name : names) {
      auto info = fs_->Lstat(folder / name);
      // A marker leaves the count only if it was really removed. Unreadable entries, names that
      // are not canonical ids and failed removals still take up a place.
      if (info && now - info->modified > kCancelAge && canonicalID(name) &&
          fs_->Remove(folder / name))
        continue;
      ++remaining;
    }
    if (remaining >= kCancelEntries) return Fail(ErrRecallLimit);
  }
  EKV_CHECK(localfs::PrivateDir(folder, *fs_));
  return localfs::AtomicWrite(marker, signature, *fs_);
}

// A recall must be signed with the key in the confirmed transaction. mailMu_ is then held to the
// end, so reading the record, changing it and releasing its chunks form one step for other custody
// users.
Task<response> Mail::mailRecall(std::optional<parcelRecallRequest> req) {
  if (ledgerPath_.empty() || !req || !canonicalID(req->ID)) co_return refusal("invalid recall");
  const std::string id = req->ID;
  auto [tx, found] = ledger_->ConfirmedTransaction(id);
  const std::string statement = parcelStatement(kStatementRecall, genesis_, id);
  // found is tested first, so tx is not examined when the ledger has no such transaction.
  if (!found || tx.Kind != ledger::kKindPrivateDelivery ||
      !crypto::Ed25519Verify(tx.PublicKey, base::AsBytes(statement), req->Signature))
    co_return refusal("invalid signed recall");
  if (Status st = co_await mailMu_.Lock(ctx()); !st) co_return refusal("cannot inspect custody");
  base::UnlockOnExit held{&mailMu_};
  auto rec = co_await base::RunOn(base::BlockingPool(), [this, &id] { return readCustody(id); });
  if (!rec) {
    // Only a record that does not exist may be answered with "absent"; another read error could
    // hide a parcel still held here.
    if (!rec.error().IsNotExist()) co_return refusal("cannot inspect custody");
    const base::Bytes& sig = req->Signature;
    Status marked = co_await base::RunOn(base::BlockingPool(),
                                         [this, &id, &sig] { return cancelIncomingMail(id, sig); });
    if (!marked) co_return refusal("cannot record recall");
    response out;
    out.Accepted = "absent";
    co_return out;
  }
  // The first recall clears any receipt, which makes relayMail go on to fetch the recipient's
  // recall acknowledgement. A repeated recall skips this and so keeps an acknowledgement already
  // gained.
  if (rec->Recall.empty()) {
    rec->Recall = req->Signature;
    rec->Receipt.clear();
    const custodyRecord& r = *rec;
    Status written =
        co_await base::RunOn(base::BlockingPool(), [this, &id, &r] { return writeCustody(id, r); });
    if (!written) co_return refusal("cannot persist recall");
  }
  // The recall is on disk before the chunks are released. If the release fails, the same request
  // can be sent again and comes straight back to this step.
  if (Status st = co_await releaseCustody(id, *rec); !st)
    co_return refusal("cannot release ciphertext");
  response out;
  out.Accepted = "recalled";
  // Empty after a first recall, since the receipt was just cleared; a later request returns the
  // acknowledgement once the relay has stored it.
  out.RecallAck = std::move(rec->Receipt);
  co_return out;
}

Task<Status> Mail::RecallMailHost(CallContext ctx, std::string host, std::string id) {
  const auto sig = wallet_->Sign(base::AsBytes(parcelStatement(kStatementRecall, genesis_, id)));
  request r;
  r.Method = "mail-recall";
  r.ParcelRecall = parcelRecallRequest{id, base::Bytes(sig.begin(), sig.end())};
  auto [answer, st] = co_await call(std::move(ctx), std::move(host), std::move(r));
  if (!st) co_return st;
  // "absent" is success too: mailRecall gives that answer after it has recorded the recall.
  if (answer.Accepted == "recalled" || answer.Accepted == "absent") co_return base::Ok();
  co_return Fail(ErrHostRemoval);
}

}  // namespace ekv::chainnet
