/*
 * Seals small local files with AES-GCM under a key made for each file. Seal lays out magic, salt,
 * nonce, then ciphertext with tag; Open reads the same offsets back. Both go through fileCipher,
 * which derives the file key by HKDF from the 64-byte key, the salt and the purpose, so a file
 * opens only with the key and purpose that sealed it.
 */
#include <cstring>
#include <string>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::localfs {

using base::Fail;

namespace {

constexpr std::string_view kMagic = "EKVLOCAL2";
constexpr std::string_view kInfoPrefix = "EKV/local-state/v2/";
constexpr size_t kKeySize = 64;
constexpr size_t kSaltSize = 32;
constexpr size_t kSaltAt = 9;
// The salt ends where the nonce starts: 9 + 32 = 41.
constexpr size_t kNonceAt = 41;
constexpr size_t kMaxPurpose = 128;

bool validPurpose(std::string_view purpose) {
  return !purpose.empty() && purpose.size() <= kMaxPurpose;
}

// The file key lives only until the cipher holds its schedule.
Result<crypto::AesGcm> fileCipher(ByteView key, ByteView salt, std::string_view purpose) {
  std::string info(kInfoPrefix);
  info += purpose;
  auto file_key = EKV_TRY(crypto::HkdfSha256(key, salt, base::AsBytes(info), 32));
  auto cipher = crypto::AesGcm::New(file_key.view());
  file_key.Clear();
  return cipher;
}

// purpose || header: the header is authenticated whole, the purpose twice.
std::string additionalData(std::string_view purpose, ByteView header) {
  std::string aad(purpose);
  aad += base::AsText(header);
  return aad;
}

}  // namespace

Result<Bytes> Seal(ByteView key, ByteView plaintext, std::string_view purpose) {
  if (key.size() != kKeySize || !validPurpose(purpose)) return Fail(ErrInvalidSealInput);
  Bytes out(kSealedOverhead + plaintext.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  base::MutableByteView salt(out.data() + kSaltAt, kSaltSize);
  // The salt must be in place before fileCipher reads it through this view.
  EKV_CHECK(crypto::RandomBytes(salt));
  auto cipher = EKV_TRY(fileCipher(key, salt, purpose));
  base::MutableByteView nonce(out.data() + kNonceAt, crypto::kGcmNonceSize);
  EKV_CHECK(crypto::RandomBytes(nonce));
  // The header takes in magic, salt and nonce, so all three must be written before the additional
  // data is built from it.
  ByteView header(out.data(), kSealedHeaderSize);
  std::string aad = additionalData(purpose, header);
  EKV_CHECK(cipher.SealInto(nonce, plaintext, base::AsBytes(aad),
                            base::MutableByteView(out).subspan(kSealedHeaderSize)));
  return out;
}

Result<Bytes> Open(ByteView key, ByteView sealed, std::string_view purpose) {
  if (!validPurpose(purpose)) return Fail(ErrInvalidPurpose);
  // The length test comes before memcmp and the fixed offsets below, which read inside the header
  // without further checks.
  if (key.size() != kKeySize || sealed.size() < kSealedOverhead ||
      std::memcmp(sealed.data(), kMagic.data(), kMagic.size()) != 0) {
    return Fail(ErrInvalidSealedFile);
  }
  auto cipher = EKV_TRY(fileCipher(key, sealed.subspan(kSaltAt, kSaltSize), purpose));
  std::string aad = additionalData(purpose, sealed.first(kSealedHeaderSize));
  Bytes out(sealed.size() - kSealedOverhead);
  auto opened = cipher.OpenInto(sealed.subspan(kNonceAt, crypto::kGcmNonceSize),
                                sealed.subspan(kSealedHeaderSize), base::AsBytes(aad), out);
  if (!opened) {
    // Only a failed tag becomes ErrSealedAuth; other cipher errors pass through unchanged.
    if (opened.error().Is(crypto::ErrAuthFailed)) return Fail(ErrSealedAuth);
    return std::unexpected(opened.error());
  }
  return out;
}

}  // namespace ekv::localfs
