/*
 * Derives keys, computes piece sizes, and builds, authenticates and encrypts the manifest that
 * describes an encrypted file. A manifest carries an HMAC over its own JSON, taken with the
 * authentication member empty, so authenticate must run after the last change to a field. Validate
 * checks the form and the piece layout before it compares that HMAC. SealManifest accepts only a
 * manifest that Validate passes and wraps its JSON in AES-GCM under a fresh salt; OpenManifest
 * reverses this and validates the result again. Both manifest keys come from the same 64-byte seed
 * through derived, kept apart by their labels.
 */
#include <algorithm>
#include <cstring>

#include "filecrypto/filecrypto.hpp"
#include "filecrypto/internal.hpp"
#include "platform/encoding/encoding.hpp"
#include "policy/policy.hpp"

namespace ekv::filecrypto {
namespace {

// Decodes one UTF-8 sequence at s[i]; -1 when it is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are invalid).
int32_t decodeRune(std::string_view s, size_t& i) {
  // Needs i < s.size(). The index moves only on success, so after -1 the caller must stop, or it
  // would read the same byte for ever.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  int32_t r, min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the name
  // is refused, not read past.
  if (i + static_cast<size_t>(len) > s.size()) return -1;
  for (int n = 1; n < len; ++n) {
    const auto b = static_cast<uint8_t>(s[i + static_cast<size_t>(n)]);
    if ((b & 0xc0) != 0x80) return -1;
    // Each continuation byte adds six bits: 0xc3 0xa9 starts with r = 3 and gives 3 * 64 + 0x29 =
    // 0xe9.
    r = (r << 6) | (b & 0x3f);
  }
  // min is the smallest value that needs this length. The pair 0xc0 0x80 decodes to 0, below 0x80,
  // and is refused as a second spelling of that byte.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return -1;
  i += static_cast<size_t>(len);
  return r;
}

// The manifest as the HMAC sees it: every member, authentication empty.
struct unauthenticated {
  const Manifest* m;
  std::string empty;
  template <class V>
  void Fields(V& v) {
    // The visitor gets `empty` in place of the stored authentication, so the HMAC text can be made
    // without copying or clearing the manifest.
    const_cast<Manifest*>(m)->FieldsWith(v, empty);
  }
};

}  // namespace

// The label goes into the HKDF info, so one seed and salt give separate keys for separate uses:
// "manifest-auth" becomes "EKV/manifest-auth/v2". A changed label or version suffix yields another
// key, and existing manifests would no longer open.
Result<crypto::SecretBytes> derived(ByteView seed, ByteView salt, std::string_view label) {
  if (seed.size() != kSeedBytes) return base::Fail(ErrSeed);
  if (salt.size() != kSaltBytes) return base::Fail(ErrSalt);
  std::string info = "EKV/";
  info.append(label);
  info += "/v2";
  return crypto::HkdfSha256(seed, salt, base::AsBytes(info), 32);
}

// Four zero bytes, then the index in big-endian order, so distinct indexes give distinct nonces.
// Index 258 ends in the bytes 1, 2.
std::array<uint8_t, 12> nonceFor(uint64_t index) {
  std::array<uint8_t, 12> n{};
  for (int b = 0; b < 8; ++b) n[4 + b] = static_cast<uint8_t>(index >> (56 - 8 * b));
  return n;
}

// Fixed offsets: tag 0-17, id 18-33, index 34-41, length 42-45, both numbers big-endian. This
// binds a piece to its file, position and length. A shorter id leaves zeros behind it, a longer
// one is cut at 16 bytes.
std::array<uint8_t, kAADBytes> chunkAAD(ByteView id, uint64_t index, uint32_t length) {
  static constexpr char kTag[] = "EKV/file-chunk/v2";  // 17 bytes and its terminating zero
  std::array<uint8_t, kAADBytes> aad{};
  std::memcpy(aad.data(), kTag, 18);
  std::memcpy(aad.data() + 18, id.data(), std::min(id.size(), kIDBytes));
  for (int b = 0; b < 8; ++b) aad[34 + b] = static_cast<uint8_t>(index >> (56 - 8 * b));
  for (int b = 0; b < 4; ++b) aad[42 + b] = static_cast<uint8_t>(length >> (24 - 8 * b));
  return aad;
}

// Spreads the remainder over the first pieces, so sizes differ by at most one byte and never grow
// with the index: 13 bytes in 2 pieces are 7 and 6. pieces must not be zero.
int64_t puzzlePlainSize(int64_t size, int64_t pieces, int64_t index) {
  return size / pieces + (index < size % pieces ? 1 : 0);
}

bool validPuzzleLayout(int64_t size, int64_t pieces) {
  if (size < 0 || size > kMaxFileBytes || pieces < 1 || pieces > kMaxPieces) return false;
  // No piece may be empty, except the single piece of an empty file.
  if (pieces > std::max<int64_t>(size, 1)) return false;
  // At least as many pieces as full chunks require, and at most nine more: a 13-byte file has d =
  // 1 and may have 1 to 10 pieces.
  const int64_t d = std::max<int64_t>(1, (size + kChunkBytes - 1) / kChunkBytes);
  return d <= pieces && pieces < d + 10;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    const int32_t r = decodeRune(name, i);
    // Refuses path separators and both control ranges, so a name stays a single path component.
    // The 255 limit above counts bytes, not characters.
    if (r < 0 || r == '/' || r == '\\' || r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
  }
  return true;
}

bool validHex(std::string_view text, size_t length) { return encoding::IsLowerHex(text, length); }

Result<std::string> canonical(const Manifest& m, bool with_auth) {
  if (with_auth) return json::Encode(m);
  return json::Encode(unauthenticated{&m, {}});
}

// The result does not depend on the current Authentication value, so it serves both to fill that
// field and to check it.
Result<crypto::Hash256> authentication(ByteView seed, const Manifest& manifest) {
  const Bytes salt = EKV_TRY(encoding::HexDecode(manifest.Salt));
  const crypto::SecretBytes key = EKV_TRY(derived(seed, salt, "manifest-auth"));
  const std::string text = EKV_TRY(canonical(manifest));
  return crypto::HmacSha256(key.view(), base::AsBytes(text));
}

Status authenticate(ByteView seed, Manifest& manifest) {
  const crypto::Hash256 mac = EKV_TRY(authentication(seed, manifest));
  manifest.Authentication = encoding::HexEncode(mac);
  return base::Ok();
}

bool matchesShard(const Shard& shard, ByteView bytes) {
  // The size comparison comes first and spares hashing a piece of the wrong length; the negative
  // check keeps the unsigned cast meaningful.
  if (shard.Size < 0 || bytes.size() != static_cast<uint64_t>(shard.Size)) return false;
  const crypto::Hash256 h = crypto::Sha256(bytes);
  return encoding::HexEncode(h) == shard.Hash;
}

// Form first, then piece count, then each piece size, and the HMAC last, since it needs a
// well-formed salt and authentication value.
Status Validate(ByteView seed, const Manifest& m) {
  if ((m.Version != 2 && m.Version != 3) || !validName(m.Name) || m.Size < 0 ||
      m.Size > kMaxFileBytes || !validHex(m.ID, 32) || !validHex(m.Salt, 64) ||
      !validHex(m.SHA256, 64) || !validHex(m.Authentication, 64)) {
    return base::Fail(ErrInvalidManifest);
  }
  const auto count = static_cast<int64_t>(m.Shards.size());
  const int64_t d = (m.Size + kChunkBytes - 1) / kChunkBytes;
  const int64_t h = m.RecoveryHosts;
  int64_t k = 0, rows = 0;
  if (h == 0 && m.Version == 2) {
    // An empty file has d = 0 but still owns one piece, which holds nothing but its 16-byte tag.
    if (count != std::max<int64_t>(d, 1) || count > kMaxPieces) return base::Fail(ErrShardCount);
  } else if (h == 0) {
    if (!validPuzzleLayout(m.Size, count)) return base::Fail(ErrPuzzleShardCount);
  } else {
    const policy::RecoveryShape shape = policy::RecoveryLayout(
        static_cast<uint64_t>(m.Size), policy::RecoveryPieceBytes(), static_cast<uint64_t>(h));
    k = static_cast<int64_t>(shape.data_pieces);
    rows = static_cast<int64_t>(shape.stripes);
    // rows is 0 when no layout exists for this size and host count. With count equal to h * rows,
    // the stripe number i / h below stays under rows.
    if (m.Version != 3 || rows == 0 || count != h * rows) {
      return base::Fail(ErrRecoveryShardCount);
    }
  }
  int64_t remaining = m.Size;
  for (int64_t i = 0; i < count; ++i) {
    int64_t e;
    if (h != 0) {
      const int64_t c = i % h, w = i / h;
      // Column c of stripe w is data when c < k; parity is as long as the stripe's first, longest
      // data piece. 13 bytes on 3 hosts (k = 2, one row) give 7, 6 and 7, stored as 23, 22 and 23.
      e = puzzlePlainSize(m.Size, k * rows, c < k ? w * k + c : w * k);
    } else if (m.Version == 2) {
      e = std::min(remaining, kChunkBytes);
      remaining -= e;
    } else {
      e = puzzlePlainSize(m.Size, count, i);
    }
    const Shard& s = m.Shards[static_cast<size_t>(i)];
    if (!validHex(s.Hash, 64) || s.Size != e + 16 || s.Size > kMaxPieceBytes) {
      return base::Fail(base::Sprintf("invalid manifest shard %lld", static_cast<long long>(i)));
    }
  }
  const crypto::Hash256 want = EKV_TRY(authentication(seed, m));
  Bytes got(32);
  EKV_CHECK(encoding::HexDecodeInto(m.Authentication, got));
  if (!crypto::ConstantTimeEqual(want, got)) return base::Fail(ErrManifestAuth);
  return base::Ok();
}

Result<Bytes> SealManifest(ByteView seed, const Manifest& manifest) {
  EKV_CHECK(Validate(seed, manifest));
  std::string text = EKV_TRY(canonical(manifest, true));
  // Declared after text, so it is destroyed first and wipes the JSON while the string still
  // exists, on each return below.
  struct wipe {
    std::string& s;
    ~wipe() { crypto::Cleanse(s.data(), s.size()); }
  } wipe_text{text};
  if (text.size() > kMaxManifestJSON) return base::Fail(ErrManifestSize);

  Bytes out(kEnvelopeHeader + text.size() + crypto::kAeadTagSize);
  std::memcpy(out.data(), kEnvelopeMagic.data(), 8);
  // The salt has to be in place before the key is derived, because derived reads it from the
  // envelope itself.
  EKV_CHECK(crypto::RandomBytes(MutableByteView(out).subspan(8, kSaltBytes)));
  const crypto::SecretBytes key =
      EKV_TRY(derived(seed, ByteView(out).subspan(8, kSaltBytes), "manifest-envelope"));
  EKV_CHECK(crypto::RandomBytes(MutableByteView(out).subspan(40, crypto::kGcmNonceSize)));
  // The whole header (magic, salt, nonce) is the associated data, so it must be complete here; a
  // later change to any of its bytes makes opening fail.
  EKV_CHECK(crypto::AesGcmSealInto(key.view(), ByteView(out).subspan(40, crypto::kGcmNonceSize),
                                   base::AsBytes(text), ByteView(out).first(kEnvelopeHeader),
                                   MutableByteView(out).subspan(kEnvelopeHeader)));
  return out;
}

Result<Manifest> decodeManifest(std::string_view text) {
  Manifest m;
  if (auto st = json::DecodeInto(text, m, json::kStrict); !st) {
    return base::Fail(st.error().Is(json::ErrTrailingData) ? ErrTrailing : ErrEncoding);
  }
  return m;
}

Result<Manifest> OpenManifest(ByteView seed, ByteView envelope) {
  // The lower bound comes first: it keeps the magic comparison inside the buffer and the plaintext
  // size below from wrapping around.
  if (envelope.size() < kEnvelopeHeader + crypto::kAeadTagSize ||
      envelope.size() > kEnvelopeHeader + kMaxManifestJSON + crypto::kAeadTagSize ||
      std::memcmp(envelope.data(), kEnvelopeMagic.data(), 8) != 0) {
    return base::Fail(ErrEnvelope);
  }
  const crypto::SecretBytes key =
      EKV_TRY(derived(seed, envelope.subspan(8, kSaltBytes), "manifest-envelope"));
  // The plaintext is opened into a secret buffer so it is wiped on every path.
  crypto::SecretBytes plain(envelope.size() - kEnvelopeHeader - crypto::kAeadTagSize);
  if (!crypto::AesGcmOpenInto(key.view(), envelope.subspan(40, crypto::kGcmNonceSize),
                              envelope.subspan(kEnvelopeHeader), envelope.first(kEnvelopeHeader),
                              plain.span())) {
    return base::Fail(ErrEnvelopeAuth);
  }
  Manifest m = EKV_TRY(decodeManifest(base::AsText(plain.view())));
  // Decryption proves only that the envelope is intact; the layout and the manifest's own HMAC are
  // still checked before the caller gets it.
  EKV_CHECK(Validate(seed, m));
  return m;
}

}  // namespace ekv::filecrypto
