/*
 * Holds field operations built on fixed exponents, namely inversion and square roots, and those
 * that convert between Montgomery form and canonical limbs or big-endian bytes, along with the
 * Frobenius map and cyclotomic squaring in Fp12. Sign and parity belong to the canonical value, so
 * their tests leave Montgomery form first. Limb arrays start with the lowest limb, byte strings
 * with the highest byte.
 */
#include "platform/bls12381/field.hpp"

namespace ekv::bls12381 {

using detail::u128;

// a^(p-1) = 1 for nonzero a, so a^(p-2) is the inverse.
Fp Inverse(const Fp& a) { return Pow(a, detail::kExpPMinus2, 6); }

bool Sqrt(const Fp& a, Fp* root) {
  Fp r = Pow(a, detail::kExpSqrt, 6);  // p = 3 mod 4
  // For a non-square, r^2 is -a; root is then left unwritten.
  if (!(Square(r) == a)) return false;
  *root = r;
  return true;
}

Fp FpFromCanonical(const uint64_t limbs[6]) {
  Fp a;
  for (int i = 0; i < 6; ++i) a.l[i] = limbs[i];
  // The product divides by R = 2^384, so a * R^2 / R gives a * R.
  return a * detail::kR2;
}

void FpToCanonical(const Fp& a, uint64_t limbs[6]) {
  Fp one{{1, 0, 0, 0, 0, 0}};
  // A factor of plain 1 leaves only the division by R.
  Fp c = a * one;
  for (int i = 0; i < 6; ++i) limbs[i] = c.l[i];
}

bool FpFromBytes(const uint8_t in[48], Fp* out) {
  uint64_t limbs[6];
  for (int i = 0; i < 6; ++i) {
    uint64_t w = 0;
    // Limb 0 takes bytes 40 to 47 and limb 5 takes bytes 0 to 7.
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[(5 - i) * 8 + j];
    limbs[i] = w;
  }
  if (detail::GeqP(limbs)) return false;
  *out = FpFromCanonical(limbs);
  return true;
}

void FpToBytes(const Fp& a, uint8_t out[48]) {
  uint64_t limbs[6];
  FpToCanonical(a, limbs);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 8; ++j) out[(5 - i) * 8 + j] = (uint8_t)(limbs[i] >> (56 - 8 * j));
  }
}

Fp FpFromWide(const uint8_t in[64]) {
  // in = hi * 2^384 + lo with hi below 2^128.
  uint64_t lo[6];
  // lo may be anything below 2^384, which is less than 10p, so the reduction after this loop
  // subtracts p at most nine times.
  for (int i = 0; i < 6; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[16 + (5 - i) * 8 + j];
    lo[i] = w;
  }
  while (detail::GeqP(lo)) detail::SubP(lo);
  uint64_t hi[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[(1 - i) * 8 + j];
    hi[i] = w;
  }
  // Montgomery form of hi * R is (hi * R) * R / R, i.e. two multiplications by R^2.
  return FpFromCanonical(lo) + FpFromCanonical(hi) * detail::kR2;
}

// For nonzero a exactly one of a and -a passes, so one bit can tell two roots apart. Zero gives
// false.
bool IsLexLargest(const Fp& a) {
  uint64_t c[6];
  FpToCanonical(a, c);
  // (p-1)/2
  static constexpr uint64_t kHalf[6] = {0xdcff7fffffffd555, 0x0f55ffff58a9ffff, 0xb39869507b587b12,
                                        0xb23ba5c279c2895f, 0x258dd3db21a5d66b, 0x0d0088f51cbff34d};
  for (int i = 5; i >= 0; --i) {
    if (c[i] != kHalf[i]) return c[i] > kHalf[i];
  }
  return false;
}

bool Sgn0(const Fp& a) {
  uint64_t c[6];
  FpToCanonical(a, c);
  return c[0] & 1;
}

namespace {

Fp2 Pow(const Fp2& a, const uint64_t* e, size_t n) {
  Fp2 r{detail::kOne, {}};
  bool started = false;
  for (size_t i = n; i-- > 0;) {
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

}  // namespace

bool Sqrt(const Fp2& a, Fp2* root) {
  // Adj and Rodriguez-Henriquez, "Square root computation over even extension fields",
  // algorithm 9 (p = 3 mod 4).
  Fp2 a1 = Pow(a, detail::kExpP34, 6);
  Fp2 alpha = a1 * (a1 * a);
  Fp2 x0 = a1 * a;
  Fp2 minus_one{-detail::kOne, {}};
  Fp2 x;
  if (alpha == minus_one) {
    // x0^2 = alpha * a, here -a. Multiplying x0 by u, with u^2 = -1, gives a root: u(c0 + c1 u) =
    // -c1 + c0 u.
    x = {-x0.c1, x0.c0};
  } else {
    Fp2 one{detail::kOne, {}};
    x = Pow(alpha + one, detail::kExpLegendre, 6) * x0;
  }
  if (!(Square(x) == a)) return false;
  *root = x;
  return true;
}

bool IsLexLargest(const Fp2& a) {
  if (!IsZero(a.c1)) return IsLexLargest(a.c1);
  return IsLexLargest(a.c0);
}

Fp12 Fp12One() {
  Fp12 r{};
  r.c0.c0.c0 = detail::kOne;
  return r;
}

Fp12 Frobenius(const Fp12& a) {
  using detail::kFrob12;
  // Coefficient of w^k picks up gamma^k with gamma = (1+u)^((p-1)/6).
  Fp12 r;
  // v = w^2, so c0 holds the even powers of w and c1 the odd ones; for example c1.c1 belongs to v
  // w = w^3 and takes kFrob12[3].
  r.c0.c0 = Conjugate(a.c0.c0);
  r.c0.c1 = Conjugate(a.c0.c1) * kFrob12[2];
  r.c0.c2 = Conjugate(a.c0.c2) * kFrob12[4];
  r.c1.c0 = Conjugate(a.c1.c0) * kFrob12[1];
  r.c1.c1 = Conjugate(a.c1.c1) * kFrob12[3];
  r.c1.c2 = Conjugate(a.c1.c2) * kFrob12[5];
  return r;
}

namespace {

// (a + b s)^2 in Fp4 = Fp2[s]/(s^2 - (1+u)).
inline void Fp4Square(const Fp2& a, const Fp2& b, Fp2* c0, Fp2* c1) {
  Fp2 t0 = Square(a);
  Fp2 t1 = Square(b);
  *c0 = MulByXi(t1) + t0;
  *c1 = Square(a + b) - t0 - t1;
}

}  // namespace

Fp12 CyclotomicSquare(const Fp12& f) {
  // Granger and Scott, "Faster squaring in the cyclotomic subgroup of sixth degree
  // extensions".
  Fp2 z0 = f.c0.c0, z4 = f.c0.c1, z3 = f.c0.c2;
  Fp2 z2 = f.c1.c0, z1 = f.c1.c1, z5 = f.c1.c2;
  Fp2 t0, t1, t2, t3;
  Fp4Square(z0, z1, &t0, &t1);
  // The two steps give 3 t0 - 2 z0; the pair for z1 gives 3 t1 + 2 z1.
  z0 = t0 - z0;
  z0 = Double(z0) + t0;
  z1 = t1 + z1;
  z1 = Double(z1) + t1;
  // Both pairs are squared before z2 to z5 are overwritten, as the new z4 and z5 come from the old
  // z2 and z3 and the other way round.
  Fp4Square(z2, z3, &t0, &t1);
  Fp4Square(z4, z5, &t2, &t3);
  z4 = t0 - z4;
  z4 = Double(z4) + t0;
  z5 = t1 + z5;
  z5 = Double(z5) + t1;
  t0 = MulByXi(t3);
  z2 = t0 + z2;
  z2 = Double(z2) + t0;
  z3 = t2 - z3;
  z3 = Double(z3) + t2;
  return {{z0, z4, z3}, {z2, z1, z5}};
}

}  // namespace ekv::bls12381
