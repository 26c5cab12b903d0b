// Merkle proofs that a host still holds one encrypted shard: the client signs
// the root, the host answers leaf challenges, a validator checks the answers
// against the signed root without fetching the shard. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::proof {

inline constexpr size_t kLeafSize = 4096;
inline constexpr size_t kMaxDataSize = 4 * 1024 * 1024;
inline constexpr size_t kMaxChallenges = 4;

inline const base::Sentinel ErrDataSize{"proof data must contain 1 through 4 MiB bytes"};
inline const base::Sentinel ErrChallengeCount{"proof challenge count out of range"};
inline const base::Sentinel ErrLeafIndex{"proof leaf index out of range"};

// One answered leaf challenge. The keys are camelCase on the wire.
struct Proof {
  uint32_t Index = 0;
  base::Bytes Leaf;
  // Bottom-up partners of the path; present and empty for a one-leaf shard.
  std::optional<std::vector<std::string>> Siblings;
  uint32_t TotalLeaves = 0;
  uint32_t TotalBytes = 0;

  template <class V>
  void Fields(V& v) {
    v("index", Index);
    v("leaf", Leaf);
    v("siblings", Siblings);
    v("totalLeaves", TotalLeaves);
    v("totalBytes", TotalBytes);
  }
  friend bool operator==(const Proof&, const Proof&) = default;
};

// 64 lowercase hexadecimal characters, or "" for empty or oversized data.
std::string MerkleRoot(base::ByteView data);
base::Result<Proof> Build(base::ByteView data, uint32_t index);
// One proof per index, in request order; 1 to 4 indices, repeats allowed.
base::Result<std::vector<Proof>> BuildBatch(base::ByteView data, std::span<const uint32_t> indices);
// Never an error: anything malformed or inconsistent is simply false.
bool Verify(std::string_view root, const Proof& p);

// A proof as it travels: strict JSON, unknown members refused.
base::Result<Proof> DecodeProof(std::string_view json);
base::Result<std::string> EncodeProof(const Proof& p);

}  // namespace ekv::proof
