#include "platform/encoding/encoding.hpp"

#include <array>
#include <bit>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EKV_ENCODING_SSSE3 1
#endif

// The optimize attribute is g++ only; clang warns on it.
#if defined(__clang__)
#define EKV_SCALAR
#else
#define EKV_SCALAR __attribute__((optimize("no-tree-vectorize")))
#endif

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

#if defined(EKV_ENCODING_SSSE3)
// The vector loops need SSSE3's byte shuffle; the build targets plain x86-64,
// so they are compiled for it alone and chosen at run time.
bool HaveSsse3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

#define EKV_SSSE3 __attribute__((target("ssse3")))

// 12 bytes to 16 characters per step (reading 16); returns the input used.
EKV_SSSE3 size_t EncodeBase64Ssse3(const uint8_t* p, size_t n, char* o, bool url) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offset from a 6-bit value to its character, by value class.
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, static_cast<char>((url ? '-' : '+') - 62),
                    static_cast<char>((url ? '_' : '/') - 63), 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    __m128i cls = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    cls =
        _mm_or_si128(cls, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(idx, _mm_shuffle_epi8(offsets, cls));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chars);
  }
  return i;
}

// Per high nibble of a character: the range of low nibbles that the
// alphabet's letters and digits take and the offset from character to value;
// the two symbols besides letters and digits are matched one by one.
struct B64Classes {
  int8_t lo_min[16], lo_max[16], offset[16];
  int8_t fix62, fix63;
  bool ok;
};
constexpr B64Classes MakeClasses(const char* alphabet) {
  B64Classes t{};
  t.ok = true;
  for (int h = 0; h < 16; ++h) {
    t.lo_min[h] = 1;  // an empty range until a character falls in
    t.lo_max[h] = 0;
  }
  bool seen[16] = {};
  for (int v = 0; v < 62; ++v) {
    const int c = static_cast<uint8_t>(alphabet[v]), h = c >> 4, l = c & 15;
    const int off = v - c;
    if (!seen[h]) {
      seen[h] = true;
      t.lo_min[h] = t.lo_max[h] = static_cast<int8_t>(l);
      t.offset[h] = static_cast<int8_t>(off);
    }
    if (off != t.offset[h] || l < t.lo_min[h] - 1 || l > t.lo_max[h] + 1) t.ok = false;
    t.lo_min[h] = static_cast<int8_t>(l < t.lo_min[h] ? l : t.lo_min[h]);
    t.lo_max[h] = static_cast<int8_t>(l > t.lo_max[h] ? l : t.lo_max[h]);
  }
  const int c62 = static_cast<uint8_t>(alphabet[62]), c63 = static_cast<uint8_t>(alphabet[63]);
  t.fix62 = static_cast<int8_t>(62 - c62 - t.offset[c62 >> 4]);
  t.fix63 = static_cast<int8_t>(63 - c63 - t.offset[c63 >> 4]);
  return t;
}
constexpr B64Classes kB64StdClasses = MakeClasses(kB64Std);
constexpr B64Classes kB64UrlClasses = MakeClasses(kB64Url);
static_assert(kB64StdClasses.ok && kB64UrlClasses.ok, "letters and digits in runs");

// 16 characters to 12 bytes per step; stops at the first block holding a
// character outside the alphabet and returns the characters used.
EKV_SSSE3 size_t DecodeBase64Ssse3(const char* text, size_t n, uint8_t* out, bool url) {
  const B64Classes& t = url ? kB64UrlClasses : kB64StdClasses;
  const char* alphabet = url ? kB64Url : kB64Std;
  auto lut = [](const int8_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); };
  const __m128i lo_min = lut(t.lo_min), lo_max = lut(t.lo_max), offset = lut(t.offset);
  const __m128i c62 = _mm_set1_epi8(alphabet[62]), c63 = _mm_set1_epi8(alphabet[63]);
  const __m128i fix62 = _mm_set1_epi8(t.fix62), fix63 = _mm_set1_epi8(t.fix63);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, out += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(c, 4), nibble);
    const __m128i lo = _mm_and_si128(c, nibble);
    const __m128i in_run =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(lo, _mm_shuffle_epi8(lo_min, hi)), lo),
                      _mm_cmpeq_epi8(_mm_min_epu8(lo, _mm_shuffle_epi8(lo_max, hi)), lo));
    const __m128i is62 = _mm_cmpeq_epi8(c, c62), is63 = _mm_cmpeq_epi8(c, c63);
    if (_mm_movemask_epi8(_mm_or_si128(in_run, _mm_or_si128(is62, is63))) != 0xFFFF) break;
    __m128i off = _mm_shuffle_epi8(offset, hi);
    off = _mm_add_epi8(off, _mm_and_si128(is62, fix62));
    off = _mm_add_epi8(off, _mm_and_si128(is63, fix63));
    const __m128i v = _mm_add_epi8(c, off);
    const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes = _mm_shuffle_epi8(
        words, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    if (i + 24 <= n) {
      // At least 18 more bytes are ours: the four past these 12 are written
      // again by the next group.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    } else {
      alignas(16) uint8_t tmp[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp), bytes);
      std::memcpy(out, tmp, 12);
    }
  }
  return i;
}

// The standard alphabet's own loop, with fewer steps per group than the
// general one above: a character is valid when the bits its low nibble picks
// in kStdLo and its high nibble picks in kStdHi have none in common, and its
// value is the character plus kStdRoll at its high nibble ('/' one before).
// Checked against the alphabet for all 256 bytes below.
constexpr int8_t kStdLo[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                               0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
constexpr int8_t kStdHi[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                               0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
constexpr int8_t kStdRoll[16] = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr bool StdTablesMatch() {
  for (int c = 0; c < 256; ++c) {
    const bool valid = (kStdLo[c & 15] & kStdHi[c >> 4]) == 0;
    if (valid != (kB64StdRev[c] != kBad)) return false;
    const int roll = kStdRoll[(c == '/' ? (c >> 4) - 1 : (c >> 4)) & 15];
    if (valid && static_cast<uint8_t>(c + roll) != kB64StdRev[c]) return false;
  }
  return true;
}
static_assert(StdTablesMatch(), "standard Base64 tables");

EKV_SSSE3 size_t DecodeBase64StdSsse3(const char* text, size_t n, uint8_t* out) {
  auto lut = [](const int8_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); };
  const __m128i lut_lo = lut(kStdLo), lut_hi = lut(kStdHi), lut_roll = lut(kStdRoll);
  // Bit 5 is kept by the mask but ignored by the byte shuffle, which looks
  // only at bits 0-3 and 7; '/' is 0x2F itself.
  const __m128i mask = _mm_set1_epi8(0x2F);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, out += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(c, 4), mask);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(c, mask));
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    const __m128i clash = _mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128());
    if (_mm_movemask_epi8(clash) != 0xFFFF) break;
    const __m128i slash = _mm_cmpeq_epi8(c, mask);
    const __m128i v = _mm_add_epi8(c, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(slash, hi_nibbles)));
    const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes = _mm_shuffle_epi8(
        words, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    if (i + 24 <= n) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);  // as in the loop above
    } else {
      alignas(16) uint8_t tmp[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp), bytes);
      std::memcpy(out, tmp, 12);
    }
  }
  return i;
}

// 16 bytes to 32 digits per step; returns the input used.
EKV_SSSE3 size_t EncodeHexSsse3(const uint8_t* p, size_t n, char* o) {
  const __m128i digits =
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  const __m128i nibble = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, o += 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
    const __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(x, nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(hi, lo));
  }
  return i;
}

// 32 digits to 16 bytes per step; stops at the first block holding anything
// but 0-9 a-f and returns the bytes written.
EKV_SSSE3 size_t DecodeHexSsse3(const uint8_t* s, size_t n, uint8_t* out) {
  auto values = [](__m128i c, __m128i& valid) {
    const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i l = _mm_sub_epi8(c, _mm_set1_epi8('a'));
    const __m128i is_d = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i is_l = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
    valid = _mm_and_si128(valid, _mm_or_si128(is_d, is_l));
    return _mm_or_si128(_mm_and_si128(is_d, d),
                        _mm_and_si128(is_l, _mm_add_epi8(l, _mm_set1_epi8(10))));
  };
  const __m128i weights = _mm_set1_epi16(0x0110);  // high digit * 16 + low digit
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i valid = _mm_set1_epi8(-1);
    const __m128i a = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)), valid);
    const __m128i b =
        values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16)), valid);
    if (_mm_movemask_epi8(valid) != 0xFFFF) break;
    const __m128i bytes =
        _mm_packus_epi16(_mm_maddubs_epi16(a, weights), _mm_maddubs_epi16(b, weights));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  return i;
}
#endif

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

EKV_SCALAR void WriteBase64(char* o, ByteView data, const char* alphabet, const B64Pairs& pairs,
                            bool pad) {
  const size_t full = data.size() / 3 * 3;
  const size_t rest = data.size() - full;
  const uint8_t* p = data.data();
  size_t i = 0;
#if defined(EKV_ENCODING_SSSE3)
  if (HaveSsse3()) {
    i = EncodeBase64Ssse3(p, full, o, alphabet == kB64Url);
    o += i / 3 * 4;
  }
#endif
  for (; i < full; i += 3, o += 4) {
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

void AppendBase64With(std::string& out, ByteView data, const char* alphabet, const B64Pairs& pairs,
                      bool pad) {
  const size_t rest = data.size() % 3;
  const size_t len = data.size() / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  const size_t start = out.size();
  // Every character is written: spare the zero fill of a plain resize. (The
  // size handed to the callback is the new capacity in g++ 12, not ours.)
  out.resize_and_overwrite(start + len, [&](char* buf, size_t) {
    WriteBase64(buf + start, data, alphabet, pairs, pad);
    return start + len;
  });
}

// Decodes text whose length is a multiple of 4 (after the caller has split
// off a final partial group); returns false on any character outside rev.
// Kept scalar: vectorised table lookups become gathers, which are far slower
// than plain loads on current x86 parts.
EKV_SCALAR bool DecodeQuads(const char* text, size_t n, uint8_t* out, const B64Shifted& t) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  uint32_t bad = 0;
  size_t i = 0;
#if defined(EKV_ENCODING_SSSE3)
  if (HaveSsse3()) {
    i = &t == &kB64UrlShifted ? DecodeBase64Ssse3(text, n, out, true)
                              : DecodeBase64StdSsse3(text, n, out);
    out += i / 4 * 3;
  }
#endif
  for (; i < n; i += 4, out += 3) {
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

namespace {
EKV_SCALAR void WriteHex(char* o, ByteView data) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
#if defined(EKV_ENCODING_SSSE3)
  if (HaveSsse3()) {
    i = EncodeHexSsse3(p, n, o);
    o += 2 * i;
  }
#endif
  for (; i + 4 <= n; i += 4, o += 8) {
    const uint64_t w = uint64_t{kHex.pairs[p[i]]} | uint64_t{kHex.pairs[p[i + 1]]} << 16 |
                       uint64_t{kHex.pairs[p[i + 2]]} << 32 | uint64_t{kHex.pairs[p[i + 3]]} << 48;
    std::memcpy(o, &w, 8);
  }
  for (; i < n; ++i, o += 2) std::memcpy(o, &kHex.pairs[p[i]], 2);
}
}  // namespace

void AppendHex(std::string& out, ByteView data) {
  const size_t start = out.size();
  out.resize_and_overwrite(start + 2 * data.size(), [&](char* buf, size_t) {
    WriteHex(buf + start, data);
    return start + 2 * data.size();
  });
}

std::string HexEncode(ByteView data) {
  std::string out;
  AppendHex(out, data);
  return out;
}

EKV_SCALAR Status HexDecodeInto(std::string_view text, MutableByteView out) {
  if (text.size() != 2 * out.size()) {
    if (text.size() % 2 != 0) return base::Fail(ErrHex.With("odd length hex string"));
    return base::Fail(
        ErrHex.With(base::Sprintf("want %zu characters, got %zu", 2 * out.size(), text.size())));
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t bad = 0;
  size_t i = 0;
#if defined(EKV_ENCODING_SSSE3)
  if (HaveSsse3()) i = DecodeHexSsse3(s, out.size(), out.data());
#endif
  for (; i < out.size(); ++i) {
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

// Both directions work on wide limbs (base 58^5 one way, 2^32 the other) and
// fold several input symbols per pass, which keeps the quadratic cost small
// for peer IDs and keys.
constexpr uint64_t kB58Limb = 656356768;  // 58^5

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint32_t> limbs;  // little-endian, base 58^5
  limbs.reserve((data.size() - zeros) / 3 + 1);
  for (size_t i = zeros; i < data.size();) {
    const size_t k = std::min<size_t>(4, data.size() - i);
    uint64_t carry = 0;
    for (size_t j = 0; j < k; ++j) carry = carry << 8 | data[i + j];
    const uint64_t mult = uint64_t{1} << (8 * k);
    i += k;
    for (auto& l : limbs) {
      const uint64_t x = l * mult + carry;
      l = static_cast<uint32_t>(x % kB58Limb);
      carry = x / kB58Limb;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kB58Limb));
      carry /= kB58Limb;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + limbs.size() * 5);
  for (size_t li = limbs.size(); li-- > 0;) {
    char digits[5];
    uint32_t l = limbs[li];
    for (int d = 4; d >= 0; --d) {
      digits[d] = kB58[l % 58];
      l /= 58;
    }
    size_t skip = 0;
    if (li + 1 == limbs.size()) {
      while (skip < 4 && digits[skip] == '1') ++skip;  // no leading zero digits
    }
    out.append(digits + skip, 5 - skip);
  }
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint32_t> limbs;  // little-endian, base 2^32
  limbs.reserve((text.size() - ones) * 3 / 16 + 1);
  for (size_t i = ones; i < text.size();) {
    const size_t k = std::min<size_t>(5, text.size() - i);
    uint64_t carry = 0, mult = 1;
    for (size_t j = 0; j < k; ++j, ++i) {
      const uint8_t v = kB58Rev[static_cast<uint8_t>(text[i])];
      if (v == kBad) {
        return base::Fail(ErrBase58.With(base::Sprintf("invalid character at %zu", i)));
      }
      carry = carry * 58 + v;
      mult *= 58;
    }
    for (auto& l : limbs) {
      const uint64_t x = l * mult + carry;
      l = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry > 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  Bytes out(ones, 0);
  out.reserve(ones + limbs.size() * 4);
  bool leading = true;
  for (size_t li = limbs.size(); li-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto b = static_cast<uint8_t>(limbs[li] >> shift);
      if (leading && b == 0) continue;
      leading = false;
      out.push_back(b);
    }
  }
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
