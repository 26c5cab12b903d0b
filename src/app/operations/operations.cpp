/*
 * Carries out uploads, coin transfers and storage payment retries on a running node. An upload
 * goes either to the lab chain's automatic upload or through one DirectUpload, which checks price
 * and balance, encrypts and replicates the file, signs a lease, saves a record and registers the
 * payment. A retry syncs, then lets the record's flags choose between a step from OperationSeams
 * and paying again with repayDirect. Both reach the network through OperationNetwork, so a
 * replacement in the seams serves them alike. Locks are taken in one order: op_ shared, the file's
 * work lock, then spend_; mu_ is held just for short reads of the service's fields.
 */
#include "app/operations/operations.hpp"

#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "app/operations/internal.hpp"
#include "app/payments/payments.hpp"
#include "app/upload/quotes.hpp"
#include "app/upload/sending.hpp"
#include "app/upload/upload.hpp"
#include "filecrypto/filecrypto.hpp"
#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "ledger/terms.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "proof/proof.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

// The storage queue's own steps: what a seam left unset stands for.
OperationSeams queueSteps() {
  // Neither storage_payment_pending nor network is filled in: Send then skips its extra question
  // and operationNetwork builds a NodeNetwork.
  OperationSeams q;
  q.upload_automatically = [](Service& s, base::Context ctx, std::string token) {
    return uploadAutomatically(s, std::move(ctx), std::move(token));
  };
  q.resume_queued = [](Service& s, base::Context ctx,
                       FileRecord r) -> base::Task<base::Result<bool>> {
    EKV_CO_CHECK(co_await resumeUploadAfterSync(s, ctx, r, s.clock().Now()));
    // Read from r once the step has finished. RetryStorage turns true into kRetryResumed and false
    // into kRetryQueuedForPayment.
    co_return r.ReceiptPayment.has_value();
  };
  // A signed payment is sent, syncing first, by the same resume step.
  q.send_approved = [](Service& s, base::Context ctx, FileRecord r) -> base::Task<base::Status> {
    co_return co_await resumeUploadAfterSync(s, ctx, r, s.clock().Now());
  };
  q.follow_receipt = [](Service& s, base::Context ctx,
                        FileRecord r) -> base::Task<base::Result<FileRecord>> {
    EKV_CO_CHECK(co_await followStorageReceipt(s, ctx, r));
    // RetryStorage chooses its answer from NeedsQuote and ReceiptPayment of the record returned
    // here.
    co_return r;
  };
  return q;
}

}  // namespace

OperationSeams& operationSeams() {
  // Built on the first call, which C++ guards against concurrent entry; later access to the fields
  // takes no lock. Assigning an empty OperationSeams clears these default steps too.
  static OperationSeams seams = queueSteps();
  return seams;
}

namespace {

// The running node's chain service and node, asked with the configured
// authority.
class NodeNetwork final : public OperationNetwork {
 public:
  // Keeps a reference, so the Service must outlive this object. The node and the chain service are
  // looked up anew in each call, and one cleared in between gives ErrNotRunning.
  explicit NodeNetwork(Service& s) : s_(s) {}

  base::Task<base::Status> Sync(chainnet::CallContext ctx) override {
    auto [rpc, authority] = EKV_CO_TRY(chain());
    chainnet::Service::SyncResult synced = co_await rpc->Sync(ctx, authority);
    co_return synced.second;
  }
  base::Task<base::Result<std::string>> Register(chainnet::CallContext ctx, rewards::Lease lease,
                                                 ledger::Transaction payment) override {
    auto [rpc, authority] = EKV_CO_TRY(chain());
    co_return co_await rpc->Register(ctx, authority, std::move(lease), std::move(payment));
  }
  base::Task<base::Result<std::string>> WalletOf(chainnet::CallContext ctx,
                                                 std::string peer) override {
    auto [rpc, authority] = EKV_CO_TRY(chain());
    // The wallet address is computed from the identity's public key, so no separate address has to
    // be asked for or compared.
    base::Result<chainnet::Identity> id = co_await rpc->GetIdentity(ctx, std::move(peer));
    if (!id) co_return base::Fail(id.error());
    co_return wallet::AddressFromPublicKey(id->PublicKey);
  }
  base::Task<p2p::Replicated> Replicate(base::Context ctx, base::ByteView piece,
                                        int copies) override {
    std::shared_ptr<p2p::Node> node;
    {
      // The pointer is copied under mu_ and used after its release: the node stays alive through
      // the co_await even if the service drops it, and no mutex is held while the coroutine is
      // suspended.
      std::lock_guard lk(s_.mu_);
      node = s_.node_;
    }
    // Replicated carries its own error instead of being a Result, so a stopped node is reported
    // inside it, with no holders.
    if (!node) co_return p2p::Replicated{{}, base::Fail(ErrNotRunning)};
    co_return co_await node->Replicate(std::move(ctx), piece, copies);
  }
  base::Task<base::Result<std::vector<rewards::Assignment>>> RepairLocations(
      chainnet::CallContext ctx, std::string lease_id) override {
    auto [rpc, authority] = EKV_CO_TRY(chain());
    co_return co_await rpc->RepairLocations(ctx, authority, std::move(lease_id));
  }

 private:
  // Takes the chain service and the authority's peer ID under one lock, so that both belong to the
  // same moment. The shared pointer keeps the service alive through the caller's co_await.
  base::Result<std::pair<std::shared_ptr<chainnet::Service>, std::string>> chain() {
    std::lock_guard lk(s_.mu_);
    if (!s_.rpc_) return base::Fail(ErrNotRunning);
    return std::pair{s_.rpc_, s_.cfg_.network.authority_peer_id};
  }
  Service& s_;
};

// What the operations use of the running node, read under mu.
struct Parts {
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
  // Direct uploads and approved sends take their deadline from this context and not from the
  // caller's, so they end with the node rather than with the call that began them.
  base::Context node_ctx;
  ledger::Config profile;
};

// Gives all the parts or ErrNotRunning, never a partial set. The ledger profile is copied, so one
// operation keeps the same profile to its end.
base::Result<Parts> partsOf(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.wallet_ || !s.ledger_ || !s.ctx_) return base::Fail(ErrNotRunning);
  return Parts{s.wallet_, s.ledger_, *s.ctx_, s.cfg_.network.ledger};
}

// Runs t on ex for a pool thread that waits: the encryptor's sink.
template <class T>
T blockOn(const asio::any_io_executor& ex, base::Task<T> t) {
  // Must not be called from the only thread that runs ex: get() blocks until t has finished there,
  // and t could then never start. An exception leaving t is thrown again here.
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

// 1,800,000,000 seconds after the epoch gives "2027-01-15T08:00:00Z", 20 characters and the ending
// null in a buffer of 32. gmtime_r fills the local struct, so threads share nothing.
std::string utcSeconds(base::TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

base::Status changedWhileReading(const FileQuote& q, const filecrypto::Manifest& m,
                                 const localfs::FileInfo& now) {
  // Size alone would miss a file rewritten in place with the same length; the modification time
  // catches that one.
  if (m.Size != q.quote.Size || now.size != q.quote.Size || now.modified != q.info.modified) {
    return base::Fail(ErrChangedWhileReading);
  }
  return base::Ok();
}

// One direct upload from its taken quote to the registered payment.
struct DirectUpload {
  Service& s;
  FileQuote q;
  int copies;
  Parts parts;
  std::shared_ptr<OperationNetwork> net;
  base::Context deadline;
  std::unique_ptr<localfs::RandomFile> file;
  // store fills both lists on the pool thread, and run reads them after the encryption job has
  // ended, so they need no lock.
  std::vector<Placement> placements;
  std::vector<rewards::Assignment> assignments;
  std::map<std::string, std::string> wallets;  // holder peer ID to its wallet address

  // The encryptor's sink, on its thread.
  base::Status store(const asio::any_io_executor& ex, const std::string& hash,
                     const base::Bytes& piece) {
    // Checked before each piece: once the deadline has passed, the error returned here ends the
    // encryption instead of sending more.
    EKV_CHECK(deadline.Err());
    // The pool thread waits here, so the view of piece stays valid until the replication has
    // ended.
    p2p::Replicated placed = blockOn(ex, net->Replicate(deadline, piece, copies));
    EKV_CHECK(placed.Err);
    // One root serves all holders of the piece, since they store the same bytes.
    const std::string root = proof::MerkleRoot(piece);
    for (const p2p::Replica& h : placed.Holders) {
      // Each peer is asked for its wallet once per upload: ten pieces on the same four hosts take
      // 4 lookups, not 40. A failed lookup ends the upload and caches nothing.
      auto it = wallets.find(h.PeerID);
      if (it == wallets.end()) {
        const std::string address =
            EKV_TRY(blockOn(ex, net->WalletOf(chainnet::CallContext(deadline), h.PeerID)));
        it = wallets.emplace(h.PeerID, address).first;
      }
      // One assignment per piece and holder: two pieces with three holders each give six.
      rewards::Assignment a{.Hash = hash,
                            .Root = root,
                            .Size = static_cast<uint32_t>(piece.size()),
                            .PeerID = h.PeerID,
                            .Address = it->second,
                            .Addresses = std::nullopt};
      if (!h.Addresses.empty()) a.Addresses = h.Addresses;
      assignments.push_back(std::move(a));
    }
    placements.push_back(Placement{hash, copies, placed.Holders});
    return base::Ok();
  }

  base::Result<filecrypto::Manifest> encrypt(const asio::any_io_executor& ex, base::ByteView seed) {
    // One byte more than quoted may be read. If a 5,000-byte file grows, 5,001 bytes reach the
    // encryptor and the size no longer matches the quote, while a file that keeps growing still
    // cannot make the reading endless.
    const int64_t limit = q.quote.Size + 1;
    int64_t at = 0;
    filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
      const int64_t left = limit - at;
      if (left <= 0) return size_t{0};
      const size_t want = std::min(out.size(), static_cast<size_t>(left));
      // at moves on by what was really read, so a short read continues at the right place. Zero
      // bytes, at the limit or at the file's end, end the source.
      const size_t n = EKV_TRY(file->ReadAt(at, out.first(want)));
      at += static_cast<int64_t>(n);
      return n;
    };
    filecrypto::Sink sink = [&](const std::string& hash, base::Bytes piece) {
      return store(ex, hash, piece);
    };
    return filecrypto::Encrypt(seed, q.quote.Name, source, sink);
  }

  // The sync comes first because price, balance and nonce are read from the ledger. A failure
  // before the first storeRecord leaves no record; a failure after it leaves one that RetryStorage
  // can pay.
  base::Task<base::Result<FileSummary>> run() {
    const ledger::Ledger& l = *parts.ledger;
    const chainnet::CallContext call(deadline);
    base::Status synced = co_await net->Sync(call);
    if (!synced) {
      co_return base::Fail(base::Error::Wrap(ErrSyncFirst.Text(), synced.error()));
    }
    const uint64_t size = static_cast<uint64_t>(q.quote.Size);
    base::Result<ledger::Amount> price = l.StoragePriceForTerm(size, q.quote.UntilDeleted);
    // The quote holds its price as text, so the current price is formatted before comparing, and
    // one unit of difference refuses the upload. A price that cannot be computed gets the same
    // error.
    if (!price || ledger::FormatAmount(*price) != q.quote.Price) {
      co_return base::Fail(ErrUploadPriceChanged);
    }
    if (l.Balance(parts.wallet->Address()) < *price) {
      co_return base::Fail(ErrInsufficientForStorage);
    }

    file = EKV_CO_TRY(s.fs().Open(q.path, localfs::Access::kRead));
    // Asked of the open file and not of the path, so the file checked is the one read, even if the
    // path is replaced afterwards.
    const localfs::FileInfo before = EKV_CO_TRY(file->Stat());
    if (!before.regular || !before.SameFile(q.info) || before.size != q.quote.Size ||
        before.modified != q.info.modified) {
      co_return base::Fail(ErrQuotedFileChanged);
    }

    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const crypto::SecretBytes seed = parts.wallet->Seed();
    // The lambda refers to this, ex and seed, which live in this coroutine's frame; the frame must
    // stay until the job has ended. Awaiting the job leaves ex free to run the tasks that blockOn
    // posts to it.
    auto job =
        base::RunOn(base::BlockingPool(), [this, &ex, &seed] { return encrypt(ex, seed.view()); });
    base::Result<filecrypto::Manifest> encrypted = co_await std::move(job);
    if (!encrypted) {
      co_return base::Fail(base::Error::Wrap(ErrUploadIncomplete.Text(), encrypted.error()));
    }
    const filecrypto::Manifest& m = *encrypted;
    const localfs::FileInfo after = EKV_CO_TRY(file->Stat());
    EKV_CO_CHECK(changedWhileReading(q, m, after));

    const base::Bytes sealed = EKV_CO_TRY(filecrypto::SealManifest(seed.view(), m));
    rewards::Lease lease;
    lease.ID = EKV_CO_TRY(randomID(32));
    lease.ChainID = parts.profile.ChainID;
    lease.LogicalBytes = static_cast<uint64_t>(m.Size);
    // Taken after the transfer, so the time spent sending pieces does not shorten the lease.
    lease.StartSlot = s.currentSlot(s.clock().Now());
    lease.EndSlot = parts.profile.LeaseEndForTerm(lease.StartSlot, q.quote.UntilDeleted);
    lease.UntilDeleted = q.quote.UntilDeleted;
    lease.Assignments = std::move(assignments);
    EKV_CO_CHECK(lease.Sign(parts.profile, parts.wallet.get()));

    // The ID comes from the manifest, so this lock cannot be taken before the encryption.
    EKV_CO_CHECK(co_await s.lockFileWork(deadline, m.ID));
    Held work(s.fileWork(m.ID));
    EKV_CO_CHECK(co_await s.spend_.Lock(deadline));
    Held spend(s.spend_);
    // spend_ stays held from here through the registration, so another payment that takes this
    // lock cannot choose the same nonce meanwhile.
    if (walletQueueBusy(s)) co_return base::Fail(ErrNonceReserved);
    const ledger::Transaction payment = EKV_CO_TRY(ledger::NewStoragePaymentForTerm(
        parts.profile, parts.wallet.get(), *price, l.Nonce(parts.wallet->Address()) + 1, lease.ID,
        lease.Weights(), lease.LogicalBytes, lease.UntilDeleted));

    FileRecord r;
    r.ID = m.ID;
    r.Name = m.Name;
    r.Size = m.Size;
    r.Price = q.quote.Price;
    r.Created = utcSeconds(s.clock().Now());
    r.Manifest = sealed;
    r.Placements = std::move(placements);
    r.Lease = lease;
    r.PaymentID = payment.ID();
    r.PaymentNonce = payment.Nonce;
    r.Status = std::string(kStatusAwaitingSubmission);
    // Saved before the registration: should that fail or the process end, the signed lease,
    // payment ID and nonce are on record for a retry. In the other order a registered payment
    // could have no local trace.
    EKV_CO_CHECK(storeRecord(s, r));

    base::Result<std::string> registered = co_await net->Register(call, lease, payment);
    if (!registered) {
      s.log(kLogCopiesUnpaid);
      co_return base::Fail(base::Error::Wrap(ErrPaymentNotAccepted.Text(), registered.error()));
    }
    r.Status = std::string(kStatusRegistered);
    EKV_CO_CHECK(storeRecord(s, r));
    s.log(kLogStored);
    co_return summaryOf(r);
  }
};

base::Task<base::Result<FileSummary>> uploadDirect(Service& s, FileQuote q, int copies) {
  const Parts parts = EKV_CO_TRY(partsOf(s));
  // The time limit counts the bytes of all copies: 70,000 bytes in four copies are 280,000.
  const int64_t bytes = q.quote.Size * copies;
  // up must stay in this frame until run ends, since run and the pool thread reach it through
  // this.
  DirectUpload up{.s = s,
                  .q = std::move(q),
                  .copies = copies,
                  .parts = parts,
                  .net = operationNetwork(s),
                  .deadline = parts.node_ctx.WithTimeout(storageTransferTimeout(s, bytes)),
                  .file = nullptr,
                  .placements = {},
                  .assignments = {},
                  .wallets = {}};
  co_return co_await up.run();
}

}  // namespace

std::shared_ptr<OperationNetwork> operationNetwork(Service& s) {
  if (operationSeams().network) return operationSeams().network;
  return std::make_shared<NodeNetwork>(s);
}

base::Task<base::Result<FileSummary>> Upload(Service& s, base::Context ctx, std::string token,
                                             int copies) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  bool lab = false;
  {
    std::lock_guard lk(s.mu_);
    // Tested before the copy count and the quote, so the lab path looks at neither here.
    lab = s.cfg_.network.ledger.ChainID.starts_with(kLabChainPrefix);
  }
  if (lab) {
    const auto& automatic = operationSeams().upload_automatically;
    if (!automatic) co_return base::Fail(ErrNoStorageQueue);
    auto handed = automatic(s, ctx, std::move(token));
    co_return co_await std::move(handed);
  }
  // Checked before takeQuote, which uses the quote up: after a wrong count the same token still
  // works.
  if (copies != 3 && copies != 4) co_return base::Fail(ErrCopies);
  FileQuote q = EKV_CO_TRY(takeQuote(s, token));
  co_return co_await uploadDirect(s, std::move(q), copies);
}

// ------------------------------------------------------------------ send

base::Task<base::Result<SendResult>> Send(Service& s, base::Context ctx, std::string to,
                                          std::string amount) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const base::Result<ledger::Amount> units = ledger::ParseAmount(amount);
  // The cap itself passes; whether the wallet holds that much is for approveTransfer to say.
  if (!units || *units == 0 || *units > ledger::kSupplyCap) co_return base::Fail(ErrSendAmount);
  if (!wallet::ValidateAddress(to)) co_return base::Fail(ErrRecipient);

  base::Result<Approval> approval = co_await approveTransfer(s, ctx, to, *units);
  if (!approval) co_return base::Fail(approval.error());
  const Approval approved = std::move(*approval);
  bool wait = approved.must_wait;
  // The seam expects spend_ to be held. The block ends before advanceWalletQueue is called, which
  // releases the lock.
  if (!wait && operationSeams().storage_payment_pending) {
    EKV_CO_CHECK(co_await s.spend_.Lock(ctx));
    Held spend(s.spend_);
    wait = operationSeams().storage_payment_pending(s);
  }
  // No transaction is signed yet, so the answer carries the approval's ID in place of a
  // transaction ID.
  if (wait) co_return SendResult{approved.id, std::string(kSendQueuedLocally)};

  const base::Context limited = ctx.WithTimeout(kWalletPaymentLimit);
  base::Result<Advance> advanced = co_await advanceWalletQueue(s, limited, approved.id);
  // The approval is saved either way: the queue's own task carries it on.
  if (!advanced || !advanced->tx) {
    co_return SendResult{approved.id, std::string(kSendQueuedLocally)};
  }
  const std::string txid = advanced->tx->ID();
  if (!advanced->submitted) co_return SendResult{txid, std::string(kSendSavedForRetry)};
  std::shared_ptr<ledger::Ledger> l;
  {
    std::lock_guard lk(s.mu_);
    l = s.ledger_;
  }
  // l is null if the ledger was dropped meanwhile; the answer is then the weaker one, queued for a
  // block.
  if (l && l->ConfirmedTransaction(txid).second) {
    co_return SendResult{txid, std::string(kSendConfirmed)};
  }
  co_return SendResult{txid, std::string(kSendQueuedForBlock)};
}

// ------------------------------------------------------------------ retry

namespace {

// The direct upload's record, paid again: the caller holds its stripe.
base::Task<base::Result<std::string>> repayDirect(Service& s, base::Context ctx, FileRecord r) {
  EKV_CO_CHECK(co_await s.spend_.Lock(ctx));
  Held spend(s.spend_);
  const Parts parts = EKV_CO_TRY(partsOf(s));
  const ledger::Ledger& l = *parts.ledger;
  const std::string owner = parts.wallet->Address();
  // Asked before the other checks, so a lease already paid for answers as confirmed even with a
  // repair pending.
  if (l.StoragePaidBy(r.Lease.ID, owner)) co_return std::string(kRetryConfirmed);
  if (r.RevisionPending || r.PlacementsDirty) co_return base::Fail(ErrRepairFirst);

  const uint64_t slot = s.currentSlot(s.clock().Now());
  // EndSlot is the first slot outside the lease. The renewed lease gets a new ID and term but
  // keeps its assignments, so no piece is sent again, and it must be signed anew.
  if (slot >= r.Lease.EndSlot) {
    r.Lease.ID = EKV_CO_TRY(randomID(32));
    r.Lease.Revision = 0;
    r.Lease.StartSlot = slot;
    r.Lease.EndSlot = parts.profile.LeaseEndForTerm(slot, r.Lease.UntilDeleted);
    EKV_CO_CHECK(r.Lease.Sign(parts.profile, parts.wallet.get()));
  }
  const ledger::Amount price =
      EKV_CO_TRY(l.StoragePriceForTerm(static_cast<uint64_t>(r.Size), r.Lease.UntilDeleted));
  if (ledger::FormatAmount(price) != r.Price) co_return base::Fail(ErrUploadPriceChanged);
  const uint64_t confirmed = l.Nonce(owner);
  // With the record's nonce 1 and 1 confirmed, a new payment would need nonce 2, which a queued
  // transfer may want too. With 0 confirmed the record still owns nonce 1 and goes on.
  if (walletQueueBusy(s) && confirmed >= r.PaymentNonce) {
    co_return base::Fail(ErrEarlierPayment);
  }
  const ledger::Transaction payment = EKV_CO_TRY(ledger::NewStoragePaymentForTerm(
      parts.profile, parts.wallet.get(), price, confirmed + 1, r.Lease.ID, r.Lease.Weights(),
      r.Lease.LogicalBytes, r.Lease.UntilDeleted));
  // While the record's nonce is unconfirmed, only the identical payment may go out again. With
  // nonce 2 on record and 0 confirmed, the payment built here has nonce 1 and is refused, so the
  // file is not paid for twice.
  if (confirmed < r.PaymentNonce && payment.ID() != r.PaymentID) {
    co_return base::Fail(ErrPreviousPayment);
  }
  r.PaymentNonce = payment.Nonce;
  r.PaymentID = payment.ID();
  r.Status = std::string(kStatusAwaitingSubmission);
  EKV_CO_CHECK(storeRecord(s, r));
  const std::shared_ptr<OperationNetwork> net = operationNetwork(s);
  const chainnet::CallContext call(ctx);
  base::Result<std::string> registered = co_await net->Register(call, r.Lease, payment);
  if (!registered) co_return base::Fail(registered.error());
  r.Status = std::string(kStatusRegistered);
  EKV_CO_CHECK(storeRecord(s, r));
  co_return std::string(kRetryAccepted);
}

}  // namespace

base::Task<base::Result<std::string>> RetryStorage(Service& s, base::Context ctx,
                                                   std::string file_id) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const base::Context limited = ctx.WithTimeout(kRetryLimit);
  const std::shared_ptr<OperationNetwork> net = operationNetwork(s);
  const chainnet::CallContext call(limited);
  // repayDirect judges payment and nonce by the local ledger, so that is brought up to date first.
  EKV_CO_CHECK(co_await net->Sync(call));

  // Locked before the record is read, so the copy taken below cannot be outdated by another holder
  // of this file's lock.
  EKV_CO_CHECK(co_await s.lockFileWork(limited, file_id));
  Held work(s.fileWork(file_id));
  FileRecord r;
  {
    std::lock_guard lk(s.mu_);
    const FileMap& files = filesLocked(s);
    auto it = files.find(file_id);
    if (it == files.end() || it->second.Deletion) co_return base::Fail(ErrFileUnavailable);
    r = it->second;
  }
  if (r.NeedsQuote) co_return base::Fail(ErrRequoteOriginal);
  const OperationSeams& seams = operationSeams();

  if (r.QueuedUpload) {
    if (!seams.resume_queued) co_return base::Fail(ErrNoStorageQueue);
    auto resume = seams.resume_queued(s, limited, std::move(r));
    base::Result<bool> sent = co_await std::move(resume);
    if (!sent) co_return base::Fail(sent.error());
    co_return std::string(*sent ? kRetryResumed : kRetryQueuedForPayment);
  }
  if (r.PendingUpload) {
    if (!seams.send_approved) co_return base::Fail(ErrNoStorageQueue);
    const Parts parts = EKV_CO_TRY(partsOf(s));
    // This step may have pieces to send, so it gets a limit based on their size instead of
    // kRetryLimit's 45 seconds.
    const base::Context deadline =
        parts.node_ctx.WithTimeout(storageTransferTimeout(s, uploadWireBytes(r.Lease)));
    auto send = seams.send_approved(s, deadline, std::move(r));
    EKV_CO_CHECK(co_await std::move(send));
    co_return std::string(kRetryAwaitingProof);
  }
  // None of the queue's marks is set, so this is a direct upload's record, and it is paid from
  // here.
  if (!r.ReceiptPayment) co_return co_await repayDirect(s, limited, std::move(r));

  if (!seams.follow_receipt) co_return base::Fail(ErrNoStorageQueue);
  auto follow = seams.follow_receipt(s, limited, std::move(r));
  base::Result<FileRecord> after = co_await std::move(follow);
  if (!after) co_return base::Fail(after.error());
  // Tested before ReceiptPayment: a record that now needs a new quote is a conflict, whatever else
  // it still holds.
  if (after->NeedsQuote) co_return base::Fail(ErrRetryConflict);
  if (after->ReceiptPayment) co_return std::string(kRetryResubmitted);
  co_return std::string(kRetryConfirmed);
}

}  // namespace ekv::app
