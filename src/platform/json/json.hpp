// The system's one JSON reader and writer.
//
// The writer's output is fixed byte for byte, because signatures cover it:
// compact, members in declared order, map members sorted by key, integers
// exact over the whole 64-bit range, byte strings as padded standard Base64,
// and texts escaped HTML-safe: `"` `\` \n \r \t \b \f with a backslash, other
// controls as \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028 \u2029, every byte that does not start valid UTF-8 as \ufffd.
//
// Absent and empty: a plain list, map or byte string that is empty is written
// null. Declared std::optional<...>, it keeps the two apart: absent is null,
// present but empty is [], {} or "". Reading null makes such a member absent
// and reading [], {} or "" makes it present and empty, at any depth, so that
// reading signed bytes and writing them again gives them back. A record whose
// bytes are signed declares every list, map and byte string member that may
// travel empty as std::optional (see JsonNilEmpty in json_test.cpp).
//
// The reader maps one JSON value onto a record: exact member names first, then
// names equal under case folding; a repeated member is read over the value
// before it (records member by member, lists element by element, maps key by
// key with each key's last value whole); null leaves scalars and records
// unchanged and clears lists, maps and optionals; integers must be plain
// integers within their type's range; texts must be valid UTF-8; anything
// after the value but white space fails with ErrTrailingData (after the value
// itself has been decoded).
//
// Refused on purpose, although a lenient reader could take them: invalid
// UTF-8 and unpaired surrogate escapes (rather than reading them as U+FFFD),
// and byte strings that are not canonical padded Base64 (line breaks, stray
// low bits). The writer never writes any of these, so no record it signs is
// refused.
//
// A record declares its members once:
//
//   struct Shard {
//     std::string hash;
//     int64_t size = 0;
//     std::optional<std::vector<std::string>> addresses;  // null and [] apart
//     base::Bytes signature;                              // Base64, null when empty
//     template <class V> void Fields(V& v) {
//       v("hash", hash);
//       v("size", size);
//       v("addresses", addresses);
//       v("signature", signature, json::kOmitEmpty);
//     }
//   };
//
//   std::string text = EKV_TRY(json::Encode(shard));
//   Shard back = EKV_TRY(json::Decode<Shard>(text, json::kStrict));
//
// Supported members: bool, every integer type, float and double, enums (as
// their integer), std::string, base::Bytes (Base64), std::vector, std::map
// with text or integer keys, std::optional, records, Raw, Number and Value.
// std::array has no codec on purpose: a fixed-size array travels as a list of
// numbers, never as Base64, which is wrong for keys and hashes; byte strings
// are base::Bytes.
//
// Fields must only name members (the encoder calls it on a const record
// through a const_cast and never writes). Records must be default
// constructible. Other types take part by specialising json::Codec<T>:
//
//   template <> struct json::Codec<Amount> {  // travels as "1.00000000"
//     static void Write(Writer& w, const Amount& a) { w.String(FormatAmount(a)); }
//     static Status Read(Reader& r, Amount& a) {
//       if (EKV_TRY(r.Peek()) != Kind::kString) return base::Fail(r.Mismatch("amount"));
//       a = EKV_TRY(ParseAmount(EKV_TRY(r.String())));
//       return base::Ok();
//     }
//     static bool IsEmpty(const Amount& a) { return a == 0; }  // for kOmitEmpty
//   };
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::json {

using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrSyntax{"json: invalid syntax"};
inline const base::Sentinel ErrTrailingData{"json: trailing data after top-level value"};
inline const base::Sentinel ErrUnknownField{"json: unknown field"};
inline const base::Sentinel ErrType{"json: cannot unmarshal"};
inline const base::Sentinel ErrDepth{"json: exceeded max depth"};
inline const base::Sentinel ErrUnsupportedValue{"json: unsupported value"};
inline const base::Sentinel ErrNotCanonical{"json: text is not the canonical encoding"};

// Per-member options, or-ed together.
enum Flags : uint32_t {
  kNoFlags = 0,
  // Left out when false, zero, an empty text, an empty list, map or byte
  // string (absent or present), an absent optional of any other type, an
  // empty Raw or a null Value.
  kOmitEmpty = 1u << 0,
};

struct DecodeOptions {
  // Refuse members that the record does not declare, at every level.
  bool disallow_unknown_fields = false;
  // Match member names exactly only (no case-folded fallback).
  bool exact_names = false;
  // Nesting limit of the whole document.
  uint32_t max_depth = 1000;
};
inline constexpr DecodeOptions kStrict{.disallow_unknown_fields = true};

// A non-owning callable reference, for the reader's callbacks.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------- values ---

// Raw JSON passed through unchanged on reading (the value's exact text) and
// compacted with HTML-safe escaping on writing. Empty means absent (null).
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A JSON number kept as its text, for integers beyond 64 bits.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
const char* KindName(Kind k);

// A generic document: object members keep their order and any repeats, and
// numbers keep their text, so nothing of the input is lost.
class Value {
 public:
  using Member = std::pair<std::string, Value>;

  Value() noexcept {}
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    // Texts, most of a tree, are freed here without a call per value.
    if (HasText()) {
      body_.text.~basic_string();
    } else if (kind_ > Kind::kBool) {
      Reset();
    }
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value NumberText(std::string text);  // caller guarantees JSON number grammar
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return bool_; }
  // The text of a string, or the literal of a number.
  const std::string& text() const { return HasText() ? body_.text : EmptyText(); }
  // The items of an array and the members of an object; empty for any other
  // kind (what is added there is not kept).
  const std::vector<Value>& items() const {
    return kind_ == Kind::kArray ? body_.items : EmptyItems();
  }
  std::vector<Value>& items() { return kind_ == Kind::kArray ? body_.items : SpareItems(); }
  const std::vector<Member>& members() const {
    return kind_ == Kind::kObject ? body_.members : EmptyMembers();
  }
  std::vector<Member>& members() { return kind_ == Kind::kObject ? body_.members : SpareMembers(); }

  // The last member with exactly this name (the one a decoder keeps), or null.
  const Value* Find(std::string_view name) const;
  Result<int64_t> AsInt() const;
  Result<uint64_t> AsUint() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct ValueAccess;
  // One body for the kind's payload keeps a parsed tree small: trees of
  // large documents are mostly the allocator's and the cache's work.
  union Body {
    Body() noexcept {}
    ~Body() {}
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;
  };
  bool HasText() const { return kind_ == Kind::kNumber || kind_ == Kind::kString; }
  void Reset() noexcept;
  inline void Take(Value&& o) noexcept;
  static const std::string& EmptyText();
  static const std::vector<Value>& EmptyItems();
  static const std::vector<Member>& EmptyMembers();
  static std::vector<Value>& SpareItems();
  static std::vector<Member>& SpareMembers();

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  Body body_;
};

// Only into a null value; inline, since a parsed tree is moved into place.
inline void Value::Take(Value&& o) noexcept {
  switch (o.kind_) {
    case Kind::kNumber:
    case Kind::kString:
      new (&body_.text) std::string(std::move(o.body_.text));
      o.body_.text.~basic_string();
      break;
    case Kind::kArray:
      new (&body_.items) std::vector<Value>(std::move(o.body_.items));
      o.body_.items.~vector();
      break;
    case Kind::kObject:
      new (&body_.members) std::vector<Member>(std::move(o.body_.members));
      o.body_.members.~vector();
      break;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
  kind_ = o.kind_;
  bool_ = o.bool_;
  o.kind_ = Kind::kNull;
  o.bool_ = false;
}
inline Value::Value(Value&& o) noexcept { Take(std::move(o)); }
inline Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value moved(std::move(o));  // o may live inside this value
    if (kind_ > Kind::kBool) Reset();
    Take(std::move(moved));
  }
  return *this;
}

// ---------------------------------------------------------------- writer ---

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Hands out to sink whenever it holds at least chunk bytes, at the start of
  // a value or a key; the caller hands over what is left at the end.
  Writer(std::string& out, FunctionRef<void(std::string_view)> sink, size_t chunk)
      : out_(out), sink_(sink), chunk_(chunk) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities fail with ErrUnsupportedValue
  void Float(float v);
  void String(std::string_view s);
  void Bytes(ByteView b);  // padded standard Base64 in quotes
  // Already-encoded JSON: validated, compacted and escaped HTML-safe.
  void RawValue(std::string_view json);
  // A number literal: validated against the JSON grammar.
  void NumberText(std::string_view literal);
  // One value the caller has already encoded exactly as this writer would,
  // given in pieces; appended unchecked.
  void Encoded(std::initializer_list<std::string_view> pieces);

  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

  // The first failure sticks; the encoding result reports it.
  void Fail(base::Error e);
  const std::optional<base::Error>& failure() const { return failure_; }
  std::string& out() { return out_; }

 private:
  void Separate() {
    if (sink_ && out_.size() >= chunk_) Drain();
    if (need_comma_) out_.push_back(',');
  }
  void Drain();

  std::string& out_;
  std::optional<FunctionRef<void(std::string_view)>> sink_;
  size_t chunk_ = 0;
  bool need_comma_ = false;
  std::optional<base::Error> failure_;
};

// True when s is exactly one JSON number literal.
bool ValidNumberLiteral(std::string_view s);
// The length of the number literal s starts with; 0 when it starts with none.
size_t NumberLiteralLength(std::string_view s);
// Appends s in quotes, escaped as the writer escapes texts.
void AppendQuoted(std::string& out, std::string_view s);
// True when the writer writes s as it is between its quotes.
bool Verbatim(std::string_view s);
// One JSON value with the white space outside its strings removed and
// nothing else changed; invalid input or trailing data fails.
Result<std::string> Compact(std::string_view json);
// The indented form of compact JSON: no prefix, two spaces per level, `": "`
// after names, empty containers kept as {} and [].
std::string Indent(std::string_view compact);

// ---------------------------------------------------------------- reader ---

class Reader {
 public:
  // The kind of the value at the cursor (without consuming it).
  Result<Kind> Peek();
  // Consumes the value if it is null and says so; otherwise leaves it.
  Result<bool> ConsumeNull();
  Result<bool> Bool();
  // The number's literal, checked against the JSON grammar.
  Result<std::string_view> NumberLiteral();
  // The unescaped text; valid until the whole decode finishes.
  Result<std::string_view> String();
  Status Array(FunctionRef<Status(Reader&)> element);
  Status Object(FunctionRef<Status(std::string_view name, Reader&)> member);
  // Reads and checks the value completely, then drops it.
  Status Skip();
  // The value's exact text, checked completely.
  Result<std::string_view> RawText();

  const DecodeOptions& options() const;
  // "json: cannot unmarshal <what> into <where> of type <type>" for the value
  // at the cursor (`what` is its kind, or "number <literal>" when given).
  base::Error Mismatch(std::string_view type_name, std::string_view literal = {});
  base::Error UnknownField(std::string_view name);

  struct State;

 private:
  friend struct ReaderAccess;
  Reader(State* s, void* v, bool doc) : state_(s), value_(v), is_doc_(doc) {}
  State* state_;
  void* value_;
  bool is_doc_;
};

// Decodes one JSON value from text with fn. Trailing data is checked after
// fn returns successfully. When the text fails past a complete first value,
// fn runs a second time on that value alone, to tell its own failure from
// trailing data.
Status DecodeWith(std::string_view text, const DecodeOptions& options,
                  FunctionRef<Status(Reader&)> fn);

// ---------------------------------------------------------------- codecs ---

template <class T, class Enable = void>
struct Codec;  // static void Write(Writer&, const T&); static Status Read(Reader&, T&);
               // optionally static bool IsEmpty(const T&) for kOmitEmpty.

namespace detail {

template <class T>
Status Discard(Result<T> r) {
  if (!r) return base::Fail(std::move(r).error());
  return base::Ok();
}

struct FieldProbe {
  template <class F>
  void operator()(std::string_view, F&, uint32_t = 0) {}
};

template <class T>
concept HasFields = requires(T& t, FieldProbe& p) {
  t.Fields(p);
};

template <class T>
concept HasIsEmpty = requires(const T& t) {
  { Codec<T>::IsEmpty(t) } -> std::convertible_to<bool>;
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasIsEmpty<T>) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;  // records are never left out
  }
}

struct FieldWriter {
  Writer& w;
  template <class F>
  void operator()(std::string_view name, const F& f, uint32_t flags = 0) {
    if ((flags & kOmitEmpty) && IsEmpty(f)) return;
    w.Key(name);
    Codec<F>::Write(w, f);
  }
};

// The decoding table of one record type, built once from its Fields.
struct FieldSlot {
  std::string name;
  std::string folded;
  size_t offset;
  Status (*read)(Reader&, void*);
};
// Member names are short: two overlapping words of each, loaded without
// leaving the names, beat a call to memcmp and a loop over the letters.
inline bool SameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p, auto w) {
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(a.data() + i, uint64_t{}) != word(b.data() + i, uint64_t{})) return false;
    }
    return word(a.data() + n - 8, uint64_t{}) == word(b.data() + n - 8, uint64_t{});
  }
  if (n >= 4) {
    return word(a.data(), uint32_t{}) == word(b.data(), uint32_t{}) &&
           word(a.data() + n - 4, uint32_t{}) == word(b.data() + n - 4, uint32_t{});
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
struct RecordTable {
  std::vector<FieldSlot> slots;
  const FieldSlot* Find(std::string_view name, bool exact_only) const;
  // The same, trying slot `next` first: members mostly come in declared order.
  const FieldSlot* Find(std::string_view name, bool exact_only, size_t& next) const {
    if (next < slots.size() && SameName(slots[next].name, name)) return &slots[next++];
    const FieldSlot* s = Find(name, exact_only);
    if (s != nullptr) next = static_cast<size_t>(s - slots.data()) + 1;
    return s;
  }
};
std::string FoldName(std::string_view name);
// Reads the object at r member by member into record through the table; null
// leaves the record as it was.
Status ReadRecord(Reader& r, const RecordTable& table, void* record);
[[noreturn]] void BadField(std::string_view name);

template <class F>
Status ReadSlot(Reader& r, void* p) {
  return Codec<F>::Read(r, *static_cast<F*>(p));
}

template <class T>
struct TableBuilder {
  const T* base;
  RecordTable* table;
  template <class F>
  void operator()(std::string_view name, F& f, uint32_t = 0) {
    const auto* p = reinterpret_cast<const char*>(&f);
    const auto* b = reinterpret_cast<const char*>(base);
    // Decoding writes through these offsets: anything but a member is a bug.
    if (p < b || p + sizeof(F) > b + sizeof(T)) BadField(name);
    table->slots.push_back(
        FieldSlot{std::string(name), FoldName(name), static_cast<size_t>(p - b), &ReadSlot<F>});
  }
};

template <class T>
const RecordTable& TableFor() {
  static const RecordTable table = [] {
    RecordTable t;
    T probe{};
    TableBuilder<T> b{&probe, &t};
    probe.Fields(b);
    return t;
  }();
  return table;
}

Status ParseInt(Reader& r, std::string_view lit, int64_t min, int64_t max, const char* name,
                int64_t& out);
Status ParseUint(Reader& r, std::string_view lit, uint64_t max, const char* name, uint64_t& out);
// A plain integer within range into out; null leaves out as it was.
Status ReadInt(Reader& r, int64_t min, int64_t max, const char* name, int64_t& out);
Status ReadUint(Reader& r, uint64_t max, const char* name, uint64_t& out);
Status ReadDouble(Reader& r, double& out, bool single);
Status ReadBytes(Reader& r, base::Bytes& out);
// A text into out; null leaves out as it was.
Status ReadText(Reader& r, std::string& out);
std::string KeyText(int64_t v);
std::string KeyText(uint64_t v);
Status ParseKey(Reader& r, std::string_view text, bool is_signed, int64_t min, uint64_t max,
                const char* name, uint64_t& bits);

template <class I>
constexpr const char* IntName() {
  if constexpr (std::is_same_v<I, int8_t>) return "int8_t";
  if constexpr (std::is_same_v<I, int16_t>) return "int16_t";
  if constexpr (std::is_same_v<I, int32_t>) return "int32_t";
  if constexpr (std::is_same_v<I, int64_t> || std::is_same_v<I, long long> ||
                std::is_same_v<I, long>)
    return "int64_t";
  if constexpr (std::is_same_v<I, uint8_t>) return "uint8_t";
  if constexpr (std::is_same_v<I, uint16_t>) return "uint16_t";
  if constexpr (std::is_same_v<I, uint32_t>) return "uint32_t";
  return "uint64_t";
}

template <class I>
concept Integer = std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                  !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                  !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>;

}  // namespace detail

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static Status Read(Reader& r, bool& v) {
    auto k = EKV_TRY(r.Peek());
    if (k == Kind::kNull) return detail::Discard(r.ConsumeNull());
    if (k != Kind::kBool) return base::Fail(r.Mismatch("bool"));
    v = EKV_TRY(r.Bool());
    return base::Ok();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class I>
struct Codec<I, std::enable_if_t<detail::Integer<I>>> {
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static Status Read(Reader& r, I& v) {
    if constexpr (std::is_same_v<I, int64_t>) {
      return detail::ReadInt(r, INT64_MIN, INT64_MAX, "int64_t", v);
    } else if constexpr (std::is_same_v<I, uint64_t>) {
      return detail::ReadUint(r, UINT64_MAX, "uint64_t", v);
    } else if constexpr (std::is_signed_v<I>) {
      int64_t x = v;
      EKV_CHECK(detail::ReadInt(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                detail::IntName<I>(), x));
      v = static_cast<I>(x);
    } else {
      uint64_t x = v;
      EKV_CHECK(detail::ReadUint(r, std::numeric_limits<I>::max(), detail::IntName<I>(), x));
      v = static_cast<I>(x);
    }
    return base::Ok();
  }
  static bool IsEmpty(I v) { return v == 0; }
};

// Enumerations travel as their underlying integer.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  using U = std::underlying_type_t<E>;
  static void Write(Writer& w, E v) { Codec<U>::Write(w, static_cast<U>(v)); }
  static Status Read(Reader& r, E& v) {
    U u = static_cast<U>(v);
    EKV_CHECK(Codec<U>::Read(r, u));
    v = static_cast<E>(u);
    return base::Ok();
  }
  static bool IsEmpty(E v) { return static_cast<U>(v) == 0; }
};

template <class D>
struct Codec<D, std::enable_if_t<std::is_floating_point_v<D>>> {
  static void Write(Writer& w, D v) {
    if constexpr (std::is_same_v<D, float>) {
      w.Float(v);
    } else {
      w.Double(static_cast<double>(v));
    }
  }
  static Status Read(Reader& r, D& v) {
    double d = 0;
    auto k = EKV_TRY(r.Peek());
    if (k == Kind::kNull) return detail::Discard(r.ConsumeNull());
    EKV_CHECK(detail::ReadDouble(r, d, std::is_same_v<D, float>));
    v = static_cast<D>(d);
    return base::Ok();
  }
  static bool IsEmpty(D v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static Status Read(Reader& r, std::string& v) { return detail::ReadText(r, v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

// Byte strings: Base64 text; empty is written null (std::optional<Bytes>
// writes a present empty one as "").
template <>
struct Codec<base::Bytes> {
  static void Write(Writer& w, const base::Bytes& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Bytes(v);
    }
  }
  static Status Read(Reader& r, base::Bytes& v) { return detail::ReadBytes(r, v); }
  static bool IsEmpty(const base::Bytes& v) { return v.empty(); }
};

// Lists: an empty list is written null; null and [] both read as empty.
template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static void Write(Writer& w, const std::vector<T, A>& v) {
    if (v.empty()) return w.Null();
    WriteItems(w, v);
  }
  static void WriteItems(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& x : v) Codec<T>::Write(w, x);
    w.EndArray();
  }
  // Elements are read into those the list already holds, so that a repeated
  // member merges element by element.
  static Status Read(Reader& r, std::vector<T, A>& v) {
    const Kind k = EKV_TRY(r.Peek());
    if (k == Kind::kNull) {
      v.clear();
      return detail::Discard(r.ConsumeNull());
    }
    if (k != Kind::kArray) {
      v.clear();
      return base::Fail(r.Mismatch("array"));
    }
    size_t n = 0;
    auto st = r.Array([&](Reader& e) -> Status {
      if (n == v.size()) v.emplace_back();
      return Codec<T>::Read(e, v[n++]);
    });
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    return st;
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
};

// Optional values: absent is null. std::optional<std::vector<T>> writes an
// empty list as [] and std::optional<Bytes> an empty byte string as "".
template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (!v) return w.Null();
    if constexpr (std::is_same_v<T, base::Bytes>) {
      w.Bytes(*v);
    } else if constexpr (requires { Codec<T>::WriteItems(w, *v); }) {
      Codec<T>::WriteItems(w, *v);
    } else {
      Codec<T>::Write(w, *v);
    }
  }
  static Status Read(Reader& r, std::optional<T>& v) {
    if (EKV_TRY(r.Peek()) == Kind::kNull) {
      v.reset();
      return detail::Discard(r.ConsumeNull());
    }
    if (!v) v.emplace();
    return Codec<T>::Read(r, *v);
  }
  // An absent value is empty; so is a present but empty list, map or byte
  // string (kOmitEmpty leaves those out whether absent or not). A present
  // value of any other type is never empty.
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (std::is_same_v<T, base::Bytes> || requires { Codec<T>::WriteItems; }) {
      return v->empty();
    } else {
      return false;
    }
  }
};

// Maps with text or integer keys: members sorted by the key's text; an empty
// map is written null. Reading merges keys into the existing map.
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  using M = std::map<K, V, C, A>;
  static void Write(Writer& w, const M& m) {
    if (m.empty()) return w.Null();
    WriteItems(w, m);
  }
  static void WriteItems(Writer& w, const M& m) {
    w.BeginObject();
    if constexpr (std::is_same_v<K, std::string> && std::is_same_v<C, std::less<std::string>>) {
      for (const auto& [k, v] : m) {
        w.Key(k);
        Codec<V>::Write(w, v);
      }
    } else {
      static_assert(detail::Integer<K>, "map keys are text or integers");
      std::vector<std::pair<std::string, const V*>> sorted;
      sorted.reserve(m.size());
      for (const auto& [k, v] : m) {
        if constexpr (std::is_signed_v<K>) {
          sorted.emplace_back(detail::KeyText(static_cast<int64_t>(k)), &v);
        } else {
          sorted.emplace_back(detail::KeyText(static_cast<uint64_t>(k)), &v);
        }
      }
      std::sort(sorted.begin(), sorted.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, v] : sorted) {
        w.Key(k);
        Codec<V>::Write(w, *v);
      }
    }
    w.EndObject();
  }
  static Status Read(Reader& r, M& m) {
    const Kind k = EKV_TRY(r.Peek());
    if (k == Kind::kNull) {
      m.clear();
      return detail::Discard(r.ConsumeNull());
    }
    if (k != Kind::kObject) return base::Fail(r.Mismatch("object"));
    return r.Object([&](std::string_view name, Reader& e) -> Status {
      // Every occurrence of a key is read into a fresh value that replaces
      // the one held (maps replace per key; records merge).
      V fresh{};
      if constexpr (std::is_same_v<K, std::string>) {
        EKV_CHECK(Codec<V>::Read(e, fresh));
        m.insert_or_assign(std::string(name), std::move(fresh));
      } else {
        uint64_t bits = 0;
        EKV_CHECK(detail::ParseKey(
            e, name, std::is_signed_v<K>, static_cast<int64_t>(std::numeric_limits<K>::min()),
            static_cast<uint64_t>(std::numeric_limits<K>::max()), detail::IntName<K>(), bits));
        EKV_CHECK(Codec<V>::Read(e, fresh));
        m.insert_or_assign(static_cast<K>(bits), std::move(fresh));
      }
      return base::Ok();
    });
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

template <>
struct Codec<Raw> {
  static void Write(Writer& w, const Raw& v) {
    if (v.text.empty()) return w.Null();
    w.RawValue(v.text);
  }
  static Status Read(Reader& r, Raw& v) {
    v.text = std::string(EKV_TRY(r.RawText()));
    return base::Ok();
  }
  static bool IsEmpty(const Raw& v) { return v.text.empty(); }
};

template <>
struct Codec<Number> {
  static void Write(Writer& w, const Number& v) { w.NumberText(v.text.empty() ? "0" : v.text); }
  static Status Read(Reader& r, Number& v);
  static bool IsEmpty(const Number& v) { return v.text.empty(); }
};

template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v);
  static Status Read(Reader& r, Value& v);
  // Only null: an empty list or a zero held in a Value is kept.
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::HasFields<T>>> {
  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    detail::FieldWriter fw{w};
    const_cast<T&>(v).Fields(fw);
    w.EndObject();
  }
  static Status Read(Reader& r, T& v) { return detail::ReadRecord(r, detail::TableFor<T>(), &v); }
};

// ------------------------------------------------------------ entry points ---

// Appends the compact encoding of v to out.
template <class T>
Status EncodeTo(std::string& out, const T& v) {
  const size_t start = out.size();
  out.reserve(start + 256);  // most records fit; spares the first regrowths
  Writer w(out);
  Codec<T>::Write(w, v);
  if (w.failure()) {
    out.resize(start);
    return base::Fail(*w.failure());
  }
  return base::Ok();
}

// The compact encoding handed to sink in pieces of about chunk bytes, so that
// a large document is never held whole. On failure the pieces already handed
// over are a prefix of nothing and must be dropped.
template <class T>
Status EncodeChunks(const T& v, FunctionRef<void(std::string_view)> sink, size_t chunk = 16 << 10) {
  std::string buf;
  buf.reserve(chunk + 256);
  Writer w(buf, sink, chunk);
  Codec<T>::Write(w, v);
  if (w.failure()) return base::Fail(*w.failure());
  if (!buf.empty()) sink(buf);
  return base::Ok();
}

// The compact encoding.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  EKV_CHECK(EncodeTo(out, v));
  return out;
}

// The two-space indented encoding (no prefix, no final newline).
template <class T>
Result<std::string> EncodeIndent(const T& v) {
  std::string compact = EKV_TRY(Encode(v));
  return Indent(compact);
}

// Decodes text into out, merging into what out holds.
template <class T>
Status DecodeInto(std::string_view text, T& out, const DecodeOptions& options = {}) {
  return DecodeWith(text, options, [&](Reader& r) { return Codec<T>::Read(r, out); });
}

template <class T>
Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  T out{};
  EKV_CHECK(DecodeInto(text, out, options));
  return out;
}

// For documents that travel as text of their own: decodes strictly
// (undeclared members and trailing data refused) and then requires that
// encoding the result gives back exactly the text, which refuses white space,
// another member order or letter case, repeated members, escapes or Base64
// that the writer would not produce, and empty lists the writer would omit.
template <class T>
Result<T> DecodeCanonical(std::string_view text) {
  T out = EKV_TRY(Decode<T>(text, kStrict));
  std::string again = EKV_TRY(Encode(out));
  if (again != text) return base::Fail(ErrNotCanonical);
  return out;
}

// Parses any document into a generic Value.
inline Result<Value> Parse(std::string_view text, uint32_t max_depth = 1000) {
  DecodeOptions o;
  o.max_depth = max_depth;
  return Decode<Value>(text, o);
}

// The same for documents held as bytes (files, frames).
template <class T>
Status DecodeInto(ByteView data, T& out, const DecodeOptions& options = {}) {
  return DecodeInto(base::AsText(data), out, options);
}
template <class T>
Result<T> Decode(ByteView data, const DecodeOptions& options = {}) {
  return Decode<T>(base::AsText(data), options);
}
template <class T>
Result<T> DecodeCanonical(ByteView data) {
  return DecodeCanonical<T>(base::AsText(data));
}
inline Result<Value> Parse(ByteView data, uint32_t max_depth = 1000) {
  return Parse(base::AsText(data), max_depth);
}

}  // namespace ekv::json
