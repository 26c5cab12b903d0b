/*
 * Multiplies and inverts bytes through tables built on first use, and builds, applies and inverts
 * the matrices that turn k data pieces into parity and back. To encode, parityMatrix supplies the
 * coefficients for combine. To rebuild, invertSelection turns k piece numbers into a matrix, which
 * combine applies to those pieces in the same order.
 */
#include "filecrypto/gf.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cassert>

namespace ekv::filecrypto {
namespace {

struct Tables {
  std::array<std::array<uint8_t, 256>, 256> mul{};
  std::array<uint8_t, 256> inv{};
  Tables() {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        unsigned x = static_cast<unsigned>(a), r = 0;
        // Adds x for each set bit of b while x doubles. For 0x02 * 0x80, x doubles seven times to
        // 0x100, which reduces to 0x1d.
        for (unsigned bits = static_cast<unsigned>(b); bits != 0; bits >>= 1) {
          if (bits & 1) r ^= x;
          x <<= 1;
          if (x & 0x100) x ^= 0x11d;
        }
        mul[a][b] = static_cast<uint8_t>(r);
      }
    }
    // Starts at 1, so inv[0] keeps its initial 0.
    for (int x = 1; x < 256; ++x) {
      for (int m = 1; m < 256; ++m) {
        if (mul[x][m] == 1) {
          inv[x] = static_cast<uint8_t>(m);
          break;
        }
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Below this length ISA-L's vector kernels gain nothing and some require
// at least one full register of input.
constexpr size_t kVectorMin = 64;

}  // namespace

uint8_t gfMul(uint8_t a, uint8_t b) { return tables().mul[a][b]; }

uint8_t inverse(uint8_t x) { return tables().inv[x]; }

uint8_t generator(int row, int column, int k) {
  if (row < k) return row == column ? 1 : 0;
  // Parity rows start at k and columns end at k - 1, so row ^ column is not 0. Both must stay
  // below 256 for the cast. generator(2, 0, 2) is inverse(2) = 0x8e.
  return inverse(static_cast<uint8_t>(row ^ column));
}

void accumulate(base::MutableByteView destination, base::ByteView source, uint8_t c) {
  assert(source.size() <= destination.size());
  const auto& row = tables().mul[c];
  for (size_t i = 0; i < source.size(); ++i) destination[i] ^= row[source[i]];
}

void combine(std::span<const uint8_t> matrix, std::span<const base::ByteView> in,
             std::span<const base::MutableByteView> out) {
  const int k = static_cast<int>(in.size());
  const int rows = static_cast<int>(out.size());
  // Has to come before out[0] is read.
  if (rows == 0) return;
  assert(matrix.size() == static_cast<size_t>(k) * static_cast<size_t>(rows));
  const size_t len = out[0].size();
  // Inputs of 65 and 64 bytes give common = 64: ISA-L computes 64 bytes, and the last loop adds
  // byte 64 from the longer input.
  size_t common = len;
  for (const auto& v : in) common = std::min(common, v.size());

  if (k == 0) {
    for (const auto& o : out) std::fill(o.begin(), o.end(), 0);
    return;
  }
  std::vector<uint8_t> coeffs(matrix.begin(), matrix.end());
  std::vector<uint8_t> tbls(32 * static_cast<size_t>(k) * static_cast<size_t>(rows));
  ec_init_tables(k, rows, coeffs.data(), tbls.data());
  std::vector<uint8_t*> src(static_cast<size_t>(k)), dst(static_cast<size_t>(rows));
  // ISA-L takes non-const pointers but only reads the sources. Outputs must not overlap them, or a
  // finished row would corrupt later ones.
  for (int c = 0; c < k; ++c) src[c] = const_cast<uint8_t*>(in[c].data());
  for (int j = 0; j < rows; ++j) dst[j] = out[j].data();
  if (common > 0) {
    if (common < kVectorMin) {
      ec_encode_data_base(static_cast<int>(common), k, rows, tbls.data(), src.data(), dst.data());
    } else {
      ec_encode_data(static_cast<int>(common), k, rows, tbls.data(), src.data(), dst.data());
    }
  }
  // The ragged tail: inputs that end early contribute zeros.
  const auto& mul = tables().mul;
  for (size_t i = common; i < len; ++i) {
    for (int j = 0; j < rows; ++j) {
      uint8_t acc = 0;
      for (int c = 0; c < k; ++c) {
        if (i < in[c].size()) acc ^= mul[matrix[static_cast<size_t>(j * k + c)]][in[c][i]];
      }
      out[j][i] = acc;
    }
  }
}

std::vector<uint8_t> parityMatrix(int k, int p) {
  std::vector<uint8_t> m(static_cast<size_t>(k) * static_cast<size_t>(p));
  for (int j = 0; j < p; ++j) {
    for (int c = 0; c < k; ++c) m[static_cast<size_t>(j * k + c)] = generator(k + j, c, k);
  }
  return m;
}

bool invertSelection(std::span<const int> selected, int k, std::vector<uint8_t>& inverse_out) {
  const int w = 2 * k;
  std::vector<uint8_t> a(static_cast<size_t>(k) * static_cast<size_t>(w), 0);
  auto at = [&](int r, int c) -> uint8_t& { return a[static_cast<size_t>(r * w + c)]; };
  // Puts the selected rows on the left and the identity on the right; reducing the left half to
  // the identity leaves the inverse on the right.
  for (int t = 0; t < k; ++t) {
    for (int c = 0; c < k; ++c) at(t, c) = generator(selected[t], c, k);
    at(t, k + t) = 1;
  }
  const auto& mul = tables().mul;
  for (int c = 0; c < k; ++c) {
    int pivot = c;
    while (pivot < k && at(pivot, c) == 0) ++pivot;
    if (pivot == k) return false;
    // Selecting rows 1 and 2 with k = 2 starts with 0, 1, so column 0 needs the parity row swapped
    // up.
    if (pivot != c) {
      for (int x = 0; x < w; ++x) std::swap(at(pivot, x), at(c, x));
    }
    const uint8_t scale = inverse(at(c, c));
    for (int x = 0; x < w; ++x) at(c, x) = mul[at(c, x)][scale];
    for (int f = 0; f < k; ++f) {
      if (f == c) continue;
      // Copied first, because the loop below clears at(f, c).
      const uint8_t factor = at(f, c);
      if (factor == 0) continue;
      for (int x = 0; x < w; ++x) at(f, x) ^= mul[factor][at(c, x)];
    }
  }
  // Reached only on success, so a singular selection leaves inverse_out untouched.
  inverse_out.assign(static_cast<size_t>(k) * static_cast<size_t>(k), 0);
  for (int r = 0; r < k; ++r) {
    for (int c = 0; c < k; ++c) inverse_out[static_cast<size_t>(r * k + c)] = at(r, k + c);
  }
  return true;
}

}  // namespace ekv::filecrypto
