// Ed25519 verification that remembers what it accepted, so that a signature
// reaching a node by several roads (a transaction in the proposal, then in
// the block; an approval in the prepare answer, then in the accept request)
// costs one verification there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/bytes.hpp"

namespace ekv::crypto {

// Ed25519Verify calls made in this process, for benchmarks.
uint64_t Ed25519Verifications();

// A bounded set of (key, message digest, signature) triples that verified,
// at most capacity of them.
// A triple not in it is always verified and a rejected one never enters; an
// evicted one is simply verified again. Thread-safe.
class Ed25519Verified {
 public:
  explicit Ed25519Verified(size_t capacity = 8'192);
  ~Ed25519Verified();
  Ed25519Verified(const Ed25519Verified&) = delete;
  Ed25519Verified& operator=(const Ed25519Verified&) = delete;

  // As Ed25519Verify.
  bool Verify(base::ByteView public_key, base::ByteView message, base::ByteView signature);
  // How many of its calls reached Ed25519Verify.
  uint64_t Verifications() const { return verifications_.load(std::memory_order_relaxed); }

 private:
  struct Shard;
  size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
  size_t slots_;  // per shard
  std::atomic<uint64_t> verifications_{0};
};

// Through seen when there is one, a plain Ed25519Verify otherwise.
bool Ed25519Verify(Ed25519Verified* seen, base::ByteView public_key, base::ByteView message,
                   base::ByteView signature);

}  // namespace ekv::crypto
