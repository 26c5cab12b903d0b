/*
 * Checks the wallet in memory: the word list, phrase to seed, normalisation, derived keys and
 * addresses. Fixed expected values pin each stage, because a change in one of them would make an
 * existing phrase restore different keys. The remaining tests cover the limits on typed input and
 * contexts, and the address forms that must be refused.
 */
#include "wallet/wallet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/encoding/encoding.hpp"
#include "wallet/bip39.hpp"

namespace ekv::wallet {
namespace {

// sizeof counts the closing zero byte, 94 in all, which the length sums below allow for.
const char kAbandonPhrase[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Hex text makes a failed comparison readable.
std::string hexOf(ByteView b) { return encoding::HexEncode(b); }

// A word's position is its value, 11 bits of the phrase, so a moved or altered word would change
// what phrases mean. The digest covers the whole text; the 2048 entries are all values of 11 bits.
TEST(WalletWords, EmbeddedListIsTheCommittedOne) {
  EXPECT_EQ(hexOf(crypto::Sha256(Bip39EnglishText())),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  ASSERT_EQ(bip39Words().size(), 2048u);
  EXPECT_EQ(bip39Words().front(), "abandon");
  EXPECT_EQ(bip39Words().back(), "zoo");
}

// Published BIP-39 vectors (passphrase "TREZOR"), the 12-word ones.
TEST(WalletMnemonic, PublishedVectors) {
  struct Vector {
    const char* entropy;
    const char* phrase;
    const char* seed;
  };
  // Each entropy is 16 bytes: 128 bits plus a 4-bit checksum make 132, or 12 words of 11 bits. The
  // seeds are 64 bytes.
  const Vector vectors[] = {
      {"00000000000000000000000000000000", kAbandonPhrase,
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f"
       "2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1"
       "c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c46"
       "2a0358d18d69fe4f985ec81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f1"
       "5b11c61dee327651a14c34e18231052e48c069"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606a"
       "a6a8595ad213d4c9c9f9aca3fb217069a41028"},
      {"c0ba5a8e914111210f2bd131f3d5e08d",
       "scheme spot photo card baby mountain device kick cradle pact join borrow",
       "ea725895aaae8d4c1cf682c1bfd2d358d52ed9f0f0591131b559e2724bb234fca05aa9c02c57407e04ee9dc3b4"
       "54aa63fbff483a8b11de949624b9f1831a9612"},
      {"23db8160a31d3e0dca3688ed941adbf3",
       "cat swing flag economy stadium alone churn speed unique patch report train",
       "deb5f45449e615feff5640f2e49f933ff51895de3b4381832b3139941c57b59205a42480c52175b6efcffaa58a"
       "2503887c1e8b363a707256bdd2b587b46541f5"},
      {"f30f8c1da665478f49b001d94c5fc452",
       "vessel ladder alter error federal sibling chat ability sun glass valve picture",
       "2aaa9242daafcee6aa9d7269f17d4efe271e1b9a529178d7dc139cd18747090bf9d60295d0ce74309a78852a9c"
       "aadf0af48aae1c6253839624076224374bc63f"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.phrase);
    // Checks the step from entropy to words; the lines after it start from the phrase and check
    // the seed, so the two directions are tested apart.
    EXPECT_EQ(entropyToMnemonic(encoding::HexDecode(v.entropy).value()), v.phrase);
    auto w = Wallet::FromMnemonic(v.phrase, "TREZOR");
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(hexOf(w->Seed().view()), v.seed);
    EXPECT_EQ(w->Mnemonic(), v.phrase);
  }
}

// Seed, signing key and address of the empty-passphrase wallet, computed
// independently (hashlib PBKDF2/HMAC-HKDF and a separate Ed25519).
TEST(WalletMnemonic, DerivationChainGolden) {
  auto w = Wallet::FromMnemonic(kAbandonPhrase, "");
  ASSERT_TRUE(w);
  // Compares only the first 8 bytes of the seed; the public key below depends on all of it.
  EXPECT_EQ(hexOf(w->Seed().view()).substr(0, 16), "5eb00bbddcf06908");
  EXPECT_EQ(hexOf(w->PublicKey()),
            "fe2dea99d8b9f9e4d198bce8ed3d8a71ef97c4c5ee1545844c725a8b76ac70dc");
  EXPECT_EQ(w->Address(), "ekv1aiasy4pgswagn62an33ko77jjj7tkozddulciqzg");
  EXPECT_EQ(hexOf(w->DeriveKey(kContextP2PIdentity, {}).value().view()),
            "c061e40f288f98b07ae07988bfeee20169c1f5e5ece7ddd82e23c211fcf6c8f5");
  // The salt is the 64 characters of hex text themselves, not the 32 bytes they would decode to.
  const std::string genesis_ab = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  EXPECT_EQ(hexOf(w->DeriveKey(kContextMeshPeer, base::AsBytes(genesis_ab)).value().view()),
            "e37cb2fabf0685e399d9165236ac36116dc88cb1c91abb1367e2d45a59d2d8e1");

  const auto sig = w->Sign(base::AsBytes("message"));
  EXPECT_TRUE(crypto::Ed25519Verify(w->PublicKey(), base::AsBytes("message"), sig));
  // One changed letter must make the signature fail; otherwise the check above could pass with a
  // verifier that accepts everything.
  EXPECT_FALSE(crypto::Ed25519Verify(w->PublicKey(), base::AsBytes("messagf"), sig));

  // The same words with another passphrase are another wallet, not an error.
  auto trezor = Wallet::FromMnemonic(kAbandonPhrase, "TREZOR");
  ASSERT_TRUE(trezor);
  EXPECT_EQ(trezor->Address(), "ekv1ajevjvtdx43f7ksahntzjo4wx4ubipf7f5kmr6ma");
}

TEST(WalletMnemonic, Refusals) {
  // Eleven words, one short of a phrase, so that a case can supply its own ending.
  const std::string abandon11 = [] {
    std::string s = "abandon";
    for (int i = 0; i < 10; ++i) s += " abandon";
    return s;
  }();
  // The capital in "About" is refused because case is not folded, and the zero-width space because
  // it does not separate words. In the last case 932 spaces bring the 93-byte phrase to 1025
  // bytes: the limit applies before the spaces are collapsed.
  const std::pair<std::string, const char*> cases[] = {
      // Valid BIP-39, but 24 words.
      {abandon11 + " " + abandon11 + " abandon art", "expected a valid 12-word BIP-39 mnemonic"},
      // 12 listed words, broken checksum.
      {abandon11 + " abandon", "expected a valid 12-word BIP-39 mnemonic"},
      {abandon11, "expected a valid 12-word BIP-39 mnemonic"},
      {std::string(kAbandonPhrase) + " about", "expected a valid 12-word BIP-39 mnemonic"},
      {abandon11 + " About", "expected a valid 12-word BIP-39 mnemonic"},
      {abandon11 + " abouts", "expected a valid 12-word BIP-39 mnemonic"},
      {abandon11 + " ab\xFFout", "expected a valid 12-word BIP-39 mnemonic"},
      {abandon11 + "\xE2\x80\x8B"
                   "about",
       "expected a valid 12-word BIP-39 mnemonic"},
      {"", "expected a valid 12-word BIP-39 mnemonic"},
      // Would normalise to the valid phrase, but is too long as typed.
      {std::string(kAbandonPhrase) + std::string(1025 - sizeof(kAbandonPhrase) + 1, ' '),
       "wallet input too long"},
  };
  for (const auto& [phrase, want] : cases) {
    auto w = Wallet::FromMnemonic(phrase, "");
    ASSERT_FALSE(w) << phrase;
    EXPECT_EQ(w.error().Message(), want) << phrase;
  }
  // 931 spaces make exactly 1024 bytes, the longest input accepted.
  EXPECT_TRUE(Wallet::FromMnemonic(
      std::string(kAbandonPhrase) + std::string(1024 - sizeof(kAbandonPhrase) + 1, ' '), ""));
  // The passphrase has the same limit, counted separately from the phrase.
  auto long_pass = Wallet::FromMnemonic(kAbandonPhrase, std::string(1025, 'p'));
  ASSERT_FALSE(long_pass);
  EXPECT_EQ(long_pass.error().Message(), "wallet input too long");
  EXPECT_TRUE(Wallet::FromMnemonic(kAbandonPhrase, std::string(1024, 'p')));
}

TEST(WalletMnemonic, TypedFormsRestoreTheSameWallet) {
  const auto base = Wallet::FromMnemonic(kAbandonPhrase, "").value();
  const std::string forms[] = {
      "  abandon  abandon\tabandon\nabandon\r\nabandon abandon abandon abandon abandon abandon "
      "abandon about\n",
      // No-break, ideographic, line-separator and em spaces between words.
      "abandon\xC2\xA0"
      "abandon\xE3\x80\x80"
      "abandon\xE2\x80\xA8"
      "abandon\xE2\x80\x83"
      "abandon abandon abandon abandon abandon abandon abandon about",
      // Full-width Latin letters, which NFKD maps to ASCII: "ａｂｏｕｔ".
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x8F\xEF\xBD\x95\xEF\xBD\x94",
  };
  for (const auto& f : forms) {
    auto w = Wallet::FromMnemonic(f, "");
    ASSERT_TRUE(w) << f;
    // Mnemonic() returns the normalised phrase and not what was typed, which is also what goes
    // into the wallet file.
    EXPECT_EQ(w->Mnemonic(), kAbandonPhrase);
    EXPECT_EQ(w->Address(), base.Address());
    EXPECT_EQ(hexOf(w->Seed().view()), hexOf(base.Seed().view()));
  }
  // The passphrase is normalised too: composed and decomposed forms agree.
  const auto composed = Wallet::FromMnemonic(kAbandonPhrase, "caf\xC3\xA9").value();
  // One side has the single character U+00E9, the other a plain e followed by U+0301.
  const auto decomposed = Wallet::FromMnemonic(kAbandonPhrase, "cafe\xCC\x81").value();
  EXPECT_EQ(composed.Address(), decomposed.Address());
  // Without this, the equality above would also hold if the passphrase were ignored.
  EXPECT_NE(composed.Address(), base.Address());
  EXPECT_NE(hexOf(composed.Seed().view()), hexOf(base.Seed().view()));
}

// NFKD exactly: compatibility mappings, canonical order of combining marks,
// Hangul, long expansions; bytes that are not UTF-8 pass through as they are.
TEST(WalletNormalise, Nfkd) {
  // In the second case the dot below (U+0323) has a lower combining class than the acute (U+0301)
  // and so moves in front of it. Some literals are split because a hex escape would otherwise take
  // in the following "2" or "e" as a digit. The case with a zero byte gives its lengths, 4 and 5,
  // so that the text doesn't end there.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\xA9", "e\xCC\x81"},
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"},
      {"\xEF\xAC\x81\xEF\xBC\xA1\xE2\x91\xA0", "fiA1"},
      {"\xC2\xBD",
       "1\xE2\x81\x84"
       "2"},
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},
      {"\xEF\xB7\xBA",
       "\xD8\xB5\xD9\x84\xD9\x89 \xD8\xA7\xD9\x84\xD9\x84\xD9\x87 \xD8\xB9\xD9\x84\xD9\x8A\xD9\x87 "
       "\xD9\x88\xD8\xB3\xD9\x84\xD9\x85"},
      {"a\xFF\xC3\xA9\xC3",
       "a\xFF"
       "e\xCC\x81\xC3"},
      {std::string("x\0\xC3\xA9", 4), std::string("x\0e\xCC\x81", 5)},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(hexOf(base::AsBytes(nfkd(in))), hexOf(base::AsBytes(want)));
}

TEST(WalletMnemonic, GenerateGivesRestorableDistinctWallets) {
  auto a = Wallet::Generate();
  auto b = Wallet::Generate();
  ASSERT_TRUE(a && b);
  // Two wallets from separate calls must not share their entropy.
  EXPECT_NE(a->Mnemonic(), b->Mnemonic());
  const std::string phrase = a->Mnemonic();
  // 11 single spaces stand for 12 words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  // Restoring with an empty passphrase gives the same address only if Generate used none either.
  auto again = Wallet::FromMnemonic(a->Mnemonic(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Address(), a->Address());
  EXPECT_TRUE(ValidateAddress(a->Address()));
}

TEST(WalletDerive, ContextAndSaltLimits) {
  const auto w = Wallet::FromMnemonic(kAbandonPhrase, "").value();
  // The longest context, 128 bytes, and below it the longest salt, 1024 bytes; both must still
  // work.
  EXPECT_TRUE(w.DeriveKey(std::string(128, 'c'), {}));
  EXPECT_TRUE(w.DeriveKey("x", base::Bytes(1024, 1)));
  for (auto [ctx, salt_len] :
       {std::pair<std::string, size_t>{std::string(129, 'c'), 0}, {"", 0}, {"x", 1025}}) {
    // The first two entries break the context limits with an empty salt, the third only the salt
    // limit; all give the same error.
    auto k = w.DeriveKey(ctx, base::Bytes(salt_len, 1));
    ASSERT_FALSE(k) << ctx.size() << " " << salt_len;
    EXPECT_EQ(k.error().Message(), "invalid key derivation context");
  }
  // a and b differ only in salt, a and c only in context, so each input is shown to change the key
  // by itself.
  const auto a = w.DeriveKey(kContextMeshOnion, base::AsBytes("one")).value();
  const auto b = w.DeriveKey(kContextMeshOnion, base::AsBytes("two")).value();
  const auto c = w.DeriveKey(kContextMeshPeer, base::AsBytes("one")).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(hexOf(a.view()), hexOf(b.view()));
  EXPECT_NE(hexOf(a.view()), hexOf(c.view()));
  // An empty salt is HKDF's default of 32 zero bytes.
  EXPECT_EQ(hexOf(w.DeriveKey("x", {}).value().view()),
            hexOf(w.DeriveKey("x", base::Bytes(32, 0)).value().view()));
}

TEST(WalletAddress, FormatAndValidation) {
  // A fixed key pins the whole encoding, and the result is the valid address that the cases below
  // alter.
  const std::string zero = AddressFromPublicKey(base::Bytes(32, 0));
  EXPECT_EQ(zero, "ekv1aidavwrtla5ouqrwlrwehcyul36nhx2j426zwxsq");
  EXPECT_TRUE(ValidateAddress(zero));
  EXPECT_EQ(AddressFromPublicKey(base::Bytes(31, 0)), "");
  EXPECT_EQ(AddressFromPublicKey(base::Bytes(33, 0)), "");

  std::string upper = zero;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_body = "ekv1" + upper.substr(4);
  std::string one_upper = zero;
  // Position 10 holds the letter 'r'; on a digit toupper would change nothing and the address
  // would stay valid.
  one_upper[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(one_upper[10])));
  // Same hash, version 3, with a checksum that is correct for that body.
  base::Bytes body = encoding::Base32Decode(zero.substr(4)).value();
  // The decoded body is 25 bytes: the version, a 20-byte hash and a 4-byte checksum. The version
  // is set before the sum is computed, so the checksum matches and only the version can be the
  // reason for refusal.
  body[0] = 3;
  const auto sum = crypto::Sha256([&] {
    constexpr std::string_view kTag = "EKV/v2/address-checksum";
    base::Bytes in(kTag.size() + 1 + 21, 0);  // the tag, one zero byte, the body
    std::copy(kTag.begin(), kTag.end(), in.begin());
    std::copy_n(body.begin(), 21, in.begin() + kTag.size() + 1);
    return in;
  }());
  // The first 4 bytes of the SHA-256 replace the old checksum behind the 21 bytes it covers.
  std::copy_n(sum.begin(), 4, body.begin() + 21);
  const std::string version3 = "ekv1" + encoding::Base32Encode(body);

  // Covers wrong case, 43 and 45 characters instead of 44, another prefix, a "1", which is outside
  // the Base32 alphabet, and a text of the right length with no prefix.
  const std::string refused[] = {
      upper,
      upper_body,
      one_upper,
      zero.substr(0, 43),
      zero + "a",
      "ekv2" + zero.substr(4),
      "ekv1" + zero.substr(4, 39) + "1",
      version3,
      "",
      std::string(44, 'a'),
  };
  for (const auto& a : refused) EXPECT_FALSE(ValidateAddress(a)) << a;

  // Every single-character change to the body breaks the checksum.
  for (size_t i = 4; i < zero.size(); ++i) {
    // Choosing 'b' where the character is already 'a' makes sure that each position really
    // changes. The loop starts at 4, after the prefix, and runs through the 40 body characters.
    std::string changed = zero;
    changed[i] = changed[i] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(ValidateAddress(changed)) << i;
  }
}

TEST(WalletBytes, WipeZeroes) {
  base::Bytes b = {1, 2, 3};
  wipe(b);
  // The comparison includes the size: wipe clears the bytes in place and leaves the length alone.
  EXPECT_EQ(b, base::Bytes(3, 0));
}

}  // namespace
}  // namespace ekv::wallet
