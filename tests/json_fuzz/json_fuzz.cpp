// Feeds arbitrary bytes to the JSON reader and the text decoders. Besides not
// crashing, every accepted input must keep the invariants callers rely on:
// encoding what was decoded and decoding that again changes nothing (null,
// [], {} and "" included, through the records and the generic value alike),
// what follows the text in memory changes no result, a generic value and the
// records refuse the same documents, and a text decoder only accepts what its
// encoder writes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace ekv;

struct Item {
  std::string hash;
  int64_t size = 0;
  std::optional<std::vector<std::string>> addresses;
  std::optional<base::Bytes> proof;
  std::optional<std::map<std::string, uint32_t>> quota;
  std::optional<std::vector<std::optional<std::vector<int8_t>>>> groups;
  template <class V>
  void Fields(V& v) {
    v("hash", hash);
    v("size", size);
    v("addresses", addresses);
    v("proof", proof);
    v("quota", quota, json::kOmitEmpty);
    v("groups", groups);
  }
};

struct Doc {
  uint64_t version = 0;
  std::vector<Item> items;
  base::Bytes key;
  std::optional<Item> first;
  std::map<std::string, int32_t> counts;
  json::Raw extra;
  bool flag = false;
  double ratio = 0;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("items", items, json::kOmitEmpty);
    v("key", key);
    v("first", first, json::kOmitEmpty);
    v("counts", counts);
    v("extra", extra, json::kOmitEmpty);
    v("flag", flag, json::kOmitEmpty);
    v("ratio", ratio, json::kOmitEmpty);
  }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A record of no members: it skips every member, checked in full.
struct Members {
  template <class V>
  void Fields(V&) {}
};

const base::Sentinel* Identity(const base::Error& e) {
  for (const base::Sentinel* s : {&json::ErrSyntax, &json::ErrDepth, &json::ErrTrailingData}) {
    if (e.Is(*s)) return s;
  }
  return nullptr;
}

// Parse reads plain texts and numbers on a path of its own, and Raw and a
// record's skipped members through the general one, which checks the
// grammar; a record refuses more (wrong kinds) but never less.
void ParseAgrees(std::string_view text, uint32_t max_depth) {
  json::DecodeOptions opts;
  opts.max_depth = max_depth;
  auto parsed = json::Parse(text, max_depth);
  auto raw = json::Decode<json::Raw>(text, opts);
  Check(parsed.has_value() == raw.has_value(), "Parse and a raw value refuse the same documents");
  auto members = json::Decode<Members>(text, opts);
  if (members) Check(parsed.has_value(), "a record takes only what Parse takes");
  if (!parsed) {
    Check(Identity(parsed.error()) == Identity(raw.error()), "Parse and a raw value fail alike");
    return;
  }
  if (parsed->kind() == json::Kind::kObject || parsed->IsNull()) {
    Check(members.has_value(), "a record takes every object Parse takes");
  }
  auto enc = json::Encode(*parsed);
  Check(enc.has_value(), "what Parse takes encodes");
  auto again = json::Parse(*enc, max_depth);
  Check(again.has_value() && *again == *parsed, "what Parse takes reads back as it was");
}

// A raw member is written with the escapes it was read with, which the
// generic value writes in the writer's own form.
template <class T>
bool HoldsRaw([[maybe_unused]] const T& v) {
  if constexpr (std::is_same_v<T, Doc>) return !v.extra.text.empty();
  return false;
}

template <class T>
void RoundTrip(std::string_view text, const json::DecodeOptions& opts) {
  auto first = json::Decode<T>(text, opts);
  if (!first) return;
  Check(json::Parse(text, opts.max_depth).has_value(), "a decoder takes only what Parse takes");
  auto enc = json::Encode(*first);
  if (!enc) return;  // e.g. a Raw member the writer refuses is reported, not hidden
  auto second = json::Decode<T>(*enc, json::kStrict);
  Check(second.has_value(), "re-decoding an encoding");
  Check(json::Encode(*second).value() == *enc, "encoding is stable");
  Check(json::DecodeCanonical<T>(*enc).has_value(), "an encoding is canonical");
  if (!HoldsRaw(*first)) {
    Check(json::Encode(json::Parse(*enc).value()).value() == *enc,
          "the generic value keeps an encoding as it is");
  }
}

// The reader may parse the caller's bytes in place and read past their end;
// whatever lies there must not change the outcome.
template <class T>
void SameWhateverFollows(std::string_view text) {
  std::string padded(text);
  for (int i = 0; i < 80; ++i) padded.push_back("}]\"\\ ,:0"[i % 8]);
  auto a = json::Decode<T>(text, json::kStrict);
  auto b = json::Decode<T>(std::string_view(padded.data(), text.size()), json::kStrict);
  Check(a.has_value() == b.has_value(), "bytes after the text change acceptance");
  if (a) {
    Check(json::Encode(*a).value_or("") == json::Encode(*b).value_or(""),
          "bytes after the text change the value");
  } else {
    Check(a.error().Message() == b.error().Message(), "bytes after the text change the error");
  }
}

template <class Enc, class Dec>
void Canonical(std::string_view text, Enc enc, Dec dec) {
  if (auto d = dec(text)) Check(enc(*d) == text, "text decoder accepts only canonical text");
}

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (const char* t : {
           R"({"version":2,"items":[{"hash":"ab","size":5,"addresses":[]}],"key":"AAEC"})",
           R"({"items":[{"proof":"","quota":{},"groups":[null,[],[1,-2]]},{"proof":null}]})",
           R"({"items":[{"groups":[[1],null]}],"items":[{"groups":[[],[]],"quota":{"a":1}}]})",
           R"({"Version":1,"first":{"hash":"\u003c","addresses":null},"counts":{"b":1,"a":-2}})",
           R"({"extra":{"x":[1,2.5e3,"s",true,null]},"flag":true,"ratio":0.25})",
           R"([1,-0,1e400,"\ud83d\ude00",{"":{}}])",
           R"({"items":[{"hash":"a","size":-9223372036854775808,"addresses":["/ip4/1"]}]})",
           R"({"version":18446744073709551615,"key":null,"counts":null,"ratio":1e-7})",
           "{\"first\":{\"HASH\":\"\\u2028\\b\\f\\t\\\"\"},\"\xc5\xbfize\":1} ",
           R"({"extra":"x","extra":[{"a":{"b":[[]]}}],"version":1} {})",
           R"({"items":[{"hash":"a"},{"hash":"b"}],"items":[{"size":1}],)"
           R"("counts":{"a":1,"a":null}})",
           "Zm9vYmFy",
       }) {
    s.emplace_back(t, t + std::char_traits<char>::length(t));
  }
  return s;
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<Doc>(text, {});
  RoundTrip<Doc>(text, json::kStrict);
  RoundTrip<json::Value>(text, {});
  RoundTrip<std::vector<Item>>(text, {});
  RoundTrip<std::string>(text, {});
  RoundTrip<int64_t>(text, {});
  SameWhateverFollows<Doc>(text);
  SameWhateverFollows<json::Value>(text);
  ParseAgrees(text, 1000);
  ParseAgrees(text, 3);  // the depth limit within reach of short inputs

  // Any bytes as a text: encoding is total, and after the first pass (which
  // replaces invalid UTF-8) reading and writing change nothing.
  auto quoted = json::Encode(std::string(text)).value();
  auto back = json::Decode<std::string>(quoted);
  Check(back.has_value(), "reading an encoded text");
  Check(json::Decode<std::string>(json::Encode(*back).value()).value() == *back,
        "text encoding is stable");
  if (back->size() == size) Check(json::Encode(*back).value() == quoted, "valid text kept");

  Canonical(text, encoding::HexEncode, encoding::HexDecode);
  Canonical(
      text, [](base::ByteView b) { return encoding::Base32Encode(b); },
      [](std::string_view t) { return encoding::Base32Decode(t); });
  Canonical(text, encoding::Base64Encode, encoding::Base64Decode);
  Canonical(text, encoding::Base64UrlEncode, encoding::Base64UrlDecode);
  if (size <= 256) Canonical(text, encoding::Base58Encode, encoding::Base58Decode);
  return 0;
}
