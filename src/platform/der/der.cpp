/*
 * Reads and writes DER, with one strict element parser and one tag-length-content builder
 * underneath. Reading starts in next, which checks tag and length, hands out views into the
 * caller's bytes and moves the cursor on; Reader and ParseOne wrap it, and the typed readers then
 * judge an element's tag and content. Elements only borrow, so the input buffer must outlive them.
 * Writing runs the other way: the encoders build their content first and pass it to Tlv, which
 * picks the shortest length form.
 */
#include "platform/der/der.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ekv::der {
namespace {

using base::Fail;
namespace chr = std::chrono;

// The cursor moves only after the last check, so on failure in is unchanged.
Result<Element> next(ByteView& in) {
  if (in.size() < 2) return Fail(ErrMalformed);
  const uint8_t t = in[0];
  if ((t & 0x1f) == 0x1f) return Fail(ErrMalformed);  // multi-byte tags are never used here
  size_t len = in[1];
  size_t hdr = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // 0x80 is BER's indefinite form; more than 4 length bytes is never a real input.
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return Fail(ErrMalformed);
    // The bytes 82 01 00 give n = 2 and len = 256. With four bytes at most, the sum fits 32 bits.
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // Lengths below 128 have a short form, so 81 7f is refused. With the zero check on the first
    // length byte, this leaves one spelling per length.
    if (len < 0x80) return Fail(ErrMalformed);
    hdr += n;
  }
  // Written as a subtraction because hdr is known to be within in.size() here, while hdr + len
  // could wrap where size_t has 32 bits.
  if (in.size() - hdr < len) return Fail(ErrMalformed);
  Element e{t, in.subspan(hdr, len), in.first(hdr + len)};
  in = in.subspan(hdr + len);
  return e;
}

int64_t fromCivil(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  const chr::sys_days day = chr::year{y} / chr::month{mo} / chr::day{d};
  return day.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
}

// Signs and spaces fail like any other non-digit, and out is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Second 60 is refused, so leap seconds have no reading. The ok() check catches days past the end
// of the month, such as 30 February.
Result<int64_t> civil(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return Fail(ErrMalformed);
  const chr::year_month_day ymd{chr::year{y}, chr::month{unsigned(mo)}, chr::day{unsigned(d)}};
  if (!ymd.ok()) return Fail(ErrMalformed);
  return fromCivil(y, mo, d, h, mi, s);
}

struct Civil {
  int y, mo, d, h, mi, s;
};
Civil toCivil(int64_t t) {
  int64_t days = t / 86400, rem = t % 86400;
  // Division rounds toward zero, so times before 1970 must borrow a day: t = -1 gives day 0 and
  // rem -1, which becomes day -1 and 86399, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(rem / 3600), int(rem / 60 % 60),         int(rem % 60)};
}

}  // namespace

std::optional<uint8_t> Reader::PeekTag() const {
  if (rest_.empty()) return std::nullopt;
  return rest_[0];
}

Result<Element> Reader::Any() { return next(rest_); }

Result<Element> Reader::Read(uint8_t t) {
  ByteView save = rest_;
  auto e = next(rest_);
  if (!e) return e;
  if (e->tag != t) {
    // next has already stepped past the element; going back lets the caller try another tag.
    rest_ = save;
    return Fail(ErrMalformed);
  }
  return e;
}

Result<Reader> Reader::Enter(uint8_t t) {
  auto e = Read(t);
  if (!e) return Fail(e.error());
  // The outer reader now stands behind the whole element, so the two advance independently.
  return Reader(e->content);
}

Result<Element> ParseOne(ByteView in) {
  auto e = next(in);
  if (!e) return e;
  if (!in.empty()) return Fail(ErrMalformed);
  return e;
}

namespace {
bool minimalInteger(ByteView c) {
  if (c.empty()) return false;
  // The first byte is redundant when it only repeats the sign bit of the second: 00 7f and ff 80
  // are refused, while 00 80 (128) and ff 7f (-129) need both bytes.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
    return false;
  }
  return true;
}
}  // namespace

bool IsPositive(ByteView c) {
  if (!minimalInteger(c) || (c[0] & 0x80)) return false;
  return std::any_of(c.begin(), c.end(), [](uint8_t b) { return b != 0; });
}

// The sign is not checked, so negatives must be ruled out before. A lone 00 is kept, giving zero a
// one-byte magnitude.
ByteView Magnitude(ByteView c) {
  if (c.size() > 1 && c[0] == 0) return c.subspan(1);
  return c;
}

Result<int64_t> SmallInteger(const Element& e) {
  if (e.tag != tag::kInteger || !minimalInteger(e.content) || e.content.size() > 8) {
    return Fail(ErrMalformed);
  }
  // Starting from all ones extends the sign: ff 7f shifts in to give -129. Eight content bytes
  // push the whole fill out.
  uint64_t v = (e.content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : e.content) v = (v << 8) | b;
  return int64_t(v);
}

Result<bool> Boolean(const Element& e) {
  if (e.tag != tag::kBoolean || e.content.size() != 1) return Fail(ErrMalformed);
  if (e.content[0] == 0xff) return true;
  if (e.content[0] == 0x00) return false;
  return Fail(ErrMalformed);
}

Result<int64_t> Time(const Element& e) {
  const std::string_view s = base::AsText(e.content);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  size_t at = 0;
  if (e.tag == tag::kUtcTime) {
    if (!digits(s, 0, 2, &y)) return Fail(ErrMalformed);
    // 49 becomes 2049 and 50 becomes 1950.
    y += y < 50 ? 2000 : 1900;
    at = 2;
  } else if (e.tag == tag::kGeneralizedTime) {
    if (!digits(s, 0, 4, &y)) return Fail(ErrMalformed);
    at = 4;
  } else {
    return Fail(ErrMalformed);
  }
  if (!digits(s, at, 2, &mo) || !digits(s, at + 2, 2, &d) || !digits(s, at + 4, 2, &h) ||
      !digits(s, at + 6, 2, &mi) || !digits(s, at + 8, 2, &sec)) {
    return Fail(ErrMalformed);
  }
  at += 10;
  if (e.tag == tag::kGeneralizedTime && at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return Fail(ErrMalformed);
    at = end;
  }
  // The length test comes first and keeps s[at] in range; it also refuses text after the Z.
  if (at + 1 != s.size() || s[at] != 'Z') return Fail(ErrMalformed);
  return civil(y, mo, d, h, mi, sec);
}

// ---- Writer ----

Bytes Tlv(uint8_t t, ByteView content) {
  Bytes out;
  // One tag byte and up to five length bytes, enough for content below 4 GiB.
  out.reserve(content.size() + 6);
  out.push_back(t);
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    int bytes = 0;
    // 200 needs one byte and is written 81 c8; 300 needs two, 82 01 2c.
    for (size_t v = n; v; v >>= 8) ++bytes;
    out.push_back(uint8_t(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(n >> (8 * i)));
  }
  base::Append(out, content);
  return out;
}

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) base::Append(out, p);
  return out;
}

Bytes Sequence(std::initializer_list<ByteView> parts) { return Tlv(tag::kSequence, Cat(parts)); }

Bytes UnsignedInteger(ByteView m) {
  size_t i = 0;
  while (i + 1 < m.size() && m[i] == 0) ++i;
  Bytes c;
  // An empty magnitude is written as zero. A set top bit would read as negative, so ff is written
  // as 00 ff.
  if (m.empty() || (m[i] & 0x80)) c.push_back(0);
  c.insert(c.end(), m.begin() + ptrdiff_t(i), m.end());
  return Tlv(tag::kInteger, c);
}

Bytes Integer(int64_t v) {
  Bytes c;
  for (int i = 7; i >= 0; --i) c.push_back(uint8_t(uint64_t(v) >> (8 * i)));
  size_t skip = 0;
  // Drops bytes by the rule minimalInteger checks, and keeps the last one so that zero is 00. For
  // 128 it stops at 00 80.
  while (skip + 1 < c.size() &&
         ((c[skip] == 0 && !(c[skip + 1] & 0x80)) || (c[skip] == 0xff && (c[skip + 1] & 0x80)))) {
    ++skip;
  }
  return Tlv(tag::kInteger, ByteView(c).subspan(skip));
}

Bytes Boolean(bool v) {
  const uint8_t b = v ? 0xff : 0x00;
  return Tlv(tag::kBoolean, ByteView(&b, 1));
}

Bytes Null() { return {tag::kNull, 0}; }

Bytes OctetString(ByteView v) { return Tlv(tag::kOctetString, v); }

Bytes Oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t cur = 0;
  for (char ch : dotted) {
    if (ch == '.') {
      arcs.push_back(cur);
      cur = 0;
    } else {
      cur = cur * 10 + uint64_t(ch - '0');
    }
  }
  arcs.push_back(cur);
  Bytes c;
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    // Seven-bit groups come out lowest first, so they are held in tmp and emitted in reverse, with
    // the top bit set on all but the last: 840 becomes 86 48. Ten groups cover 64 bits.
    do {
      tmp[n++] = uint8_t(v & 0x7f);
      v >>= 7;
    } while (v);
    while (n > 1) c.push_back(tmp[--n] | 0x80);
    c.push_back(tmp[0]);
  };
  // The first two arcs share one number: 1.2 gives 42, and 2.999 gives 1079, which takes two
  // bytes, 88 37.
  put(arcs[0] * 40 + (arcs.size() > 1 ? arcs[1] : 0));
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return Tlv(tag::kOid, c);
}

Bytes GeneralizedTime(int64_t t) {
  const Civil c = toCivil(t);
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", c.y, c.mo, c.d, c.h, c.mi, c.s);
  return Tlv(tag::kGeneralizedTime, base::AsBytes(std::string_view(buf, size_t(n))));
}

Bytes UtcTime(int64_t t) {
  const Civil c = toCivil(t);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", c.y % 100, c.mo, c.d,
                              c.h, c.mi, c.s);
  return Tlv(tag::kUtcTime, base::AsBytes(std::string_view(buf, size_t(n))));
}

Bytes SigningTime(int64_t t) {
  const int y = toCivil(t).y;
  // Within these years the two-digit form reads back through Time to the same century.
  return (y >= 1950 && y <= 2049) ? UtcTime(t) : GeneralizedTime(t);
}

Bytes SetOf(std::vector<Bytes> members) {
  // Byte-wise order, a prefix first. (A hand comparison: g++ 12 at -O3 warns falsely on
  // the vector's own operator<.)
  std::sort(members.begin(), members.end(), [](const Bytes& a, const Bytes& b) {
    const size_t n = std::min(a.size(), b.size());
    // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  });
  Bytes c;
  for (const Bytes& m : members) base::Append(c, m);
  return Tlv(tag::kSet, c);
}

}  // namespace ekv::der
