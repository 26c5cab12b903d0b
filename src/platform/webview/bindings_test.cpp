/*
 * Covers the call envelope in both directions and the method table. The first test feeds ParseCall
 * good and bad text, the second encodes outcomes and parses them back, and the third runs bound
 * lambdas through Invoke, including one that throws.
 */
#include "platform/webview/bindings.hpp"

#include <gtest/gtest.h>

namespace ekv::webview {
namespace {

TEST(CallEnvelope, ParsesOnlyWellFormedCalls) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A missing id or args keeps its default and a null args is accepted; an unknown member, a
  // negative id or trailing text fails the whole call.
  const Case cases[] = {
      {R"({"id":7,"method":"GetState","args":[]})", true},
      {R"({"method":"Send","args":["addr","1.5",{"k":[1,2]}]})", true},
      {R"({"id":1,"method":"GetState"})", true},  // no arguments
      {R"({"id":1,"method":"get_State2","args":null})", true},
      {R"({"id":1,"method":"","args":[]})", false},
      {R"({"id":1,"method":"Get State","args":[]})", false},
      {R"({"id":1,"method":"__proto__","args":[]})", false},
      {R"({"id":1,"method":"1st","args":[]})", false},
      {R"({"id":1,"Method":"GetState","args":[]})", false},  // names are exact
      {R"({"id":1,"method":"GetState","args":[],"extra":1})", false},
      {R"({"id":-1,"method":"GetState","args":[]})", false},
      {R"({"id":1,"method":"GetState","args":{}})", false},
      {R"({"id":1,"method":"GetState","args":[]} x)", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto call = ParseCall(c.text);
    EXPECT_EQ(call.has_value(), c.ok) << c.text;
    if (!c.ok && !call) {
      EXPECT_TRUE(call.error().Is(ErrBadCall)) << c.text;
    }
  }
  // The 100 nested arrays exceed the max_depth of 64 that ParseCall sets.
  auto deep =
      ParseCall(R"({"method":"X","args":[)" + std::string(100, '[') + std::string(100, ']') + "]}");
  EXPECT_FALSE(deep) << "nesting beyond the limit";
  auto call = ParseCall(R"({"id":7,"method":"Send","args":["a",2,true]})").value();
  EXPECT_EQ(call.id, 7u);
  EXPECT_EQ(call.method, "Send");
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0].text(), "a");
  EXPECT_EQ(call.args[1].AsInt().value(), 2);
  EXPECT_TRUE(call.args[2].AsBool());
}

TEST(CallEnvelope, OutcomeCarriesValueOrErrorText) {
  struct Case {
    Result<json::Raw> outcome;
    std::optional<uint64_t> id;
    const char* member;  // the one member besides "id", or null
    std::string text;    // its JSON text
  };
  Case cases[] = {
      {json::Raw{R"({ "a" : [1, 2] })"}, 3, "value", R"({"a":[1,2]})"},
      {json::Raw{}, 4, nullptr, ""},
      {base::Fail("wallet is locked: \"quoted\" <b>"), 5, "error", ""},
      {json::Raw{"{broken"}, 6, "error", ""},
      {json::Raw{"1"}, std::nullopt, "value", "1"},
  };
  for (const Case& c : cases) {
    std::string encoded = EncodeOutcome(c.outcome, c.id);
    auto parsed = json::Parse(encoded);
    ASSERT_TRUE(parsed) << encoded;
    // An empty Raw with id 4 encodes as {"id":4}, so one member is expected; "{broken" with id 6
    // gives id and error, so two.
    size_t want = (c.id ? 1 : 0) + (c.member ? 1 : 0);
    EXPECT_EQ(parsed->members().size(), want) << encoded;
    if (c.id) {
      EXPECT_EQ(parsed->Find("id")->AsUint().value(), *c.id);
    }
    if (c.member == nullptr) continue;
    const json::Value* m = parsed->Find(c.member);
    ASSERT_NE(m, nullptr) << encoded;
    if (!c.outcome) {
      EXPECT_EQ(m->text(), c.outcome.error().Message()) << "the failure's text, unchanged";
    } else if (!c.text.empty()) {
      // Compares the raw text after the member's colon, since parsing would hide leftover spaces:
      // { "a" : [1, 2] } must come out as {"a":[1,2]}.
      EXPECT_EQ(encoded.substr(encoded.find(':', encoded.find(c.member)) + 1, c.text.size()),
                c.text);
    }
  }
}

TEST(Bindings, InvokesByExactNameAndContainsThrows) {
  Bindings b;
  ASSERT_TRUE(b.Add("Echo", [](const Args& a) -> Result<json::Raw> {
    return json::Raw{json::Encode(a.at(0)).value()};
  }));
  // With no arguments, at(5) throws std::out_of_range, which Invoke turns into an "internal error:
  // " failure.
  ASSERT_TRUE(b.Add("Throws", [](const Args& a) -> Result<json::Raw> {
    return json::Raw{a.at(5).text()};  // out of range
  }));
  // Add refuses both calls on the name alone, so the null methods are never stored.
  EXPECT_FALSE(b.Add("Echo", nullptr)) << "bound twice";
  EXPECT_FALSE(b.Add("bad name", nullptr));
  EXPECT_EQ(b.Invoke("Echo", {json::Value::String("hi")}).value().text, "\"hi\"");
  EXPECT_TRUE(b.Invoke("echo", {}).error().Is(ErrUnknownMethod));
  auto thrown = b.Invoke("Throws", {});
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().Message().find("internal error"), std::string::npos);
  // Sorted by the map's key order; the refused calls to Add changed nothing.
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"Echo", "Throws"}));
}

}  // namespace
}  // namespace ekv::webview
