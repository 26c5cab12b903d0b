/*
 * Pins the sealed file format and the errors of Seal and Open. A fixed vector holds the layout and
 * key derivation still, round trips show that salt and nonce change per call, and altered copies
 * of the vector separate two kinds of refusal: ErrSealedAuth for input that is well formed but
 * does not authenticate, and ErrInvalidSealedFile for input turned away before any decryption.
 */
#include <gtest/gtest.h>

#include <string>

#include "localfs/localfs.hpp"

namespace ekv::localfs {
namespace {

// Takes two hex digits per byte; a single digit left at the end is dropped.
Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Bytes count up from start, so SeedKey() is 00..3f and SeedKey(1) is 01..40, different at every
// position.
Bytes SeedKey(uint8_t start = 0) {
  Bytes k(64);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

// Computed outside this code base: key 00..3f, salt 0x11 * 32, nonce
// 0x22 * 12, purpose "catalog", plaintext "hello, state".
const char* kGolden =
    "454b564c4f43414c32"
    "1111111111111111111111111111111111111111111111111111111111111111"
    "222222222222222222222222"
    "eeb48c4c3eb478ddd81620f68edb124dd52840d0b35e2c3a379dd0ca";

TEST(Sealed, OpensTheFixedLayout) {
  auto opened = Open(SeedKey(), H(kGolden), "catalog");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(base::AsText(*opened), "hello, state");
}

TEST(Sealed, RoundTripsWithFreshSaltAndNonce) {
  Bytes key = SeedKey();
  // Size 0 gives a file of overhead alone, 69 bytes: 9 magic, 32 salt, 12 nonce and 16 tag.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}}) {
    Bytes pt(n, 0x5a);
    auto a = Seal(key, pt, "catalog");
    auto b = Seal(key, pt, "catalog");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 69 + n);
    EXPECT_EQ(std::string(a->begin(), a->begin() + 9), "EKVLOCAL2");
    // Bytes 9 to 40 are the salt and 41 to 52 the nonce; each must differ between two seals of the
    // same text.
    EXPECT_NE(Bytes(a->begin() + 9, a->begin() + 41), Bytes(b->begin() + 9, b->begin() + 41));
    EXPECT_NE(Bytes(a->begin() + 41, a->begin() + 53), Bytes(b->begin() + 41, b->begin() + 53));
    for (const Bytes* s : {&*a, &*b}) {
      auto back = Open(key, *s, "catalog");
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, pt);
    }
  }
  // 128 is the longest purpose accepted; InputRefusals tries 129.
  std::string longest(128, 'p');
  auto sealed = Seal(key, base::AsBytes("x"), longest);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(Open(key, *sealed, longest));
}

TEST(Sealed, EveryChangeFailsAuthentication) {
  Bytes key = SeedKey();
  Bytes golden = H(kGolden);
  auto expectAuth = [](const Result<Bytes>& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().Is(ErrSealedAuth)) << what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "local metadata authentication failed");
  };
  // Salt, nonce, ciphertext and tag: every byte after the magic.
  for (size_t i = 9; i < golden.size(); ++i) {
    // The lowest and highest bit of each byte are flipped in turn. The vector has 81 bytes, so 72
    // positions after the magic give 144 altered files.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes bad = golden;
      bad[i] ^= bit;
      expectAuth(Open(key, bad, "catalog"), "byte " + std::to_string(i));
    }
  }
  expectAuth(Open(key, golden, "coordinator"), "other purpose");
  // A trailing space is enough, since the purpose is compared by its exact bytes in both the key
  // derivation and the additional data.
  expectAuth(Open(key, golden, "catalog "), "purpose with a suffix");
  expectAuth(Open(SeedKey(1), golden, "catalog"), "other seed");
  // 80 bytes still pass the minimum of 69, so the refusal has to come from the tag and not from
  // the length check.
  Bytes cut = golden;
  cut.pop_back();
  expectAuth(Open(key, cut, "catalog"), "truncated");
}

TEST(Sealed, InputRefusals) {
  Bytes key = SeedKey();
  Bytes golden = H(kGolden);
  Bytes short_key(63), long_key(65);
  std::string too_long(129, 'p');
  auto seal69 = Seal(key, {}, "catalog");
  ASSERT_TRUE(seal69);
  // One byte below the smallest possible file, with the magic intact, so that only the length can
  // be the reason for refusal.
  Bytes len68(seal69->begin(), seal69->end() - 1);

  // The long-purpose case for Open also passes a short key: it expects ErrInvalidPurpose, which
  // fixes the purpose check ahead of the key check.
  struct Case {
    const char* what;
    Result<Bytes> got;
    const base::Sentinel& want;
    const char* text;
  } cases[] = {
      {"seal short key", Seal(short_key, {}, "catalog"), ErrInvalidSealInput,
       "invalid local encryption input"},
      {"seal long key", Seal(long_key, {}, "catalog"), ErrInvalidSealInput,
       "invalid local encryption input"},
      {"seal empty purpose", Seal(key, {}, ""), ErrInvalidSealInput,
       "invalid local encryption input"},
      {"seal long purpose", Seal(key, {}, too_long), ErrInvalidSealInput,
       "invalid local encryption input"},
      {"open empty purpose", Open(key, golden, ""), ErrInvalidPurpose,
       "invalid local encryption purpose"},
      {"open long purpose", Open(short_key, golden, too_long), ErrInvalidPurpose,
       "invalid local encryption purpose"},
      {"open short key", Open(short_key, golden, "catalog"), ErrInvalidSealedFile,
       "invalid encrypted local file"},
      {"open long key", Open(long_key, golden, "catalog"), ErrInvalidSealedFile,
       "invalid encrypted local file"},
      {"open 68 bytes", Open(key, len68, "catalog"), ErrInvalidSealedFile,
       "invalid encrypted local file"},
      {"open empty", Open(key, {}, "catalog"), ErrInvalidSealedFile,
       "invalid encrypted local file"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().Is(c.want)) << c.what;
    EXPECT_EQ(c.got.error().Message(), c.text) << c.what;
  }
  // Any changed magic byte, another version digit included.
  for (size_t i = 0; i < 9; ++i) {
    Bytes bad = golden;
    // Index 8 is the digit, changed from 2 to 3; the letters before it change case, as E (0x45)
    // becomes e (0x65).
    bad[i] = (i == 8) ? '3' : static_cast<uint8_t>(bad[i] ^ 0x20);
    auto r = Open(key, bad, "catalog");
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().Is(ErrInvalidSealedFile)) << i;
  }
  // The uncut 69-byte file opens, so the 68-byte case above failed for its missing byte alone.
  EXPECT_TRUE(Open(key, *seal69, "catalog"));
}

}  // namespace
}  // namespace ekv::localfs
