/*
 * Does the group arithmetic of G1 and G2 and converts points to and from their compressed
 * encodings. One set of templates serves both groups in Jacobian coordinates, where (x, y, z)
 * stands for the affine point (x/z^2, y/z^3) and z = 0 marks the identity. Decoding checks length,
 * flags and range, solves the curve equation for y, picks its sign and tests the subgroup, so a
 * decoded point other than the identity has z = 1. Encoding first divides z out again.
 */
#include <cstring>

#include "platform/bls12381/bls12381.hpp"

namespace ekv::bls12381 {

namespace {

// |x| of the curve parameter x = -0xd201000000010000.
constexpr uint64_t kAbsX = 0xd201000000010000;

template <class F>
struct Ops;
template <>
struct Ops<Fp> {
  static Fp One() { return detail::kOne; }
  static Fp B() { return detail::kB1; }
};
template <>
struct Ops<Fp2> {
  static Fp2 One() { return {detail::kOne, {}}; }
  static Fp2 B() { return detail::kB2; }
};

template <class P>
bool IsIdentityT(const P& p) {
  return IsZero(p.z);
}

template <class P>
P DoubleT(const P& p) {
  if (IsIdentityT(p)) return p;
  // dbl-2009-l (a = 0)
  auto a = Square(p.x);
  auto b = Square(p.y);
  auto c = Square(b);
  // d = 4xy^2: (x + b)^2 - a - c leaves 2xb, so a squaring replaces a product.
  auto d = Double(Square(p.x + b) - a - c);
  auto e = a + a + a;
  auto f = Square(e);
  P r;
  r.x = f - Double(d);
  auto c8 = Double(Double(Double(c)));
  r.y = e * (d - r.x) - c8;
  r.z = Double(p.y * p.z);
  return r;
}

template <class P>
P AddT(const P& p, const P& q) {
  if (IsIdentityT(p)) return q;
  if (IsIdentityT(q)) return p;
  // add-2007-bl
  auto z1z1 = Square(p.z);
  auto z2z2 = Square(q.z);
  auto u1 = p.x * z2z2;
  auto u2 = q.x * z1z1;
  auto s1 = p.y * q.z * z2z2;
  auto s2 = q.y * p.z * z1z1;
  auto h = u2 - u1;
  auto rr = Double(s2 - s1);
  // h = 0 means both points have the same affine x. With equal y the formula below would give z =
  // 0, the identity, instead of 2p, so DoubleT takes over. With opposite y the sum is the
  // identity, and id keeps the zero z it was initialised with.
  if (IsZero(h)) {
    if (IsZero(rr)) return DoubleT(p);
    P id{};
    id.x = Ops<decltype(p.x)>::One();
    id.y = Ops<decltype(p.x)>::One();
    return id;
  }
  auto i = Square(Double(h));
  auto j = h * i;
  auto v = u1 * i;
  P r;
  r.x = Square(rr) - j - Double(v);
  r.y = rr * (v - r.x) - Double(s1 * j);
  r.z = (Square(p.z + q.z) - z1z1 - z2z2) * h;
  return r;
}

template <class P>
P NegT(const P& p) {
  P r = p;
  r.y = -p.y;
  return r;
}

template <class P>
bool EqT(const P& a, const P& b) {
  // One point has many (x, y, z) forms, so x and y are compared after cross-multiplying by the
  // other point's z^2 and z^3. The identity is settled first: (0, 0, 0) would otherwise equal
  // every point.
  bool ia = IsIdentityT(a), ib = IsIdentityT(b);
  if (ia || ib) return ia == ib;
  auto z1z1 = Square(a.z);
  auto z2z2 = Square(b.z);
  if (!(a.x * z2z2 == b.x * z1z1)) return false;
  return a.y * z2z2 * b.z == b.y * z1z1 * a.z;
}

// Double-and-add from the top bit of k[n - 1] down. For k = 5, binary 101, r goes p, 2p, 4p + p.
// Leading zeros are skipped, and k = 0 leaves the identity. k is not reduced by the group order,
// since InSubgroup also multiplies points outside the subgroup.
template <class P>
P MulT(const P& p, const uint64_t* k, size_t n) {
  P r{};
  r.x = Ops<decltype(p.x)>::One();
  r.y = Ops<decltype(p.x)>::One();
  bool started = false;
  for (size_t i = n; i-- > 0;) {
    for (int b = 63; b >= 0; --b) {
      if (started) r = DoubleT(r);
      if ((k[i] >> b) & 1) {
        r = started ? AddT(r, p) : p;
        started = true;
      }
    }
  }
  return r;
}

template <class P>
bool OnCurveT(const P& p) {
  if (IsIdentityT(p)) return true;
  using F = decltype(p.x);
  // The affine equation times z^6, which avoids an inversion.
  auto z2 = Square(p.z);
  auto z6 = Square(z2) * z2;
  return Square(p.y) == Square(p.x) * p.x + Ops<F>::B() * z6;
}

// (x, y) from 48-byte x plus flags; the y sign is applied by the caller.
struct Flags {
  bool compressed, infinity, sign;
};
// p starts with byte 0x1a, so a coordinate leaves the top three bits of its first byte free for
// these flags.
Flags ReadFlags(uint8_t b) { return {(b & 0x80) != 0, (b & 0x40) != 0, (b & 0x20) != 0}; }

bool RestIsZero(ByteView in) {
  if (in[0] & 0x1f) return false;
  for (size_t i = 1; i < in.size(); ++i) {
    if (in[i]) return false;
  }
  return true;
}

}  // namespace

G1 G1Generator() { return {detail::kG1X, detail::kG1Y, detail::kOne}; }
G2 G2Generator() { return {detail::kG2X, detail::kG2Y, {detail::kOne, {}}}; }
G1 G1Identity() { return {detail::kOne, detail::kOne, {}}; }
G2 G2Identity() { return {{detail::kOne, {}}, {detail::kOne, {}}, {}}; }

bool IsIdentity(const G1& p) { return IsIdentityT(p); }
bool IsIdentity(const G2& p) { return IsIdentityT(p); }
bool operator==(const G1& a, const G1& b) { return EqT(a, b); }
bool operator==(const G2& a, const G2& b) { return EqT(a, b); }
G1 operator+(const G1& a, const G1& b) { return AddT(a, b); }
G2 operator+(const G2& a, const G2& b) { return AddT(a, b); }
G1 operator-(const G1& a) { return NegT(a); }
G2 operator-(const G2& a) { return NegT(a); }
G1 Double(const G1& a) { return DoubleT(a); }
G2 Double(const G2& a) { return DoubleT(a); }
G1 Mul(const G1& p, const uint64_t* k, size_t n) { return MulT(p, k, n); }
G2 Mul(const G2& p, const uint64_t* k, size_t n) { return MulT(p, k, n); }
bool IsOnCurve(const G1& p) { return OnCurveT(p); }
bool IsOnCurve(const G2& p) { return OnCurveT(p); }

bool InSubgroup(const G1& p) {
  // Scott, "A note on group membership tests for G1, G2 and GT on BLS pairing-friendly
  // curves": phi(P) = [-x^2]P exactly on the subgroup, phi(x, y) = (beta x, y).
  if (IsIdentity(p)) return true;
  // Scaling x alone scales the affine x by beta, because z is unchanged.
  G1 phi{p.x * detail::kBeta, p.y, p.z};
  G1 t = MulT(MulT(p, &kAbsX, 1), &kAbsX, 1);  // [x^2]P
  return EqT(phi, NegT(t));
}

bool InSubgroup(const G2& p) {
  // psi(Q) = [x]Q exactly on the subgroup; psi is the untwist-Frobenius-twist map.
  if (IsIdentity(p)) return true;
  // Conjugation is the p-power map on Fp2 and respects products, so applying it to x, y and z
  // applies it to the affine point.
  G2 psi{Conjugate(p.x) * detail::kPsiX, Conjugate(p.y) * detail::kPsiY, Conjugate(p.z)};
  G2 t = NegT(MulT(p, &kAbsX, 1));  // x is negative
  return EqT(psi, t);
}

Result<G1> DecompressG1(ByteView in) {
  if (in.size() != 48) return base::Fail(ErrInvalidPoint.With("G1 encoding is not 48 bytes"));
  Flags f = ReadFlags(in[0]);
  if (!f.compressed) return base::Fail(ErrInvalidPoint.With("compression flag not set"));
  if (f.infinity) {
    // The identity has a single accepted encoding: 0xc0 followed by zeros.
    if (f.sign || !RestIsZero(in)) {
      return base::Fail(ErrInvalidPoint.With("malformed identity encoding"));
    }
    return G1Identity();
  }
  uint8_t buf[48];
  std::memcpy(buf, in.data(), 48);
  buf[0] &= 0x1f;
  Fp x;
  if (!FpFromBytes(buf, &x)) return base::Fail(ErrInvalidPoint.With("coordinate not below p"));
  Fp y;
  if (!Sqrt(Square(x) * x + detail::kB1, &y)) {
    return base::Fail(ErrInvalidPoint.With("not on the curve"));
  }
  // Sqrt may return either root; the sign bit says which of y and -y was encoded.
  if (IsLexLargest(y) != f.sign) y = -y;
  G1 p{x, y, detail::kOne};
  // Solving for y proves only that the point is on the curve, which also holds points outside the
  // subgroup.
  if (!InSubgroup(p)) return base::Fail(ErrInvalidPoint.With("not in the prime-order subgroup"));
  return p;
}

Result<G2> DecompressG2(ByteView in) {
  if (in.size() != 96) return base::Fail(ErrInvalidPoint.With("G2 encoding is not 96 bytes"));
  Flags f = ReadFlags(in[0]);
  if (!f.compressed) return base::Fail(ErrInvalidPoint.With("compression flag not set"));
  if (f.infinity) {
    if (f.sign || !RestIsZero(in)) {
      return base::Fail(ErrInvalidPoint.With("malformed identity encoding"));
    }
    return G2Identity();
  }
  uint8_t buf[48];
  std::memcpy(buf, in.data(), 48);
  buf[0] &= 0x1f;
  Fp2 x;
  // c1 comes first and shares its top byte with the flags. The second half is not masked, so a
  // stray bit among its top three makes c0 too large and is refused.
  if (!FpFromBytes(buf, &x.c1) || !FpFromBytes(in.data() + 48, &x.c0)) {
    return base::Fail(ErrInvalidPoint.With("coordinate not below p"));
  }
  Fp2 y;
  if (!Sqrt(Square(x) * x + detail::kB2, &y)) {
    return base::Fail(ErrInvalidPoint.With("not on the curve"));
  }
  if (IsLexLargest(y) != f.sign) y = -y;
  G2 p{x, y, {detail::kOne, {}}};
  if (!InSubgroup(p)) return base::Fail(ErrInvalidPoint.With("not in the prime-order subgroup"));
  return p;
}

namespace {

// p must not be the identity: Inverse(0) is 0, and the result would be (0, 0, 1). Callers test for
// it first.
template <class P>
P ToAffineT(const P& p) {
  if (p.z == Ops<decltype(p.x)>::One()) return p;  // decoded points already are
  auto zi = Inverse(p.z);
  auto zi2 = Square(zi);
  P r;
  r.x = p.x * zi2;
  r.y = p.y * zi2 * zi;
  r.z = Ops<decltype(p.x)>::One();
  return r;
}

}  // namespace

std::array<uint8_t, 48> Compress(const G1& p) {
  std::array<uint8_t, 48> out{};
  if (IsIdentity(p)) {
    out[0] = 0xc0;
    return out;
  }
  G1 a = ToAffineT(p);
  FpToBytes(a.x, out.data());
  out[0] |= 0x80;
  if (IsLexLargest(a.y)) out[0] |= 0x20;
  return out;
}

std::array<uint8_t, 96> Compress(const G2& p) {
  std::array<uint8_t, 96> out{};
  if (IsIdentity(p)) {
    out[0] = 0xc0;
    return out;
  }
  G2 a = ToAffineT(p);
  FpToBytes(a.x.c1, out.data());
  FpToBytes(a.x.c0, out.data() + 48);
  out[0] |= 0x80;
  if (IsLexLargest(a.y)) out[0] |= 0x20;
  return out;
}

// Shared with the pairing.
G1 ToAffine(const G1& p) { return IsIdentity(p) ? p : ToAffineT(p); }
G2 ToAffine(const G2& p) { return IsIdentity(p) ? p : ToAffineT(p); }

}  // namespace ekv::bls12381
