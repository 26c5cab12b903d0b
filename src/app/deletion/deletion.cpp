/*
 * Carries a deletion through in steps that can be broken off and resumed from the stored record.
 * DeleteFile checks the lease, reduces the record and hands it to continueFileDeletion, which
 * removes the local traces, revokes the lease and purges the hosts in batches, storing progress
 * between the stages. retryFileDeletion feeds pending records into the same body, and
 * resumeFileDeletions calls it periodically. Both entries take op_ shared, then the file's stripe,
 * and hold mu_ only for short copies and catalog edits, with no co_await under it.
 */
#include "app/deletion/deletion.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/scheduler/scheduler.hpp"
#include "app/upload/stage.hpp"
#include "app/upload/upload.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "rewards/custody.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

class NodeDeletionChain final : public DeletionChain {
 public:
  explicit NodeDeletionChain(std::shared_ptr<chainnet::Service> rpc) : rpc_(std::move(rpc)) {}
  base::Task<base::Result<std::vector<rewards::Assignment>>> RevokeStorage(
      chainnet::CallContext ctx, std::string authority, rewards::Lease lease) override {
    return rpc_->RevokeStorage(std::move(ctx), std::move(authority), std::move(lease));
  }
  base::Task<base::Result<std::vector<std::string>>> PurgeStorage(
      chainnet::CallContext ctx, std::string host, std::string lease_id,
      std::vector<std::string> hashes) override {
    return rpc_->PurgeStorage(std::move(ctx), std::move(host), std::move(lease_id),
                              std::move(hashes));
  }

 private:
  const std::shared_ptr<chainnet::Service> rpc_;
};

bool lowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::shared_ptr<DeletionChain> chainOf(const DeletionParts* parts,
                                       std::shared_ptr<chainnet::Service> rpc) {
  if (parts && parts->chain) return parts->chain;
  return ServiceDeletionChain(std::move(rpc));
}

// The marker first, so that nothing the network is asked can be taken back
// by a crash; then the staged pieces, which could rebuild the file.
base::Status removeLocally(const Service& s, const std::string& file_id,
                           const std::string& lease_id) {
  const std::string markers = s.DataDir() + "/" + std::string(kDeletedFileIDsDir);
  EKV_CHECK(localfs::PrivateDir(markers, s.fs()));
  if (!EKV_TRY(hasLocalDeletion(s, file_id))) {
    EKV_CHECK(
        localfs::AtomicWrite(markers + "/" + file_id, base::AsBytes(kDeletionMarker), s.fs()));
  }
  std::error_code ec;
  // A directory that is already gone is no error to remove_all, so a resumed deletion passes here
  // again.
  std::filesystem::remove_all(uploadStage(s.DataDir(), lease_id), ec);
  if (ec) return base::Fail(base::Error::FromCode(ec, "remove staged pieces"));
  return base::Ok();
}

// Pending: not revoked, or with holders still to release, or done but for
// local cleanup. Revoked with only unattributed claims left is final.
bool retriable(const FileRecord& r) {
  // For example, Revoked with Remaining empty and Unattributed 0 is retried, as only the catalog
  // removal is left; with Unattributed 2 it isn't, since continueFileDeletion would return the
  // same status without a chain call.
  if (!r.Deletion) return false;
  const FileDeletion& d = *r.Deletion;
  return !d.Revoked || !d.Remaining.empty() || d.Unattributed < 1;
}

}  // namespace

std::shared_ptr<DeletionChain> ServiceDeletionChain(std::shared_ptr<chainnet::Service> rpc) {
  if (!rpc) return nullptr;
  return std::make_shared<NodeDeletionChain>(std::move(rpc));
}

FileRecord deletionRecordOf(const FileRecord& r) {
  // Fields not copied here, such as the manifest and placements, are lost once the result is
  // stored. The lease stays whole because RevokeStorage is given it and DeleteFile verifies it
  // again on a later call.
  FileRecord d;
  d.ID = r.ID;
  d.Created = r.Created;
  d.Lease = r.Lease;
  d.Price = r.Price;
  d.PaymentNonce = r.PaymentNonce;
  d.Name = std::string(kDeletedName);
  // Applied to a record that already has a Deletion, this would discard its Remaining list, so
  // DeleteFile calls it only when there is none.
  d.Deletion = FileDeletion{.Revoked = r.QueuedUpload && !r.ReservedUpload};
  return d;
}

base::Task<base::Result<std::string>> continueFileDeletion(Service& s, base::Context ctx,
                                                           DeletionChain& chain,
                                                           FileRecord record) {
  const std::string id = record.ID;
  const std::string lease_id = record.Lease.ID;
  {
    // The file work goes to the blocking pool so that it doesn't hold up the coroutine's thread.
    // It runs on every attempt, and a failure ends the attempt before any chain call.
    auto local = [&s, id, lease_id] { return removeLocally(s, id, lease_id); };
    auto job = base::RunOn(base::BlockingPool(), std::move(local));
    base::Status removed = co_await std::move(job);
    EKV_CO_CHECK(removed);
  }
  std::string authority;
  {
    std::lock_guard lk(s.mu_);
    authority = s.cfg_.network.authority_peer_id;
  }

  // d is the working state and stored mirrors what was last saved; comparing them at the end
  // avoids a needless catalog write.
  FileDeletion d = *record.Deletion;
  FileDeletion stored = d;
  if (!d.Revoked) {
    chainnet::CallContext call(ctx);
    rewards::Lease lease = record.Lease;
    auto revoke = chain.RevokeStorage(call, authority, std::move(lease));
    base::Result<std::vector<rewards::Assignment>> held =
        co_await base::WithDeadline(ctx, std::move(revoke));
    if (!held) {
      // Only the first ErrNoCustodyRecord is worth a write, to set Unavailable. Another failure,
      // or the same answer again, leaves the record as it was and, with Revoked still false,
      // pending.
      if (!held.error().Is(rewards::ErrNoCustodyRecord) || d.Unavailable) {
        co_return deletionStatus(d);
      }
      d.Unavailable = true;
      record.Deletion = d;
      EKV_CO_CHECK(storeRecord(s, record));
      co_return deletionStatus(d);
    }
    // The whole answer is checked before d changes, so one bad location rejects it all and the
    // record stays unrevoked for another try.
    for (const rewards::Assignment& a : *held) {
      if (!lowerHex(a.Hash, 64) || a.PeerID.empty()) co_return base::Fail(ErrCustodyHistory);
    }
    d.Revoked = true;
    d.Unavailable = false;
    // Targets already in Remaining count as seen, and a location reported twice is added once, so
    // a host isn't asked twice for the same copy.
    std::set<std::pair<std::string, std::string>> seen;
    for (const PurgeTarget& t : d.Remaining) seen.emplace(t.Peer, t.Hash);
    for (rewards::Assignment& a : *held) {
      if (!seen.emplace(a.PeerID, a.Hash).second) continue;
      d.Remaining.push_back({std::move(a.PeerID), std::move(a.Hash)});
    }
    // Batches are cut from runs of equal peers at the front, so a host's targets must be adjacent.
    // The stable sort keeps each host's hashes in the order reported.
    std::ranges::stable_sort(d.Remaining, {}, &PurgeTarget::Peer);
    record.Deletion = d;
    // Saved before the first purge: a crash from here on resumes with the full target list and
    // without a second revocation.
    EKV_CO_CHECK(storeRecord(s, record));
    stored = d;
  }

  // A failed batch goes to the back and waits for the next attempt.
  size_t n = d.Remaining.size();
  while (n > 0 && ctx.Err()) {
    const std::string peer = d.Remaining.front().Peer;
    // The bound k < n keeps a batch from running into targets that already failed in this call,
    // even when they belong to the same peer.
    size_t k = 1;
    while (k < n && k < kPurgeBatchTargets && d.Remaining[k].Peer == peer) ++k;
    const auto end = d.Remaining.begin() + static_cast<std::ptrdiff_t>(k);
    std::vector<PurgeTarget> batch(d.Remaining.begin(), end);
    d.Remaining.erase(d.Remaining.begin(), end);
    std::vector<std::string> hashes;
    hashes.reserve(k);
    for (const PurgeTarget& t : batch) hashes.push_back(t.Hash);
    chainnet::CallContext call(ctx);
    auto purge = chain.PurgeStorage(call, peer, lease_id, std::move(hashes));
    base::Result<std::vector<std::string>> unattributed =
        co_await base::WithDeadline(ctx, std::move(purge));
    if (unattributed) {
      // A successful answer settles the whole batch. The hashes it returns are only counted, and a
      // count above zero keeps the record from being removed below.
      d.Unattributed += static_cast<int64_t>(unattributed->size());
    } else {
      d.Remaining.insert(d.Remaining.end(), batch.begin(), batch.end());
    }
    n -= k;
  }

  if (!d.Remaining.empty() || d.Unattributed > 0) {
    if (d != stored) {
      record.Deletion = d;
      EKV_CO_CHECK(storeRecord(s, record));
    }
    co_return deletionStatus(d);
  }

  base::Status saved = base::Ok();
  {
    std::lock_guard lk(s.mu_);
    if (s.files_) {
      FileMap& files = s.files_->Files;
      if (auto it = files.find(id); it != files.end()) {
        // The record is set aside so that a failed save can put it back; otherwise the pending
        // deletion would vanish from memory and no retry would find it.
        FileRecord kept = std::move(it->second);
        files.erase(it);
        saved = saveCatalogLocked(s);
        if (!saved) files.emplace(id, std::move(kept));
      }
    }
  }
  EKV_CO_CHECK(saved);
  co_return std::string(kDeletedLine);
}

base::Task<base::Result<std::string>> DeleteFile(Service& s, base::Context ctx, std::string file_id,
                                                 const DeletionParts* parts) {
  // ctx bounds only the two lock waits. The chain calls run under the node's context, so they
  // don't end with the caller's.
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  std::function<void()> cancel_upload;
  {
    std::lock_guard lk(s.mu_);
    if (parts && parts->upload_cancel) {
      cancel_upload = parts->upload_cancel(s, file_id);
    } else if (auto running = runningUploadLocked(s, file_id)) {
      cancel_upload = [running] { running->Cancel(); };
    }
  }
  if (cancel_upload) cancel_upload();
  // Waits for a cancelled upload to let the file go.
  EKV_CO_CHECK(co_await s.lockFileWork(ctx, file_id));
  Held work(s.fileWork(file_id));
  EKV_CO_CHECK(s.assertRunning());

  std::optional<FileRecord> found;
  std::string owner;
  ledger::Config network;
  std::optional<base::Context> node_ctx;
  std::shared_ptr<chainnet::Service> rpc;
  {
    // Read only now that the stripe is held; a copy taken earlier could miss what the cancelled
    // upload wrote last.
    std::lock_guard lk(s.mu_);
    const FileMap& files = filesLocked(s);
    if (auto it = files.find(file_id); it != files.end()) found = it->second;
    if (s.wallet_) owner = s.wallet_->Address();
    network = s.cfg_.network.ledger;
    node_ctx = s.ctx_;
    rpc = s.rpc_;
  }
  if (!found) co_return base::Fail(ErrFileNotFound);
  if (owner.empty() || found->Lease.Owner() != owner || !found->Lease.Verify(network)) {
    co_return base::Fail(ErrDeletionLease);
  }
  FileRecord record = std::move(*found);
  // The state of an earlier deletion is kept, so a second call continues it. A new one is stored
  // before any marker or chain call, which lets retryFileDeletion find it after a crash.
  if (!record.Deletion) {
    record = deletionRecordOf(record);
    EKV_CO_CHECK(storeRecord(s, record));
  }
  std::shared_ptr<DeletionChain> chain = chainOf(parts, std::move(rpc));
  if (!chain) co_return base::Fail(ErrNotRunning);
  const base::Context limited = (node_ctx ? *node_ctx : base::Context{}).WithTimeout(kDeleteLimit);
  auto body = continueFileDeletion(s, limited, *chain, std::move(record));
  co_return co_await std::move(body);
}

base::Task<void> retryFileDeletion(Service& s, base::Context ctx, std::string& last,
                                   const DeletionParts* parts) {
  if (!s.op_.TryLockShared()) co_return;
  Held op(s.op_, Held::kShared);
  std::string pick;
  {
    std::lock_guard lk(s.mu_);
    std::string first;
    for (const auto& [id, r] : filesLocked(s)) {
      if (!retriable(r)) continue;
      // first is the wrap-around choice. With a, b and c pending and last at b, c is picked; with
      // last at c no ID is greater, and a is picked.
      if (first.empty()) first = id;
      if (id > last) {
        pick = id;
        break;
      }
    }
    if (pick.empty()) pick = first;
    // last moves on even if the stripe then turns out to be busy, so one busy file can't hold up
    // the others.
    if (!pick.empty()) last = pick;
  }
  if (pick.empty()) co_return;
  base::AsyncMutex& stripe = s.fileWork(pick);
  if (!stripe.TryLock()) co_return;
  Held work(stripe);

  std::optional<FileRecord> record;
  std::shared_ptr<chainnet::Service> rpc;
  {
    std::lock_guard lk(s.mu_);
    const FileMap& files = filesLocked(s);
    // mu_ was released in between, so the record may have gone or changed; it is read again now
    // that the stripe is held.
    if (auto it = files.find(pick); it != files.end() && it->second.Deletion) record = it->second;
    rpc = s.rpc_;
  }
  if (!record) co_return;
  std::shared_ptr<DeletionChain> chain = chainOf(parts, std::move(rpc));
  if (!chain) co_return;
  const base::Context limited = ctx.WithTimeout(kDeletionRetryLimit);
  auto body = continueFileDeletion(s, limited, *chain, std::move(*record));
  base::Result<std::string> done = co_await std::move(body);
  // A deletion still waiting for the network comes back as a status text, not an error, so it
  // isn't logged. Nothing is logged either once ctx has ended.
  if (!done && ctx.Err()) s.log(std::string(kDeletionRetryPrefix).append(done.error().Message()));
}

base::Task<void> resumeFileDeletions(Service& s, base::Context ctx, const DeletionParts* parts,
                                     std::chrono::milliseconds recheck) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  std::string last;
  const std::function<base::Task<void>()> attempt = [&s, ctx, &last, parts] {
    return retryFileDeletion(s, ctx, last, parts);
  };
  co_await runPeriodic(ctx, s.clock(), kDeletionPeriod, attempt, recheck);
}

}  // namespace ekv::app
