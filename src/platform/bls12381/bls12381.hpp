// BLS12-381: point decoding with every validity check, hash-to-curve into G1
// (BLS12381G1_XMD:SHA-256_SSWU_RO_), and the pairing check behind short signatures
// (signatures in G1, public keys in G2). Verifies public data only; not constant time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/bls12381/field.hpp"

namespace ekv::bls12381 {

using base::Bytes;
using base::ByteView;
using base::Result;

inline const base::Sentinel ErrInvalidPoint{"invalid BLS12-381 point"};

// Jacobian coordinates (x/z^2, y/z^3); z = 0 is the identity.
struct G1 {
  Fp x, y, z;
};
struct G2 {
  Fp2 x, y, z;
};

G1 G1Generator();
G2 G2Generator();
G1 G1Identity();
G2 G2Identity();

bool IsIdentity(const G1& p);
bool IsIdentity(const G2& p);
bool operator==(const G1& a, const G1& b);
bool operator==(const G2& a, const G2& b);
G1 operator+(const G1& a, const G1& b);
G2 operator+(const G2& a, const G2& b);
G1 operator-(const G1& a);
G2 operator-(const G2& a);
G1 Double(const G1& a);
G2 Double(const G2& a);
// [k]p for a little-endian scalar of n limbs.
G1 Mul(const G1& p, const uint64_t* k, size_t n);
G2 Mul(const G2& p, const uint64_t* k, size_t n);

// The same point with z = 1 (the identity stays as it is).
G1 ToAffine(const G1& p);
G2 ToAffine(const G2& p);

bool IsOnCurve(const G1& p);
bool IsOnCurve(const G2& p);
// Membership of the order-r subgroup, by the endomorphism tests (phi on G1, psi on G2).
bool InSubgroup(const G1& p);
bool InSubgroup(const G2& p);

// The standard compressed encodings (48 and 96 bytes, flag bits in the first byte).
// Decoding refuses a clear compression flag, stray bits on the identity, a coordinate
// not below p, a point off the curve and a point outside the subgroup; the identity
// itself decodes, callers that must refuse it check IsIdentity.
Result<G1> DecompressG1(ByteView in);
Result<G2> DecompressG2(ByteView in);
std::array<uint8_t, 48> Compress(const G1& p);
std::array<uint8_t, 96> Compress(const G2& p);

// expand_message_xmd with SHA-256 (len at most 8160 bytes).
Result<Bytes> ExpandMessageXmd(ByteView msg, ByteView dst, size_t len);
// The two field elements that hash_to_field yields for G1.
void HashToFieldG1(ByteView msg, ByteView dst, Fp u[2]);
// hash_to_curve of the random-oracle suite for G1.
G1 HashToG1(ByteView msg, ByteView dst);

// The Miller loop's line coefficients of one G2 point: a point paired again and again (a
// generator, a long-lived public key) is prepared once, which skips all its curve
// arithmetic in every later pairing.
class G2Prepared {
 public:
  struct Line {
    Fp2 c0, c1, c2;  // times y_P, times x_P, constant
  };
  explicit G2Prepared(const G2& q);
  bool IsIdentity() const { return lines_.empty(); }
  const std::vector<Line>& Lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

// Whether e(p1, q1) * e(p2, q2) is the identity of GT (one Miller loop pass, one final
// exponentiation). Identity inputs contribute a factor of one.
bool PairingProductIsOne(const G1& p1, const G2& q1, const G1& p2, const G2& q2);
bool PairingProductIsOne(const G1& p1, const G2Prepared& q1, const G1& p2, const G2Prepared& q2);

// A short signature check: e(sig, g2) == e(H(msg), pk). Both points must already be
// decoded (and so checked); this adds nothing but the hash and the pairing.
bool VerifyG1Signature(const G2& public_key, ByteView msg, const G1& signature, ByteView dst);
bool VerifyG1Signature(const G2Prepared& public_key, ByteView msg, const G1& signature,
                       ByteView dst);
// The prepared G2 generator, shared.
const G2Prepared& G2GeneratorPrepared();

}  // namespace ekv::bls12381
