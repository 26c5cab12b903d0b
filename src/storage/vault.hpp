// Deroz: the host's shard vault, one preallocated and locked file of fixed
// slots, each holding at most one shard with two alternating metadata copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "localfs/fs.hpp"
#include "platform/base/cancel.hpp"
#include "storage/format.hpp"

namespace ekv::storage {

using localfs::FileInfo;
using localfs::FileSystem;
using localfs::OsFileSystem;
using localfs::RandomFile;
using localfs::VolumeSpace;

inline const base::Sentinel ErrClosed{"vault is closed"};
inline const base::Sentinel ErrNoFreeSlots{"vault has no free shard slots"};
inline const base::Sentinel ErrNotFound{"shard not found"};
inline const base::Sentinel ErrUnattributed{"stored replica has no verifiable lease attribution"};
inline const base::Sentinel ErrHashMismatch{"shard does not match its hash"};
using base::ErrShortWrite;

struct Stats {
  int64_t Capacity = 0;
  int64_t Usable = 0;
  int64_t Used = 0;
  int64_t Shards = 0;
  int64_t Occupied = 0;
  int64_t RecoveredMetadata = 0;
  // The smallest capacity that still has a slot for every stored shard.
  int64_t MinimumCapacity() const { return Shards * kSlotStride + kHeaderSize; }

  // Member names as the state record's JSON spells them.
  template <class V>
  void Fields(V& v) {
    v("capacity", Capacity);
    v("usable", Usable);
    v("used", Used);
    v("shards", Shards);
    v("occupied", Occupied);
    v("recoveredMetadata", RecoveredMetadata);
  }
};

// The answer to a readiness challenge; no digest means "not ready".
struct Readiness {
  uint64_t reserved = 0;
  std::optional<Hash256> digest;
};

// Largest capacity the vault in dir may have: what it holds plus what is free,
// at most half the volume and at most 16 TB.
Result<int64_t> AllocationLimit(const std::string& dir, int64_t current,
                                FileSystem& fs = *OsFileSystem());
Result<uint64_t> AvailableDiskBytes(const std::string& path, FileSystem& fs = *OsFileSystem());

class Deroz;

// One shard stored while it arrives: parts in order, each written to a free
// slot and hashed by the vault itself, so the name a caller claims is checked,
// never taken on trust. A write that cannot happen (no free slot, a closed or
// failed vault) still hashes what it is given, so that Commit can tell a piece
// that does not match its name from a vault that could not take it. The vault
// must outlive its writers; one dropped before Commit gives its slot back.
class PieceWriter {
 public:
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  ~PieceWriter();

  // Fails only when the parts would exceed the declared size.
  Status Append(ByteView part);
  // The name once the shard is durable (or was stored already and holds the
  // lease); ErrHashMismatch before any other failure when the bytes are not
  // the claimed shard.
  Result<std::string> Commit();

 private:
  friend class Deroz;
  PieceWriter(Deroz& vault, const Hash256& claim, uint32_t size, std::string lease);

  Deroz& vault_;
  const Hash256 claim_;
  const uint32_t size_;
  const std::string lease_;
  int64_t slot_ = -1;    // the free slot taken, or -1
  uint64_t ticket_ = 0;  // whose the slot is, while the vault keeps it for us
  uint32_t written_ = 0;
  crypto::Sha256Stream hash_;
  std::optional<base::Error> failed_;
  bool done_ = false;
};

class Deroz {
 public:
  static Result<std::unique_ptr<Deroz>> CreateContext(
      const base::CancelToken& ctx, const std::string& path, int64_t capacity,
      std::shared_ptr<FileSystem> fs = OsFileSystem());
  static Result<std::unique_ptr<Deroz>> Create(const std::string& path, int64_t capacity,
                                               std::shared_ptr<FileSystem> fs = OsFileSystem());
  static Result<std::unique_ptr<Deroz>> Open(const std::string& path,
                                             std::shared_ptr<FileSystem> fs = OsFileSystem());

  Deroz(const Deroz&) = delete;
  Deroz& operator=(const Deroz&) = delete;
  ~Deroz();

  Result<std::string> Put(ByteView data);
  Result<std::string> PutForLease(ByteView data, std::string_view lease);
  // A streamed Put or PutForLease (empty lease) of `size` bytes named `hash`.
  Result<std::unique_ptr<PieceWriter>> BeginPut(std::string_view hash, uint32_t size,
                                                std::string_view lease = {});
  Result<Bytes> Get(std::string_view hash) const;
  // Get into a buffer the caller keeps, so that one buffer's pages serve piece
  // after piece; what it holds after a failure is unspecified. One already as
  // long as the piece is only shortened to it, never zero-filled first.
  Status GetInto(std::string_view hash, Bytes& out) const;
  bool Has(std::string_view hash) const;
  Status Delete(std::string_view hash);
  storage::Stats Stats() const;
  Status Close();

  Status ReleaseLease(std::string_view hash, std::string_view lease);
  bool HasLease(std::string_view hash, std::string_view lease) const;
  std::vector<std::string> LeasePieces(std::string_view lease, int64_t max) const;

  Status Resize(const base::CancelToken& ctx, int64_t capacity);
  uint64_t ReservedBytes() const;
  Readiness SampleReservation(const Hash256& challenge) const;

 private:
  struct HashKey {
    size_t operator()(const Hash256& h) const {
      size_t v;
      static_assert(sizeof(v) <= sizeof(Hash256));
      __builtin_memcpy(&v, h.data(), sizeof(v));
      return v;
    }
  };

  friend int64_t SlotOf(const Deroz& vault, std::string_view hash);
  friend class PieceWriter;

  Deroz(std::string path, std::shared_ptr<FileSystem> fs, std::unique_ptr<RandomFile> file,
        int64_t capacity);

  Result<std::string> put(ByteView data, std::string_view lease);
  Result<Bytes> readShardLocked(int64_t slot) const;
  Status readShardLocked(int64_t slot, Bytes& out) const;
  // A new shard whose bytes are durable in its free slot becomes current.
  Status adoptLocked(int64_t slot, const Hash256& hash, uint32_t length, std::string_view lease);
  bool holdsLocked(const PieceWriter& w) const;
  void releaseSlot(PieceWriter& w);
  Status commitLocked(int64_t slot, const Record& rec);
  Status deleteLocked(int64_t slot);
  Result<std::vector<std::string>> leaseIDs(int64_t slot, const Record& rec) const;
  Result<LeaseReferences> writeLeaseIDs(const std::vector<std::string>& ids, int64_t slot,
                                        const Record& rec);
  Status setLeaseRefs(int64_t slot, const LeaseReferences& refs);
  Status addLease(std::string_view lease, int64_t slot);
  base::Error disableAfterIOError(base::Error cause);
  uint64_t reservedLocked() const;
  std::string dir() const;
  void rebuildFreeLowestFirst();

  const std::string path_;
  const std::shared_ptr<FileSystem> fs_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<RandomFile> file_;
  int64_t capacity_ = 0;
  std::vector<Record> records_;
  std::unordered_map<Hash256, int64_t, HashKey> index_;
  std::vector<int64_t> free_;  // back() is the top of the stack
  // Free slots a PieceWriter is filling, by ticket; neither free nor stored.
  std::unordered_map<int64_t, uint64_t> writing_;
  uint64_t next_ticket_ = 0;
  int64_t used_ = 0;
  int64_t recovered_ = 0;
};

}  // namespace ekv::storage
