#include "platform/encoding/encoding.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace ekv::encoding {
namespace {

constexpr uint8_t kBad = 0xFF;

// pairs[b]: the two digits of b in memory order (little-endian load);
// high[c] / low[c]: the digit's value in place, or a bit above the byte.
struct HexTables {
  uint16_t pairs[256];
  uint16_t high[256];
  uint16_t low[256];
  uint8_t value[256];
};
constexpr HexTables MakeHexTables() {
  HexTables t{};
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    t.pairs[i] = static_cast<uint16_t>(static_cast<uint8_t>(digits[i >> 4]) |
                                       static_cast<uint8_t>(digits[i & 15]) << 8);
    t.high[i] = t.low[i] = 0x100;
    t.value[i] = kBad;
  }
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<uint8_t>(digits[i]);
    t.value[c] = static_cast<uint8_t>(i);
    t.high[c] = static_cast<uint16_t>(i << 4);
    t.low[c] = static_cast<uint16_t>(i);
  }
  return t;
}
constexpr HexTables kHex = MakeHexTables();
static_assert(std::endian::native == std::endian::little, "tables assume little-endian loads");

constexpr std::array<uint8_t, 256> Reverse(const char* alphabet, size_t n) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (size_t i = 0; i < n; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr char kB32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kB32Upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr auto kB32LowerRev = Reverse(kB32Lower, 32);
constexpr auto kB32UpperRev = Reverse(kB32Upper, 32);

constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr auto kB58Rev = Reverse(kB58, 58);

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr auto kB64StdRev = Reverse(kB64Std, 64);
constexpr auto kB64UrlRev = Reverse(kB64Url, 64);

// Two output characters per 12 input bits, in memory order.
struct B64Pairs {
  uint16_t v[4096];
};
constexpr B64Pairs MakePairs(const char* alphabet) {
  B64Pairs t{};
  for (int i = 0; i < 4096; ++i) {
    t.v[i] = static_cast<uint16_t>(static_cast<uint8_t>(alphabet[i >> 6]) |
                                   static_cast<uint8_t>(alphabet[i & 63]) << 8);
  }
  return t;
}
constexpr B64Pairs kB64StdPairs = MakePairs(kB64Std);
constexpr B64Pairs kB64UrlPairs = MakePairs(kB64Url);

// Each character's six bits already shifted to its place in the 24-bit
// group; characters outside the alphabet set a bit above it.
struct B64Shifted {
  uint32_t d[4][256];
};
constexpr B64Shifted MakeShifted(const std::array<uint8_t, 256>& rev) {
  B64Shifted t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      t.d[k][c] = rev[c] == kBad ? 0x1000000u : uint32_t{rev[c]} << (18 - 6 * k);
    }
  }
  return t;
}
constexpr B64Shifted kB64StdShifted = MakeShifted(kB64StdRev);
constexpr B64Shifted kB64UrlShifted = MakeShifted(kB64UrlRev);

std::unexpected<base::Error> BadByte(const base::Sentinel& s, size_t at) {
  return base::Fail(s.With(base::Sprintf("at input byte %zu", at)));
}

// Position of the first character outside the alphabet, or n.
size_t FirstBad(std::string_view text, const std::array<uint8_t, 256>& rev) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (rev[static_cast<uint8_t>(text[i])] == kBad) return i;
  }
  return text.size();
}

__attribute__((optimize("no-tree-vectorize"))) void AppendBase64With(
    std::string& out, ByteView data, const char* alphabet, const B64Pairs& pairs, bool pad) {
  const size_t full = data.size() / 3 * 3;
  const size_t rest = data.size() - full;
  const size_t start = out.size();
  out.resize(start + full / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1)));
  char* o = out.data() + start;
  const uint8_t* p = data.data();
  for (size_t i = 0; i < full; i += 3, o += 4) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    const uint32_t w = uint32_t{pairs.v[v >> 12]} | uint32_t{pairs.v[v & 0xFFF]} << 16;
    std::memcpy(o, &w, 4);
  }
  if (rest == 1) {
    const uint32_t v = uint32_t{p[full]} << 16;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = uint32_t{p[full]} << 16 | uint32_t{p[full + 1]} << 8;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
}

// Decodes text whose length is a multiple of 4 (after the caller has split
// off a final partial group); returns false on any character outside rev.
// Kept scalar: vectorised table lookups become gathers, which are far slower
// than plain loads on current x86 parts.
__attribute__((optimize("no-tree-vectorize"))) bool DecodeQuads(const char* text, size_t n,
                                                                uint8_t* out, const B64Shifted& t) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  uint32_t bad = 0;
  for (size_t i = 0; i < n; i += 4, out += 3) {
    const uint32_t v = t.d[0][s[i]] | t.d[1][s[i + 1]] | t.d[2][s[i + 2]] | t.d[3][s[i + 3]];
    bad |= v;
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
  }
  return (bad >> 24) == 0;
}

// The final group of 2 or 3 characters (tail), strict about unused bits.
// Returns the position of the offending character relative to tail, or -1.
long DecodeTail(std::string_view tail, uint8_t* out, const std::array<uint8_t, 256>& rev) {
  uint32_t v[3] = {};
  for (size_t i = 0; i < tail.size(); ++i) {
    v[i] = rev[static_cast<uint8_t>(tail[i])];
    if (v[i] == kBad) return static_cast<long>(i);
  }
  if (tail.size() == 2) {
    if (v[1] & 0x0F) return 1;
    out[0] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
  } else {
    if (v[2] & 0x03) return 2;
    out[0] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
    out[1] = static_cast<uint8_t>(v[1] << 4 | v[2] >> 2);
  }
  return -1;
}

}  // namespace

// ---- hex ----

__attribute__((optimize("no-tree-vectorize"))) void AppendHex(std::string& out, ByteView data) {
  const size_t start = out.size();
  out.resize(start + 2 * data.size());
  char* o = out.data() + start;
  const uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 8) {
    const uint64_t w = uint64_t{kHex.pairs[p[i]]} | uint64_t{kHex.pairs[p[i + 1]]} << 16 |
                       uint64_t{kHex.pairs[p[i + 2]]} << 32 | uint64_t{kHex.pairs[p[i + 3]]} << 48;
    std::memcpy(o, &w, 8);
  }
  for (; i < n; ++i, o += 2) std::memcpy(o, &kHex.pairs[p[i]], 2);
}

std::string HexEncode(ByteView data) {
  std::string out;
  AppendHex(out, data);
  return out;
}

__attribute__((optimize("no-tree-vectorize"))) Status HexDecodeInto(std::string_view text,
                                                                    MutableByteView out) {
  if (text.size() != 2 * out.size()) {
    if (text.size() % 2 != 0) return base::Fail(ErrHex.With("odd length hex string"));
    return base::Fail(
        ErrHex.With(base::Sprintf("want %zu characters, got %zu", 2 * out.size(), text.size())));
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t v = uint32_t{kHex.high[s[2 * i]]} | kHex.low[s[2 * i + 1]];
    bad |= v;
    out[i] = static_cast<uint8_t>(v);
  }
  if (bad & 0x100) {
    size_t at = 0;
    while (kHex.value[s[at]] != kBad) ++at;
    return base::Fail(ErrHex.With(base::Sprintf("invalid byte at %zu", at)));
  }
  return base::Ok();
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return base::Fail(ErrHex.With("odd length hex string"));
  Bytes out(text.size() / 2);
  EKV_CHECK(HexDecodeInto(text, out));
  return out;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (kHex.value[static_cast<uint8_t>(c)] == kBad) return false;
  }
  return true;
}

// ---- Base32 ----

std::string Base32Encode(ByteView data, Letters letters) {
  const char* alphabet = letters == Letters::kLower ? kB32Lower : kB32Upper;
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> Base32Decode(std::string_view text, Letters letters) {
  const auto& rev = letters == Letters::kLower ? kB32LowerRev : kB32UpperRev;
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  const size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return BadByte(ErrBase32, text.size() - 1);
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = rev[static_cast<uint8_t>(text[i])];
    if (v == kBad) return BadByte(ErrBase32, i);
    acc = acc << 5 | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits > 0 && (acc & ((uint64_t{1} << bits) - 1)) != 0) {
    return BadByte(ErrBase32, text.size() - 1);
  }
  return out;
}

// ---- Base58 ----

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Digits little-endian; each byte is folded in with one pass over them.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // little-endian
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    const uint8_t v = kB58Rev[static_cast<uint8_t>(text[i])];
    if (v == kBad) {
      return base::Fail(ErrBase58.With(base::Sprintf("invalid character at %zu", i)));
    }
    uint32_t carry = v;
    for (auto& b : bytes) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

// ---- Base64 ----

void AppendBase64(std::string& out, ByteView data) {
  AppendBase64With(out, data, kB64Std, kB64StdPairs, true);
}

std::string Base64Encode(ByteView data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return BadByte(ErrBase64, text.size() / 4 * 4);
  if (text.empty()) return Bytes{};
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t body = text.size() - (pad ? 4 : 0);
  Bytes out(body / 4 * 3 + (pad ? 3 - pad : 0));
  if (!DecodeQuads(text.data(), body, out.data(), kB64StdShifted)) {
    return BadByte(ErrBase64, FirstBad(text.substr(0, body), kB64StdRev));
  }
  if (pad) {
    const long bad = DecodeTail(text.substr(body, 4 - pad), out.data() + body / 4 * 3, kB64StdRev);
    if (bad >= 0) return BadByte(ErrBase64, body + static_cast<size_t>(bad));
  }
  return out;
}

std::string Base64UrlEncode(ByteView data) {
  std::string out;
  AppendBase64With(out, data, kB64Url, kB64UrlPairs, false);
  return out;
}

Result<Bytes> Base64UrlDecode(std::string_view text) {
  const size_t rem = text.size() % 4;
  if (rem == 1) return BadByte(ErrBase64, text.size() - 1);
  const size_t body = text.size() - rem;
  Bytes out(body / 4 * 3 + (rem ? rem - 1 : 0));
  if (!DecodeQuads(text.data(), body, out.data(), kB64UrlShifted)) {
    return BadByte(ErrBase64, FirstBad(text.substr(0, body), kB64UrlRev));
  }
  if (rem) {
    const long bad = DecodeTail(text.substr(body), out.data() + body / 4 * 3, kB64UrlRev);
    if (bad >= 0) return BadByte(ErrBase64, body + static_cast<size_t>(bad));
  }
  return out;
}

}  // namespace ekv::encoding
