/*
 * Checks the crypto wrappers by feeding them fixed inputs and comparing what comes back, as
 * lower-case hex, with published answers or with a second route to the same result. Small helpers
 * turn hex, text and repeated bytes into inputs, and the table-driven tests loop over rows that
 * pair inputs with a wanted string. Around these vectors sit tests of refusals: wrong lengths,
 * changed bytes, foreign keys and numbers outside the accepted range. Two tests run several
 * threads at once, one on a shared AES-GCM object and one on signature checking, and read their
 * tallies only after the threads are joined. The signature test also compares a process-wide
 * counter with its own count, so each check it makes has to go through its counting lambdas.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crc32.hpp"
#include "platform/crypto/ed25519_verified.hpp"

namespace ekv::crypto {
namespace {

// Reads two digits per byte, so "af82" gives 0xaf, 0x82. The bound i + 1 < size drops an odd last
// digit and turns an empty string into no bytes. std::stoi throws when a pair does not start with
// a hex digit.
Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// Writes the high nibble first and in lower case, so wanted strings must be lower case too: 0xaf
// becomes d[10], d[15], "af".
std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// The arguments are value then count, the reverse of the constructor's. The parentheses matter:
// braces would be read as a list of two elements.
Bytes Rep(uint8_t b, size_t n) { return Bytes(n, b); }
// Gives a view, not a copy, so the text behind it has to outlive the call that reads it.
ByteView T(std::string_view s) { return base::AsBytes(s); }

// The check value of the standard and zlib.crc32's answers, the long one
// past the vector unit's block size.
TEST(Hash, Crc32MatchesZlib) {
  Bytes long_input(1000);
  // The period 251 is prime, so the pattern does not line up with power-of-two blocks: index 251
  // holds 0 again and index 256 holds 5. Blocks skipped or taken in the wrong order would
  // therefore change the checksum.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<uint8_t>(i % 251);
  EXPECT_EQ(Crc32(T("123456789")), 0xcbf43926u);
  EXPECT_EQ(Crc32(T("")), 0u);
  EXPECT_EQ(Crc32(T("a")), 0xe8b7be43u);
  EXPECT_EQ(Crc32(long_input), 0x721746a6u);
}

// FIPS 180-4 / FIPS 202 example values.
TEST(Hash, PublishedDigests) {
  const std::string a448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The alg text selects the function in the loop below. For the extendable-output rows, want also
  // sets how many bytes are asked for.
  struct Case {
    const char* alg;
    std::string in;
    const char* want;
  } cases[] = {
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", a448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha512", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d287"
       "7eec2f63b931bd47417a81a538327af927da3e"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha3", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"shake", "", "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
      {"shake", "abc",
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c052"
       "7e1faa9f8726e462a12a4feb06bd8801e751e4"},
  };
  for (const auto& c : cases) {
    std::string alg = c.alg;
    std::string got;
    // A name that matches none of these lines leaves got empty, which cannot equal a digest, so a
    // mistyped row fails instead of passing unnoticed.
    if (alg == "sha256") got = Hex(Sha256(T(c.in)));
    if (alg == "sha512") got = Hex(Sha512(T(c.in)));
    if (alg == "sha3") got = Hex(Sha3_256(T(c.in)));
    // Two hex digits make one byte: the row with 64 digits asks for 32 bytes and the one with 128
    // digits asks for 64.
    if (alg == "shake") got = Hex(Shake256(T(c.in), std::string_view(c.want).size() / 2));
    EXPECT_EQ(got, c.want) << alg << "(" << c.in << ")";
  }
  // A shorter XOF output is a prefix of the longer one.
  EXPECT_EQ(Hex(Shake256(T("abc"), 5)), "4833666013");
  // A zero-length request is valid and yields an empty buffer.
  EXPECT_TRUE(Shake256(T("abc"), 0).empty());
}

TEST(Hash, StreamMatchesOneShotAndResets) {
  // One million 'a' in uneven chunks.
  Sha256Stream s;
  // 999 is 15 * 64 + 39, so an update does not end on SHA-256's 64-byte block boundary by default
  // and the stream has to carry a partial block over. 1001 full chunks make 999,999 bytes, which
  // leaves a last chunk of one byte.
  std::string chunk(999, 'a');
  size_t left = 1000000;
  while (left > 0) {
    size_t n = std::min(left, chunk.size());
    s.Update(T(std::string_view(chunk).substr(0, n)));
    left -= n;
  }
  EXPECT_EQ(Hex(s.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The same object starts a new message straight after Final, so anything left of the million
  // bytes would spoil this digest. The empty update in the middle must change nothing.
  s.Update(T("ab"));
  s.Update(T(""));
  s.Update(T("c"));
  // Moves the stream while it holds "abc" unfinished; the pending input has to travel with it.
  // Only the new object is used from here on.
  Sha256Stream moved = std::move(s);
  EXPECT_EQ(moved.Final(), Sha256(T("abc")));
}

// RFC 4231 cases 1, 2, 3, 6 and 7.
TEST(Mac, HmacSha256Rfc4231) {
  // SHA-256 works on 64-byte blocks, so the 20-byte and 4-byte keys are padded, while the 131-byte
  // keys are hashed down first. The rows cover both paths.
  struct Case {
    Bytes key;
    Bytes data;
    const char* want;
  } cases[] = {
      {Rep(0x0b, 20), base::ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {base::ToBytes("Jefe"), base::ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Rep(0xaa, 20), Rep(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Rep(0xaa, 131), base::ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Rep(0xaa, 131),
       base::ToBytes("This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.want);
  // An empty key right after another key must not reuse that key.
  EXPECT_EQ(Hex(HmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869 cases 1 to 3.
TEST(Kdf, HkdfSha256Rfc5869) {
  // Three runs of 80 consecutive values: 0x00 to 0x4f, 0x60 to 0xaf and 0xb0 to 0xff. The last run
  // ends exactly at the largest byte value, so no cast wraps.
  Bytes ikm_long(80), salt_long(80), info_long(80);
  for (int i = 0; i < 80; ++i) {
    ikm_long[i] = static_cast<uint8_t>(i);
    salt_long[i] = static_cast<uint8_t>(0x60 + i);
    info_long[i] = static_cast<uint8_t>(0xb0 + i);
  }
  struct Case {
    Bytes ikm, salt, info;
    const char* want;
  } cases[] = {
      {Rep(0x0b, 22), H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm_long, salt_long, info_long,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Rep(0x0b, 22),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The output length comes from the wanted text: 84 digits ask for 42 bytes, which is one
    // 32-byte HMAC block and 10 bytes of a second, so the cut inside a block is tested as well.
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, std::string_view(c.want).size() / 2);
    ASSERT_TRUE(okm) << okm.error().Message();
    EXPECT_EQ(Hex(okm->view()), c.want);
  }
  // HKDF numbers its blocks with a single byte starting at 1, which allows 255 blocks of 32 bytes,
  // or 8160 bytes. The limit itself must work and one byte more must be refused.
  EXPECT_TRUE(HkdfSha256(Rep(1, 32), {}, {}, 255 * 32));
  EXPECT_FALSE(HkdfSha256(Rep(1, 32), {}, {}, 255 * 32 + 1));
}

TEST(Kdf, Pbkdf2HmacSha512) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    const char* want;
  } cases[] = {
      {"password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe9"
       "43c08f050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4f"
       "ef5a82be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988c"
       "b36b84376060ecd532e039b742a239434af2d5"},
      // A recovery-phrase seed: 2048 iterations, salt "mnemonic" + passphrase.
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "mnemonicTREZOR", 2048,
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f"
       "2cf141630c7a3c4ab7c81b2f001698e7463b04"},
  };
  for (const auto& c : cases) {
    // 64 bytes is one whole HMAC-SHA512 output, so these rows exercise the iteration chain and not
    // the joining of several output blocks. One iteration has no chaining at all; two is the
    // smallest count that does.
    auto dk = Pbkdf2HmacSha512(T(c.password), T(c.salt), c.iterations, 64);
    ASSERT_TRUE(dk) << dk.error().Message();
    EXPECT_EQ(Hex(dk->view()), c.want) << c.iterations;
  }
}

TEST(Kdf, Argon2id) {
  // RFC 9106 section 5.3.
  auto tag =
      Argon2idWithSecret(Rep(0x01, 32), Rep(0x02, 16), Rep(0x03, 8), Rep(0x04, 12), 3, 32, 4, 32);
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(Hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  // Without secret and data (the reference suite's "password"/"somesalt" case).
  auto plain = Argon2id(T("password"), T("somesalt"), 2, 1 << 16, 1, 32);
  // The memory argument above is in KiB: 1 << 16 is 65536 KiB, so this one call works over 64 MiB.
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Hex(plain->view()), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  // The library's own limits come back as failures.
  EXPECT_FALSE(Argon2id(T("password"), T("short"), 2, 64, 1, 32));
  // The salt is 8 bytes here, libargon2's minimum, so the zero pass count is what causes the
  // refusal. The call before it has a 5-byte salt and a valid pass count.
  EXPECT_FALSE(Argon2id(T("password"), T("somesalt"), 0, 64, 1, 32));
}

// One vector, with each field as hex text. sealed is 32 digits longer than plaintext because the
// 16-byte tag follows the ciphertext.
struct AeadCase {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* sealed;  // ciphertext || tag
};

// AES-256 test cases 13 to 16 of McGrew and Viega, "The Galois/Counter Mode of
// Operation" (the GCM vectors NIST publishes with SP 800-38D).
const AeadCase kGcm[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
     "8838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
     "8838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

// Runs each vector through three routes that must agree to the byte: the allocating functions, the
// in-place functions and the reusable keyed object.
TEST(Aead, AesGcmVectorsEveryForm) {
  for (const auto& c : kGcm) {
    Bytes key = H(c.key), nonce = H(c.nonce), aad = H(c.aad), pt = H(c.plaintext);
    std::string want = c.sealed;
    // The rows have no names, so a failure is labelled with the wanted output of its row.
    SCOPED_TRACE(want);

    auto sealed = AesGcmSeal(key, nonce, pt, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), want);
    auto opened = AesGcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);

    // In place: the output span starts at the input.
    Bytes buf = pt;
    // The buffer grows before any view of it is taken, since a resize may move the storage. The
    // input view then covers only the plaintext and the output the whole buffer: for a 60-byte
    // plaintext, 60 bytes in and 76 out, both starting at the same address.
    buf.resize(pt.size() + kAeadTagSize);
    ASSERT_TRUE(AesGcmSealInto(key, nonce, ByteView(buf).first(pt.size()), aad, buf));
    EXPECT_EQ(Hex(buf), want);
    // Opens over the ciphertext it reads. The output span stops before the tag, so only the first
    // pt.size() bytes of the buffer are compared afterwards.
    ASSERT_TRUE(AesGcmOpenInto(key, nonce, buf, aad, MutableByteView(buf).first(pt.size())));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + pt.size()), pt);

    // The keyed object, alternating directions on one schedule.
    auto gcm = AesGcm::New(key);
    ASSERT_TRUE(gcm);
    // The second round seals right after an open on the same object, which would show state left
    // over from the other direction. The nonce repeats because the vector fixes it; different
    // messages under one GCM key need different nonces.
    for (int round = 0; round < 2; ++round) {
      Bytes out(pt.size() + kAeadTagSize);
      ASSERT_TRUE(gcm->SealInto(nonce, pt, aad, out));
      EXPECT_EQ(Hex(out), want);
      Bytes back(pt.size());
      ASSERT_TRUE(gcm->OpenInto(nonce, out, aad, back));
      EXPECT_EQ(back, pt);
    }
  }
}

TEST(Aead, AesGcmRefusesEveryChangedByte) {
  // This row has associated data and a 60-byte plaintext, so the loop covers both parts of the 76
  // sealed bytes: indexes 0 to 59 are ciphertext and 60 to 75 are the tag.
  const auto& c = kGcm[3];
  Bytes key = H(c.key), nonce = H(c.nonce), aad = H(c.aad);
  Bytes sealed = H(c.sealed);
  auto gcm = AesGcm::New(key);
  ASSERT_TRUE(gcm);
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    // Filled with 0x55 so that the later comparison with zeros proves the failed open wiped the
    // buffer; a buffer that started as zeros would pass without being touched.
    Bytes out(bad.size() - kAeadTagSize, 0x55);
    auto r = AesGcmOpenInto(key, nonce, bad, aad, out);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().Is(ErrAuthFailed));
    EXPECT_EQ(out, Bytes(out.size(), 0)) << "partial plaintext left at byte " << i;
    // The keyed object has to refuse the same input, on a schedule that has already refused the
    // earlier ones.
    EXPECT_FALSE(gcm->OpenInto(nonce, bad, aad, out));
  }
  Bytes other_aad = aad;
  // Needs non-empty associated data, as back() on an empty buffer is undefined; the chosen row has
  // 20 bytes.
  other_aad.back() ^= 1;
  EXPECT_TRUE(AesGcmOpen(key, nonce, sealed, other_aad).error().Is(ErrAuthFailed));
  Bytes other_key = key;
  other_key[0] ^= 1;
  EXPECT_TRUE(AesGcmOpen(other_key, nonce, sealed, aad).error().Is(ErrAuthFailed));
  // 15 bytes cannot hold even a tag, and 15 - 16 would wrap in size_t. Such input is expected to
  // report the same failure as a wrong tag, not a separate length error.
  EXPECT_TRUE(AesGcmOpen(key, nonce, ByteView(sealed).first(15), aad).error().Is(ErrAuthFailed));
}

// Each call breaks one length and keeps the others right. A 10-byte plaintext needs 10 + 16 = 26
// bytes of output, so 25 is refused; opening 26 bytes needs exactly 10, so 11 is refused as well.
TEST(Aead, ShapeErrors) {
  Bytes key(32), nonce(12), pt(10);
  Bytes out(26);
  EXPECT_FALSE(AesGcmSealInto(ByteView(key).first(31), nonce, pt, {}, out));
  EXPECT_FALSE(AesGcmSealInto(key, ByteView(nonce).first(11), pt, {}, out));
  EXPECT_FALSE(AesGcmSealInto(key, nonce, pt, {}, MutableByteView(out).first(25)));
  EXPECT_FALSE(AesGcmOpenInto(key, nonce, out, {}, MutableByteView(out).first(11)));
  // 16 bytes is a valid AES-128 key, but this interface takes only 32-byte keys.
  EXPECT_FALSE(AesGcm::New(ByteView(key).first(16)));
  EXPECT_FALSE(ChaChaPolySealInto(key, ByteView(nonce).first(8), pt, {}, out));
}

// One schedule shared by threads: concurrent callers must not corrupt each other.
TEST(Aead, AesGcmSharedAcrossThreads) {
  auto gcm = AesGcm::New(Bytes(32, 7));
  ASSERT_TRUE(gcm);
  Bytes pt(4096, 0xab);
  Bytes nonce(12, 1);
  // The reference comes from the one-shot function before any thread starts, so it does not depend
  // on the object under test.
  auto want = AesGcmSeal(Bytes(32, 7), nonce, pt, {});
  ASSERT_TRUE(want);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own out and back buffers. What they share is the keyed object, inputs
    // that are only read, and the atomic counter.
    threads.emplace_back([&] {
      Bytes out(pt.size() + kAeadTagSize), back(pt.size());
      for (int i = 0; i < 300; ++i) {
        // The buffer is compared only if the call succeeded, so one failed step counts once.
        // Failures are tallied because an ASSERT inside the lambda would leave only that lambda.
        if (!gcm->SealInto(nonce, pt, {}, out) || out != *want) ++bad;
        if (!gcm->OpenInto(nonce, out, {}, back) || back != pt) ++bad;
      }
    });
  }
  // Joining comes before reading the total. It also keeps the captured locals alive long enough,
  // and destroying a joinable std::thread would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// RFC 8439 section 2.8.2.
TEST(Aead, ChaChaPolyRfc8439) {
  Bytes key = H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = H("070000004041424344454647");
  Bytes aad = H("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = base::ToBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes sealed(pt.size() + kAeadTagSize);
  ASSERT_TRUE(ChaChaPolySealInto(key, nonce, pt, aad, sealed));
  EXPECT_EQ(Hex(sealed), want);
  Bytes back(pt.size());
  ASSERT_TRUE(ChaChaPolyOpenInto(key, nonce, sealed, aad, back));
  EXPECT_EQ(back, pt);
  // Picks the edges of both parts: the first and last ciphertext bytes, then the first and last
  // tag bytes. With 114 bytes of text these are indexes 0, 113, 114 and 129.
  for (size_t i : {size_t{0}, pt.size() - 1, pt.size(), sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    auto r = ChaChaPolyOpenInto(key, nonce, bad, aad, back);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAuthFailed));
  }
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Signature, Ed25519Rfc8032) {
  // The messages are 0, 1 and 2 bytes long, so signing and verifying nothing at all is covered
  // too.
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto key = Ed25519PrivateKey::FromSeed(H(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(Hex(key->PublicKey()), c.pub);
    EXPECT_EQ(Hex(key->Seed().view()), c.seed);
    Bytes msg = H(c.msg);
    // Ed25519 signing is deterministic, which is why a fresh signature can be compared with a
    // fixed one.
    EXPECT_EQ(Hex(key->Sign(msg)), c.sig);
    Bytes sig = H(c.sig);
    EXPECT_TRUE(Ed25519Verify(H(c.pub), msg, sig));

    Bytes bad_sig = sig;
    // Byte 10 lies in R, the first 32 bytes of the signature; the S half is tested after the loop.
    bad_sig[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(H(c.pub), msg, bad_sig));
    Bytes other_msg = msg;
    // Appending a byte works for the empty message as well, where there is no byte to flip. The
    // added byte is zero, so a check that ignored length could be caught.
    other_msg.push_back(0);
    EXPECT_FALSE(Ed25519Verify(H(c.pub), other_msg, sig));
    EXPECT_FALSE(Ed25519Verify(ByteView(H(c.pub)).first(31), msg, sig));
    EXPECT_FALSE(Ed25519Verify(H(c.pub), msg, ByteView(sig).first(63)));
  }
  // S not below the group order is refused (S = L here, from test 1's R).
  Bytes sig = H(cases[0].sig);
  // Stored little-endian, so the 0x10 that gives 2^252 comes last. The copy below replaces bytes
  // 32 to 63, the S half, and leaves R as it was.
  Bytes order = H("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::copy(order.begin(), order.end(), sig.begin() + 32);
  EXPECT_FALSE(Ed25519Verify(H(cases[0].pub), {}, sig));
  // A public key that is not a curve point.
  Bytes not_point(32, 0xff);
  // With 0xee as the lowest byte and 0x7f as the highest, the little-endian value is 2^255 - 18,
  // just above the field prime 2^255 - 19, so no reduced coordinate is encoded this way.
  not_point[31] = 0x7f;
  not_point[0] = 0xee;
  EXPECT_FALSE(Ed25519Verify(not_point, {}, H(cases[0].sig)));
  EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(31)));

  // Generated keys have no fixed answer to compare with, so the test asks that two of them differ
  // and that one verifies its own signature.
  auto a = Ed25519PrivateKey::Generate();
  auto b = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PublicKey(), b->PublicKey());
  EXPECT_TRUE(Ed25519Verify(a->PublicKey(), T("m"), a->Sign(T("m"))));
}

// A thread keeps a verify context for each of its last few keys: a kept one
// must never answer for another key, stay sound after it rejects, and keys
// beyond what a thread keeps must still each verify as themselves. The
// process's count of verifications stays exact across threads that ended.
TEST(Signature, Ed25519VerifyKeepsEachKeyToItself) {
  // key is the public half; the private keys are dropped once each has signed the common message.
  struct Signer {
    Bytes key, sig;
  };
  constexpr size_t kKeys = 40;  // more than a thread keeps
  const std::string_view text = "block 7, transfer 12";
  const Bytes msg(text.begin(), text.end());
  std::vector<Signer> signers;
  for (size_t i = 0; i < kKeys; ++i) {
    // Seeds filled with 1 to 40 give distinct keys that are the same on every run.
    auto k = Ed25519PrivateKey::FromSeed(Rep(static_cast<uint8_t>(i + 1), 32));
    ASSERT_TRUE(k);
    const auto sig = k->Sign(msg);
    signers.push_back(
        {Bytes(k->PublicKey().begin(), k->PublicKey().end()), Bytes(sig.begin(), sig.end())});
  }
  // The counter covers the whole process, and other tests may have verified signatures already, so
  // only the difference from this point is compared.
  const uint64_t before = Ed25519Verifications();
  uint64_t calls = 0;
  // Counts calls made on the main thread. Rejections count too, so a direct call to Ed25519Verify
  // between the two counter readings would break the final equality.
  auto verify = [&calls](ByteView key, ByteView m, ByteView sig) {
    ++calls;
    return Ed25519Verify(key, m, sig);
  };

  const Signer& a = signers[0];
  ASSERT_TRUE(verify(a.key, msg, a.sig));
  // Touches both ends and the middle of the key, at the lowest and highest bit of each byte, to
  // expose a lookup that compares only part of a key.
  for (size_t at : {0, 1, 15, 16, 30, 31}) {
    for (uint8_t bit : {0x01, 0x80}) {
      SCOPED_TRACE(::testing::Message() << "key byte " << at << " bit " << int(bit));
      Bytes changed = a.key;
      changed[at] ^= bit;
      // The order matters: the changed key is tried right after the real one passed, the real one
      // right after a rejection, then the changed one again. Together with the call above that
      // makes 1 + 6 * 2 * 3 = 37 verifications.
      EXPECT_FALSE(verify(changed, msg, a.sig));
      EXPECT_TRUE(verify(a.key, msg, a.sig));
      EXPECT_FALSE(verify(changed, msg, a.sig));
    }
  }

  // Every key's own signature passes; its neighbour's, a changed one and
  // another message fail, each use of a context right after a rejection.
  auto rounds = [&](size_t offset, uint64_t& n) {
    // Returns a tally of wrong answers, as this also runs on other threads, where the caller
    // checks the result after joining.
    int wrong = 0;
    // Adds to the counter the caller supplied. The threads each pass their own, since a shared
    // plain integer would be a data race.
    auto v = [&n](ByteView key, ByteView m, ByteView sig) {
      ++n;
      return Ed25519Verify(key, m, sig);
    };
    Bytes other = msg;
    other.back() ^= 1;
    // The second pass comes back to keys that more recent ones may have pushed out, so a rebuilt
    // context is tested as well as a kept one.
    for (int round = 0; round < 2; ++round) {
      for (size_t j = 0; j < kKeys; ++j) {
        // The offset rotates the starting key, and the modulo lets the last key take the first as
        // its neighbour: with offset 0 and j = 39, next is signers[0].
        const Signer& s = signers[(j + offset) % kKeys];
        const Signer& next = signers[(j + offset + 1) % kKeys];
        Bytes bad = s.sig;
        // The changed byte moves with j. As j stays below 40, values 0 to 31 alter R and 32 to 39
        // alter S.
        bad[j % 64] ^= 4;
        if (v(s.key, msg, next.sig)) ++wrong;
        if (!v(s.key, msg, s.sig)) ++wrong;
        if (v(s.key, msg, bad)) ++wrong;
        if (v(s.key, other, s.sig)) ++wrong;
        if (v(next.key, msg, s.sig)) ++wrong;
        // Repeats the valid check after the rejections. Six calls for each of 40 keys over two
        // passes make 480 verifications per run.
        if (!v(s.key, msg, s.sig)) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_EQ(rounds(0, calls), 0);
  std::vector<int> wrong(4);
  // One slot per thread, sized before the threads start, so the vectors never reallocate while
  // references into them are in use.
  std::vector<uint64_t> n(4);
  {
    // std::jthread joins in its destructor, so closing this scope waits for all four threads. Only
    // then are the tallies read, and by then their counts have to be in the process total.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < wrong.size(); ++t) {
      // t is captured by value because the loop goes on changing it. The starting keys are 0, 7,
      // 14 and 21, so the threads meet the keys in different orders.
      threads.emplace_back([&, t] { wrong[t] = rounds(t * 7, n[t]); });
    }
  }
  for (size_t t = 0; t < wrong.size(); ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    calls += n[t];
  }
  // Five runs of 480 and the 37 earlier calls give 2437, and the counter must have risen by
  // exactly that.
  EXPECT_EQ(Ed25519Verifications() - before, calls);
}

// RFC 7748 sections 5.2 and 6.1.
TEST(KeyAgreement, X25519Rfc7748) {
  // u is the peer's public value. In the second row it ends in 0x93, whose top bit lies outside
  // the 255-bit coordinate; X25519 ignores that bit, so the row checks the masking.
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto k = X25519PrivateKey::FromBytes(H(c.scalar));
    ASSERT_TRUE(k);
    auto s = k->SharedSecret(H(c.u));
    ASSERT_TRUE(s);
    EXPECT_EQ(Hex(s->view()), c.out);
  }
  auto alice = X25519PrivateKey::FromBytes(
      H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519PrivateKey::FromBytes(
      H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(Hex(alice->PublicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(bob->PublicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Either side's private key with the other's public key must give the same secret. The view
  // points into a temporary result, which lives until the end of the full expression, after Hex
  // has copied it into a string.
  EXPECT_EQ(Hex(alice->SharedSecret(bob->PublicKey())->view()), shared);
  EXPECT_EQ(Hex(bob->SharedSecret(alice->PublicKey())->view()), shared);

  // Low-order points give an all-zero secret and are refused.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    EXPECT_FALSE(alice->SharedSecret(H(u))) << u;
  }
  // Filled with 9 so the input is not an all-zero point: the refusal is about the length of 31.
  EXPECT_FALSE(alice->SharedSecret(Bytes(31, 9)));
  EXPECT_FALSE(X25519PrivateKey::FromBytes(Bytes(33)));
  auto g1 = X25519PrivateKey::Generate();
  auto g2 = X25519PrivateKey::Generate();
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(Hex(g1->SharedSecret(g2->PublicKey())->view()),
            Hex(g2->SharedSecret(g1->PublicKey())->view()));
}

TEST(Secret, OwnershipAndCompare) {
  // The hex buffer is a temporary that is gone after this statement, so the later reads rely on
  // the constructor having made its own copy.
  SecretBytes a(ByteView(H("0102030405")));
  SecretBytes b = a.Clone();
  EXPECT_TRUE(ConstantTimeEqual(a.view(), b.view()));
  // Reading a after the move is deliberate: a moved-from object has to be empty with a null
  // pointer, so that two owners never release the same bytes.
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(Hex(c.view()), "0102030405");
  // Assigns over an object that already owns five bytes, so its old buffer has to be given up
  // before it takes the new one.
  c = std::move(b);
  EXPECT_EQ(c.size(), 5u);
  c.Clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(SecretBytes(3).view().size(), 3u);
  // The length constructor must hand out zeroed bytes, not whatever the memory held.
  EXPECT_EQ(Hex(SecretBytes(3).view()), "000000");

  // "0001" and "0002" differ only in the last byte, which catches a comparison that stops early.
  // "00" and "0000" agree over the shorter length, so the sizes have to be compared too.
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{"", "", true},
               {"00", "00", true},
               {"0001", "0002", false},
               {"00", "0000", false},
               {"ff", "", false}};
  for (const auto& k : cases) EXPECT_EQ(ConstantTimeEqual(H(k.a), H(k.b)), k.equal) << k.a;
}

// The guard reads its buffer at the exit, not when it was made: a seed read
// into a buffer after the guard, or one that grew, is cleansed all the same.
TEST(Secret, CleanseOnExitCoversWhatTheBufferHoldsAtTheExit) {
  std::string text = "seed";
  {
    // The guard is made at 4 characters and the string then grows to 104, which may move its
    // storage. The guard keeps a reference to the string, not a pointer to its characters, and it
    // zeroes the contents without changing the size.
    CleanseOnExit guard{text};
    text += std::string(100, 's');
  }
  EXPECT_EQ(text, std::string(104, '\0'));

  Bytes bytes;
  {
    // Here the buffer is still empty when the guard is made, as when a secret is read in
    // afterwards.
    CleanseOnExit guard{bytes};
    bytes.assign(32, 0xa5);
  }
  EXPECT_EQ(bytes, Bytes(32, 0));

  // Elements wider than a byte: the guard multiplies 3 elements by 4 bytes and clears 12. Clearing
  // size() bytes alone would leave most of the words set.
  std::vector<uint32_t> words(3, 0xffffffffu);
  { CleanseOnExit guard{words}; }
  EXPECT_EQ(words, std::vector<uint32_t>(3, 0));
}

TEST(Random, FillsAndDiffers) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so this check does not fail by
  // chance in practice.
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a success, not an error.
  EXPECT_TRUE(RandomBytes(0));
}

}  // namespace
}  // namespace ekv::crypto
