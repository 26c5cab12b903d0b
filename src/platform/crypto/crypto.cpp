/*
 * Puts hashing, key derivation, authenticated encryption, signatures, key agreement and random
 * bytes behind calls that take byte views, using OpenSSL and the Argon2 library. Digest, cipher,
 * MAC and KDF objects come from one table fetched on first use, and the hot paths work on
 * per-thread contexts. The hashes, HMAC and signing abort when the library fails, while calls
 * returning a Status or Result hand back an error, often built from OpenSSL's error queue. Both
 * AEAD routes, one-shot and the reusable AesGcm key, first check sizes and then share a single
 * pass that assumes those sizes hold.
 */
#include "platform/crypto/crypto.hpp"

#include "platform/crypto/ed25519_verified.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ekv::crypto {

using base::Fail;
using base::Ok;

namespace {

// Algorithms are fetched once: implicit fetching on every call costs a
// provider lookup under a global lock.
struct Algorithms {
  EVP_MD* sha256;
  EVP_MD* sha512;
  EVP_MD* sha3_256;
  EVP_MD* shake256;
  EVP_CIPHER* aes256gcm;
  EVP_CIPHER* chacha20poly1305;
  EVP_MAC* hmac;
  EVP_KDF* hkdf;
  EVP_KDF* pbkdf2;
};

// Ends the process. It serves calls that have no way to report failure, where returning would hand
// out a digest or signature that was never computed.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "crypto: %s unavailable\n", what);
  std::abort();
}

template <class T>
T* must(T* p, const char* what) {
  if (p == nullptr) die(what);
  return p;
}

// The function-local static makes the first caller run the fetches while concurrent callers wait;
// later calls just return the reference. If any listed algorithm is missing, that first call
// aborts, whichever algorithm the caller wanted. The objects are not freed, so contexts can use
// them until the process ends.
const Algorithms& algs() {
  static const Algorithms a{
      must(EVP_MD_fetch(nullptr, "SHA2-256", nullptr), "SHA-256"),
      must(EVP_MD_fetch(nullptr, "SHA2-512", nullptr), "SHA-512"),
      must(EVP_MD_fetch(nullptr, "SHA3-256", nullptr), "SHA3-256"),
      must(EVP_MD_fetch(nullptr, "SHAKE-256", nullptr), "SHAKE256"),
      must(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM"),
      must(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "ChaCha20-Poly1305"),
      must(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC"),
      must(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF"),
      must(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), "PBKDF2"),
  };
  return a;
}

// OpenSSL treats a null pointer as "absent" in several places (a null HMAC key
// means "keep the previous key"), so empty inputs get a real address.
const uint8_t kEmpty[1] = {0};
const uint8_t* ptr(ByteView b) { return b.data() != nullptr ? b.data() : kEmpty; }

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so a later
// failure cannot report this one's leftovers. With op "hkdf" and an empty queue the text is "hkdf
// failed"; otherwise it is "hkdf: " followed by the library's text.
base::Error sslError(std::string_view op) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(op);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  } else {
    text += " failed";
  }
  return base::Error(std::move(text));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Per-thread contexts for the one-shot hot paths.
EVP_MD_CTX* threadMdCtx() {
  // Made on the thread's first call and freed when the thread ends. The hash functions share it,
  // so one digest has to finish before another starts on the same thread.
  thread_local MdCtx ctx(must(EVP_MD_CTX_new(), "digest context"));
  return ctx.get();
}
EVP_CIPHER_CTX* threadGcmCtx() {
  thread_local CipherCtx ctx(must(EVP_CIPHER_CTX_new(), "cipher context"));
  return ctx.get();
}
EVP_CIPHER_CTX* threadChaChaCtx() {
  thread_local CipherCtx ctx(must(EVP_CIPHER_CTX_new(), "cipher context"));
  return ctx.get();
}

// Out must have room for md's full digest, as no length is passed. Init discards whatever the
// shared context held before. Empty data skips the update, since its pointer may be null, and
// still yields the digest of the empty string.
void digest(EVP_MD_CTX* ctx, const EVP_MD* md, ByteView data, uint8_t* out) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) ||
      EVP_DigestFinal_ex(ctx, out, nullptr) != 1) {
    die("digest");
  }
}

// EVP update calls take int lengths.
constexpr size_t kChunk = size_t{1} << 30;

enum class Dir { kSeal, kOpen };

// One AEAD pass on a context that already holds cipher and key. For open, tag
// is checked before anything is returned; on failure out is wiped.
Status aeadRun(EVP_CIPHER_CTX* ctx, Dir dir, ByteView nonce, ByteView in, ByteView aad,
               MutableByteView out, std::string_view name) {
  const bool seal = dir == Dir::kSeal;
  // Opening needs at least 16 bytes of input, or this subtraction wraps to a huge length, so
  // checkShape has to run first. A sealed input of 116 bytes has a body of 100 and its tag at
  // offset 100.
  size_t body = seal ? in.size() : in.size() - kAeadTagSize;
  uint8_t tag[kAeadTagSize];
  // The ctrl call that sets the tag takes a non-const pointer, so it gets a local copy.
  if (!seal) std::memcpy(tag, in.data() + body, kAeadTagSize);

  auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (init(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) return Fail(sslError(name));
  int n = 0;
  // A null output marks these bytes as associated data, which is authenticated but not encrypted.
  // All of it has to go in before the body.
  for (size_t off = 0; off < aad.size(); off += kChunk) {
    // An int ends at 2^31 - 1, so steps of 2^30 keep the cast in range: 2.5 GiB goes in as 1, 1
    // and 0.5 GiB.
    int len = static_cast<int>(std::min(kChunk, aad.size() - off));
    if (update(ctx, nullptr, &n, aad.data() + off, len) != 1) return Fail(sslError(name));
  }
  for (size_t off = 0; off < body; off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, body - off));
    // Both ciphers give len bytes out for len bytes in, so off also locates the output and n can
    // be ignored.
    if (update(ctx, out.data() + off, &n, in.data() + off, len) != 1) {
      return Fail(sslError(name));
    }
  }
  if (seal) {
    // Final adds no ciphertext in these modes. The tag goes right after the body, which is why the
    // output is 16 bytes longer than the plaintext.
    if (EVP_EncryptFinal_ex(ctx, out.data() + body, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + body) != 1) {
      return Fail(sslError(name));
    }
    return Ok();
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    return Fail(sslError(name));
  }
  uint8_t scratch[16];
  // The tag is compared here, when the plaintext is already in out, so a mismatch has to wipe it.
  // The error queue is emptied as well: the caller gets ErrAuthFailed instead of OpenSSL's text,
  // and a leftover entry would turn up in a later sslError.
  if (EVP_DecryptFinal_ex(ctx, scratch, &n) != 1) {
    ERR_clear_error();
    Cleanse(out);
    return Fail(ErrAuthFailed);
  }
  return Ok();
}

// Checks the sizes aeadRun relies on. Sealing 100 bytes needs an output of exactly 116, and
// opening 116 needs exactly 100. Input too short to hold a tag counts as failed authentication,
// not as misuse, and that test has to precede the subtraction, where 10 - 16 would wrap.
Status checkShape(ByteView nonce, size_t in_size, size_t out_size, Dir dir, const char* name) {
  if (nonce.size() != kGcmNonceSize) return Fail(base::Sprintf("%s: nonce must be 12 bytes", name));
  if (dir == Dir::kSeal) {
    if (out_size != in_size + kAeadTagSize) {
      return Fail(base::Sprintf("%s: output must be plaintext size + 16", name));
    }
  } else {
    if (in_size < kAeadTagSize) return Fail(ErrAuthFailed);
    if (out_size != in_size - kAeadTagSize) {
      return Fail(base::Sprintf("%s: output must be sealed size - 16", name));
    }
  }
  return Ok();
}

// Keys the given context, runs one message and clears the context again. Argument errors return
// before the context is touched. The key goes in without a nonce, which aeadRun then supplies.
Status oneShotAead(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, Dir dir, ByteView key,
                   ByteView nonce, ByteView in, ByteView aad, MutableByteView out,
                   const char* name) {
  if (key.size() != kAeadKeySize) return Fail(base::Sprintf("%s: key must be 32 bytes", name));
  EKV_CHECK(checkShape(nonce, in.size(), out.size(), dir, name));
  auto init = dir == Dir::kSeal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  Status result = init(ctx, cipher, key.data(), nullptr, nullptr) == 1
                      ? aeadRun(ctx, dir, nonce, in, aad, out, name)
                      : Fail(sslError(name));
  // The per-thread context would otherwise keep this key's schedule until the
  // thread ends; resetting frees it through the provider's cleansing free.
  EVP_CIPHER_CTX_reset(ctx);
  return result;
}

}  // namespace

// ---- Secrets ----

void Cleanse(void* p, size_t n) {
  // A plain memset just before a free may be optimised away; OPENSSL_cleanse is not.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// The buffer starts zeroed, and a size of 0 is held as a null pointer with no allocation.
SecretBytes::SecretBytes(size_t n) : data_(n != 0 ? new uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(ByteView copy_of) : SecretBytes(copy_of.size()) {
  if (size_ != 0) std::memcpy(data_, copy_of.data(), size_);
}

// Takes over the buffer and leaves o empty, so that o's destructor does not wipe and free memory
// that now belongs here.
SecretBytes::SecretBytes(SecretBytes&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test, self-assignment would wipe and free the very buffer it is meant to keep.
  if (this != &o) {
    Clear();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { Clear(); }

// Wipes while size_ still gives the length, then frees. Resetting both fields makes a second call
// do nothing, so the destructor can follow an earlier Clear.
void SecretBytes::Clear() {
  Cleanse(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

// ---- Hashes ----

Hash256 Sha256(ByteView data) {
  Hash256 out;
  digest(threadMdCtx(), algs().sha256, data, out.data());
  return out;
}

Hash512 Sha512(ByteView data) {
  Hash512 out;
  digest(threadMdCtx(), algs().sha512, data, out.data());
  return out;
}

Hash256 Sha3_256(ByteView data) {
  Hash256 out;
  digest(threadMdCtx(), algs().sha3_256, data, out.data());
  return out;
}

// The output length is taken from out. For the same data, a shorter output is a prefix of a longer
// one.
void Shake256Into(ByteView data, MutableByteView out) {
  EVP_MD_CTX* ctx = threadMdCtx();
  if (EVP_DigestInit_ex2(ctx, algs().shake256, nullptr) != 1 ||
      (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)) {
    die("SHAKE256");
  }
  // The unfinished digest stays in the shared context until the next init drops it.
  if (out.empty()) return;
  if (EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) die("SHAKE256");
}

Bytes Shake256(ByteView data, size_t out_len) {
  Bytes out(out_len);
  Shake256Into(data, out);
  return out;
}

// Each stream owns its context: several streams may take updates in turn on one thread, and the
// per-thread context holds a single digest.
struct Sha256Stream::Impl {
  MdCtx ctx;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(must(EVP_MD_CTX_new(), "digest context"));
  if (EVP_DigestInit_ex2(impl_->ctx.get(), algs().sha256, nullptr) != 1) die("SHA-256");
}
Sha256Stream::~Sha256Stream() = default;
// A moved-from stream has no Impl, so assign a new value to it before using it again.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) die("SHA-256");
}

// Finishes the digest and starts a fresh one, so the stream can be reused: Update("a"), Final,
// Update("b"), Final gives the hash of "b" the second time, not of "ab".
Hash256 Sha256Stream::Final() {
  Hash256 out;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), nullptr) != 1 ||
      EVP_DigestInit_ex2(impl_->ctx.get(), algs().sha256, nullptr) != 1) {
    die("SHA-256");
  }
  return out;
}

// ---- MACs and key derivation ----

Hash256 HmacSha256(ByteView key, ByteView data) {
  // The digest is chosen once per thread. Later calls to EVP_MAC_init change the key and keep that
  // setting.
  struct Ctx {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
    Ctx() : ctx(must(EVP_MAC_CTX_new(algs().hmac), "HMAC context")) {
      char name[] = "SHA2-256";
      // A size of 0 tells OpenSSL to measure the string itself.
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                             OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) die("HMAC-SHA256");
    }
  };
  thread_local Ctx t;
  Hash256 out;
  size_t n = 0;
  if (EVP_MAC_init(t.ctx.get(), ptr(key), key.size(), nullptr) != 1 ||
      (!data.empty() && EVP_MAC_update(t.ctx.get(), data.data(), data.size()) != 1) ||
      EVP_MAC_final(t.ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
    die("HMAC-SHA256");
  }
  // Rekey with a constant so the per-thread context keeps no trace of a
  // secret key (HMAC keys here are chaining keys and file keys).
  if (EVP_MAC_init(t.ctx.get(), kEmpty, sizeof kEmpty, nullptr) != 1) die("HMAC-SHA256");
  return out;
}

Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t out_len) {
  // HKDF numbers its output blocks with a single byte, so SHA-256 can give at most 255 * 32 = 8160
  // bytes.
  if (out_len > 255 * 32) return Fail("hkdf: output length too large");
  if (out_len == 0) return SecretBytes();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(algs().hkdf));
  if (!ctx) return Fail(sslError("hkdf"));
  char name[] = "SHA2-256";
  // Room for digest, key, salt, info and the end marker. Inputs that are left out take no slot, so
  // the end marker comes right after the last one in use.
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, name, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ptr(ikm)), ikm.size());
  // An absent salt and an empty one are the same key to HMAC (zero padding).
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail(sslError("hkdf"));
  }
  return out;
}

Result<SecretBytes> Pbkdf2HmacSha512(ByteView password, ByteView salt, uint32_t iterations,
                                     size_t out_len) {
  if (iterations == 0 || out_len == 0) return Fail("pbkdf2: invalid parameters");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(algs().pbkdf2));
  if (!ctx) return Fail(sslError("pbkdf2"));
  char name[] = "SHA2-512";
  // The parameter array stores pointers, not values, so name, iter and pkcs5 have to stay alive
  // until the derive call returns.
  uint64_t iter = iterations;
  // Seeds use short salts and few iterations by design; skip SP 800-132 floors.
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(ptr(password)), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(ptr(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail(sslError("pbkdf2"));
  }
  return out;
}

// Runs Argon2id with a secret and associated data, which Argon2id() leaves empty. Limits on
// passes, memory, salt and output length are the library's own and come back through rc; an
// out_len of 0, for one, is refused there.
Result<SecretBytes> Argon2idWithSecret(ByteView password, ByteView salt, ByteView secret,
                                       ByteView associated, uint32_t passes, uint32_t memory_kib,
                                       uint32_t lanes, size_t out_len) {
  if (out_len > UINT32_MAX) return Fail("argon2id: output length too large");
  SecretBytes out(out_len);
  argon2_context c{};
  c.out = out.data();
  c.outlen = static_cast<uint32_t>(out_len);
  // The library copies nothing and only reads these.
  c.pwd = const_cast<uint8_t*>(password.data());
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = const_cast<uint8_t*>(salt.data());
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.secret = const_cast<uint8_t*>(secret.data());
  c.secretlen = static_cast<uint32_t>(secret.size());
  c.ad = const_cast<uint8_t*>(associated.data());
  c.adlen = static_cast<uint32_t>(associated.size());
  c.t_cost = passes;
  c.m_cost = memory_kib;
  c.lanes = lanes;
  // The number of threads affects speed alone, whereas lanes is part of the computation and
  // changes the result.
  c.threads = lanes;
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  // The casts above cut lengths over 32 bits, but this returns before the library sees them. A
  // password of 2^32 + 8 bytes would otherwise be hashed as its first 8 bytes.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
      associated.size() > UINT32_MAX) {
    return Fail("argon2id: input too large");
  }
  int rc = argon2_ctx(&c, Argon2_id);
  if (rc != ARGON2_OK) return Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

Result<SecretBytes> Argon2id(ByteView password, ByteView salt, uint32_t passes, uint32_t memory_kib,
                             uint32_t lanes, size_t out_len) {
  return Argon2idWithSecret(password, salt, {}, {}, passes, memory_kib, lanes, out_len);
}

// ---- AEAD ----

Status AesGcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                      MutableByteView out) {
  return oneShotAead(threadGcmCtx(), algs().aes256gcm, Dir::kSeal, key, nonce, plaintext, aad, out,
                     "aes-gcm");
}

Status AesGcmOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                      MutableByteView out) {
  return oneShotAead(threadGcmCtx(), algs().aes256gcm, Dir::kOpen, key, nonce, sealed, aad, out,
                     "aes-gcm");
}

// Returns the ciphertext followed by the tag. The nonce is not included, so the caller has to keep
// or send it, and must not use it twice with the same key: GCM then loses both secrecy and
// authenticity.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kAeadTagSize);
  EKV_CHECK(AesGcmSealInto(key, nonce, plaintext, aad, out));
  return out;
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  // Has to come before the allocation, whose size would wrap for input shorter than a tag.
  if (sealed.size() < kAeadTagSize) return Fail(ErrAuthFailed);
  Bytes out(sealed.size() - kAeadTagSize);
  EKV_CHECK(AesGcmOpenInto(key, nonce, sealed, aad, out));
  return out;
}

struct AesGcm::Impl {
  // GCM runs the forward cipher both ways, so one keyed context serves both.
  CipherCtx ctx;
  // Guards ctx. Callers try it and do not wait; one who finds it taken copies keyed, which needs
  // no lock because nothing writes it after New.
  std::mutex mu;
  // Never run, only copied: a concurrent caller's copy of ctx itself would
  // read it while its lock holder writes it.
  CipherCtx keyed;
};

// Expands the key once and copies the context before any message runs, so keyed holds the key
// schedule without any nonce or message state.
Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kAeadKeySize) return Fail("aes-gcm: key must be 32 bytes");
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_CIPHER_CTX_new());
  if (!impl->ctx) return Fail(sslError("aes-gcm"));
  if (EVP_EncryptInit_ex2(impl->ctx.get(), algs().aes256gcm, key.data(), nullptr, nullptr) != 1) {
    return Fail(sslError("aes-gcm"));
  }
  impl->keyed.reset(EVP_CIPHER_CTX_new());
  if (!impl->keyed || EVP_CIPHER_CTX_copy(impl->keyed.get(), impl->ctx.get()) != 1) {
    return Fail(sslError("aes-gcm"));
  }
  return AesGcm(std::move(impl));
}

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

namespace {
// The keyed context serves one caller at a time; a concurrent caller works on
// a copy of the schedule instead of waiting.
template <class Impl>
Status withKeyed(Impl& impl, Dir dir, ByteView nonce, ByteView in, ByteView aad,
                 MutableByteView out) {
  EKV_CHECK(checkShape(nonce, in.size(), out.size(), dir, "aes-gcm"));
  // The lock is held until aeadRun has returned, so the nonce and message state in ctx belong to
  // one caller for the whole pass.
  std::unique_lock lock(impl.mu, std::try_to_lock);
  // aeadRun re-initialises with the nonce only, which keeps the key schedule.
  if (lock.owns_lock()) return aeadRun(impl.ctx.get(), dir, nonce, in, aad, out, "aes-gcm");
  // Costs an allocation and a copy per call; the deleter frees the copied schedule on return.
  CipherCtx copy(EVP_CIPHER_CTX_new());
  if (!copy || EVP_CIPHER_CTX_copy(copy.get(), impl.keyed.get()) != 1) {
    return Fail(sslError("aes-gcm"));
  }
  return aeadRun(copy.get(), dir, nonce, in, aad, out, "aes-gcm");
}
}  // namespace

Status AesGcm::SealInto(ByteView nonce, ByteView plaintext, ByteView aad, MutableByteView out) {
  return withKeyed(*impl_, Dir::kSeal, nonce, plaintext, aad, out);
}

Status AesGcm::OpenInto(ByteView nonce, ByteView sealed, ByteView aad, MutableByteView out) {
  return withKeyed(*impl_, Dir::kOpen, nonce, sealed, aad, out);
}

Status ChaChaPolySealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                          MutableByteView out) {
  return oneShotAead(threadChaChaCtx(), algs().chacha20poly1305, Dir::kSeal, key, nonce, plaintext,
                     aad, out, "chacha20-poly1305");
}

Status ChaChaPolyOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                          MutableByteView out) {
  return oneShotAead(threadChaChaCtx(), algs().chacha20poly1305, Dir::kOpen, key, nonce, sealed,
                     aad, out, "chacha20-poly1305");
}

// ---- Ed25519 ----

struct Ed25519PrivateKey::Impl {
  Pkey key;
};

// Derives the public key once, and keeps the raw seed beside the ready-made OpenSSL key that Sign
// uses. A seed of the wrong length or one OpenSSL refuses gives an error and no key object.
Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(ByteView seed32) {
  if (seed32.size() != 32) return Fail("ed25519: seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed32.data(), 32));
  if (!key) return Fail(sslError("ed25519"));
  Ed25519PrivateKey k;
  size_t n = k.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), k.public_.data(), &n) != 1 || n != 32) {
    return Fail(sslError("ed25519"));
  }
  k.seed_ = SecretBytes(seed32);
  k.impl_ = std::make_unique<Impl>();
  k.impl_->key = std::move(key);
  return k;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  SecretBytes seed(32);
  // The local seed is wiped by its destructor; the finished key holds its own copy.
  EKV_CHECK(RandomBytes(seed.span()));
  return FromSeed(seed.view());
}

Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey::~Ed25519PrivateKey() = default;

// Ed25519 fixes its own hash and reads the message twice, so no digest is named at init and the
// whole message goes in with one call.
Ed25519Signature Ed25519PrivateKey::Sign(ByteView message) const {
  Ed25519Signature sig;
  size_t n = sig.size();
  // A reused digest context keeps stale key state across DigestSign inits.
  MdCtx owned(must(EVP_MD_CTX_new(), "digest context"));
  EVP_MD_CTX* ctx = owned.get();
  if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, impl_->key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx, sig.data(), &n, ptr(message), message.size()) != 1 || n != sig.size()) {
    die("ed25519 signing");
  }
  return sig;
}

namespace {

// Verifications are counted per thread and summed on read: one counter that
// every verifying thread bumps is a cache line they all fight over.
struct VerifyCount {
  // The constructor adds this counter's address to the shared list and the destructor removes it,
  // so the object must not move; as a thread_local it stays put.
  VerifyCount();
  ~VerifyCount();
  std::atomic<uint64_t> n{0};
};

struct VerifyCounts {
  // Guards live and ended. The counters are atomics, so a sum can read them while their threads go
  // on counting.
  std::mutex mu;
  std::vector<const VerifyCount*> live;
  uint64_t ended = 0;  // of threads that have exited
};

VerifyCounts& verifyCounts() {
  static auto* counts = new VerifyCounts;  // threads may outlive static destruction
  return *counts;
}

VerifyCount::VerifyCount() {
  VerifyCounts& c = verifyCounts();
  std::lock_guard lock(c.mu);
  c.live.push_back(this);
}

VerifyCount::~VerifyCount() {
  VerifyCounts& c = verifyCounts();
  std::lock_guard lock(c.mu);
  // Done under the same lock as the erase, so a reader finds this thread's count exactly once,
  // either through live or in ended.
  c.ended += n.load(std::memory_order_relaxed);
  std::erase(c.live, this);
}

// A verify context made for one public key. OpenSSL 3.0 fetches the key
// manager and the signature algorithm, under its global locks and with shared
// reference counts, for each key and context it makes; so a thread makes them
// once per key and then verifies each signature with EVP_DigestVerify alone,
// as `openssl speed` does. A context is never initialised for another key.
struct KeyVerifier {
  std::array<uint8_t, 32> key{};
  Pkey pkey;
  MdCtx ctx;
};

// A lookup compares slot by slot, so raising this helps threads that meet many keys but lengthens
// each miss.
constexpr size_t kVerifiersPerThread = 16;

class ThreadVerifiers {
 public:
  // The context for key, made if none of the last few keys was this one;
  // null when OpenSSL refuses the key.
  EVP_MD_CTX* For(ByteView key) {
    // The key has to be 32 bytes, which Ed25519Verify checks before calling. An unfilled slot has
    // no context and so cannot match.
    for (KeyVerifier& v : slots_) {
      if (v.ctx && std::memcmp(v.key.data(), key.data(), 32) == 0) return v.ctx.get();
    }
    Pkey pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.data(), 32));
    MdCtx ctx(EVP_MD_CTX_new());
    // A refused key returns before any slot is touched, so it does not push out a usable one.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(),
                                nullptr) != 1) {
      return nullptr;
    }
    // Slots are replaced in turn, however recently they were used. After slot 15, (15 + 1) % 16
    // brings next_ back to 0, so the 17th new key replaces the first. A returned context is valid
    // until its slot is replaced.
    KeyVerifier& v = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    std::memcpy(v.key.data(), key.data(), 32);
    v.ctx = std::move(ctx);
    v.pkey = std::move(pkey);
    return v.ctx.get();
  }

 private:
  std::array<KeyVerifier, kVerifiersPerThread> slots_;
  size_t next_ = 0;
};

}  // namespace

uint64_t Ed25519Verifications() {
  VerifyCounts& c = verifyCounts();
  std::lock_guard lock(c.mu);
  uint64_t sum = c.ended;
  for (const VerifyCount* t : c.live) sum += t->n.load(std::memory_order_relaxed);
  return sum;
}

// Wrong lengths, a key OpenSSL refuses, a bad signature and a library failure all give false, and
// the caller cannot tell them apart.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  thread_local VerifyCount count;
  // Counted ahead of the length check, so malformed calls appear in Ed25519Verifications too.
  // Relaxed order is enough, as no other data depends on this number.
  count.n.fetch_add(1, std::memory_order_relaxed);
  if (public_key.size() != 32 || signature.size() != 64) return false;
  thread_local ThreadVerifiers verifiers;
  EVP_MD_CTX* ctx = verifiers.For(public_key);
  const bool ok = ctx != nullptr &&
                  EVP_DigestVerify(ctx, signature.data(), 64, ptr(message), message.size()) == 1;
  // Otherwise the entries of a rejected signature would be reported by the next sslError on this
  // thread, for an unrelated call.
  if (!ok) ERR_clear_error();
  return ok;
}

// ---- X25519 ----

Result<X25519PrivateKey> X25519PrivateKey::FromBytes(ByteView private32) {
  if (private32.size() != 32) return Fail("x25519: private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private32.data(), 32));
  if (!key) return Fail(sslError("x25519"));
  X25519PrivateKey k;
  size_t n = k.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), k.public_.data(), &n) != 1 || n != 32) {
    return Fail(sslError("x25519"));
  }
  // Only the raw bytes are kept. SharedSecret builds its own OpenSSL key from them on each call,
  // so concurrent callers share no OpenSSL key object.
  k.private_ = SecretBytes(private32);
  return k;
}

Result<X25519PrivateKey> X25519PrivateKey::Generate() {
  SecretBytes raw(32);
  EKV_CHECK(RandomBytes(raw.span()));
  return FromBytes(raw.view());
}

Result<SecretBytes> X25519PrivateKey::SharedSecret(ByteView peer_public32) const {
  if (peer_public32.size() != 32) return Fail("x25519: peer key must be 32 bytes");
  Pkey self(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public32.data(), 32));
  if (!self || !peer) return Fail(sslError("x25519"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, self.get(), nullptr));
  SecretBytes out(32);
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) {
    ERR_clear_error();
    // OpenSSL refuses an all-zero result itself; either way it is a low-order key.
    return Fail("x25519: low-order peer key");
  }
  // acc ends as 0 only if all 32 bytes are zero, and the loop has no early exit that would depend
  // on the secret. An all-zero result has to be refused because it would be the same for any
  // private key, so the peer would have fixed the secret alone.
  uint8_t acc = 0;
  for (uint8_t b : out.view()) acc |= b;
  if (acc == 0) return Fail("x25519: low-order peer key");
  return out;
}

// ---- Randomness and comparison ----

Status RandomBytes(MutableByteView out) {
  // A failure partway leaves earlier chunks filled, so out must not be used unless this returns
  // Ok.
  for (size_t off = 0; off < out.size(); off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, out.size() - off));
    if (RAND_bytes(out.data() + off, len) != 1) return Fail(sslError("random"));
  }
  return Ok();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  EKV_CHECK(RandomBytes(MutableByteView(out)));
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // A difference in length shows in the timing; for equal lengths, the time does not tell where
  // the contents differ.
  if (a.size() != b.size()) return false;
  // Two empty views are equal, and their pointers may be null, so they are answered without a
  // memory compare.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ekv::crypto
