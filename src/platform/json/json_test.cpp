/*
 * Checks the JSON encoder, the typed and streaming readers and the generic Value against exact
 * bytes, exact values and error kinds. Records name their members through a Fields template, and
 * that one list drives both encoding and decoding. Case wraps a record and its expected text into
 * closures, GoldenTable collects them, and one test runs each row through encoding, a strict round
 * trip and the indented form. The reading tests then cover name matching, repeated names, null
 * against empty, refusals, depth, input buffers and threads. The closing tests compare nested
 * optional members with lines loaded from a golden text file, so that file must be reachable under
 * the source directory.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/encoding/encoding.hpp"

namespace ekv::json {
namespace {

using base::Bytes;

// ---- records of the shapes the system uses ----

struct Piece {
  std::string hash;
  int64_t size = 0;
  // The visitor type is a template parameter, so the same list serves writing and reading. The
  // order of the calls is the order of members in the encoded text; reordering them changes the
  // bytes and breaks canonical decoding.
  template <class V>
  void Fields(V& v) {
    v("hash", hash);
    v("size", size);
  }
};

struct Manifest {
  int version = 0;
  std::string id;
  std::string name;
  int64_t size = 0;
  std::vector<Piece> shards;
  int recovery_hosts = 0;
  std::string authentication;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("id", id);
    v("name", name);
    v("size", size);
    v("shards", shards);
    // A zero count is left out altogether, while its neighbours are written even when empty. The
    // first two golden rows show both sides: 0 gives no member, 4 gives "recovery_hosts":4.
    v("recovery_hosts", recovery_hosts, kOmitEmpty);
    v("authentication", authentication);
  }
};

struct Assignment {
  std::string peer;
  std::optional<std::vector<std::string>> addresses;  // null and [] kept apart
  template <class V>
  void Fields(V& v) {
    v("peer", peer);
    v("addresses", addresses);
  }
};

// Mixes the ways an empty member can be written: a plain empty key or signature becomes null, an
// empty standby_peers or unset first disappears, and each assignment keeps its own null or [].
struct Lease {
  Bytes key;
  std::vector<Assignment> assignments;
  std::vector<std::string> standby_peers;
  std::optional<Piece> first;
  Bytes signature;
  template <class V>
  void Fields(V& v) {
    v("key", key);
    v("assignments", assignments);
    v("standby_peers", standby_peers, kOmitEmpty);
    v("first", first, kOmitEmpty);
    v("signature", signature);
  }
};

// Covers each integer width with and without sign, so that range checks can be probed at both ends
// and one step beyond them.
struct Limits {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  template <class V>
  void Fields(V& v) {
    v("i8", i8);
    v("u8", u8);
    v("i16", i16);
    v("u16", u16);
    v("i32", i32);
    v("u32", u32);
    v("i64", i64);
    v("u64", u64);
    v("flag", flag);
  }
};

struct Text {
  std::string s;
  template <class V>
  void Fields(V& v) {
    v("s", s);
  }
};

// Holds one member of each kind that can be left out. The defaults must give nothing but piece;
// the "kept members" row sets each one to a value that has to be written.
struct Omit {
  bool b = false;
  int64_t i = 0;
  std::string s;
  Bytes bytes;
  std::vector<int> list;
  std::optional<std::vector<int>> maybe_list;
  std::optional<int64_t> maybe_int;
  std::optional<std::string> maybe_text;
  std::map<std::string, int> map;
  Raw raw;
  Piece piece;  // records are never left out
  template <class V>
  void Fields(V& v) {
    v("b", b, kOmitEmpty);
    v("i", i, kOmitEmpty);
    v("s", s, kOmitEmpty);
    v("bytes", bytes, kOmitEmpty);
    v("list", list, kOmitEmpty);
    v("maybe_list", maybe_list, kOmitEmpty);
    v("maybe_int", maybe_int, kOmitEmpty);
    v("maybe_text", maybe_text, kOmitEmpty);
    v("map", map, kOmitEmpty);
    v("raw", raw, kOmitEmpty);
    v("piece", piece, kOmitEmpty);
  }
};

// Gathers types whose text form is not obvious: Base64 bytes, maps keyed by text or by number, raw
// JSON and a number held as text. The optional ones stand beside plain ones so that null and empty
// can be compared.
struct Containers {
  Bytes bytes;
  std::optional<Bytes> maybe_bytes;
  std::map<std::string, uint64_t> by_name;
  std::map<uint64_t, std::string> by_hour;
  std::optional<std::map<std::string, int>> maybe_map;
  Raw raw;
  Number big;
  template <class V>
  void Fields(V& v) {
    v("bytes", bytes);
    v("maybe_bytes", maybe_bytes);
    v("by_name", by_name);
    v("by_hour", by_hour);
    v("maybe_map", maybe_map);
    v("raw", raw);
    v("big", big);
  }
};

// Has both widths because the shortest digits depend on the type: 0.1f must be written as 0.1, not
// with the extra digits that appear once it is widened to double.
struct Floats {
  double d = 0;
  float f = 0;
  template <class V>
  void Fields(V& v) {
    v("d", d);
    v("f", f);
  }
};

// A derived record lists its base's members first, as embedding does.
struct Named {
  std::string kind;
  template <class V>
  void Fields(V& v) {
    v("kind", kind);
  }
};
struct Tagged : Named {
  // These two names differ in letter case alone, which lets a test tell an exact match from a
  // folded one.
  std::string ab, AB;
  template <class V>
  void Fields(V& v) {
    // The base's list must run first for "kind" to come before "ab" and "AB" in the text.
    Named::Fields(v);
    v("ab", ab);
    v("AB", AB);
  }
};

struct Empty {
  template <class V>
  void Fields(V&) {}
};

// Used for names that repeat in one text: a nested record and a map, both of which merge with what
// was read before.
struct Outer {
  Piece inner;
  std::map<std::string, int> m;
  template <class V>
  void Fields(V& v) {
    v("inner", inner);
    v("m", m);
  }
};

// ---- golden table ----

struct Golden {
  std::string label;
  std::string compact;
  std::function<Result<std::string>()> encode;
  std::function<Result<std::string>()> encode_indent;
  // Decodes `compact` strictly and encodes the result again.
  std::function<Result<std::string>()> round_trip;
};

// Builds a row from a record and its expected text. The round trip compares texts and not records,
// so the record types need no equality operator.
template <class T>
Golden Case(std::string label, T record, std::string compact) {
  // std::function needs copyable closures; a shared pointer lets both encoding closures use one
  // record without copying it, and keeps it alive after this function returns.
  auto r = std::make_shared<T>(std::move(record));
  auto c = compact;
  return Golden{std::move(label), compact, [r] { return Encode(*r); },
                [r] { return EncodeIndent(*r); },
                [c]() -> Result<std::string> {
                  // Strict decoding makes the row fail if the encoder wrote a name that the
                  // record's own Fields does not list.
                  T back = EKV_TRY(Decode<T>(c, kStrict));
                  return Encode(back);
                }};
}

std::vector<Golden> GoldenTable() {
  std::vector<Golden> t;
  // The record's literal holds the real UTF-8 bytes of U+2028 and U+2029, whereas the raw literal
  // holds the six-character escapes. The characters <, > and & must come out escaped too.
  t.push_back(Case("manifest", Manifest{2, "0f", "a<b>&c\u2028\u2029.txt", 5, {{"ab", 5}}, 0, ""},
                   R"({"version":2,"id":"0f","name":"a\u003cb\u003e\u0026c\u2028\u2029.txt",)"
                   R"("size":5,"shards":[{"hash":"ab","size":5}],"authentication":""})"));
  // An empty plain vector is written as null, not as []. Zero and the empty strings are still
  // written, since those members carry no omit flag.
  t.push_back(Case("manifest with recovery hosts and no pieces",
                   Manifest{3, "", "", 0, {}, 4, "ff"},
                   R"({"version":3,"id":"","name":"","size":0,"shards":null,)"
                   R"("recovery_hosts":4,"authentication":"ff"})"));
  Lease lease;
  // Bytes of 0xfb encode to "+/v7", which proves the standard alphabet with + and / is used. 32
  // bytes are ten groups of three plus two bytes, hence the ending "+/s=".
  lease.key = Bytes(32, 0xfb);
  lease.signature = Bytes(64, 1);
  // The three peers show an absent list, a present empty list and a filled one, which must be
  // written as null, [] and ["/a"].
  lease.assignments = {{"p1", std::nullopt}, {"p2", std::vector<std::string>{}}, {"p3", {{"/a"}}}};
  t.push_back(Case(
      "lease", lease,
      R"({"key":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=","assignments":[)"
      R"({"peer":"p1","addresses":null},{"peer":"p2","addresses":[]},)"
      R"({"peer":"p3","addresses":["/a"]}],"signature":")" +
          [] {
            std::string s;
            // 64 bytes of 0x01 are 21 groups of three, each "AQEB", and one byte left over, which
            // gives "AQ==" with its padding.
            for (int i = 0; i < 21; ++i) s += "AQEB";
            return s;
          }() +
          "AQ==\"}"));
  // The reverse of the lease above: empty byte strings and an empty plain list become null, while
  // the two members that were left out before now appear.
  Lease unsigned_lease;
  unsigned_lease.standby_peers = {"s"};
  unsigned_lease.first = Piece{"h", 1};
  t.push_back(Case("lease without key or signature", unsigned_lease,
                   R"({"key":null,"assignments":null,"standby_peers":["s"],)"
                   R"("first":{"hash":"h","size":1},"signature":null})"));
  t.push_back(
      Case("integer limits",
           Limits{-128, 255, -32768, 65535, INT32_MIN, UINT32_MAX, INT64_MIN, UINT64_MAX, true},
           R"({"i8":-128,"u8":255,"i16":-32768,"u16":65535,"i32":-2147483648,)"
           R"("u32":4294967295,"i64":-9223372036854775808,)"
           R"("u64":18446744073709551615,"flag":true})"));
  // The members not listed take their defaults, so this row also covers the lowest unsigned values
  // and a false flag, which are written because nothing here is omitted.
  t.push_back(Case("integer limits, other ends", Limits{127, 0, 32767, 0, INT32_MAX, 0, INT64_MAX},
                   R"({"i8":127,"u8":0,"i16":32767,"u16":0,"i32":2147483647,"u32":0,)"
                   R"("i64":9223372036854775807,"u64":0,"flag":false})"));
  t.push_back(Case("escapes", Text{"\"\\\n\r\t\b\f\x01\x1f\x7f /"},
                   R"({"s":"\"\\\n\r\t\b\f\u0001\u001f)"
                   "\x7f"
                   R"( /"})"));
  // Sequences of two, three and four bytes are copied as they are, and so is U+FFFF, the last code
  // point that fits in three bytes.
  t.push_back(Case("multi-byte text", Text{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf"},
                   "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\"}"));
  t.push_back(Case("omitted members", Omit{}, R"({"piece":{"hash":"","size":0}})"));
  Omit kept;
  kept.b = true;
  kept.i = -1;
  kept.s = "x";
  // One zero byte is content, not emptiness: the length decides, and the text is "AA==".
  kept.bytes = {0};
  kept.list = {1};
  kept.maybe_list = std::vector<int>{2};
  kept.maybe_int = 0;  // a set pointer to zero is kept
  // A set but empty text is kept as "", unlike the plain string s, which is dropped when empty.
  kept.maybe_text = "";
  kept.map = {{"k", 1}};
  kept.raw = Raw{"[1,2]"};
  t.push_back(Case("kept members", kept,
                   R"({"b":true,"i":-1,"s":"x","bytes":"AA==","list":[1],"maybe_list":[2],)"
                   R"("maybe_int":0,"maybe_text":"","map":{"k":1},"raw":[1,2],)"
                   R"("piece":{"hash":"","size":0}})"));
  Containers c;
  // Set to an empty byte string, this must be written as "", while the plain empty bytes member
  // beside it is written as null.
  c.maybe_bytes = Bytes{};
  // Keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61).
  c.by_name = {{"b", 2}, {"a", 1}, {"B", 3}};
  // Number keys are sorted as texts, giving "10", "100", "9", though the map itself iterates 9,
  // 10, 100. An encoder that followed the map's own order would fail here.
  c.by_hour = {{9, "nine"}, {10, "ten"}, {100, "hundred"}};
  c.maybe_map = std::map<std::string, int>{};
  // The escape inside the raw text must come through as written; decoding it and escaping it again
  // would happen to give the same bytes here.
  c.raw = Raw{R"({"x":"\u003c"})"};
  // Thirty digits are more than any 64-bit integer or a double can hold exactly, so the number
  // must travel as text.
  c.big = Number{"123456789012345678901234567890"};
  t.push_back(Case("containers", c,
                   R"({"bytes":null,"maybe_bytes":"","by_name":{"B":3,"a":1,"b":2},)"
                   R"("by_hour":{"10":"ten","100":"hundred","9":"nine"},"maybe_map":{},)"
                   R"("raw":{"x":"\u003c"},"big":123456789012345678901234567890})"));
  // An empty Raw is written as null and an empty Number as 0, so the text stays valid JSON even
  // for members that were not set.
  t.push_back(Case("empty containers", Containers{},
                   R"({"bytes":null,"maybe_bytes":null,"by_name":null,"by_hour":null,)"
                   R"("maybe_map":null,"raw":null,"big":0})"));
  t.push_back(Case("floats", Floats{1.5, 0.1f}, R"({"d":1.5,"f":0.1})"));
  // The plain form ends at 1e21: this value takes an exponent, while 1e20 in a later row is
  // written out with all its zeros.
  t.push_back(Case("large float", Floats{1e21, 1e21f}, R"({"d":1e+21,"f":1e+21})"));
  // At the small end 1e-7 takes an exponent without a padding zero, and 0.000001 in the next row
  // is still written plainly.
  t.push_back(Case("small float", Floats{1e-7, -1e-7f}, R"({"d":1e-7,"f":-1e-7})"));
  // The nearest float to 123456789 is 123456792. The shortest digits that read back to that float
  // are 12345679, and the missing place is filled with a zero, which gives 123456790.
  t.push_back(
      Case("plain floats", Floats{0.000001, 123456789.0f}, R"({"d":0.000001,"f":123456790})"));
  // The sign of a negative zero is written and must survive the round trip as well.
  t.push_back(Case("float edges", Floats{1e20, -0.0f}, R"({"d":100000000000000000000,"f":-0})"));
  // These are the smallest positive double and the largest finite float, the ends where rounding
  // in either direction would go wrong first.
  t.push_back(
      Case("float exponent", Floats{5e-324, 3.4028235e38f}, R"({"d":5e-324,"f":3.4028235e+38})"));
  Tagged tagged;
  tagged.kind = "k";
  tagged.ab = "1";
  tagged.AB = "2";
  t.push_back(Case("derived record", tagged, R"({"kind":"k","ab":"1","AB":"2"})"));
  t.push_back(Case("empty record", Empty{}, "{}"));
  t.push_back(Case("list of records", std::vector<Piece>{{"a", 1}, {"b", 2}},
                   R"([{"hash":"a","size":1},{"hash":"b","size":2}])"));
  t.push_back(Case("scalar", uint64_t{42}, "42"));
  t.push_back(Case("text", std::string("<&>"), R"("\u003c\u0026\u003e")"));
  return t;
}

// Runs each row three ways. The fatal assertions come before each dereference, since a failed
// Result has no text to compare.
TEST(JsonGolden, EncodingsAreExact) {
  for (const auto& g : GoldenTable()) {
    SCOPED_TRACE(g.label);
    auto enc = g.encode();
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    EXPECT_EQ(*enc, g.compact);
    auto again = g.round_trip();
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, g.compact);
    // The indented form is the compact one with white space added.
    auto ind = g.encode_indent();
    ASSERT_TRUE(ind.has_value());
    auto reparsed = Parse(*ind);
    ASSERT_TRUE(reparsed.has_value()) << *ind;
    // The generic value keeps member order and number texts, so encoding it must give the compact
    // text again if indenting changed nothing but white space.
    EXPECT_EQ(Encode(*reparsed).value(), g.compact);
  }
}

// One bad byte gives one replacement, so a broken sequence of three bytes gives three. The last
// two rows are neighbours: U+2028 and U+2029 are escaped, while U+202A shares their first two
// bytes and must pass untouched, so the third byte has to be looked at.
TEST(JsonGolden, InvalidUtf8IsReplacedPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Encode(in).value(), out);
  }
}

// Short texts and keys are checked in overlapping loads: a byte that needs
// escaping is found at every place of every length, as a text and as a key.
TEST(JsonGolden, EscapesAreFoundAtEveryPlace) {
  // Each pair is the input bytes and their escaped form. Byte 0x7f and the two-byte letter map to
  // themselves, to catch an encoder that escapes more than it should.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},          {"\\", R"(\\)"},
      {"\n", R"(\n)"},          {"\x01", R"(\u0001)"},
      {"<", R"(\u003c)"},       {"&", R"(\u0026)"},
      {"\x7f", "\x7f"},         {"\xff", R"(\ufffd)"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", R"(\u2028)"},
  };
  // The lengths 0 to 40 with each place in them give 861 positions, and each is tried with ten
  // specials as a text and as a key.
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      for (const auto& [raw, escaped] : specials) {
        // Different fillers before and after the special mean that a shifted or doubled copy shows
        // in the comparison.
        const std::string in = std::string(at, 'a') + raw + std::string(n - at, 'b');
        const std::string want = std::string(at, 'a') + escaped + std::string(n - at, 'b');
        SCOPED_TRACE(::testing::Message() << "length " << in.size() << " at " << at);
        EXPECT_EQ(Encode(in).value(), "\"" + want + "\"");
        EXPECT_EQ(Encode(std::map<std::string, int>{{in, 1}}).value(), "{\"" + want + "\":1}");
      }
      // The same length without a special must come out unchanged, which catches a false find.
      const std::string plain = std::string(at, 'a') + std::string(n - at, 'b');
      EXPECT_EQ(Encode(plain).value(), "\"" + plain + "\"");
    }
  }
}

// Pieces of any size add up to the whole encoding; a failure is reported
// like Encode's.
// An empty view need not point anywhere; the writer copies nothing from it.
TEST(JsonWrite, EmptyViewsWithoutAPointer) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.String(std::string_view{});
  w.Key("b");
  w.Encoded({std::string_view{}, "1", std::string_view{}});
  w.EndObject();
  EXPECT_EQ(out, R"({"a":"","b":1})");
}

TEST(JsonWrite, ChunksAddUpToTheEncoding) {
  std::vector<std::map<std::string, std::vector<std::string>>> doc(300);
  for (size_t i = 0; i < doc.size(); ++i) {
    // The first text runs from 0 to 36 bytes and two others need escapes, so chunk borders fall at
    // shifting places in the output.
    doc[i]["k" + std::to_string(i)] = {std::string(i % 37, 'x'), "a<b", "\xe2\x80\xa8"};
  }
  const std::string whole = Encode(doc).value();
  // The sizes go from a single byte to 1 MiB. The last is larger than the whole document, which
  // must then arrive as exactly one piece.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::string joined;
    size_t pieces = 0, largest = 0;
    ASSERT_TRUE(EncodeChunks(
        doc,
        [&](std::string_view piece) {
          joined.append(piece);
          ++pieces;
          largest = std::max(largest, piece.size());
        },
        chunk));
    EXPECT_EQ(joined, whole);
    if (chunk < whole.size()) {
      // Pieces smaller than chunk + 64 bytes need more than whole / (chunk + 64) calls. Half of
      // that is asked for, so the check leaves slack but still catches output that is held back
      // and sent in one go.
      EXPECT_GT(pieces, whole.size() / (chunk + 64) / 2);
      // A piece may run past the chunk size, but for these short texts by less than 64 bytes.
      EXPECT_LT(largest, chunk + 64);
    } else {
      EXPECT_EQ(pieces, 1u);
    }
  }
  // The first element already fails. The message must equal the one Encode gives for a list of one
  // NaN, so callers see the same error from either function.
  auto bad = EncodeChunks(
      std::vector<double>(5000, NAN), [](std::string_view) {}, 64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), Encode(std::vector<double>{NAN}).error().Message());
}

TEST(JsonGolden, IndentIsTwoSpacesPerLevel) {
  // The text "x:,{" holds structural characters that must not cause a line break or a deeper
  // level, and the empty {} and [] must stay on one line.
  Value v = Parse(R"({"a":[1,{"b":"x:,{"}],"e":{},"f":[],"g":{"h":null}})").value();
  EXPECT_EQ(EncodeIndent(v).value(),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x:,{\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": {\n"
            "    \"h\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(EncodeIndent(Empty{}).value(), "{}");
}

TEST(JsonGolden, CompactRemovesOnlyWhiteSpace) {
  EXPECT_EQ(Compact(" {\n  \"a b\": [ 1 , \"<\\u0041>\" ],\r\t\"c\":{ } }\n").value(),
            R"({"a b":[1,"<\u0041>"],"c":{}})");
  EXPECT_TRUE(Compact("{} {}").error().Is(ErrTrailingData));
  EXPECT_TRUE(Compact("{").error().Is(ErrSyntax));
  // Raw values are compacted the same way but escaped as the writer escapes.
  EXPECT_EQ(Encode(Raw{" [ \"<\xe2\x80\xa8\" ] "}).value(), R"(["\u003c\u2028"])");
}

// A value that has no JSON form must fail instead of giving broken text: NaN, infinity, unfinished
// raw JSON and a number with a leading zero.
TEST(JsonGolden, UnencodableValuesFail) {
  EXPECT_TRUE(Encode(Floats{NAN, 0}).error().Is(ErrUnsupportedValue));
  EXPECT_TRUE(Encode(Floats{0, INFINITY}).error().Is(ErrUnsupportedValue));
  EXPECT_FALSE(Encode(Raw{"{"}).has_value());
  EXPECT_FALSE(Encode(Number{"01"}).has_value());
  // The texts name this code's types.
  EXPECT_NE(Encode(Floats{NAN, 0}).error().Message().find("double NaN"), std::string::npos);
  EXPECT_NE(Encode(Floats{0, INFINITY}).error().Message().find("float Inf"), std::string::npos);
  EXPECT_NE(Encode(Raw{"{"}).error().Message().find("raw value is not valid JSON"),
            std::string::npos);
  // The NaN sits in the first member, so a half-written {"d": would show up here. On failure the
  // caller's string must be as it was.
  std::string out = "keep";
  EXPECT_FALSE(EncodeTo(out, Floats{NAN, 0}).has_value());
  EXPECT_EQ(out, "keep");
}

// ---- reading ----

TEST(JsonRead, MembersMatchExactlyThenFolded) {
  // Case folding, including the two non-ASCII letters that fold to ASCII.
  auto t = Decode<Tagged>("{\"KIND\":\"a\",\"Ab\":\"x\",\"AB\":\"y\"}").value();
  EXPECT_EQ(t.kind, "a");
  EXPECT_EQ(t.ab, "x");  // folded match takes the first declared member
  EXPECT_EQ(t.AB, "y");  // an exact match wins over folding
  // The three bytes are U+212A, the Kelvin sign, which folds to k. The next line starts with
  // U+017F, the long s, which folds to s.
  EXPECT_EQ(Decode<Tagged>("{\"\xe2\x84\xaaind\":\"kelvin\"}").value().kind, "kelvin");
  EXPECT_EQ(Decode<Piece>("{\"\xc5\xbfize\":3}").value().size, 3);
  // Exact names only: folded names are unknown.
  DecodeOptions exact{.disallow_unknown_fields = true, .exact_names = true};
  EXPECT_TRUE(Decode<Piece>(R"({"Size":1})", exact).error().Is(ErrUnknownField));
  // Without the unknown-field option, a name that fails the exact match is ignored and the member
  // keeps its default.
  EXPECT_EQ(Decode<Piece>(R"({"Size":1})", DecodeOptions{.exact_names = true})->size, 0);

  // The last of repeated members wins, also across letter case; repeated
  // records merge member by member.
  auto o =
      Decode<Outer>(R"({"inner":{"hash":"a","size":1},"INNER":{"size":2},"m":{"x":1},"m":{"y":2}})")
          .value();
  // The hash comes from "inner" and the size from "INNER": the second record is read into the
  // first one and does not reset what it leaves unnamed.
  EXPECT_EQ(o.inner.hash, "a");
  EXPECT_EQ(o.inner.size, 2);
  EXPECT_EQ(o.m, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  // Exact and folded names count alike here; the last one in the text wins, even though an exact
  // match came before it.
  EXPECT_EQ(Decode<Piece>(R"({"hash":"a","HASH":"b","hash":"c","Hash":"d"})")->hash, "d");
  // Also when the later text is longer than the room the earlier one left,
  // and when it is shorter.
  const std::string shorter(20, 'a'), longer(50, 'b');
  EXPECT_EQ(Decode<Piece>(R"({"hash":")" + shorter + R"(","hash":")" + longer + R"("})")->hash,
            longer);
  EXPECT_EQ(Decode<Piece>(R"({"hash":")" + longer + R"(","hash":"c"})")->hash, "c");
}

// Holds maps and lists whose elements may be read twice. The lists are omitted when empty, so the
// expected texts below stay short.
struct Keyed {
  std::map<std::string, Piece> pieces;
  std::map<uint32_t, int> counts;
  std::vector<Piece> list;
  std::vector<int> ints;
  std::optional<std::vector<int>> maybe;
  template <class V>
  void Fields(V& v) {
    v("pieces", pieces);
    v("counts", counts);
    v("list", list, kOmitEmpty);
    v("ints", ints, kOmitEmpty);
    v("maybe", maybe, kOmitEmpty);
  }
};

// A repeated name must be read by the same rule on every node: a signer can
// send such a text, and a node that takes other values from it than the
// others do accepts what they refuse.
TEST(JsonRead, RepeatedNamesReadOverEarlierOnes) {
  // This local type hides the Case function template for the rest of the test.
  struct Case {
    const char* input;
    std::string want;  // the encoding of what was read
  };
  // "7" and "07" are the same number key, and its second value starts from zero, so null gives 0
  // and not 1. Lists differ: in [1,2] followed by [null,5,null] the first null leaves the 1, 5
  // replaces 2, and the third element is new and so is 0.
  const Case cases[] = {
      // A map's repeated key takes its last value whole, from zero.
      {R"({"pieces":{"k":{"hash":"a","size":1},"k":{"size":2}}})",
       R"({"pieces":{"k":{"hash":"","size":2}},"counts":null})"},
      {R"({"counts":{"7":1,"07":null}})", R"({"pieces":null,"counts":{"7":0}})"},
      // A repeated map member adds its keys to the map read before.
      {R"({"counts":{"1":1,"2":2},"counts":{"2":null,"3":3}})",
       R"({"pieces":null,"counts":{"1":1,"2":0,"3":3}})"},
      // A repeated list is read into the elements read before, one by one,
      // and cut to its own length.
      {R"({"list":[{"hash":"a"},{"hash":"b"}],"list":[{"size":1}]})",
       R"({"pieces":null,"counts":null,"list":[{"hash":"a","size":1}]})"},
      {R"({"ints":[1,2],"ints":[null,5,null]})", R"({"pieces":null,"counts":null,"ints":[1,5,0]})"},
      {R"({"ints":[1,2],"ints":[]})", R"({"pieces":null,"counts":null})"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Keyed>(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << " -> " << r.error().Message();
    // Comparing encodings shows the whole record at once, including members that should have
    // stayed empty.
    EXPECT_EQ(Encode(*r).value(), c.want) << c.input;
  }
  // Decoding into a record that holds values already replaces map values.
  Keyed held;
  held.pieces["k"] = Piece{"old", 9};
  ASSERT_TRUE(DecodeInto(R"({"pieces":{"k":{"size":1}}})", held).has_value());
  // "old" must be gone: the value under a repeated or existing key is replaced, in contrast to a
  // nested record, which is merged.
  EXPECT_EQ(held.pieces["k"].hash, "");
  EXPECT_EQ(held.pieces["k"].size, 1);
  // An empty repeat still leaves a present, empty list.
  auto emptied = Decode<Keyed>(R"({"maybe":[1],"maybe":[]})").value();
  ASSERT_TRUE(emptied.maybe.has_value());
  EXPECT_TRUE(emptied.maybe->empty());
}

TEST(JsonRead, NullAndAbsence) {
  Lease l = Decode<Lease>(
                R"({"key":null,"assignments":[{"peer":"p","addresses":null},)"
                R"({"peer":"q","addresses":[]},{"peer":"r"}],"first":null,"standby_peers":null})",
                kStrict)
                .value();
  ASSERT_EQ(l.assignments.size(), 3u);
  EXPECT_FALSE(l.assignments[0].addresses.has_value());
  ASSERT_TRUE(l.assignments[1].addresses.has_value());
  EXPECT_TRUE(l.assignments[1].addresses->empty());
  // A member that is missing from the text reads the same as one given as null; [] alone gives a
  // present, empty list.
  EXPECT_FALSE(l.assignments[2].addresses.has_value());
  EXPECT_FALSE(l.first.has_value());
  // null leaves scalars as they were.
  Limits lim;
  lim.u64 = 7;
  ASSERT_TRUE(DecodeInto(R"({"u64":null,"flag":null,"i8":null})", lim).has_value());
  EXPECT_EQ(lim.u64, 7u);
  Piece p{"keep", 3};
  ASSERT_TRUE(DecodeInto(R"({"hash":null})", p).has_value());
  EXPECT_EQ(p.hash, "keep");
  // A null in place of the whole record changes nothing either, so the size read as 3 before is
  // still there.
  ASSERT_TRUE(DecodeInto("null", p).has_value());
  EXPECT_EQ(p.size, 3);
}

TEST(JsonRead, ValuesAreReadExactly) {
  auto cr = Decode<Containers>(R"({"bytes":"AAEC","raw":  {"a" : [1, 2 ]} ,"big":-1.5e300,)"
                               R"("by_hour":{"007":"x","8":"y"}})");
  ASSERT_TRUE(cr.has_value()) << cr.error().Message();
  auto& c = *cr;
  EXPECT_EQ(c.bytes, (Bytes{0, 1, 2}));
  // White space around the value is dropped and white space inside it is kept, so the bytes can be
  // used just as they were sent.
  EXPECT_EQ(c.raw.text, R"({"a" : [1, 2 ]})");  // the value's own text
  EXPECT_EQ(c.big.text, "-1.5e300");
  EXPECT_EQ(c.by_hour, (std::map<uint64_t, std::string>{{7, "x"}, {8, "y"}}));
  EXPECT_EQ(Decode<Text>(R"({"s":"\u00e9\ud83d\ude00\u0000\/"})")->s,
            std::string("\xc3\xa9\xf0\x9f\x98\x80\0/", 8));
  EXPECT_EQ(Decode<uint64_t>(" 18446744073709551615 \n").value(), UINT64_MAX);
  EXPECT_EQ(Decode<Piece>(base::ToBytes(R"({"size":9})"))->size, 9);  // bytes as read from files
  // A signed type takes -0 as zero; the refusal test shows that an unsigned one rejects it.
  EXPECT_EQ(Decode<int64_t>("-0").value(), 0);
  EXPECT_EQ(Decode<std::string>(R"( "x" )").value(), "x");
  EXPECT_EQ(Decode<Floats>(R"({"d":-2.5E-3,"f":1})")->d, -2.5e-3);
  // Too small reads as zero, too large fails.
  auto tiny = Decode<Floats>(R"({"d":-1e-400,"f":0.0001e-60})").value();
  EXPECT_EQ(tiny.d, 0.0);
  // Plain equality cannot tell -0.0 from 0.0, so the sign that survives underflow is checked on
  // its own.
  EXPECT_TRUE(std::signbit(tiny.d));
  EXPECT_EQ(tiny.f, 0.0f);
  // 1e-40 lies below the smallest normal float but is still representable as a subnormal, so it
  // must not be flushed to zero.
  EXPECT_EQ(Decode<Floats>(R"({"f":1e-40})")->f, 1e-40f);
  EXPECT_TRUE(Decode<Floats>(R"({"d":1e309})").error().Is(ErrType));
  EXPECT_TRUE(Decode<Floats>(R"({"f":3.5e38})").error().Is(ErrType));
  // The exponent does not fit a 64-bit integer. It must be taken as hugely negative and not wrap
  // round into a large value.
  EXPECT_TRUE(Decode<Floats>(R"({"d":100000e-5000000000000000000000})").has_value());
  EXPECT_EQ(Decode<Raw>(" [1] ")->text, "[1]");
  EXPECT_EQ(Decode<Raw>("null")->text, "null");
  // Unknown members are read completely even when ignored.
  EXPECT_EQ(Decode<Piece>(R"({"x":{"y":[1,"\n",true,null,{}]},"size":4})")->size, 4);
}

TEST(JsonRead, GenericValuesKeepEverything) {
  // The name "a" appears twice on purpose: a generic value stores both members in order, and Find
  // returns the last, which is the array.
  Value v = Parse(R"( {"a":1,"a":[true,null,"s",-0.5e10],"b":{}} )").value();
  ASSERT_EQ(v.kind(), Kind::kObject);
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].second.text(), "1");
  EXPECT_EQ(v.Find("a")->items()[3].text(), "-0.5e10");
  EXPECT_EQ(v.Find("a")->items()[2].text(), "s");
  EXPECT_EQ(v.Find("c"), nullptr);
  EXPECT_EQ(Encode(v).value(), R"({"a":1,"a":[true,null,"s",-0.5e10],"b":{}})");
  EXPECT_EQ(Value::Int(INT64_MIN).AsInt().value(), INT64_MIN);
  EXPECT_EQ(Value::Uint(UINT64_MAX).AsUint().value(), UINT64_MAX);
  // Conversions refuse what does not fit: a negative as unsigned, a number with a fraction part
  // even if it is zero, and one more than INT64_MAX.
  EXPECT_FALSE(Value::Int(-1).AsUint().has_value());
  EXPECT_FALSE(Value::NumberText("1.0").AsInt().has_value());
  EXPECT_FALSE(Value::NumberText("9223372036854775808").AsInt().has_value());
}

// A value holds one kind's payload at a time: copies, moves and assignments
// between kinds, and from a part of the value into the value, keep it whole.
TEST(JsonRead, GenericValuesCopyAndMoveWhole) {
  // The long text exceeds the small buffer of common std::string implementations, so copies and
  // moves have to deal with heap memory as well.
  const std::string text =
      R"({"a":[1,"a long text past the short form",{"b":[null,{}]}],"c":true})";
  const Value doc = Parse(text).value();
  Value copy = doc;
  EXPECT_EQ(copy, doc);
  Value moved = std::move(copy);
  EXPECT_EQ(Encode(moved).value(), text);

  Value v = doc;
  // The source lives inside the target. An assignment that freed the old members before copying
  // would read destroyed data.
  v = v.members()[0].second;  // a copy of its own member
  EXPECT_EQ(Encode(v).value(), R"([1,"a long text past the short form",{"b":[null,{}]}])");
  v = std::move(v.items()[2]);  // a move of its own item
  EXPECT_EQ(Encode(v).value(), R"({"b":[null,{}]})");
  // Walks v through changes of kind, each time over a different payload, ending with a full
  // document.
  for (Value other : {Value::String("x"), Value::Bool(true), Value::Null(), Value::Array(), doc}) {
    v = other;
    EXPECT_EQ(v, other);
  }

  // Equal only in kind and payload both.
  EXPECT_NE(Value::String("1"), Value::NumberText("1"));
  EXPECT_NE(Value::Bool(false), Value::Null());
  EXPECT_NE(Value::Array(), Value::Object());
  EXPECT_NE(Parse("[1,2]").value(), Parse("[1,3]").value());
  EXPECT_NE(Parse(R"({"a":1})").value(), Parse(R"({"b":1})").value());
  // Read over a value of another kind, nothing of that kind is left.
  for (const char* text : {R"("x")", "7", "[1]", R"({"a":1})", "null", "false"}) {
    // The target starts as true, so a reader that sets the kind but leaves the old payload would
    // differ from a fresh parse.
    Value over = Value::Bool(true);
    ASSERT_TRUE(DecodeInto(text, over)) << text;
    EXPECT_EQ(over, Parse(text).value()) << text;
  }
  // What is added to another kind's lists is not kept.
  Value s = Value::String("x");
  // items() and members() return references even when the value is of another kind. What is pushed
  // into them must not reach this value or show up in a later call.
  s.items().push_back(Value::Int(1));
  s.members().emplace_back("m", Value::Int(1));
  EXPECT_EQ(Encode(s).value(), R"("x")");
  EXPECT_TRUE(s.items().empty());
}

// The expected error is held by address, which lets the table's loop pick out the syntax rows with
// a pointer comparison.
struct Refusal {
  std::string input;
  const base::Sentinel* expect;
};

TEST(JsonRead, RefusalTable) {
  // Rows are read as a strict Manifest. The order of checks matters: a wrong type followed by
  // trailing data reports the type, and {"hash" "x"} reports syntax although hash is not a
  // Manifest member. 1e2 and 5.0 are whole numbers in value but are still refused for integers.
  const Refusal cases[] = {
      // trailing data, judged after the value itself
      {R"({"name":"x"} {})", &ErrTrailingData},
      {R"({"name":"x"}x)", &ErrTrailingData},
      {R"({"name":"x"}})", &ErrTrailingData},
      {R"({"name":"x"} "open)", &ErrTrailingData},
      {"{\"name\":\"x\"} \xff", &ErrTrailingData},
      {R"({"size":"1"} {})", &ErrType},
      // undeclared members, at any depth
      {R"({"name":"x","extra":1})", &ErrUnknownField},
      {R"({"shards":[{"hash":"x","more":1}]})", &ErrUnknownField},
      // types and ranges
      {R"({"size":"5"})", &ErrType},
      {R"({"size":5.0})", &ErrType},
      {R"({"size":1e2})", &ErrType},
      {R"({"size":true})", &ErrType},
      {R"({"size":9223372036854775808})", &ErrType},
      {R"({"size":-9223372036854775809})", &ErrType},
      {R"({"version":2147483648})", &ErrType},
      {R"({"name":1})", &ErrType},
      {R"({"shards":{}})", &ErrType},
      {R"({"shards":[1]})", &ErrType},
      {R"([])", &ErrType},
      {R"("manifest")", &ErrType},
      // syntax
      {"", &ErrSyntax},
      {"  ", &ErrSyntax},
      {"{", &ErrSyntax},
      {R"({"name":"x")", &ErrSyntax},
      {R"({"name":"x",})", &ErrSyntax},
      {R"({"hash" "x"})", &ErrSyntax},
      {R"({"name":"x" "size":1})", &ErrSyntax},
      {R"({,})", &ErrSyntax},
      {R"({"size":01})", &ErrSyntax},
      {R"({"size":1.})", &ErrSyntax},
      {R"({"size":-})", &ErrSyntax},
      {R"({"size":+1})", &ErrSyntax},
      {R"({"size":.5})", &ErrSyntax},
      {R"({"size":1e})", &ErrSyntax},
      {R"({"size":NaN})", &ErrSyntax},
      {R"({"name":"\x"})", &ErrSyntax},
      {R"({"name":"\ud800"})", &ErrSyntax},
      {R"({"name":"\u12"})", &ErrSyntax},
      {"{\"name\":\"\x01\"}", &ErrSyntax},
      {"{\"name\":\"\xff\"}", &ErrSyntax},
      {"{\"name\":'x'}", &ErrSyntax},
      {"\xef\xbb\xbf{}", &ErrSyntax},
      {R"({"name":"x"}/**/)", &ErrTrailingData},
  };
  for (const auto& c : cases) {
    auto r = Decode<Manifest>(c.input, kStrict);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_TRUE(r.error().Is(*c.expect)) << c.input << " -> " << r.error().Message();
    // Syntax rows must also fail as generic values. Type and unknown-field rows are skipped here,
    // because a generic value accepts any well-formed kind and name.
    if (c.expect == &ErrSyntax) {
      // A generic value reads plain texts and numbers on a path of its own.
      auto v = Parse(c.input);
      ASSERT_FALSE(v.has_value()) << c.input;
      EXPECT_TRUE(v.error().Is(ErrSyntax)) << c.input << " -> " << v.error().Message();
    }
  }
  // Here the malformed numbers and the bad escape stand inside an array, not in a record's member.
  for (const char* in : {"[01]", "[1.]", "[-]", "[1e]", "[0,-01]", "[.5]", R"(["\x"])"}) {
    auto v = Parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_TRUE(v.error().Is(ErrSyntax)) << in << " -> " << v.error().Message();
  }
  // Ignored members are checked as strictly as declared ones.
  for (const char* in : {R"({"x":tru})", R"({"x":nul})", R"({"x":[1,]})", R"({"x":{"a":01}})",
                         R"({"x":"\q"})", R"({"x":truex})", R"({"x":[1 2]})"}) {
    // Decoded without the strict option, so "x" is ignored and not refused as unknown. The
    // malformed value behind it must still be found.
    auto r = Decode<Piece>(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_TRUE(r.error().Is(ErrSyntax)) << in << " -> " << r.error().Message();
  }
  // Unsigned and small types.
  for (const char* in :
       {R"({"u64":-1})", R"({"u64":18446744073709551616})", R"({"u8":256})", R"({"i8":-129})",
        R"({"u16":65536})", R"({"u32":-0})", R"({"flag":"true"})", R"({"flag":1})"}) {
    auto r = Decode<Limits>(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_TRUE(r.error().Is(ErrType)) << in << " -> " << r.error().Message();
  }
  // Byte strings must be canonical padded Base64.
  for (const char* in : {R"({"key":"Zg"})", R"({"key":"Zh=="})", R"({"key":"Zg==\n"})",
                         R"({"key":"Z-8="})", R"({"key":5})"}) {
    // "Zg" lacks its padding, "Zh==" has bits set beyond its single byte, the third has a newline
    // after the padding, and "Z-8=" uses the URL alphabet. Accepting any of them would give
    // several texts for the same bytes.
    EXPECT_FALSE(Decode<Lease>(in).has_value()) << in;
  }
  EXPECT_TRUE(Decode<Lease>(R"({"key":"Zg"})").error().Is(encoding::ErrBase64));
  // Number keys get the same checks as number values: a letter, a negative and 2^64 are all
  // refused for a uint64_t key.
  EXPECT_FALSE(Decode<Containers>(R"({"by_hour":{"x":"1"}})").has_value());
  EXPECT_FALSE(Decode<Containers>(R"({"by_hour":{"-1":"1"}})").has_value());
  EXPECT_FALSE(Decode<Containers>(R"({"by_hour":{"18446744073709551616":"1"}})").has_value());
  // Scalars at the top level follow the same trailing rule.
  EXPECT_TRUE(Decode<uint64_t>("5 6").error().Is(ErrTrailingData));
  // With a space the number is complete and the rest is trailing data. Without one the letter runs
  // into the number, so the number itself is malformed.
  EXPECT_TRUE(Decode<uint64_t>("5x").error().Is(ErrSyntax));
}

// Messages name the member and, in this code's own words, what was expected there.
TEST(JsonRead, MessagesNameTheMemberAndWhatItTakes) {
  // A decode that succeeds by mistake yields "(decoded)", so it shows as a text mismatch and no
  // missing error is read.
  auto message = [](const auto& r) { return r ? std::string("(decoded)") : r.error().Message(); };
  // The number's text is quoted when a number type cannot take it, as in "number 1.5"; when the
  // kind is wrong, the kind alone is named. The path joins names with dots and leaves out list
  // positions, hence "shards.size".
  const struct {
    std::string got, want;
  } cases[] = {
      {message(Decode<Manifest>(R"({"shards":[{"size":1.5}]})")),
       "json: cannot unmarshal number 1.5 into field \"shards.size\" of type int64_t"},
      {message(Decode<Manifest>(R"({"name":7})")),
       "json: cannot unmarshal number into field \"name\" of type string"},
      {message(Decode<Manifest>(R"({"version":"1"})")),
       "json: cannot unmarshal string into field \"version\" of type int32_t"},
      {message(Decode<Manifest>(R"({"nope":7})", kStrict)), "json: unknown field \"nope\""},
      {message(Decode<uint8_t>("300")),
       "json: cannot unmarshal number 300 into value of type uint8_t"},
      {message(Decode<uint64_t>("-1")),
       "json: cannot unmarshal number -1 into value of type uint64_t"},
      {message(Decode<double>("true")), "json: cannot unmarshal bool into value of type double"},
      {message(Decode<float>("1e999")),
       "json: cannot unmarshal number 1e999 into value of type float"},
      {message(Decode<Containers>(R"({"bytes":5})")),
       "json: cannot unmarshal number into field \"bytes\" of type Base64 byte string"},
      {message(Decode<Containers>(R"({"big":"7"})")),
       "json: cannot unmarshal string into field \"big\" of type number"},
      {message(Decode<Containers>(R"({"by_hour":{"-1":"1"}})")),
       "json: cannot unmarshal number -1 into map key of type uint64_t"},
      {message(Decode<Value>("9223372036854775808")->AsInt()),
       "json: number 9223372036854775808 is out of range for int64_t"},
      {message(Decode<Value>("-1")->AsUint()), "json: number -1 is out of range for uint64_t"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonRead, CanonicalTextsOnly) {
  const std::string good = R"({"hash":"a\u003c","size":1})";
  // The accepted text is byte for byte what Encode writes. Each variant in the loop below means
  // the same or nearly so, but differs in escaping, member order, spacing, letter case, number
  // form or repetition.
  EXPECT_EQ(DecodeCanonical<Piece>(good)->hash, "a<");
  for (const char* in : {R"({"hash":"a<","size":1})", R"({"size":1,"hash":"a\u003c"})",
                         R"({"hash":"a\u003c","size":1} )", R"({"HASH":"a\u003c","size":1})",
                         R"({"hash":"a\u003C","size":1})", R"({"hash":"a\u003c","size":1.0})",
                         R"({"hash":"x","hash":"a\u003c","size":1})"}) {
    auto r = DecodeCanonical<Piece>(in);
    ASSERT_FALSE(r.has_value()) << in;
  }
  EXPECT_TRUE(DecodeCanonical<Piece>(R"({"size":1,"hash":"a"})").error().Is(ErrNotCanonical));
  // White space after the value is legal JSON but not what the encoder writes, so it is reported
  // as not canonical. A second value, as in the next line, is reported as trailing data.
  EXPECT_TRUE(DecodeCanonical<Piece>(good + " ").error().Is(ErrNotCanonical));
  EXPECT_TRUE(DecodeCanonical<Piece>(good + "{}").error().Is(ErrTrailingData));
  // Omitted empty members must stay omitted; an empty list stays [] only
  // where the record keeps null and [] apart.
  EXPECT_FALSE(DecodeCanonical<Lease>(R"({"key":null,"assignments":null,"standby_peers":[],)"
                                      R"("signature":null})")
                   .has_value());
  // The list is optional here, so [] is written back as [] and the text is canonical. The plain
  // list in the lease above cannot remember that it was [].
  EXPECT_TRUE(DecodeCanonical<Assignment>(R"({"peer":"p","addresses":[]})").has_value());
}

// Pairs a generic value with the omit flag, where "empty" means null and nothing else.
struct Loose {
  Value any;
  template <class V>
  void Fields(V& v) {
    v("any", any, kOmitEmpty);
  }
};

TEST(JsonGolden, GenericValuesAreLeftOutOnlyWhenNull) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"any":null})", "{}"},          {"{}", "{}"},
      {R"({"any":[]})", R"({"any":[]})"}, {R"({"any":0})", R"({"any":0})"},
      {R"({"any":""})", R"({"any":""})"}, {R"({"any":false})", R"({"any":false})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Encode(Decode<Loose>(in).value()).value(), out) << in;
  }
}

// The underlying type sets the range: 2 reads as kOn, and 256 does not fit a uint8_t.
enum class Mode : uint8_t { kOff = 0, kOn = 2 };
struct WithMode {
  Mode mode = Mode::kOff;
  template <class V>
  void Fields(V& v) {
    v("mode", mode, kOmitEmpty);
  }
};

TEST(JsonRead, EnumsTravelAsIntegers) {
  EXPECT_EQ(Encode(WithMode{Mode::kOn}).value(), R"({"mode":2})");
  EXPECT_EQ(Encode(WithMode{}).value(), "{}");
  EXPECT_EQ(Decode<WithMode>(R"({"mode":2})")->mode, Mode::kOn);
  EXPECT_TRUE(Decode<WithMode>(R"({"mode":256})").error().Is(ErrType));
}

// A structural walk written on the public reader alone: the shape of the
// checks a frame reader runs before decoding (depth, counts, repeated names).
struct WalkStats {
  int values = 0;
  int max_depth = 0;
  bool repeated = false;
  // Counts text values after unescaping; member names do not add to it.
  size_t longest = 0;
};
// Visits one value and consumes it exactly once on each path: Array and Object hand their parts
// back to Walk, String takes the text, and Skip takes the rest. A failure at any level is returned
// through the callbacks to the caller.
Status Walk(Reader& r, int depth, WalkStats& st) {
  ++st.values;
  st.max_depth = std::max(st.max_depth, depth);
  switch (EKV_TRY(r.Peek())) {
    case Kind::kArray:
      return r.Array([&](Reader& e) { return Walk(e, depth + 1, st); });
    case Kind::kObject: {
      // Belongs to one object, so the same name in a nested object does not count as repeated. The
      // search is linear, which makes the cost grow with the square of the member count.
      std::vector<std::string> seen;
      return r.Object([&](std::string_view name, Reader& e) -> Status {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) st.repeated = true;
        seen.emplace_back(name);
        return Walk(e, depth + 1, st);
      });
    }
    case Kind::kString: {
      std::string_view s = EKV_TRY(r.String());
      st.longest = std::max(st.longest, s.size());
      return base::Ok();
    }
    default:
      return r.Skip();
  }
}

TEST(JsonRead, PublicReaderSupportsStructuralWalks) {
  WalkStats st;
  auto ok = DecodeWith(R"({"a":[1,{"b":"\u00e9xy"}],"c":null,"a":true})", {},
                       [&](Reader& r) { return Walk(r, 0, st); });
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(st.values, 7);
  EXPECT_EQ(st.max_depth, 3);
  EXPECT_TRUE(st.repeated);
  EXPECT_EQ(st.longest, 4u);  // unescaped bytes
  WalkStats ignored;
  // The walk itself ends well after the first {}. The check for trailing data is made by
  // DecodeWith once the callback has returned.
  EXPECT_TRUE(DecodeWith("{} {}", {}, [&](Reader& r) { return Walk(r, 0, ignored); })
                  .error()
                  .Is(ErrTrailingData));
}

// A Fields that names anything but a member would let decoding write
// outside the record; it stops the process before the first decode.
struct Broken {
  int x = 0;
  template <class V>
  void Fields(V& v) {
    // A static lives outside any record, so its address cannot belong to the one being decoded.
    static int elsewhere;
    v("x", elsewhere);
  }
};

// GoogleTest runs suites whose names end in DeathTest before the others, and runs the dying
// statement in a child process so the test program itself goes on.
TEST(JsonReadDeathTest, FieldsMustNameMembers) {
  EXPECT_DEATH((void)Decode<Broken>(R"({"x":1})"), "not a member");
}

TEST(JsonRead, DepthIsBounded) {
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_TRUE(Parse(deep).error().Is(ErrDepth));
  // The limit is inclusive: three open brackets pass with a limit of 3 and a fourth fails.
  EXPECT_TRUE(Parse("[[[]]]", 3).has_value());
  EXPECT_TRUE(Parse("[[[[]]]]", 3).error().Is(ErrDepth));
  std::string deep_obj;
  // Piece has no member "a", so the nested objects are skipped and not stored. Skipping has to
  // count depth as well.
  for (int i = 0; i < 1500; ++i) deep_obj += "{\"a\":";
  deep_obj += "1" + std::string(1500, '}');
  EXPECT_TRUE(Decode<Piece>(deep_obj).error().Is(ErrDepth));
}

// The reader parses the caller's bytes in place where it may read past their
// end; a text cut short must not borrow its end from whatever follows it.
TEST(JsonRead, BytesAfterTheTextChangeNothing) {
  // Each pair is the text given to the decoder and the bytes placed right after it. Some texts are
  // cut short where the added bytes would complete them, such as 12 followed by 34}; others are
  // complete and must still decode.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hash":"a","size":)", "1}"},
      {R"({"hash":"a")", "}"},
      {R"({"hash":{"x":1})", "}}"},
      {R"([{"hash":"a"})", "]]"},
      {R"({"hash":"a","size":1})", "}"},
      {R"({"hash":"a","size":1})", " {}"},
      {R"({"hash":"a\)", R"("}")"},
      {R"({"size":12)", "34}"},
      {R"({"hash":"a","size":1,)", R"("x":1})"},
      {"{", R"("hash":"a"})"},
  };
  for (const auto& [text, after] : cases) {
    // The extra braces make sure that closing characters follow within easy reach, so an overrun
    // would change the result and not just hit a zero byte.
    std::string buffer = text + after + std::string(64, '}');
    const std::string_view view(buffer.data(), text.size());
    auto alone = Decode<Piece>(std::string(text), kStrict);
    auto followed = Decode<Piece>(view, kStrict);
    ASSERT_EQ(alone.has_value(), followed.has_value()) << text;
    if (alone) {
      EXPECT_EQ(Encode(*alone).value(), Encode(*followed).value()) << text;
    } else {
      // Comparing messages as well shows that the text fails for the same reason, not merely that
      // both fail.
      EXPECT_EQ(alone.error().Message(), followed.error().Message()) << text;
    }
  }
}

TEST(JsonRead, LargeDocumentsAndNesting) {
  // Beyond the per-thread parser's reuse limit, and a decode inside a decode.
  std::vector<Piece> many(5000, Piece{std::string(1000, 'h'), 123456789});
  std::string text = Encode(many).value();
  // Each element takes 1029 bytes with its comma, so 5000 of them come to about 5.1 million, above
  // the 4 MiB that this test needs.
  ASSERT_GT(text.size(), size_t{4} << 20);
  auto back = Decode<std::vector<Piece>>(text, kStrict);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), many.size());
  std::string inner;
  auto outer = DecodeWith(R"({"a":1})", {}, [&](Reader& r) -> Status {
    // Runs while the outer reader stands in the middle of its own text. The Skip that follows
    // would fail or misread if the inner decode had overwritten the outer one's state.
    inner = Encode(Decode<Piece>(R"({"hash":"in"})").value()).value();
    return r.Skip();
  });
  EXPECT_TRUE(outer.has_value());
  EXPECT_EQ(inner, R"({"hash":"in","size":0})");
}

// Large texts share a few pooled parsers: decodes on several threads at once,
// and large decodes inside large decodes, must each get a parser of their own
// (the strings read point into it until the decode ends).
TEST(JsonRead, LargeDocumentsOnManyThreads) {
  std::vector<Piece> many(1500, Piece{std::string(1000, 'h'), 7});
  // Gives pieces different first letters: index 3 starts with d and index 27 with b. Texts that
  // point into another decode's buffer could otherwise look right.
  for (size_t i = 0; i < many.size(); ++i) many[i].hash[0] = static_cast<char>('a' + i % 26);
  const std::string text = Encode(many).value();
  ASSERT_GT(text.size(), size_t{1} << 20);
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes its own element and the vector is read after the
  // joins, so no lock is needed.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        std::string nested;
        auto outer = DecodeWith(text, kStrict, [&](Reader& r) -> Status {
          auto inner = Decode<std::vector<Piece>>(text, kStrict);
          // If the inner decode fails, nested stays empty and the comparison below does not count
          // the round.
          if (inner) nested = (*inner)[27].hash;
          return r.Skip();
        });
        auto back = Decode<std::vector<Piece>>(text, kStrict);
        if (outer && back && back->size() == many.size() && (*back)[3].hash == many[3].hash &&
            nested == many[27].hash) {
          ++good[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 5));
}

// Names and texts without escapes are read in place, escaped ones unescaped:
// both must give the same members and values.
TEST(JsonRead, EscapedNamesAndTextsReadAsPlainOnes) {
  // Strict decoding still folds letter case, as the HASH row shows. The last row puts its escape
  // after 32 plain bytes, so a scan that works in blocks has to find it beyond the first ones.
  const std::pair<const char*, Piece> cases[] = {
      {R"({"hash":"a<b","size":1})", {"a<b", 1}},
      {R"({"h\u0061sh":"a\u003cb","\u0073ize":1})", {"a<b", 1}},
      {R"({"hash":"a\"b\\","size":2})", {"a\"b\\", 2}},
      {R"({"HASH":"\/x","SIZE":3})", {"/x", 3}},
      {R"({"hash":"0123456789abcdef0123456789abcdef\n","size":4})",
       {"0123456789abcdef0123456789abcdef\n", 4}},
  };
  for (const auto& [in, want] : cases) {
    auto got = Decode<Piece>(in, kStrict);
    ASSERT_TRUE(got.has_value()) << in << " -> " << got.error().Message();
    EXPECT_EQ(got->hash, want.hash) << in;
    EXPECT_EQ(got->size, want.size) << in;
  }
  EXPECT_TRUE(Decode<Piece>(R"({"h\u0061sh":"x","extra":1})", kStrict).error().Is(ErrUnknownField));
  // A malformed escape in a name is a syntax error, not an unknown name to be ignored.
  EXPECT_TRUE(Decode<Piece>(R"({"h\u00zzsh":"x"})").error().Is(ErrSyntax));
}

// ---- absent and empty, against the independent encoder's lines ----

// Members that keep absent (null) and present but empty ("", [], {}) apart,
// beside plain ones that write empty as null, nested and with omitted ones.
struct Hop {
  std::string peer;
  std::optional<std::vector<std::string>> addresses;
  std::optional<Bytes> proof;
  std::optional<std::map<std::string, uint64_t>> quota;
  std::optional<std::vector<std::string>> relays;
  template <class V>
  void Fields(V& v) {
    v("peer", peer);
    v("addresses", addresses);
    v("proof", proof);
    v("quota", quota);
    v("relays", relays, kOmitEmpty);
  }
};

struct Route {
  uint64_t version = 0;
  std::vector<Hop> hops;
  std::optional<std::vector<Hop>> backups;
  std::optional<std::vector<std::optional<std::vector<std::string>>>> groups;
  std::optional<std::vector<std::optional<Bytes>>> blobs;
  // The optional sits inside the map's values, so a key that is present with null must stay apart
  // from one with [].
  std::map<std::string, std::optional<std::vector<int64_t>>> by_name;
  std::optional<Hop> first;
  std::string memo;
  Bytes signature;
  std::optional<std::map<std::string, std::string>> labels;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("hops", hops);
    v("backups", backups);
    v("groups", groups);
    v("blobs", blobs);
    v("by_name", by_name);
    v("first", first, kOmitEmpty);
    v("memo", memo, kOmitEmpty);
    v("signature", signature);
    v("labels", labels, kOmitEmpty);
  }
};

struct GoldenLine {
  std::string kind, name, input, want;
};

// Reads tab-separated lines, skipping blanks and those that start with #. Three fields are a kind,
// a name and a wanted text; four have an input before the wanted text. A file that cannot be
// opened gives an empty list, which the caller's count check reports.
std::vector<GoldenLine> NilEmptyLines() {
  std::ifstream in(EKV_SOURCE_DIR "/src/platform/json/golden/nil_empty.txt");
  std::vector<GoldenLine> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      // For the last field tab is npos, and substr limits the oversized count to the end of the
      // line.
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() == 3) out.push_back({f[0], f[1], "", f[2]});
    if (f.size() == 4) out.push_back({f[0], f[1], f[2], f[3]});
  }
  return out;
}

// Maps the names used in the golden file to the records they stand for. The closures capture
// copies, because the local records are gone once the function returns.
std::map<std::string, std::function<Result<std::string>()>> NilEmptyRecords() {
  Route present;
  // Sets each optional to its empty value and leaves the plain members alone, so the two meanings
  // of "empty" stand next to each other in one text.
  present.backups.emplace();
  present.groups.emplace();
  present.blobs.emplace();
  present.first.emplace();
  present.labels.emplace();

  Route nested;
  nested.version = 7;
  // p1 has each optional present and empty, while p2 has them absent except for relays. Together
  // they show whether the difference survives inside a list.
  Hop p1{"p1", std::vector<std::string>{}, Bytes{}, std::map<std::string, uint64_t>{},
         std::vector<std::string>{}};
  Hop p2{"p2", {}, {}, {}, std::vector<std::string>{"r"}};
  nested.hops = {p1, p2};
  nested.backups = {Hop{"b",
                        std::vector<std::string>{"/x"},
                        Bytes{1, 2},
                        std::map<std::string, uint64_t>{{"up", 5}},
                        {}}};
  nested.groups = {{std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}};
  nested.blobs = {{std::nullopt, Bytes{}, Bytes{0, 1}}};
  // The keys are given out of order, and the three values are a filled list, an absent one and an
  // empty one.
  nested.by_name = {
      {"c", std::vector<int64_t>{1, -2}}, {"a", std::nullopt}, {"b", std::vector<int64_t>{}}};
  nested.first = Hop{"f", std::vector<std::string>{}, {}, {}, {}};
  nested.memo = "m<&>";
  nested.signature = Bytes(3, 0xff);
  nested.labels = {{{"k", ""}}};

  Hop lease{"p", std::vector<std::string>{}, {}, {}, {}};

  return {{"absent", [] { return Encode(Route{}); }},
          {"present-empty", [present] { return Encode(present); }},
          {"nested", [nested] { return Encode(nested); }},
          {"lease", [lease] { return Encode(lease); }}};
}

// Signed records are checked by encoding what was read: null, [], {} and ""
// must come back as they were sent, at every depth and through every reader.
TEST(JsonNilEmpty, MatchesTheIndependentEncoder) {
  const auto lines = NilEmptyLines();
  ASSERT_EQ(lines.size(), 13u) << "golden file not found or changed";
  auto records = NilEmptyRecords();
  for (const auto& g : lines) {
    SCOPED_TRACE(g.kind + " " + g.name);
    if (g.kind == "encode") {
      // Must come before the lookup: operator[] would add an empty function for an unknown name,
      // and calling that throws.
      ASSERT_TRUE(records.count(g.name));
      auto enc = records[g.name]();
      ASSERT_TRUE(enc.has_value()) << enc.error().Message();
      EXPECT_EQ(*enc, g.want);
      // Reading the signed bytes and writing them again gives them back,
      // through the records, the canonical reader and the generic value.
      auto again = g.name == "lease" ? Encode(Decode<Hop>(g.want, kStrict).value())
                                     : Encode(Decode<Route>(g.want, kStrict).value());
      EXPECT_EQ(again.value(), g.want);
      EXPECT_TRUE(g.name == "lease" ? DecodeCanonical<Hop>(g.want).has_value()
                                    : DecodeCanonical<Route>(g.want).has_value());
      EXPECT_EQ(Encode(Parse(g.want).value()).value(), g.want);
    } else {
      // These lines carry their own input, whose re-encoding may differ from it. What is checked
      // is the text after one strict read and write.
      auto back = Decode<Route>(g.input, kStrict);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_EQ(Encode(*back).value(), g.want);
    }
  }
}

// What the types hold after reading, for callers that look rather than
// re-encode.
TEST(JsonNilEmpty, ReadingKeepsPresenceApart) {
  Hop a = Decode<Hop>(R"({"addresses":[],"proof":"","quota":{}})").value();
  // Fatal on purpose: the next line dereferences all three optionals.
  ASSERT_TRUE(a.addresses && a.proof && a.quota);
  EXPECT_TRUE(a.addresses->empty() && a.proof->empty() && a.quota->empty());
  Hop b = Decode<Hop>(R"({"addresses":null,"proof":null,"quota":null})").value();
  EXPECT_FALSE(b.addresses || b.proof || b.quota);
  // A wrong kind where an optional list stands is refused, not taken as absent.
  for (const char* in :
       {R"({"addresses":{}})", R"({"proof":[]})", R"({"quota":[]})", R"({"addresses":""})"}) {
    // Even "" and {} are refused where a list is expected. Treating them as absent would let two
    // different texts read as the same record.
    EXPECT_TRUE(Decode<Hop>(in).error().Is(ErrType)) << in;
  }
}

}  // namespace
}  // namespace ekv::json
