#include <charconv>

#include "platform/json/json.hpp"

namespace ekv::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::NumberText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::Int(int64_t i) {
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
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

namespace {
Result<uint64_t> Magnitude(const std::string& text, bool& negative) {
  negative = !text.empty() && text[0] == '-';
  const char* b = text.data() + (negative ? 1 : 0);
  const char* e = text.data() + text.size();
  uint64_t v = 0;
  auto r = std::from_chars(b, e, v);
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
  const uint64_t mag = EKV_TRY(Magnitude(text_, negative));
  if (!negative && mag <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(mag);
  if (negative && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
    return mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1;
  }
  return base::Fail(base::Error::Wrapped(
      base::Sprintf("json: number %s is out of range for int64_t", text_.c_str()), ErrType()));
}

Result<uint64_t> Value::AsUint() const {
  if (kind_ != Kind::kNumber) return base::Fail(ErrType.With("not a number"));
  bool negative = false;
  const uint64_t mag = EKV_TRY(Magnitude(text_, negative));
  if (negative) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("json: number %s is out of range for uint64_t", text_.c_str()), ErrType()));
  }
  return mag;
}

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
