/*
 * Builds a wallet from a recovery phrase and turns its public key into a checksummed address.
 * Generate makes a phrase and hands it to FromMnemonic, so new and restored wallets take the same
 * path: normalise, validate, stretch into a 64-byte seed, then derive the signing key with HKDF.
 * DeriveKey draws further keys from that same seed, told apart by context and salt. Tags, prefixes
 * and round counts here decide which keys and addresses come out, so changing one changes existing
 * wallets.
 */
#include "wallet/wallet.hpp"

#include <algorithm>
#include <array>

#include "platform/encoding/encoding.hpp"
#include "wallet/bip39.hpp"

namespace ekv::wallet {

namespace {

constexpr size_t kMaxInput = 1024;
constexpr uint8_t kAddressVersion = 2;
constexpr std::string_view kAddressPrefix = "ekv1";

// "EKV/v2/address..." tags are hashed with one zero byte after the tag.
crypto::Hash256 taggedHash(std::string_view tag, ByteView data) {
  base::Bytes in;
  in.reserve(tag.size() + 1 + data.size());
  base::Append(in, base::AsBytes(tag));
  // The zero byte marks where the tag ends. Without it, "EKV/v2/address" with data starting
  // "-checksum" could hash the same input as the longer tag.
  in.push_back(0);
  base::Append(in, data);
  return crypto::Sha256(in);
}

std::array<uint8_t, 4> addressChecksum(ByteView body21) {
  const crypto::Hash256 h = taggedHash("EKV/v2/address-checksum", body21);
  return {h[0], h[1], h[2], h[3]};
}

}  // namespace

void wipe(base::MutableByteView bytes) { crypto::Cleanse(bytes); }

Result<crypto::SecretBytes> derive(ByteView secret, std::string_view context, ByteView salt) {
  // An empty salt is allowed, an empty context is not: the context is what separates one derived
  // key from another.
  if (context.empty() || context.size() > 128 || salt.size() > 1024) {
    return base::Fail(ErrBadContext);
  }
  std::string info = "EKV/v2/HKDF/";
  info.append(context);
  return crypto::HkdfSha256(secret, salt, base::AsBytes(info), 32);
}

std::string AddressFromPublicKey(ByteView public_key) {
  if (public_key.size() != 32) return {};
  // Laid out as 1 version byte, 20 hash bytes and 4 checksum bytes. These 25 bytes make exactly 40
  // Base32 characters, so with the prefix an address has 44.
  std::array<uint8_t, 25> payload{};
  payload[0] = kAddressVersion;
  const crypto::Hash256 h = taggedHash("EKV/v2/address", public_key);
  std::copy_n(h.begin(), 20, payload.begin() + 1);
  const auto sum = addressChecksum({payload.data(), 21});
  std::copy(sum.begin(), sum.end(), payload.begin() + 21);

  return std::string(kAddressPrefix) + encoding::Base32Encode(payload);
}

bool ValidateAddress(std::string_view text) {
  if (text.size() != 44 || !text.starts_with(kAddressPrefix)) return false;
  // Lower case only: an address with any upper-case letter is refused, never folded.
  auto decoded = encoding::Base32Decode(text.substr(kAddressPrefix.size()));
  if (!decoded || decoded->size() != 25) return false;
  const base::Bytes& payload = *decoded;
  if (payload[0] != kAddressVersion) return false;
  // The checksum covers the version byte as well as the hash, the same 21 bytes as in
  // AddressFromPublicKey.
  const auto sum = addressChecksum({payload.data(), 21});
  return crypto::ConstantTimeEqual(sum, ByteView(payload.data() + 21, 4));
}

// The address is computed from the member key_, as the parameter has been moved from. Members are
// initialised in declaration order, so key_ has to be declared before address_.
Wallet::Wallet(crypto::SecretBytes mnemonic, crypto::SecretBytes passphrase,
               crypto::SecretBytes seed, crypto::Ed25519PrivateKey key)
    : mnemonic_(std::move(mnemonic)),
      passphrase_(std::move(passphrase)),
      seed_(std::move(seed)),
      key_(std::move(key)),
      address_(AddressFromPublicKey(key_.PublicKey())) {}

Result<Wallet> Wallet::Generate() {
  std::array<uint8_t, 16> entropy{};
  if (auto st = crypto::RandomBytes(entropy); !st) {
    crypto::Cleanse(entropy);
    return base::Fail(base::Error::Wrap("wallet entropy", st.error()));
  }
  std::string phrase = entropyToMnemonic(entropy);
  crypto::CleanseOnExit scrub{phrase};
  crypto::Cleanse(entropy);
  return FromMnemonic(phrase, "");
}

Result<Wallet> Wallet::FromMnemonic(std::string_view phrase, std::string_view passphrase) {
  // Checked on the raw input, which bounds the buffer nfkd reserves to 1024 * 18 + 16 = 18448
  // bytes.
  if (phrase.size() > kMaxInput || passphrase.size() > kMaxInput) {
    return base::Fail(ErrInputTooLong);
  }
  std::string normalized = normalizePhrase(phrase);
  crypto::CleanseOnExit scrub_phrase{normalized};
  if (!validMnemonic12(normalized)) return base::Fail(ErrBadMnemonic);
  // Blanks in a passphrase are kept, unlike in the phrase, so "a" and "a " open different wallets.
  std::string pass = nfkd(passphrase);
  crypto::CleanseOnExit scrub_pass{pass};

  // The salt prefix, the 2048 rounds and the 64-byte output are those of BIP-39.
  std::string salt = "mnemonic" + pass;
  crypto::CleanseOnExit scrub_salt{salt};
  crypto::SecretBytes seed =
      EKV_TRY(crypto::Pbkdf2HmacSha512(base::AsBytes(normalized), base::AsBytes(salt), 2048, 64));
  // SecretBytes zero themselves on every return path below.
  crypto::SecretBytes signing_seed = EKV_TRY(derive(seed.view(), kContextSigning, {}));
  crypto::Ed25519PrivateKey key = EKV_TRY(crypto::Ed25519PrivateKey::FromSeed(signing_seed.view()));
  // The normalised texts are stored, not the typed ones, so Mnemonic does not depend on how the
  // phrase was spaced.
  return Wallet(crypto::SecretBytes(base::AsBytes(normalized)),
                crypto::SecretBytes(base::AsBytes(pass)), std::move(seed), std::move(key));
}

Result<crypto::SecretBytes> Wallet::DeriveKey(std::string_view context, ByteView salt) const {
  return derive(seed_.view(), context, salt);
}

}  // namespace ekv::wallet
