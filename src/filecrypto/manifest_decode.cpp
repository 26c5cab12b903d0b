// Reading a manifest's JSON the way the format's other readers do: keys match
// fields regardless of letter case, unknown keys are refused, null leaves a
// field as it was, and a later duplicate key wins.
#include <simdjson.h>

#include <cstring>

#include "filecrypto/internal.hpp"

namespace ekv::filecrypto {
namespace {

namespace dom = simdjson::dom;

// One rune of a key against one lowercase ASCII letter or digit of a field
// name, with the Unicode simple folds that reach ASCII letters (U+017F long
// s and U+212A Kelvin sign).
bool foldEquals(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower != f) return false;
      ++i;
    } else if (f == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (f == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool readInt(dom::element v, int64_t& out) {
  if (v.is_null()) return true;
  return v.get_int64().get(out) == simdjson::SUCCESS;
}

bool readString(dom::element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool readShard(dom::element v, Shard& out) {
  if (v.is_null()) return true;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    if (foldEquals(field.key, "hash")) {
      if (!readString(field.value, out.Hash)) return false;
    } else if (foldEquals(field.key, "size")) {
      if (!readInt(field.value, out.Size)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool readManifest(dom::object obj, Manifest& m) {
  for (auto field : obj) {
    const std::string_view key = field.key;
    const dom::element v = field.value;
    if (foldEquals(key, "recovery_hosts")) {
      if (v.is_null()) continue;
      int64_t h;
      if (v.get_int64().get(h) != simdjson::SUCCESS || h < 0 || h > 255) return false;
      m.RecoveryHosts = static_cast<uint8_t>(h);
    } else if (foldEquals(key, "version")) {
      if (!readInt(v, m.Version)) return false;
    } else if (foldEquals(key, "id")) {
      if (!readString(v, m.ID)) return false;
    } else if (foldEquals(key, "name")) {
      if (!readString(v, m.Name)) return false;
    } else if (foldEquals(key, "size")) {
      if (!readInt(v, m.Size)) return false;
    } else if (foldEquals(key, "salt")) {
      if (!readString(v, m.Salt)) return false;
    } else if (foldEquals(key, "sha256")) {
      if (!readString(v, m.SHA256)) return false;
    } else if (foldEquals(key, "shards")) {
      if (v.is_null()) {
        m.Shards.clear();
        continue;
      }
      dom::array arr;
      if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
      std::vector<Shard> shards;
      shards.reserve(arr.size());
      for (dom::element e : arr) {
        shards.emplace_back();
        if (!readShard(e, shards.back())) return false;
      }
      m.Shards = std::move(shards);
    } else if (foldEquals(key, "authentication")) {
      if (!readString(v, m.Authentication)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the object that starts at text[begin], or npos when it never closes.
size_t objectEnd(std::string_view text, size_t begin) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view json) {
  size_t begin = 0;
  while (begin < json.size() && jsonSpace(json[begin])) ++begin;
  if (begin == json.size() || json[begin] != '{') return base::Fail(ErrEncoding);
  const size_t end = objectEnd(json, begin);
  if (end == std::string_view::npos) return base::Fail(ErrEncoding);

  // The parser reads past the end of its input, so it gets a padded copy,
  // wiped afterwards like the rest of the manifest's plaintext.
  const size_t len = end - begin;
  crypto::SecretBytes padded(len + simdjson::SIMDJSON_PADDING);
  std::memcpy(padded.data(), json.data() + begin, len);
  dom::parser parser;
  dom::element doc;
  if (parser.parse(padded.data(), len, false).get(doc) != simdjson::SUCCESS) {
    return base::Fail(ErrEncoding);
  }
  dom::object obj;
  Manifest m;
  if (doc.get_object().get(obj) != simdjson::SUCCESS || !readManifest(obj, m)) {
    return base::Fail(ErrEncoding);
  }
  for (size_t i = end; i < json.size(); ++i) {
    if (!jsonSpace(json[i])) return base::Fail(ErrTrailing);
  }
  return m;
}

}  // namespace ekv::filecrypto
