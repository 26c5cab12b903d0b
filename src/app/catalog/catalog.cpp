/*
 * Keeps the wallet's file records: it moves them through the upload states, checks them, and
 * stores them as one sealed file under a key taken from the wallet's seed. Loading unseals the
 * file, decodes it and checks each record against its manifest and lease, so the mark functions
 * must leave records in states that checkRecord accepts. Changes are made in memory first and then
 * written out whole, with the earlier state put back if the write fails. Functions ending in
 * Locked expect the caller to hold mu_, and where op_ is needed as well it is taken before mu_.
 */
#include "app/catalog/catalog.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "chainnet/service/service.hpp"
#include "filecrypto/filecrypto.hpp"
#include "platform/base/pool.hpp"

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

// DirectFiles overrides FileMode. "auto-direct" narrows to "auto", and an empty or unknown mode
// falls back to "tor".
std::string FileRecord::uploadMode() const {
  if (DirectFiles) return "tor";
  if (FileMode == "auto" || FileMode == "auto-direct") return "auto";
  if (FileMode == "relay") return "relay";
  return "tor";
}

// The first unfinished stage wins. A revoked deletion with 3 Remaining and 2 Unattributed reports
// 3 outstanding replicas, and mentions the 2 legacy claims only once Remaining is empty.
std::string deletionStatus(const FileDeletion& d) {
  if (d.Unavailable) {
    return "Deletion pending · local recovery data removed; historic custody unavailable";
  }
  if (!d.Revoked) return "Deletion pending · awaiting network confirmation (automatic retry)";
  if (!d.Remaining.empty()) {
    return base::Sprintf("Deletion pending · %d replica acknowledgements outstanding",
                         static_cast<int>(d.Remaining.size()));
  }
  if (d.Unattributed <= 0) return "Deletion pending · finishing local cleanup";
  return base::Sprintf("Deletion pending · %lld legacy replica claims could not be verified",
                       static_cast<long long>(d.Unattributed));
}

void markQueued(FileRecord& r) {
  r.QueuedUpload = true;
  r.ReservedUpload = false;
  r.Status = kStatusQueued;
}

// Leaves QueuedUpload alone, yet checkRecord refuses a reserved record that is not queued, so the
// record must already have been queued.
void markReserving(FileRecord& r) {
  r.ReservedUpload = true;
  r.Status = kStatusReserving;
}

void markReceipted(FileRecord& r, int64_t now_ms) {
  // Zero means no receipt yet. The first time is kept: calls at 1000 and then 2000 leave 1000.
  if (r.ReceiptsAt == 0) r.ReceiptsAt = now_ms;
  r.Status = kStatusVerifying;
}

void markPaid(FileRecord& r, ledger::Transaction payment) {
  r.ReservedUpload = false;
  r.GrantAt = 0;
  r.QueuedUpload = false;
  // The ID and nonce must be read before the payment is moved into PendingUpload below.
  r.PaymentID = payment.ID();
  r.PaymentNonce = payment.Nonce;
  r.PendingUpload = std::move(payment);
  r.Status = kStatusPaid;
}

void markRegistered(FileRecord& r, bool confirmed) {
  // exchange leaves PendingUpload empty; a plain move would leave it holding a moved-from
  // transaction that still counts as pending.
  std::optional<ledger::Transaction> payment = std::exchange(r.PendingUpload, std::nullopt);
  r.ReceiptPayment = confirmed ? std::nullopt : std::move(payment);
  // Masks and shard counts must go together with the pending payment, because progressValid
  // refuses them on a record with no upload underway.
  r.ReceiptMasks.clear();
  r.UploadedShards = 0;
  r.Status = kStatusRegistered;
}

void markConfirmed(FileRecord& r) { r.ReceiptPayment.reset(); }

namespace {

// Drops the payment and the receipt progress together and asks for a new quote. PaymentID and
// PaymentNonce are left as they were.
void stopUpload(FileRecord& r, std::string_view status) {
  r.NeedsQuote = true;
  r.PendingUpload.reset();
  r.ReceiptPayment.reset();
  r.ReceiptMasks.clear();
  r.UploadedShards = 0;
  r.Status = status;
}

}  // namespace

void markPriceChanged(FileRecord& r) { stopUpload(r, kStatusPriceChanged); }
void markPaymentConflict(FileRecord& r) { stopUpload(r, kStatusPaymentConflict); }

namespace {

// Uppercase digits are refused, so an ID or hash has just one accepted spelling.
bool lowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string at(const Service& s, std::string_view name) {
  return s.DataDir() + "/" + std::string(name);
}

// Needs r.Deletion to be set, which checkRecord tests first. A deleted record must have no
// manifest and no pending payment, and may list remaining replicas only once it is revoked.
base::Status checkDeletion(const FileRecord& r, const wallet::Wallet& w) {
  const FileDeletion& d = *r.Deletion;
  bool ok = r.Lease.Owner() == w.Address() && r.Lease.VerifySignature() && r.Manifest.empty() &&
            !r.PendingUpload && d.Unattributed >= 0 && d.Unattributed <= kMaxUnattributed &&
            (d.Revoked || d.Remaining.empty());
  for (const PurgeTarget& t : d.Remaining) ok = ok && !t.Peer.empty() && lowerHex(t.Hash, 64);
  if (!ok) return base::Fail(ErrDeletionRecord);
  return base::Ok();
}

// Checks that the pieces in the manifest, the placements and the lease's assignments pair up one
// to one, with no repair or revision in progress.
bool puzzleMatchesLease(const FileRecord& r, const filecrypto::Manifest& m) {
  const rewards::Lease& l = r.Lease;
  if (m.RecoveryHosts != l.RecoveryHosts || (r.KeepEncrypted && l.RecoveryHosts != 0)) {
    return false;
  }
  if (!l.StandbyPeers.empty() || l.AutoRepair || r.RepairTarget || r.RevisionPending ||
      r.PlacementsDirty) {
    return false;
  }
  const size_t n = m.Shards.size();
  if (l.Assignments.size() != n || r.Placements.size() != n) return false;
  // Counts distinct peers, not pieces, since one host may hold several. The views point into the
  // lease, which outlives the set.
  std::set<std::string_view> hosts;
  for (const rewards::Assignment& a : l.Assignments) hosts.insert(a.PeerID);
  if (hosts.size() > rewards::kMaxLeasePeers) return false;
  std::vector<bool> matched(n, false);
  for (size_t i = 0; i < n; ++i) {
    const filecrypto::Shard& piece = m.Shards[i];
    const Placement& p = r.Placements[i];
    // Exactly one replica per piece, which is what lets fits read Replicas[0].
    if (p.Hash != piece.Hash || p.Copies != 1 || p.Replicas.size() != 1) return false;
    // With recovery hosts the assignments must also stand in the manifest's order; without them
    // any order will do.
    if (l.RecoveryHosts != 0 && l.Assignments[i].Hash != piece.Hash) return false;
    auto fits = [&](size_t j) {
      const rewards::Assignment& a = l.Assignments[j];
      return !matched[j] && a.Hash == piece.Hash && int64_t{a.Size} == piece.Size &&
             a.PeerID == p.Replicas[0].PeerID;
    };
    // Taking the first fit is enough, because assignments that fit a piece agree in hash, size and
    // peer. The matched flags stop two identical pieces on one host from sharing a single
    // assignment.
    size_t j = 0;
    while (j < n && !fits(j)) ++j;
    if (j == n) return false;
    matched[j] = true;
  }
  return std::ranges::all_of(matched, [](bool b) { return b; });
}

bool progressValid(const FileRecord& r) {
  const bool underway = r.PendingUpload || r.ReservedUpload;
  const auto placed = static_cast<int64_t>(r.Placements.size());
  if (r.UploadedShards < 0 || r.UploadedShards > placed) return false;
  if (r.UploadedShards != 0 && !underway) return false;
  if (r.ReceiptMasks.empty()) return true;
  if (!underway || r.ReceiptMasks.size() != r.Placements.size()) return false;
  int64_t full = 0;
  for (size_t i = 0; i < r.ReceiptMasks.size(); ++i) {
    const size_t holders = r.Placements[i].Replicas.size();
    if (holders < 1 || holders > kMaxPlacementCopies) return false;
    // One bit per holder: 3 holders give 7, so a mask of 7 is a full shard, 3 is a partial one and
    // 8 is refused.
    const unsigned all = (1u << holders) - 1;
    const unsigned mask = r.ReceiptMasks[i];
    if ((mask & ~all) != 0) return false;
    if (mask == all) ++full;
  }
  // UploadedShards must equal the number of full masks; when no masks are stored, this comparison
  // is skipped.
  return full == r.UploadedShards;
}

base::Status checkRecord(const std::string& key, const FileRecord& r, const wallet::Wallet& w,
                         base::ByteView seed) {
  if (!lowerHex(key, 32) || key != r.ID) return base::Fail(ErrCatalogIdentity);
  // Deleted records carry no manifest, so they must leave before OpenManifest is tried.
  if (r.Deletion) return checkDeletion(r, w);

  const filecrypto::Manifest m = EKV_TRY(filecrypto::OpenManifest(seed, r.Manifest));
  // The equal shard counts also keep m.Shards[i] in range in the placement loop at the end.
  if (m.ID != key || m.Name != r.Name || m.Size != r.Size ||
      m.Shards.size() != r.Placements.size()) {
    return base::Fail(ErrCatalogManifest);
  }

  static constexpr std::string_view kRoutes[] = {"tor", "auto", "relay", "direct", "auto-direct"};
  // An empty mode is accepted, but DirectFiles must be true exactly when the mode is "direct".
  if ((!r.FileMode.empty() && std::ranges::find(kRoutes, r.FileMode) == std::end(kRoutes)) ||
      r.DirectFiles != (r.FileMode == "direct")) {
    return base::Fail(ErrFileRoute);
  }

  if ((!r.Puzzle && (r.KeepEncrypted || r.Lease.RecoveryHosts != 0)) ||
      r.Puzzle != (m.Version == 3) || (r.DirectFiles && !r.Puzzle) || r.SavedNanos < 0) {
    return base::Fail(ErrPlacementRoute);
  }

  if (r.Puzzle && !puzzleMatchesLease(r, m)) return base::Fail(ErrPuzzleLease);

  if (r.ReservedUpload && (!r.QueuedUpload || r.PendingUpload || r.ReceiptPayment ||
                           r.PaymentNonce != 0 || !r.PaymentID.empty())) {
    return base::Fail(ErrUnsignedReservation);
  }

  if (!progressValid(r)) return base::Fail(ErrUploadProgress);

  // The sign is tested before the cast, which would turn a size of -1 into 2^64 - 1.
  if (r.Lease.Owner() != w.Address() || m.Size < 0 ||
      r.Lease.LogicalBytes != static_cast<uint64_t>(m.Size)) {
    return base::Fail(ErrLeaseOwner);
  }
  EKV_CHECK(r.Lease.VerifySignature());

  for (size_t i = 0; i < r.Placements.size(); ++i) {
    const Placement& p = r.Placements[i];
    if (p.Hash != m.Shards[i].Hash || p.Copies < 1 ||
        p.Copies > static_cast<int64_t>(kMaxPlacementCopies) ||
        p.Replicas.size() != static_cast<size_t>(p.Copies)) {
      return base::Fail(ErrCatalogPlacement);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<FileMap> decodeCatalog(base::ByteView sealed, const wallet::Wallet& w) {
  const crypto::SecretBytes seed = w.Seed();
  base::Bytes plain = EKV_TRY(localfs::Open(seed.view(), sealed, "catalog"));
  // Set up before decoding, so the plaintext is wiped on the failing returns as well.
  crypto::CleanseOnExit wipe_plain(plain);
  Catalog c;
  // Cleared first, so a version that the text does not supply cannot pass on the strength of
  // Catalog's default.
  c.Version = 0;
  EKV_CHECK(json::DecodeInto(base::AsText(plain), c));
  if (c.Version != kCatalogVersion || c.Files.size() > kMaxCatalogFiles) {
    return base::Fail(ErrCatalogVersion);
  }
  // One bad record fails the whole catalog; nothing is loaded in part.
  for (const auto& [key, record] : c.Files) EKV_CHECK(checkRecord(key, record, w, seed.view()));
  return std::move(c.Files);
}

base::Result<FileMap> loadCatalog(const std::string& path, const wallet::Wallet& w,
                                  localfs::FileSystem& fs) {
  base::Result<base::Bytes> sealed = localfs::Read(path, kCatalogReadLimit, fs);
  if (!sealed) {
    // Only a missing file counts as an empty catalog. Other read errors are returned, so an
    // unreadable catalog is not mistaken for a new one.
    if (sealed.error().IsNotExist()) return FileMap{};
    return base::Fail(sealed.error());
  }
  return decodeCatalog(*sealed, w);
}

base::Result<base::Bytes> encodeCatalog(const FileMap& files, const wallet::Wallet& w) {
  // Catalog's own encoding, without a copy of every record.
  std::string body = EKV_TRY(json::Encode(files));
  crypto::CleanseOnExit wipe_body(body);
  const std::string head =
      base::Sprintf("{\"version\":%lld,\"files\":", static_cast<long long>(kCatalogVersion));
  std::string text;
  crypto::CleanseOnExit wipe_text(text);
  // Reserving the full length, with 1 for the closing brace, keeps the appends from reallocating
  // and leaving unwiped plaintext in freed memory.
  text.reserve(head.size() + body.size() + 1);
  text.append(head).append(body).push_back('}');
  if (text.size() > kMaxCatalogJSON) return base::Fail(ErrCatalogTooLarge);
  const crypto::SecretBytes seed = w.Seed();
  return localfs::Seal(seed.view(), base::AsBytes(text), "catalog");
}

base::Status checkNetwork(const FileMap& files, const ledger::Config& cfg) {
  for (const auto& [id, r] : files) {
    if (!r.Lease.Verify(cfg)) return base::Fail(ErrCatalogNetwork);
  }
  return base::Ok();
}

base::Result<FileMap> loadNetworkCatalog(const std::string& path, const wallet::Wallet& w,
                                         const ledger::Config& cfg, localfs::FileSystem& fs) {
  FileMap files = EKV_TRY(loadCatalog(path, w, fs));
  EKV_CHECK(checkNetwork(files, cfg));
  return files;
}

// The caller must hold mu_ for as long as it uses the reference, as the map behind it can be
// changed or replaced.
const FileMap& filesLocked(const Service& s) {
  static const FileMap kNone;
  return s.files_ ? s.files_->Files : kNone;
}

base::Result<base::Bytes> encodeCatalogLocked(const Service& s) {
  if (!s.wallet_) return base::Fail(ErrNotRunning);
  return encodeCatalog(filesLocked(s), *s.wallet_);
}

base::Status saveCatalogLocked(const Service& s) {
  const base::Bytes sealed = EKV_TRY(encodeCatalogLocked(s));
  return localfs::AtomicWrite(at(s, kCatalogFile), sealed, s.fs());
}

// The map is changed before saving because saveCatalogLocked encodes what s.files_ holds. If the
// save fails, the earlier record is put back or the new one erased, so memory does not run ahead
// of the disk.
base::Status storeRecord(Service& s, FileRecord record) {
  std::lock_guard lk(s.mu_);
  if (!s.files_) s.files_ = std::make_shared<Catalog>();
  FileMap& files = s.files_->Files;
  const std::string id = record.ID;
  std::optional<FileRecord> before;
  if (auto it = files.find(id); it != files.end()) {
    before = std::move(it->second);
    it->second = std::move(record);
  } else {
    // A catalog of more records would never load again.
    if (files.size() >= kMaxCatalogFiles) return base::Fail(ErrCatalogFull);
    files.emplace(id, std::move(record));
  }
  base::Status saved = saveCatalogLocked(s);
  if (!saved) {
    if (before) {
      files[id] = std::move(*before);
    } else {
      files.erase(id);
    }
  }
  return saved;
}

base::Task<bool> submitRevision(Service& s, base::Context ctx, FileRecord& record) {
  std::shared_ptr<chainnet::Service> rpc;
  std::string authority;
  {
    // Copies what the call needs and releases mu_ before the co_await, so the mutex is not held
    // while the coroutine is suspended. The caller's record must stay alive until the task ends.
    std::lock_guard lk(s.mu_);
    rpc = s.rpc_;
    authority = s.cfg_.network.authority_peer_id;
  }
  base::Status sent = base::Fail(ErrNotRunning);
  if (rpc) {
    base::Context call = ctx.WithTimeout(kReviseTimeout);
    rewards::Lease lease = record.Lease;
    auto revise = rpc->Revise(call, std::move(authority), std::move(lease));
    sent = co_await base::WithDeadline(call, std::move(revise));
  }
  if (!sent) {
    // A failure is logged only while the caller's context is still live; after a cancellation the
    // function returns false quietly.
    if (ctx.Err()) s.log(std::string(kRevisionPendingPrefix).append(sent.error().Message()));
    co_return false;
  }
  // Cleared before storing, so the saved record no longer counts as pending.
  record.RevisionPending = false;
  base::Status stored = storeRecord(s, record);
  if (!stored) {
    s.log(std::string(kRevisionUnsavedPrefix).append(stored.error().Message()));
    co_return false;
  }
  co_return true;
}

// The entry's existence is the whole answer. Errors other than a missing entry are returned, so an
// unknown state is not read as "not deleted".
base::Result<bool> hasLocalDeletion(const Service& s, std::string_view file_id) {
  base::Result<localfs::FileInfo> info =
      s.fs().Lstat(at(s, kDeletedFileIDsDir) + "/" + std::string(file_id));
  if (info) return true;
  if (info.error().IsNotExist()) return false;
  return base::Fail(info.error());
}

base::Task<base::Result<base::Bytes>> CatalogBackup(Service& s, base::Context ctx) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  std::lock_guard lk(s.mu_);
  co_return encodeCatalogLocked(s);
}

base::Task<base::Status> ImportCatalog(Service& s, base::Context ctx, std::string path) {
  // Fails at once when other work holds op_, instead of waiting for it as CatalogBackup does.
  if (!s.op_.TryLock()) co_return base::Fail(ErrCatalogInUse);
  Held op(s.op_, Held::kExclusive);
  EKV_CO_CHECK(s.assertRunning());
  std::shared_ptr<const wallet::Wallet> w;
  {
    std::lock_guard lk(s.mu_);
    w = s.wallet_;
  }
  if (!w) co_return base::Fail(ErrNotRunning);
  localfs::FileSystem* fs = &s.fs();
  // Reading and unsealing run on the blocking pool. The lambda owns its copy of the path and a
  // share of the wallet, so neither can vanish while it runs.
  auto decode = [path, w, fs]() -> base::Result<FileMap> {
    const base::Bytes sealed = EKV_TRY(localfs::Read(path, kCatalogReadLimit, *fs));
    return decodeCatalog(sealed, *w);
  };
  auto job = base::RunOn(base::BlockingPool(), std::move(decode));
  base::Result<FileMap> backup = co_await std::move(job);
  if (!backup) co_return base::Fail(backup.error());
  // A cancellation during the decode stops the import before anything changes.
  EKV_CO_CHECK(ctx.Err());

  std::lock_guard lk(s.mu_);
  // Works on a copy, so the early returns below leave the live catalog untouched.
  FileMap merged = filesLocked(s);
  for (auto& [id, record] : *backup) {
    if (!record.Lease.Verify(s.cfg_.network.ledger)) co_return base::Fail(ErrCatalogNetwork);
    // A file deleted here stays deleted, even if the backup still lists it.
    if (EKV_CO_TRY(hasLocalDeletion(s, id))) continue;
    // Local records win: with a and b here and b and c in the backup, the result keeps the local b
    // and adds c.
    merged.try_emplace(id, std::move(record));
  }
  if (merged.size() > kMaxCatalogFiles) co_return base::Fail(ErrCatalogFull);
  std::shared_ptr<Catalog> before = s.files_;
  s.files_ = std::make_shared<Catalog>();
  s.files_->Files = std::move(merged);
  base::Status saved = saveCatalogLocked(s);
  // The old catalog was set aside whole, so undoing a failed save only puts the pointer back.
  if (!saved) s.files_ = std::move(before);
  co_return saved;
}

}  // namespace ekv::app
