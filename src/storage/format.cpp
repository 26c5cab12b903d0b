/*
 * Converts vault metadata between structs and bytes, with integers in big-endian order and SHA-256
 * guarding each stored structure. The encoders write what they are given without range checks; the
 * decoders check size, magic, hash and field rules, and report damage instead of a partial result.
 * Each slot has two record copies, and the chooser decodes both to find the current one. The
 * readiness functions stand apart: one picks pages from a challenge, the other hashes the
 * challenge with those pages.
 */
#include "storage/format.hpp"

#include <algorithm>
#include <cstring>

#include "platform/encoding/encoding.hpp"

namespace ekv::storage {
namespace {

constexpr char kHeaderMagic[] = "EKVVLT02";
constexpr char kRecordMagic[] = "EKVSLT02";
constexpr char kPlanMagic[] = "EKVSIZ01";
constexpr char kReadinessTag[] = "EKV/vault/readiness/v1";
constexpr uint32_t kFormatVersion = 2;

// Fills from the last byte backwards, so the result does not depend on the host: 0x01020304 is
// stored as 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
bool allZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

bool ValidHash(std::string_view text) { return encoding::IsLowerHex(text, 64); }

// Text that does not decode yields a zeroed key and no error, so check the ID with ValidHash
// first.
Hash256 leaseKey(std::string_view id) {
  Hash256 key{};
  if (!encoding::HexDecodeInto(id, key)) key.fill(0);
  return key;
}

// Magic is at 0, version at 8, capacity at 16 and slot stride at 24. The rest stays zero up to the
// hash in the last 32 bytes, which covers those zeros too.
HeaderBytes capacityHeader(int64_t capacity) {
  HeaderBytes h{};
  std::memcpy(h.data(), kHeaderMagic, 8);
  put32(h.data() + 8, kFormatVersion);
  put64(h.data() + 16, static_cast<uint64_t>(capacity));
  put64(h.data() + 24, static_cast<uint64_t>(kSlotStride));
  Hash256 sum = crypto::Sha256(ByteView(h.data(), kHeaderSize - 32));
  std::memcpy(h.data() + kHeaderSize - 32, sum.data(), 32);
  return h;
}

bool validHeader(ByteView h, int64_t file_size) {
  if (h.size() != static_cast<size_t>(kHeaderSize)) return false;
  if (std::memcmp(h.data(), kHeaderMagic, 8) != 0) return false;
  if (get32(h.data() + 8) != kFormatVersion) return false;
  if (get64(h.data() + 24) != static_cast<uint64_t>(kSlotStride)) return false;
  // Ties the header to the real file length, so a file cut short or extended fails even when its
  // header is intact.
  if (get64(h.data() + 16) != static_cast<uint64_t>(file_size)) return false;
  Hash256 sum = crypto::Sha256(h.first(kHeaderSize - 32));
  return std::memcmp(sum.data(), h.data() + kHeaderSize - 32, 32) == 0;
}

// Generation is at 8, state at 16, length at 20, shard hash at 24, lease kind at 56 and lease key
// at 57; the hash at 96 covers everything before it. The copy number is not stored, since position
// in the slot gives it.
RecordBytes encodeRecord(const Record& r) {
  RecordBytes b{};
  std::memcpy(b.data(), kRecordMagic, 8);
  put64(b.data() + 8, r.generation);
  b[16] = r.active ? 1 : 2;
  put32(b.data() + 20, r.length);
  std::memcpy(b.data() + 24, r.hash.data(), 32);
  b[56] = r.leases.kind;
  std::memcpy(b.data() + 57, r.leases.key.data(), 32);
  Hash256 sum = crypto::Sha256(ByteView(b.data(), 96));
  std::memcpy(b.data() + 96, sum.data(), 32);
  return b;
}

std::optional<Record> decodeRecord(ByteView b, int copy) {
  if (b.size() != static_cast<size_t>(kRecordSize)) return std::nullopt;
  Record r;
  r.copy = copy;
  // Must come before the magic test, because a slot that was never written has no magic.
  if (allZero(b.data(), b.size())) return r;
  if (std::memcmp(b.data(), kRecordMagic, 8) != 0) return std::nullopt;
  Hash256 sum = crypto::Sha256(b.first(96));
  if (std::memcmp(sum.data(), b.data() + 96, 32) != 0) return std::nullopt;
  r.generation = get64(b.data() + 8);
  uint8_t state = b[16];
  r.length = get32(b.data() + 20);
  std::memcpy(r.hash.data(), b.data() + 24, 32);
  r.leases.kind = b[56];
  std::memcpy(r.leases.key.data(), b.data() + 57, 32);
  if (r.leases.kind > kLeaseSet) return std::nullopt;
  if (r.leases.kind == kLeaseNone && !allZero(r.leases.key.data(), 32)) return std::nullopt;
  // Generation 0 is kept for the all-zero copy, so a hashed record that claims it is refused.
  if (r.generation == 0) return std::nullopt;
  if (state == 1) {
    if (r.length < 1 || r.length > kMaxShard) return std::nullopt;
    r.active = true;
    return r;
  }
  // A free record may carry only its generation; leftover length, hash or lease data makes it
  // invalid.
  if (state == 2 && r.length == 0 && allZero(r.hash.data(), 32) && r.leases.kind == kLeaseNone) {
    return r;
  }
  return std::nullopt;
}

// meta must hold at least 256 bytes, as subspan does not check. The higher generation wins, and
// one damaged copy is tolerated as long as the other decodes.
Result<ChosenRecord> chooseRecord(ByteView meta, ChoiceRule rule) {
  std::optional<Record> c0 = decodeRecord(meta.subspan(0, kRecordSize), 0);
  std::optional<Record> c1 = decodeRecord(meta.subspan(kRecordSize, kRecordSize), 1);
  if (!c0 && !c1) return base::Fail(ErrIntegrity.With("slot metadata"));
  if (!c0 || !c1) return ChosenRecord{c0 ? *c0 : *c1, true};
  if (c0->generation == c1->generation && c0->generation != 0 && rule == ChoiceRule::kOpen) {
    return base::Fail(ErrIntegrity.With("duplicate metadata generation"));
  }
  // The strict comparison gives ties to copy 0, including two never-written copies at generation
  // 0.
  return ChosenRecord{c1->generation > c0->generation ? *c1 : *c0, false};
}

std::string encodeLeaseSet(const std::vector<std::string>& ids) {
  std::string out;
  out.reserve(ids.size() * 65);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += ids[i];
  }
  return out;
}

Result<std::vector<std::string>> parseLeaseSet(ByteView content, const Hash256& key) {
  if (crypto::Sha256(content) != key)
    return base::Fail(ErrIntegrity.With("invalid vault lease set"));
  std::vector<std::string> ids;
  std::string_view rest = base::AsText(content);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view part = rest.substr(0, nl);
    // Strictly ascending order rules out duplicates and leaves one encoding per set. Empty content
    // or a trailing newline yields an empty part, which ValidHash refuses.
    if (!ValidHash(part) || (!ids.empty() && part <= ids.back())) {
      return base::Fail(ErrIntegrity.With("invalid lease reference"));
    }
    ids.emplace_back(part);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (ids.size() < 2 || ids.size() > kMaxLeases)
    return base::Fail(ErrIntegrity.With("invalid lease reference count"));
  return ids;
}

Bytes ResizePlan::marshal() const {
  Bytes out(24 + 8 * relocations.size() + 32);
  std::memcpy(out.data(), kPlanMagic, 8);
  put64(out.data() + 8, static_cast<uint64_t>(old_capacity));
  put64(out.data() + 16, static_cast<uint64_t>(new_capacity));
  uint8_t* p = out.data() + 24;
  for (const Relocation& r : relocations) {
    put32(p, r.from);
    put32(p + 4, r.to);
    p += 8;
  }
  Hash256 sum = crypto::Sha256(ByteView(out.data(), out.size() - 32));
  std::memcpy(p, sum.data(), 32);
  return out;
}

Result<ResizePlan> parseResize(ByteView b) {
  auto bad = [] { return base::Fail(ErrIntegrity()); };
  // 56 is the 24-byte head plus the 32-byte hash, a plan with no relocations. The multiple of 8
  // ensures the loop below reads whole pairs.
  if (b.size() < 56 || b.size() % 8 != 0 || b.size() > static_cast<size_t>(kPlanLimit)) {
    return bad();
  }
  if (std::memcmp(b.data(), kPlanMagic, 8) != 0) return bad();
  size_t body = b.size() - 32;
  Hash256 sum = crypto::Sha256(b.first(body));
  if (std::memcmp(sum.data(), b.data() + body, 32) != 0) return bad();
  uint64_t old_cap = get64(b.data() + 8);
  uint64_t new_cap = get64(b.data() + 16);
  auto in_range = [](uint64_t c) {
    return c >= static_cast<uint64_t>(kMinCapacity) && c <= static_cast<uint64_t>(kMaxCapacity);
  };
  if (!in_range(old_cap) || !in_range(new_cap) || old_cap == new_cap) return bad();
  ResizePlan plan;
  plan.old_capacity = static_cast<int64_t>(old_cap);
  plan.new_capacity = static_cast<int64_t>(new_cap);
  int64_t old_slots = SlotCount(plan.old_capacity);
  int64_t new_slots = SlotCount(plan.new_capacity);
  for (size_t off = 24; off < body; off += 8) {
    Relocation r{get32(b.data() + off), get32(b.data() + off + 4)};
    // Shrinking from 1192 slots to 2 allows sources 2 to 1191 and targets 0 to 1. When the slot
    // count does not fall, no source can pass, so such a plan must have no relocations.
    if (!(old_slots > r.from && r.from >= new_slots && r.to < new_slots)) return bad();
    // Ascending on both sides means no slot is moved twice and no target is filled twice.
    if (!plan.relocations.empty() &&
        (r.from <= plan.relocations.back().from || r.to <= plan.relocations.back().to)) {
      return bad();
    }
    plan.relocations.push_back(r);
  }
  return plan;
}

// Picks one page from each quarter, using 8 challenge bytes per quarter. With 10 pages the
// quarters start at 0, 2, 5 and 7 and span 2, 3, 2 and 3 pages. Below four pages a span can be 0,
// and the guard avoids a modulo by zero.
std::array<int64_t, 4> readinessOffsets(uint64_t reserved, const Hash256& challenge) {
  uint64_t pages = reserved / kPageSize;
  std::array<int64_t, 4> out{};
  for (uint64_t k = 0; k < 4; ++k) {
    // pages stays below 2^32 for any legal capacity, so pages * 4 cannot overflow.
    uint64_t lo = pages * k / 4;
    uint64_t span = pages * (k + 1) / 4 - lo;
    uint64_t u = get64(challenge.data() + 8 * k);
    uint64_t index = lo + (span == 0 ? 0 : u % span);
    out[k] = static_cast<int64_t>(index * kPageSize);
  }
  return out;
}

Hash256 readinessDigest(const Hash256& challenge, const std::array<ByteView, 4>& pages) {
  crypto::Sha256Stream h;
  // sizeof includes the tag's terminating zero byte, so that byte is part of the digest; hashing
  // only the visible text would change every result.
  h.Update(ByteView(reinterpret_cast<const uint8_t*>(kReadinessTag), sizeof(kReadinessTag)));
  h.Update(challenge);
  for (ByteView p : pages) h.Update(p);
  return h.Final();
}

}  // namespace ekv::storage
