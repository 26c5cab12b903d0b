/*
 * Checks advertisement encoding, signing and validation against fixed records and tables of small
 * changes. The golden test reads records from a text file, compares their signing bytes and JSON,
 * and has peerExchange build the same ones. The table tests expect exact error messages, which
 * shows which rule refused the input and so pins the order of the rules. Times are passed in, so
 * no result depends on the wall clock. The last test covers the difference between received text
 * and the record that was signed.
 */
#include "p2p/advertisement.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "p2p/exchange.hpp"
#include "p2p/testing.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::p2p {
namespace {

using testing::idOf;
using testing::resigned;
using testing::signedAd;

const std::string kGenesis = "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7";
// Unix seconds at which the records signed in these tests are issued; most judging times are
// offsets from it.
constexpr int64_t kAt = 1766000000;

SystemTime at(int64_t seconds) { return SystemTime{std::chrono::seconds(seconds)}; }

// One record of the golden file: the inputs to build an advertisement from, and the signing bytes
// and JSON that must come out.
struct goldenCase {
  std::string name;
  uint8_t seed = 0;
  uint64_t sequence = 0;
  std::vector<std::string> addresses;
  std::string signing_hex;
  std::string json;
};

// Reads "key value" lines. A "case" line opens a new record and the following lines fill it, with
// "address" allowed to repeat. Lines without a space, or before the first case, are skipped. A
// file that cannot be opened gives an empty list, which the count in the golden test catches.
std::vector<goldenCase> readGolden() {
  std::ifstream in(EKV_SOURCE_DIR "/tests/p2p/advertisement_golden.txt");
  std::vector<goldenCase> out;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space only, so a value may contain spaces itself.
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "case") out.push_back({value});
    if (out.empty()) continue;
    auto& c = out.back();
    // The seed is written in hexadecimal: "10" means 16.
    if (key == "seed") c.seed = static_cast<uint8_t>(std::stoul(value, nullptr, 16));
    if (key == "sequence") c.sequence = std::stoull(value);
    if (key == "address") c.addresses.push_back(value);
    if (key == "signing") c.signing_hex = value;
    if (key == "json") c.json = value;
  }
  return out;
}

// Takes each record both ways: decoded from its JSON and encoded again, then built from seed, time
// and addresses. Both must reach the same text, so a change in field order, number format or key
// omission shows up here.
TEST(Advertisement, GoldenRecordsFromAnIndependentEncoder) {
  auto cases = readGolden();
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    auto ad = json::Decode<advertisement>(c.json, json::kStrict);
    ASSERT_TRUE(ad) << c.name << ": " << ad.error().Message();
    EXPECT_EQ(ad->Sequence, c.sequence) << c.name;  // exact beyond 2^53
    auto msg = ad->signingBytes();
    ASSERT_TRUE(msg);
    EXPECT_EQ(encoding::HexEncode(*msg), c.signing_hex) << c.name;
    // An empty signature must leave its key out altogether, not appear as an empty value.
    EXPECT_EQ(base::AsText(*msg).find("\"signature\""), std::string::npos) << c.name;
    EXPECT_EQ(*json::Encode(*ad), c.json) << c.name;
    // Judged at its own issue time, so the fixed records never expire.
    auto rec = validateAdvertisement("devnet-v2", kGenesis, true, at(ad->IssuedAt), *ad);
    ASSERT_TRUE(rec) << c.name << ": " << rec.error().Message();
    EXPECT_EQ(rec->addrs.size(), c.addresses.size()) << c.name;

    // The node's own advertisement for the same key, time and addresses is
    // the same record byte for byte.
    exchangeSettings s;
    s.network = "devnet-v2";
    s.genesis = kGenesis;
    s.allow_private = true;
    s.storage = ad->Storage;
    // Captures the case by reference, which holds because `own` ends within the same loop pass.
    s.addresses = [&] { return c.addresses; };
    // No host is given: building the node's own advertisement has to work from key and settings
    // alone.
    peerExchange own(nullptr, testing::keyOf(c.seed), s);
    // The golden sequence serves as the clock in nanoseconds; the issue and expiry times in the
    // JSON must follow from it.
    auto mine = own.selfAdvertisement(SystemTime{std::chrono::nanoseconds(c.sequence)});
    ASSERT_TRUE(mine);
    EXPECT_EQ(*json::Encode(*mine), c.json) << c.name;
  }
}

// Runs single addresses through the rules without any signature. The rows roughly follow the order
// of the checks, and a refused row names the first rule it breaks.
TEST(Advertisement, AddressRules) {
  const std::string me = idOf(1), relay = idOf(2);
  const PeerId peer = *PeerId::Parse(me);
  struct Case {
    std::string text;
    bool allow_private;
    std::string err;                  // empty: accepted
    std::vector<std::string> groups;  // when accepted
  };
  // The suffix that an address of this peer must end in.
  const std::string p = "/p2p/" + me;
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/" + std::string(500, '1') + p, true, "advertised address is too long"},
      {"/ip4/1.2.3.4/tcp/80", true, "advertised address identity mismatch"},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + relay, true, "advertised address identity mismatch"},
      {p, true, "advertised address identity mismatch"},
      {"/ip4/10.0.0.1/tcp/80" + p, false, "advertised address identity mismatch"},
      {"/ip6/2001:0db8::1/tcp/80" + p, true, "advertised address is not canonical"},
      {"/ip4/1.2.3.4/tcp/080" + p, true, "advertised address is not canonical"},
      {"/dns4/example.com/tcp/80" + p, true, "advertisements require IP/TCP addresses"},
      {"/ip4/1.2.3.4/udp/80" + p, true, "advertisements require IP/TCP addresses"},
      {"/ip4/1.2.3.4/tcp/80/p2p-circuit" + p, true, "advertisements require IP/TCP addresses"},
      {"/ip4/0.0.0.0/tcp/80" + p, true, "invalid advertised IP address"},
      {"/ip4/224.0.0.1/tcp/80" + p, true, "invalid advertised IP address"},
      {"/ip6/::/tcp/80" + p, true, "invalid advertised IP address"},
      {"/ip6/ff02::1/tcp/80" + p, true, "invalid advertised IP address"},
      {"/ip6/::ffff:224.0.0.1/tcp/80" + p, true, "invalid advertised IP address"},
      {"/ip4/1.2.3.4/tcp/0" + p, true, "invalid advertised TCP port"},
      {"/ip4/1.2.3.4/tcp/80/tcp/81" + p, true, "advertisements require IP/TCP addresses"},
      {"/ip4/1.2.3.4/tcp/80/ip4/5.6.7.8/tcp/81" + p, true, "unsupported advertised relay path"},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + me + "/p2p-circuit" + p, true,
       "invalid advertised relay identity"},
      {"/ip4/1.2.3.4/tcp/80" + p, false, "", {"1.2.3.0/24"}},
      {"/ip4/127.0.0.1/tcp/65535" + p, true, "", {"127.0.0.0/24"}},
      {"/ip6/2001:db8:7:8::1/tcp/80" + p, true, "", {"2001:db8:7::/48"}},
      {"/ip6/::ffff:1.2.3.4/tcp/80" + p, true, "", {"1.2.3.0/24"}},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + relay + "/p2p-circuit" + p,
       false,
       "",
       {"1.2.3.0/24", "relay:" + relay}},
  };
  for (const auto& c : cases) {
    auto r = advertisementAddress(c.text, peer, c.allow_private);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->groups, c.groups) << c.text;
      // The transport comes back without its final peer part, so adding the suffix must restore
      // the input exactly.
      EXPECT_EQ(r->transport.ToString() + p, c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
}

// Starts from one valid record and changes one thing at a time, judging it at a chosen second.
// Since the signature is checked late, a change meant for another rule is mostly signed again.
TEST(Advertisement, ValidationRulesInOrder) {
  // {id} stands for the signer's peer ID. The two are already in ascending order, "1" before "5",
  // as validation demands.
  const std::string a1 = "/ip4/1.2.3.4/tcp/80/p2p/{id}", a2 = "/ip4/5.6.7.8/tcp/80/p2p/{id}";
  const auto base = signedAd(1, kAt, {a1, a2}, true, 5);
  struct Case {
    std::string name;
    std::function<advertisement()> make;
    int64_t now;
    std::string err;
  };
  // Returns a maker that copies the base record, applies f and signs again with key 1. With `sign`
  // false the old signature, or the lack of one, is kept, for rows about the signature or the key
  // size. The inner lambda captures by value because it runs after this call has returned.
  auto edit = [&](std::function<void(advertisement&)> f, bool sign = true) {
    return [=] {
      auto ad = base;
      f(ad);
      return sign ? resigned(ad, 1) : ad;
    };
  };
  const std::string other_id = idOf(2);
  const Case cases[] = {
      {"valid", [&] { return base; }, kAt, ""},
      {"issued 30 s ahead", [&] { return base; }, kAt - 30, ""},
      {"issued 31 s ahead", [&] { return base; }, kAt - 31,
       "expired or invalid advertisement lifetime"},
      {"599 s old", [&] { return base; }, kAt + 599, ""},
      {"600 s old", [&] { return base; }, kAt + 600, "expired or invalid advertisement lifetime"},
      {"no addresses", [] { return signedAd(1, kAt); }, kAt, ""},
      {"empty address list", edit([](auto& ad) { ad.Addresses.emplace(); }), kAt, ""},
      {"version 3", edit([](auto& ad) { ad.Version = 3; }), kAt,
       "advertisement belongs to another protocol or genesis"},
      {"other network", edit([](auto& ad) { ad.Network = "lab"; }), kAt,
       "advertisement belongs to another protocol or genesis"},
      {"other genesis", edit([](auto& ad) { ad.GenesisHash = std::string(64, 'a'); }), kAt,
       "advertisement belongs to another protocol or genesis"},
      {"short key", edit([](auto& ad) { ad.PublicKey.pop_back(); }, false), kAt,
       "invalid advertisement bounds"},
      {"no signature", edit([](auto& ad) { ad.Signature.clear(); }, false), kAt,
       "invalid advertisement bounds"},
      {"three addresses",
       edit([&](auto& ad) { ad.Addresses->push_back("/ip4/9.9.9.9/tcp/80/p2p/" + ad.PeerID); }),
       kAt, "invalid advertisement bounds"},
      {"issued at zero", edit([](auto& ad) {
         // Chosen so that nothing but the zero issue time is wrong at second 100: 0 is within 600
         // s of now, 600 is the right expiry and still ahead, and sequence 1 divides down to
         // second 0.
         ad.IssuedAt = 0;
         ad.ExpiresAt = 600;
         ad.Sequence = 1;
       }),
       100, "expired or invalid advertisement lifetime"},
      {"lifetime 601", edit([](auto& ad) { ad.ExpiresAt += 1; }), kAt,
       "expired or invalid advertisement lifetime"},
      {"sequence of another second", edit([](auto& ad) { ad.Sequence += 1000000000u; }), kAt,
       "expired or invalid advertisement lifetime"},
      {"key of another peer", edit([&](auto& ad) { ad.PeerID = other_id; }), kAt,
       "advertisement key does not determine peer identity"},
      {"changed after signing", edit([](auto& ad) { ad.Storage = false; }, false), kAt,
       "invalid advertisement signature"},
      {"signed by another key",
       [&] {
         // Key and peer ID stay those of key 1, so the record passes the identity check and fails
         // at the signature.
         auto ad = base;
         return resigned(ad, 2);
       },
       kAt, "invalid advertisement signature"},
      {"descending", edit([](auto& ad) { std::swap((*ad.Addresses)[0], (*ad.Addresses)[1]); }), kAt,
       "duplicate or unsorted advertised addresses"},
      {"twice", edit([](auto& ad) { (*ad.Addresses)[1] = (*ad.Addresses)[0]; }), kAt,
       "duplicate or unsorted advertised addresses"},
      {"relay is the peer itself", edit([](auto& ad) {
         // The address parses and is canonical, so it gets as far as the relay check, where relay
         // and peer turn out equal.
         ad.Addresses = {
             {"/ip4/1.2.3.4/tcp/80/p2p/" + ad.PeerID + "/p2p-circuit/p2p/" + ad.PeerID}};
       }),
       kAt, "invalid advertised relay identity"},
      {"non-canonical IPv6",
       edit([](auto& ad) { ad.Addresses = {{"/ip6/2a00:0001::1/tcp/80/p2p/" + ad.PeerID}}; }), kAt,
       "advertised address is not canonical"},
      {"private address",
       edit([](auto& ad) { ad.Addresses = {{"/ip4/10.1.2.3/tcp/80/p2p/" + ad.PeerID}}; }), kAt,
       "advertised address identity mismatch"},
  };
  for (const auto& c : cases) {
    const auto ad = c.make();
    // Private addresses are not allowed here, which the last row of the table relies on.
    auto rec = validateAdvertisement("devnet-v2", kGenesis, false, at(c.now), ad);
    if (c.err.empty()) {
      ASSERT_TRUE(rec) << c.name << ": " << rec.error().Message();
      EXPECT_EQ(rec->ad, ad) << c.name;
      EXPECT_EQ(rec->id.ToString(), ad.PeerID) << c.name;
      EXPECT_EQ(rec->addrs.size(), ad.addressCount()) << c.name;
    } else {
      ASSERT_FALSE(rec) << c.name;
      // Comparing the whole message matters: several rows would be refused by a later rule too,
      // and the text tells which came first.
      EXPECT_EQ(rec.error().Message(), c.err) << c.name;
    }
  }
  // Judged at 599 s and 600 s after issue, by fractions of a second.
  EXPECT_TRUE(validateAdvertisement("devnet-v2", kGenesis, false,
                                    at(kAt + 599) + std::chrono::milliseconds(999), base));

  // Groups: distinct, first seen first, over both addresses.
  auto rec = *validateAdvertisement(
      "devnet-v2", kGenesis, false, at(kAt),
      signedAd(1, kAt,
               {"/ip4/1.2.3.4/tcp/80/p2p/" + idOf(2) + "/p2p-circuit/p2p/{id}",
                "/ip4/1.2.3.9/tcp/81/p2p/{id}"}));
  EXPECT_EQ(rec.groups, (std::vector<std::string>{"1.2.3.0/24", "relay:" + idOf(2)}));
  EXPECT_EQ(rec.addrs.at(1).ToString(), "/ip4/1.2.3.9/tcp/81");
}

// Verification works on the decoded record, so changes to the text that decode away do no harm,
// while a change that survives decoding breaks the signature.
TEST(Advertisement, ReceivedTextIsReencodedBeforeVerifying) {
  const auto ad = signedAd(1, kAt, {"/ip4/1.2.3.4/tcp/80/p2p/{id}"}, true);
  const std::string text = *json::Encode(ad);
  // White space and a key in other case decode to the same record, which verifies.
  std::string loose = text;
  // Position 1 is just after the opening brace, where JSON allows white space.
  loose.insert(1, " ");
  // 9 is the length of the key with both quotes: 7 letters and 2 marks.
  loose.replace(loose.find("\"storage\""), 9, "\"Storage\"");
  auto back = json::Decode<advertisement>(loose, json::kStrict);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(validateAdvertisement("devnet-v2", kGenesis, false, at(kAt), *back));
  // "addresses": [] is not null: a signature over one is not one over the other.
  auto empty = resigned(
      [&] {
        auto a = ad;
        // Makes the list present but empty, which encodes as [] rather than null.
        a.Addresses.emplace();
        return a;
      }(),
      1);
  auto null_text = *json::Encode(empty);
  // Swaps the 14 characters of "addresses":[] for the null form and leaves the signature made over
  // [] in place.
  null_text.replace(null_text.find("\"addresses\":[]"), 14, "\"addresses\":null");
  auto nulled = json::Decode<advertisement>(null_text, json::kStrict);
  ASSERT_TRUE(nulled);
  // A null list is acceptable in itself and the earlier rules still hold, so the signature is what
  // fails.
  EXPECT_EQ(validateAdvertisement("devnet-v2", kGenesis, false, at(kAt), *nulled).error().Message(),
            "invalid advertisement signature");
}

}  // namespace
}  // namespace ekv::p2p
