/*
 * Keeps the sender's parcels on disk as sealed records and lists them, and gives the parcel code
 * its way to the running node. A parcel waiting for its payment lies in a .queue file named by its
 * commitment; once a payment is signed, its record is named by the transaction ID, as .enc or,
 * during a recall, as .recall. Writers encode, seal with a key from the wallet seed, wipe the
 * plain text and write atomically; readers open the file and check the content against its name
 * before returning it. Shared service state is copied under mu_ first, so disk and network work
 * runs without that lock.
 */
#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "app/parcels/internal.hpp"
#include "app/service/layout.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::app {
namespace {

// The running node's chain service and node, bound under mu for each call.
class NodeParcelChain final : public ParcelChain {
 public:
  explicit NodeParcelChain(Service& s) : s_(s) {}

  // Answers an empty string while no node is running, since there is no error to return here.
  std::string OwnPeer() override {
    std::lock_guard lk(s_.mu_);
    return s_.node_ ? s_.node_->ID() : std::string();
  }
  base::Result<parcel::Contact> Contact() override {
    auto [rpc, node, authority] = bound();
    if (!rpc) return base::Fail(ErrNotRunning);
    return rpc->Contact();
  }
  base::Task<base::Result<parcel::Contact>> ResolveContact(chainnet::CallContext ctx,
                                                           std::string address) override {
    // The copied pointers live in the coroutine frame, so the chain service outlasts the
    // suspension below even if the Service drops its own pointer meanwhile. The methods that
    // follow rely on the same thing.
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->ResolveContact(std::move(ctx), std::move(address));
  }
  base::Task<std::vector<std::string>> MailHosts(chainnet::CallContext ctx, std::string peer,
                                                 int64_t size) override {
    auto [rpc, node, authority] = bound();
    // Without a node this reads as no hosts available, not as a failure; hasMailReceipt likewise
    // turns into a plain false further down.
    if (!rpc) co_return std::vector<std::string>{};
    co_return co_await rpc->MailHosts(std::move(ctx), std::move(peer), size);
  }
  // Succeeds only if the peer can be resolved and the identity it reports carries the contact's
  // public key. A peer that answers under the right ID with another key counts as an unavailable
  // recipient.
  base::Task<base::Status> Reach(chainnet::CallContext ctx, parcel::Contact c) override {
    auto [rpc, node, authority] = bound();
    if (!rpc || !node) co_return base::Fail(ErrNotRunning);
    EKV_CO_CHECK(co_await node->ResolvePeer(ctx.ctx, c.PeerID));
    base::Result<chainnet::Identity> id = co_await rpc->GetIdentity(ctx, c.PeerID);
    if (!id) co_return base::Fail(id.error());
    if (id->PublicKey != c.PublicKey) co_return base::Fail(ErrRecipientUnavailable);
    co_return base::Ok();
  }
  base::Task<base::Status> Sync(chainnet::CallContext ctx) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    chainnet::Service::SyncResult r = co_await rpc->Sync(std::move(ctx), std::move(authority));
    // Only the status half of the sync result is passed on.
    co_return r.second;
  }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext ctx,
                                               ledger::Transaction tx) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->Submit(std::move(ctx), std::move(authority), std::move(tx));
  }
  base::Task<base::Status> Deliver(chainnet::CallContext ctx, parcel::Contact c, std::string id,
                                   base::Bytes sealed) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->Deliver(std::move(ctx), std::move(c), std::move(id), std::move(sealed));
  }
  base::Task<base::Status> DepositMail(chainnet::CallContext ctx, std::string host, std::string id,
                                       parcel::Contact c, base::Bytes sealed) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->DepositMail(std::move(ctx), std::move(host), std::move(id),
                                        std::move(c), std::move(sealed));
  }
  base::Task<bool> HasMailReceipt(chainnet::CallContext ctx, std::string id,
                                  std::vector<std::string> peers, parcel::Contact c,
                                  std::string kind) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return false;
    co_return co_await rpc->hasMailReceipt(std::move(ctx), std::move(id), std::move(peers),
                                           std::move(c), std::move(kind));
  }
  base::Task<base::Status> RecallParcel(chainnet::CallContext ctx, parcel::Contact c,
                                        ledger::Transaction tx) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->RecallParcel(std::move(ctx), std::move(c), std::move(tx));
  }
  base::Task<base::Status> RecallMailHost(chainnet::CallContext ctx, std::string host,
                                          std::string id) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) co_return base::Fail(ErrNotRunning);
    co_return co_await rpc->RecallMailHost(std::move(ctx), std::move(host), std::move(id));
  }
  base::Result<std::vector<chainnet::InboxItem>> Inbox() override {
    auto [rpc, node, authority] = bound();
    if (!rpc) return base::Fail(ErrNotRunning);
    return rpc->Inbox();
  }
  base::Result<parcel::Payload> ReadParcel(std::string_view id) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) return base::Fail(ErrNotRunning);
    return rpc->ReadParcel(id);
  }
  base::Status DeleteInboxParcel(std::string_view id) override {
    auto [rpc, node, authority] = bound();
    if (!rpc) return base::Fail(ErrNotRunning);
    return rpc->DeleteInboxParcel(id);
  }

 private:
  // Copies taken in one locking, so that the service, node and authority belong to the same
  // moment. Either pointer may be null when the node is stopped; callers test before use.
  struct Bound {
    std::shared_ptr<chainnet::Service> rpc;
    std::shared_ptr<p2p::Node> node;
    std::string authority;
  };
  // Releases mu_ on return, so no caller holds it across a co_await or a call into the chain
  // service.
  Bound bound() {
    std::lock_guard lk(s_.mu_);
    return {s_.rpc_, s_.node_, s_.cfg_.network.authority_peer_id};
  }
  Service& s_;
};

// Upper case is refused, so one ID has just one spelling and therefore one file name.
bool lowerHex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Seals under the wallet seed. The purpose has to be the one openWith is later given:
// kOutboxPurpose for paid records, kQueuePurpose for queued ones. The wallet pointer is copied
// under mu_ and the sealing done after the lock is released.
base::Result<base::Bytes> sealWith(Service& s, std::string_view plain, std::string_view purpose) {
  std::shared_ptr<const wallet::Wallet> w;
  {
    std::lock_guard lk(s.mu_);
    w = s.wallet_;
  }
  if (!w) return base::Fail(ErrNotRunning);
  const crypto::SecretBytes seed = w->Seed();
  return localfs::Seal(seed.view(), base::AsBytes(plain), purpose);
}

// Counterpart of sealWith. The result is plain text, so callers here put a CleanseOnExit on it
// straight away.
base::Result<base::Bytes> openWith(Service& s, base::ByteView sealed, std::string_view purpose) {
  std::shared_ptr<const wallet::Wallet> w;
  {
    std::lock_guard lk(s.mu_);
    w = s.wallet_;
  }
  if (!w) return base::Fail(ErrNotRunning);
  const crypto::SecretBytes seed = w->Seed();
  return localfs::Open(seed.view(), sealed, purpose);
}

// Overwrites the characters in place; the string keeps its length.
void wipe(std::string& text) { crypto::Cleanse(text.data(), text.size()); }

}  // namespace

// Creates the client on first use. It takes quote_mu_ itself, which is why the functions here
// fetch the client first and lock afterwards.
std::shared_ptr<ParcelClient> parcelClient(Service& s) {
  std::lock_guard lk(s.quote_mu_);
  if (!s.parcels_) s.parcels_ = std::make_shared<ParcelClient>();
  return s.parcels_;
}

// A chain set on the client takes precedence, which lets a caller put its own in place of the
// node. Otherwise each call makes a new adapter, which is cheap because it holds only a reference
// to the Service; that Service must outlive it.
std::shared_ptr<ParcelChain> chainOf(Service& s) {
  std::shared_ptr<ParcelClient> c = parcelClient(s);
  {
    std::lock_guard lk(s.quote_mu_);
    if (c->chain) return c->chain;
  }
  return std::make_shared<NodeParcelChain>(s);
}

// Takes everything under one lock, so the wallet, ledger and node match each other. Fails unless
// all three are present; the node context alone may be missing and then stays default.
base::Result<ParcelParts> parcelParts(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.wallet_ || !s.ledger_) return base::Fail(ErrNotRunning);
  ParcelParts p;
  p.wallet = s.wallet_;
  p.ledger = s.ledger_;
  p.profile = s.cfg_.network.ledger;
  p.genesis = ledger::GenesisID(p.profile);
  p.authority = s.cfg_.network.authority_peer_id;
  if (s.ctx_) p.node_ctx = *s.ctx_;
  p.priority = s.node_->priority();
  return p;
}

std::filesystem::path outboxDir(const Service& s) {
  return std::filesystem::path(s.DataDir()) / kParcelOutboxDir;
}
std::filesystem::path outboxPath(const Service& s, const std::string& name) {
  return outboxDir(s) / name;
}

// Guards every name built from an ID: 64 lower-case hex digits leave no room for a separator or a
// dot, so the path stays inside the outbox folder. Decoding and encoding again confirms that the
// text is the one form of its 32 bytes.
bool safeParcelID(std::string_view text) {
  if (!lowerHex64(text)) return false;
  base::Result<base::Bytes> raw = encoding::HexDecode(text);
  return raw && raw->size() == 32 && encoding::HexEncode(*raw) == text;
}

// One unit for each started hundred bytes plus the base fee: 100 bytes give 1, 101 give (101 + 99)
// / 100 = 2. A size outside 1 to kMaxSealed gives 0, and testing it first keeps the addition from
// overflowing.
ledger::Amount parcelFee(uint64_t b) {
  if (b < 1 || b > parcel::kMaxSealed) return 0;
  return (b + 99) / 100 + kDeliveryBaseFee;
}

void notePaymentSigned(Service& s, const std::string& txid) {
  std::shared_ptr<ParcelClient> c = parcelClient(s);
  std::lock_guard lk(s.quote_mu_);
  // True means signed here and not yet handed to a submission; notePaymentLeaving turns it to
  // false but keeps the entry.
  c->unsent_payments[txid] = true;
}
void notePaymentLeaving(Service& s, const std::string& txid) {
  std::shared_ptr<ParcelClient> c = parcelClient(s);
  std::lock_guard lk(s.quote_mu_);
  c->unsent_payments[txid] = false;
}
// An ID the map does not know answers false, just like one that has left. Only a positive note
// made by this client counts as proof that the payment stayed here.
bool paymentNeverLeft(Service& s, const std::string& txid) {
  std::shared_ptr<ParcelClient> c = parcelClient(s);
  std::lock_guard lk(s.quote_mu_);
  auto it = c->unsent_payments.find(txid);
  return it != c->unsent_payments.end() && it->second;
}

// --- records ---

std::string PaidParcel::recallStatus() const {
  // With no custodians this is true, as there is no copy left to clear. With custodians A and B
  // and only A cleared it is false.
  const bool cleared = std::ranges::all_of(
      Custodians, [&](const std::string& c) { return std::ranges::count(RecallCleared, c) > 0; });
  if (RecallAcknowledged) return std::string(cleared ? kStatusRecalled : kStatusRecipientConfirmed);
  // The test for custodians matters because cleared is also true for an empty list, which would
  // otherwise report copies removed where none were held.
  if (!Custodians.empty() && cleared) return std::string(kStatusCopiesRemoved);
  return std::string(kStatusRecallPending);
}

base::Result<std::string> encodePaidParcel(const PaidParcel& r) { return json::Encode(r); }
base::Result<std::string> encodeQueuedDelivery(const QueuedDelivery& q) { return json::Encode(q); }

// The ID must be that of the payment inside, the same rule checkPaidParcel applies on reading.
// RecallPending picks the suffix, and a file under the other suffix is left alone; outboxRead
// prefers .recall when both exist.
base::Status outboxWrite(Service& s, const std::string& id, const PaidParcel& r) {
  if (!safeParcelID(id) || r.Tx.ID() != id) return base::Fail(ErrOutboxID);
  std::string plain = EKV_TRY(encodePaidParcel(r));
  base::Result<base::Bytes> sealed = sealWith(s, plain, kOutboxPurpose);
  // Wiped before the result is looked at, so the plain text goes on failure as well.
  wipe(plain);
  if (!sealed) return base::Fail(sealed.error());
  // Measured on the sealed bytes, since that is what the file holds and what outboxRead limits for
  // .enc files.
  if (sealed->size() > static_cast<size_t>(kMaxOutboxRecord)) {
    return base::Fail(ErrRecordTooLarge);
  }
  const std::string name = id + (r.RecallPending ? ".recall" : ".enc");
  return localfs::AtomicWrite(outboxPath(s, name), *sealed, s.fs());
}

// Decodes a record and accepts it only if it fits its file name, its suffix and this wallet. It
// needs no Service or disk, just the text and the values to compare with.
base::Result<PaidParcel> checkPaidParcel(std::string_view plain, const std::string& id,
                                         bool from_recall, const std::string& owner,
                                         const ledger::Config& profile) {
  PaidParcel r;
  EKV_CHECK(json::DecodeInto(plain, r));
  // Ties the content to the file: the payment has the ID in the name, is a private delivery, and
  // its recall flag agrees with the suffix it was read from.
  if (r.Tx.ID() != id || r.Tx.Kind != ledger::kKindPrivateDelivery ||
      r.RecallPending != from_recall) {
    return base::Fail(ErrCommitmentMismatch);
  }
  if (r.Tx.Sender() != owner) return base::Fail(ErrCommitmentMismatch);
  if (!from_recall) {
    // A parcel held by mail hosts keeps no payload here, but must name between one and
    // kMaxMailHosts custodians.
    if (r.Escrowed) {
      if (!r.Raw.empty() || r.Custodians.empty() || r.Custodians.size() > kMaxMailHosts) {
        return base::Fail(ErrStoredRecord);
      }
    } else if (!r.Delivered || !r.Raw.empty()) {
      if (parcel::Commitment(r.Raw) != r.Tx.ContractID || r.Raw.size() != r.Tx.DeliveryBytes) {
        return base::Fail(ErrParcelPayment);
      }
    }
  } else if (!r.Raw.empty()) {
    return base::Fail(ErrRecallPayload);
  }
  // The payment is verified against this network's profile, then the contact against its genesis.
  // The contact's key must also yield the address that was paid, so a parcel cannot go to one
  // party and its payment to another.
  EKV_CHECK(r.Tx.Verify(profile));
  if (!r.Contact.Verify(ledger::GenesisID(profile)) ||
      wallet::AddressFromPublicKey(r.Contact.PublicKey) != r.Tx.To) {
    return base::Fail(ErrOutboxRecipient);
  }
  return r;
}

// Reads a record under either suffix. The .recall file is tried first and wins if both exist; only
// its absence leads on to .enc, while any other failure is returned, so that a recall in progress
// is not mistaken for an ordinary parcel.
base::Result<PaidParcel> outboxRead(Service& s, const std::string& id) {
  if (!safeParcelID(id)) return base::Fail(ErrOutboxID);
  std::string owner;
  ledger::Config profile;
  {
    std::lock_guard lk(s.mu_);
    if (!s.wallet_) return base::Fail(ErrNotRunning);
    owner = s.wallet_->Address();
    profile = s.cfg_.network.ledger;
  }
  bool from_recall = true;
  base::Result<base::Bytes> sealed =
      localfs::Read(outboxPath(s, id + ".recall"), kMaxRecallRecord, s.fs());
  if (!sealed && sealed.error().IsNotExist()) {
    from_recall = false;
    sealed = localfs::Read(outboxPath(s, id + ".enc"), kMaxOutboxRecord, s.fs());
  }
  if (!sealed) return base::Fail(sealed.error());
  base::Bytes plain = EKV_TRY(openWith(s, *sealed, kOutboxPurpose));
  crypto::CleanseOnExit wipe_plain(plain);
  return checkPaidParcel(base::AsText(plain), id, from_recall, owner, profile);
}

// No payment exists yet to check against, so the payload must hash to the commitment that names
// the file, and the contact must be valid for this genesis.
base::Result<QueuedDelivery> checkQueuedDelivery(std::string_view plain,
                                                 const std::string& commitment,
                                                 const std::string& genesis) {
  QueuedDelivery q;
  EKV_CHECK(json::DecodeInto(plain, q));
  if (parcel::Commitment(q.Raw) != commitment || !q.Contact.Verify(genesis)) {
    return base::Fail(ErrSavedDelivery);
  }
  return q;
}

// Unlike outboxRead this does not compare an owner; the wallet comes in only through openWith,
// which needs its seed. A missing file comes back as a not-exist error, which Outbox skips.
base::Result<QueuedDelivery> queuedDelivery(Service& s, const std::string& commitment) {
  if (!safeParcelID(commitment)) return base::Fail(ErrQueuedDelivery);
  std::string genesis;
  {
    std::lock_guard lk(s.mu_);
    genesis = ledger::GenesisID(s.cfg_.network.ledger);
  }
  base::Bytes sealed =
      EKV_TRY(localfs::Read(outboxPath(s, commitment + ".queue"), kMaxOutboxRecord, s.fs()));
  base::Bytes plain = EKV_TRY(openWith(s, sealed, kQueuePurpose));
  crypto::CleanseOnExit wipe_plain(plain);
  return checkQueuedDelivery(base::AsText(plain), commitment, genesis);
}

// Saves a parcel that waits for its payment and returns the commitment it is listed under. The
// same sealed bytes give the same commitment and so the same file name.
base::Result<std::string> enqueueDelivery(Service& s, const PendingParcel& p) {
  const std::string commitment = parcel::Commitment(p.raw);
  QueuedDelivery q{.Contact = p.contact, .Raw = p.raw, .Gift = p.gift};
  std::string plain = EKV_TRY(encodeQueuedDelivery(q));
  // Clears only the copy made for encoding; p.raw still belongs to the caller.
  crypto::Cleanse(q.Raw);
  base::Result<base::Bytes> sealed = sealWith(s, plain, kQueuePurpose);
  wipe(plain);
  if (!sealed) return base::Fail(sealed.error());
  EKV_CHECK(localfs::AtomicWrite(outboxPath(s, commitment + ".queue"), *sealed, s.fs()));
  return commitment;
}

// A folder that does not exist yet is an empty outbox, not an error. The names are sorted because
// directory order is unspecified.
base::Result<std::vector<std::string>> outboxNames(Service& s) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(outboxDir(s), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::Error::FromCode(ec, "list parcel outbox"));
  }
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  // A failed increment also makes the iterator equal to end, so the loop can stop without reaching
  // its break. Testing here keeps a partial listing from passing as complete.
  if (ec) return base::Fail(base::Error::FromCode(ec, "list parcel outbox"));
  std::ranges::sort(out);
  return out;
}

base::Result<bool> outboxHas(Service& s, const std::string& name) {
  base::Result<localfs::FileInfo> info = s.fs().Lstat(outboxPath(s, name));
  if (info) return true;
  if (info.error().IsNotExist()) return false;
  return base::Fail(info.error());
}

base::Status outboxRemove(Service& s, const std::string& name) {
  base::Status removed = s.fs().Remove(outboxPath(s, name));
  if (!removed) {
    if (removed.error().IsNotExist()) return base::Ok();
    return removed;
  }
  // Flushing the folder makes the removal itself durable; without it the file could reappear after
  // a crash.
  return s.fs().SyncDir(outboxDir(s));
}

std::optional<int64_t> outboxSize(Service& s, const std::string& name) {
  base::Result<localfs::FileInfo> info = s.fs().Lstat(outboxPath(s, name));
  if (!info) return std::nullopt;
  return info->size;
}

// The order decides: a recall outranks delivery, and delivery outranks being held. The nonce
// matters only for an unconfirmed payment. With payment nonce 5, a ledger nonce of 4 means it can
// still confirm; at 5 or more another transaction has taken its place.
std::string outboxStatus(const PaidParcel& r, const ledger::Ledger& l, const std::string& owner) {
  if (r.RecallPending) return r.recallStatus();
  if (r.Delivered) return std::string(kStatusDelivered);
  if (r.Escrowed) return std::string(kStatusHeld);
  if (l.ConfirmedTransaction(r.Tx.ID()).second) {
    return std::string(r.Unsent ? kStatusPaidReady : kStatusWaiting);
  }
  if (l.Nonce(owner) < r.Tx.Nonce) return std::string(kStatusAwaitingPayment);
  return std::string(kStatusNonceConflict);
}

base::Task<base::Result<std::vector<OutboxItem>>> Outbox(Service& s, base::Context ctx) {
  // Held shared until the listing is finished, so an operation that takes op_ exclusively cannot
  // run in the middle of it.
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const ParcelParts p = EKV_CO_TRY(parcelParts(s));
  std::optional<ledger::Transaction> prior;
  {
    std::lock_guard lk(s.mu_);
    // If the payments object is of another type the cast gives null, and no cancelled parcel is
    // added to the list. The prior is copied here so that the body needs no lock for it.
    auto q = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
    if (q) prior = q->queue.Prior;
  }
  // Captures s and p by reference; both stay valid because this coroutine waits for the body to
  // finish.
  auto body = [&s, &p, prior]() -> base::Result<std::vector<OutboxItem>> {
    std::vector<OutboxItem> out;
    // IDs already shown. If a parcel has both .enc and .recall, the sorted names bring .enc first,
    // outboxRead returns the recall record, and the second name is skipped.
    std::set<std::string> listed;
    const std::string owner = p.wallet->Address();
    for (const std::string& name : EKV_TRY(outboxNames(s))) {
      const size_t dot = name.find('.');
      if (dot == std::string::npos) continue;
      const std::string stem = name.substr(0, dot);
      // Everything after the first dot, so a name such as id.enc.tmp has the extension enc.tmp and
      // is passed over.
      const std::string ext = name.substr(dot + 1);
      if (!safeParcelID(stem)) continue;
      if (ext == "queue") {
        base::Result<QueuedDelivery> q = queuedDelivery(s, stem);
        if (!q) {
          // The file may have gone between the listing and this read. Any other failure ends the
          // whole listing, so a damaged record is reported instead of silently left out.
          if (q.error().IsNotExist()) continue;
          return base::Fail(q.error());
        }
        // Until a payment is signed there is no transaction ID, so the row carries the commitment.
        out.push_back({.Recipient = wallet::AddressFromPublicKey(q->Contact.PublicKey),
                       .ID = stem,
                       .Status = std::string(kStatusQueuedForPayment)});
      } else if ((ext == "enc" || ext == "recall") && !listed.contains(stem)) {
        base::Result<PaidParcel> r = outboxRead(s, stem);
        if (!r) {
          if (r.error().IsNotExist()) continue;
          return base::Fail(r.error());
        }
        listed.insert(stem);
        out.push_back({.Recipient = r->Tx.To,
                       .RecallPending = r->RecallPending,
                       .ID = stem,
                       .Status = outboxStatus(*r, *p.ledger, owner)});
      }
    }
    // A cancelled parcel whose payment may already be in a block stays the
    // wallet's prior until it is confirmed or its nonce is taken: shown so
    // that the fee and gift do not leave unexplained.
    if (prior && prior->Kind == ledger::kKindPrivateDelivery &&
        p.ledger->Nonce(owner) < prior->Nonce && !listed.contains(prior->ID())) {
      out.push_back({.Recipient = prior->To,
                     .ID = prior->ID(),
                     .Status = std::string(kStatusCancelledStillPaid)});
    }
    return out;
  };
  co_return co_await offDisk(body);
}

// Hands out two narrow readers: the payment of a saved record, and the size and gift of a queued
// one. Neither passes on the payload, and both go through the same checks as the other reads.
ParcelReaders parcelReaders() {
  ParcelReaders r;
  r.outbox_payment = [](Service& s, const std::string& id) -> base::Result<ledger::Transaction> {
    PaidParcel rec = EKV_TRY(outboxRead(s, id));
    return rec.Tx;
  };
  r.queued_delivery = [](Service& s, const std::string& c) -> base::Result<QueuedDeliveryCost> {
    QueuedDelivery q = EKV_TRY(queuedDelivery(s, c));
    return QueuedDeliveryCost{.sealed_bytes = q.Raw.size(), .gift = q.Gift};
  };
  return r;
}

}  // namespace ekv::app
