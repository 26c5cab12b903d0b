/*
 * Pins down the payload format from both sides: the exact bytes that are written, the spellings
 * that are accepted, the error each malformed input gives, and that what is written reads back
 * unchanged. Reading is more lenient than writing, so accepted inputs are compared by their
 * decoded fields and not by their text. The cases are tables, and each check carries its input in
 * the failure message.
 */
#include "wallet/payload.hpp"

#include <gtest/gtest.h>

namespace ekv::wallet {
namespace {

TEST(WalletPayload, WritesCompactInFieldOrder) {
  EXPECT_EQ(encodePayload("abandon about", ""),
            R"({"version":2,"mnemonic":"abandon about","passphrase":""})");
  // The standard encoder's escapes, including the HTML-sensitive characters.
  EXPECT_EQ(
      encodePayload("m", "a\"b\\c<d>e&f\n\t\x01\xE2\x80\xA8g\xFF"),
      R"({"version":2,"mnemonic":"m","passphrase":"a\"b\\c\u003cd\u003ee\u0026f\n\t\u0001\u2028g\ufffd"})");
}

TEST(WalletPayload, ReadsWhatAStandardDecoderAccepts) {
  struct Case {
    const char* json;
    const char* mnemonic;
    const char* passphrase;
  };
  // A field that is absent or null is expected as an empty string. In the long s case the bytes C5
  // BF stand where "version" has its s, and the key must still match.
  const Case cases[] = {
      {R"({"version":2,"mnemonic":"m","passphrase":"p"})", "m", "p"},
      {" {\"version\" : 2 ,\n\"mnemonic\":\"m\"}\r\n\t ", "m", ""},    // surrounding white space
      {R"({"VERSION":2,"Mnemonic":"m","PassPhrase":"p"})", "m", "p"},  // keys match in any case
      {R"({"passphrase":"p","mnemonic":"m","version":2})", "m", "p"},
      // The long s folds onto an ASCII letter in a standard decoder too.
      {"{\"ver\xC5\xBFion\":2,\"mnemonic\":\"m\"}", "m", ""},
      {R"({"version":2,"mnemonic":"x","mnemonic":"m"})", "m", ""},  // the last one counts
      {R"({"version":2,"mnemonic":null,"passphrase":"\u0041\/\ud83d\ude00"})", "",
       "A/\xF0\x9F\x98\x80"},
      {R"({"version":2,"passphrase":"\ud83d"})", "", "\xEF\xBF\xBD"},     // lone surrogate
      {"{\"version\":2,\"passphrase\":\"a\xFF\"}", "", "a\xEF\xBF\xBD"},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto p = decodePayload(c.json);
    // Stops the test at the first refusal, because reading p->mnemonic needs a value; the error
    // text is evaluated when the assertion fails.
    ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
    EXPECT_EQ(p->mnemonic, c.mnemonic) << c.json;
    EXPECT_EQ(p->passphrase, c.passphrase) << c.json;
  }
}

TEST(WalletPayload, Refusals) {
  // Several entries come close to passing. 2.0 and 2e0 equal 2 but are not integer tokens,
  // 18446744073709551618 would wrap to 2 in 64 bits, and "null" parses yet leaves version at 0.
  // The trailing cases all start with a complete version 2 object, since ErrTrailing is reached no
  // other way. One literal is split before "c" because a hex escape would otherwise take that
  // letter as another digit.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":2,"mnemonic":"m","passphrase":"","extra":1})", "invalid wallet payload"},
      {R"({"version":3,"mnemonic":"m"})", "invalid wallet payload"},
      {R"({"mnemonic":"m"})", "invalid wallet payload"},
      {R"({"version":null,"mnemonic":"m"})", "invalid wallet payload"},
      {R"({"version":2.0,"mnemonic":"m"})", "invalid wallet payload"},
      {R"({"version":2e0,"mnemonic":"m"})", "invalid wallet payload"},
      {R"({"version":"2","mnemonic":"m"})", "invalid wallet payload"},
      {R"({"version":02,"mnemonic":"m"})", "invalid wallet payload"},
      {R"({"version":18446744073709551618})", "invalid wallet payload"},
      {R"({"version":2,"mnemonic":1})", "invalid wallet payload"},
      {R"({"version":2,"mnemonic":"a\qb"})", "invalid wallet payload"},
      {"{\"version\":2,\"mnemonic\":\"a\nb\"}", "invalid wallet payload"},
      {R"({"version":2,"mnemonic":"m",})", "invalid wallet payload"},
      {R"({"version":2,"mnemonics":"m"})", "invalid wallet payload"},
      {R"({"version":2,"mnemoni":"m"})", "invalid wallet payload"},
      {"{\"version\":2,\"mn\xC3\xA9monic\":\"m\"}", "invalid wallet payload"},
      // Dotless and dotted i have no simple case folding onto "i".
      {"{\"vers\xC4\xB1on\":2,\"mnemonic\":\"m\"}", "invalid wallet payload"},
      {"{\"version\":2,\"mnemon\xC4\xB0"
       "c\":\"m\"}",
       "invalid wallet payload"},
      {R"({"version":2,"mnemonic":"m")", "invalid wallet payload"},
      {R"([{"version":2}])", "invalid wallet payload"},
      {"null", "invalid wallet payload"},
      {"", "invalid wallet payload"},
      {R"({"version":2,"mnemonic":"m"}{"version":2})", "trailing wallet data"},
      {R"({"version":2,"mnemonic":"m"} x)", "trailing wallet data"},
      {R"({"version":2,"mnemonic":"m"}})", "trailing wallet data"},
  };
  for (const auto& [json, want] : cases) {
    auto p = decodePayload(json);
    ASSERT_FALSE(p) << json;
    // Comparing the message tells the two kinds of refusal apart; a bare failure would not.
    EXPECT_EQ(p.error().Message(), want) << json;
  }
}

TEST(WalletPayload, RoundTripsAnyPassphrase) {
  // Every sample is well-formed UTF-8, which the round trip needs: an invalid byte would return as
  // U+FFFD and compare unequal.
  for (const char* pass : {"", "caf\xC3\xA9", "<&>\"\\", "tab\there", "\xF0\x9F\x98\x80", "\x7F"}) {
    auto p = decodePayload(encodePayload("w1 w2", pass));
    ASSERT_TRUE(p) << pass;
    EXPECT_EQ(p->passphrase, pass);
    EXPECT_EQ(p->mnemonic, "w1 w2");
  }
}

}  // namespace
}  // namespace ekv::wallet
