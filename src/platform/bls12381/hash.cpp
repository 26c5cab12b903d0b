#include <cstring>

#include "platform/bls12381/bls12381.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::bls12381 {

namespace {

// The digest of a few parts, on the crypto layer's stream.
class Sha256 {
 public:
  void Update(const uint8_t* p, size_t n) { s_.Update(ByteView(p, n)); }
  void Final(uint8_t out[32]) {
    auto d = s_.Final();
    std::memcpy(out, d.data(), 32);
  }

 private:
  crypto::Sha256Stream s_;
};

constexpr size_t kMaxXmdLen = 255 * 32;

void ExpandXmd(ByteView msg, ByteView dst_in, size_t len, uint8_t* out) {
  Sha256 h;
  uint8_t long_dst[32];
  ByteView dst = dst_in;
  if (dst.size() > 255) {
    static constexpr char kOversize[] = "H2C-OVERSIZE-DST-";
    h.Update(reinterpret_cast<const uint8_t*>(kOversize), sizeof(kOversize) - 1);
    h.Update(dst.data(), dst.size());
    h.Final(long_dst);
    dst = ByteView(long_dst, 32);
  }
  const uint8_t dst_len = (uint8_t)dst.size();
  static constexpr uint8_t kZeroPad[64] = {};
  uint8_t b0[32], bi[32];
  h.Update(kZeroPad, 64);
  h.Update(msg.data(), msg.size());
  const uint8_t tail[3] = {(uint8_t)(len >> 8), (uint8_t)len, 0};
  h.Update(tail, 3);
  h.Update(dst.data(), dst.size());
  h.Update(&dst_len, 1);
  h.Final(b0);
  const size_t ell = (len + 31) / 32;
  for (size_t i = 1; i <= ell; ++i) {
    uint8_t x[32];
    for (int j = 0; j < 32; ++j) x[j] = i == 1 ? b0[j] : (uint8_t)(b0[j] ^ bi[j]);
    const uint8_t idx = (uint8_t)i;
    h.Update(x, 32);
    h.Update(&idx, 1);
    h.Update(dst.data(), dst.size());
    h.Update(&dst_len, 1);
    h.Final(bi);
    const size_t take = std::min<size_t>(32, len - (i - 1) * 32);
    std::memcpy(out + (i - 1) * 32, bi, take);
  }
}

template <size_t N>
Fp Horner(const Fp (&k)[N], const Fp& x) {
  Fp acc = k[N - 1];
  for (size_t i = N - 1; i-- > 0;) acc = acc * x + k[i];
  return acc;
}

// sqrt(-Z^3) for Z = 11, Montgomery form.
constexpr Fp kSqrtMinusZ3 = {{0x43b571cad3215f1f, 0xccb460ef1c702dc2, 0x742d884f4f97100b,
                              0xdb2c3e3238a3382b, 0xe40f3fa13fce8f88, 0x0073a2af9892a2ff}};

// Simplified SWU onto E': y^2 = x^3 + A'x + B', straight from the suite's description
// (two square-root attempts at most).
void MapToIsoCurve(const Fp& u, Fp* x_out, Fp* y_out) {
  using namespace detail;
  Fp u2 = Square(u);
  Fp zu2 = kIsoZ * u2;
  Fp tv = Square(zu2) + zu2;
  Fp x1;
  if (IsZero(tv)) {
    x1 = kBOverZA;
  } else {
    x1 = kMinusBOverA * (kOne + Inverse(tv));
  }
  Fp gx1 = (Square(x1) + kIsoA) * x1 + kIsoB;
  // With p = 3 mod 4, y1 = gx1^((p+1)/4) squares to gx1 or, for a non-square, to -gx1.
  // In the second case gx2 = Z^3 u^6 gx1 and its root is u^3 y1 sqrt(-Z^3): one
  // exponentiation per map instead of two.
  Fp y = Pow(gx1, kExpSqrt, 6);
  Fp x = x1;
  if (!(Square(y) == gx1)) {
    x = zu2 * x1;
    y = u2 * u * y * kSqrtMinusZ3;
  }
  if (Sgn0(u) != Sgn0(y)) y = -y;
  *x_out = x;
  *y_out = y;
}

// The 11-isogeny E' -> E, landing in Jacobian coordinates so no inversion is needed; a
// vanishing denominator gives z = 0, the identity, as the suite requires.
G1 IsoMap(const Fp& x, const Fp& y) {
  using namespace detail;
  Fp xn = Horner(kIsoXnum, x);
  Fp xd = Horner(kIsoXden, x);
  Fp yn = Horner(kIsoYnum, x);
  Fp yd = Horner(kIsoYden, x);
  Fp z = xd * yd;
  Fp yd2 = Square(yd);
  G1 p;
  p.x = xn * xd * yd2;
  p.y = y * yn * Square(xd) * xd * yd2;
  p.z = z;
  return p;
}

}  // namespace

Result<Bytes> ExpandMessageXmd(ByteView msg, ByteView dst, size_t len) {
  if (len == 0 || len > kMaxXmdLen) return base::Fail("expand_message_xmd: bad output length");
  Bytes out(len);
  ExpandXmd(msg, dst, len, out.data());
  return out;
}

void HashToFieldG1(ByteView msg, ByteView dst, Fp u[2]) {
  uint8_t uniform[128];
  ExpandXmd(msg, dst, sizeof(uniform), uniform);
  u[0] = FpFromWide(uniform);
  u[1] = FpFromWide(uniform + 64);
}

G1 HashToG1(ByteView msg, ByteView dst) {
  Fp u[2];
  HashToFieldG1(msg, dst, u);
  Fp x, y;
  MapToIsoCurve(u[0], &x, &y);
  G1 q0 = IsoMap(x, y);
  MapToIsoCurve(u[1], &x, &y);
  G1 q1 = IsoMap(x, y);
  static constexpr uint64_t kHEff = 0xd201000000010001;  // 1 - x
  return Mul(q0 + q1, &kHEff, 1);
}

}  // namespace ekv::bls12381
