// The reader over simdjson's on-demand parser. The on-demand parser checks
// only what is read, so every value is visited completely (never skipped
// unchecked): strings are unescaped (which checks their escapes), literals
// and numbers go through simdjson's checked getters or the number grammar
// here, and structure is checked by iterating. UTF-8, unescaped controls and
// unclosed strings are refused for the whole text before the first value.
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// g++ says __SANITIZE_ADDRESS__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define EKV_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EKV_JSON_ASAN 1
#endif
#endif
#if defined(EKV_JSON_ASAN)
#include <sanitizer/asan_interface.h>
#endif
// Thread and memory sanitizers see every byte read past a text's end as a
// race on or a use of a neighbouring block: they always get the padded copy.
#if defined(__SANITIZE_THREAD__)
#define EKV_JSON_COPY_ALWAYS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define EKV_JSON_COPY_ALWAYS 1
#endif
#endif

#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace ekv::json {

namespace od = simdjson::ondemand;

struct Reader::State {
  const DecodeOptions* options;
  std::vector<std::string_view> path;
  uint32_t depth = 0;
  const char* end = nullptr;  // one past the last byte of the parsed text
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

// The first '"' or '\\' in [p, end), or end. The text is padded, so the
// 16-byte loads may run past end but never past the padding.
const char* QuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  for (; p < end; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int bits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)));
    if (bits != 0) return std::min(end, p + __builtin_ctz(static_cast<unsigned>(bits)));
  }
  return end;
#else
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
#endif
}

// A string without escapes is its own raw text, which the whole-text checks
// have already passed, so it is used in place; only escaped ones are copied
// out unescaped. Forced inline: it runs for every text and name, and when the
// unity source grew the compiler made it a call, a seventh of a decode.
[[gnu::always_inline]] inline bool RawString(const char* open, const char* end,
                                             std::string_view& s) {
  const char* q = QuoteOrBackslash(open + 1, end);
  if (q == end || *q != '"') return false;
  s = std::string_view(open + 1, static_cast<size_t>(q - open - 1));
  return true;
}

// The value as a text if it is a string; false, without moving on, if it is
// of another kind.
Result<bool> TryString(Reader& r, std::string_view& s) {
  if (ReaderAccess::IsDoc(r)) return false;
  od::value& v = ReaderAccess::Value(r);
  const std::string_view tok = v.raw_json_token();
  if (tok.empty() || tok[0] != '"') return false;
  if (RawString(tok.data(), tok.data() + tok.size(), s)) {
    od::raw_json_string ignored;
    SJ_TRY(ignored, v.get_raw_json_string());
    return true;
  }
  SJ_TRY(s, v.get_string());
  return true;
}
base::Error BadLiteral(std::string_view tok) {
  return ErrSyntax.With(base::Sprintf(
      "invalid literal %.*s", static_cast<int>(std::min<size_t>(tok.size(), 32)), tok.data()));
}

// ---- parsers: one per thread for ordinary texts, a small shared pool for large ones ----

// A parser reserves about six bytes per byte of the largest text it has read
// (and keeps the pages it touched), so one thread's own parser is kept only
// for texts up to this size...
constexpr size_t kThreadLimit = 1 << 20;
// ...and the shared pool keeps at most this many parsers, each only for
// texts up to kPoolLimit; larger texts are rare enough to pay for their own.
constexpr size_t kPoolSize = 2;
constexpr size_t kPoolLimit = 16 << 20;

struct ParserSlot {
  od::parser parser;
  std::string buffer;  // for texts that must be copied to be padded
};

struct SharedPool {
  std::mutex mu;
  std::vector<std::unique_ptr<ParserSlot>> free;
};
SharedPool& Pool() {
  static SharedPool* pool = new SharedPool;  // never destroyed: decodes may run during exit
  return *pool;
}

// The parser for one decode; a decode inside a decode gets another one.
class ParserLease {
 public:
  explicit ParserLease(size_t size) {
    thread_local ParserSlot own;
    thread_local bool own_busy = false;
    if (size <= kThreadLimit && !own_busy) {
      own_busy = true;
      busy_ = &own_busy;
      slot_ = &own;
      return;
    }
    {
      SharedPool& pool = Pool();
      std::lock_guard lock(pool.mu);
      if (!pool.free.empty()) {
        pooled_ = std::move(pool.free.back());
        pool.free.pop_back();
      }
    }
    if (!pooled_) pooled_ = std::make_unique<ParserSlot>();
    slot_ = pooled_.get();
  }
  ~ParserLease() {
    if (busy_ != nullptr) {
      *busy_ = false;
      return;
    }
    if (slot_->parser.capacity() > kPoolLimit) return;
    slot_->buffer.clear();
    slot_->buffer.shrink_to_fit();
    SharedPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < kPoolSize) pool.free.push_back(std::move(pooled_));
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  ParserSlot& operator*() { return *slot_; }
  ParserSlot* operator->() { return slot_; }

 private:
  ParserSlot* slot_ = nullptr;
  bool* busy_ = nullptr;
  std::unique_ptr<ParserSlot> pooled_;
};

// The parser may read up to SIMDJSON_PADDING bytes past the text but never
// depends on what they hold (it checks the last structural character itself
// and treats anything after it as garbage), so any readable bytes will do.
// Bytes in the same 4 KiB block as the text's last byte are on its page and
// so readable. Under AddressSanitizer they must also be addressable.
bool PaddingReadable(const char* data, size_t len) {
#if defined(EKV_JSON_COPY_ALWAYS)
  (void)data;
  return false;
#endif
  if (len == 0) return false;
  const auto last = reinterpret_cast<uintptr_t>(data + len - 1);
  const uintptr_t pad_end = last + simdjson::SIMDJSON_PADDING;
  if ((last >> 12) != (pad_end >> 12)) return false;
#if defined(EKV_JSON_ASAN)
  if (__asan_region_is_poisoned(const_cast<char*>(data + len), simdjson::SIMDJSON_PADDING)) {
    return false;
  }
#endif
  return true;
}

// Reads data[0, len), which is followed by at least SIMDJSON_PADDING readable
// bytes.
Status ParseAndRead(od::parser& parser, const char* data, size_t len, const DecodeOptions& options,
                    FunctionRef<Status(Reader&)> fn, bool wrapped, bool& trailing) {
  od::document doc;
  SJ_TRY(doc, parser.iterate(data, len, len + simdjson::SIMDJSON_PADDING));
  Reader::State state{&options, {}, 0, data + len};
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

Status RunParsed(std::string_view body, const DecodeOptions& options,
                 FunctionRef<Status(Reader&)> fn, bool wrapped, bool& trailing) {
  ParserLease p(body.size() + (wrapped ? 2 : 0));
  if (!wrapped && PaddingReadable(body.data(), body.size())) {
    auto st = ParseAndRead(p->parser, body.data(), body.size(), options, fn, false, trailing);
    // A text that parses in place reads the same with any padding. One that
    // fails may fail elsewhere depending on the bytes after it (a text cut
    // short can run into them), so its failure is taken from a copy padded
    // with zeros: the same input always gets the same error.
    if (st) return st;
  }
  p->buffer.clear();
  p->buffer.reserve(body.size() + 2 + simdjson::SIMDJSON_PADDING);
  if (wrapped) p->buffer.push_back('[');
  p->buffer.append(body);
  if (wrapped) p->buffer.push_back(']');
  const size_t len = p->buffer.size();
  p->buffer.append(simdjson::SIMDJSON_PADDING, '\0');
  return ParseAndRead(p->parser, p->buffer.data(), len, options, fn, wrapped, trailing);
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
// simdjson's null and bool getters check the whole literal and what follows
// it, so "nul", "nullx" and "truex" fail there.
Result<bool> Reader::ConsumeNull() {
  if (is_doc_) return false;
  auto& v = ReaderAccess::Value(*this);
  bool is_null = false;
  if (v.is_null().get(is_null)) return base::Fail(BadLiteral(Token(v)));
  return is_null;
}

Result<bool> Reader::Bool() {
  if (is_doc_) return base::Fail(Mismatch("bool"));
  auto& v = ReaderAccess::Value(*this);
  bool b = false;
  if (v.get_bool().get(b)) {
    if (EKV_TRY(Peek()) != Kind::kBool) return base::Fail(Mismatch("bool"));
    return base::Fail(BadLiteral(Token(v)));
  }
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
  std::string_view s;
  if (!EKV_TRY(TryString(*this, s))) return base::Fail(Mismatch("string"));
  return s;
}

namespace {
// The one element loop, inlined into Array's callback and the generic value.
template <class F>
Status EachElement(Reader& r, F&& element) {
  Reader::State& state = ReaderAccess::StateOf(r);
  EKV_CHECK(CheckDepth(state));
  od::array arr;
  if (ReaderAccess::IsDoc(r)) {
    SJ_TRY(arr, ReaderAccess::Doc(r).get_array());
  } else {
    SJ_TRY(arr, ReaderAccess::Value(r).get_array());
  }
  ++state.depth;
  // Elements and members are used in place: copying simdjson's small
  // iterator structs costs store-forwarding stalls on every value.
  for (auto el : arr) {
    if (el.error()) return base::Fail(FromSimdjson(el.error()));
    od::value& v = el.value_unsafe();
    Reader child = ReaderAccess::Make(&state, &v, false);
    EKV_CHECK(element(child));
  }
  --state.depth;
  return base::Ok();
}
}  // namespace

Status Reader::Array(FunctionRef<Status(Reader&)> element) { return EachElement(*this, element); }

namespace {
// The one member loop, inlined into its two users: Object's callback and the
// record reader, which spares records a callback per member.
template <class F>
Status EachMember(Reader& r, od::object& obj, F&& member) {
  Reader::State& state = ReaderAccess::StateOf(r);
  EKV_CHECK(CheckDepth(state));
  ++state.depth;
  for (auto field : obj) {
    if (field.error()) return base::Fail(FromSimdjson(field.error()));
    od::field& f = field.value_unsafe();
    std::string_view name;
    if (!RawString(f.key().raw() - 1, state.end, name)) SJ_TRY(name, f.unescaped_key());
    od::value& v = f.value();
    Reader child = ReaderAccess::Make(&state, &v, false);
    state.path.push_back(name);
    auto st = member(name, child);
    state.path.pop_back();
    EKV_CHECK(st);
  }
  --state.depth;
  return base::Ok();
}
}  // namespace

Status Reader::Object(FunctionRef<Status(std::string_view name, Reader&)> member) {
  od::object obj;
  if (is_doc_) {
    SJ_TRY(obj, ReaderAccess::Doc(*this).get_object());
  } else {
    SJ_TRY(obj, ReaderAccess::Value(*this).get_object());
  }
  return EachMember(*this, obj, member);
}

Status detail::ReadRecord(Reader& r, const RecordTable& table, void* record) {
  od::object obj;
  const auto err = ReaderAccess::IsDoc(r) ? ReaderAccess::Doc(r).get_object().get(obj)
                                          : ReaderAccess::Value(r).get_object().get(obj);
  if (err == simdjson::INCORRECT_TYPE) {
    // Not an object, and not moved past: null leaves the record as it was.
    if (EKV_TRY(r.Peek()) != Kind::kNull) return base::Fail(r.Mismatch("object"));
    return Discard(r.ConsumeNull());
  }
  if (err) return base::Fail(FromSimdjson(err));
  const DecodeOptions& opts = r.options();
  size_t next = 0;
  return EachMember(r, obj, [&](std::string_view name, Reader& m) -> Status {
    const FieldSlot* slot = table.Find(name, opts.exact_names, next);
    if (slot == nullptr) {
      if (opts.disallow_unknown_fields) return base::Fail(r.UnknownField(name));
      return m.Skip();
    }
    return slot->read(m, static_cast<char*>(record) + slot->offset);
  });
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
  if (end == nullptr) end = state_->end;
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

// simdjson's integer getters check the literal and its range in one pass;
// anything they refuse (null, another kind, fractions, exponents, too many
// digits, bad grammar) takes the slow path, which tells those apart.
Status ReadInt(Reader& r, int64_t min, int64_t max, const char* name, int64_t& out) {
  if (!ReaderAccess::IsDoc(r)) {
    od::value& v = ReaderAccess::Value(r);
    int64_t x = 0;
    if (!v.get_int64().get(x)) {
      if (x < min || x > max) return base::Fail(r.Mismatch(name, Token(v)));
      out = x;
      return base::Ok();
    }
  }
  const Kind k = EKV_TRY(r.Peek());
  if (k == Kind::kNull) return Discard(r.ConsumeNull());
  if (k != Kind::kNumber) return base::Fail(r.Mismatch(name));
  std::string_view lit = EKV_TRY(r.NumberLiteral());
  return ParseInt(r, lit, min, max, name, out);
}

Status ReadUint(Reader& r, uint64_t max, const char* name, uint64_t& out) {
  if (!ReaderAccess::IsDoc(r)) {
    od::value& v = ReaderAccess::Value(r);
    uint64_t x = 0;
    if (!v.get_uint64().get(x)) {
      if (x > max) return base::Fail(r.Mismatch(name, Token(v)));
      out = x;
      return base::Ok();
    }
  }
  const Kind k = EKV_TRY(r.Peek());
  if (k == Kind::kNull) return Discard(r.ConsumeNull());
  if (k != Kind::kNumber) return base::Fail(r.Mismatch(name));
  std::string_view lit = EKV_TRY(r.NumberLiteral());
  return ParseUint(r, lit, max, name, out);
}

namespace {
// Whether an out-of-range literal is too small rather than too large: those
// read as zero, not as a failure.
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
  const char* name = single ? "float" : "double";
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

Status ReadText(Reader& r, std::string& out) {
  std::string_view s;
  if (EKV_TRY(TryString(r, s))) {
    // A fresh record's text has no room yet: building it whole spares
    // assign's general path (aliasing checks, a grow and a copy).
    if (s.size() > out.capacity()) {
      out = std::string(s);
    } else {
      out.assign(s);
    }
    return base::Ok();
  }
  const Kind k = EKV_TRY(r.Peek());
  if (k == Kind::kNull) return Discard(r.ConsumeNull());
  return base::Fail(r.Mismatch("string"));
}

Status ReadBytes(Reader& r, base::Bytes& out) {
  std::string_view text;
  if (EKV_TRY(TryString(r, text))) {
    auto decoded = encoding::Base64Decode(text);
    if (!decoded) return base::Fail(std::move(decoded).error());
    out.swap(*decoded);
    return base::Ok();
  }
  if (EKV_TRY(r.ConsumeNull())) {
    out.clear();
    return base::Ok();
  }
  if (EKV_TRY(r.Peek()) != Kind::kString) return base::Fail(r.Mismatch("Base64 byte string"));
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

// Integer map keys: decimal digits (leading zeros allowed) after an optional
// sign, which unsigned keys may not have.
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
  if (!is_signed && !text.empty() && text[0] == '+') return bad();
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
// ASCII (the Kelvin sign and the long s).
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

void BadField(std::string_view name) {
  std::fprintf(stderr, "json: Fields names \"%.*s\", which is not a member of the record\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

const FieldSlot* RecordTable::Find(std::string_view name, bool exact_only) const {
  for (const auto& s : slots) {
    if (SameName(s.name, name)) return &s;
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
  if (EKV_TRY(r.Peek()) != Kind::kNumber) return base::Fail(r.Mismatch("number"));
  v.text = std::string(EKV_TRY(r.NumberLiteral()));
  return base::Ok();
}

// Texts go straight into the value's body: a parsed tree is mostly texts.
struct ValueAccess {
  static void SetText(Value& v, Kind k, std::string_view s) {
    if (v.kind_ > Kind::kBool) v.Reset();
    new (&v.body_.text) std::string(s);
    v.kind_ = k;
    v.bool_ = false;
  }
};

namespace {
// The children of the lists and objects being read, stacked for the whole
// thread, so that each list is allocated once at its final size.
struct ValueStacks {
  std::vector<Value> items;
  // A name is made a text once, when its object is complete; until then it
  // is a view of the text being read.
  std::vector<std::pair<std::string_view, Value>> members;
};

// Drops what a read stacked above its base, whether it succeeded or not.
template <class T>
struct StackMark {
  std::vector<T>& stack;
  size_t base;
  explicit StackMark(std::vector<T>& s) : stack(s), base(s.size()) {}
  ~StackMark() { stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end()); }
  std::vector<T> Take() {
    return std::vector<T>(
        std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
        std::make_move_iterator(stack.end()));
  }
  std::vector<Value::Member> TakeMembers() {
    std::vector<Value::Member> out;
    out.reserve(stack.size() - base);
    for (size_t i = base; i < stack.size(); ++i) {
      out.emplace_back(std::piecewise_construct, std::forward_as_tuple(stack[i].first),
                       std::forward_as_tuple(std::move(stack[i].second)));
    }
    return out;
  }
};

Status ReadGeneric(Reader& r, Value& v, ValueStacks& st);

// The length of the number literal that tok starts with, when it is valid
// and only white space follows it; else 0 (the same verdict as
// ValidNumberLiteral of the trimmed token).
size_t PlainNumber(std::string_view tok) {
  const size_t n = NumberLiteralLength(tok);
  if (n == 0) return 0;
  for (size_t i = n; i < tok.size(); ++i) {
    if (!IsSpace(tok[i])) return 0;
  }
  return n;
}

// Strings without escapes and valid numbers, most of a document's values, are
// read here without the general path's checks of the kind; kNull (nothing
// read) for every other value, which the general path then reads or refuses.
Kind PlainScalar(od::value& v, std::string_view& text) {
  const std::string_view tok = v.raw_json_token();
  if (tok.empty()) return Kind::kNull;
  if (tok[0] == '"') {
    od::raw_json_string ignored;
    if (!RawString(tok.data(), tok.data() + tok.size(), text) ||
        v.get_raw_json_string().get(ignored)) {
      return Kind::kNull;
    }
    return Kind::kString;
  }
  // Numbers are left unconsumed, as NumberLiteral leaves them.
  if (tok[0] == '-' || (tok[0] >= '0' && tok[0] <= '9')) {
    const size_t n = PlainNumber(tok);
    if (n != 0) {
      text = tok.substr(0, n);
      return Kind::kNumber;
    }
  }
  return Kind::kNull;
}

// Each kind in a function of its own keeps the frame of a nesting level
// small, so that the deepest documents allowed fit the stack.
[[gnu::noinline]] Status ReadScalar(Reader& r, Kind k, Value& v) {
  switch (k) {
    case Kind::kNull:
      EKV_CHECK(r.ConsumeNull());
      v = Value::Null();
      return base::Ok();
    case Kind::kBool:
      v = Value::Bool(EKV_TRY(r.Bool()));
      return base::Ok();
    case Kind::kNumber:
      ValueAccess::SetText(v, k, EKV_TRY(r.NumberLiteral()));
      return base::Ok();
    case Kind::kString:
      ValueAccess::SetText(v, k, EKV_TRY(r.String()));
      return base::Ok();
    case Kind::kArray:
    case Kind::kObject:
      break;
  }
  return base::Ok();
}

// On failure the value holds what was read, as when it grows in place.
[[gnu::noinline]] Status ReadList(Reader& r, Value& v, ValueStacks& st) {
  StackMark mark(st.items);
  auto status = EachElement(r, [&](Reader& e) -> Status {
    std::string_view text;
    if (const Kind plain = PlainScalar(ReaderAccess::Value(e), text); plain != Kind::kNull) {
      ValueAccess::SetText(st.items.emplace_back(), plain, text);
      return base::Ok();
    }
    const auto peek = e.Peek();
    if (!peek) st.items.emplace_back();
    const Kind k = EKV_TRY(peek);
    if (k != Kind::kArray && k != Kind::kObject) {
      // Scalars stack nothing, so they are read in place.
      return ReadScalar(e, k, st.items.emplace_back());
    }
    Value item;
    auto read = ReadGeneric(e, item, st);
    st.items.push_back(std::move(item));
    return read;
  });
  v = Value::Array(mark.Take());
  return status;
}

[[gnu::noinline]] Status ReadMembers(Reader& r, Value& v, ValueStacks& st) {
  StackMark mark(st.members);
  od::object obj;
  const auto err = ReaderAccess::IsDoc(r) ? ReaderAccess::Doc(r).get_object().get(obj)
                                          : ReaderAccess::Value(r).get_object().get(obj);
  if (err) {
    v = Value::Object();
    return base::Fail(FromSimdjson(err));
  }
  // The member's value is made in its slot, not moved there.
  auto fresh = [&](std::string_view name) -> Value& {
    return st.members
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>())
        .second;
  };
  auto status = EachMember(r, obj, [&](std::string_view name, Reader& e) -> Status {
    std::string_view text;
    if (const Kind plain = PlainScalar(ReaderAccess::Value(e), text); plain != Kind::kNull) {
      ValueAccess::SetText(fresh(name), plain, text);
      return base::Ok();
    }
    const auto peek = e.Peek();
    if (!peek) fresh(name);
    const Kind k = EKV_TRY(peek);
    if (k != Kind::kArray && k != Kind::kObject) {
      return ReadScalar(e, k, fresh(name));
    }
    Value item;
    auto read = ReadGeneric(e, item, st);
    st.members.emplace_back(name, std::move(item));
    return read;
  });
  v = Value::Object(mark.TakeMembers());
  return status;
}

Status ReadGeneric(Reader& r, Value& v, ValueStacks& st) {
  const Kind k = EKV_TRY(r.Peek());
  if (k == Kind::kArray) return ReadList(r, v, st);
  if (k == Kind::kObject) return ReadMembers(r, v, st);
  return ReadScalar(r, k, v);
}
}  // namespace

Status Codec<Value>::Read(Reader& r, Value& v) {
  thread_local ValueStacks stacks;
  const bool outermost = stacks.items.empty() && stacks.members.empty();
  auto st = ReadGeneric(r, v, stacks);
  // A huge document's stacks are not kept for the next one.
  constexpr size_t kKeep = 4096;
  if (outermost && stacks.items.capacity() + stacks.members.capacity() > kKeep) stacks = {};
  return st;
}

}  // namespace ekv::json
