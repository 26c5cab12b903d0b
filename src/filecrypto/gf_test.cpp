#include "filecrypto/gf.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ekv::filecrypto {
namespace {

using base::Bytes;

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The stripe rule written out with nothing but accumulate and generator.
std::vector<Bytes> referenceParity(const std::vector<Bytes>& data, int k, int p, size_t len) {
  std::vector<Bytes> parity(static_cast<size_t>(p), Bytes(len, 0));
  for (int j = 0; j < p; ++j) {
    for (int c = 0; c < k; ++c) filecrypto::accumulate(parity[j], data[c], generator(k + j, c, k));
  }
  return parity;
}

TEST(FieldTest, ArithmeticAndGenerator) {
  EXPECT_EQ(gfMul(0x02, 0x80), 0x1d);  // x^8 reduces by 0x11d
  EXPECT_EQ(gfMul(0x53, 0x01), 0x53);
  EXPECT_EQ(gfMul(0x00, 0xff), 0x00);
  EXPECT_EQ(inverse(0), 0);
  for (int x = 1; x < 256; ++x) {
    EXPECT_EQ(gfMul(static_cast<uint8_t>(x), inverse(static_cast<uint8_t>(x))), 1) << x;
  }
  // Three hosts: parity = 0x8e*D0 + 0xf4*D1; four: 0xf4*D0 + 0x8e*D1 + D2.
  EXPECT_EQ(generator(2, 0, 2), 0x8e);
  EXPECT_EQ(generator(2, 1, 2), 0xf4);
  EXPECT_EQ(generator(3, 0, 3), 0xf4);
  EXPECT_EQ(generator(3, 1, 3), 0x8e);
  EXPECT_EQ(generator(3, 2, 3), 0x01);
  EXPECT_EQ(generator(1, 1, 2), 1);
  EXPECT_EQ(generator(0, 1, 2), 0);
}

TEST(FieldTest, ThreeHostExampleBytes) {
  const Bytes d0{0x01, 0x02, 0xff}, d1{0x01, 0x00, 0x10};
  Bytes parity(3);
  const std::vector<base::ByteView> in{d0, d1};
  const std::vector<base::MutableByteView> out{parity};
  combine(parityMatrix(2, 1), in, out);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parity[i], gfMul(0x8e, d0[i]) ^ gfMul(0xf4, d1[i])) << i;
  }
}

// ISA-L must agree with the byte rule for every host count, across its
// vector/scalar boundaries and with the shorter trailing data pieces.
TEST(FieldTest, CombineMatchesByteRule) {
  std::mt19937 rng(7);
  for (int h = 3; h <= 10; ++h) {
    const int p = h / 3, k = h - p;
    for (size_t len :
         {size_t{17}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}, size_t{4097}}) {
      for (int short_from : {k, k / 2, 1}) {
        std::vector<Bytes> data;
        for (int c = 0; c < k; ++c)
          data.push_back(randomBytes(rng, c >= short_from ? len - 1 : len));
        std::vector<Bytes> parity(static_cast<size_t>(p), Bytes(len, 0xaa));
        std::vector<base::ByteView> in(data.begin(), data.end());
        std::vector<base::MutableByteView> out(parity.begin(), parity.end());
        combine(parityMatrix(k, p), in, out);
        EXPECT_EQ(parity, referenceParity(data, k, p, len)) << "h=" << h << " len=" << len;
      }
    }
  }
}

// Every choice of k positions out of a stripe must be invertible, and the
// inverse applied to the chosen pieces must give back the data pieces.
TEST(FieldTest, EverySelectionRebuildsData) {
  std::mt19937 rng(11);
  for (int h = 3; h <= 10; ++h) {
    const int p = h / 3, k = h - p;
    const size_t len = 70;
    std::vector<Bytes> pieces;
    for (int c = 0; c < k; ++c) pieces.push_back(randomBytes(rng, len));
    for (auto& q : referenceParity(pieces, k, p, len)) pieces.push_back(q);
    for (unsigned mask = 0; mask < (1u << h); ++mask) {
      if (__builtin_popcount(mask) != k) continue;
      std::vector<int> selected;
      for (int i = 0; i < h; ++i) {
        if (mask & (1u << i)) selected.push_back(i);
      }
      std::vector<uint8_t> inv;
      ASSERT_TRUE(invertSelection(selected, k, inv)) << "h=" << h << " mask=" << mask;
      std::vector<base::ByteView> in;
      for (int s : selected) in.push_back(pieces[s]);
      std::vector<Bytes> rebuilt(static_cast<size_t>(k), Bytes(len));
      std::vector<base::MutableByteView> out(rebuilt.begin(), rebuilt.end());
      combine(inv, in, out);
      for (int c = 0; c < k; ++c) ASSERT_EQ(rebuilt[c], pieces[c]) << "h=" << h << " mask=" << mask;
    }
  }
}

TEST(FieldTest, SingularSelectionRefused) {
  std::vector<uint8_t> inv;
  const std::vector<int> repeated{0, 0};
  EXPECT_FALSE(invertSelection(repeated, 2, inv));
}

}  // namespace
}  // namespace ekv::filecrypto
