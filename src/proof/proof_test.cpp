// Roots and proofs are pinned by tests/proof/proof_golden.py, an encoder
// written apart from this package; the tables below cover what a forged or
// damaged proof must never pass.
#include "proof/proof.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::proof {
namespace {

// The same bytes as shard() of the golden script.
base::Bytes Shard(size_t n) {
  // Byte i is (i * 31 + (i >> 12) + 17) % 251, so byte 0 is 17 and byte 4096, the first of the
  // second leaf, is (126976 + 1 + 17) % 251 = 239. A change here must be made in the script too,
  // or the golden roots stop matching.
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + (i >> 12) + 17) % 251);
  return b;
}

// Builds a shard once per size and keeps it for the whole run. Inserting into a std::map leaves
// its other elements where they are, so a reference returned earlier stays valid when another size
// is added; a vector would not give that.
const base::Bytes& Cached(size_t n) {
  static std::map<size_t, base::Bytes> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, Shard(n)).first;
  return it->second;
}

std::string Sha256Hex(std::string_view s) {
  return encoding::HexEncode(crypto::Sha256(base::AsBytes(s)));
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function
// returning void. On failure the caller goes on with an empty Proof, and the failure is already
// recorded.
Proof MustBuild(size_t n, uint32_t index) {
  auto p = Build(Cached(n), index);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : Proof{};
}

TEST(ProofGolden, RootsAndProofsMatchTheIndependentScript) {
  std::ifstream in(EKV_SOURCE_DIR "/tests/proof/golden.txt");
  ASSERT_TRUE(in) << "golden file missing";
  std::string line;
  int seen = 0;
  // A line is "root", size and root, or another kind followed by size, index and expected value.
  // Kind "proof" carries the SHA-256 of the encoded text, while the remaining kind carries the
  // text itself and is also decoded and encoded again. The fields are read with >>, so that text
  // must hold no white space.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string kind, want;
    size_t n = 0;
    uint32_t index = 0;
    f >> kind >> n;
    SCOPED_TRACE(line.substr(0, 120));
    if (kind == "root") {
      f >> want;
      EXPECT_EQ(MerkleRoot(Cached(n)), want);
    } else {
      f >> index >> want;
      Proof p = MustBuild(n, index);
      std::string text = EncodeProof(p).value();
      EXPECT_TRUE(Verify(MerkleRoot(Cached(n)), p));
      if (kind == "proof") {
        EXPECT_EQ(Sha256Hex(text), want);
      } else {
        EXPECT_EQ(text, want);
        auto back = DecodeProof(want);
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(*back, p);
        EXPECT_EQ(EncodeProof(*back).value(), want);
      }
    }
    ++seen;
  }
  // Without a lower bound, a golden file that is empty or cut short would pass with few or no
  // comparisons made.
  EXPECT_GE(seen, 18);
}

TEST(ProofBuild, RefusesBadDataAndChallenges) {
  // 10000 bytes make three leaves, two of 4096 bytes and one of 1808, so index 3 is the first one
  // out of range. The cases hold views, not copies, so both buffers must outlive the table.
  const base::Bytes& three = Cached(10000);
  const base::Bytes too_big(kMaxDataSize + 1, 7);
  struct Case {
    const char* name;
    base::ByteView data;
    std::vector<uint32_t> indices;
    const base::Sentinel* want;
  } cases[] = {
      {"empty data", {}, {0}, &ErrDataSize},
      {"one byte over 4 MiB", too_big, {0}, &ErrDataSize},
      {"no index", three, {}, &ErrChallengeCount},
      {"five indices", three, {0, 1, 2, 0, 1}, &ErrChallengeCount},
      {"index equal to the leaf count", three, {3}, &ErrLeafIndex},
      {"a bad index after good ones", three, {0, 1, 3}, &ErrLeafIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BuildBatch(c.data, c.indices);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
  EXPECT_EQ(MerkleRoot({}), "");
  EXPECT_EQ(MerkleRoot(too_big), "");
  EXPECT_TRUE(Build({}, 0).error().Is(ErrDataSize));
}

TEST(ProofBuild, BatchAnswersInRequestOrderWithRepeats) {
  // The largest shard has 4 MiB / 4096 = 1024 leaves, so 1023 is its last index and each path has
  // log2(1024) = 10 siblings.
  const base::Bytes& data = Cached(kMaxDataSize);
  const uint32_t indices[] = {1023, 0, 1023, 517};
  auto batch = BuildBatch(data, indices);
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_EQ(batch->size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ((*batch)[k], MustBuild(kMaxDataSize, indices[k]));
    EXPECT_EQ((*batch)[k].Siblings->size(), 10u);
  }
  EXPECT_EQ((*batch)[0], (*batch)[2]);
}

// One more byte at the end changes every leaf hash and the wrapper.
TEST(ProofBuild, RootBindsTheLength) {
  // This has to be a copy: Cached returns a reference to shared data, and other tests count on
  // that shard keeping its length.
  base::Bytes longer = Cached(4096);
  longer.push_back(0);
  base::Bytes zero_tail(4096, 0), zero_tail_longer(4097, 0);
  EXPECT_NE(MerkleRoot(longer), MerkleRoot(Cached(4096)));
  EXPECT_NE(MerkleRoot(zero_tail), MerkleRoot(zero_tail_longer));
}

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast where char is
  // signed.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Walks a path the way a verifier without the lone-node rule would, so the
// test can forge a root that such a verifier accepts.
std::string UncheckedRoot(const Proof& p) {
  // The first hashed byte tells the three kinds of input apart: 0 for a leaf, 1 for an inner node,
  // 2 for the final wrapper. A hash of one kind therefore cannot be presented as another.
  auto node = [](const crypto::Hash256& l, const crypto::Hash256& r) {
    base::Bytes in{1};
    base::Append(in, l);
    base::Append(in, r);
    return crypto::Sha256(in);
  };
  // Appends four bytes, highest first: 20481 is 0x5001 and becomes 00 00 50 01.
  auto be = [](base::Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  };
  base::Bytes leaf{0};
  be(leaf, p.Index);
  be(leaf, p.TotalBytes);
  be(leaf, uint32_t(p.Leaf.size()));
  base::Append(leaf, p.Leaf);
  crypto::Hash256 h = crypto::Sha256(leaf);
  uint32_t i = p.Index;
  for (const std::string& s : *p.Siblings) {
    crypto::Hash256 sib;
    EXPECT_TRUE(encoding::HexDecodeInto(s, sib));
    // An odd position is a right child, so its sibling goes on the left. Leaf 4 has positions 4, 2
    // and 1 on its way up, which puts the sibling right, right, then left.
    h = (i & 1) ? node(sib, h) : node(h, sib);
    i >>= 1;
  }
  base::Bytes wrap{2};
  be(wrap, p.TotalBytes);
  be(wrap, p.TotalLeaves);
  base::Append(wrap, h);
  return encoding::HexEncode(crypto::Sha256(wrap));
}

TEST(ProofVerify, RefusesEveryDamagedProof) {
  // Six leaves: leaf 5's path is paired at level 0, lone at level 1.
  const size_t n = 20481;
  const std::string root = MerkleRoot(Cached(n));
  const Proof good = MustBuild(n, 4);
  ASSERT_TRUE(Verify(root, good));
  // Some cases pass the plain shape checks and are caught only by hashing. With one more total
  // byte, 20482, there are still six leaves and leaf 4 is still full, but the total is hashed into
  // both the leaf and the wrapper.
  struct Case {
    const char* name;
    std::function<void(std::string&, Proof&)> damage;
  } cases[] = {
      {"upper-case root", [](std::string& r, Proof&) { r = Upper(r); }},
      {"root of 63 characters", [](std::string& r, Proof&) { r.pop_back(); }},
      {"root of 65 characters", [](std::string& r, Proof&) { r += "0"; }},
      {"empty root", [](std::string& r, Proof&) { r.clear(); }},
      {"upper-case sibling",
       [](std::string&, Proof& p) { (*p.Siblings)[2] = Upper((*p.Siblings)[2]); }},
      {"sibling of 63 characters", [](std::string&, Proof& p) { (*p.Siblings)[0].pop_back(); }},
      {"sibling of 65 characters", [](std::string&, Proof& p) { (*p.Siblings)[0] += "a"; }},
      {"total leaves one more", [](std::string&, Proof& p) { p.TotalLeaves++; }},
      {"total leaves one less", [](std::string&, Proof& p) { p.TotalLeaves--; }},
      {"total bytes one more", [](std::string&, Proof& p) { p.TotalBytes++; }},
      {"total bytes zero", [](std::string&, Proof& p) { p.TotalBytes = 0; }},
      {"total bytes over 4 MiB",
       [](std::string&, Proof& p) { p.TotalBytes = uint32_t(kMaxDataSize + 1); }},
      {"index of another leaf", [](std::string&, Proof& p) { p.Index = 1; }},
      {"index at the leaf count", [](std::string&, Proof& p) { p.Index = p.TotalLeaves; }},
      {"short leaf", [](std::string&, Proof& p) { p.Leaf.pop_back(); }},
      {"one flipped leaf bit", [](std::string&, Proof& p) { p.Leaf[100] ^= 1; }},
      {"one sibling too many",
       [](std::string&, Proof& p) { p.Siblings->push_back((*p.Siblings)[0]); }},
      {"one sibling too few", [](std::string&, Proof& p) { p.Siblings->pop_back(); }},
      {"no siblings", [](std::string&, Proof& p) { p.Siblings.reset(); }},
      {"siblings swapped",
       [](std::string&, Proof& p) { std::swap((*p.Siblings)[0], (*p.Siblings)[2]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good root and proof, so a refusal comes from its own damage and
    // not from an earlier one.
    std::string r = root;
    Proof p = good;
    c.damage(r, p);
    EXPECT_FALSE(Verify(r, p));
  }

  // The last leaf of the shard: 1 byte long, its own length checked.
  Proof last = MustBuild(n, 5);
  // Leaf 5 must hold exactly 20481 - 5 * 4096 = 1 byte; the extra zero below makes it two.
  ASSERT_TRUE(Verify(root, last));
  last.Leaf.push_back(0);
  EXPECT_FALSE(Verify(root, last));
}

TEST(ProofVerify, LoneNodeSiblingMustBeTheNodeItself) {
  // Three leaves leave leaf 2 without a partner at level 0. Six leaves become three nodes at level
  // 1, where the node above leaves 4 and 5 stands alone.
  struct Case {
    size_t n;
    uint32_t index;
    size_t lone_level;
  } cases[] = {{10000, 2, 0}, {20481, 4, 1}, {20481, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "/" << c.index);
    Proof p = MustBuild(c.n, c.index);
    // The honest path must first give the real root by this unchecked walk; otherwise the forged
    // root below would prove nothing. The forged sibling is 64 lower-case hex digits, so its form
    // is valid and only the lone-node rule can refuse it.
    ASSERT_EQ(UncheckedRoot(p), MerkleRoot(Cached(c.n)));
    (*p.Siblings)[c.lone_level] = std::string(64, 'e');
    // Every hash along the forged path is consistent with this root.
    EXPECT_FALSE(Verify(UncheckedRoot(p), p));
  }
}

TEST(ProofVerify, OneLeafShardNeedsNoSiblings) {
  // One byte and 4096 bytes are the smallest and largest shards with a single leaf. The sibling
  // list must be present and empty, and the encoder must write it as [] rather than drop it.
  for (size_t n : {size_t(1), size_t(4096)}) {
    Proof p = MustBuild(n, 0);
    ASSERT_TRUE(p.Siblings);
    EXPECT_TRUE(p.Siblings->empty());
    EXPECT_TRUE(Verify(MerkleRoot(Cached(n)), p));
    EXPECT_EQ(EncodeProof(p).value().find("\"siblings\":[]") != std::string::npos, true);
  }
}

TEST(ProofDecode, RefusesWhatTheWriterNeverWrites) {
  // Each text breaks one thing: an unknown key, a negative index, an index of 2^32 that no longer
  // fits 32 bits, base64 without its padding, a number as sibling, and text after the object. The
  // leaf "EQ==" is the single byte 17, the same as Shard(1).
  const char* bad[] = {
      R"({"index":0,"leaf":"EQ==","siblings":[],"totalLeaves":1,"totalBytes":1,"x":1})",
      R"({"index":-1,"leaf":"EQ==","siblings":[],"totalLeaves":1,"totalBytes":1})",
      R"({"index":4294967296,"leaf":"EQ==","siblings":[],"totalLeaves":1,"totalBytes":1})",
      R"({"index":0,"leaf":"EQ","siblings":[],"totalLeaves":1,"totalBytes":1})",
      R"({"index":0,"leaf":"EQ==","siblings":[1],"totalLeaves":1,"totalBytes":1})",
      R"({"index":0,"leaf":"EQ==","siblings":[],"totalLeaves":1,"totalBytes":1} x)",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeProof(text)) << text;
}

}  // namespace
}  // namespace ekv::proof
