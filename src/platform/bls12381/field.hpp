// Field tower of BLS12-381: Fp (6 x 64-bit limbs, Montgomery form), Fp2 = Fp[u]/(u^2+1),
// Fp6 = Fp2[v]/(v^3-(1+u)), Fp12 = Fp6[w]/(w^2-v). Elements are always fully reduced.
// Nothing here is constant time: only public values are ever processed.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace ekv::bls12381 {

struct Fp {
  uint64_t l[6];
};
struct Fp2 {
  Fp c0, c1;
};
struct Fp6 {
  Fp2 c0, c1, c2;
};
struct Fp12 {
  Fp6 c0, c1;
};

namespace detail {

using u128 = unsigned __int128;

inline constexpr uint64_t kP[6] = {0xb9feffffffffaaab, 0x1eabfffeb153ffff, 0x6730d2a0f6b0f624,
                                   0x64774b84f38512bf, 0x4b1ba7b6434bacd7, 0x1a0111ea397fe69a};
inline constexpr uint64_t kPInv = 0x89f3fffcfffcfffd;  // -p^-1 mod 2^64

inline bool GeqP(const uint64_t* t) {
#pragma GCC unroll 6
  for (int i = 5; i >= 0; --i) {
    if (t[i] != kP[i]) return t[i] > kP[i];
  }
  return true;
}

inline void SubP(uint64_t* t) {
  uint64_t borrow = 0;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    u128 d = (u128)t[i] - kP[i] - borrow;
    t[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
}

}  // namespace detail
}  // namespace ekv::bls12381

#include "platform/bls12381/constants.inc"

namespace ekv::bls12381 {

// ---- Fp ----

namespace detail {
// Carry-chain steps; the x86 intrinsics compile to adc/sbb.
#if defined(__x86_64__)
inline uint8_t AddC(uint8_t c, uint64_t a, uint64_t b, uint64_t* out) {
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  *out = r;
  return c;
}
inline uint8_t SubB(uint8_t c, uint64_t a, uint64_t b, uint64_t* out) {
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  *out = r;
  return c;
}
#else
inline uint8_t AddC(uint8_t c, uint64_t a, uint64_t b, uint64_t* out) {
  u128 x = (u128)a + b + c;
  *out = (uint64_t)x;
  return (uint8_t)(x >> 64);
}
inline uint8_t SubB(uint8_t c, uint64_t a, uint64_t b, uint64_t* out) {
  u128 x = (u128)a - b - c;
  *out = (uint64_t)x;
  return (uint8_t)((x >> 64) & 1);
}
#endif
}  // namespace detail

inline Fp operator+(const Fp& a, const Fp& b) {
  // 2p < 2^384: the sum never carries out. Subtract p and keep whichever is in range,
  // without a branch.
  uint64_t t[6], s[6];
  uint8_t c = 0;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) c = detail::AddC(c, a.l[i], b.l[i], &t[i]);
  c = 0;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) c = detail::SubB(c, t[i], detail::kP[i], &s[i]);
  const uint64_t keep_t = 0 - (uint64_t)c;
  Fp r;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) r.l[i] = (t[i] & keep_t) | (s[i] & ~keep_t);
  return r;
}

inline Fp operator-(const Fp& a, const Fp& b) {
  uint64_t t[6];
  uint8_t c = 0;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) c = detail::SubB(c, a.l[i], b.l[i], &t[i]);
  const uint64_t add_p = 0 - (uint64_t)c;
  Fp r;
  c = 0;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) c = detail::AddC(c, t[i], detail::kP[i] & add_p, &r.l[i]);
  return r;
}

inline bool IsZero(const Fp& a) {
  return (a.l[0] | a.l[1] | a.l[2] | a.l[3] | a.l[4] | a.l[5]) == 0;
}

inline Fp operator-(const Fp& a) {
  static constexpr Fp kZero{};
  return kZero - a;
}

// Montgomery product a*b/R, portable CIOS. The top limb of p is below 2^62, so the loop
// needs no extra carry word.
namespace detail {
inline Fp MulPortable(const Fp& a, const Fp& b) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    u128 A = (u128)a.l[0] * b.l[i] + t[0];
    t[0] = (uint64_t)A;
    uint64_t m = t[0] * detail::kPInv;
    u128 C = (u128)m * kP[0] + t[0];
#pragma GCC unroll 6
    for (int j = 1; j < 6; ++j) {
      A = (u128)a.l[j] * b.l[i] + t[j] + (uint64_t)(A >> 64);
      t[j] = (uint64_t)A;
      C = (u128)m * kP[j] + t[j] + (uint64_t)(C >> 64);
      t[j - 1] = (uint64_t)C;
    }
    t[5] = (uint64_t)(C >> 64) + (uint64_t)(A >> 64);
  }
  if (detail::GeqP(t)) detail::SubP(t);
  Fp r;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) r.l[i] = t[i];
  return r;
}
}  // namespace detail

#if defined(__x86_64__) && defined(__ELF__)
#define EKV_BLS12381_X86_ASM 1
namespace detail {
extern "C" void ekv_bls12381_mul_mont_x86(uint64_t* out, const uint64_t* a, const uint64_t* b);
extern const bool kHaveMulx;
}  // namespace detail
#else
#define EKV_BLS12381_X86_ASM 0
#endif

inline Fp operator*(const Fp& a, const Fp& b) {
#if EKV_BLS12381_X86_ASM
  if (detail::kHaveMulx) {
    Fp r;
    detail::ekv_bls12381_mul_mont_x86(r.l, a.l, b.l);
    return r;
  }
#endif
  return detail::MulPortable(a, b);
}

inline bool operator==(const Fp& a, const Fp& b) {
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    if (a.l[i] != b.l[i]) return false;
  }
  return true;
}

inline Fp Square(const Fp& a) { return a * a; }
inline Fp Double(const Fp& a) { return a + a; }

// a^e for a little-endian exponent of n limbs.
inline Fp Pow(const Fp& a, const uint64_t* e, size_t n);
Fp Inverse(const Fp& a);  // 0 maps to 0
// The square root when a is a square.
bool Sqrt(const Fp& a, Fp* root);
Fp FpFromCanonical(const uint64_t limbs[6]);  // limbs < p
void FpToCanonical(const Fp& a, uint64_t limbs[6]);
// Parses 48 big-endian bytes; false when the value is not below p.
bool FpFromBytes(const uint8_t in[48], Fp* out);
void FpToBytes(const Fp& a, uint8_t out[48]);
// The value of 64 big-endian bytes reduced mod p.
Fp FpFromWide(const uint8_t in[64]);
// Whether the canonical value exceeds (p-1)/2.
bool IsLexLargest(const Fp& a);
// Parity of the canonical value (sgn0 of the hash-to-curve suites).
bool Sgn0(const Fp& a);

inline Fp Pow(const Fp& a, const uint64_t* e, size_t n) {
  Fp r = detail::kOne;
  bool started = false;
  for (size_t i = n; i-- > 0;) {
#pragma GCC unroll 6
    for (int b = 63; b >= 0; --b) {
      if (started) r = Square(r);
      if ((e[i] >> b) & 1) {
        r = started ? r * a : a;
        started = true;
      }
    }
  }
  return r;
}

// ---- Fp2 ----

inline Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
inline Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
inline Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  Fp v0 = a.c0 * b.c0;
  Fp v1 = a.c1 * b.c1;
  return {v0 - v1, (a.c0 + a.c1) * (b.c0 + b.c1) - v0 - v1};
}
inline Fp2 operator*(const Fp2& a, const Fp& b) { return {a.c0 * b, a.c1 * b}; }
inline Fp2 Square(const Fp2& a) {
  Fp t = a.c0 * a.c1;
  return {(a.c0 + a.c1) * (a.c0 - a.c1), t + t};
}
inline Fp2 Double(const Fp2& a) { return a + a; }
inline bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
inline bool IsZero(const Fp2& a) { return IsZero(a.c0) && IsZero(a.c1); }
inline Fp2 Conjugate(const Fp2& a) { return {a.c0, -a.c1}; }
// Times the non-residue 1+u.
inline Fp2 MulByXi(const Fp2& a) { return {a.c0 - a.c1, a.c0 + a.c1}; }
inline Fp2 Inverse(const Fp2& a) {
  Fp t = Inverse(Square(a.c0) + Square(a.c1));
  return {a.c0 * t, -(a.c1 * t)};
}
bool Sqrt(const Fp2& a, Fp2* root);
bool IsLexLargest(const Fp2& a);

// ---- Fp6 ----

inline Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
inline Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
inline Fp6 operator-(const Fp6& a) { return {-a.c0, -a.c1, -a.c2}; }
inline Fp6 operator*(const Fp6& a, const Fp6& b) {
  Fp2 aa = a.c0 * b.c0;
  Fp2 bb = a.c1 * b.c1;
  Fp2 cc = a.c2 * b.c2;
  Fp2 t1 = MulByXi((a.c1 + a.c2) * (b.c1 + b.c2) - bb - cc) + aa;
  Fp2 t2 = (a.c0 + a.c1) * (b.c0 + b.c1) - aa - bb + MulByXi(cc);
  Fp2 t3 = (a.c0 + a.c2) * (b.c0 + b.c2) - aa + bb - cc;
  return {t1, t2, t3};
}
inline Fp6 Square(const Fp6& a) {
  // CH-SQR2
  Fp2 s0 = Square(a.c0);
  Fp2 ab = a.c0 * a.c1;
  Fp2 s1 = ab + ab;
  Fp2 s2 = Square(a.c0 - a.c1 + a.c2);
  Fp2 bc = a.c1 * a.c2;
  Fp2 s3 = bc + bc;
  Fp2 s4 = Square(a.c2);
  return {MulByXi(s3) + s0, MulByXi(s4) + s1, s1 + s2 + s3 - s0 - s4};
}
// Times v.
inline Fp6 MulByV(const Fp6& a) { return {MulByXi(a.c2), a.c0, a.c1}; }
inline bool operator==(const Fp6& a, const Fp6& b) {
  return a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2;
}
inline bool IsZero(const Fp6& a) { return IsZero(a.c0) && IsZero(a.c1) && IsZero(a.c2); }
// a * (b0 + b1 v)
inline Fp6 MulBy01(const Fp6& a, const Fp2& b0, const Fp2& b1) {
  Fp2 aa = a.c0 * b0;
  Fp2 bb = a.c1 * b1;
  Fp2 t1 = MulByXi(a.c2 * b1) + aa;
  Fp2 t2 = (b0 + b1) * (a.c0 + a.c1) - aa - bb;
  Fp2 t3 = a.c2 * b0 + bb;
  return {t1, t2, t3};
}
// a * (b1 v)
inline Fp6 MulBy1(const Fp6& a, const Fp2& b1) {
  return {MulByXi(a.c2 * b1), a.c0 * b1, a.c1 * b1};
}
inline Fp6 Inverse(const Fp6& a) {
  Fp2 t0 = Square(a.c0) - MulByXi(a.c1 * a.c2);
  Fp2 t1 = MulByXi(Square(a.c2)) - a.c0 * a.c1;
  Fp2 t2 = Square(a.c1) - a.c0 * a.c2;
  Fp2 den = Inverse(MulByXi(a.c1 * t2 + a.c2 * t1) + a.c0 * t0);
  return {t0 * den, t1 * den, t2 * den};
}

// ---- Fp12 ----

inline Fp12 operator*(const Fp12& a, const Fp12& b) {
  Fp6 aa = a.c0 * b.c0;
  Fp6 bb = a.c1 * b.c1;
  return {aa + MulByV(bb), (a.c0 + a.c1) * (b.c0 + b.c1) - aa - bb};
}
inline Fp12 Square(const Fp12& a) {
  Fp6 ab = a.c0 * a.c1;
  Fp6 c0 = (a.c0 + a.c1) * (a.c0 + MulByV(a.c1)) - ab - MulByV(ab);
  return {c0, ab + ab};
}
inline Fp12 Conjugate(const Fp12& a) { return {a.c0, -a.c1}; }
inline bool operator==(const Fp12& a, const Fp12& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
inline Fp12 Inverse(const Fp12& a) {
  Fp6 t = Inverse(Square(a.c0) - MulByV(Square(a.c1)));
  return {a.c0 * t, -(a.c1 * t)};
}
// a * (b0 + b1 v + b4 v w): the shape of a line evaluated at a G1 point.
inline Fp12 MulBy014(const Fp12& a, const Fp2& b0, const Fp2& b1, const Fp2& b4) {
  Fp6 aa = MulBy01(a.c0, b0, b1);
  Fp6 bb = MulBy1(a.c1, b4);
  Fp6 c1 = MulBy01(a.c1 + a.c0, b0, b1 + b4) - aa - bb;
  return {MulByV(bb) + aa, c1};
}
Fp12 Frobenius(const Fp12& a);  // a^p
Fp12 Fp12One();
// Squaring for elements of the cyclotomic subgroup (after the easy part of the final
// exponentiation), about twice as fast as Square.
Fp12 CyclotomicSquare(const Fp12& a);

}  // namespace ekv::bls12381
