/*
 * Holds the frame code to its limits from both sides, pairing input that just passes with input
 * that just fails. Small builders make JSON of an exact size for boundedJSON(). A scripted stream
 * replays bytes to the reader and records what the writer sends, and run() drives those coroutines
 * to their end. The last tests cover strict decoding and compare encoded records with stored
 * golden lines.
 */
#include "chainnet/wire/frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "chainnet/wire/messages.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "support/golden_lines.hpp"

namespace ekv::chainnet {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// An object with n members named m0, m1 and so on. A nonzero name_len pads each name with x to
// that length, so members(1, 128) has the name m0 and 126 x's; it must leave room for the number,
// or names would be cut and could repeat.
std::string members(size_t n, size_t name_len = 0) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    std::string name = std::string("m").append(std::to_string(i));
    if (name_len) name.resize(name_len, 'x');
    out += '"' + name + "\":1";
  }
  return out + "}";
}

std::string nested(size_t n) { return repeat("[", n) + repeat("]", n); }

std::string numbers(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i ? ",1" : "1";
  return out + "]";
}

TEST(BoundedJSON, LimitsSitExactlyAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::string body;
    const base::Sentinel* want;  // null: accepted
  };
  // On depth: 25 nested arrays occupy depths 0 to 24, and the innermost, being empty, asks for no
  // value below it. A 26th array, or a number inside the 25th, asks for depth 25 and is refused.
  const Case cases[] = {
      {"64 members", members(64), nullptr},
      {"65 members", members(65), &ErrJSONFields},
      {"128-byte name", members(1, 128), nullptr},
      {"129-byte name", members(1, 129), &ErrJSONFields},
      {"repeated name", R"({"method":"blocks","method":"blocks"})", &ErrJSONFields},
      {"repeated name, one escaped", R"({"method":1,"\u006dethod":2})", &ErrJSONFields},
      {"names differing in case", R"({"method":1,"Method":2})", nullptr},
      {"string of 4096", "\"" + std::string(4096, 'a') + "\"", nullptr},
      {"string of 4097", "\"" + std::string(4097, 'a') + "\"", &ErrJSONString},
      // Measured as decoded bytes: 2048 two-byte escapes hold 2048 bytes.
      {"escaped string of 4096", "\"" + repeat("\\n", 4096) + "\"", nullptr},
      {"escaped string of 4097", "\"" + repeat("\\u00e9", 2048) + "ab\"", &ErrJSONString},
      {"array of 16384", numbers(16384), nullptr},
      {"array of 16385", numbers(16385), &ErrJSONArray},
      {"25 nested arrays", nested(25), nullptr},
      {"26 nested arrays", nested(26), &ErrJSONComplexity},
      {"a value at depth 25", repeat("[", 25) + "1" + repeat("]", 25), &ErrJSONComplexity},
      {"5000-digit number", "[" + std::string(5000, '7') + "]", nullptr},
      {"two values", "{} {}", &ErrTrailingValue},
      {"trailing garbage", "{}x", &ErrTrailingValue},
      {"trailing white space", "{} \t\r\n ", nullptr},
      {"closing delimiter first", "]", &ErrJSONDelimiter},
      {"array left open", "[1 2]", &ErrJSONArrayShape},
      {"object left open", R"({"a":1 "b":2})", &ErrJSONObjectShape},
      {"number as a name", "{1:2}", &ErrJSONFields},
      {"unknown member passes the walk", R"({"unknown_field":1,"method":"blocks"})", nullptr},
  };
  for (const auto& c : cases) {
    auto st = boundedJSON(c.body);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT, not EXPECT, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

TEST(BoundedJSON, CountsEveryValueUpTo250001) {
  // 1 outer array + 1243 inner arrays of 201 values each + r loose numbers.
  auto body = [](size_t r) {
    // numbers(200) counts as 201 values, the array itself included. Nesting is needed because a
    // flat list would meet the limit of 16,384 elements long before the value limit.
    const std::string inner = numbers(200);
    std::string out = "[";
    for (size_t i = 0; i < 1243; ++i) out += (i ? "," : "") + inner;
    for (size_t i = 0; i < r; ++i) out += ",1";
    return out + "]";
  };
  // 1 + 1243 * 201 = 249,844, and 157 more make 250,001. The walk compares its count before adding
  // to it, so this last value still passes.
  EXPECT_TRUE(boundedJSON(body(157)));  // 250,001 values
  auto st = boundedJSON(body(158));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrJSONComplexity)) << st.error().Message();
}

// A stream over a fixed input that counts what was read from it.
class ScriptedStream final : public libp2p::ByteStream {
 public:
  explicit ScriptedStream(std::string in) : in_(std::move(in)) {}
  base::Task<base::Result<size_t>> ReadSome(base::MutableByteView buf) override {
    if (pos_ >= in_.size()) co_return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Keeps a copy of each write as its own entry, so a test can check where one write ends and the
  // next begins, not just the joined bytes.
  base::Task<base::Status> Write(base::ByteView data) override {
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    co_return base::Ok();
  }
  void Abort() override {}
  size_t consumed() const { return pos_; }
  std::vector<std::string> writes;

 private:
  std::string in_;
  size_t pos_ = 0;
};

std::string header(uint32_t n) {
  // The braces build the string from four characters, so zero bytes are kept; header(17) is 00 00
  // 00 11.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Runs a task to its end on a private io_context. The optional spares T a default constructor; it
// is read unchecked, so the task must finish with a value once the context runs out of work.
template <class T>
T run(base::Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io,
      [](base::Task<T> t, std::optional<T>& o) -> base::Task<void> { o = co_await std::move(t); }(
                                                   std::move(t), out),
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(Frame, HeaderIsCheckedBeforeTheBodyIsRead) {
  // Zero, one over the limit and the largest 32-bit length. Body bytes are waiting in the stream,
  // so a count of 4 consumed shows that none were touched.
  for (uint32_t n : {0u, kMaxFrameBody + 1, 0xffffffffu}) {
    ScriptedStream s(header(n) + "{}");
    auto body = run(readFrameBody(s));
    ASSERT_FALSE(body) << n;
    EXPECT_TRUE(body.error().Is(ErrFrameLimit)) << body.error().Message();
    EXPECT_EQ(s.consumed(), 4u) << n;
  }
  // A body of exactly the limit: "{}" followed by spaces. White space after the value is allowed,
  // so it passes the walk and decodes as an empty response.
  std::string big(kMaxFrameBody, ' ');
  big.front() = '{';
  big[1] = '}';
  ScriptedStream s(header(kMaxFrameBody) + big);
  auto body = run(readFrameBody(s));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), kMaxFrameBody);
  response r;
  EXPECT_TRUE(decodeBody(*body, r));
}

TEST(Frame, ShortInputFailsWithTheReadersFailure) {
  // One input ends inside the header; the other promises 10 body bytes and holds 2.
  for (std::string in : {std::string("\0\0", 2), header(10) + "{}"}) {
    ScriptedStream s(in);
    auto body = run(readFrameBody(s));
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(base::ErrEOF)) << body.error().Message();
  }
}

TEST(Frame, WriterSendsASmallFrameInOneWriteAndRefusesEmptyOrOversized) {
  ScriptedStream s("");
  response r;
  r.Accepted = "ok";
  ASSERT_TRUE(run(writeFrame(s, r)));
  ASSERT_EQ(s.writes.size(), 1u);
  // Only the member that was set is encoded: {"accepted":"ok"} is 17 bytes long.
  EXPECT_EQ(s.writes[0], header(17) + R"({"accepted":"ok"})");

  // Either side of the bound: one write up to it, header and body past it.
  for (size_t n : {size_t{1}, kOneWriteBody, kOneWriteBody + 1, size_t{kMaxFrameBody}}) {
    // The writer does not look into the body, so it need not be JSON here.
    const std::string body(n, 'x');
    ScriptedStream out("");
    ASSERT_TRUE(run(writeFrameBody(out, body))) << n;
    std::vector<std::string> want{header(static_cast<uint32_t>(n)) + body};
    if (n > kOneWriteBody) want = {header(static_cast<uint32_t>(n)), body};
    EXPECT_EQ(out.writes, want) << n;
  }

  // The two sizes are refused in different places, the empty body by encodeFrame() and the
  // oversized one by writeFrameBody() itself; in both cases nothing may reach the stream.
  for (size_t n : {size_t{0}, size_t{kMaxFrameBody} + 1}) {
    ScriptedStream out("");
    auto st = run(writeFrameBody(out, std::string(n, ' ')));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFrameLimit));
    EXPECT_TRUE(out.writes.empty());
  }
}

TEST(Frame, DecodingIsStrictAndTakesTheLaterOfTwoCaseVariants) {
  request r;
  auto st = decodeBody(R"({"method":"blocks","unknown_field":1})", r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(json::ErrUnknownField)) << st.error().Message();

  request folded;
  // The walk compares names byte for byte and lets both spellings through; the decoder matches
  // them without regard to case, so the second value replaces the first.
  ASSERT_TRUE(decodeBody(R"({"method":"blocks","METHOD":"block-page","Height":7})", folded));
  EXPECT_EQ(folded.Method, "block-page");
  EXPECT_EQ(folded.Height, 7u);

  response wrong;
  // The structure is valid, so the walk passes it and the type error comes from the decoder.
  st = decodeBody(R"({"free_slots":"many"})", wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(json::ErrType)) << st.error().Message();
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from turning into negative indexes.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Messages, EncodingsMatchTheIndependentEncoder) {
  // Golden lines from tests/chainnet/frame_golden.py.
  const auto want = support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/golden.txt");
  // Stop on an empty table, as the lookups below depend on its entries.
  ASSERT_FALSE(want.empty());
  auto enc = [](const auto& v) { return *json::Encode(v); };

  EXPECT_EQ(enc(response{}), want.at("response_empty"));
  EXPECT_EQ(enc(request{}), want.at("request_empty"));

  response escaped;
  escaped.Error = "a<b>&c";
  EXPECT_EQ(enc(escaped), want.at("response_escaped"));

  request blocks;
  blocks.Method = "blocks";
  blocks.Height = 5;
  blocks.ParentHash = std::string(64, 'a');
  EXPECT_EQ(enc(blocks), want.at("request_blocks"));

  request member;
  member.Method = "committee-member";
  // A key of 32 bytes, each 7, and an empty signature; this checks the encoding, not the identity.
  member.Organizer = Identity{"12D3KooWGolden", base::Bytes(32, 7), std::string(64, 'b'), {}};
  member.CapacitySlot = 9;
  member.StorageOffset = -3;
  EXPECT_EQ(enc(member), want.at("request_organizer"));

  response answer;
  answer.FreeSlots = 3;
  answer.Promised = 2048;
  answer.RecallAck = base::Bytes{1, 2, 3, 4};
  answer.Unattributed = {"x"};
  answer.Accepted = "ok";
  EXPECT_EQ(enc(answer), want.at("response_fields"));

  // Compared as hex, since the header holds zero bytes; this ties the length prefix and the body
  // together.
  EXPECT_EQ(hex(*encodeFrame(want.at("response_fields"))), want.at("frame_fields"));
}

}  // namespace
}  // namespace ekv::chainnet
