/*
 * Turns message bodies into length-prefixed frames and back, and checks a body's JSON against size
 * and shape limits without decoding it. The walk is recursive: value() takes a token from next()
 * and hands brackets to array() or object(), which call value() one level deeper. They share one
 * cursor and one running count, so a token taken by one is gone for the others. boundedJSON() must
 * call value() before end(), which judges whatever the cursor has left. The stream functions check
 * lengths alone and know nothing of JSON.
 */
#include "chainnet/wire/frame.hpp"

#include <array>
#include <vector>

namespace ekv::chainnet {
namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// Numbers, true, false and null share kScalar: the walk limits structure and has no use for their
// values.
enum class Tok : uint8_t {
  kEnd,
  kString,
  kScalar,
  kOpenArray,
  kCloseArray,
  kOpenObject,
  kCloseObject
};

// A single forward pass over the body. Commas and colons are checked here,
// so the walk above sees only values, names and brackets.
class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  Status value(size_t depth) {
    // Both limits are tested before the token is read. The root has depth 0, so depths 0 to 24
    // pass; count_ is compared before it grows, so value 250,001 still passes and the next one
    // fails.
    if (depth > kMaxJSONDepth || count_ > kMaxJSONValues) return Fail(ErrJSONComplexity);
    Tok t = EKV_TRY(next());
    ++count_;
    switch (t) {
      case Tok::kString:
        if (str_len_ > kMaxJSONString) return Fail(ErrJSONString);
        return Ok();
      case Tok::kScalar:
        return Ok();
      case Tok::kOpenArray:
        return array(depth);
      case Tok::kOpenObject:
        return object(depth);
      case Tok::kEnd:
        return Fail(ErrJSONToken.With("unexpected end of JSON input"));
      // A closing bracket where a value should start, as in "]" or "[1,]".
      default:
        return Fail(ErrJSONDelimiter);
    }
  }

  Status end() {
    auto t = next();
    // A token error counts as trailing data too: after "{}", a second "{}" and a stray "x" both
    // give ErrTrailingValue.
    if (!t || *t != Tok::kEnd) return Fail(ErrTrailingValue);
    return Ok();
  }

 private:
  Status array(size_t depth) {
    if (peek() == ']') {
      ++i_;
      return Ok();
    }
    for (size_t n = 1;; ++n) {
      if (n > kMaxJSONArray) return Fail(ErrJSONArray);
      EKV_CHECK(value(depth + 1));
      char c = peek();
      // At the end of input this steps past the end, but peek() gave 0, which matches neither test
      // below, so the walk stops before the cursor is used again.
      ++i_;
      if (c == ']') return Ok();
      if (c != ',') return Fail(ErrJSONArrayShape);
    }
  }

  Status object(size_t depth) {
    if (peek() == '}') {
      ++i_;
      return Ok();
    }
    std::vector<std::string> names;
    for (;;) {
      Tok t = EKV_TRY(next());
      // With 64 names held, this refuses the 65th. A trailing comma lands here as well, since '}'
      // is no string.
      if (t != Tok::kString || str_len_ > kMaxJSONName || names.size() >= kMaxJSONMembers)
        return Fail(ErrJSONFields);
      // Copy the name now: value() below may read another string and overwrite str_start_,
      // str_end_ and str_escaped_.
      std::string name = decodedName();
      for (const auto& seen : names)
        if (seen == name) return Fail(ErrJSONFields);
      names.push_back(std::move(name));
      // A name counts like a value, so {"a":1} adds three: the object, the name and the number.
      // The value() call below tests the limit.
      ++count_;
      if (peek() != ':') return Fail(ErrJSONToken.With("missing colon after object key"));
      ++i_;
      EKV_CHECK(value(depth + 1));
      char c = peek();
      ++i_;
      if (c == '}') return Ok();
      if (c != ',') return Fail(ErrJSONObjectShape);
    }
  }

  // The next significant byte, or 0 at the end; white space is skipped.
  char peek() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++i_;
    }
    return 0;
  }

  Result<Tok> next() {
    char c = peek();
    // peek() also returns 0 for a real zero byte, so only the cursor tells the end; such a byte
    // falls through to the invalid character error.
    if (i_ >= s_.size()) return Tok::kEnd;
    switch (c) {
      case '[':
        ++i_;
        return Tok::kOpenArray;
      case ']':
        ++i_;
        return Tok::kCloseArray;
      case '{':
        ++i_;
        return Tok::kOpenObject;
      case '}':
        ++i_;
        return Tok::kCloseObject;
      case '"':
        EKV_CHECK(string());
        return Tok::kString;
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          EKV_CHECK(number());
          return Tok::kScalar;
        }
        return Fail(ErrJSONToken.With(base::Sprintf("invalid character at offset %zu", i_)));
    }
  }

  Result<Tok> literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word)
      return Fail(ErrJSONToken.With(base::Sprintf("invalid literal at offset %zu", i_)));
    i_ += word.size();
    return Tok::kScalar;
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Follows the JSON number grammar, with no limit on length. A leading zero ends the integer
  // part, so "[01]" leaves the 1 for array() to refuse, while "1." and "-" fail here.
  Status number() {
    const size_t start = i_;
    auto bad = [&] {
      return Fail(ErrJSONToken.With(base::Sprintf("invalid number at offset %zu", start)));
    };
    if (s_[i_] == '-') ++i_;
    if (!digit()) return bad();
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return bad();
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return bad();
      while (digit()) ++i_;
    }
    return Ok();
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<uint32_t> hex4(size_t at) const {
    if (at + 4 > s_.size()) return Fail(ErrJSONToken.With("invalid escape"));
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexValue(s_[at + k]);
      if (h < 0) return Fail(ErrJSONToken.With("invalid escape"));
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return v;
  }

  // Checks one string and measures it as its decoded bytes; the limits
  // speak of the text a decoder would hold, not of its escaped form.
  Status string() {
    str_start_ = ++i_;
    str_len_ = 0;
    str_escaped_ = false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        str_end_ = i_++;
        return Ok();
      }
      if (c < 0x20) return Fail(ErrJSONToken.With("control character in string"));
      if (c != '\\') {
        ++str_len_;
        ++i_;
        continue;
      }
      str_escaped_ = true;
      if (i_ + 1 >= s_.size()) break;
      char e = s_[i_ + 1];
      if (e == 'u') {
        uint32_t cp = EKV_TRY(hex4(i_ + 2));
        i_ += 6;
        if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' &&
            s_[i_ + 1] == 'u') {
          auto low = hex4(i_ + 2);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            i_ += 6;
            str_len_ += 4;
            continue;
          }
        }
        str_len_ += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't')
        return Fail(ErrJSONToken.With("invalid escape"));
      i_ += 2;
      ++str_len_;
    }
    return Fail(ErrJSONToken.With("unexpected end of JSON input"));
  }

  // Names are short; only those with escapes need decoding to compare.
  std::string decodedName() const {
    std::string_view raw = s_.substr(str_start_, str_end_ - str_start_);
    if (!str_escaped_) return std::string(raw);
    // The quotes go back on because the decoder expects a complete JSON string.
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted.push_back('"');
    quoted.append(raw);
    quoted.push_back('"');
    std::string out;
    if (json::DecodeInto(quoted, out)) return out;
    return quoted;  // invalid UTF-8 or a lone surrogate: compare as written
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t count_ = 0;
  // These describe the last string read: str_start_ and str_end_ bound its raw text without the
  // quotes, str_len_ counts its decoded bytes.
  size_t str_start_ = 0, str_end_ = 0, str_len_ = 0;
  bool str_escaped_ = false;
};

}  // namespace

// A Walker serves one body, since nothing resets its cursor or count.
base::Status boundedJSON(std::string_view body) {
  Walker w(body);
  EKV_CHECK(w.value(0));
  return w.end();
}

base::Result<std::string> encodeFrame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return Fail(ErrFrameLimit);
  std::string out;
  out.reserve(4 + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  // High byte first: a body of 65,537 bytes gets the header 00 01 00 01.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

base::Task<base::Result<std::string>> readFrameBody(libp2p::ByteStream& s) {
  std::array<uint8_t, 4> header{};
  auto st = co_await libp2p::ReadFull(s, header);
  if (!st) co_return Fail(std::move(st).error());
  // Each byte is widened before the shift; as a promoted int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  const uint32_t n = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                     uint32_t{header[2]} << 8 | uint32_t{header[3]};
  if (n == 0 || n > kMaxFrameBody) co_return Fail(ErrFrameLimit);
  std::string body(n, '\0');
  st = co_await libp2p::ReadFull(
      s, base::MutableByteView(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  if (!st) co_return Fail(std::move(st).error());
  co_return body;
}

base::Task<base::Status> writeFrameBody(libp2p::ByteStream& s, std::string body) {
  if (body.size() <= kOneWriteBody) {
    auto framed = encodeFrame(body);
    if (!framed) co_return Fail(std::move(framed).error());
    // Write gets only a view, so framed has to live until the awaited write has finished.
    co_return co_await s.Write(base::AsBytes(*framed));
  }
  if (body.size() > kMaxFrameBody) co_return Fail(ErrFrameLimit);
  const auto n = static_cast<uint32_t>(body.size());
  std::array<uint8_t, 4> header{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  auto st = co_await s.Write(header);
  if (!st) co_return st;
  co_return co_await s.Write(
      base::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace ekv::chainnet
