/*
 * Tests contact codes against stored golden lines and against records broken in one chosen way.
 * The helpers at the top turn JSON into a code and back without any validation, so a test can edit
 * the text and send it through DecodeContact. The Verify cases change fields before or after
 * signing, which decides whether the field tests or the signature test must refuse them. The
 * remaining tests pin the size limit, the required keys and the accepted hash form.
 */
#include "parcel/contact.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parcel/fixture_test.hpp"
#include "parcel/internal.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::parcel {
namespace {

using testing::goldenLine;
using testing::Keys;

const std::string kPeer = "12D3KooWGoldenPeer";

std::string genesis() { return goldenLine("genesis"); }

// Wraps any text as a code without checking it, unlike Contact::Encode, so malformed records can
// reach DecodeContact.
std::string codeOfJson(std::string_view json) {
  return std::string(kContactPrefix) + encoding::Base64UrlEncode(base::AsBytes(json));
}

// Expects a well-formed code: the prefix is cut by length and the decoded result is dereferenced
// unchecked.
std::string jsonOfCode(std::string_view code) {
  return base::ToString(*encoding::Base64UrlDecode(code.substr(kContactPrefix.size())));
}

// The assertion keeps an edit from silently doing nothing. It returns from this helper only: the
// test is marked failed but carries on with s unchanged.
void replaceOnce(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// A record signed by the fixture's recipient key, to be changed before or after signing.
Contact signedContact(const Keys& k, const std::function<void(Contact&)>& before = {}) {
  Contact c;
  c.Version = 1;
  c.Genesis = genesis();
  c.PeerID = kPeer;
  c.PublicKey = k.recipientPub();
  c.EncryptionKey.assign(k.recipient_x.PublicKey().begin(), k.recipient_x.PublicKey().end());
  // Changes made here are covered by the signature, so a later refusal comes from the field tests
  // and not from the signature.
  if (before) before(c);
  const auto sig = k.recipient.Sign(base::AsBytes(signingBytes(c)));
  c.Signature.assign(sig.begin(), sig.end());
  return c;
}

TEST(ContactCode, MatchesIndependentEncoder) {
  Keys k;
  for (const auto& [name, routes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"contact_routes", {"/onion3/abc:4001", "/dns4/a&b<c>/tcp/1"}}, {"contact_plain", {}}}) {
    SCOPED_TRACE(name);
    auto c =
        NewContact(genesis(), kPeer, routes, &k.recipient_x, k.recipientSign(), k.recipientPub());
    ASSERT_TRUE(c) << c.error().Message();
    auto code = c->Encode();
    ASSERT_TRUE(code) << code.error().Message();
    // Ed25519 signatures are deterministic, so the whole code, signature included, can be compared
    // with a stored line.
    EXPECT_EQ(*code, goldenLine(name));

    auto back = DecodeContact(goldenLine(name), genesis());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *c);
    EXPECT_EQ(*back->Encode(), goldenLine(name));
  }
}

// Every way the JSON inside a valid code can differ from the canonical bytes.
TEST(ContactCode, DecodeExactRefusesAllButCanonicalJson) {
  const std::string good = jsonOfCode(goldenLine("contact_plain"));
  const std::string pub_b64 = encoding::Base64Encode(Keys().recipientPub());
  // 32 bytes encode to 44 Base64 characters, the last one "=". The unpadded case below needs that
  // character to remove.
  ASSERT_TRUE(pub_b64.ends_with("="));
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const base::Sentinel* want;
  };
  // Most edits still parse and are caught only when the record is encoded again and compared. The
  // last two leave text after the object, so the reader itself stops them; a trailing space alone
  // does not count as trailing data.
  const Case cases[] = {
      {"empty list the encoder leaves out",
       [](std::string& s) { replaceOnce(s, "\"public_key\"", "\"addresses\":[],\"public_key\""); },
       &ErrNoncanonical},
      {"null list the encoder leaves out",
       [](std::string& s) {
         replaceOnce(s, "\"public_key\"", "\"addresses\":null,\"public_key\"");
       },
       &ErrNoncanonical},
      {"inserted space", [](std::string& s) { replaceOnce(s, ",\"genesis\"", ", \"genesis\""); },
       &ErrNoncanonical},
      {"trailing space", [](std::string& s) { s += " "; }, &ErrNoncanonical},
      {"key in another case", [](std::string& s) { replaceOnce(s, "\"version\"", "\"Version\""); },
       &ErrNoncanonical},
      {"another key order",
       [](std::string& s) {
         // Moves the version from the front to just before the closing brace, leaving the values
         // as they were.
         replaceOnce(s, "{\"version\":1,", "{");
         s.insert(s.size() - 1, ",\"version\":1");
       },
       &ErrNoncanonical},
      {"repeated key", [](std::string& s) { replaceOnce(s, "{", "{\"version\":1,"); },
       &ErrNoncanonical},
      {"escape the encoder would not write",
       [](std::string& s) { replaceOnce(s, "12D3KooW", "\\u00312D3KooW"); }, &ErrNoncanonical},
      {"byte string present but empty",
       [](std::string& s) {
         // The searched text is 13 characters long, so at is the first character of the value.
         // Erasing up to the next quote leaves "", which decodes to an empty byte string that the
         // encoder would write as null.
         const size_t at = s.find("\"signature\":\"") + 13;
         s.erase(at, s.find('"', at) - at);
       },
       &ErrNoncanonical},
      {"two objects", [&](std::string& s) { s += good; }, &ErrTrailingData},
      {"stray characters", [](std::string& s) { s += " x"; }, &ErrTrailingData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = good;
    c.edit(json);
    // Most of these edits leave the signed values alone or break the signature, but neither
    // matters: decodeExact fails before Verify is reached.
    auto got = DecodeContact(codeOfJson(json), genesis());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
  }

  // The reader's own failures pass through unchanged.
  std::string extra = good;
  replaceOnce(extra, "{", "{\"extra\":1,");
  auto got = DecodeContact(codeOfJson(extra), genesis());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(json::ErrUnknownField)) << got.error().Message();

  // Base64 without its "=" fill is refused by the byte-string reader itself.
  std::string unpadded = good;
  replaceOnce(unpadded, pub_b64, pub_b64.substr(0, pub_b64.find('=')));
  got = DecodeContact(codeOfJson(unpadded), genesis());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(encoding::ErrBase64)) << got.error().Message();

  // The code's own Base64 is decoded strictly: "=" fill is not part of it.
  got = DecodeContact(goldenLine("contact_plain") + "=", genesis());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(encoding::ErrBase64)) << got.error().Message();
}

TEST(ContactCode, VerifyReportsTheFirstFailingTest) {
  Keys k;
  // An edit before signing gets a matching signature, so only its field can be at fault. An edit
  // after signing leaves a signature that is missing or does not match.
  struct Case {
    const char* name;
    std::function<void(Contact&)> before_signing;
    std::function<void(Contact&)> after_signing;
    const base::Sentinel* want;
  };
  // One character above kMaxRoute.
  const std::string long_route(513, 'r');
  const Case cases[] = {
      {"version 2", [](Contact& c) { c.Version = 2; }, {}, &ErrInvalidContact},
      {"no signature", {}, [](Contact& c) { c.Signature.clear(); }, &ErrInvalidContact},
      {"31-byte public key", [](Contact& c) { c.PublicKey.pop_back(); }, {}, &ErrInvalidContact},
      {"33-byte encryption key",
       [](Contact& c) { c.EncryptionKey.push_back(0); },
       {},
       &ErrInvalidContact},
      {"empty peer ID", [](Contact& c) { c.PeerID.clear(); }, {}, &ErrInvalidContact},
      {"129-byte peer ID", [](Contact& c) { c.PeerID.assign(129, 'p'); }, {}, &ErrInvalidContact},
      {"nine routes", [](Contact& c) { c.Addresses.assign(9, "/r"); }, {}, &ErrInvalidContact},
      {"nine routes, one empty",
       [](Contact& c) {
         // Breaks two rules at once to pin their order: the count is tested before any single
         // route is looked at.
         c.Addresses.assign(9, "/r");
         c.Addresses[0].clear();
       },
       {},
       &ErrInvalidContact},
      {"empty route",
       [](Contact& c) {
         c.Addresses = {"/r", ""};
       },
       {},
       &ErrInvalidContactRoute},
      {"513-byte route",
       [&](Contact& c) { c.Addresses = {long_route}; },
       {},
       &ErrInvalidContactRoute},
      {"route changed after signing",
       {},
       [](Contact& c) { c.Addresses = {"/x"}; },
       &ErrInvalidContactSignature},
      {"signature by another key",
       {},
       [&](Contact& c) {
         // Still 64 bytes long, so it passes the size test and fails only in the Ed25519 check.
         const auto sig = k.sender.Sign(base::AsBytes(signingBytes(c)));
         c.Signature.assign(sig.begin(), sig.end());
       },
       &ErrInvalidContactSignature},
      {"signature over the JSON without its signature key",
       {},
       [&](Contact& c) {
         // The right key signs here, but over bytes that lack the null signature member. The
         // refusal pins that member as part of what is signed.
         std::string s = signingBytes(c);
         replaceOnce(s, ",\"signature\":null", "");
         const auto sig = k.recipient.Sign(base::AsBytes(s));
         c.Signature.assign(sig.begin(), sig.end());
       },
       &ErrInvalidContactSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Contact rec = signedContact(k, c.before_signing);
    if (c.after_signing) c.after_signing(rec);
    // Uses the plain JSON encoder because rec.Encode() would refuse the broken record.
    const std::string code = codeOfJson(*json::Encode(rec));
    auto got = DecodeContact(code, genesis());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    // Encode verifies against the record's own Genesis. No case changes that field, so both paths
    // must report the same error.
    auto enc = rec.Encode();
    ASSERT_FALSE(enc);
    EXPECT_TRUE(enc.error().Is(*c.want)) << enc.error().Message();
  }

  const Contact good = signedContact(k);
  ASSERT_TRUE(good.Verify(genesis()));
  std::string upper = genesis();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other = genesis();
  // Picks a different character that is still lowercase hex, so this value is well formed and
  // fails only the comparison with the record's Genesis.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  for (const std::string& g : {upper, other, std::string(), genesis().substr(1)}) {
    SCOPED_TRACE(g);
    auto got = DecodeContact(*good.Encode(), g);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrInvalidContact));
  }
}

TEST(ContactCode, SizeLimitIsExactlyEightKiB) {
  Keys k;
  // Routes of characters the encoder escapes six-fold reach the limit within
  // the route limits; plain ones then fill it to the character.
  const size_t target_json = (kMaxContactCode - kContactPrefix.size()) / 4 * 3;
  // The 12-character prefix leaves 8180 characters, or 2045 groups of four, which hold 6135 bytes
  // of JSON with no partial group.
  ASSERT_EQ(kContactPrefix.size() + encoding::Base64UrlEncode(Bytes(target_json)).size(),
            kMaxContactCode);
  Contact c = signedContact(k, [](Contact& r) { r.Addresses.assign(kMaxRoutes, "/"); });
  auto json_size = [&] { return json::Encode(c)->size(); };
  for (size_t i = 0; json_size() + 6 <= target_json; i = (i + 1) % kMaxRoutes) {
    if (c.Addresses[i].size() < kMaxRoute) c.Addresses[i] += "<";
  }
  for (size_t i = 0; json_size() < target_json; i = (i + 1) % kMaxRoutes) {
    if (c.Addresses[i].size() < kMaxRoute) c.Addresses[i] += "a";
  }
  ASSERT_EQ(json_size(), target_json);
  // The routes changed after the first signing, so the signature must be renewed. It stays 64
  // bytes long, so the JSON keeps the size just measured.
  auto resign = [&] {
    c.Signature.clear();
    const auto sig = k.recipient.Sign(base::AsBytes(signingBytes(c)));
    c.Signature.assign(sig.begin(), sig.end());
  };
  resign();
  auto code = c.Encode();
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_EQ(code->size(), kMaxContactCode);
  auto back = DecodeContact(*code, genesis());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back->Encode(), *code);

  // One character more is refused before any decoding, however it decodes.
  auto longer = DecodeContact(*code + "A", genesis());
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().Is(ErrInvalidContactCode));

  // One more byte makes 6136, which needs two extra Base64 characters: 8194 in all, past the limit
  // of 8192.
  for (auto& r : c.Addresses) {
    if (r.size() < kMaxRoute) {
      r += "a";
      break;
    }
  }
  // Without a fresh signature Encode would fail in Verify and never reach its size test.
  resign();
  auto too_large = c.Encode();
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().Is(ErrContactTooLarge));

  // The prefix must match exactly: a missing colon, another digit or upper case is refused before
  // any Base64 is read.
  for (std::string_view bad : {"", "ekvcontact1", "ekvcontact2:e30", "EKVCONTACT1:e30"}) {
    auto got = DecodeContact(bad, genesis());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrInvalidContactCode)) << bad;
  }
}

TEST(ContactCode, NewContactNeedsBothKeys) {
  Keys k;
  // A null pointer becomes an empty SignFunc, which NewContact detects before it would call it.
  auto no_sign = NewContact(genesis(), kPeer, {}, &k.recipient_x, nullptr, k.recipientPub());
  ASSERT_FALSE(no_sign);
  EXPECT_TRUE(no_sign.error().Is(ErrMissingContactKeys));
  auto no_key = NewContact(genesis(), kPeer, {}, nullptr, k.recipientSign(), k.recipientPub());
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().Is(ErrMissingContactKeys));
  // A signer that does not belong to the public key makes no usable contact.
  auto wrong = NewContact(genesis(), kPeer, {}, &k.recipient_x, k.senderSign(), k.recipientPub());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrInvalidContactSignature));
}

TEST(ContactCode, ValidHashTakesOnlyLowercaseHex) {
  const std::string g = genesis();
  EXPECT_TRUE(validHash(g));
  std::string upper = g;
  // Relies on the golden hash containing at least one letter; digits alone would leave no position
  // to change.
  upper[upper.find_first_of("abcdef")] = 'A';
  // In order: one uppercase letter, 63 characters, 65 characters, a non-hex letter at full length,
  // and nothing.
  for (const std::string& bad :
       {upper, g.substr(1), g + "0", std::string(63, '0') + "g", std::string()}) {
    EXPECT_FALSE(validHash(bad)) << bad;
  }
}

}  // namespace
}  // namespace ekv::parcel
