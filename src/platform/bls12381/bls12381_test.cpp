/*
 * Tests the curve code from the bottom up: field and tower arithmetic, group law, point encodings,
 * subgroup membership, hash-to-curve and finally the pairing. Expected results come from algebraic
 * laws, from fixed vectors, or from a slower path to the same answer, such as multiplying by kR to
 * judge the fast subgroup test. Later tests lean on operations that earlier ones check, so the
 * first failing test is the one to look at first. Loops that search for suitable points also
 * record what they found, since a search that finds nothing would otherwise pass.
 */
#include "platform/bls12381/bls12381.hpp"
#include "platform/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ekv::bls12381 {
namespace {

base::Bytes FromHex(std::string_view hex) { return encoding::HexDecode(hex).value(); }
std::string ToHex(base::ByteView b) { return encoding::HexEncode(b); }

std::string FpHex(const Fp& a) {
  uint8_t b[48];
  FpToBytes(a, b);
  return ToHex(base::ByteView(b, 48));
}

// The subgroup order r, least significant limb first as Mul expects. A curve point lies in the
// subgroup exactly when [r] times it is the identity.
constexpr uint64_t kR[4] = {0xffffffff00000001, 0x53bda402fffe5bfe, 0x3339d80809a1d805,
                            0x73eda753299d7d48};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(Field, ArithmeticIdentities) {
  Fp a = G1Generator().x;
  Fp b = G1Generator().y;
  EXPECT_EQ(a * Inverse(a), detail::kOne);
  EXPECT_EQ((a + b) - b, a);
  EXPECT_EQ(a - a + (-b), -b);
  EXPECT_TRUE(IsZero(a + (-a)));
  Fp r;
  ASSERT_TRUE(Sqrt(Square(b), &r));
  // Sqrt may return either root, so both signs are accepted.
  EXPECT_TRUE(r == b || r == -b);
  // 11 is not a square: the hash-to-curve constant Z relies on it.
  EXPECT_FALSE(Sqrt(detail::kIsoZ, &r));

  Fp2 x = G2Generator().x;
  Fp2 y = G2Generator().y;
  EXPECT_EQ(x * Inverse(x), (Fp2{detail::kOne, {}}));
  Fp2 s;
  ASSERT_TRUE(Sqrt(Square(y), &s));
  EXPECT_TRUE(s == y || s == -y);
  Fp2 u{{}, detail::kOne};  // sqrt(-1) exists in Fp2
  // p ends in hex digit b, so p = 3 mod 4 and -1 has no root in Fp. The root must therefore be
  // purely imaginary, though the input has a zero imaginary part.
  ASSERT_TRUE(Sqrt(Fp2{-detail::kOne, {}}, &s));
  EXPECT_TRUE(s == u || s == -u);

  // Byte round trip and the field range check.
  uint8_t bytes[48];
  FpToBytes(a, bytes);
  Fp back;
  ASSERT_TRUE(FpFromBytes(bytes, &back));
  EXPECT_EQ(back, a);
  base::Bytes p = FromHex(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffff"
      "ffffaaab");
  // p is the smallest value out of range; a reader that reduced instead of refusing would return 0
  // here.
  EXPECT_FALSE(FpFromBytes(p.data(), &back));
}

TEST(Field, AssemblyAgreesWithPortableMultiplication) {
#if EKV_BLS12381_X86_ASM
  if (!detail::kHaveMulx) GTEST_SKIP() << "CPU without BMI2/ADX";
  // Edge values next to 0 and p, then a long pseudo-random walk through the field.
  const uint64_t pm1[6] = {detail::kP[0] - 1, detail::kP[1], detail::kP[2],
                           detail::kP[3],     detail::kP[4], detail::kP[5]};
  // The limbs are set directly, without FpFromCanonical, so the multipliers see the raw values 0,
  // 1 and p - 1. Building p - 1 needs no borrow: p is odd, so only its lowest limb changes.
  std::vector<Fp> edge = {Fp{}, Fp{{1, 0, 0, 0, 0, 0}},
                          Fp{{pm1[0], pm1[1], pm1[2], pm1[3], pm1[4], pm1[5]}}, detail::kOne,
                          -detail::kOne};
  for (const Fp& a : edge) {
    for (const Fp& b : edge) {
      Fp r;
      detail::ekv_bls12381_mul_mont_x86(r.l, a.l, b.l);
      EXPECT_EQ(r, detail::MulPortable(a, b));
    }
  }
  Fp a = G1Generator().x, b = G1Generator().y;
  // Each step feeds the product back into both operands, so the inputs keep changing. The
  // assertion ends the test at the first mismatch, and the printed i tells how far the walk got.
  for (int i = 0; i < 20000; ++i) {
    Fp r;
    detail::ekv_bls12381_mul_mont_x86(r.l, a.l, b.l);
    ASSERT_EQ(r, detail::MulPortable(a, b)) << i;
    a = r + b;
    b = b - r;
  }
#else
  GTEST_SKIP() << "no assembly on this target";
#endif
}

TEST(Field, Fp12TowerLaws) {
  // An arbitrary dense element built from the generators.
  Fp2 gx = G2Generator().x, gy = G2Generator().y;
  // All six Fp2 coefficients are filled in, so that a cross term dropped from multiplication or
  // squaring would show.
  Fp12 f{{gx, gy, gx * gy}, {gy - gx, Square(gx), gx + gx}};
  Fp12 g{{gy, gx * gx * gy, gx}, {gx - gy, gy, Square(gy) + gx}};
  EXPECT_EQ(f * Inverse(f), Fp12One());
  EXPECT_EQ(Square(f), f * f);
  EXPECT_EQ(f * g, g * f);
  // Frobenius is a ring homomorphism of order 12.
  EXPECT_EQ(Frobenius(f * g), Frobenius(f) * Frobenius(g));
  Fp12 h = f;
  for (int i = 0; i < 12; ++i) h = Frobenius(h);
  EXPECT_EQ(h, f);
  // The identity map would also pass the two Frobenius checks above; this rules it out.
  EXPECT_FALSE(Frobenius(f) == f);
  // Cyclotomic squaring agrees with squaring on the cyclotomic subgroup.
  Fp12 t = Conjugate(f) * Inverse(f);
  // t is f^(p^6 - 1), and this step raises it to p^2 + 1. Both powers are needed to land in the
  // cyclotomic subgroup, the only place where CyclotomicSquare has to agree with Square.
  Fp12 m = Frobenius(Frobenius(t)) * t;
  EXPECT_EQ(CyclotomicSquare(m), Square(m));
  // Sparse line multiplication agrees with a full product.
  Fp2 b0 = gx, b1 = gy, b4 = gx * gy;
  // Counting the six Fp2 slots from 0 across both halves, b0 and b1 fill slots 0 and 1, and b4
  // sits in the second half's middle slot, 3 + 1 = 4.
  Fp12 sparse{{b0, b1, {}}, {{}, b4, {}}};
  EXPECT_EQ(MulBy014(f, b0, b1, b4), f * sparse);
}

TEST(Curve, GeneratorsAndGroupLaw) {
  G1 g1 = G1Generator();
  G2 g2 = G2Generator();
  EXPECT_TRUE(IsOnCurve(g1));
  EXPECT_TRUE(IsOnCurve(g2));
  EXPECT_TRUE(InSubgroup(g1));
  EXPECT_TRUE(InSubgroup(g2));
  EXPECT_TRUE(IsIdentity(Mul(g1, kR, 4)));
  EXPECT_TRUE(IsIdentity(Mul(g2, kR, 4)));
  const uint64_t three = 3;
  // The two sides may end with different z, so this also needs operator== to compare points and
  // not raw coordinates. The first g1 + g1 adds equal points, where the general addition formula
  // breaks down and doubling has to take over.
  EXPECT_EQ(Mul(g1, &three, 1), g1 + g1 + g1);
  EXPECT_EQ(Mul(g2, &three, 1), Double(g2) + g2);
  // Adding a point to its negative is the other special case of addition: both share x, and the
  // result has to be the identity.
  EXPECT_TRUE(IsIdentity(g1 + (-g1)));
  EXPECT_TRUE(IsIdentity(g2 + (-g2)));
  EXPECT_EQ(g1 + G1Identity(), g1);
  EXPECT_FALSE(Double(g1) == g1);
}

TEST(Curve, CompressedEncodings) {
  // The generators' well-known encodings.
  const std::string g1 =
      "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00ad"
      "b22c6bb";
  const std::string g2 =
      "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055"
      "d042b7e024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd4"
      "8056c8c121bdb8";
  auto c1 = Compress(G1Generator());
  auto c2 = Compress(G2Generator());
  EXPECT_EQ(ToHex(c1), g1);
  EXPECT_EQ(ToHex(c2), g2);
  auto d1 = DecompressG1(FromHex(g1));
  ASSERT_TRUE(d1) << d1.error().Message();
  EXPECT_EQ(*d1, G1Generator());
  auto d2 = DecompressG2(FromHex(g2));
  ASSERT_TRUE(d2) << d2.error().Message();
  EXPECT_EQ(*d2, G2Generator());
  // The sign bit selects the negated point.
  auto n1 = FromHex(g1);
  // Bit 0x20 is the sign flag: 0x97 becomes 0xb7, while x and the other two flags stay as they
  // were.
  n1[0] ^= 0x20;
  EXPECT_EQ(*DecompressG1(n1), -G1Generator());
  auto n2 = FromHex(g2);
  n2[0] ^= 0x20;
  EXPECT_EQ(*DecompressG2(n2), -G2Generator());

  // The identity decodes only in its one canonical form.
  std::string id1 = "c0" + Repeat('0', 94);
  // c0 sets the compression and infinity flags. With 190 zeros this makes 192 hex digits, the 96
  // bytes of a G2 encoding; the G1 form above has 96 digits for 48 bytes.
  std::string id2 = "c0" + Repeat('0', 190);
  ASSERT_TRUE(DecompressG1(FromHex(id1)));
  EXPECT_TRUE(IsIdentity(*DecompressG1(FromHex(id1))));
  ASSERT_TRUE(DecompressG2(FromHex(id2)));
  EXPECT_TRUE(IsIdentity(*DecompressG2(FromHex(id2))));
  EXPECT_EQ(ToHex(Compress(G1Identity())), id1);
  EXPECT_EQ(ToHex(Compress(G2Identity())), id2);
}

TEST(Curve, MalformedEncodingsAreRefused) {
  const std::string g1 =
      "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00ad"
      "b22c6bb";
  const std::string p_hex =
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffff"
      "ffffaaab";
  struct Case {
    const char* name;
    std::string hex;
  };
  // The flag rows alter just the first byte: 17 is 97 without the compression bit 0x80, e0 adds
  // the sign bit to the identity, and d0 adds bit 0x10, which belongs to x. In the row with x
  // equal to p, 9a is p's leading byte 1a with the compression bit set, so the flags are valid and
  // the range check has to refuse it.
  const Case cases[] = {
      {"uncompressed flag", "17" + g1.substr(2)},
      {"identity with sign", "e0" + Repeat('0', 94)},
      {"identity with x bits", "c0" + Repeat('0', 93) + "1"},
      {"identity with low flag bits", "d0" + Repeat('0', 94)},
      {"x equal to p", "9a" + p_hex.substr(2)},
      // x = 0: 4 is a square but (0, 2) has order 3, outside the subgroup.
      {"not in subgroup", "80" + Repeat('0', 94)},
      // x = 1: 5 is not a square mod p.
      {"not on curve", "80" + Repeat('0', 93) + "1"},
      {"short", g1.substr(0, 94)},
  };
  for (const Case& c : cases) {
    auto r = DecompressG1(FromHex(c.hex));
    EXPECT_FALSE(r) << c.name;
    // The error can be read only when decoding failed; a wrongly accepted case has already been
    // reported by the line above.
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrInvalidPoint)) << c.name;
    }
  }
  // G2: an x.c1 not below p, a clear compression flag, and a twist point outside G2.
  const std::string g2 =
      "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055"
      "d042b7e024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd4"
      "8056c8c121bdb8";
  // x.c1 comes first in the encoding, so p with its compression bit set goes into the first 48
  // bytes, and the generator's own x.c0 follows.
  EXPECT_FALSE(DecompressG2(FromHex("9a" + p_hex.substr(2) + g2.substr(96))));
  EXPECT_FALSE(DecompressG2(FromHex(g2.substr(96) + p_hex)));
  EXPECT_FALSE(DecompressG2(FromHex("13" + g2.substr(2))));
  EXPECT_FALSE(DecompressG2(FromHex(g2.substr(0, 190))));
  // Find small x on the twist: such points lie outside G2 (the cofactor is huge).
  int found = 0;
  for (int v = 1; v < 40 && found < 2; ++v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", v);
    // The flag byte, 94 + 94 zeros and two digits for v give 192 digits: x.c1 is 0 and x.c0 is v.
    // For v = 10 the last byte is 0a.
    std::string enc = "80" + Repeat('0', 94) + Repeat('0', 94) + buf;
    const uint64_t limbs[6] = {(uint64_t)v, 0, 0, 0, 0, 0};
    Fp2 x{FpFromCanonical(limbs), {}};
    Fp2 y;
    // With no root for x^3 + b there is no point with this x, so decoding must fail for a
    // different reason than in the subgroup case below.
    if (!Sqrt(Square(x) * x + detail::kB2, &y)) {
      EXPECT_FALSE(DecompressG2(FromHex(enc))) << "off-curve x=" << v;
      continue;
    }
    ++found;
    G2 q{x, y, {detail::kOne, {}}};
    EXPECT_FALSE(IsIdentity(Mul(q, kR, 4)));  // confirms it is outside the subgroup
    EXPECT_FALSE(InSubgroup(q));
    EXPECT_FALSE(DecompressG2(FromHex(enc))) << "x=" << v;
  }
  // Guards against a loop that met no curve point and so never tested the subgroup refusal.
  EXPECT_EQ(found, 2);
}

// Every combination of the three flag bits over a point's x and over all-zero bits: only
// compressed-and-not-infinity (either sign) with x, and the bare infinity encoding decode.
template <size_t N, class Decode, class P>
void CheckFlagCombinations(const std::array<uint8_t, N>& point, const P& value, Decode decode) {
  std::array<uint8_t, N> zero{};
  for (int flags = 0; flags < 8; ++flags) {
    // The three flags move to the top of the byte: 5 (compressed and sign) becomes 0xa0. The low
    // five bits belong to x and are kept when the flags are replaced below.
    const uint8_t top = (uint8_t)(flags << 5);
    const bool compressed = flags & 4, infinity = flags & 2, sign = flags & 1;
    for (bool with_x : {true, false}) {
      std::array<uint8_t, N> enc = with_x ? point : zero;
      enc[0] = (uint8_t)((enc[0] & 0x1f) | top);
      auto got = decode(enc);
      SCOPED_TRACE(testing::Message() << "flags " << flags << (with_x ? " over x" : " over 0"));
      if (compressed && !infinity && with_x) {
        ASSERT_TRUE(got);
        // The point's own sign bit gives back value, the opposite one its negative. Comparing with
        // the bit in point keeps the check right for an input whose sign bit is set.
        EXPECT_EQ(*got, sign == ((point[0] & 0x20) != 0) ? value : -value);
      } else if (compressed && infinity && !sign && !with_x) {
        ASSERT_TRUE(got);
        EXPECT_TRUE(IsIdentity(*got));
      } else {
        // Includes x = 0 with a clear infinity bit: of order 3 on G1, off the curve on G2.
        EXPECT_FALSE(got);
      }
    }
  }
}

TEST(Curve, FlagBitCombinations) {
  CheckFlagCombinations(Compress(G1Generator()), G1Generator(),
                        [](const std::array<uint8_t, 48>& e) { return DecompressG1(e); });
  CheckFlagCombinations(Compress(G2Generator()), G2Generator(),
                        [](const std::array<uint8_t, 96>& e) { return DecompressG2(e); });
}

TEST(Curve, SubgroupTestAgreesWithOrderMultiplication) {
  // Points of E(Fp) with small x: on the curve, mostly outside G1; cofactor multiples inside.
  int checked = 0;
  for (uint64_t v = 2; v < 60; ++v) {
    const uint64_t limbs[6] = {v, 0, 0, 0, 0, 0};
    Fp x = FpFromCanonical(limbs);
    Fp y;
    if (!Sqrt(Square(x) * x + detail::kB1, &y)) continue;
    G1 p{x, y, detail::kOne};
    // Multiplying by the order is the slow definition of membership; the endomorphism test has to
    // give the same verdict for points inside and outside.
    bool by_order = IsIdentity(Mul(p, kR, 4));
    EXPECT_EQ(InSubgroup(p), by_order) << v;
    static constexpr uint64_t kHEff = 0xd201000000010001;
    // Multiplying by this single-limb scalar clears the cofactor, which yields points known to be
    // inside, so the test sees more than refusals.
    G1 cleared = Mul(p, &kHEff, 1);
    EXPECT_TRUE(InSubgroup(cleared));
    EXPECT_TRUE(IsIdentity(Mul(cleared, kR, 4)));
    ++checked;
  }
  // Values of v without a curve point are skipped, so this makes sure that at least six were
  // really compared.
  EXPECT_GT(checked, 5);
}

// Points of the cofactor part: on the curve, of small order (or mixed with the generator),
// exactly what a wrong fast subgroup test lets through. Decoding must refuse each.
struct CofactorPart {
  uint64_t prime_power;                  // as it divides the cofactor
  std::vector<uint64_t> to_prime_power;  // the cofactor with that power divided out
};

// Builds points of small order in two steps. Multiplying a curve point by r removes its subgroup
// part and leaves the cofactor part; multiplying that by the cofactor without one prime power
// leaves a point whose order divides that power. If the result is the identity, the next x is
// tried.
template <class P, class Field, class MakeX, class Decode>
void CheckCofactorPoints(const P& gen, const Field& b, MakeX make_x, Decode decode,
                         const std::vector<CofactorPart>& parts) {
  for (const CofactorPart& part : parts) {
    bool found = false;
    for (uint64_t v = 1; v < 50 && !found; ++v) {
      Field x = make_x(v), y;
      if (!Sqrt(Square(x) * x + b, &y)) continue;
      // x and y solve the affine equation, so z has to be one. Taking it from gen serves both
      // point types, but needs a generator given with z = 1.
      P any{x, y, gen.z};
      P outside = Mul(any, kR, 4);  // order divides the cofactor
      P t = Mul(outside, part.to_prime_power.data(), part.to_prime_power.size());
      if (IsIdentity(t)) continue;
      found = true;
      ASSERT_TRUE(IsOnCurve(t));
      // This bounds the order without fixing it: for 121, t may have order 11 or 121, and either
      // will do.
      ASSERT_TRUE(IsIdentity(Mul(t, &part.prime_power, 1))) << part.prime_power;
      // Covers the small-order point and the whole cofactor part, each alone and with the
      // generator added. All four are on the curve, so the encodings below are well formed and
      // only the subgroup test can refuse them.
      for (const P& q : {t, gen + t, outside, gen + outside}) {
        EXPECT_FALSE(InSubgroup(q)) << "order " << part.prime_power << " x=" << v;
        EXPECT_FALSE(decode(Compress(q))) << "order " << part.prime_power << " x=" << v;
        EXPECT_FALSE(decode(Compress(-q))) << "order " << part.prime_power << " x=" << v;
      }
    }
    // Without this, a prime power for which no x worked would be skipped silently.
    EXPECT_TRUE(found) << part.prime_power;
  }
}

TEST(Curve, SmallOrderAndMixedPointsAreRefused) {
  // h1 = 3 * 11^2 * 10177^2 * ..., h2 = 13^2 * 23^2 * 2713 * ...
  CheckCofactorPoints(
      G1Generator(), detail::kB1,
      [](uint64_t v) {
        const uint64_t limbs[6] = {v, 0, 0, 0, 0, 0};
        return FpFromCanonical(limbs);
      },
      [](const std::array<uint8_t, 48>& e) { return (bool)DecompressG1(e); },
      {{3, {0x2eaae38e55558e39, 0x13242eaac71ca072}},
       {121, {0x627ab75c63702343, 0x00797dfbc5773068}},
       {103571329, {0x630149c028dca02b, 0x000000094d4c6a74}}});
  // The cofactor of G2 is far larger than that of G1, hence eight limbs per quotient instead of
  // two. Here x is 1 + v*u, so both of its components are nonzero.
  CheckCofactorPoints(
      G2Generator(), detail::kB2,
      [](uint64_t v) {
        const uint64_t limbs[6] = {v, 0, 0, 0, 0, 0};
        return Fp2{detail::kOne, FpFromCanonical(limbs)};
      },
      [](const std::array<uint8_t, 96>& e) { return (bool)DecompressG2(e); },
      {{169,
        {0x3336b3150941cfdd, 0xedf4046db800a837, 0x45e0aef29c5e8629, 0x5a5b213dcb710859,
         0x81be2a9b0c648304, 0x60a5f9bdc250555d, 0xd5a3c5663541d68b, 0x0008d5fc7522f6c4}},
       {529,
        {0x359fc03a804bb595, 0x39a13152f610a9e2, 0xddb42e36473f96c7, 0xb0771fe9a3b739d5,
         0x47efceb33a28d243, 0xf3528b4f0309b1c6, 0x4a8af1a258a2d34c, 0x0002d2a367b86ae7}},
       {2713,
        {0x6bbddd1b8ae8bc2d, 0xe8e3cb6f1a5ef7b3, 0xd0bcd89a93e2689a, 0x82a7fa0cd0483e83,
         0x9e4dcdcfe8e6158f, 0xea16fbbdc8d346b5, 0xc45e1694f20cb022, 0x00008ce7b7a81050}}});
}

struct XmdCase {
  const char* msg;
  size_t len;
  const char* out;
};

// Expands the short names in the tables: q128 stands for a 133-byte message and a512 for one of
// 517 bytes. Other names are the message itself, the empty one included.
std::string VectorMessage(const std::string& m) {
  if (m == "q128") return "q128_" + Repeat('q', 128);
  if (m == "a512") return "a512_" + Repeat('a', 512);
  return m;
}

TEST(HashToCurve, ExpandMessageXmdVectors) {
  const std::string dst = "QUUX-V01-CS02-with-expander-SHA256-128";
  // 0x20 is one SHA-256 output and 0x80 is four, so the longer rows also test the chaining between
  // blocks. The requested length is hashed too, which is why a long output does not begin with the
  // short one for the same message.
  const XmdCase cases[] = {
      {"", 0x20, "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235"},
      {"abc", 0x20, "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615"},
      {"abcdef0123456789", 0x20,
       "eff31487c770a893cfb36f912fbfcbff40d5661771ca4b2cb4eafe524333f5c1"},
      {"q128", 0x20, "b23a1d2b4d97b2ef7785562a7e8bac7eed54ed6e97e29aa51bfe3f12ddad1ff9"},
      {"a512", 0x20, "4623227bcc01293b8c130bf771da8c298dede7383243dc0993d2d94823958c4c"},
      {"", 0x80,
       "af84c27ccfd45d41914fdff5df25293e221afc53d8ad2ac06d5e3e29485dadbee0d121587713a3e0dd4d5e6"
       "9e93eb7cd4f5df4cd103e188cf60cb02edc3edf18eda8576c412b18ffb658e3dd6ec849469b979d444cf7b2"
       "6911a08e63cf31f9dcc541708d3491184472c2c29bb749d4286b004ceb5ee6b9a7fa5b646c993f0ced"},
      {"abc", 0x80,
       "abba86a6129e366fc877aab32fc4ffc70120d8996c88aee2fe4b32d6c7b6437a647e6c3163d40b76a73cf6a"
       "5674ef1d890f95b664ee0afa5359a5c4e07985635bbecbac65d747d3d2da7ec2b8221b17b0ca9dc8a1ac1c0"
       "7ea6a1e60583e2cb00058e77b7b72a298425cd1b941ad4ec65e8afc50303a22c0f99b0509b4c895f40"},
      {"abcdef0123456789", 0x80,
       "ef904a29bffc4cf9ee82832451c946ac3c8f8058ae97d8d629831a74c6572bd9ebd0df635cd1f208e2038e7"
       "60c4994984ce73f0d55ea9f22af83ba4734569d4bc95e18350f740c07eef653cbb9f87910d833751825f0eb"
       "efa1abe5420bb52be14cf489b37fe1a72f7de2d10be453b2c9d9eb20c7e3f6edc5a60629178d9478df"},
      {"q128", 0x80,
       "80be107d0884f0d881bb460322f0443d38bd222db8bd0b0a5312a6fedb49c1bbd88fd75d8b9a09486c60123"
       "dfa1d73c1cc3169761b17476d3c6b7cbbd727acd0e2c942f4dd96ae3da5de368d26b32286e32de7e5a8cb29"
       "49f866a0b80c58116b29fa7fabb3ea7d520ee603e0c25bcaf0b9a5e92ec6a1fe4e0391d1cdbce8c68a"},
      {"a512", 0x80,
       "546aff5444b5b79aa6148bd81728704c32decb73a3ba76e9e75885cad9def1d06d6792f8a7d12794e90efed"
       "817d96920d728896a4510864370c207f99bd4a608ea121700ef01ed879745ee3e4ceef777eda6d9e5e38b90"
       "c86ea6fb0b36504ba4a45d22e86f6db5dd43d98a294bebb9125d5b794e9d2a81181066eb954966a487"},
  };
  for (const XmdCase& c : cases) {
    auto out = ExpandMessageXmd(base::AsBytes(VectorMessage(c.msg)), base::AsBytes(dst), c.len);
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out), c.out) << c.msg << " " << c.len;
  }
  // A DST longer than 255 bytes is hashed first.
  const std::string long_dst =
      "QUUX-V01-CS02-with-expander-SHA256-128-long-DST-" + Repeat('1', 208);
  // The prefix has 48 characters, so 208 more make 256, one past the limit.
  auto out = ExpandMessageXmd(base::AsBytes(""), base::AsBytes(long_dst), 0x20);
  ASSERT_TRUE(out);
  EXPECT_EQ(ToHex(*out), "e8dc0c8b686b7ef2074086fbdd2f30e3f8bfbd3bdf177f73f04b97ce618a3ed3");
  out = ExpandMessageXmd(base::AsBytes("abc"), base::AsBytes(long_dst), 0x20);
  EXPECT_EQ(ToHex(*out), "52dbf4f36cf560fca57dedec2ad924ee9c266341d8f3d6afe5171733b16bbb12");

  // 255 * 32 + 1 = 8161 is one byte more than 255 SHA-256 blocks can supply. The block counter is
  // a single byte, so there is no block 256.
  EXPECT_FALSE(ExpandMessageXmd(base::AsBytes("x"), base::AsBytes(dst), 255 * 32 + 1));
  EXPECT_FALSE(ExpandMessageXmd(base::AsBytes("x"), base::AsBytes(dst), 0));
}

TEST(HashToCurve, G1RandomOracleVectors) {
  struct Case {
    const char* msg;
    const char* px;
    const char* py;
    const char* u0;
    const char* u1;
  };
  const Case cases[] = {
#include "platform/bls12381/testdata_h2c_g1.inc"
  };
  const std::string dst = "QUUX-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
  for (const Case& c : cases) {
    std::string msg = VectorMessage(c.msg);
    Fp u[2];
    // Checking the field elements before the point tells a fault in the hashing from one in the
    // map to the curve.
    HashToFieldG1(base::AsBytes(msg), base::AsBytes(dst), u);
    EXPECT_EQ(FpHex(u[0]), c.u0) << c.msg;
    EXPECT_EQ(FpHex(u[1]), c.u1) << c.msg;
    // The vectors list affine x and y. Without ToAffine the coordinates would depend on whatever z
    // the additions left behind.
    G1 p = ToAffine(HashToG1(base::AsBytes(msg), base::AsBytes(dst)));
    EXPECT_EQ(FpHex(p.x), c.px) << c.msg;
    EXPECT_EQ(FpHex(p.y), c.py) << c.msg;
    EXPECT_TRUE(InSubgroup(p));
  }
}

TEST(Pairing, Bilinearity) {
  G1 p = G1Generator();
  G2 q = G2Generator();
  // The scalar is 5 * 2^64 plus the low limb, so Mul has to use both limbs in the right order.
  const uint64_t k[2] = {0x0123456789abcdef, 0x5};
  G1 kp = Mul(p, k, 2);
  G2 kq = Mul(q, k, 2);
  // e(kP, Q) = e(P, kQ)
  EXPECT_TRUE(PairingProductIsOne(kp, q, -p, kq));
  EXPECT_TRUE(PairingProductIsOne(kp, -q, p, kq));
  // Any mismatch breaks it.
  EXPECT_FALSE(PairingProductIsOne(kp, q, -p, Double(kq)));
  // Without the minus sign the two factors multiply to e(P, Q)^(2k) instead of cancelling.
  EXPECT_FALSE(PairingProductIsOne(kp, q, p, kq));
  // e(P, Q) alone is not one: the pairing is non-degenerate.
  EXPECT_FALSE(PairingProductIsOne(p, q, G1Identity(), q));
  // Identity factors vanish.
  EXPECT_TRUE(PairingProductIsOne(G1Identity(), q, p, G2Identity()));
  // Inputs in Jacobian form (z != 1) give the same answer as affine ones.
  EXPECT_TRUE(PairingProductIsOne(Double(kp), q, -Double(p), kq));

  // Prepared G2 points give the same verdicts.
  G2Prepared pq(q), pkq(kq), pdkq(Double(kq)), pid(G2Identity());
  EXPECT_TRUE(PairingProductIsOne(kp, pq, -p, pkq));
  EXPECT_FALSE(PairingProductIsOne(kp, pq, -p, pdkq));
  EXPECT_FALSE(PairingProductIsOne(kp, pq, p, pkq));
  EXPECT_FALSE(PairingProductIsOne(p, pq, G1Identity(), pq));
  EXPECT_TRUE(PairingProductIsOne(G1Identity(), pq, p, pid));
  EXPECT_TRUE(pid.IsIdentity());
  // Double(kq) + (-kq) is kq again, reached by another path and possibly with another z, so
  // preparing it must not depend on the coordinates chosen.
  EXPECT_TRUE(PairingProductIsOne(kp, G2GeneratorPrepared(), -p, G2Prepared(Double(kq) + (-kq))));
}

TEST(Pairing, BilinearInRandomScalars) {
  const G1 p = G1Generator();
  const G2 q = G2Generator();
  const uint64_t one = 1;
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 4; ++i) {
    uint64_t a[4], b[4];
    // A random 256-bit scalar may exceed r. That does no harm, because multiples of these
    // generators depend on the scalar only modulo r.
    for (auto& l : a) l = rng();
    for (auto& l : b) l = rng();
    const G1 ap = Mul(p, a, 4), bp = Mul(p, b, 4);
    const G2 aq = Mul(q, a, 4), bq = Mul(q, b, 4);
    // e(aP, bQ) = e(bP, aQ) and e(aP + bP, Q) = e(P, aQ + bQ).
    EXPECT_TRUE(PairingProductIsOne(ap, bq, -bp, aq)) << i;
    // Checks additivity in both arguments at once: each side is e(P, Q)^(a + b).
    EXPECT_TRUE(PairingProductIsOne(ap + bp, q, -p, aq + bq)) << i;
    EXPECT_TRUE(PairingProductIsOne(ap, G2Prepared(bq), -bp, G2Prepared(aq))) << i;
    // Changing either pair breaks the equation.
    EXPECT_FALSE(PairingProductIsOne(ap, bq, -bp, aq + Mul(q, &one, 1))) << i;
    // The extra P leaves a factor e(P, Q)^b, which is one only if r divides b.
    EXPECT_FALSE(PairingProductIsOne(ap + p, bq, -bp, aq)) << i;
    // Negating aq turns the cancelling exponents ab - ab into 2ab, so the prepared path must
    // refuse it too.
    EXPECT_FALSE(PairingProductIsOne(ap, G2Prepared(bq), -bp, G2Prepared(-aq))) << i;
  }
}

}  // namespace
}  // namespace ekv::bls12381
