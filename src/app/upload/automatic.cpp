/*
 * Carries a quoted file through to a registered, paid upload. uploadAutomatically takes the quote
 * and hands it to uploadWith, which syncs the ledger, checks price and balance, chooses hosts,
 * encrypts into a staging folder, signs the lease and stores a record. From that record on the
 * work can be resumed: sendApprovedUpload registers the lease with its payment, sends the pieces
 * that lack receipts and marks the record registered. The folder is named after the lease ID,
 * which is how the later steps find it again. The remaining functions bind these steps to the
 * running node and format times for the log and the record.
 */
#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <filesystem>
#include <limits>

#include "app/monitor/monitor.hpp"
#include "app/payments/payments.hpp"
#include "app/route/route.hpp"
#include "app/upload/internal.hpp"
#include "app/upload/parts.hpp"
#include "app/upload/quotes.hpp"
#include "app/upload/upload.hpp"
#include "chainnet/service/price.hpp"
#include "chainnet/service/service.hpp"
#include "filecrypto/filecrypto.hpp"
#include "ledger/ledger.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "policy/placement.hpp"
#include "storage/format.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

using namespace std::chrono_literals;

FileSummary summaryOf(const FileRecord& r) {
  return FileSummary{.until_deleted = r.Lease.UntilDeleted,
                     .id = r.ID,
                     .name = r.Name,
                     .size = r.Size,
                     .price = r.Price,
                     .created = r.Created,
                     .status = r.Status};
}

// Sets the flag and takes the waiter out under one lock, so a notify that finds nobody waiting is
// kept for the next wait. Several such calls merge into one wake-up.
void QueueWake::notify() {
  std::shared_ptr<base::CancelSource> waiter;
  {
    std::lock_guard lk(mu_);
    pending_ = true;
    waiter = std::move(waiter_);
  }
  // Cancelled after the lock is dropped, because the woken wait takes mu_ itself.
  if (waiter) waiter->Cancel();
}

// Returns on a notify, at the deadline or when ctx ends, without saying which, so the caller has
// to look at its queue each time. waiter_ has room for one sleeper: a notify reaches the latest
// call.
base::Task<void> QueueWake::wait(base::Context ctx, base::SteadyTime until) {
  std::shared_ptr<base::CancelSource> waiter;
  {
    std::lock_guard lk(mu_);
    // A notify that came earlier is used up here and the call returns without sleeping.
    if (std::exchange(pending_, false)) co_return;
    waiter_ = std::make_shared<base::CancelSource>(ctx);
    waiter = waiter_;
  }
  base::Context w = waiter->Get().WithDeadline(until);
  co_await base::AsyncWaitDone(w, base::kAsTuple);
  std::lock_guard lk(mu_);
  // A notify that arrived during the wake-up is cleared too, as the caller is about to look
  // anyway. The pointer is compared first so that a newer call's waiter is not dropped.
  pending_ = false;
  if (waiter_ == waiter) waiter_.reset();
}

namespace {

// The running node's chain service with the configured authority.
class NodeStorageChain final : public StorageChain {
 public:
  NodeStorageChain(std::shared_ptr<p2p::Node> node, std::shared_ptr<chainnet::Service> rpc,
                   std::string authority)
      : node_(std::move(node)), rpc_(std::move(rpc)), authority_(std::move(authority)) {}
  size_t ConnectedPeers() override { return node_->Peers(); }
  bool UploadReservationsEnabled() override { return rpc_->UploadReservationsEnabled(); }
  base::Task<base::Status> Sync(base::Context ctx) override {
    chainnet::CallContext call(std::move(ctx));
    auto synced = co_await rpc_->Sync(std::move(call), authority_);
    // Sync yields a pair, of which just the status matters here.
    co_return synced.second;
  }
  base::Task<base::Result<std::string>> Register(base::Context ctx, rewards::Lease lease,
                                                 ledger::Transaction payment) override {
    chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->Register(std::move(call), authority_, std::move(lease),
                                      std::move(payment));
  }
  base::Task<base::Status> ReserveUpload(base::Context ctx, rewards::Lease lease,
                                         ledger::Amount amount) override {
    chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->ReserveUpload(std::move(call), std::move(lease), amount);
  }
  base::Task<base::Status> CheckUploadProofs(base::Context ctx, std::string lease_id) override {
    chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->CheckUploadProofs(std::move(call), std::move(lease_id));
  }

 private:
  std::shared_ptr<p2p::Node> node_;
  std::shared_ptr<chainnet::Service> rpc_;
  std::string authority_;
};

// Removes the staging folder unless the upload got as far as its record.
struct StageCleanup {
  // Must follow the folder when it is renamed, or the cleanup would miss it.
  std::string folder;
  bool keep = false;
  ~StageCleanup() {
    if (keep || folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

struct SeedCopy {
  crypto::SecretBytes seed;
};

}  // namespace

// Creates the shared run at first use and returns the same one afterwards, so uploads share its
// budget, host history and transfer pools. Both steps stay under s.mu_, or two first callers could
// each make a run.
std::shared_ptr<UploadRun> uploadRun(Service& s) {
  std::lock_guard lk(s.mu_);
  StorageQuotes& q = storageQuotesLocked(s);
  if (!q.run) {
    q.run = std::make_shared<UploadRun>(s.clock());
  }
  return q.run;
}

// Bindings to the running node last only as long as their caller's step: the
// run outlives the node, which must end with its loop.
std::shared_ptr<StorageChain> storageChain(Service& s, const UploadRun& run) {
  // A chain set on the run takes the place of the node's. Without one and without a running node
  // the result is null, which sendApprovedUpload turns into ErrNotRunning.
  if (run.chain) return run.chain;
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.rpc_) return nullptr;
  return std::make_shared<NodeStorageChain>(s.node_, s.rpc_, s.cfg_.network.authority_peer_id);
}

std::shared_ptr<UploadHostNetwork> uploadHosts(Service& s, const UploadRun& run) {
  if (run.hosts) return run.hosts;
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.rpc_) return nullptr;
  return NodeHostNetwork(s.node_, s.rpc_, s.cfg_.network.authority_peer_id);
}

// Gives an empty function while no node runs; sendMissing tests for that before it sends.
PutFunc uploadPut(Service& s, const UploadRun& run) {
  if (run.put) return run.put;
  std::lock_guard lk(s.mu_);
  if (!s.node_) return {};
  return NodePut(s.node_);
}

// Half an hour, plus one second for each started block of 128,000 bytes when a transport is
// configured, up to a day. For 1,000,000 bytes that is 7 full blocks and a part, so 1,800 + 8 =
// 1,808 seconds.
std::chrono::seconds storageTransferTimeout(bool transport, int64_t bytes) {
  constexpr int64_t kBase = 1'800;
  if (bytes <= 0 || !transport) return std::chrono::seconds(kBase);
  const int64_t blocks = bytes / 128'000 + (bytes % 128'000 != 0 ? 1 : 0);
  // 1,800 + 84,600 is exactly 86,400, so the cap joins the formula without a jump.
  if (blocks >= 84'600) return std::chrono::seconds(86'400);
  return std::chrono::seconds(kBase + blocks);
}

std::chrono::seconds storageTransferTimeout(Service& s, int64_t bytes) {
  bool transport = false;
  {
    std::lock_guard lk(s.mu_);
    transport = !s.cfg_.network.transport.empty();
  }
  return storageTransferTimeout(transport, bytes);
}

std::chrono::milliseconds elapsedUpload(const base::Clock& clock, base::TimePoint start) {
  const auto d = clock.Now() - start;
  // A clock that was set back would give a negative span; it counts as zero.
  if (d <= decltype(d)::zero()) return 0ms;
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Leaves out leading units that are zero but keeps the ones after the first: 90,500 ms gives
// 1m30.5s and 3,600,000 ms gives 1h0m0s. Spans under a second are written in whole milliseconds,
// such as 250ms.
std::string formatUploadDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1'000) return out + std::to_string(ms) + "ms";
  const int64_t hours = ms / 3'600'000;
  const int64_t minutes = ms / 60'000 % 60;
  const int64_t seconds = ms / 1'000 % 60;
  const int64_t frac = ms % 1'000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac != 0) {
    // Padded to three digits so that 50 ms stays .05 and does not become .5. The trimming loop
    // ends because frac is not zero and some other digit remains.
    std::string f = base::Sprintf("%03" PRId64, frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

std::string uploadCreatedTime(base::TimePoint t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division cuts toward zero, so times before 1970 need one second less: -1 ms gives second -1
  // and, by the remainder below, 999 ms.
  const std::time_t secs = static_cast<std::time_t>(ms / 1'000 - (ms % 1'000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(((ms % 1'000) + 1'000) % 1'000));
}

namespace {

// A copy of the service's state taken under one lock. The shared pointers keep wallet and ledger
// alive across the suspensions of an upload, even if the service drops its own.
struct Running {
  NetworkConfig net;
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
  std::optional<base::Context> node_ctx;
  bool public_testnet = false;
};

base::Result<Running> running(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.wallet_ || !s.ledger_) return base::Fail(ErrNotRunning);
  return Running{s.cfg_.network, s.wallet_, s.ledger_, s.ctx_, s.public_testnet_};
}

// Every placement holds a receipt for each of its holders.
bool receiptsComplete(const FileRecord& r) {
  if (!validReceiptMasks(r)) return false;
  if (r.UploadedShards != static_cast<int64_t>(r.Placements.size())) return false;
  // Without masks the count of uploaded shards alone decides.
  if (r.ReceiptMasks.empty()) return true;
  for (size_t i = 0; i < r.Placements.size(); ++i) {
    const size_t holders = r.Placements[i].Replicas.size();
    // One bit per holder: three holders need 0b111, so a mask of 5 means the second one's receipt
    // is still due.
    if (r.ReceiptMasks[i] != static_cast<uint8_t>((1u << holders) - 1)) return false;
  }
  return true;
}

// Gathers what sendStagedShards needs from the service and the run. The callbacks and pointers
// refer to s and run, so both must outlive the awaited call.
base::Task<base::Status> sendMissing(Service& s, UploadRun& run, base::Context ctx, FileRecord& r) {
  ShardSending send;
  send.bulk = &run.bulk;
  send.history = &run.history;
  send.fs = &s.fs();
  send.stage = uploadStage(s.DataDir(), r.Lease.ID);
  send.route = currentFileRoute(s);
  send.paused = fileRoutePaused(s, r);
  send.put = uploadPut(s, run);
  send.store = [&s](const FileRecord& rec) { return storeRecord(s, rec); };
  send.record_shard = [&s](const std::string& peer, int64_t size, const p2p::ShardTiming& t,
                           const base::Status& failure) { recordShard(s, peer, size, t, failure); };
  if (!send.put) co_return base::Fail(ErrNotRunning);
  co_return co_await sendStagedShards(send, std::move(ctx), r);
}

}  // namespace

bool receiptsCompleteFor(const FileRecord& r) { return receiptsComplete(r); }

base::Task<base::Status> sendMissingPieces(Service& s, UploadRun& run, base::Context ctx,
                                           FileRecord& r) {
  co_return co_await sendMissing(s, run, std::move(ctx), r);
}

// Takes an approved record from payment to registered and may be called again after a failure. The
// local checks come first, so a damaged or expired record fails before any network call. Pass
// synced as true only if the ledger was synced just before.
base::Task<base::Status> sendApprovedUpload(Service& s, base::Context ctx, FileRecord& r,
                                            bool synced) {
  if (!r.PendingUpload) co_return base::Fail(ErrNoPendingUpload);
  const Running on = EKV_CO_TRY(running(s));
  const std::shared_ptr<UploadRun> run = uploadRun(s);
  const std::shared_ptr<StorageChain> chain = storageChain(s, *run);
  if (!chain) co_return base::Fail(ErrNotRunning);
  const ledger::Config& g = on.net.ledger;
  const std::string address = on.wallet->Address();
  // A copy, because the record's pending payment is reset below while the transaction is still
  // needed.
  const ledger::Transaction tx = *r.PendingUpload;

  // Checked before the lease ID is used to build a folder path.
  if (!storage::ValidHash(r.Lease.ID) || r.Lease.Owner() != address) {
    co_return base::Fail(ErrInvalidStagedLease);
  }
  EKV_CO_CHECK(r.Lease.Verify(g));
  EKV_CO_CHECK(tx.Verify(g));
  if (!tx.MatchesStorageTerms(g, r.Lease.LogicalBytes, r.Lease.UntilDeleted) ||
      tx.ContractID != r.Lease.ID || tx.Sender() != address || tx.ID() != r.PaymentID) {
    co_return base::Fail(ErrInvalidStagedPayment);
  }
  // The end slot itself is already too late: a lease ending at slot 720 can be sent at 719 but not
  // at 720.
  if (s.currentSlot(s.clock().Now()) >= r.Lease.EndSlot) {
    co_return base::Fail(ErrPendingLeaseExpired);
  }
  if (!synced) EKV_CO_CHECK(co_await chain->Sync(ctx));

  const std::string folder = uploadStage(s.DataDir(), r.Lease.ID);
  // A payment already in the ledger, as after an interrupted earlier attempt, skips registration
  // and sending and just completes the record.
  if (!on.ledger->ConfirmedTransaction(tx.ID()).second) {
    // The account has reached this nonce without this payment, so another transaction used it:
    // with the ledger at 7, a payment with nonce 7 is refused and one with nonce 8 goes on.
    if (on.ledger->Nonce(address) >= tx.Nonce) {
      markPaymentConflict(r);
      EKV_CO_CHECK(storeRecord(s, r));
      co_return base::Fail(ErrNonceTaken);
    }
    const base::TimePoint reg_start = s.clock().Now();
    base::Result<std::string> registered = co_await chain->Register(ctx, r.Lease, tx);
    if (!registered) {
      // A changed price makes the staged pieces useless, so they go, but only after the record is
      // stored. Other errors leave record and folder as they are for a later attempt.
      if (registered.error().Is(chainnet::ErrPriceChanged)) {
        markPriceChanged(r);
        EKV_CO_CHECK(storeRecord(s, r));
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
      co_return base::Fail(registered.error());
    }
    const auto reg_took = elapsedUpload(s.clock(), reg_start);
    const base::TimePoint send_start = s.clock().Now();
    // Registration comes before the pieces are sent. A resumed upload that already holds the
    // receipts it needs sends nothing again.
    if (!receiptsComplete(r)) EKV_CO_CHECK(co_await sendMissing(s, *run, ctx, r));
    const auto send_took = elapsedUpload(s.clock(), send_start);
    // Keeps the first time when a later attempt passes here again.
    if (r.ReceiptsAt == 0) r.ReceiptsAt = s.clock().UnixMillis();
    r.ReceiptPayment = tx;
    s.log(base::Sprintf(
        "Upload %.8s · registration %s · transfer and storage receipts %s · waiting for block "
        "confirmation.",
        r.ID.c_str(), formatUploadDuration(reg_took).c_str(),
        formatUploadDuration(send_took).c_str()));
  }
  // The counters of the sending phase are cleared together with the pending payment, so one store
  // moves the record to its new state.
  r.PendingUpload.reset();
  r.UploadedShards = 0;
  r.ReceiptMasks.clear();
  r.Status = kStatusRegistered;
  EKV_CO_CHECK(storeRecord(s, r));
  // After the store, so that a failed write leaves the pieces in place for the next attempt.
  releaseUploadedStage(r, folder);
  // No receipt payment means that the sending branch was not taken.
  if (!r.ReceiptPayment) {
    s.log(base::Sprintf("Upload %.8s · storage payment already confirmed. No data resent.",
                        r.ID.c_str()));
  }
  co_return base::Ok();
}

namespace {

// What one automatic upload decides before it reads the file.
struct Plan {
  UploadHosts hosts;
  // Zero means no recovery layout was chosen.
  int width = 0;
};

// Runs the steps up to the stored record under the caller's context and a deadline based on the
// file size. Until that record exists a failure removes the staging folder; afterwards the folder
// stays for the queue.
base::Task<base::Result<FileSummary>> uploadWith(Service& s, base::Context ctx, FileQuote q,
                                                 Running on, std::shared_ptr<UploadRun> run) {
  const ledger::Config& g = on.net.ledger;
  const base::Clock& clock = s.clock();
  const int64_t size = q.quote.Size;
  const std::string route = currentFileRoute(s);
  const bool puzzle = usePuzzle(on.public_testnet, on.net.transport);
  const bool spread = puzzle && g.HourlyPayouts() && g.IsCommittee();
  const std::shared_ptr<UploadHostNetwork> hosts = uploadHosts(s, *run);
  if (!hosts) co_return base::Fail(ErrNotRunning);

  // 4-5: the upload's deadline, then the ledger.
  const base::Context uctx = ctx.WithTimeout(storageTransferTimeout(s, size));
  const base::TimePoint start = clock.Now();
  HostSelection sel;
  sel.net = hosts.get();
  sel.history = &run->history;
  sel.route = route;
  sel.puzzle = puzzle;
  sel.own_address = on.wallet->Address();
  sel.log = [&s](std::string_view line) { s.log(line); };
  sel.timings = run->timings;
  const auto wait = uploadDiscoveryWait(on.net.transport);
  EKV_CO_CHECK(co_await syncBeforeUpload(sel, uctx, wait));

  // 6-7: the price and the balance as the ledger stands now.
  const base::TimePoint synced_at = clock.Now();
  const ledger::Amount price =
      EKV_CO_TRY(on.ledger->StoragePriceForTerm(static_cast<uint64_t>(size), q.quote.UntilDeleted));
  // The quote holds its price as text, so the fresh price is formatted the same way before the two
  // are compared. Any difference ends the upload before anything is encrypted.
  if (ledger::FormatAmount(price) != q.quote.Price) co_return base::Fail(ErrUploadPriceChanged);
  if (on.ledger->Balance(sel.own_address) < price) co_return base::Fail(ErrInsufficientEKV);

  // 8-11: hosts and the layout.
  const int64_t pieces =
      std::max<int64_t>(1, size / kAutomaticPieceBytes + (size % kAutomaticPieceBytes != 0));
  Plan plan;
  base::Result<UploadHosts> planned_hosts = co_await planUploadHosts(sel, uctx, pieces, wait);
  plan.hosts = EKV_CO_TRY(std::move(planned_hosts));
  // Slot counts in the order of the candidates, so both lists share their indexes.
  std::vector<uint64_t> slots;
  for (const StorageCandidate& c : plan.hosts.candidates) slots.push_back(c.slots);
  // A recovery layout is tried with three or more candidates only. If the plan returns width 0,
  // the placement from planUploadHosts stands.
  if (puzzle && plan.hosts.candidates.size() >= 3) {
    policy::RecoveryPlacement rp =
        EKV_CO_TRY(policy::RecoveryPlan(size, kAutomaticPieceBytes, slots));
    if (rp.width != 0) {
      plan.hosts.placement = std::move(rp.layout);
      plan.width = rp.width;
    }
  }
  // An empty file still counts as one byte, and so gets one piece.
  const int64_t at_least_one = std::max<int64_t>(size, 1);
  // With one or two hosts and fewer than ten placements, the layout is planned again for up to ten
  // pieces, though not more than the file has bytes: a 3-byte file asks for 3. If that fails, the
  // earlier layout is kept.
  if (spread && plan.width == 0 && plan.hosts.placement.size() < 10 &&
      plan.hosts.candidates.size() <= 2) {
    base::Result<policy::Layout> again =
        policy::PlanPuzzle(std::min<int64_t>(at_least_one, 10), slots);
    if (again) plan.hosts.placement = std::move(*again);
  }
  // No more pieces than bytes: six placements for a 4-byte file are cut to four.
  if (puzzle && plan.width == 0 &&
      static_cast<int64_t>(plan.hosts.placement.size()) > at_least_one) {
    plan.hosts.placement.resize(static_cast<size_t>(at_least_one));
  }
  const auto selecting = elapsedUpload(clock, start);
  const base::TimePoint encrypt_start = clock.Now();

  // 13: the file must still be the quoted one.
  std::unique_ptr<localfs::RandomFile> file;
  {
    base::Result<std::unique_ptr<localfs::RandomFile>> opened =
        s.fs().Open(q.path, localfs::Access::kRead);
    if (!opened) co_return base::Fail(ErrChangedAfterQuote);
    file = std::move(*opened);
  }
  // Declared after the file pointer, so it closes the file before the object is destroyed, on
  // every return below.
  struct CloseOnExit {
    localfs::RandomFile& f;
    ~CloseOnExit() { (void)f.Close(); }
  } close_file{*file};
  // Taken from the open handle, so the checks and the later reads concern the same file even if
  // the path is replaced meanwhile.
  base::Result<localfs::FileInfo> info = file->Stat();
  if (!info || !info->regular || !info->SameFile(q.info) || info->size != size ||
      info->modified != q.info.modified) {
    co_return base::Fail(ErrChangedAfterQuote);
  }

  // 14-16: the staging folder and the ciphertext.
  std::string lease_id = EKV_CO_TRY(randomID(32));
  EKV_CO_CHECK(localfs::PrivateDir(localfs::Path(s.DataDir()) / kStagedUploadsDir, s.fs()));
  // Armed before the folder is made, so a half-finished creation is cleaned up too.
  StageCleanup cleanup{uploadStage(s.DataDir(), lease_id)};
  EKV_CO_CHECK(localfs::PrivateDir(cleanup.folder, s.fs()));
  // Kept as a local because the views passed on below must stay valid while the coroutine is
  // suspended.
  SeedCopy seed{on.wallet->Seed()};
  int64_t offset = 0;
  localfs::RandomFile* reader_file = file.get();
  // Offers one byte more than the quoted size, so a file that has grown yields too much instead of
  // being cut silently: 100 quoted bytes allow up to 101 to be read. offset lives in this frame,
  // which outlasts the awaited encryption.
  filecrypto::Source reader =
      [reader_file, &offset, limit = size + 1](base::MutableByteView out) -> base::Result<size_t> {
    const int64_t room = limit - offset;
    if (room <= 0) return size_t{0};
    const size_t want = std::min<size_t>(out.size(), static_cast<size_t>(room));
    const size_t n = EKV_TRY(reader_file->ReadAt(offset, out.first(want)));
    offset += static_cast<int64_t>(n);
    return n;
  };
  const size_t planned = plan.hosts.placement.size();
  StagingParts parts = serviceStaging(s, run->budget, run->bulk);
  base::Result<PreparedUpload> encrypted = co_await prepareCiphertext(
      parts, uctx, seed.seed.view(), std::move(reader), puzzle, localfs::Path(q.path).filename(),
      size, cleanup.folder, plan.hosts.candidates, plan.hosts.placement, plan.width);
  PreparedUpload prepared = EKV_CO_TRY(std::move(encrypted));

  // 17-18
  base::Result<localfs::FileInfo> after = file->Stat();
  if (prepared.manifest.Size != size || !after || after->size != size ||
      after->modified != q.info.modified || prepared.placements.size() != planned) {
    co_return base::Fail(ErrFileChangedEncrypting);
  }
  base::Bytes sealed = EKV_CO_TRY(filecrypto::SealManifest(seed.seed.view(), prepared.manifest));

  // 19-20: the lease.
  rewards::Lease lease;
  lease.ID = lease_id;
  lease.ChainID = g.ChainID;
  lease.LogicalBytes = static_cast<uint64_t>(size);
  lease.StartSlot = s.currentSlot(clock.Now());
  // Leases that run until deletion get the largest slot, so the expiry check in sendApprovedUpload
  // does not stop them. Others end a fixed number of slots after the start: with 720, a lease from
  // slot 1,000 ends at 1,720.
  if (q.quote.UntilDeleted) {
    lease.EndSlot = std::numeric_limits<uint64_t>::max();
  } else {
    const bool long_slots =
        g.ChainID.starts_with(kLabChainPrefix) && !g.ChainID.starts_with("ekv-lab-cycle-");
    lease.EndSlot = lease.StartSlot + (long_slots ? 259'200 : 720);
  }
  lease.UntilDeleted = q.quote.UntilDeleted;
  lease.AutoRepair = !puzzle && !g.IsCommittee();
  lease.RecoveryHosts = prepared.manifest.RecoveryHosts;
  lease.Assignments = prepared.assignments;
  // Asked for once the assignments are set, since the choice is made from the lease.
  if (!puzzle) lease.StandbyPeers = committeeStandbyPeers(s, lease);
  if (spread) {
    // Set first because SpreadBuckets is computed from the lease itself; without buckets the route
    // is taken out again before signing.
    lease.SpreadRoute = route.empty() ? "tor" : route;
    if (lease.SpreadBuckets() <= 0) lease.SpreadRoute.clear();
  }
  EKV_CO_CHECK(lease.Sign(g, on.wallet.get()));
  // Signing can change the ID. The folder must follow, as the sending step looks for it under the
  // signed lease's ID, and cleanup.folder changes only once the rename has worked.
  if (lease.ID != lease_id) {
    const std::string renamed = uploadStage(s.DataDir(), lease.ID);
    EKV_CO_CHECK(s.fs().Rename(cleanup.folder, renamed));
    cleanup.folder = renamed;
  }

  // 21-23: the record, under the file's work lock and spend.
  EKV_CO_CHECK(co_await s.lockFileWork(uctx, prepared.manifest.ID));
  Held work(s.fileWork(prepared.manifest.ID));
  FileRecord r;
  markQueued(r);
  r.ID = prepared.manifest.ID;
  r.Name = prepared.manifest.Name;
  r.Size = prepared.manifest.Size;
  r.Price = ledger::FormatAmount(price);
  r.Created = uploadCreatedTime(clock.Now());
  r.Manifest = std::move(sealed);
  r.Placements = std::move(prepared.placements);
  r.Lease = std::move(lease);
  r.Puzzle = puzzle;
  r.KeepEncrypted = puzzle && plan.width == 0;
  r.FileMode = route.empty() ? "tor" : route;
  {
    EKV_CO_CHECK(co_await s.spend_.Lock(uctx));
    Held spend(s.spend_);
    // The approval is reserved before the record is stored; if either fails, keep is still false
    // and the staged pieces are removed.
    EKV_CO_CHECK(reserveApproval(s, price));
    EKV_CO_CHECK(storeRecord(s, r));
  }
  // From here the stored record depends on the staged pieces.
  cleanup.keep = true;

  // 24-27: carried on as far as it goes; the queue does the rest.
  const int64_t wire = uploadWireBytes(r.Lease);
  s.log(base::Sprintf(
      "Upload %.8s · sync and host selection %s · encryption and staging %s · %" PRId64
      " bytes in %d fragment copies.",
      r.ID.c_str(), formatUploadDuration(selecting).c_str(),
      formatUploadDuration(elapsedUpload(clock, encrypt_start)).c_str(), wire,
      static_cast<int>(r.Lease.Assignments.size())));
  // The sending hangs on the node's context instead of the caller's, so a caller who leaves does
  // not stop it. Its time limit is new and follows the bytes of all copies, not the file size.
  const base::Context node_ctx = on.node_ctx.value_or(base::Context{});
  const base::Context rctx = node_ctx.WithTimeout(storageTransferTimeout(s, wire));
  base::Status resumed = co_await resumeUploadAfterSync(s, rctx, r, synced_at);
  if (!resumed) {
    // A record that needs a new quote cannot simply be retried, so its error is passed on bare;
    // other errors are marked as saved for retry.
    if (r.NeedsQuote) co_return base::Fail(resumed.error());
    co_return base::Fail(base::Error::Wrap(kSavedForRetry, resumed.error()));
  }
  co_return summaryOf(r);
}

}  // namespace

base::Task<base::Result<FileSummary>> uploadAutomatically(Service& s, base::Context ctx,
                                                          std::string token) {
  const Running on = EKV_CO_TRY(running(s));
  if (!on.net.ledger.ChainID.starts_with(kLabChainPrefix)) co_return base::Fail(ErrLabOnly);
  base::Result<FileQuote> q = takeQuote(s, token);
  // A missing quote and one above the size limit give the caller the same answer.
  if (!q || q->quote.Size > kMaxQuotedBytes) co_return base::Fail(ErrQuoteExpired);
  co_return co_await uploadWith(s, std::move(ctx), std::move(*q), on, uploadRun(s));
}

}  // namespace ekv::app
