/*
 * Stores shards in one preallocated file divided into fixed slots, each with two metadata records
 * followed by the payload. In memory, records_ mirrors the chosen record of each slot, index_ maps
 * a hash to its slot, free_ is a stack of unused slots and writing_ holds slots reserved by
 * streaming writers. These tables and file_ are guarded by mu_, shared for reads and exclusive for
 * changes. A store flushes the payload before it commits the record, so a crash in between leaves
 * the slot free. Resizes go through a plan file that RecoverResize settles on the next open.
 */
#include "storage/vault.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"
#include "storage/internal.hpp"

namespace ekv::storage {
namespace {

using base::Error;
using base::Fail;
using base::Ok;

// Also the source of the cleared metadata in Resize, so kZeroChunk must not fall below kMetaSize.
const uint8_t kZeros[kZeroChunk] = {};

const base::Sentinel ErrShortRead{"unexpected end of vault file"};

// Turns a short count into an error, so success means the whole view was written. It does not
// flush; a caller that depends on the order on disk must do that itself.
Status writeFull(RandomFile& f, int64_t offset, ByteView data) {
  size_t n = EKV_TRY(f.WriteAt(offset, data));
  if (n != data.size()) return Fail(ErrShortWrite);
  return Ok();
}

// The size of out sets how much is read. After a failure out may be partly filled.
Status readFull(RandomFile& f, int64_t offset, base::MutableByteView out) {
  size_t n = EKV_TRY(f.ReadAt(offset, out));
  if (n != out.size()) return Fail(ErrShortRead);
  return Ok();
}

// Writes zeros over [from, to), asking ctx before every chunk.
Status zeroFill(const base::CancelToken& ctx, RandomFile& f, int64_t from, int64_t to) {
  // The last chunk is cut to what remains: with 10 bytes left, n is 10 and not kZeroChunk. An
  // empty range writes nothing but still flushes.
  for (int64_t off = from; off < to; off += kZeroChunk) {
    EKV_CHECK(ctx.Check());
    int64_t n = std::min<int64_t>(kZeroChunk, to - off);
    EKV_CHECK(writeFull(f, off, ByteView(kZeros, static_cast<size_t>(n))));
  }
  return f.Flush();
}

// Flushes before it returns, because callers treat the header as the point where a create or a
// resize counts as done.
Status writeHeader(RandomFile& f, int64_t capacity) {
  HeaderBytes h = capacityHeader(capacity);
  EKV_CHECK(writeFull(f, 0, h));
  return f.Flush();
}

// A bare file name has an empty parent, which becomes the current directory: "v" gives "." and
// "/a/v" gives "/a".
std::string parentDir(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// A file that is already gone counts as removed, so a replayed Shrink can pass over deletions it
// made before.
Status removeIfPresent(FileSystem& fs, const std::string& path) {
  Status st = fs.Remove(path);
  if (!st && !st.error().IsNotExist()) return st;
  return Ok();
}

// Shard names are converted by the same function as lease names. The callers here check ValidHash
// first.
Hash256 hashOf(std::string_view name) { return leaseKey(name); }

// Serves both as one worker's result and as the merged result of the scan.
struct SlotScan {
  int64_t first_bad = 0;  // slots below it were read and chosen
  std::optional<Error> error;
  int64_t recovered = 0;
};

// Reads and chooses every slot's record. Large vaults are read in parts on
// the process's worker pool, since each slot costs one small random read.
SlotScan scanSlots(RandomFile& file, std::vector<Record>& records) {
  const int64_t slots = static_cast<int64_t>(records.size());
  // Below 4096 slots a single pass runs on the calling thread. The lower bound of 1 keeps the
  // division below valid if the pool reports no threads.
  const int64_t workers =
      slots < 4096 ? 1 : std::max<int64_t>(1, static_cast<int64_t>(base::CpuPoolSize()));
  std::vector<SlotScan> parts(static_cast<size_t>(workers));
  auto run = [&](size_t w) {
    // Neighbouring ranges share their bound, so no slot is skipped or read twice. With 5000 slots
    // and 3 workers they are [0, 1666), [1666, 3333) and [3333, 5000).
    const int64_t from = slots * static_cast<int64_t>(w) / workers;
    const int64_t to = slots * static_cast<int64_t>(w + 1) / workers;
    SlotScan& part = parts[w];
    part.first_bad = to;
    std::array<uint8_t, kMetaSize> meta;
    for (int64_t s = from; s < to; ++s) {
      Status read = readFull(file, SlotOffset(s), meta);
      Result<ChosenRecord> c = read ? chooseRecord(meta) : Result<ChosenRecord>(Fail(read.error()));
      if (!c) {
        // This worker stops at its first bad slot while the others carry on, so records above the
        // merged first_bad may or may not be filled.
        part.first_bad = s;
        part.error = c.error();
        return;
      }
      part.recovered += c->recovered ? 1 : 0;
      // The ranges are disjoint, so workers write different elements without a lock. The vector
      // must not be resized during the scan.
      records[s] = c->current;
    }
  };
  if (workers == 1) {
    run(0);
  } else {
    base::ParallelFor(base::CpuPool(), static_cast<size_t>(workers), run);
  }
  SlotScan out;
  out.first_bad = slots;
  // Parts are visited in slot order, so the first error found belongs to the lowest bad slot,
  // whichever worker finished first.
  for (const SlotScan& part : parts) {
    out.recovered += part.recovered;
    if (part.error && !out.error) {
      out.first_bad = part.first_bad;
      out.error = part.error;
    }
  }
  return out;
}

// The lease sets that a moved slot carries, by metadata copy.
using MovedSets = std::array<std::optional<Bytes>, 2>;

// Reads a slot that a shrink moves into the buffer and checks it: a current
// shard whose bytes match, and a readable set for every copy of its generation.
Result<MovedSets> readMovedSlot(RandomFile& file, FileSystem& fs, const std::string& path,
                                int64_t from, Bytes& slot) {
  // Callers pass a buffer of kSlotStride bytes, so metadata and payload arrive together and Shrink
  // can write the buffer unchanged to the target slot.
  EKV_CHECK(readFull(file, SlotOffset(from), slot));
  ByteView meta(slot.data(), kMetaSize);
  Result<ChosenRecord> chosen = chooseRecord(meta, ChoiceRule::kRelocate);
  if (!chosen || !chosen->current.active) return Fail(ErrIntegrity());
  const Record& cur = chosen->current;
  if (crypto::Sha256(ByteView(slot.data() + kMetaSize, cur.length)) != cur.hash) {
    return Fail(ErrIntegrity());
  }
  MovedSets sets;
  for (int c = 0; c < 2; ++c) {
    // Both copies are looked at, not just the current one, because the move carries the whole
    // metadata area.
    std::optional<Record> copy = decodeRecord(meta.subspan(kRecordSize * c, kRecordSize), c);
    if (!copy || copy->leases.kind != kLeaseSet) continue;
    Result<Bytes> set = localfs::Read(LeaseSetFile(path, from, c), kLeaseSetLimit, fs);
    if (set && crypto::Sha256(*set) == copy->leases.key) {
      // Only a copy of the current generation must have a matching set. writeLeaseIDs replaces the
      // other copy's file before its record is committed, so an interrupted update can leave the
      // older record with a file that no longer matches. Such a set is left out of the move.
      sets[c] = std::move(*set);
    } else if (copy->generation == cur.generation) {
      return Fail(ErrIntegrity());
    }
  }
  return sets;
}

}  // namespace

// ---------------------------------------------------------------- limits

Result<int64_t> AllocationLimit(const std::string& dir, int64_t current, FileSystem& fs) {
  // An absolute path gives the walk below a root to end at, even when dir is relative.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return Fail(Error::FromCode(ec, "resolve " + dir));
  VolumeSpace space;
  while (true) {
    Result<VolumeSpace> r = fs.Volume(p.string());
    if (r) {
      space = *r;
      break;
    }
    // A directory that does not exist yet is measured through its nearest existing ancestor: if
    // /data/new is missing, /data is asked. Other errors, or a failure at the root itself, end the
    // search.
    if (!r.error().IsNotExist() || p == p.root_path()) return Fail(r.error());
    p = p.parent_path();
  }
  const uint64_t cap = std::min<uint64_t>(space.total / 2, kVolumeCap);
  // Space the vault already holds counts towards its limit, since the volume no longer reports it
  // as available. A negative current counts as zero.
  const uint64_t held =
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(current, 0)), cap);
  // With total 1000, available 300, current 100 and kVolumeCap above 500, cap is 500, held is 100
  // and the limit is 400. Clamping available to cap before the addition keeps the sum within twice
  // cap, so it cannot overflow.
  return static_cast<int64_t>(std::min(cap, held + std::min(space.available, cap)));
}

// Unlike AllocationLimit, this does not climb to a parent when the path is missing; the error goes
// to the caller.
Result<uint64_t> AvailableDiskBytes(const std::string& path, FileSystem& fs) {
  VolumeSpace space = EKV_TRY(fs.Volume(path));
  return space.available;
}

// Demands that the full size is backed by allocated space, which a sparse file fails. A link count
// of zero means the open file no longer has a name.
bool AllocatedFile(const FileInfo& info, int64_t capacity) {
  return info.regular && !info.compressed && info.links != 0 && info.size == capacity &&
         info.allocated >= info.size;
}

// ---------------------------------------------------------------- lifecycle

Deroz::Deroz(std::string path, std::shared_ptr<FileSystem> fs, std::unique_ptr<RandomFile> file,
             int64_t capacity)
    : path_(std::move(path)), fs_(std::move(fs)), file_(std::move(file)), capacity_(capacity) {}

Deroz::~Deroz() = default;

// Each slot has one file per record copy: vault "v", slot 7, copy 1 gives "v.lease-refs/7-1". A
// new set can thus be written while the current record's set stays untouched.
std::string LeaseSetFile(const std::string& vault_path, int64_t slot, int copy) {
  return vault_path + ".lease-refs/" + std::to_string(slot) + "-" + std::to_string(copy);
}

std::string Deroz::dir() const { return parentDir(path_); }

Result<std::unique_ptr<Deroz>> Deroz::Create(const std::string& path, int64_t capacity,
                                             std::shared_ptr<FileSystem> fs) {
  return CreateContext(base::CancelToken(), path, capacity, std::move(fs));
}

Result<std::unique_ptr<Deroz>> Deroz::CreateContext(const base::CancelToken& ctx,
                                                    const std::string& path, int64_t capacity,
                                                    std::shared_ptr<FileSystem> fs) {
  if (capacity < kMinCapacity || capacity > kMaxCapacity) {
    return Fail(base::Sprintf("vault capacity must be between %lld and %lld bytes",
                              static_cast<long long>(kMinCapacity),
                              static_cast<long long>(kMaxCapacity)));
  }
  EKV_CHECK(ctx.Check());
  // Current is 0 because the new vault holds no space yet.
  Result<int64_t> limit = AllocationLimit(parentDir(path), 0, *fs);
  if (!limit) return Fail(Error::Wrap("read volume capacity", limit.error()));
  if (*limit < capacity) {
    return Fail(base::Sprintf("allocation exceeds the volume limit of %lld GB",
                              static_cast<long long>(*limit / 1000000000)));
  }
  // The zero fill can take minutes, so the file is built under a temporary
  // name and appears under its own only once its header is durable. A crash
  // leaves the temporary file, which the next Create takes over.
  if (Result<FileInfo> there = fs->Lstat(path); there || !there.error().IsNotExist()) {
    return Fail(there ? Error::FromErrno(EEXIST, "open " + path) : there.error());
  }
  const std::string building = BuildingFile(path);
  Result<std::unique_ptr<RandomFile>> created = fs->Create(building);
  if (!created && created.error().IsExist()) {
    created = fs->Open(building, localfs::Access::kReadWrite);
  }
  if (!created) return Fail(created.error());
  std::unique_ptr<RandomFile> file = std::move(*created);
  // Held until the vault closes; a second Create of the same path meets it.
  if (Status st = file->Lock(); !st) return Fail(Error::Wrap("lock vault", st.error()));
  // Drops the handle, and the lock with it, before removing the temporary name. It is used only
  // once the lock is held, so a Create that fails to get the lock leaves the holder's file in
  // place.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Deroz>> {
    file.reset();
    (void)fs->Remove(building);
    return Fail(std::move(e));
  };
  // A leftover file that was taken over may have another length and old contents. Truncate sets
  // the length and the fill then overwrites every byte.
  Status reserve = file->Truncate(capacity);
  if (reserve) reserve = zeroFill(ctx, *file, 0, capacity);
  if (!reserve) return fail(Error::Wrap("reserve vault space", reserve.error()));
  if (Status st = ctx.Check(); !st) return fail(st.error());
  // The zeros are already flushed here, so a durable header implies that the rest of the file was
  // filled.
  if (Status st = writeHeader(*file, capacity); !st) return fail(st.error());
  if (Status st = fs->Link(building, path); !st) return fail(st.error());
  (void)fs->Remove(building);
  // Until the directory is synced, a crash could lose the new name. On failure the name is
  // withdrawn, so the caller can try again.
  if (Status st = fs->SyncDir(parentDir(path)); !st) {
    file.reset();
    (void)fs->Remove(path);
    return Fail(st.error());
  }

  std::unique_ptr<Deroz> v(new Deroz(path, std::move(fs), std::move(file), capacity));
  const int64_t slots = SlotCount(capacity);
  v->records_.resize(static_cast<size_t>(slots));
  v->free_.reserve(static_cast<size_t>(slots));
  // Pushed from high to low because slots are taken from the back: three slots give 2, 1, 0 and
  // the first store uses slot 0.
  for (int64_t s = slots - 1; s >= 0; --s) v->free_.push_back(s);
  return v;
}

Result<std::unique_ptr<Deroz>> Deroz::Open(const std::string& path,
                                           std::shared_ptr<FileSystem> fs) {
  // The path is inspected before opening and the open handle after, and both must be the same
  // file. This catches a symlink, and a file swapped in between the two calls.
  FileInfo seen = EKV_TRY(fs->Lstat(path));
  if (!seen.regular) return Fail("vault must be a regular non-symlink file");
  std::unique_ptr<RandomFile> file = EKV_TRY(fs->Open(path, localfs::Access::kReadWrite));
  FileInfo opened = EKV_TRY(file->Stat());
  if (!opened.regular || !opened.SameFile(seen)) return Fail("vault changed while opening");
  if (Status st = file->Lock(); !st) return Fail(Error::Wrap("lock vault", st.error()));
  // Must come before the size and header checks, because an interrupted resize can leave a length
  // and header that do not agree. It changes the file, so the lock has to be held first.
  EKV_CHECK(RecoverResize(*file, *fs, path));

  // Stat again, since recovery may have changed the length.
  FileInfo now = EKV_TRY(file->Stat());
  const int64_t size = now.size;
  if (size < kMinCapacity || size > kMaxCapacity) return Fail(ErrIntegrity());
  HeaderBytes header;
  EKV_CHECK(readFull(*file, 0, header));
  if (!validHeader(header, size)) return Fail(ErrIntegrity());

  std::unique_ptr<Deroz> v(new Deroz(path, std::move(fs), std::move(file), size));
  const int64_t slots = SlotCount(size);
  v->records_.resize(static_cast<size_t>(slots));
  SlotScan scan = scanSlots(*v->file_, v->records_);
  // Index in ascending order up to the first bad slot, so the failure that
  // wins is the one a slot-by-slot pass would meet first.
  for (int64_t s = 0; s < scan.first_bad; ++s) {
    const Record& r = v->records_[s];
    if (r.active) {
      // One hash maps to one slot, so a second active slot with the same hash is treated as damage
      // and not silently dropped.
      if (!v->index_.emplace(r.hash, s).second) return Fail(ErrIntegrity.With("duplicate shard"));
      v->used_ += r.length;
    } else {
      v->free_.push_back(s);
    }
  }
  if (scan.error) return Fail(*scan.error);
  v->recovered_ = scan.recovered;
  return v;
}

// The handle leaves file_ before the flush, so the vault counts as closed even if flushing fails.
// A second call returns Ok. If both steps fail, the flush error is the one reported.
Status Deroz::Close() {
  std::unique_lock lock(mu_);
  if (!file_) return Ok();
  std::unique_ptr<RandomFile> file = std::move(file_);
  Status flushed = file->Flush();
  Status closed = file->Close();
  return flushed ? closed : flushed;
}

// Takes the vault out of use: without file_, later operations report ErrClosed. After a failed
// write or flush the tables may no longer match the disk, and a new Open reads them afresh. The
// caller must hold mu_ exclusively, because readers use file_ under the shared lock.
Error Deroz::disableAfterIOError(Error cause) {
  file_.reset();
  return cause;
}

storage::Stats Deroz::Stats() const {
  std::shared_lock lock(mu_);
  storage::Stats s;
  s.Capacity = capacity_;
  // Usable and Occupied count whole slots, while Used sums real lengths. A shard of 1 byte adds 1
  // to Used and kMaxShard to Occupied.
  s.Usable = static_cast<int64_t>(records_.size()) * kMaxShard;
  s.Used = used_;
  s.Shards = static_cast<int64_t>(index_.size());
  s.Occupied = s.Shards * kMaxShard;
  s.RecoveredMetadata = recovered_;
  return s;
}

// Returns -1 both for a malformed hash and for one that is not stored.
int64_t SlotOf(const Deroz& v, std::string_view hash) {
  if (!ValidHash(hash)) return -1;
  std::shared_lock lock(v.mu_);
  auto it = v.index_.find(hashOf(hash));
  return it == v.index_.end() ? -1 : it->second;
}

// ---------------------------------------------------------------- shards

Result<std::string> Deroz::Put(ByteView data) { return put(data, {}); }

Result<std::string> Deroz::PutForLease(ByteView data, std::string_view lease) {
  if (!ValidHash(lease)) return Fail("invalid storage lease");
  return put(data, lease);
}

Result<std::string> Deroz::put(ByteView data, std::string_view lease) {
  if (data.empty() || data.size() > static_cast<size_t>(kMaxShard)) {
    return Fail("shard must contain 1 through 4 MiB bytes");
  }
  // Hashed before the lock is taken, so readers and writers are not held up by it.
  const Hash256 hash = crypto::Sha256(data);
  std::string name = encoding::HexEncode(hash);

  std::unique_lock lock(mu_);
  if (!file_) return Fail(ErrClosed);
  if (auto it = index_.find(hash); it != index_.end()) {
    const int64_t slot = it->second;
    // The stored payload is read back and checked before success is reported; otherwise the caller
    // might drop its own data while the copy on disk is damaged.
    EKV_CHECK(readShardLocked(slot));
    EKV_CHECK(addLease(lease, slot));
    return name;
  }
  if (free_.empty()) return Fail(ErrNoFreeSlots);
  const int64_t slot = free_.back();
  const Record& cur = records_[slot];
  // The next record needs generation + 1, so a slot at the maximum cannot take another change.
  if (cur.generation == kMaxGeneration) return Fail("vault metadata generation exhausted");

  // The payload must be on disk before the record that names it. A crash before the commit leaves
  // the slot's earlier, inactive record in force.
  Status st = writeFull(*file_, DataOffset(slot), data);
  if (st) st = file_->Flush();
  if (!st) return Fail(disableAfterIOError(st.error()));
  EKV_CHECK(adoptLocked(slot, hash, static_cast<uint32_t>(data.size()), lease));
  // The slot leaves the free stack only after the commit has succeeded.
  free_.pop_back();
  return name;
}

Status Deroz::adoptLocked(int64_t slot, const Hash256& hash, uint32_t length,
                          std::string_view lease) {
  const Record& cur = records_[slot];
  Record next;
  next.generation = cur.generation + 1;
  next.active = true;
  next.length = length;
  next.hash = hash;
  // Records alternate between the two places: generation 7 in copy 0 is followed by 8 in copy 1. A
  // torn write then hits the new copy, and generation 7 can still be chosen.
  next.copy = 1 - cur.copy;
  if (!lease.empty()) next.leases = {kLeaseOne, leaseKey(lease)};
  // The tables change after the commit, so a failed write leaves them as they were.
  EKV_CHECK(commitLocked(slot, next));
  records_[slot] = next;
  index_.emplace(hash, slot);
  used_ += next.length;
  return Ok();
}

// Writes the record into the place named by rec.copy and flushes it; this is the moment a change
// takes effect. The caller must hold mu_ exclusively, since a failure drops file_.
Status Deroz::commitLocked(int64_t slot, const Record& rec) {
  RecordBytes bytes = encodeRecord(rec);
  Status st = writeFull(*file_, SlotOffset(slot) + kRecordSize * rec.copy, bytes);
  if (st) st = file_->Flush();
  if (!st) return Fail(disableAfterIOError(st.error()));
  return Ok();
}

Result<Bytes> Deroz::readShardLocked(int64_t slot) const {
  Bytes out;
  EKV_CHECK(readShardLocked(slot, out));
  return out;
}

// Needs mu_ held, at least shared, and an open file_. The payload is checked against the record's
// hash on each read. After a failure out may hold unverified bytes, so it must not be used.
Status Deroz::readShardLocked(int64_t slot, Bytes& out) const {
  const Record& rec = records_[slot];
  out.resize(rec.length);
  EKV_CHECK(readFull(*file_, DataOffset(slot), out));
  if (crypto::Sha256(out) != rec.hash) return Fail(ErrIntegrity.With("shard payload"));
  return Ok();
}

Result<Bytes> Deroz::Get(std::string_view hash) const {
  Bytes out;
  EKV_CHECK(GetInto(hash, out));
  return out;
}

Status Deroz::GetInto(std::string_view hash, Bytes& out) const {
  if (!ValidHash(hash)) return Fail("invalid shard hash");
  std::shared_lock lock(mu_);
  if (!file_) return Fail(ErrClosed);
  auto it = index_.find(hashOf(hash));
  if (it == index_.end()) return Fail(ErrNotFound);
  return readShardLocked(it->second, out);
}

// Answers from the index alone and does not check the payload.
bool Deroz::Has(std::string_view hash) const {
  if (!ValidHash(hash)) return false;
  std::shared_lock lock(mu_);
  return file_ && index_.contains(hashOf(hash));
}

Status Deroz::Delete(std::string_view hash) {
  if (!ValidHash(hash)) return Fail("invalid shard hash");
  std::unique_lock lock(mu_);
  if (!file_) return Fail(ErrClosed);
  auto it = index_.find(hashOf(hash));
  if (it == index_.end()) return Fail(ErrNotFound);
  return deleteLocked(it->second);
}

// A delete is one more record, left inactive, in the other copy. The payload bytes stay in the
// file until the slot is used again.
Status Deroz::deleteLocked(int64_t slot) {
  const Record cur = records_[slot];
  if (cur.generation == kMaxGeneration) return Fail("vault metadata generation exhausted");
  Record next;
  next.generation = cur.generation + 1;
  next.copy = 1 - cur.copy;
  EKV_CHECK(commitLocked(slot, next));
  used_ -= cur.length;
  index_.erase(cur.hash);
  records_[slot] = next;
  free_.push_back(slot);
  return Ok();
}

// ---------------------------------------------------------------- streamed shards

Result<std::unique_ptr<PieceWriter>> Deroz::BeginPut(std::string_view hash, uint32_t size,
                                                     std::string_view lease) {
  if (!ValidHash(hash)) return Fail("invalid shard hash");
  if (size == 0 || size > static_cast<uint32_t>(kMaxShard)) {
    return Fail("shard must contain 1 through 4 MiB bytes");
  }
  if (!lease.empty() && !ValidHash(lease)) return Fail("invalid storage lease");
  std::unique_ptr<PieceWriter> w(new PieceWriter(*this, hashOf(hash), size, std::string(lease)));
  std::unique_lock lock(mu_);
  if (!file_) {
    // A vault that cannot take the shard now does not fail here; the error is kept for Commit. If
    // another writer stores the same shard meanwhile, Commit can still succeed, except on a closed
    // vault.
    w->failed_ = ErrClosed();
  } else if (index_.contains(w->claim_)) {
    // Stored already: only hashed, then given the lease.
  } else if (free_.empty()) {
    w->failed_ = ErrNoFreeSlots();
  } else if (records_[free_.back()].generation == kMaxGeneration) {
    w->failed_ = Error("vault metadata generation exhausted");
  } else {
    w->slot_ = free_.back();
    free_.pop_back();
    // The ticket tells this reservation from a later one of the same slot. If a shrink drops slot
    // 9 held under ticket 3, and a growth brings it back for a writer with ticket 4, the first
    // writer no longer matches.
    w->ticket_ = ++next_ticket_;
    writing_[w->slot_] = w->ticket_;
  }
  return w;
}

bool Deroz::holdsLocked(const PieceWriter& w) const {
  auto it = writing_.find(w.slot_);
  return it != writing_.end() && it->second == w.ticket_;
}

// Takes mu_ itself, so the caller must not hold it. A slot that a resize took away is not pushed,
// since it may be gone or belong to another writer.
void Deroz::releaseSlot(PieceWriter& w) {
  std::unique_lock lock(mu_);
  if (holdsLocked(w)) {
    writing_.erase(w.slot_);
    free_.push_back(w.slot_);
  }
  w.slot_ = -1;
}

PieceWriter::PieceWriter(Deroz& vault, const Hash256& claim, uint32_t size, std::string lease)
    : vault_(vault), claim_(claim), size_(size), lease_(std::move(lease)) {}

// An abandoned writer gives its slot back here. It holds a reference to the vault, so the vault
// must outlive it.
PieceWriter::~PieceWriter() {
  if (slot_ >= 0) vault_.releaseSlot(*this);
}

Status PieceWriter::Append(ByteView part) {
  if (done_) return Fail("shard writer already committed");
  // This check keeps written_ at or below size_, so the subtraction cannot wrap. With size 10 and
  // 8 written, a part of 3 is refused before it is hashed, and the writer can go on.
  if (part.size() > size_ - written_) return Fail("shard is longer than declared");
  hash_.Update(part);
  if (slot_ >= 0 && !failed_) {
    bool io_error = false;
    {
      // The shared lock is enough: the slot is not in index_, so no reader looks at it, and other
      // writers hold other slots. It also keeps file_ from being dropped during the write.
      std::shared_lock lock(vault_.mu_);
      if (!vault_.file_) {
        failed_ = ErrClosed();
      } else if (!vault_.holdsLocked(*this)) {
        failed_ = Error("vault resized while the shard arrived");
      } else if (Status st = writeFull(*vault_.file_, DataOffset(slot_) + written_, part); !st) {
        failed_ = st.error();
        io_error = true;
      }
    }
    // Dropping file_ needs the exclusive lock, and a shared lock cannot be upgraded, so it is
    // released first. The vault may be closed in that gap, hence the second look at file_.
    if (io_error) {
      // As with Put: a vault whose writes fail takes no more.
      std::unique_lock lock(vault_.mu_);
      if (vault_.file_) (void)vault_.disableAfterIOError(*failed_);
    }
  }
  // Counts and hashes go on even when nothing is being stored, and the result is still Ok; Commit
  // reports the kept failure.
  written_ += static_cast<uint32_t>(part.size());
  return Ok();
}

Result<std::string> PieceWriter::Commit() {
  if (done_) return Fail("shard writer already committed");
  // Set before any check, so a failed Commit cannot be repeated either.
  done_ = true;
  const Hash256 got = hash_.Final();
  if (written_ != size_ || got != claim_) {
    if (slot_ >= 0) vault_.releaseSlot(*this);
    if (written_ != size_) return Fail("shard is shorter than declared");
    return Fail(ErrHashMismatch);
  }
  Deroz& v = vault_;
  if (slot_ >= 0 && !failed_) {
    // The data flush leaves the vault to its readers and other writers.
    std::optional<Error> flush_error;
    {
      std::shared_lock lock(v.mu_);
      // A missing file or a lost reservation is passed over here, because both are looked at again
      // under the exclusive lock.
      if (v.file_ && v.holdsLocked(*this)) {
        if (Status st = v.file_->Flush(); !st) flush_error = st.error();
      }
    }
    if (flush_error) {
      std::unique_lock lock(v.mu_);
      if (v.file_) (void)v.disableAfterIOError(*flush_error);
      return Fail(*flush_error);
    }
  }
  std::unique_lock lock(v.mu_);
  int64_t slot = -1;
  if (v.holdsLocked(*this)) {
    // The reservation ends here and the local slot takes its place. Unless the vault is closed,
    // each path below must either adopt it or push it back on free_, or it would be lost until the
    // next rebuild.
    v.writing_.erase(slot_);
    slot = slot_;
  }
  // Tells a slot taken away by a resize from one that was never reserved.
  const bool lost = slot_ >= 0 && slot < 0;
  slot_ = -1;
  if (!v.file_) return Fail(ErrClosed);
  std::string name = encoding::HexEncode(claim_);
  // Looked up before failed_ is considered, so a writer that found no free slot still succeeds if
  // the shard is there by now.
  if (auto it = v.index_.find(claim_); it != v.index_.end()) {
    // Stored before us or meanwhile: this copy, if any, was not needed.
    if (slot >= 0) v.free_.push_back(slot);
    EKV_CHECK(v.readShardLocked(it->second));
    EKV_CHECK(v.addLease(lease_, it->second));
    return name;
  }
  if (failed_ || slot < 0) {
    if (slot >= 0) v.free_.push_back(slot);
    if (failed_) return Fail(*failed_);
    if (lost) return Fail("vault resized while the shard arrived");
    // Taken as stored already, then deleted before it was whole: nothing of
    // it is on disk, so the caller sends it again.
    return Fail(ErrNotFound.With("deleted while it arrived"));
  }
  // The payload was flushed above, so only the record remains to be written. The generation limit
  // was checked in BeginPut, and a reserved slot's record does not change while it is held.
  if (Status st = v.adoptLocked(slot, claim_, size_, lease_); !st) {
    v.free_.push_back(slot);
    return Fail(st.error());
  }
  return name;
}

// ---------------------------------------------------------------- leases

Result<std::vector<std::string>> Deroz::leaseIDs(int64_t slot, const Record& rec) const {
  switch (rec.leases.kind) {
    case kLeaseOne:
      // A single lease sits in the record itself and needs no side file.
      return std::vector<std::string>{encoding::HexEncode(rec.leases.key)};
    case kLeaseSet: {
      Result<Bytes> content =
          localfs::Read(LeaseSetFile(path_, slot, rec.copy), kLeaseSetLimit, *fs_);
      if (!content) return Fail(ErrIntegrity.With("invalid vault lease set"));
      return parseLeaseSet(*content, rec.leases.key);
    }
    default:
      // A shard without lease records yields an error and not an empty list, so ReleaseLease
      // cannot take it for one whose last lease has gone.
      return Fail(ErrUnattributed);
  }
}

// Expects at least one id, and rec must be the slot's current record. The set goes to the file of
// the other copy, the one setLeaseRefs commits next, so a crash between the two steps leaves the
// current record and its set intact.
Result<LeaseReferences> Deroz::writeLeaseIDs(const std::vector<std::string>& ids, int64_t slot,
                                             const Record& rec) {
  if (ids.size() == 1) return LeaseReferences{kLeaseOne, leaseKey(ids[0])};
  if (ids.size() > kMaxLeases) return Fail("replica lease reference limit reached");
  std::string content = encodeLeaseSet(ids);
  LeaseReferences refs{kLeaseSet, crypto::Sha256(base::AsBytes(content))};
  EKV_CHECK(
      localfs::AtomicWrite(LeaseSetFile(path_, slot, 1 - rec.copy), base::AsBytes(content), *fs_));
  return refs;
}

// Commits a copy of the record with new references and the next generation. The payload is neither
// read nor rewritten.
Status Deroz::setLeaseRefs(int64_t slot, const LeaseReferences& refs) {
  const Record& cur = records_[slot];
  if (cur.generation == kMaxGeneration) return Fail("vault metadata generation exhausted");
  Record next = cur;
  next.generation = cur.generation + 1;
  next.copy = 1 - cur.copy;
  next.leases = refs;
  EKV_CHECK(commitLocked(slot, next));
  records_[slot] = next;
  return Ok();
}

Status Deroz::addLease(std::string_view lease, int64_t slot) {
  const Record rec = records_[slot];
  // A shard that is already unattributed stays so; naming one lease now would let the release of
  // that lease delete it.
  if (rec.leases.kind == kLeaseNone) return Ok();
  // A store without a lease turns a leased shard into an unattributed one, so releasing the
  // earlier leases no longer deletes it.
  if (lease.empty()) return setLeaseRefs(slot, LeaseReferences{});
  std::vector<std::string> ids = EKV_TRY(leaseIDs(slot, rec));
  // The list is kept sorted, which the binary searches in HasLease and LeasePieces rely on. A
  // lease already present causes no write.
  auto at = std::lower_bound(ids.begin(), ids.end(), lease);
  if (at != ids.end() && *at == lease) return Ok();
  ids.insert(at, std::string(lease));
  LeaseReferences refs = EKV_TRY(writeLeaseIDs(ids, slot, rec));
  return setLeaseRefs(slot, refs);
}

Status Deroz::ReleaseLease(std::string_view hash, std::string_view lease) {
  if (!ValidHash(hash) || !ValidHash(lease)) return Fail("invalid storage hash or lease");
  std::unique_lock lock(mu_);
  if (!file_) return Fail(ErrClosed);
  auto it = index_.find(hashOf(hash));
  // A missing shard, like a missing lease below, counts as released, so repeating a release does
  // no harm.
  if (it == index_.end()) return Ok();
  const int64_t slot = it->second;
  const Record rec = records_[slot];
  std::vector<std::string> ids = EKV_TRY(leaseIDs(slot, rec));
  auto at = std::lower_bound(ids.begin(), ids.end(), lease);
  if (at == ids.end() || *at != lease) return Ok();
  // The last release deletes the shard. With leases A and B, releasing A leaves B stored in the
  // record alone, and releasing B then frees the slot.
  if (ids.size() == 1) return deleteLocked(slot);
  ids.erase(at);
  LeaseReferences refs = EKV_TRY(writeLeaseIDs(ids, slot, rec));
  return setLeaseRefs(slot, refs);
}

// A lease set that cannot be read gives false, the same answer as a lease that is not there.
bool Deroz::HasLease(std::string_view hash, std::string_view lease) const {
  if (!ValidHash(hash) || !ValidHash(lease)) return false;
  std::shared_lock lock(mu_);
  if (!file_) return false;
  auto it = index_.find(hashOf(hash));
  if (it == index_.end()) return false;
  Result<std::vector<std::string>> ids = leaseIDs(it->second, records_[it->second]);
  return ids && std::binary_search(ids->begin(), ids->end(), lease);
}

std::vector<std::string> Deroz::LeasePieces(std::string_view lease, int64_t max) const {
  std::vector<std::string> out;
  if (!ValidHash(lease) || max <= 0) return out;
  const Hash256 key = leaseKey(lease);
  std::shared_lock lock(mu_);
  if (!file_) return out;
  for (const auto& [hash, slot] : index_) {
    const Record& rec = records_[slot];
    // Comparing keys settles single leases cheaply; a set costs a file read for each shard.
    if (rec.leases.kind == kLeaseOne && rec.leases.key != key) continue;
    Result<std::vector<std::string>> ids = leaseIDs(slot, rec);
    // Shards that are unattributed or whose set cannot be read are skipped, so the list may be
    // incomplete without saying so.
    if (!ids || !std::binary_search(ids->begin(), ids->end(), lease)) continue;
    out.push_back(encoding::HexEncode(hash));
    if (static_cast<int64_t>(out.size()) >= max) break;
  }
  return out;
}

// ---------------------------------------------------------------- resize

Status Deroz::Resize(const base::CancelToken& ctx, int64_t capacity) {
  // Held for the whole resize, so reads and stores wait, even through a long zero fill.
  std::unique_lock lock(mu_);
  if (!file_) return Fail(ErrClosed);
  EKV_CHECK(ctx.Check());
  if (capacity < kMinCapacity || capacity > kMaxCapacity) return Fail("invalid storage allocation");
  if (capacity == capacity_) return Ok();
  const int64_t old_capacity = capacity_;
  const bool growing = capacity > old_capacity;
  if (growing) {
    int64_t limit = EKV_TRY(AllocationLimit(dir(), old_capacity, *fs_));
    if (limit < capacity)
      return Fail("allocation exceeds the volume limit or available disk space");
  }
  const int64_t old_slots = static_cast<int64_t>(records_.size());
  const int64_t n = SlotCount(capacity);
  if (n < static_cast<int64_t>(index_.size())) {
    return Fail(base::Sprintf("network data already occupies %zu slots; reduce only unused space",
                              index_.size()));
  }
  ResizePlan plan{old_capacity, capacity, {}};
  // Active slots past the new end go to the lowest places that are neither active nor reserved.
  // Going from 10 slots to 6 with 0, 2 and 8 active, target passes 0 and stops at 1, giving the
  // move 8 to 1. It never goes back, so no place is given out twice.
  int64_t target = 0;
  for (int64_t s = n; s < old_slots; ++s) {
    if (!records_[s].active) continue;
    while (target < n && (records_[target].active || writing_.contains(target))) ++target;
    if (target >= n) {
      // The count check above showed enough room, so a lack of places comes from reservations.
      // With none open, the tables contradict each other.
      if (!writing_.empty()) return Fail("shards are arriving into the space kept; try again");
      return Fail(ErrIntegrity());
    }
    plan.relocations.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(target)});
    ++target;
  }
  // Once the plan is written every open replays it, so a damaged shard met
  // by a move would stop the whole vault from opening: check the moves first.
  if (!plan.relocations.empty()) {
    Bytes slot(kSlotStride);
    for (const Relocation& r : plan.relocations) {
      EKV_CHECK(readMovedSlot(*file_, *fs_, path_, r.from, slot));
    }
  }
  const std::string plan_path = PlanFile(path_);
  // The plan must be stored before the vault file changes. From here on an interrupted resize is
  // finished or undone by RecoverResize.
  EKV_CHECK(localfs::AtomicWrite(plan_path, plan.marshal(), *fs_));

  if (!growing) {
    // Not cancellable once the plan exists. On failure the plan stays, and the next Open continues
    // from it.
    if (Status st = Shrink(plan, *file_, *fs_, path_); !st)
      return Fail(disableAfterIOError(st.error()));
  } else {
    if (Status st = zeroFill(ctx, *file_, old_capacity, capacity); !st) {
      // Also reached on cancellation. The header still shows the old capacity, so recovery cuts
      // the file back and removes the plan, and the vault stays in use. If that fails too, it is
      // disabled.
      Status back = RecoverResize(*file_, *fs_, path_);
      if (back) return st;
      return Fail(disableAfterIOError(Error::Join(st.error(), back.error())));
    }
    Status st = Ok();
    if (old_slots < n) {
      // The first new slot may begin in the old tail, where an earlier shrink
      // can have left a record. Its zeroed metadata must be on disk before the
      // new header makes recovery keep the growth.
      st = writeFull(*file_, SlotOffset(old_slots), ByteView(kZeros, kMetaSize));
      if (st) st = file_->Flush();
    }
    // This header commits the growth: before it recovery returns to the old size, after it
    // recovery keeps the new one.
    if (st) st = writeHeader(*file_, capacity);
    if (!st) return Fail(disableAfterIOError(st.error()));
  }
  // The tables in memory change only once the plan is gone. If it cannot be removed, the vault is
  // disabled and the next Open settles the resize.
  if (Status st = fs_->Remove(plan_path); !st) return Fail(disableAfterIOError(st.error()));

  for (const Relocation& r : plan.relocations) {
    // The record is taken over unchanged, generation and copy included, because Shrink moved the
    // metadata byte for byte. used_ stays the same, as nothing is added or removed.
    records_[r.to] = records_[r.from];
    index_[records_[r.to].hash] = r.to;
  }
  records_.resize(static_cast<size_t>(n));
  capacity_ = capacity;
  // A shard still arriving in a slot that is gone fails at its next step.
  std::erase_if(writing_, [n](const auto& w) { return w.first >= n; });
  rebuildFreeLowestFirst();
  return Ok();
}

// Leaves out reserved slots, which would otherwise be handed to a second writer. With 4 slots, 1
// active and 3 reserved, free_ becomes 2, 0 and the next store takes 0.
void Deroz::rebuildFreeLowestFirst() {
  free_.clear();
  for (int64_t s = static_cast<int64_t>(records_.size()) - 1; s >= 0; --s) {
    if (!records_[s].active && !writing_.contains(s)) free_.push_back(s);
  }
}

// Can be run again after a crash at any step, with the file length showing how far it got. At the
// old length the sources still exist and all moves are repeated; at the new length the moves are
// done and only the header and the cleanup remain.
Status Shrink(const ResizePlan& plan, RandomFile& file, FileSystem& fs, const std::string& path) {
  FileInfo info = EKV_TRY(file.Stat());
  if (info.size != plan.old_capacity && info.size != plan.new_capacity) return Fail(ErrIntegrity());
  if (info.size == plan.old_capacity) {
    Bytes slot(kSlotStride);
    for (const Relocation& r : plan.relocations) {
      MovedSets sets = EKV_TRY(readMovedSlot(file, fs, path, r.from, slot));
      for (int c = 0; c < 2; ++c) {
        if (sets[c]) {
          EKV_CHECK(localfs::AtomicWrite(LeaseSetFile(path, r.to, c), *sets[c], fs));
        }
      }
      EKV_CHECK(writeFull(file, SlotOffset(r.to), slot));
    }
    // The moved slots must be on disk before Truncate cuts away their sources.
    EKV_CHECK(file.Flush());
    EKV_CHECK(file.Truncate(plan.new_capacity));
  }
  EKV_CHECK(writeHeader(file, plan.new_capacity));
  // The source sets are removed last, because a replay at the old length reads them again.
  for (const Relocation& r : plan.relocations) {
    for (int c = 0; c < 2; ++c) EKV_CHECK(removeIfPresent(fs, LeaseSetFile(path, r.from, c)));
  }
  return Ok();
}

Status RecoverResize(RandomFile& file, FileSystem& fs, const std::string& path) {
  const std::string plan_path = PlanFile(path);
  Result<Bytes> raw = localfs::Read(plan_path, kPlanLimit, fs);
  if (!raw) {
    // No plan means that no resize was under way.
    if (raw.error().IsNotExist()) return Ok();
    return Fail(raw.error());
  }
  ResizePlan plan = EKV_TRY(parseResize(*raw));
  if (!plan.growth()) {
    EKV_CHECK(Shrink(plan, file, fs, path));
  } else {
    FileInfo info = EKV_TRY(file.Stat());
    // The zero fill extends the file from the old capacity to the new one, so a length outside
    // that range does not belong to this plan.
    if (info.size < plan.old_capacity || info.size > plan.new_capacity) return Fail(ErrIntegrity());
    HeaderBytes header;
    EKV_CHECK(readFull(file, 0, header));
    // Growth is kept only if both length and header are the new ones. A crash during the fill
    // leaves the old header even at full length, so the file is cut back.
    if (info.size != plan.new_capacity || header != capacityHeader(plan.new_capacity)) {
      EKV_CHECK(file.Truncate(plan.old_capacity));
      // Rewritten in full, because a crash during the header write may have left it damaged.
      EKV_CHECK(writeFull(file, 0, capacityHeader(plan.old_capacity)));
    }
    EKV_CHECK(file.Flush());
  }
  // Removed last, after the file is flushed, so a crash before this point just repeats the
  // recovery.
  return fs.Remove(plan_path);
}

// ---------------------------------------------------------------- readiness

uint64_t Deroz::reservedLocked() const {
  if (!file_) return 0;
  Result<FileInfo> info = file_->Stat();
  if (!info || !info->regular || info->size != capacity_) return 0;
  // The vault's own size is passed as current, so low free space does not matter here. The limit
  // drops below capacity_ only when half the volume or kVolumeCap does.
  Result<int64_t> limit = AllocationLimit(dir(), capacity_, *fs_);
  if (!limit || *limit < capacity_) return 0;
  return static_cast<uint64_t>(capacity_);
}

uint64_t Deroz::ReservedBytes() const {
  std::shared_lock lock(mu_);
  return reservedLocked();
}

Readiness Deroz::SampleReservation(const Hash256& challenge) const {
  // Called before the lock below because it takes mu_ itself, and one thread must not lock a
  // shared mutex twice. A resize or close can slip in between, so file_ and the capacity are
  // checked again.
  const uint64_t reserved = ReservedBytes();
  if (reserved < static_cast<uint64_t>(kMinCapacity)) return {};
  std::shared_lock lock(mu_);
  if (!file_ || reserved != static_cast<uint64_t>(capacity_)) return {};
  Result<FileInfo> info = file_->Stat();
  if (!info || !AllocatedFile(*info, capacity_)) return {};
  // The path must still lead to the open file; one that was replaced or moved away gives an empty
  // result.
  Result<FileInfo> at_path = fs_->Lstat(path_);
  if (!at_path || !at_path->SameFile(*info)) return {};

  std::array<std::array<uint8_t, kPageSize>, 4> pages;
  std::array<ByteView, 4> views;
  // The places to read follow from the challenge and the reserved size. Each of the four pages
  // must be read in full, or the result is empty.
  std::array<int64_t, 4> offsets = readinessOffsets(reserved, challenge);
  for (size_t k = 0; k < 4; ++k) {
    if (!readFull(*file_, offsets[k], pages[k])) return {};
    views[k] = pages[k];
  }
  return Readiness{reserved, readinessDigest(challenge, views)};
}

}  // namespace ekv::storage
