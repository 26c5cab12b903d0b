/*
 * Checks the text codecs from several sides: fixed vectors, texts that must be refused, random
 * round trips, and longer inputs held against simple reference encoders. The tests share no
 * changing state, and the random ones seed their own generator with a constant, so a failure comes
 * back with the same input. The decoders are judged both by what they return and by the error they
 * give, while the encoders serve as the measure of which texts are acceptable.
 */
#include "platform/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace ekv::encoding {
namespace {

using base::ToBytes;

// One plain string with the text expected from each codec. A row is used for encoding and for
// decoding, so its texts have to be the exact canonical forms; a merely equivalent spelling would
// fail one of the directions.
struct Vector {
  std::string plain;
  std::string hex, base32, base64, base64url;
};

// RFC 4648 section 10, in the forms this layer writes.
const Vector kRfc4648[] = {
    {"", "", "", "", ""},
    {"f", "66", "my", "Zg==", "Zg"},
    {"fo", "666f", "mzxq", "Zm8=", "Zm8"},
    {"foo", "666f6f", "mzxw6", "Zm9v", "Zm9v"},
    {"foob", "666f6f62", "mzxw6yq", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666f6f6261", "mzxw6ytb", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666f6f626172", "mzxw6ytboi", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Encoding, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    const Bytes b = ToBytes(v.plain);
    EXPECT_EQ(HexEncode(b), v.hex);
    EXPECT_EQ(Base32Encode(b), v.base32);
    EXPECT_EQ(Base64Encode(b), v.base64);
    EXPECT_EQ(Base64UrlEncode(b), v.base64url);
    EXPECT_EQ(HexDecode(v.hex).value(), b);
    EXPECT_EQ(Base32Decode(v.base32).value(), b);
    EXPECT_EQ(Base64Decode(v.base64).value(), b);
    EXPECT_EQ(Base64UrlDecode(v.base64url).value(), b);
  }
  // The letter case is chosen per call and must agree on both sides: text written with kUpper is
  // refused by a decoder left at its lowercase default.
  std::string upper = Base32Encode(ToBytes("foobar"), Letters::kUpper);
  EXPECT_EQ(upper, "MZXW6YTBOI");
  EXPECT_EQ(Base32Decode(upper, Letters::kUpper).value(), ToBytes("foobar"));
  // URL-safe and standard alphabets differ in exactly two characters.
  const Bytes b = {0xfb, 0xff, 0xbf};
  // The 24 bits 11111011 11111111 10111111 split into the sextets 62, 63, 62, 63, so the output
  // consists solely of the two characters in which the alphabets differ.
  EXPECT_EQ(Base64Encode(b), "+/+/");
  EXPECT_EQ(Base64UrlEncode(b), "-_-_");
}

// Pairs the bytes, written as hex, with their Base58 text. For example 0x61 is 97 = 1 * 58 + 39,
// and digits 1 and 39 are '2' and 'g'. A leading zero byte adds nothing to the number, so it is
// kept as a '1': 0000287fb4cd starts with "11".
TEST(Encoding, Base58Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"0000287fb4cd", "11233QC4"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
  };
  for (const auto& [hex, b58] : cases) {
    SCOPED_TRACE(hex);
    // The input itself goes through HexDecode, so a broken hex decoder shows up in this test as
    // well.
    const Bytes b = HexDecode(hex).value();
    EXPECT_EQ(Base58Encode(b), b58);
    EXPECT_EQ(Base58Decode(b58).value(), b);
  }
}

// Each text breaks one of the strictness rules. "mz" shows the unused-bits rule: m is 01100 and z
// is 11001, which gives the byte 0x66 and two spare bits 01, whereas the canonical "my" leaves 00.
// "m", "mzx" and "mzxw6y" have lengths that no whole number of bytes produces.
TEST(Encoding, NonCanonicalTextsAreRefused) {
  struct Case {
    // Reduces a decoder to yes or no, so that codecs with different parameters can run through one
    // loop.
    std::function<bool(std::string_view)> accepts;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {[](std::string_view t) { return HexDecode(t).has_value(); },
       {"6", "666F", "66 ", "0x66", "g0"}},
      {[](std::string_view t) { return Base32Decode(t).has_value(); },
       {"MY", "my======", "mz", "m", "mzx", "mzxw6y", "my ", "m1", "mzxw6ytboj"}},
      {[](std::string_view t) { return Base32Decode(t, Letters::kUpper).has_value(); },
       {"my", "MZ"}},
      {[](std::string_view t) { return Base58Decode(t).has_value(); },
       {"0", "O", "I", "l", "2g ", "+"}},
      {[](std::string_view t) { return Base64Decode(t).has_value(); },
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==\n", " Zg==", "Zg====", "=Zg=", "Z===", "Zm8", "Zm-v",
        "Zm_v", "Zg==Zg=="}},
      {[](std::string_view t) { return Base64UrlDecode(t).has_value(); },
       {"Zg==", "Zh", "Zm9", "Z", "Zm+v", "Zm/v", "Zg=", "Zm8 "}},
  };
  for (const auto& [accepts, texts] : cases) {
    for (const auto& t : texts) {
      EXPECT_FALSE(accepts(t)) << '"' << t << '"';
    }
  }
  // Refusal alone is not enough: callers tell the codecs' errors apart by sentinel, so one bad
  // text per codec is matched against its own.
  EXPECT_TRUE(HexDecode("zz").error().Is(ErrHex));
  EXPECT_TRUE(Base64Decode("Zh==").error().Is(ErrBase64));
  EXPECT_TRUE(Base32Decode("MY").error().Is(ErrBase32));
  EXPECT_TRUE(Base58Decode("0").error().Is(ErrBase58));
}

// The three-byte buffer fixes the text at six characters, so four and eight are both refused
// rather than filled partly or cut.
TEST(Encoding, FixedLengthHex) {
  uint8_t out[3];
  EXPECT_TRUE(HexDecodeInto("00ff10", out).has_value());
  EXPECT_EQ(out[1], 0xff);
  EXPECT_FALSE(HexDecodeInto("00ff", out).has_value());
  EXPECT_FALSE(HexDecodeInto("00ff1000", out).has_value());
  EXPECT_TRUE(IsLowerHex("00ff10", 6));
  EXPECT_FALSE(IsLowerHex("00FF10", 6));
  // Five valid digits against a length of six: the length counts as much as the characters.
  EXPECT_FALSE(IsLowerHex("00ff1", 5 + 1));
}

// Every accepted text is exactly what the encoder writes for its bytes, and
// every byte string survives a round trip, over random inputs of all lengths.
TEST(Encoding, AcceptedTextsReencodeExactly) {
  std::mt19937_64 rng(7);
  struct Codec {
    // The codec's own characters plus a few it must not accept, such as 'A' for lowercase hex or
    // '0' for Base58, so that random texts hit refusals too.
    std::string alphabet;
    std::function<std::string(ByteView)> enc;
    std::function<Result<Bytes>(std::string_view)> dec;
  };
  const Codec codecs[] = {
      {"0123456789abcdefA", HexEncode, HexDecode},
      {"abcdefghijklmnopqrstuvwxyz234567=A", [](ByteView b) { return Base32Encode(b); },
       [](std::string_view t) { return Base32Decode(t); }},
      {"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0", Base58Encode, Base58Decode},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-", Base64Encode,
       Base64Decode},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+", Base64UrlEncode,
       Base64UrlDecode},
  };
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.alphabet);
    for (int i = 0; i < 3000; ++i) {
      Bytes b(rng() % 40);
      // At least a quarter of the bytes are zero on average, which makes the leading zeros that
      // Base58 treats specially common.
      for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
      const std::string t = c.enc(b);
      ASSERT_EQ(c.dec(t).value(), b);

      // Texts of 0 to 11 characters, short enough that a fair share is valid by chance. A refusal
      // is fine here; only an accepted text has to encode back to itself.
      std::string s(rng() % 12, ' ');
      for (auto& ch : s) ch = c.alphabet[rng() % c.alphabet.size()];
      if (auto d = c.dec(s)) {
        ASSERT_EQ(c.enc(*d), s);
      }
    }
  }
}

}  // namespace
}  // namespace ekv::encoding

namespace ekv::encoding {
namespace {

// Plain bit-at-a-time forms to hold the block loops against.
std::string PlainHex(ByteView b) {
  std::string s;
  for (uint8_t x : b) {
    s += "0123456789abcdef"[x >> 4];
    s += "0123456789abcdef"[x & 15];
  }
  return s;
}
// Collects bits in acc and emits a character whenever six are ready. At most four bits wait
// between bytes, so at most twelve are ever needed, and older ones may fall off the top of the
// 32-bit value.
std::string PlainBase64(ByteView b, bool url) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t x : b) {
    acc = acc << 8 | x;
    bits += 8;
    while (bits >= 6) s += a[(acc >> (bits -= 6)) & 63];
  }
  // Fills the last sextet with zero bits on the right. For "f" (01100110) the loop emits 25, 'Z',
  // and the remaining 10 becomes 100000, 'g'; the standard form then adds "==".
  if (bits > 0) s += a[(acc << (6 - bits)) & 63];
  while (!url && s.size() % 4 != 0) s += '=';
  return s;
}

// Lengths that cover every block size and tail of the vector loops.
TEST(Encoding, LongInputsMatchAPlainCodec) {
  std::mt19937_64 rng(11);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, (1 << 20) + 5}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string hex = HexEncode(b), b64 = Base64Encode(b), url = Base64UrlEncode(b);
    ASSERT_EQ(hex, PlainHex(b));
    ASSERT_EQ(b64, PlainBase64(b, false));
    ASSERT_EQ(url, PlainBase64(b, true));
    ASSERT_EQ(HexDecode(hex).value(), b);
    ASSERT_EQ(Base64Decode(b64).value(), b);
    ASSERT_EQ(Base64UrlDecode(url).value(), b);
    // Starts from a non-empty string to show that appending keeps what is there and writes behind
    // it.
    std::string appended = "x";
    AppendBase64(appended, b);
    ASSERT_EQ(appended, "x" + b64);
  }
}

// A single foreign character anywhere in a long text is refused and named
// by its position, whichever block of the loop it falls into.
TEST(Encoding, ForeignCharactersInLongTextsAreFound) {
  std::mt19937_64 rng(12);
  // 100 bytes leave one over after 33 groups of three, so the standard Base64 text ends in "=="
  // and the URL-safe one in a short group.
  Bytes b(100);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  struct Case {
    std::string text;
    std::string alphabet;
    std::function<Result<Bytes>(std::string_view)> dec;
    // Format of the position in the decoder's message, filled in below with the index that was
    // changed.
    const char* where;
  };
  const Case cases[] = {
      {HexEncode(b), "0123456789abcdef", HexDecode, "invalid byte at %zu"},
      {Base64Encode(b), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       Base64Decode, "at input byte %zu"},
      {Base64UrlEncode(b), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
       Base64UrlDecode, "at input byte %zu"},
  };
  for (const auto& c : cases) {
    // The last group of a padded text is checked on its own; stay before it.
    const size_t limit = c.text.size() - (c.text.back() == '=' ? 4 : 0);
    // Tries all 256 byte values outside the alphabet, including zero, those above 127 and, for
    // Base64, a '=' in the middle of the text.
    for (int f = 0; f < 256; ++f) {
      if (c.alphabet.find(static_cast<char>(f)) != std::string::npos) continue;
      for (size_t at = 0; at < limit; ++at) {
        std::string t = c.text;
        t[at] = static_cast<char>(f);
        auto r = c.dec(t);
        ASSERT_FALSE(r.has_value()) << t;
        ASSERT_NE(r.error().Message().find(base::Sprintf(c.where, at)), std::string::npos)
            << f << ": " << r.error().Message();
      }
    }
  }
}

}  // namespace
}  // namespace ekv::encoding
