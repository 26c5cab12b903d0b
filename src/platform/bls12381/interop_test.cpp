// Agreement with an independent implementation: tests/bls_interop/vectors.json, written
// by @noble/curves (a ctest of that folder checks the file is what it produces now).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "platform/bls12381/bls12381.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::bls12381 {
namespace {

base::Bytes decodeHex(std::string_view hex) { return encoding::HexDecode(hex).value(); }
std::string encodeHex(base::ByteView b) { return encoding::HexEncode(b); }

// The uncompressed form (x then y, no flags) of a point other than the identity.
std::string Affine(const G1& p) {
  G1 a = ToAffine(p);
  uint8_t b[96];
  FpToBytes(a.x, b);
  FpToBytes(a.y, b + 48);
  return encodeHex(base::ByteView(b, sizeof b));
}
std::string Affine(const G2& p) {
  G2 a = ToAffine(p);
  uint8_t b[192];
  FpToBytes(a.x.c1, b);
  FpToBytes(a.x.c0, b + 48);
  FpToBytes(a.y.c1, b + 96);
  FpToBytes(a.y.c0, b + 144);
  return encodeHex(base::ByteView(b, sizeof b));
}

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto json = simdjson::padded_string::load(EKV_SOURCE_DIR "/tests/bls_interop/vectors.json");
    ASSERT_EQ(json.error(), simdjson::SUCCESS);
    json_ = new simdjson::padded_string(std::move(json.value()));
    parser_ = new simdjson::dom::parser;
    ASSERT_EQ(parser_->parse(*json_).get(doc_), simdjson::SUCCESS);
  }
  static void TearDownTestSuite() {
    delete parser_;
    delete json_;
  }
  static std::string Str(simdjson::dom::element e, const char* key) {
    std::string_view v;
    EXPECT_EQ(e[key].get(v), simdjson::SUCCESS) << key;
    return std::string(v);
  }
  static std::string Dst() { return Str(doc_, "dst"); }

  static simdjson::padded_string* json_;
  static simdjson::dom::parser* parser_;
  static simdjson::dom::element doc_;
};
simdjson::padded_string* Interop::json_ = nullptr;
simdjson::dom::parser* Interop::parser_ = nullptr;
simdjson::dom::element Interop::doc_;

TEST_F(Interop, HashToG1) {
  const std::string dst = Dst();
  ASSERT_EQ(dst.size(), 43u);
  int n = 0;
  for (auto c : doc_["hash_to_g1"].get_array()) {
    base::Bytes msg = decodeHex(Str(c, "msg"));
    EXPECT_EQ(encodeHex(Compress(HashToG1(msg, base::AsBytes(dst)))), Str(c, "point"))
        << Str(c, "msg");
    ++n;
  }
  EXPECT_GT(n, 5);
}

TEST_F(Interop, ShortSignatureVerdicts) {
  const std::string dst = Dst();
  int valid = 0, invalid = 0;
  for (auto c : doc_["signatures"].get_array()) {
    bool expected = false;
    ASSERT_EQ(c["valid"].get(expected), simdjson::SUCCESS);
    auto pk = DecompressG2(decodeHex(Str(c, "pk")));
    auto sig = DecompressG1(decodeHex(Str(c, "sig")));
    bool ok =
        pk && sig && VerifyG1Signature(*pk, decodeHex(Str(c, "msg")), *sig, base::AsBytes(dst));
    EXPECT_EQ(ok, expected) << Str(c, "name");
    (expected ? valid : invalid)++;
  }
  EXPECT_GT(valid, 10);
  EXPECT_GT(invalid, 30);
}

// The one known divergence: the reference accepts an identity encoding with the sign
// bit set (0xe0...). The compressed format requires that bit to be clear on the identity,
// and this decoder refuses it.
bool IsSignedIdentity(const std::string& hex) {
  return hex.substr(0, 2) == "e0" && hex.find_first_not_of('0', 2) == std::string::npos;
}

TEST_F(Interop, G1Encodings) {
  for (auto c : doc_["g1_encodings"].get_array()) {
    const std::string hex = Str(c, "hex");
    auto got = DecompressG1(decodeHex(hex));
    std::string_view want;
    if (c["decoded"].get(want) != simdjson::SUCCESS || IsSignedIdentity(hex)) {
      EXPECT_FALSE(got) << hex;
      continue;
    }
    ASSERT_TRUE(got) << hex << ": " << got.error().Message();
    EXPECT_EQ(encodeHex(Compress(*got)), want) << hex;
    // Re-encoding alone would hide a wrong choice of y: compare the point itself.
    if (!IsIdentity(*got)) {
      EXPECT_EQ(Affine(*got), Str(c, "affine")) << hex;
    }
  }
}

TEST_F(Interop, G2Encodings) {
  for (auto c : doc_["g2_encodings"].get_array()) {
    const std::string hex = Str(c, "hex");
    auto got = DecompressG2(decodeHex(hex));
    std::string_view want;
    if (c["decoded"].get(want) != simdjson::SUCCESS) {
      EXPECT_FALSE(got) << hex;
      continue;
    }
    ASSERT_TRUE(got) << hex << ": " << got.error().Message();
    EXPECT_EQ(encodeHex(Compress(*got)), want) << hex;
    // Re-encoding alone would hide a wrong choice of y: compare the point itself.
    if (!IsIdentity(*got)) {
      EXPECT_EQ(Affine(*got), Str(c, "affine")) << hex;
    }
  }
}

}  // namespace
}  // namespace ekv::bls12381
