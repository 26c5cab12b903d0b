// Byte layout of the vault file, its slot records, lease-set side files, the
// resize plan and the readiness digest. Pure codecs: no file access here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::storage {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;
using crypto::Hash256;

inline constexpr int64_t kHeaderSize = 4096;
inline constexpr int64_t kMetaSize = 256;
inline constexpr int64_t kRecordSize = 128;
inline constexpr int64_t kMaxShard = 4194304;
inline constexpr int64_t kSlotStride = kMetaSize + kMaxShard;       // 4,194,560
inline constexpr int64_t kMinCapacity = kHeaderSize + kSlotStride;  // 4,198,656
inline constexpr int64_t kMaxCapacity = 16000000000000;
inline constexpr int64_t kVolumeCap = 16000000000000;
inline constexpr int64_t kZeroChunk = 1048576;
inline constexpr int64_t kLeaseSetLimit = 532480;
inline constexpr size_t kMaxLeases = 8192;
inline constexpr int64_t kPlanLimit = 30515768;
inline constexpr int64_t kPageSize = 4096;
inline constexpr uint64_t kMaxGeneration = UINT64_MAX;

inline const base::Sentinel ErrIntegrity{"vault integrity check failed"};

inline constexpr int64_t SlotCount(int64_t capacity) {
  return capacity < kHeaderSize ? 0 : (capacity - kHeaderSize) / kSlotStride;
}
inline constexpr int64_t SlotOffset(int64_t slot) { return kHeaderSize + slot * kSlotStride; }
inline constexpr int64_t DataOffset(int64_t slot) { return SlotOffset(slot) + kMetaSize; }

// True for 64 characters of 0-9 and a-f; upper case is refused, never folded.
bool ValidHash(std::string_view text);

// ---- Header ----
using HeaderBytes = std::array<uint8_t, kHeaderSize>;
HeaderBytes capacityHeader(int64_t capacity);
bool validHeader(ByteView header, int64_t file_size);

// ---- Slot records ----
enum LeaseKind : uint8_t { kLeaseNone = 0, kLeaseOne = 1, kLeaseSet = 2 };

struct LeaseReferences {
  uint8_t kind = kLeaseNone;
  Hash256 key{};
  friend bool operator==(const LeaseReferences&, const LeaseReferences&) = default;
};

struct Record {
  uint64_t generation = 0;
  bool active = false;
  uint32_t length = 0;
  Hash256 hash{};
  int copy = 0;
  LeaseReferences leases;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Entry {
  int64_t slot = 0;
  Record rec;
};

struct Relocation {
  uint32_t from = 0;
  uint32_t to = 0;
  friend bool operator==(const Relocation&, const Relocation&) = default;
};

using RecordBytes = std::array<uint8_t, kRecordSize>;
RecordBytes encodeRecord(const Record& r);
// nullopt for an invalid copy; an all-zero copy reads as free, generation 0.
std::optional<Record> decodeRecord(ByteView bytes, int copy);

struct ChosenRecord {
  Record current;
  bool recovered = false;  // one copy was invalid beside a valid one
};
enum class ChoiceRule { kOpen, kRelocate };
// Picks the current record from a slot's 256 metadata bytes. kRelocate skips
// the equal-generation test (copy 0 wins a tie).
Result<ChosenRecord> chooseRecord(ByteView meta, ChoiceRule rule = ChoiceRule::kOpen);

// ---- Lease sets ----
std::string encodeLeaseSet(const std::vector<std::string>& ids);
// Checks content against key, then the entries and their count.
Result<std::vector<std::string>> parseLeaseSet(ByteView content, const Hash256& key);
// The 32 bytes that a valid lease ID's hex encodes.
Hash256 leaseKey(std::string_view id);

// ---- Resize plan ----
struct ResizePlan {
  int64_t old_capacity = 0;
  int64_t new_capacity = 0;
  std::vector<Relocation> relocations;
  Bytes marshal() const;
  bool growth() const { return new_capacity > old_capacity; }
};
Result<ResizePlan> parseResize(ByteView bytes);

// ---- Readiness ----
// Byte offsets of the four sampled pages for reserved bytes and a challenge.
std::array<int64_t, 4> readinessOffsets(uint64_t reserved, const Hash256& challenge);
Hash256 readinessDigest(const Hash256& challenge, const std::array<ByteView, 4>& pages);

}  // namespace ekv::storage
