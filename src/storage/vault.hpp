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
  Result<Bytes> Get(std::string_view hash) const;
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

  Deroz(std::string path, std::shared_ptr<FileSystem> fs, std::unique_ptr<RandomFile> file,
        int64_t capacity);

  Result<std::string> put(ByteView data, std::string_view lease);
  Result<Bytes> readShardLocked(int64_t slot) const;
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
  int64_t used_ = 0;
  int64_t recovered_ = 0;
};

}  // namespace ekv::storage
