/*
 * Builds and checks SHA-256 Merkle proofs over data cut into leaves of 4096 bytes. MerkleRoot and
 * BuildBatch both hash the leaves and fold them level by level with nextLevel; the first wraps the
 * top hash with the sizes, the second collects sibling hashes on the way up. Verify repeats that
 * path from a single leaf and compares the wrapped result with the given root. Hash layouts,
 * pairing of odd nodes and rounding must therefore agree on both sides.
 */
#include "proof/proof.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace ekv::proof {
namespace {

using crypto::Hash256;

// Different first bytes keep the hash inputs of leaves, inner nodes and roots apart, so one kind
// cannot be passed off as another.
constexpr uint8_t kTagLeaf = 0x00;
constexpr uint8_t kTagNode = 0x01;
constexpr uint8_t kTagRoot = 0x02;
// Below this many leaves the hand-off to the pool costs more than it saves.
constexpr size_t kParallelLeaves = 64;

// Writes big-endian, so hashes do not depend on the machine's byte order.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The header is 1 tag byte and three 4-byte numbers. Here total is the data size in bytes, not the
// number of leaves. Including the index ties a leaf to its position, so equal blocks hash
// differently.
Hash256 hashLeaf(crypto::Sha256Stream& s, uint32_t index, uint32_t total, base::ByteView leaf) {
  std::array<uint8_t, 13> head;
  head[0] = kTagLeaf;
  putU32(&head[1], index);
  putU32(&head[5], total);
  putU32(&head[9], uint32_t(leaf.size()));
  s.Update(head);
  s.Update(leaf);
  return s.Final();
}

Hash256 hashParent(const Hash256& left, const Hash256& right) {
  std::array<uint8_t, 65> in;
  in[0] = kTagNode;
  std::memcpy(&in[1], left.data(), 32);
  std::memcpy(&in[33], right.data(), 32);
  return crypto::Sha256(in);
}

// Binds the byte size and leaf count to the root, so a proof cannot claim other totals.
Hash256 wrapRoot(uint32_t total, uint32_t count, const Hash256& top) {
  std::array<uint8_t, 41> in;
  in[0] = kTagRoot;
  putU32(&in[1], total);
  putU32(&in[5], count);
  std::memcpy(&in[9], top.data(), 32);
  return crypto::Sha256(in);
}

// Rounds up: 4097 bytes give 2 leaves.
uint32_t leafCount(size_t n) { return uint32_t((n + kLeafSize - 1) / kLeafSize); }

// Needs i below the leaf count, or the subtraction wraps. For 4097 bytes, leaf 1 has length 1.
base::ByteView leafBytes(base::ByteView data, size_t i) {
  size_t begin = i * kLeafSize;
  return data.subspan(begin, std::min(data.size() - begin, kLeafSize));
}

base::Result<std::vector<Hash256>> leaves(base::ByteView data) {
  if (data.empty() || data.size() > kMaxDataSize) return base::Fail(ErrDataSize);
  const uint32_t n = uint32_t(data.size());
  const size_t count = leafCount(data.size());
  std::vector<Hash256> out(count);
  // Each call has its own stream and writes its own range of out, so parallel calls need no lock.
  auto hashRange = [&](size_t from, size_t to) {
    crypto::Sha256Stream s;
    for (size_t i = from; i < to; ++i) out[i] = hashLeaf(s, uint32_t(i), n, leafBytes(data, i));
  };
  // Fewer than 128 leaves give at most one worker and run inline.
  const size_t workers = std::min(base::CpuPoolSize(), count / kParallelLeaves);
  if (workers < 2) {
    hashRange(0, count);
  } else {
    // Rounded up so that no leaf is left over, with the ends clamped to count: 200 leaves and 3
    // workers give ranges of 67, 67 and 66.
    const size_t per = (count + workers - 1) / workers;
    base::ParallelFor(base::CpuPool(), workers, [&](size_t w) {
      hashRange(std::min(count, w * per), std::min(count, (w + 1) * per));
    });
  }
  return out;
}

// An odd last node is paired with itself.
std::vector<Hash256> nextLevel(const std::vector<Hash256>& level) {
  std::vector<Hash256> up((level.size() + 1) / 2);
  for (size_t j = 0; j < up.size(); ++j) {
    const Hash256& left = level[2 * j];
    up[j] = hashParent(left, 2 * j + 1 < level.size() ? level[2 * j + 1] : left);
  }
  return up;
}

bool decodeHash(std::string_view text, Hash256& out) {
  if (!encoding::IsLowerHex(text, 64)) return false;
  return bool(encoding::HexDecodeInto(text, out));
}

}  // namespace

std::string MerkleRoot(base::ByteView data) {
  auto level = leaves(data);
  if (!level) return "";
  // Taken before the loop below replaces the leaf level.
  const uint32_t count = uint32_t(level->size());
  while (level->size() > 1) *level = nextLevel(*level);
  return encoding::HexEncode(wrapRoot(uint32_t(data.size()), count, level->front()));
}

base::Result<Proof> Build(base::ByteView data, uint32_t index) {
  const uint32_t one[] = {index};
  auto batch = EKV_TRY(BuildBatch(data, one));
  return std::move(batch.front());
}

base::Result<std::vector<Proof>> BuildBatch(base::ByteView data,
                                            std::span<const uint32_t> indices) {
  if (indices.empty() || indices.size() > kMaxChallenges) return base::Fail(ErrChallengeCount);
  std::vector<Hash256> level = EKV_TRY(leaves(data));
  const uint32_t count = uint32_t(level.size());
  // The number of levels above the leaves: 0 for one leaf, 2 for three, 3 for five.
  const size_t depth = std::bit_width(count - 1);
  std::vector<Proof> out;
  out.reserve(indices.size());
  for (uint32_t index : indices) {
    // One bad index fails the whole batch.
    if (index >= count) return base::Fail(ErrLeafIndex);
    base::ByteView leaf = leafBytes(data, index);
    Proof& p = out.emplace_back();
    p.Index = index;
    p.Leaf.assign(leaf.begin(), leaf.end());
    p.Siblings.emplace().reserve(depth);
    p.TotalLeaves = count;
    p.TotalBytes = uint32_t(data.size());
  }
  for (size_t h = 0; level.size() > 1; ++h) {
    for (Proof& p : out) {
      // Shifting the leaf index by h gives its node at height h. For leaf 4 of 5 the positions are
      // 4, 2 and 1; the first two have no partner and record themselves, the last records node 0.
      const size_t pos = p.Index >> h;
      const size_t partner = pos ^ 1;
      p.Siblings->push_back(encoding::HexEncode(level[partner < level.size() ? partner : pos]));
    }
    level = nextLevel(level);
  }
  return out;
}

bool Verify(std::string_view root, const Proof& p) {
  Hash256 want;
  if (!decodeHash(root, want)) return false;
  if (p.TotalBytes < 1 || p.TotalBytes > kMaxDataSize) return false;
  // The size limit checked above keeps this addition from overflowing.
  if (p.TotalLeaves != (p.TotalBytes + uint32_t(kLeafSize - 1)) / uint32_t(kLeafSize)) return false;
  if (p.Index >= p.TotalLeaves) return false;
  // The last leaf holds the remainder, which is a full 4096 bytes when the size divides evenly.
  const uint32_t leaf_len = p.Index == p.TotalLeaves - 1
                                ? p.TotalBytes - uint32_t(kLeafSize) * p.Index
                                : uint32_t(kLeafSize);
  if (p.Leaf.size() != leaf_len) return false;
  // Static so that the reference below stays valid. Absent siblings count as none, which passes
  // the length check for a one-leaf proof.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& siblings = p.Siblings ? *p.Siblings : kNone;
  // Fixes the path length before any hashing, at most 10 for the largest data.
  if (siblings.size() != size_t(std::bit_width(p.TotalLeaves - 1))) return false;

  crypto::Sha256Stream s;
  Hash256 h = hashLeaf(s, p.Index, p.TotalBytes, p.Leaf);
  uint32_t i = p.Index;
  uint32_t c = p.TotalLeaves;
  for (const std::string& text : siblings) {
    Hash256 sib;
    if (!decodeHash(text, sib)) return false;
    // A lone node is paired with itself, so its sibling can only be itself.
    if ((i ^ 1) >= c && sib != h) return false;
    // An odd position is a right child, so the sibling goes on the left.
    h = (i & 1) ? hashParent(sib, h) : hashParent(h, sib);
    i >>= 1;
    c = (c + 1) >> 1;
  }
  return crypto::ConstantTimeEqual(wrapRoot(p.TotalBytes, p.TotalLeaves, h), want);
}

// Deals with the format; whether the numbers fit together is left to Verify.
base::Result<Proof> DecodeProof(std::string_view text) {
  return json::Decode<Proof>(text, json::kStrict);
}

base::Result<std::string> EncodeProof(const Proof& p) { return json::Encode(p); }

}  // namespace ekv::proof
