// The reader side over simdjson's on-demand parser. Every value is visited
// completely (never skipped unchecked), because the on-demand parser checks
// only what is read: literals and numbers are checked here against the JSON
// grammar, strings are unescaped (which checks their escapes) and structure
// is checked by iterating.
#include <simdjson.h>

#include <charconv>
#include <cstring>

#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace ekv::json {

namespace od = simdjson::ondemand;

struct Reader::State {
  const DecodeOptions* options;
  std::vector<std::string_view> path;
  uint32_t depth = 0;
};

struct ReaderAccess {
  static Reader Make(Reader::State* s, void* v, bool doc) { return Reader(s, v, doc); }
  static od::value& Value(Reader& r) { return *static_cast<od::value*>(r.value_); }
  static od::document& Doc(Reader& r) { return *static_cast<od::document*>(r.value_); }
  static bool IsDoc(const Reader& r) { return r.is_doc_; }
  static Reader::State& StateOf(Reader& r) { return *r.state_; }
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

base::Error FromSimdjson(simdjson::error_code e) {
  using simdjson::error_code;
  switch (e) {
    case error_code::DEPTH_ERROR:
      return ErrDepth();
    case error_code::EMPTY:
    case error_code::INCOMPLETE_ARRAY_OR_OBJECT:
      return ErrSyntax.With("unexpected end of JSON input");
    case error_code::UTF8_ERROR:
      return ErrSyntax.With("invalid UTF-8");
    case error_code::UNESCAPED_CHARS:
      return ErrSyntax.With("control character in string");
    case error_code::UNCLOSED_STRING:
      return ErrSyntax.With("unterminated string");
    case error_code::STRING_ERROR:
      return ErrSyntax.With("invalid string escape");
    case error_code::TAPE_ERROR:
      return ErrSyntax.With("misplaced or missing delimiter");
    case error_code::CAPACITY:
      return ErrSyntax.With("document too large");
    default:
      return ErrSyntax.With(simdjson::error_message(e));
  }
}

#define SJ_TRY(var, expr)                                  \
  do {                                                     \
    auto sj_err_ = (expr).get(var);                        \
    if (sj_err_) return base::Fail(FromSimdjson(sj_err_)); \
  } while (0)

template <class V>
Result<Kind> PeekOf(V& v) {
  od::json_type t;
  SJ_TRY(t, v.type());
  switch (t) {
    case od::json_type::array:
      return Kind::kArray;
    case od::json_type::object:
      return Kind::kObject;
    case od::json_type::number:
      return Kind::kNumber;
    case od::json_type::string:
      return Kind::kString;
    case od::json_type::boolean:
      return Kind::kBool;
    case od::json_type::null:
      return Kind::kNull;
  }
  return base::Fail(ErrSyntax.With("unknown value"));
}

std::string_view Token(od::value& v) { return TrimRight(v.raw_json_token()); }

base::Error BadLiteral(std::string_view tok) {
  return ErrSyntax.With(base::Sprintf(
      "invalid literal %.*s", static_cast<int>(std::min<size_t>(tok.size(), 32)), tok.data()));
}

// ---- parser pool: one reusable parser per thread for ordinary documents ----

constexpr size_t kReuseLimit = 4 << 20;

struct ThreadParser {
  od::parser parser;
  std::string buffer;
  bool busy = false;
};

Status RunParsed(std::string_view body, const DecodeOptions& options,
                 FunctionRef<Status(Reader&)> fn, bool wrapped, bool& trailing) {
  thread_local ThreadParser tp;
  std::optional<ThreadParser> own;
  ThreadParser* p = &tp;
  if (tp.busy || body.size() > kReuseLimit) p = &own.emplace();
  p->busy = true;
  struct Release {
    ThreadParser* p;
    ~Release() { p->busy = false; }
  } release{p};

  p->buffer.clear();
  p->buffer.reserve(body.size() + 2 + simdjson::SIMDJSON_PADDING);
  if (wrapped) p->buffer.push_back('[');
  p->buffer.append(body);
  if (wrapped) p->buffer.push_back(']');
  const size_t len = p->buffer.size();
  p->buffer.append(simdjson::SIMDJSON_PADDING, '\0');

  od::document doc;
  SJ_TRY(doc, p->parser.iterate(p->buffer.data(), len, p->buffer.size()));
  Reader::State state{&options, {}, 0};
  if (wrapped) {
    // A scalar top-level value, read as the one element of an array.
    od::array arr;
    SJ_TRY(arr, doc.get_array());
    bool seen = false;
    for (auto el : arr) {
      od::value v;
      SJ_TRY(v, std::move(el));
      if (seen) return base::Fail(ErrSyntax.With("misplaced or missing delimiter"));
      seen = true;
      Reader r = ReaderAccess::Make(&state, &v, false);
      EKV_CHECK(fn(r));
    }
    if (!seen) return base::Fail(ErrSyntax.With("unexpected end of JSON input"));
  } else {
    Reader r = ReaderAccess::Make(&state, &doc, true);
    EKV_CHECK(fn(r));
  }
  const char* loc = nullptr;
  trailing = !doc.current_location().get(loc);
  return base::Ok();
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the first value starting at i (i at its first byte), judged by
// brackets and quotes alone, or npos when the text ends first.
size_t FirstValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char d = s[i];
      if (d == '"') {
        const size_t e = FirstValueEnd(s, i);
        if (e == std::string_view::npos) return e;
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !IsSpace(s[j]) && std::strchr(",:[]{}\"", s[j]) == nullptr) ++j;
  return j == i ? i + 1 : j;
}

Status DecodeOnce(std::string_view text, const DecodeOptions& options,
                  FunctionRef<Status(Reader&)> fn, bool& trailing) {
  const size_t start = SkipSpace(text, 0);
  if (start == text.size()) return base::Fail(ErrSyntax.With("unexpected end of JSON input"));
  const char c = text[start];
  if (c == '{' || c == '[') return RunParsed(text, options, fn, false, trailing);
  // A scalar at the top: read it alone, then judge what follows it.
  const size_t end = FirstValueEnd(text, start);
  if (end == std::string_view::npos) {
    return base::Fail(ErrSyntax.With("unexpected end of JSON input"));
  }
  bool inner_trailing = false;
  EKV_CHECK(RunParsed(text.substr(start, end - start), options, fn, true, inner_trailing));
  trailing = SkipSpace(text, end) != text.size();
  return base::Ok();
}

Status CheckDepth(Reader::State& st) {
  if (st.depth >= st.options->max_depth) return base::Fail(ErrDepth());
  return base::Ok();
}

}  // namespace

Status DecodeWith(std::string_view text, const DecodeOptions& options,
                  FunctionRef<Status(Reader&)> fn) {
  bool trailing = false;
  auto st = DecodeOnce(text, options, fn, trailing);
  if (st && !trailing) return base::Ok();
  if (st) return base::Fail(ErrTrailingData);
  // The failure may lie after a complete first value; the first value then
  // decides: its own failure if it has one, else trailing data.
  const size_t start = SkipSpace(text, 0);
  const size_t end = FirstValueEnd(text, start);
  if (end == std::string_view::npos || SkipSpace(text, end) == text.size()) return st;
  bool ignored = false;
  EKV_CHECK(DecodeOnce(text.substr(0, end), options, fn, ignored));
  return base::Fail(ErrTrailingData);
}

// ---- Reader ----

Result<Kind> Reader::Peek() {
  if (is_doc_) return PeekOf(ReaderAccess::Doc(*this));
  return PeekOf(ReaderAccess::Value(*this));
}

const DecodeOptions& Reader::options() const { return *state_->options; }

// The top level is always an array or an object (scalars are wrapped), so
// the scalar accessors below only ever see a value.
Result<bool> Reader::ConsumeNull() {
  if (is_doc_) return false;
  auto& v = ReaderAccess::Value(*this);
  Kind k = EKV_TRY(Peek());
  if (k != Kind::kNull) return false;
  std::string_view tok = Token(v);
  if (tok != "null") return base::Fail(BadLiteral(tok));
  bool is_null = false;
  SJ_TRY(is_null, v.is_null());
  return true;
}

Result<bool> Reader::Bool() {
  if (is_doc_) return base::Fail(Mismatch("bool"));
  auto& v = ReaderAccess::Value(*this);
  std::string_view tok = Token(v);
  if (tok != "true" && tok != "false") return base::Fail(BadLiteral(tok));
  bool b = false;
  SJ_TRY(b, v.get_bool());
  return b;
}

Result<std::string_view> Reader::NumberLiteral() {
  if (is_doc_) return base::Fail(Mismatch("number"));
  std::string_view tok = Token(ReaderAccess::Value(*this));
  if (!ValidNumberLiteral(tok)) {
    return base::Fail(ErrSyntax.With(base::Sprintf(
        "invalid number %.*s", static_cast<int>(std::min<size_t>(tok.size(), 32)), tok.data())));
  }
  // Left unconsumed: the enclosing iteration steps over the one token.
  return tok;
}

Result<std::string_view> Reader::String() {
  if (is_doc_) return base::Fail(Mismatch("string"));
  std::string_view s;
  SJ_TRY(s, ReaderAccess::Value(*this).get_string());
  return s;
}

Status Reader::Array(FunctionRef<Status(Reader&)> element) {
  EKV_CHECK(CheckDepth(*state_));
  od::array arr;
  if (is_doc_) {
    SJ_TRY(arr, ReaderAccess::Doc(*this).get_array());
  } else {
    SJ_TRY(arr, ReaderAccess::Value(*this).get_array());
  }
  ++state_->depth;
  for (auto el : arr) {
    od::value v;
    SJ_TRY(v, std::move(el));
    Reader child(state_, &v, false);
    EKV_CHECK(element(child));
  }
  --state_->depth;
  return base::Ok();
}

Status Reader::Object(FunctionRef<Status(std::string_view name, Reader&)> member) {
  EKV_CHECK(CheckDepth(*state_));
  od::object obj;
  if (is_doc_) {
    SJ_TRY(obj, ReaderAccess::Doc(*this).get_object());
  } else {
    SJ_TRY(obj, ReaderAccess::Value(*this).get_object());
  }
  ++state_->depth;
  for (auto field : obj) {
    od::field f;
    SJ_TRY(f, std::move(field));
    std::string_view name;
    SJ_TRY(name, f.unescaped_key());
    od::value v = f.value();
    Reader child(state_, &v, false);
    state_->path.push_back(name);
    auto st = member(name, child);
    state_->path.pop_back();
    EKV_CHECK(st);
  }
  --state_->depth;
  return base::Ok();
}

Status Reader::Skip() {
  switch (EKV_TRY(Peek())) {
    case Kind::kNull:
      return detail::Discard(ConsumeNull());
    case Kind::kBool:
      return detail::Discard(Bool());
    case Kind::kNumber:
      return detail::Discard(NumberLiteral());
    case Kind::kString:
      return detail::Discard(String());
    case Kind::kArray:
      return Array([](Reader& e) { return e.Skip(); });
    case Kind::kObject:
      return Object([](std::string_view, Reader& e) { return e.Skip(); });
  }
  return base::Ok();
}

Result<std::string_view> Reader::RawText() {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (is_doc_) {
    auto& d = ReaderAccess::Doc(*this);
    SJ_TRY(begin, d.current_location());
    EKV_CHECK(Skip());
    if (d.current_location().get(end)) end = nullptr;
  } else {
    auto& v = ReaderAccess::Value(*this);
    std::string_view tok = v.raw_json_token();
    begin = tok.data();
    const Kind k = EKV_TRY(Peek());
    EKV_CHECK(Skip());
    if (k != Kind::kArray && k != Kind::kObject) return TrimRight(tok);
    if (v.current_location().get(end)) end = nullptr;
  }
  if (end == nullptr) end = begin + std::strlen(begin);  // padding is NUL
  return TrimRight(std::string_view(begin, static_cast<size_t>(end - begin)));
}

base::Error Reader::Mismatch(std::string_view type_name, std::string_view literal) {
  std::string what;
  if (!literal.empty()) {
    what = "number " + std::string(literal);
  } else if (auto k = Peek()) {
    what = KindName(*k);
  } else {
    what = "value";
  }
  std::string where = "value";
  if (!state_->path.empty()) {
    where = "field \"";
    for (size_t i = 0; i < state_->path.size(); ++i) {
      if (i) where += '.';
      where += state_->path[i];
    }
    where += '"';
  }
  return base::Error::Wrapped(
      base::Sprintf("json: cannot unmarshal %s into %s of type %.*s", what.c_str(), where.c_str(),
                    static_cast<int>(type_name.size()), type_name.data()),
      ErrType());
}

base::Error Reader::UnknownField(std::string_view name) {
  return base::Error::Wrapped(
      base::Sprintf("json: unknown field \"%.*s\"", static_cast<int>(name.size()), name.data()),
      ErrUnknownField());
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// ---- helpers of the codecs ----

namespace detail {

namespace {
// Digits of a plain integer literal (optional '-'), or false for fractions
// and exponents.
bool SplitInteger(std::string_view lit, bool& negative, std::string_view& digits) {
  negative = !lit.empty() && lit[0] == '-';
  digits = lit.substr(negative ? 1 : 0);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Accumulate(std::string_view digits, uint64_t& out) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}
}  // namespace

Status ParseInt(Reader& r, std::string_view lit, int64_t min, int64_t max, const char* name,
                int64_t& out) {
  bool negative = false;
  std::string_view digits;
  uint64_t mag = 0;
  if (!SplitInteger(lit, negative, digits) || !Accumulate(digits, mag)) {
    return base::Fail(r.Mismatch(name, lit));
  }
  if (negative) {
    if (mag > static_cast<uint64_t>(-(min + 1)) + 1) return base::Fail(r.Mismatch(name, lit));
    out = mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1;
  } else {
    if (mag > static_cast<uint64_t>(max)) return base::Fail(r.Mismatch(name, lit));
    out = static_cast<int64_t>(mag);
  }
  return base::Ok();
}

Status ParseUint(Reader& r, std::string_view lit, uint64_t max, const char* name, uint64_t& out) {
  bool negative = false;
  std::string_view digits;
  uint64_t mag = 0;
  if (!SplitInteger(lit, negative, digits) || negative || !Accumulate(digits, mag) || mag > max) {
    return base::Fail(r.Mismatch(name, lit));
  }
  out = mag;
  return base::Ok();
}

namespace {
// Whether an out-of-range literal is too small rather than too large: the
// reference reads those as zero, not as a failure.
bool TooSmall(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  long point = 0;  // power of ten of the first non-zero digit, before the exponent
  bool seen = false, after_point = false;
  long frac_pos = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      after_point = true;
      continue;
    }
    if (after_point) --frac_pos;
    if (!seen && lit[i] != '0') {
      seen = true;
      point = after_point ? frac_pos : 0;
    } else if (seen && !after_point) {
      ++point;
    }
  }
  long exp = 0;
  if (i < lit.size()) {
    ++i;
    const bool neg = lit[i] == '-';
    if (lit[i] == '+' || lit[i] == '-') ++i;
    for (; i < lit.size(); ++i) exp = std::min<long>(exp * 10 + (lit[i] - '0'), 1L << 40);
    if (neg) exp = -exp;
  }
  return point + exp < 0;
}
}  // namespace

Status ReadDouble(Reader& r, double& out, bool single) {
  const char* name = single ? "float32" : "float64";
  if (EKV_TRY(r.Peek()) != Kind::kNumber) return base::Fail(r.Mismatch(name));
  std::string_view lit = EKV_TRY(r.NumberLiteral());
  const char* end = lit.data() + lit.size();
  std::from_chars_result res;
  if (single) {
    float f = 0;
    res = std::from_chars(lit.data(), end, f);
    out = f;
  } else {
    res = std::from_chars(lit.data(), end, out);
  }
  if (res.ec == std::errc::result_out_of_range && TooSmall(lit)) {
    out = lit[0] == '-' ? -0.0 : 0.0;
    return base::Ok();
  }
  if (res.ec != std::errc() || res.ptr != end) return base::Fail(r.Mismatch(name, lit));
  return base::Ok();
}

Status ReadBytes(Reader& r, base::Bytes& out) {
  if (EKV_TRY(r.ConsumeNull())) {
    out.clear();
    return base::Ok();
  }
  if (EKV_TRY(r.Peek()) != Kind::kString) return base::Fail(r.Mismatch("[]byte"));
  std::string_view s = EKV_TRY(r.String());
  out = EKV_TRY(encoding::Base64Decode(s));
  return base::Ok();
}

std::string KeyText(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string KeyText(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Integer map keys are read as the reference's ParseInt / ParseUint read
// them: an optional sign, decimal digits (leading zeros allowed).
Status ParseKey(Reader&, std::string_view text, bool is_signed, int64_t min, uint64_t max,
                const char* name, uint64_t& bits) {
  auto bad = [&] {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("json: cannot unmarshal number %.*s into map key of type %s",
                      static_cast<int>(text.size()), text.data(), name),
        ErrType()));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!is_signed && !text.empty() && text[0] == '+') return bad();  // ParseUint takes no sign
  uint64_t mag = 0;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !Accumulate(digits, mag)) {
    return bad();
  }
  if (!is_signed) {
    if (negative || mag > max) return bad();
    bits = mag;
    return base::Ok();
  }
  if (negative) {
    if (mag > static_cast<uint64_t>(-(min + 1)) + 1) return bad();
    bits = static_cast<uint64_t>(mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1);
  } else {
    if (mag > max) return bad();
    bits = mag;
  }
  return base::Ok();
}

// Upper-case ASCII, plus the two non-ASCII letters whose case folding reaches
// ASCII (the Kelvin sign and the long s), as the reference's folding does.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (c == 0xE2 && i + 2 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out.push_back('K');
      i += 2;
    } else if (c == 0xC5 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out.push_back('S');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

const FieldSlot* RecordTable::Find(std::string_view name, bool exact_only) const {
  for (const auto& s : slots) {
    if (s.name == name) return &s;
  }
  if (exact_only) return nullptr;
  const std::string folded = FoldName(name);
  for (const auto& s : slots) {
    if (s.folded == folded) return &s;
  }
  return nullptr;
}

}  // namespace detail

// ---- Number and Value ----

Status Codec<Number>::Read(Reader& r, Number& v) {
  if (EKV_TRY(r.ConsumeNull())) return base::Ok();
  if (EKV_TRY(r.Peek()) != Kind::kNumber) return base::Fail(r.Mismatch("json.Number"));
  v.text = std::string(EKV_TRY(r.NumberLiteral()));
  return base::Ok();
}

Status Codec<Value>::Read(Reader& r, Value& v) {
  switch (EKV_TRY(r.Peek())) {
    case Kind::kNull:
      EKV_CHECK(r.ConsumeNull());
      v = Value::Null();
      return base::Ok();
    case Kind::kBool:
      v = Value::Bool(EKV_TRY(r.Bool()));
      return base::Ok();
    case Kind::kNumber:
      v = Value::NumberText(std::string(EKV_TRY(r.NumberLiteral())));
      return base::Ok();
    case Kind::kString:
      v = Value::String(std::string(EKV_TRY(r.String())));
      return base::Ok();
    case Kind::kArray: {
      v = Value::Array();
      return r.Array([&](Reader& e) -> Status {
        v.items().emplace_back();
        return Codec<Value>::Read(e, v.items().back());
      });
    }
    case Kind::kObject: {
      v = Value::Object();
      return r.Object([&](std::string_view name, Reader& e) -> Status {
        v.members().emplace_back(std::string(name), Value());
        return Codec<Value>::Read(e, v.members().back().second);
      });
    }
  }
  return base::Ok();
}

}  // namespace ekv::json
