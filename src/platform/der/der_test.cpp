/*
 * Checks the DER reader and writer against fixed encodings, mostly written as hex. Accepted values
 * are encoded again and compared with their source, so both directions are tested together, while
 * refused inputs each break one rule. Elements point into the bytes they were parsed from, so
 * tests that look inside one keep those bytes in a named variable.
 */
#include "platform/der/der.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/encoding/encoding.hpp"

namespace ekv::der {
namespace {

Bytes H(std::string_view hex) {
  auto out = encoding::HexDecode(hex);
  EXPECT_TRUE(out) << hex;
  // Bad hex in a test is reported by the line above, and the test goes on with empty bytes.
  return out.value_or(Bytes{});
}

TEST(Der, RefusesWhatBerAllowsAndDerDoesNot) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {"020101", true},
      {"0281010101", false},  // long form for a short length
      {"02820001"
       "01",
       false},  // leading zero length byte
      {"3080"
       "0000",
       false},  // indefinite length
      {"1f2001"
       "00",
       false},          // multi-byte tag
      {"0202", false},  // content cut short
      {"020101"
       "00",
       false},  // bytes after the element
      {"04"
       "81"
       "80",
       false},  // length past the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOne(H(c.hex)).has_value(), c.ok) << c.hex;
  }
  // A 128-byte content needs the long form and gets it back.
  Bytes big = Tlv(tag::kOctetString, Bytes(128, 0xaa));
  // One tag byte, two length bytes (81 80) and 128 of content.
  ASSERT_EQ(big.size(), 131u);
  EXPECT_EQ(big[1], 0x81);
  auto e = ParseOne(big);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->content.size(), 128u);
}

TEST(Der, IntegersAreMinimal) {
  // The refused rows cover a needless 00, a needless ff, empty content and a Boolean tag. They
  // still parse as elements; it is SmallInteger that turns them down.
  struct Case {
    const char* hex;
    bool ok;
    int64_t value;
  } cases[] = {
      {"020100", true, 0},    {"02017f", true, 127},  {"02020080", true, 128}, {"0201ff", true, -1},
      {"02020001", false, 0}, {"0202ff80", false, 0}, {"0200", false, 0},      {"010100", false, 0},
  };
  for (const Case& c : cases) {
    const Bytes raw = H(c.hex);
    auto e = ParseOne(raw);
    ASSERT_TRUE(e) << c.hex;
    auto v = SmallInteger(*e);
    ASSERT_EQ(v.has_value(), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.hex;
      EXPECT_EQ(encoding::HexEncode(Integer(c.value)), c.hex);
    }
  }
  // Leading zeros are stripped, then one comes back because 80 has its top bit set.
  EXPECT_EQ(encoding::HexEncode(UnsignedInteger(H("000080"))), "02020080");
  EXPECT_EQ(encoding::HexEncode(UnsignedInteger(H("0000"))), "020100");
  EXPECT_TRUE(IsPositive(H("0080")));
  EXPECT_FALSE(IsPositive(H("00")));
  // A lone 80 is -128, while 00 80 above is 128.
  EXPECT_FALSE(IsPositive(H("80")));
}

TEST(Der, ObjectIdentifiersAndTimes) {
  // Known encodings from the X.690 and CMS texts.
  EXPECT_EQ(encoding::HexEncode(Oid("1.2.840.113549.1.7.2")), "06092a864886f70d010702");
  EXPECT_EQ(encoding::HexEncode(Oid("2.16.840.1.101.3.4.2.1")), "0609608648016503040201");
  // 2 * 40 + 999 is 1079, so the joined first number itself takes two bytes.
  EXPECT_EQ(encoding::HexEncode(Oid("2.999.3")), "0603883703");

  // The rows sit on both edges of the UTCTime range: the last second of 2049 and the first of
  // 2050, and the last second of 1949.
  struct Case {
    int64_t t;
    const char* text;
    uint8_t tag;
  } cases[] = {
      {0, "700101000000Z", tag::kUtcTime},
      {2524607999, "491231235959Z", tag::kUtcTime},
      {2524608000, "20500101000000Z", tag::kGeneralizedTime},
      {-631152001, "19491231235959Z", tag::kGeneralizedTime},
      {1767225600, "260101000000Z", tag::kUtcTime},
  };
  for (const Case& c : cases) {
    Bytes enc = SigningTime(c.t);
    EXPECT_EQ(enc[0], c.tag) << c.text;
    // Skips the tag and the single length byte; these texts are far below 128 characters.
    EXPECT_EQ(std::string(enc.begin() + 2, enc.end()), c.text);
    auto e = ParseOne(enc);
    ASSERT_TRUE(e);
    // No row uses -1 as its time, so a failed parse cannot pass as a match.
    EXPECT_EQ(Time(*e).value_or(-1), c.t) << c.text;
  }
  auto gt = [](std::string_view s) {
    const Bytes raw = Tlv(tag::kGeneralizedTime, base::AsBytes(s));
    return Time(*ParseOne(raw));
  };
  // A fraction is read (and dropped); offsets, missing seconds and bad dates are not.
  EXPECT_EQ(gt("20260101000000.25Z").value_or(-1), 1767225600);
  // In order: an offset in place of Z, no seconds, 30 February, a point without digits, month 13
  // and hour 24.
  for (const char* bad : {"20260101000000+0100", "202601010000Z", "20260230000000Z",
                          "20260101000000.Z", "20261301000000Z", "20260101240000Z"}) {
    EXPECT_FALSE(gt(bad)) << bad;
  }
}

TEST(Der, SetOfSortsByEncoding) {
  // The tag byte decides first, so the integer (02) precedes both strings (04), which then differ
  // in their content byte.
  Bytes set = SetOf({OctetString(H("02")), Integer(5), OctetString(H("01"))});
  EXPECT_EQ(encoding::HexEncode(set), "3109020105040101040102");
}

}  // namespace
}  // namespace ekv::der
