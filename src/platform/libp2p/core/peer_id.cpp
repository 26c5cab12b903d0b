/*
 * Converts Ed25519 public keys to peer IDs and back, and peer IDs to and from bytes and text. A
 * key is wrapped in a protobuf message that is stored whole behind an identity multihash prefix,
 * so Ed25519Key can read it back out of the ID. Text is decoded as base58 or as a base32 CID, and
 * both paths end in FromBytes, where checkMultihash decides what is accepted.
 */
#include "platform/libp2p/core/peer_id.hpp"

#include <algorithm>

#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {
namespace {

constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Collects five bits per character and emits a byte whenever eight are ready. Two characters give
// one byte and two spare bits, which must be zero; a single character leaves five bits and is
// refused.
Result<base::Bytes> base32Decode(std::string_view text) {
  base::Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::find(kB32, kB32 + 32, c);
    if (p == kB32 + 32) return base::Fail(ErrInvalidPeerId.With("bad base32 character"));
    acc = (acc << 5) | static_cast<uint32_t>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    // Drops the bits already written out, so acc stays small and the final test sees just the
    // leftover ones.
    acc &= (1u << bits) - 1;
  }
  // Leftover bits must be padding zeros of less than one character.
  if (bits >= 5 || acc != 0) return base::Fail(ErrInvalidPeerId.With("non-canonical base32"));
  return out;
}

Status checkMultihash(ByteView mh) {
  ByteView rest = mh;
  auto code = ReadUvarint(rest);
  if (!code) return base::Fail(ErrInvalidPeerId.With("bad multihash code"));
  auto len = ReadUvarint(rest);
  if (!len) return base::Fail(ErrInvalidPeerId.With("bad multihash length"));
  // Both prefixes are consumed by now, so equality refuses trailing bytes as well as a short
  // digest.
  if (*len != rest.size()) return base::Fail(ErrInvalidPeerId.With("multihash length mismatch"));
  if (*code == kMultihashIdentity) {
    // A marshalled Ed25519 key takes 36 bytes (tag, type, tag, length and the 32 key bytes), so it
    // fits.
    if (*len > 42) return base::Fail(ErrInvalidPeerId.With("inline key too long"));
    return base::Ok();
  }
  if (*code == kMultihashSha256) {
    if (*len != 32) return base::Fail(ErrInvalidPeerId.With("sha2-256 digest must be 32 bytes"));
    return base::Ok();
  }
  return base::Fail(ErrInvalidPeerId.With("unsupported multihash"));
}

}  // namespace

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base58 digits, little-endian
  // One byte needs about 1.37 base58 digits, so 138/100 leaves enough room to avoid regrowth.
  digits.reserve(data.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte. For 01 00 the digits go from {1}
    // to {24, 4}, which reads "5R" from the top digit down.
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes do not change the number's value, so each is kept as a '1' in front.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

Result<base::Bytes> Base58Decode(std::string_view text) {
  if (text.empty()) return base::Fail("invalid base58: empty");
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<uint8_t> bytes;  // little-endian
  for (size_t i = zeros; i < text.size(); ++i) {
    const char* p = std::find(kB58, kB58 + 58, text[i]);
    if (p == kB58 + 58 || text[i] == '\0') return base::Fail("invalid base58 character");
    uint32_t carry = static_cast<uint32_t>(p - kB58);
    // The reverse of the encoder's step: multiply by 58, add the new digit and carry in bytes.
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  base::Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

base::Bytes MarshalEd25519PublicKey(ByteView key32) {
  ProtoWriter w;
  w.Varint(1, kKeyTypeEd25519);
  w.BytesField(2, key32);
  return w.Take();
}

Result<std::array<uint8_t, 32>> UnmarshalEd25519PublicKey(ByteView msg) {
  ProtoReader r(msg);
  std::optional<uint64_t> type;
  std::optional<ByteView> data;
  while (true) {
    auto f = r.Next();
    if (!f) return base::Fail(base::Error::Wrap(ErrInvalidPublicKey.Text().data(), f.error()));
    if (!*f) break;
    // Fields with other numbers or wire types are passed over, and a repeated field replaces the
    // earlier one.
    if ((*f)->number == 1 && (*f)->wire_type == 0) type = (*f)->varint;
    if ((*f)->number == 2 && (*f)->wire_type == 2) data = (*f)->bytes;
  }
  if (!type || !data) return base::Fail(ErrInvalidPublicKey.With("missing field"));
  if (*type != kKeyTypeEd25519) return base::Fail(ErrInvalidPublicKey.With("unsupported key type"));
  if (data->size() != 32) return base::Fail(ErrInvalidPublicKey.With("bad Ed25519 key length"));
  std::array<uint8_t, 32> key;
  std::copy(data->begin(), data->end(), key.begin());
  return key;
}

// Expects exactly 32 bytes and does not check. The ID is then 38 bytes: 00, the length 36 and the
// message.
PeerId PeerId::FromEd25519(ByteView public_key32) {
  base::Bytes pk = MarshalEd25519PublicKey(public_key32);
  PeerId id;
  AppendUvarint(id.mh_, kMultihashIdentity);
  AppendUvarint(id.mh_, pk.size());
  base::Append(id.mh_, pk);
  return id;
}

// The key is decoded and marshalled again, so extra fields or another field order in msg do not
// change the ID.
Result<PeerId> PeerId::FromPublicKeyProto(ByteView msg) {
  auto key = EKV_TRY(UnmarshalEd25519PublicKey(msg));
  return FromEd25519(key);
}

Result<PeerId> PeerId::FromBytes(ByteView multihash) {
  EKV_CHECK(checkMultihash(multihash));
  PeerId id;
  id.mh_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return base::Fail(ErrInvalidPeerId.With("empty"));
  // 'b' is a base58 character too, but accepted multihashes start with 00 or 12 20, whose base58
  // text starts with '1' or "Qm", so the two forms cannot be confused.
  if (text[0] == 'b') {
    auto raw = EKV_TRY(base32Decode(text.substr(1)));
    ByteView rest = raw;
    auto version = ReadUvarint(rest);
    auto codec = version ? ReadUvarint(rest) : version;
    if (!version || *version != 1) return base::Fail(ErrInvalidPeerId.With("not a CIDv1"));
    if (!codec || *codec != kCodecLibp2pKey)
      return base::Fail(ErrInvalidPeerId.With("CID codec is not libp2p-key"));
    return FromBytes(rest);
  }
  // Base58 conversion takes time quadratic in the text's length, so the length is capped before
  // decoding.
  if (text.size() > 128) return base::Fail(ErrInvalidPeerId.With("too long"));
  auto raw = Base58Decode(text);
  if (!raw) return base::Fail(ErrInvalidPeerId.With(raw.error().Message()));
  if (Base58Encode(*raw) != text) return base::Fail(ErrInvalidPeerId.With("non-canonical base58"));
  return FromBytes(*raw);
}

std::string PeerId::ToString() const { return Base58Encode(mh_); }

// A SHA-256 ID holds just a digest, from which no key can be recovered, so it fails here, as does
// an empty ID.
Result<std::array<uint8_t, 32>> PeerId::Ed25519Key() const {
  ByteView rest = mh_;
  auto code = ReadUvarint(rest);
  auto len = code ? ReadUvarint(rest) : code;
  if (!code || !len || *code != kMultihashIdentity)
    return base::Fail(ErrInvalidPeerId.With("key not inlined"));
  return UnmarshalEd25519PublicKey(rest);
}

}  // namespace ekv::libp2p
