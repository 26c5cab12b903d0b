// Thin wrappers over OpenSSL 3 EVP and libargon2. Every function is safe to
// call from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::crypto {

using base::Bytes;
using base::ByteView;
using base::MutableByteView;
using base::Result;
using base::Status;

using Hash256 = std::array<uint8_t, 32>;
using Hash512 = std::array<uint8_t, 64>;

// Overwrites memory in a way the optimiser cannot drop.
void Cleanse(void* p, size_t n);
inline void Cleanse(MutableByteView b) { Cleanse(b.data(), b.size()); }

// Cleanses a buffer that held a secret on every way out of a scope. It reads
// the buffer only then, so what was appended after the guard is cleansed too.
template <class Buffer>
class CleanseOnExit {
 public:
  explicit CleanseOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~CleanseOnExit() { Cleanse(buffer_.data(), buffer_.size() * sizeof(*buffer_.data())); }
  CleanseOnExit(const CleanseOnExit&) = delete;
  CleanseOnExit& operator=(const CleanseOnExit&) = delete;

 private:
  Buffer& buffer_;
};

// Owned secret bytes, zeroed when released or resized away. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n);
  explicit SecretBytes(ByteView copy_of);
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }
  MutableByteView span() { return {data_, size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  SecretBytes Clone() const { return SecretBytes(view()); }
  void Clear();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// ---- Hashes ----
Hash256 Sha256(ByteView data);
Hash512 Sha512(ByteView data);
Hash256 Sha3_256(ByteView data);
Bytes Shake256(ByteView data, size_t out_len);
void Shake256Into(ByteView data, MutableByteView out);

// Incremental SHA-256 (for streaming large inputs).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void Update(ByteView data);
  Hash256 Final();  // the stream is reset afterwards and may be reused
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- MACs and key derivation ----
Hash256 HmacSha256(ByteView key, ByteView data);
// RFC 5869; out_len at most 255 * 32.
Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t out_len);
Result<SecretBytes> Pbkdf2HmacSha512(ByteView password, ByteView salt, uint32_t iterations,
                                     size_t out_len);
// Argon2id (version 0x13); memory in KiB.
Result<SecretBytes> Argon2id(ByteView password, ByteView salt, uint32_t passes, uint32_t memory_kib,
                             uint32_t lanes, size_t out_len);
// The same with the optional secret key and associated data of RFC 9106.
Result<SecretBytes> Argon2idWithSecret(ByteView password, ByteView salt, ByteView secret,
                                       ByteView associated, uint32_t passes, uint32_t memory_kib,
                                       uint32_t lanes, size_t out_len);

// ---- AEAD ----
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Authentication failure of an AEAD open, recognised by identity.
inline const base::Sentinel ErrAuthFailed{"message authentication failed"};

// Output is ciphertext || 16-byte tag.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);
// Allocation-free forms: out.size() must be plaintext.size() + 16 (seal) or
// sealed.size() - 16 (open). out may alias the input exactly.
Status AesGcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                      MutableByteView out);
Status AesGcmOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                      MutableByteView out);

// A reusable AES-256-GCM key schedule for many messages under one key.
class AesGcm {
 public:
  static Result<AesGcm> New(ByteView key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();
  Status SealInto(ByteView nonce, ByteView plaintext, ByteView aad, MutableByteView out);
  Status OpenInto(ByteView nonce, ByteView sealed, ByteView aad, MutableByteView out);

 private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ChaCha20-Poly1305 (RFC 8439), 12-byte nonce; used by the Noise channel.
Status ChaChaPolySealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                          MutableByteView out);
Status ChaChaPolyOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                          MutableByteView out);

// ---- Ed25519 (RFC 8032, pure, no context) ----
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

class Ed25519PrivateKey {
 public:
  static Result<Ed25519PrivateKey> FromSeed(ByteView seed32);
  static Result<Ed25519PrivateKey> Generate();
  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept;
  ~Ed25519PrivateKey();

  const Ed25519PublicKey& PublicKey() const { return public_; }
  const SecretBytes& Seed() const { return seed_; }
  Ed25519Signature Sign(ByteView message) const;

 private:
  struct Impl;
  Ed25519PrivateKey() = default;
  std::unique_ptr<Impl> impl_;
  SecretBytes seed_;
  Ed25519PublicKey public_{};
};

// False for a malformed key or signature as well as a wrong one.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// ---- X25519 (RFC 7748) ----
using X25519Key = std::array<uint8_t, 32>;
class X25519PrivateKey {
 public:
  static Result<X25519PrivateKey> FromBytes(ByteView private32);
  static Result<X25519PrivateKey> Generate();
  const X25519Key& PublicKey() const { return public_; }
  const SecretBytes& Bytes() const { return private_; }
  // Fails on a low-order peer key (all-zero shared secret).
  Result<SecretBytes> SharedSecret(ByteView peer_public32) const;

 private:
  X25519PrivateKey() = default;
  SecretBytes private_;
  X25519Key public_{};
};

// ---- Randomness and comparison ----
Status RandomBytes(MutableByteView out);
Result<Bytes> RandomBytes(size_t n);
// Constant-time for equal lengths; unequal lengths compare false.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace ekv::crypto
