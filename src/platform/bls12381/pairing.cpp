#include "platform/bls12381/bls12381.hpp"

namespace ekv::bls12381 {

namespace {

constexpr uint64_t kPairingAbsX = 0xd201000000010000;

using LineCoeffs = G2Prepared::Line;

// Jacobian doubling of T on the twist with the tangent line at T, after Costello,
// Lange and Naehrig, "Faster pairing computations on curves with high-degree twists".
// Lines are only right up to factors in subfields, which the final exponentiation removes.
LineCoeffs DoublingStep(G2& t) {
  Fp2 tmp0 = Square(t.x);
  Fp2 tmp1 = Square(t.y);
  Fp2 tmp2 = Square(tmp1);
  Fp2 tmp3 = Double(Square(tmp1 + t.x) - tmp0 - tmp2);
  Fp2 tmp4 = tmp0 + tmp0 + tmp0;
  Fp2 tmp6 = t.x + tmp4;
  Fp2 tmp5 = Square(tmp4);
  Fp2 zsq = Square(t.z);
  t.x = tmp5 - tmp3 - tmp3;
  t.z = Square(t.z + t.y) - tmp1 - zsq;
  t.y = (tmp3 - t.x) * tmp4 - Double(Double(Double(tmp2)));
  Fp2 l1 = -Double(tmp4 * zsq);
  Fp2 l2 = Square(tmp6) - tmp0 - tmp5 - Double(Double(tmp1));
  Fp2 l0 = Double(t.z * zsq);
  return {l0, l1, l2};
}

// T + Q with the line through them; Q affine.
LineCoeffs AdditionStep(G2& t, const G2& q) {
  Fp2 zsq = Square(t.z);
  Fp2 ysq = Square(q.y);
  Fp2 t0 = zsq * q.x;
  Fp2 t1 = (Square(q.y + t.z) - ysq - zsq) * zsq;
  Fp2 t2 = t0 - t.x;
  Fp2 t3 = Square(t2);
  Fp2 t4 = Double(Double(t3));
  Fp2 t5 = t4 * t2;
  Fp2 t6 = t1 - t.y - t.y;
  Fp2 t9 = t6 * q.x;
  Fp2 t7 = t4 * t.x;
  t.x = Square(t6) - t5 - t7 - t7;
  t.z = Square(t.z + t2) - zsq - t3;
  Fp2 t10 = q.y + t.z;
  Fp2 t8 = (t7 - t.x) * t6;
  t.y = t8 - Double(t.y * t5);
  t10 = Square(t10) - ysq - Square(t.z);
  t9 = Double(t9) - t10;
  Fp2 l0 = Double(t.z);
  Fp2 l1 = Double(-t6);
  return {l0, l1, t9};
}

inline Fp12 Ell(const Fp12& f, const LineCoeffs& c, const G1& p) {
  return MulBy014(f, c.c2, c.c1 * p.x, c.c0 * p.y);
}

Fp12 CycExpAbsX(const Fp12& a) {
  Fp12 r = a;
  for (int b = 62; b >= 0; --b) {
    r = CyclotomicSquare(r);
    if ((kPairingAbsX >> b) & 1) r = r * a;
  }
  return r;
}

// a^x for the negative curve parameter x; a in the cyclotomic subgroup, where the
// inverse is the conjugate.
Fp12 CycExpX(const Fp12& a) { return Conjugate(CycExpAbsX(a)); }

// f^(3 (p^12 - 1) / r). The extra factor 3 is coprime to r, so the result is one
// exactly when the true pairing value is; this exponent splits most cheaply
// (Hayashida, Hayasaka and Teruya: 3 (p^4 - p^2 + 1) / r =
// (x - 1)^2 (x + p) (x^2 + p^2 - 1) + 3).
Fp12 FinalExponentiation(const Fp12& f) {
  Fp12 t = Conjugate(f) * Inverse(f);                                     // ^(p^6 - 1)
  Fp12 m = Frobenius(Frobenius(t)) * t;                                   // ^(p^2 + 1)
  Fp12 a = CycExpX(m) * Conjugate(m);                                     // m^(x - 1)
  a = CycExpX(a) * Conjugate(a);                                          // m^((x - 1)^2)
  Fp12 b = CycExpX(a) * Frobenius(a);                                     // ^(x + p)
  Fp12 c = CycExpX(CycExpX(b)) * Frobenius(Frobenius(b)) * Conjugate(b);  // ^(x^2 + p^2 - 1)
  return c * CyclotomicSquare(m) * m;
}

}  // namespace

G2Prepared::G2Prepared(const G2& q_in) {
  if (bls12381::IsIdentity(q_in)) return;
  const G2 q = ToAffine(q_in);
  G2 t = q;
  lines_.reserve(70);
  for (int b = 62; b >= 0; --b) {
    lines_.push_back(DoublingStep(t));
    if ((kPairingAbsX >> b) & 1) lines_.push_back(AdditionStep(t, q));
  }
}

const G2Prepared& G2GeneratorPrepared() {
  static const G2Prepared g(G2Generator());
  return g;
}

bool PairingProductIsOne(const G1& p1, const G2Prepared& q1, const G1& p2, const G2Prepared& q2) {
  G1 ps[2];
  const std::vector<LineCoeffs>* ls[2];
  int n = 0;
  if (!IsIdentity(p1) && !q1.IsIdentity()) {
    ps[n] = ToAffine(p1);
    ls[n++] = &q1.Lines();
  }
  if (!IsIdentity(p2) && !q2.IsIdentity()) {
    ps[n] = ToAffine(p2);
    ls[n++] = &q2.Lines();
  }
  if (n == 0) return true;
  // The lines come in loop order: one per doubling, one more per set bit of |x|.
  Fp12 f = Fp12One();
  size_t k = 0;
  for (int b = 62; b >= 0; --b) {
    if (b != 62) f = Square(f);
    for (int i = 0; i < n; ++i) f = Ell(f, (*ls[i])[k], ps[i]);
    ++k;
    if ((kPairingAbsX >> b) & 1) {
      for (int i = 0; i < n; ++i) f = Ell(f, (*ls[i])[k], ps[i]);
      ++k;
    }
  }
  f = Conjugate(f);  // x < 0
  return FinalExponentiation(f) == Fp12One();
}

bool VerifyG1Signature(const G2Prepared& public_key, ByteView msg, const G1& signature,
                       ByteView dst) {
  G1 h = HashToG1(msg, dst);
  return PairingProductIsOne(signature, G2GeneratorPrepared(), -h, public_key);
}

bool PairingProductIsOne(const G1& p1, const G2& q1, const G1& p2, const G2& q2) {
  G1 ps[2];
  G2 qs[2];
  int n = 0;
  if (!IsIdentity(p1) && !IsIdentity(q1)) {
    ps[n] = ToAffine(p1);
    qs[n] = ToAffine(q1);
    ++n;
  }
  if (!IsIdentity(p2) && !IsIdentity(q2)) {
    ps[n] = ToAffine(p2);
    qs[n] = ToAffine(q2);
    ++n;
  }
  if (n == 0) return true;
  G2 ts[2] = {qs[0], n > 1 ? qs[1] : qs[0]};
  Fp12 f = Fp12One();
  bool first = true;
  for (int b = 62; b >= 0; --b) {
    if (!first) f = Square(f);
    first = false;
    for (int i = 0; i < n; ++i) f = Ell(f, DoublingStep(ts[i]), ps[i]);
    if ((kPairingAbsX >> b) & 1) {
      for (int i = 0; i < n; ++i) f = Ell(f, AdditionStep(ts[i], qs[i]), ps[i]);
    }
  }
  f = Conjugate(f);  // x < 0
  return FinalExponentiation(f) == Fp12One();
}

bool VerifyG1Signature(const G2& public_key, ByteView msg, const G1& signature, ByteView dst) {
  G1 h = HashToG1(msg, dst);
  return PairingProductIsOne(signature, G2Generator(), -h, public_key);
}

}  // namespace ekv::bls12381
