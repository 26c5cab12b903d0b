/*
 * Downloads a stored file to a path that does not exist yet. DownloadTo copies the file's record,
 * gathers the peers that may hold each piece, and streams the decoded shards into a DownloadTemp
 * beside the destination; if that fails, it may rebuild the file from the encrypted local stage.
 * Publish then gives the finished file its real name, and an unpublished temporary is removed by
 * its destructor. Operation and file-work locks are held throughout, while mu_ is taken only for
 * brief copies.
 */
#include <map>
#include <mutex>
#include <utility>

#include "app/catalog/catalog.hpp"
#include "app/operations/internal.hpp"
#include "app/operations/operations.hpp"
#include "app/route/route.hpp"
#include "app/spread/spread.hpp"
#include "app/transfer/flows.hpp"
#include "app/upload/parts.hpp"
#include "app/upload/sending.hpp"
#include "app/upload/stage.hpp"
#include "app/upload/upload.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

// ------------------------------------------------------------ the temporary

DownloadTemp::DownloadTemp(localfs::FileSystem& fs, localfs::Path destination, localfs::Path temp,
                           std::unique_ptr<localfs::RandomFile> file)
    : fs_(fs),
      destination_(std::move(destination)),
      temp_(std::move(temp)),
      file_(std::move(file)) {}

base::Result<std::unique_ptr<DownloadTemp>> DownloadTemp::Create(localfs::FileSystem& fs,
                                                                 localfs::Path destination) {
  // The temporary shares the destination's folder because a hard link cannot cross file systems. A
  // bare name such as "a.bin" has an empty parent, which becomes ".".
  localfs::Path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  const localfs::Path temp = folder / (std::string(kDownloadTempPrefix) + EKV_TRY(randomID(8)));
  std::unique_ptr<localfs::RandomFile> file = EKV_TRY(fs.Create(temp));
  auto out = std::unique_ptr<DownloadTemp>(
      new DownloadTemp(fs, std::move(destination), temp, std::move(file)));
  // Runs once out owns the file, so a failing Chmod returns through the destructor, which closes
  // and removes the temporary.
  EKV_CHECK(out->file_->Chmod(0600));
  return out;
}

// After a full Publish both conditions are false and nothing happens. If Publish could not remove
// the temporary name, named_ is still set and the removal is tried again here.
DownloadTemp::~DownloadTemp() {
  if (file_) (void)file_->Close();
  if (named_) (void)fs_.Remove(temp_);
}

// The returned function keeps a plain pointer to this object, so it must not outlive it. WriteAt
// may take fewer bytes than offered: with 10 bytes and a first write of 6, the loop offers the
// remaining 4 at an offset 6 higher. A write of 0 bytes is an error, as the loop would otherwise
// never end.
filecrypto::Writer DownloadTemp::writer() {
  return [this](base::ByteView b) -> base::Result<size_t> {
    size_t done = 0;
    while (done < b.size()) {
      const size_t n = EKV_TRY(file_->WriteAt(written_, b.subspan(done)));
      if (n == 0) return base::Fail(base::ErrShortWrite);
      done += n;
      written_ += static_cast<int64_t>(n);
    }
    return done;
  };
}

// Flushing and closing come before the link, so the destination name appears only after the
// content has been written out. A failure up to and including the link leaves named_ set, and the
// destructor cleans up.
base::Status DownloadTemp::Publish() {
  EKV_CHECK(file_->Flush());
  // Moving the handle out first keeps the destructor from closing it a second time, even when
  // Close fails.
  std::unique_ptr<localfs::RandomFile> file = std::move(file_);
  EKV_CHECK(file->Close());
  base::Status linked = fs_.Link(temp_, destination_);
  if (!linked) {
    return base::Fail(base::Error::Wrap(ErrPublishDownload.Text(), linked.error()));
  }
  if (fs_.Remove(temp_)) named_ = false;
  localfs::Path folder = destination_.parent_path();
  if (folder.empty()) folder = ".";
  // Comes after both the link and the removal, since both change entries of this one folder.
  base::Status synced = fs_.SyncDir(folder);
  if (!synced) {
    // The name could still vanish: nothing is published.
    (void)fs_.Remove(destination_);
    return synced;
  }
  return base::Ok();
}

// ------------------------------------------------------------ the download

namespace {

struct Running {
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<chainnet::Service> rpc;
  std::shared_ptr<const wallet::Wallet> wallet;
  base::Context ctx;
};

// Copies the shared pointers under mu_, so the objects stay alive for the whole transfer even if
// the service drops its own references.
base::Result<Running> running(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.wallet_ || !s.ctx_) return base::Fail(ErrNotRunning);
  return Running{s.node_, s.rpc_, s.wallet_, *s.ctx_};
}

// The repaired holders of a delegated-repair lease, grouped by piece, or
// nothing when the authority does not answer or its answer does not fit.
base::Task<std::map<std::string, std::vector<p2p::Replica>>> repairedHolders(
    Service& s, base::Context ctx, const rewards::Lease& lease) {
  std::map<std::string, std::vector<p2p::Replica>> out;
  // The lookup has its own shorter limit within the caller's deadline, so a silent authority
  // cannot use up the time meant for the transfer.
  const base::Context limited = ctx.WithTimeout(kRepairLocationsLimit);
  const std::shared_ptr<OperationNetwork> net = operationNetwork(s);
  const chainnet::CallContext call(limited);
  base::Result<std::vector<rewards::Assignment>> got =
      co_await net->RepairLocations(call, lease.ID);
  // The answer is taken whole or not at all. An empty map makes the caller keep the holders it
  // already has.
  if (!got || !lease.ValidateRepairLocations(*got)) co_return out;
  for (const rewards::Assignment& a : *got) {
    out[a.Hash].push_back(p2p::Replica{a.PeerID, a.Addresses.value_or(std::vector<std::string>{})});
  }
  co_return out;
}

}  // namespace

// Reads the same UploadRun's bulk member that DownloadTo passes to serviceFetching.
size_t openBulkFlows(Service& s) { return uploadRun(s)->bulk.activeFlows(); }

// A file marked for deletion counts as unavailable, just as in DownloadTo. The name is copied
// while mu_ is held.
base::Result<std::string> FileName(Service& s, std::string_view file_id) {
  std::lock_guard lk(s.mu_);
  const FileMap& files = filesLocked(s);
  auto it = files.find(std::string(file_id));
  if (it == files.end() || it->second.Deletion) return base::Fail(ErrFileUnavailable);
  return it->second.Name;
}

base::Task<base::Status> DownloadTo(Service& s, base::Context ctx, std::string file_id,
                                    std::string destination) {
  // The caller's ctx governs only the two lock waits; the transfer itself follows the node's run
  // context. Locals are destroyed in reverse order, so the temporary is cleaned up first, then the
  // file-work lock is released, then op.
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(co_await s.lockFileWork(ctx, file_id));
  Held work(s.fileWork(file_id));
  EKV_CO_CHECK(s.assertRunning());

  FileRecord record;
  {
    std::lock_guard lk(s.mu_);
    const FileMap& files = filesLocked(s);
    auto it = files.find(file_id);
    if (it == files.end() || it->second.Deletion) co_return base::Fail(ErrFileUnavailable);
    record = it->second;
  }
  // Lstat looks at the name itself, so even a dangling symlink counts as existing. Only a "not
  // exist" error lets the download go on; other errors are returned.
  base::Result<localfs::FileInfo> there = s.fs().Lstat(destination);
  if (there) co_return base::Fail(ErrDestinationExists);
  if (!there.error().IsNotExist()) co_return base::Fail(there.error());

  const Running run = EKV_CO_TRY(running(s));
  const crypto::SecretBytes seed = run.wallet->Seed();
  const filecrypto::Manifest manifest =
      EKV_CO_TRY(filecrypto::OpenManifest(seed.view(), record.Manifest));

  std::map<std::string, std::vector<p2p::Replica>> holders;
  for (const Placement& p : record.Placements) {
    // Recorded replicas come first and standby peers, for which no addresses are given, come last.
    // Three replicas and two standby peers make five candidates.
    std::vector<p2p::Replica>& h = holders[p.Hash];
    h = p.Replicas;
    for (const std::string& peer : record.Lease.StandbyPeers) h.push_back(p2p::Replica{peer, {}});
  }

  std::unique_ptr<DownloadTemp> temp = EKV_CO_TRY(DownloadTemp::Create(s.fs(), destination));
  const base::Context deadline = run.ctx.WithTimeout(storageTransferTimeout(s, record.Size));

  const std::shared_ptr<PieceNet> pieces = nodePieceNet(run.node, run.rpc);
  if (record.Puzzle && !record.Lease.SpreadRoute.empty()) {
    co_await addSpreadHints(*pieces, deadline, record.Lease.ID, holders);
  }

  std::vector<Placement> updated;
  if (record.Lease.AutoRepair) {
    std::map<std::string, std::vector<p2p::Replica>> repaired =
        co_await repairedHolders(s, deadline, record.Lease);
    for (const Placement& p : record.Placements) {
      auto it = repaired.find(p.Hash);
      if (it == repaired.end()) continue;
      // A repaired piece gets a new list in place of the one built above: the repaired holders,
      // then the recorded replicas. Pieces the authority did not name keep their list.
      std::vector<p2p::Replica> h = it->second;
      h.insert(h.end(), p.Replicas.begin(), p.Replicas.end());
      holders[p.Hash] = std::move(h);
      updated.push_back(Placement{p.Hash, static_cast<int64_t>(it->second.size()), it->second});
    }
  }

  // The run's manager, which the state record and the monitor read, and whose
  // download pool every transfer of this node shares.
  const std::shared_ptr<UploadRun> flows = uploadRun(s);
  ShardFetching fetching = EKV_CO_TRY(serviceFetching(s, flows->bulk, currentFileRoute(s)));
  // The lambda holds its own reference to pieces, keeping it alive as long as the fetching object,
  // and ignores the buffer pool it is given.
  fetching.fetch_assigned = [pieces](base::Context c, std::string hash, std::vector<p2p::Replica> h,
                                     p2p::ProgressFunc progress, base::BufferPool*) {
    return fetchAssigned(*pieces, std::move(c), std::move(hash), std::move(h), std::move(progress));
  };
  const filecrypto::Writer writer = temp->writer();
  base::Status got =
      co_await downloadShards(fetching, deadline, seed.view(), manifest, holders, writer);
  if (!got) {
    // The fallback needs a record that keeps its encrypted stage and a node that is still running.
    // It uses run.ctx and not deadline, because an expired deadline may be the very reason the
    // download failed.
    if (!record.KeepEncrypted || run.ctx.Done()) co_return got;
    const std::string stage = uploadStage(s.DataDir(), record.Lease.ID);
    base::Status restored =
        co_await restoreEncryptedStage(run.ctx, seed.view(), manifest, temp->file(), stage, s.fs());
    if (!restored) {
      // The message reports both failures, but the download error remains the wrapped cause.
      co_return base::Fail(base::Error::Wrapped(
          base::Sprintf("%s (encrypted local backup unavailable: %s)",
                        got.error().Message().c_str(), restored.error().Message().c_str()),
          got.error()));
    }
    s.log(kLogBackupRestored);
  }
  EKV_CO_CHECK(temp->Publish());

  if (!updated.empty()) {
    // Starts from the current record and not from the copy taken before the transfer, so changes
    // stored meanwhile are kept. If the file has gone, ID stays empty and nothing is stored.
    FileRecord changed;
    {
      std::lock_guard lk(s.mu_);
      const FileMap& files = filesLocked(s);
      auto it = files.find(file_id);
      if (it != files.end()) changed = it->second;
    }
    if (!changed.ID.empty()) {
      for (const Placement& u : updated) {
        for (Placement& p : changed.Placements) {
          if (p.Hash == u.Hash) p = u;
        }
      }
      base::Status stored = storeRecord(s, std::move(changed));
      // The file is already published, so failing to remember the new holders is logged and does
      // not fail the download.
      if (!stored) s.log(std::string(kLogReplicaCacheFailed).append(stored.error().Message()));
    }
  }
  s.log(kLogDownloaded);
  co_return base::Ok();
}

}  // namespace ekv::app
