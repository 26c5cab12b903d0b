// The writer side: escaping, numbers, compaction of raw values, indentation.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace ekv::json {
namespace {

// Bytes that the quoting loop cannot copy straight through: controls, the
// quote, the backslash, the three HTML characters and every non-ASCII byte.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up are marked so that EscapeAt can check them as UTF-8; valid sequences are
  // mostly copied as they are.
  for (int i = 0; i < 256; ++i) t[i] = i < 0x20 || i >= 0x80;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();
constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0.
size_t Utf8Len(const uint8_t* p, size_t n) {
  const uint8_t b0 = p[0];
  // The i < n test makes a sequence cut off by the end of the input count as invalid.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return 0;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate, U+D800 to U+DFFF.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    // After 0xF0 the lower limit bars overlong forms; after 0xF4 the upper one bars code points
    // above U+10FFFF.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendU(std::string& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kHexDigits[(code >> 12) & 15],
                 kHexDigits[(code >> 8) & 15],
                 kHexDigits[(code >> 4) & 15],
                 kHexDigits[code & 15]};
  out.append(buf, 6);
}

// Escapes one special byte sequence at p; returns how many bytes it used.
size_t EscapeAt(std::string& out, const uint8_t* p, size_t n) {
  const uint8_t c = p[0];
  if (c < 0x80) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:  // other controls and < > &
        AppendU(out, c);
    }
    return 1;
  }
  const size_t len = Utf8Len(p, n);
  if (len == 0) {
    out.append("\\ufffd");
    return 1;
  }
  // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which JavaScript knows as line terminators; they
  // are escaped though they are valid UTF-8.
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    AppendU(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
  } else {
    out.append(reinterpret_cast<const char*>(p), len);
  }
  return len;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

#if defined(__SSE2__)
// Lanes of x that need escaping or checking.
int SpecialLanes(__m128i x) {
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), space = _mm_set1_epi8(0x20);
  // A signed compare below 0x20 also catches every byte from 0x80 up.
  __m128i m = _mm_cmplt_epi8(x, space);
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, slash));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lt));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, gt));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
  // Bit k of the result stands for byte k, so the lowest set bit is the first special byte.
  return _mm_movemask_epi8(m);
}
#endif

// Index of the first byte at or after i that needs escaping or checking.
size_t NextSpecial(const uint8_t* p, size_t i, size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int bits = SpecialLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // The count of trailing zeros is the lane number: bits 0b1000 gives i + 3. It is undefined for
    // 0, hence the test.
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  while (i < n && !kSpecial[p[i]]) ++i;
  return i;
}

// Whether any byte of p[0, n) needs escaping or checking. Short texts are
// looked at in two overlapping loads, never past their end.
bool AnySpecial(const uint8_t* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (SpecialLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) != 0) return true;
    }
    // The last load ends exactly at n and may repeat bytes already seen. With n = 20 it covers
    // bytes 4 to 19.
    return i < n &&
           SpecialLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) != 0;
  }
  if (n >= 8) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
    // Both halves fill all 16 lanes. An unfilled lane would hold zero, which counts as a control
    // character and would give a false hit.
    return SpecialLanes(_mm_unpacklo_epi64(lo, hi)) != 0;
  }
  if (n >= 4) {
    int32_t lo = 0, hi = 0;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    // The two words are repeated for the same reason, to leave no zero lane. With n = 5 they cover
    // bytes 0 to 3 and 1 to 4.
    return SpecialLanes(_mm_set_epi32(hi, lo, hi, lo)) != 0;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if (kSpecial[p[i]]) return true;
  }
  return false;
}

// lead (none if 0), s in quotes, then tail (none if 0), with one growth of
// out; s needs no escaping.
void AppendPlain(std::string& out, char lead, std::string_view s, char tail) {
  const size_t at = out.size();
  // The exact final size, since the callback must fill every new byte. With lead ',', s of ab and
  // tail ':' the text ,"ab": adds 6.
  const size_t size = at + s.size() + 2 + (lead != 0 ? 1 : 0) + (tail != 0 ? 1 : 0);
  out.resize_and_overwrite(size, [&](char* d, size_t) {
    char* q = d + at;
    if (lead != 0) *q++ = lead;
    *q++ = '"';
    if (!s.empty()) std::memcpy(q, s.data(), s.size());  // an empty view may hold no pointer
    q += s.size();
    *q++ = '"';
    if (tail != 0) *q = tail;
    return size;
  });
}

// False also for valid non-ASCII text, which then takes the slower path through EscapeAt.
bool Plain(std::string_view s) {
  return !AnySpecial(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// The one number grammar: the reader also uses it on a token that white
// space may follow.
size_t NumberLiteralLength(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  // A leading zero ends the integer part, so 01 gives length 1 and ValidNumberLiteral refuses it.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    // A point or an exponent mark without a digit after it makes the whole token invalid: 1. and
    // 1e both give 0, not 1.
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i;
}

// True when s is a JSON number literal.
bool ValidNumberLiteral(std::string_view s) {
  // The test for empty is needed because a length of 0 would equal its size.
  return !s.empty() && NumberLiteralLength(s) == s.size();
}

void AppendQuoted(std::string& out, std::string_view s) {
  if (Plain(s)) return AppendPlain(out, 0, s, 0);
  // Only a lower bound, as escapes make the text longer; out may still grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // Alternates between copying a run of ordinary bytes and letting EscapeAt handle the special one
  // that ends it. EscapeAt uses at least one byte, so the loop moves on.
  while (i < n) {
    const size_t run = NextSpecial(p, i, n);
    out.append(s.data() + i, run - i);
    if (run == n) break;
    i = run + EscapeAt(out, p + run, n - run);
  }
  out.push_back('"');
}

bool Verbatim(std::string_view s) { return Plain(s); }

// Joins pieces that are already JSON text and writes them as one value. They are neither checked
// nor escaped here.
void Writer::Encoded(std::initializer_list<std::string_view> pieces) {
  Separate();
  // Read after Separate, so that the pieces land behind whatever that call leaves in out_.
  const size_t at = out_.size();
  size_t size = at;
  for (std::string_view p : pieces) size += p.size();
  out_.resize_and_overwrite(size, [&](char* d, size_t) {
    char* q = d + at;
    for (std::string_view p : pieces) {
      if (!p.empty()) std::memcpy(q, p.data(), p.size());
      q += p.size();
    }
    return size;
  });
  need_comma_ = true;
}

// Requires a sink. Clearing afterwards keeps text from being handed over twice.
void Writer::Drain() {
  (*sink_)(out_);
  out_.clear();
}

// The value writers share one pattern: Separate first, then the text, then need_comma_ set so that
// the next sibling gets a comma.
void Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

namespace {
// Shortest round-trip digits, plain notation for magnitudes in
// [1e-6, 1e21), else exponent notation with at least one exponent digit.
template <class F>
void AppendFloat(Writer& w, std::string& out, F v, const char* type) {
  // JSON has no form for NaN or infinity, so no digits are written and the error is recorded in
  // the writer.
  if (!std::isfinite(v)) {
    w.Fail(ErrUnsupportedValue.With(base::Sprintf("%s %s", type, std::isnan(v) ? "NaN" : "Inf")));
    return;
  }
  // The shortest digits that read back as v, from exponent notation.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string_view mant = sci.substr(0, e_at);
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped and a minus kept: e+03 gives 3,
  // e-07 gives -7.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  const bool negative = mant[0] == '-';
  if (negative) mant.remove_prefix(1);
  const F a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet belongs in plain notation. The limits are cast
  // to F so that the float 1e-6f, slightly less than the double 1e-6, still counts as inside the
  // range.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    // Exponent notation, with the exponent's leading zero dropped.
    if (negative) out.push_back('-');
    out.append(mant);
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    // to_chars writes at least two exponent digits; printing the parsed number turns 1e-07 into
    // 1e-7.
    out.append(std::to_string(exp10 < 0 ? -exp10 : exp10));
    return;
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  if (exp10 >= 0) {
    // The point falls after exp10 + 1 digits. 1.2345e+03 has digits 12345 and int_len 4, giving
    // 1234.5; 1.2e+03 has digits 12 and is padded to 1200.
    const size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out.append("0.");
    // For 1.2e-04 this adds three zeros, giving 0.00012.
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}
}  // namespace

void Writer::Double(double v) {
  Separate();
  AppendFloat(*this, out_, v, "double");
  need_comma_ = true;
}

void Writer::Float(float v) {
  Separate();
  AppendFloat(*this, out_, v, "float");
  need_comma_ = true;
}

void Writer::String(std::string_view s) {
  if (Plain(s)) {
    // This path puts the comma in the same growth as the text and does not call Separate, so it
    // has to check for a full chunk itself.
    if (sink_ && out_.size() >= chunk_) Drain();
    AppendPlain(out_, need_comma_ ? ',' : 0, s, 0);
  } else {
    Separate();
    AppendQuoted(out_, s);
  }
  need_comma_ = true;
}

void Writer::Bytes(ByteView b) {
  Separate();
  // The Base64 alphabet has no character that needs escaping, so the quotes are added directly.
  out_.push_back('"');
  encoding::AppendBase64(out_, b);
  out_.push_back('"');
  need_comma_ = true;
}

void Writer::NumberText(std::string_view literal) {
  // Checked before Separate, so a rejected literal leaves neither a comma nor text in out_.
  if (!ValidNumberLiteral(literal)) {
    Fail(ErrUnsupportedValue.With(base::Sprintf("invalid number literal %.*s",
                                                static_cast<int>(literal.size()), literal.data())));
    return;
  }
  Separate();
  out_.append(literal);
  need_comma_ = true;
}

namespace {
// Drops white space outside strings; with escape_html also writes < > & and
// U+2028/U+2029 inside strings as escapes. The input is valid JSON.
void AppendCompact(std::string& out, std::string_view json, bool escape_html) {
  const auto* p = reinterpret_cast<const uint8_t*>(json.data());
  const size_t n = json.size();
  bool in_string = false;
  for (size_t i = 0; i < n;) {
    const char c = json[i];
    if (!in_string) {
      if (!IsJsonSpace(c)) out.push_back(c);
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      out.append(json.data() + i, 2);
      i += 2;
    } else if (c == '"') {
      out.push_back(c);
      in_string = false;
      ++i;
    } else if (escape_html &&
               (c == '<' || c == '>' || c == '&' ||
                (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8))) {
      i += EscapeAt(out, p + i, n - i);
    } else {
      out.push_back(c);
      ++i;
    }
  }
}
}  // namespace

Result<std::string> Compact(std::string_view json) {
  // AppendCompact relies on valid JSON, so the whole text is first read through with Skip.
  EKV_CHECK(DecodeWith(json, {}, [](Reader& r) { return r.Skip(); }));
  std::string out;
  out.reserve(json.size());
  // Without HTML escaping the strings stay byte for byte, and the result never outgrows the
  // reserved size.
  AppendCompact(out, json, false);
  return out;
}

void Writer::RawValue(std::string_view json) {
  // Validated before anything is written, so a bad raw value leaves out_ untouched and only
  // records the failure.
  auto valid = DecodeWith(json, {}, [](Reader& r) { return r.Skip(); });
  if (!valid) {
    Fail(base::Error::Wrap("json: raw value is not valid JSON", valid.error()));
    return;
  }
  Separate();
  // HTML escaping is on, so raw text gets the same treatment of < > & as text from String.
  AppendCompact(out_, json, true);
  need_comma_ = true;
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  // No comma before the first member. A single flag serves all depths, because EndObject and
  // EndArray set it again for the enclosing container.
  need_comma_ = false;
}

void Writer::Key(std::string_view name) {
  if (Plain(name)) {
    if (sink_ && out_.size() >= chunk_) Drain();
    AppendPlain(out_, need_comma_ ? ',' : 0, name, ':');
  } else {
    Separate();
    AppendQuoted(out_, name);
    out_.push_back(':');
  }
  // The value that follows belongs to this key, so it must not get a comma after the colon.
  need_comma_ = false;
}

// Skips Separate, since a comma before the bracket would be invalid. The caller has to pair it
// with BeginObject.
void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Fail(base::Error e) {
  // Keeps the first error; later ones are often only its consequences. Writing is not stopped
  // here.
  if (!failure_) failure_ = std::move(e);
}

// Lays out JSON with two spaces per level and drops the white space it had. It does not validate,
// and depth is counted from the brackets, so they need to balance.
std::string Indent(std::string_view src) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  int depth = 0;
  bool need_indent = false;  // an opening bracket waits for its first member
  bool in_string = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (in_string) {
      out.push_back(c);
      // The escaped character is copied along with its backslash, so \" is not taken for the end
      // of the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsJsonSpace(c)) continue;
    // depth goes up only when a first member arrives. Thus {"a":[]} puts "a": [] on its own
    // indented line while the empty array stays closed up.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          // Only a container that had a member raised depth, so only such a one lowers it, before
          // the newline that lines up its closing bracket.
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace ekv::json
