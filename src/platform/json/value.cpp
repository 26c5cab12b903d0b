/*
 * Implements a JSON value as a tagged union: kind_ tells which member of body_ is alive, a string
 * for numbers and strings, a vector for arrays and objects, nothing for null and bool. Factories
 * that need a member construct it before they set kind_, and Reset destroys it by that tag.
 * Numbers stay as text, which AsInt and AsUint parse on demand through Magnitude.
 * Codec<Value>::Write walks the tree and passes each node to a Writer, so stored digits go out
 * unchanged.
 */
#include <charconv>
#include <new>

#include "platform/json/json.hpp"

namespace ekv::json {

// kind_ must match the live member, or the wrong destructor runs. Destroying a vector also
// destroys the values nested in it.
void Value::Reset() noexcept {
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString:
      body_.text.~basic_string();
      break;
    case Kind::kArray:
      body_.items.~vector();
      break;
    case Kind::kObject:
      body_.members.~vector();
      break;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
  kind_ = Kind::kNull;
  // operator== compares bool_ for every kind, so a stale true would make two nulls unequal.
  bool_ = false;
}

Value::Value(const Value& o) {
  switch (o.kind_) {
    case Kind::kNumber:
    case Kind::kString:
      // No string lives in body_ yet, so it has to be constructed in place; assignment would write
      // to an object that does not exist.
      new (&body_.text) std::string(o.body_.text);
      break;
    case Kind::kArray:
      new (&body_.items) std::vector<Value>(o.body_.items);
      break;
    case Kind::kObject:
      new (&body_.members) std::vector<Member>(o.body_.members);
      break;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
  kind_ = o.kind_;
  bool_ = o.bool_;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // Copying before Reset also means that a copy that throws leaves this value as it was.
    Value copy(o);  // o may live inside this value
    Reset();
    Take(std::move(copy));
  }
  return *this;
}

// Numbers compare by their text, so 1 and 1.0 differ. Object members compare in order, so the same
// members in another order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_ || a.bool_ != b.bool_) return false;
  switch (a.kind_) {
    case Kind::kNumber:
    case Kind::kString:
      return a.body_.text == b.body_.text;
    case Kind::kArray:
      return a.body_.items == b.body_.items;
    case Kind::kObject:
      return a.body_.members == b.body_.members;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
  return true;
}

const std::string& Value::EmptyText() {
  static const std::string empty;
  return empty;
}
const std::vector<Value>& Value::EmptyItems() {
  static const std::vector<Value> empty;
  return empty;
}
const std::vector<Value::Member>& Value::EmptyMembers() {
  static const std::vector<Member> empty;
  return empty;
}
// One scratch vector per thread. Each call empties it but keeps its capacity, so contents reached
// through an earlier reference are gone.
std::vector<Value>& Value::SpareItems() {
  thread_local std::vector<Value> spare;
  spare.clear();
  return spare;
}
std::vector<Value::Member>& Value::SpareMembers() {
  thread_local std::vector<Member> spare;
  spare.clear();
  return spare;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The text is not checked here; Writer::NumberText rejects a bad literal when the value is
// written.
Value Value::NumberText(std::string text) {
  Value v;
  new (&v.body_.text) std::string(std::move(text));
  v.kind_ = Kind::kNumber;
  return v;
}

Value Value::Int(int64_t i) {
  // The longest int64_t, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
  // so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return NumberText(std::string(buf, r.ptr));
}

Value Value::Uint(uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  return NumberText(std::string(buf, r.ptr));
}

Value Value::String(std::string s) {
  Value v;
  new (&v.body_.text) std::string(std::move(s));
  v.kind_ = Kind::kString;
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  new (&v.body_.items) std::vector<Value>(std::move(items));
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  new (&v.body_.members) std::vector<Member>(std::move(members));
  v.kind_ = Kind::kObject;
  return v;
}

// Searches from the back, so the last of several members with the same name wins. The pointer
// refers into this value's own vector.
const Value* Value::Find(std::string_view name) const {
  const auto& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

namespace {
// Parses the digits after an optional minus as unsigned, so that one routine covers both the
// int64_t and uint64_t ranges; the callers apply the sign.
Result<uint64_t> Magnitude(const std::string& text, bool& negative) {
  negative = !text.empty() && text[0] == '-';
  const char* b = text.data() + (negative ? 1 : 0);
  const char* e = text.data() + text.size();
  uint64_t v = 0;
  auto r = std::from_chars(b, e, v);
  // Rejects a lone minus, overflow, and text with anything left over: 1.0 and 1e3 fail although
  // they are whole numbers.
  if (b == e || r.ec != std::errc() || r.ptr != e) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("json: number %s is not a 64-bit integer", text.c_str()), ErrType()));
  }
  return v;
}
}  // namespace

Result<int64_t> Value::AsInt() const {
  if (kind_ != Kind::kNumber) return base::Fail(ErrType.With("not a number"));
  bool negative = false;
  const uint64_t mag = EKV_TRY(Magnitude(text(), negative));
  if (!negative && mag <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(mag);
  if (negative && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
    // The magnitude of INT64_MIN, 2^63, does not fit int64_t. Subtracting 1 first keeps each step
    // in range: -(2^63 - 1) - 1.
    return mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1;
  }
  return base::Fail(base::Error::Wrapped(
      base::Sprintf("json: number %s is out of range for int64_t", text().c_str()), ErrType()));
}

Result<uint64_t> Value::AsUint() const {
  if (kind_ != Kind::kNumber) return base::Fail(ErrType.With("not a number"));
  bool negative = false;
  const uint64_t mag = EKV_TRY(Magnitude(text(), negative));
  // Any minus sign is refused here, even in -0, which AsInt reads as 0.
  if (negative) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("json: number %s is out of range for uint64_t", text().c_str()), ErrType()));
  }
  return mag;
}

// Recurses once per nesting level. Members go out in stored order, duplicates included.
void Codec<Value>::Write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return w.Null();
    case Kind::kBool:
      return w.Bool(v.AsBool());
    case Kind::kNumber:
      return w.NumberText(v.text());
    case Kind::kString:
      return w.String(v.text());
    case Kind::kArray:
      w.BeginArray();
      for (const auto& x : v.items()) Write(w, x);
      return w.EndArray();
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, x] : v.members()) {
        w.Key(k);
        Write(w, x);
      }
      return w.EndObject();
  }
}

}  // namespace ekv::json
