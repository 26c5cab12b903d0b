/*
 * Caches accepted Ed25519 checks in a sharded table: a key, message digest and signature together
 * pick one shard and one slot in it, and a full byte comparison decides whether that is a hit. A
 * miss runs the real verification with the shard unlocked, and a success overwrites whatever the
 * slot held. The free function at the end takes this road or the plain one, depending on whether
 * it was handed a cache.
 */
#include "platform/crypto/ed25519_verified.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/crypto/crypto.hpp"

namespace ekv::crypto {

namespace {

constexpr size_t kShards = 16;

// Key, SHA-256 of the message, signature: the message itself may be long.
struct Triple {
  std::array<uint8_t, 32 + 32 + 64> bytes{};
  bool used = false;
};

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

struct Ed25519Verified::Shard {
  std::mutex mu;
  std::unique_ptr<Triple[]> slots;  // made at its first accepted triple
};

// The default 8192 gives 16 shards of 512 slots, 1 gives a single slot, and 0 is treated as 1.
// shard_count_ is declared first, so it is set before the other two use it.
Ed25519Verified::Ed25519Verified(size_t capacity)
    : shard_count_(std::clamp<size_t>(capacity, 1, kShards)),
      shards_(new Shard[shard_count_]),
      slots_(std::max<size_t>(1, capacity / shard_count_)) {}

// Defined here because deleting the array needs the complete Shard.
Ed25519Verified::~Ed25519Verified() = default;

bool Ed25519Verified::Verify(base::ByteView public_key, base::ByteView message,
                             base::ByteView signature) {
  // The copies below read exactly 32 and 64 bytes, so other lengths must leave first. They are not
  // counted as verifications.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const Hash256 digest = Sha256(message);
  Triple t;
  std::memcpy(t.bytes.data(), public_key.data(), 32);
  std::memcpy(t.bytes.data() + 32, digest.data(), 32);
  std::memcpy(t.bytes.data() + 64, signature.data(), 64);
  t.used = true;
  // Key and signature pick the slot too: the seats' signatures over one
  // message must not push each other out.
  const uint64_t h = load64(digest.data()) ^ load64(public_key.data()) ^ load64(signature.data()) ^
                     load64(signature.data() + 32);
  Shard& shard = shards_[h % shard_count_];
  // The division drops the part of h that chose the shard: with 16 shards the low 4 bits pick the
  // shard and the bits above them the slot.
  const size_t slot = static_cast<size_t>((h / shard_count_) % slots_);
  {
    std::lock_guard lock(shard.mu);
    if (shard.slots && shard.slots[slot].used && shard.slots[slot].bytes == t.bytes) return true;
  }
  // Counted before the result is known, so rejections count too. Two threads may get here with the
  // same triple; both then store equal bytes.
  verifications_.fetch_add(1, std::memory_order_relaxed);
  if (!Ed25519Verify(public_key, message, signature)) return false;
  std::lock_guard lock(shard.mu);
  if (!shard.slots) shard.slots.reset(new Triple[slots_]);
  shard.slots[slot] = t;
  return true;
}

bool Ed25519Verify(Ed25519Verified* seen, base::ByteView public_key, base::ByteView message,
                   base::ByteView signature) {
  return seen != nullptr ? seen->Verify(public_key, message, signature)
                         : Ed25519Verify(public_key, message, signature);
}

}  // namespace ekv::crypto
