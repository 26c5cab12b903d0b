// GF(2^8) arithmetic (polynomial 0x11d) and the Cauchy code of the recovery
// layout. The byte-by-byte rules are the reference; the bulk work runs through
// ISA-L, which uses the same field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/bytes.hpp"

namespace ekv::filecrypto {

uint8_t gfMul(uint8_t a, uint8_t b);
// 0 has no inverse and maps to 0.
uint8_t inverse(uint8_t x);
// Identity for the k data rows, Cauchy entries inverse(row ^ column) below.
uint8_t generator(int row, int column, int k);
// destination[i] ^= c * source[i]; source must not be longer than destination.
void accumulate(base::MutableByteView destination, base::ByteView source, uint8_t c);

// out[j] = sum over c of matrix[j * inputs + c] * in[c], byte by byte, where an
// input shorter than the outputs counts as followed by zeros. Every output
// must have the same length and no input may be longer.
void combine(std::span<const uint8_t> matrix, std::span<const base::ByteView> in,
             std::span<const base::MutableByteView> out);

// The p parity rows of a stripe of k data pieces.
std::vector<uint8_t> parityMatrix(int k, int p);

// Gauss-Jordan inverse of the k x k matrix whose row t is generator row
// selected[t]; false when singular.
bool invertSelection(std::span<const int> selected, int k, std::vector<uint8_t>& inverse_out);

}  // namespace ekv::filecrypto
