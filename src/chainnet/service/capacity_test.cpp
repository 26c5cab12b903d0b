// Capacity reports and vault samples as records: their bytes against the
// independent encoder, their validity rules, and the agreement rules.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/testing.hpp"
#include "chainnet/storage/capacity.hpp"
#include "ledger/testing.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/golden_lines.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::Pub;
using ledger::testing::W;

// Lines of tests/chainnet/capacity_golden.py.
std::string G(const std::string& name) {
  // The golden file is parsed on the first call and kept in a function-local static, so later
  // lookups only search the map.
  static const std::map<std::string, std::string> lines =
      support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/capacity_golden.txt");
  auto it = lines.find(name);
  // An unknown name is recorded as a failure under that name, and the test runs on. The end
  // iterator is never dereferenced: the caller gets an empty string instead.
  EXPECT_NE(it, lines.end()) << name;
  return it == lines.end() ? std::string() : it->second;
}

std::string hex(base::ByteView b) { return encoding::HexEncode(b); }

// Appends the unit n times, so repeat("ab", 32) gives 64 characters, the length of 32 bytes
// written in hex.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The seed is 32 copies of one byte, which makes the key the same on every run. The golden lines
// depend on that: another fill byte would change the public keys and every signature built on
// them.
crypto::Ed25519PrivateKey seedKey(uint8_t fill) {
  return std::move(*crypto::Ed25519PrivateKey::FromSeed(base::Bytes(32, fill)));
}

base::Bytes pubOf(const crypto::Ed25519PrivateKey& k) {
  return base::Bytes(k.PublicKey().begin(), k.PublicKey().end());
}

base::Bytes sigBytes(const crypto::Ed25519Signature& s) { return base::Bytes(s.begin(), s.end()); }

// The golden script's records, built with this package's types.
struct GoldenRecords {
  crypto::Ed25519PrivateKey host = seedKey(1), seat = seedKey(2);
  std::string genesis = repeat("ab", 32);
  std::string parent = repeat("cd", 32);
  std::string peer = "12D3KooWGoldenPeer";
  sampleSet set;
  vaultSample sample;
  std::array<uint8_t, 32> ch{};

  GoldenRecords() {
    // The coordinator and the nonce must be in place before the challenge is computed, because
    // both enter it. The nonce is the bytes 0, 1, 2 up to 31.
    set.Coordinator = pubOf(seat);
    for (uint8_t i = 0; i < 32; ++i) set.Nonce.push_back(i);
    ch = set.challenge(genesis, parent, peer, 42);
    // The sample is first built with an empty signature, because the host signs a payload computed
    // from the other fields and the challenge. Changing a field after the next line would leave a
    // signature over old bytes.
    sample = {peer, pubOf(host), 10'000'000'000, base::Bytes(32, 9), {}};
    sample.Signature = sigBytes(host.Sign(sample.payload(ch)));
  }
  // Builds the full report from a copy of the set with the one sample added, so the set member
  // itself stays empty for the empty-set golden lines. SetHash has to be filled before signing,
  // since it stands for the set in the signed bytes, while the set itself is attached only after
  // both signatures are made.
  capacityReport report() const {
    sampleSet one = set;
    one.Samples = {sample};
    capacityReport r;
    r.SetHash = one.commitment();
    r.Genesis = genesis;
    r.Parent = parent;
    r.Slot = 42;
    r.Peer = peer;
    r.Host = pubOf(host);
    r.Seat = pubOf(seat);
    r.Ready = {std::string(64, '1'), std::string(64, '2')};
    // The addresses are listed in ascending order, "ai" before "aj", as are the two ready IDs
    // above.
    r.External = {{"ekv1aiasy4pgswagn62an33ko77jjj7tkozddulciqzg", 30'000'000'000},
                  {"ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs", 5}};
    // Host and seat sign the same payload. The seat's payload is computed when the host signature
    // is already stored, so both signatures cover the same bytes only as long as the payload
    // leaves signatures out.
    r.HostSig = sigBytes(host.Sign(r.payload()));
    r.SeatSig = sigBytes(seat.Sign(r.payload()));
    r.Set = one;
    return r;
  }
};

TEST(CapacityGolden, BytesMatchTheIndependentEncoder) {
  GoldenRecords g;
  EXPECT_EQ(hex(g.host.PublicKey()), G("host_public"));
  EXPECT_EQ(hex(g.seat.PublicKey()), G("seat_public"));
  EXPECT_EQ(hex(g.ch), G("challenge"));
  // The constructor signed the payload while the signature was still empty. Clearing it on a copy
  // recreates that state for the comparison.
  vaultSample bare = g.sample;
  bare.Signature.clear();
  EXPECT_EQ(hex(bare.payload(g.ch)), G("sample_payload"));
  EXPECT_EQ(*json::Encode(g.sample), G("sample_json"));
  EXPECT_EQ(*json::Encode(g.set), G("set_empty_json"));
  EXPECT_EQ(g.set.commitment(), G("set_empty_commitment"));
  sampleSet one = g.set;
  one.Samples = {g.sample};
  EXPECT_EQ(*json::Encode(one), G("set_json"));
  EXPECT_EQ(one.commitment(), G("set_commitment"));

  const capacityReport r = g.report();
  EXPECT_EQ(hex(r.payload()), G("report_payload"));
  EXPECT_EQ(*json::Encode(r), G("report_json"));

  // A solo report fills a different group of fields: three heights and a byte count, with no set
  // hash, ready IDs or weights. The heights are 7, 8 and 9, so an encoder that mixed two of them
  // up would not match the golden line. No signature is needed because only the payload is
  // compared.
  capacityReport solo;
  solo.Solo = true;
  solo.AnchorHeight = 7;
  solo.WalletHeight = 8;
  solo.OtherHeight = 9;
  solo.Genesis = g.genesis;
  solo.Parent = g.parent;
  solo.Slot = 3;
  solo.Peer = g.peer;
  solo.Bytes = 5'000'000'000;
  solo.Host = pubOf(g.host);
  solo.Seat = pubOf(g.seat);
  EXPECT_EQ(hex(solo.payload()), G("solo_payload"));
}

// The payload is rebuilt from the decoded fields and not taken from the received text, so a
// sender's member order must not affect what the signatures cover.
TEST(CapacityGolden, SignedBytesSurviveADecodeWhateverTheKeyOrder) {
  const std::string text = G("report_json");
  auto back = json::Decode<capacityReport>(text, json::kStrict);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(hex(back->payload()), G("report_payload"));
  // The same members with the signatures first and the set last.
  auto doc = *json::Decode<json::Value>(text);
  auto& members = doc.members();
  // The first rotation brings the last two members to the front, and the second moves the old
  // first member to the end. With members A B C D E the order becomes D E A B C and then D E B C
  // A.
  std::rotate(members.begin(), members.end() - 2, members.end());
  std::rotate(members.begin() + 2, members.begin() + 3, members.end());
  const std::string reordered = *json::Encode(doc);
  // Guards the test itself: if the rotations had left the text unchanged, the checks below would
  // only repeat the first decode.
  ASSERT_NE(reordered, text);
  auto again = json::Decode<capacityReport>(reordered, json::kStrict);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *back);
  EXPECT_EQ(hex(again->payload()), G("report_payload"));
}

// ---- report validity ----

// A report by wallet c's host under seat a, signed over what `edit` left.
capacityReport signedReport(const ledger::Config& cfg, uint64_t slot, const std::string& parent,
                            const std::function<void(capacityReport&)>& edit = {}) {
  capacityReport r;
  // The defaults follow the network so that an unedited report is valid on each one: a set hash
  // only on pair networks, and a byte count of zero in economy 3.
  if (cfg.PairNetwork()) r.SetHash = std::string(64, 'e');
  r.Genesis = ledger::GenesisID(cfg);
  r.Parent = parent;
  r.Slot = slot;
  r.Peer = "12D3KooWReporter";
  r.Bytes = cfg.EconomyVersion == 3 ? 0 : 20'000'000'000;
  r.Host = Pub('c');
  r.Seat = Pub('a');
  r.Ready = {std::string(64, '1'), std::string(64, '2')};
  r.External = {{Addr('b'), 7}};
  // The edit runs before signing, so the signatures cover the edited values. A case that should
  // fail on a rule is then not rejected merely because its signatures are stale.
  if (edit) edit(r);
  r.HostSig = sigBytes(W('c').Sign(r.payload()));
  r.SeatSig = sigBytes(W('a').Sign(r.payload()));
  return r;
}

// Makes n distinct addresses from keys that hold i in their first eight bytes, low byte first: i =
// 258 gives the bytes 2, 1, 0 and so on. Address order does not follow the number, so the list has
// to be sorted before it can serve as a valid weight list.
std::vector<std::string> sortedAddresses(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    base::Bytes key(32, 0);
    for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(i >> (8 * b));
    out.push_back(wallet::AddressFromPublicKey(key));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each ID is 48 zeros and 16 hex digits, 64 characters in all. The fixed width makes string order
// equal number order: 255 ends in 00ff and 256 in 0100. The buffer has a 17th byte for the
// terminator.
std::vector<std::string> ascendingIDs(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016zx", i);
    out.push_back(std::string(48, '0') + buf);
  }
  return out;
}

TEST(CapacityReport, ValidityRule) {
  const std::string parent(64, '7');
  // One address more than the largest accepted list. The helper below takes a prefix of the sorted
  // list, so both the 4096 and the 4097 case are in order and differ only in length.
  const auto addresses = sortedAddresses(4097);
  auto weights = [&](size_t n) {
    std::vector<ledger::HostWeight> out;
    for (size_t i = 0; i < n; ++i) out.push_back({addresses[i], 1});
    return out;
  };
  using Edit = std::function<void(capacityReport&)>;
  struct Case {
    const char* name;
    ledger::Config cfg;
    Edit before;  // changes that are signed
    Edit after;   // changes made after signing
    bool valid;
  };
  const ledger::Config v3 = testing::CommitteeV3(), v2 = ledger::testing::Keys(),
                       pair = ledger::testing::Pair();
  // Limits are tested from both sides, one step apart: 256 and 257 ready IDs, 4096 and 4097
  // weights. In economy 2 the vault size must be a whole number of gigabytes from 5,000,000,000 to
  // kMaxHostBytes, so 4,999,999,999 and 5,500,000,000 both fail.
  const Case cases[] = {
      {"economy 3", v3, {}, {}, true},
      {"economy 3 with one byte", v3, [](auto& r) { r.Bytes = 1; }, {}, false},
      {"economy 3 solo", v3, [](auto& r) { r.Solo = true; }, {}, false},
      {"pair", pair, {}, {}, true},
      {"pair without a set hash", pair, [](auto& r) { r.SetHash.clear(); }, {}, false},
      {"set hash off the pair network",
       v3,
       [](auto& r) { r.SetHash = std::string(64, 'e'); },
       {},
       false},
      {"sample set off the pair network", v3, {}, [](auto& r) { r.Set = sampleSet{}; }, false},
      {"economy 2 lowest vault", v2, [](auto& r) { r.Bytes = 5'000'000'000; }, {}, true},
      {"economy 2 highest vault", v2, [](auto& r) { r.Bytes = kMaxHostBytes; }, {}, true},
      {"economy 2 below the lowest", v2, [](auto& r) { r.Bytes = 4'999'999'999; }, {}, false},
      {"economy 2 above the highest",
       v2,
       [](auto& r) { r.Bytes = kMaxHostBytes + kGigabyte; },
       {},
       false},
      {"economy 2 half a gigabyte", v2, [](auto& r) { r.Bytes = 5'500'000'000; }, {}, false},
      {"256 ready", v3, [](auto& r) { r.Ready = ascendingIDs(256); }, {}, true},
      {"257 ready", v3, [](auto& r) { r.Ready = ascendingIDs(257); }, {}, false},
      {"4096 weights", v3, [&](auto& r) { r.External = weights(4096); }, {}, true},
      {"4097 weights", v3, [&](auto& r) { r.External = weights(4097); }, {}, false},
      {"repeated ready",
       v3,
       [](auto& r) {
         // Ready IDs must ascend strictly; an equal neighbour is refused just like a descending
         // one.
         r.Ready = {r.Ready[0], r.Ready[0]};
       },
       {},
       false},
      {"descending ready", v3, [](auto& r) { std::swap(r.Ready[0], r.Ready[1]); }, {}, false},
      {"ready not an identifier",
       v3,
       [](auto& r) { r.Ready[1] = std::string(64, 'G'); },
       {},
       false},
      {"equal addresses",
       v3,
       [](auto& r) {
         // The two weights differ on purpose: entries count as duplicates by address alone.
         r.External = {{Addr('b'), 1}, {Addr('b'), 2}};
       },
       {},
       false},
      {"zero weight",
       v3,
       [](auto& r) {
         // A host with nothing to credit has to be left out of the list, not entered with zero.
         r.External = {{Addr('b'), 0}};
       },
       {},
       false},
      {"weight above a vault",
       v3,
       [](auto& r) {
         r.External = {{Addr('b'), kMaxHostBytes + 1}};
       },
       {},
       false},
      {"not an address",
       v3,
       [](auto& r) {
         r.External = {{"ekv1nope", 1}};
       },
       {},
       false},
      {"other slot", v3, [](auto& r) { r.Slot = 9; }, {}, false},
      {"other parent", v3, [](auto& r) { r.Parent = std::string(64, '8'); }, {}, false},
      {"other genesis", v3, [](auto& r) { r.Genesis = std::string(64, '9'); }, {}, false},
      {"empty peer", v3, [](auto& r) { r.Peer.clear(); }, {}, false},
      {"long peer", v3, [](auto& r) { r.Peer = std::string(129, 'p'); }, {}, false},
      {"seat outside the committee", v3, [](auto& r) { r.Seat = Pub('d'); }, {}, false},
      {"flipped solo flag", v2, {}, [](auto& r) { r.Solo = true; }, false},
      {"changed ready", v3, {}, [](auto& r) { r.Ready.pop_back(); }, false},
      {"changed weight", v3, {}, [](auto& r) { r.External[0].Bytes = 8; }, false},
      {"no host signature", v3, {}, [](auto& r) { r.HostSig.clear(); }, false},
      {"seat signature under the host", v3, {}, [](auto& r) { r.HostSig = r.SeatSig; }, false},
  };
  for (const auto& c : cases) {
    // Every report is checked for slot 5 and the parent above. Edits in "before" are signed and
    // must fail on a rule, while edits in "after" leave the old signatures in place, so a change
    // such as a weight of 8 instead of 7 is caught by the signature check.
    capacityReport r = signedReport(c.cfg, 5, parent, c.before);
    if (c.after) c.after(r);
    EXPECT_EQ(r.valid(5, parent, c.cfg), c.valid) << c.name;
  }
}

// Empty lists are left out of the JSON, yet a sender may also write them as empty arrays. Both
// spellings must decode to a report whose rebuilt payload still matches the signatures.
TEST(CapacityReport, ValidAfterAJsonRoundTrip) {
  const ledger::Config cfg = testing::CommitteeV3();
  const std::string parent(64, '7');
  capacityReport r = signedReport(cfg, 5, parent, [](auto& x) {
    x.Ready.clear();
    x.External.clear();
  });
  const std::string text = *json::Encode(r);
  EXPECT_EQ(text.find("\"ready\""), std::string::npos);
  EXPECT_EQ(text.find("\"host_sig\":null"), std::string::npos);
  // A sender that writes the empty lists still verifies: the bytes are rebuilt.
  std::string with_lists = text;
  // Inserts just before the closing brace, the last character of the text.
  with_lists.insert(with_lists.size() - 1, ",\"ready\":[],\"external\":[]");
  for (const auto& t : {text, with_lists}) {
    auto back = json::Decode<capacityReport>(t, json::kStrict);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->valid(5, parent, cfg)) << t;
  }
}

// ---- vault samples ----

struct SampleFixture {
  // Members are initialised in the order they are declared, and the genesis ID is computed from
  // cfg, so cfg must stay above it.
  ledger::Config cfg = ledger::testing::Pair();
  std::string genesis = ledger::GenesisID(cfg);
  std::string parent = std::string(64, '3');
  uint64_t slot = 11;
  sampleSet set;
  SampleFixture() {
    set.Nonce = base::Bytes(32, 4);
    set.Coordinator = Pub('a');
  }
  // Signs over the challenge of the fixture's own set, whatever set the sample is later placed in.
  // The peer has been moved into the sample by then, so the challenge must read s.Peer and not the
  // parameter.
  vaultSample make(char wallet, std::string peer, uint64_t bytes = 10'000'000'000) const {
    vaultSample s{std::move(peer), Pub(wallet), bytes, base::Bytes(32, 5), {}};
    s.Signature = sigBytes(W(wallet).Sign(s.payload(set.challenge(genesis, parent, s.Peer, slot))));
    return s;
  }
  // Rebuilds the challenge from the set passed in. A set with another nonce or coordinator
  // therefore gives a different challenge, and the sample's signature no longer fits.
  bool sampleValid(const sampleSet& st, const vaultSample& s) const {
    return s.valid(st.challenge(genesis, parent, s.Peer, slot));
  }
  // Samples of wallets a..c, ascending by wallet address.
  std::vector<vaultSample> three() const {
    std::vector<vaultSample> out{make('a', "peerA"), make('b', "peerB"), make('c', "peerC")};
    // A set must list its wallets in ascending address order, and the letters a to c say nothing
    // about the order of their addresses.
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
      return wallet::AddressFromPublicKey(x.Host) < wallet::AddressFromPublicKey(y.Host);
    });
    return out;
  }
};

TEST(VaultSample, SizeRule) {
  SampleFixture f;
  // The sample limits differ from those of an economy 2 report, which accepts 5 GB: here 9 GB is
  // refused and 10 GB accepted. Each sample is signed with the size under test, so a refusal comes
  // from the size and not from the signature.
  const std::pair<uint64_t, bool> cases[] = {
      {9'000'000'000, false},
      {10'000'000'000, true},
      {10'500'000'000, false},
      {kMaxHostBytes, true},
      {kMaxHostBytes + kGigabyte, false},
  };
  for (auto [bytes, valid] : cases)
    EXPECT_EQ(f.sampleValid(f.set, f.make('b', "peerB", bytes)), valid) << bytes;
}

TEST(VaultSample, SetValidity) {
  SampleFixture f;
  sampleSet ok = f.set;
  ok.Samples = f.three();
  EXPECT_TRUE(ok.valid(f.parent, f.slot, f.cfg));
  // Slot and parent are part of each sample's challenge, so samples signed for one slot cannot be
  // reused for the next or under another parent.
  EXPECT_FALSE(ok.valid(f.parent, f.slot + 1, f.cfg));
  EXPECT_FALSE(ok.valid(std::string(64, '4'), f.slot, f.cfg));
  EXPECT_FALSE(ok.valid(f.parent, f.slot, testing::CommitteeV3())) << "only pair networks sample";

  struct Case {
    const char* name;
    std::function<void(sampleSet&)> edit;
  };
  // The edits fall into two groups. Some break the shape of the set: order, repeats, nonce length,
  // or a coordinator with no seat. The last three keep the shape intact, and the set fails because
  // its samples were signed over other values.
  const Case cases[] = {
      {"one wallet from two peers",
       [&](sampleSet& s) { s.Samples.push_back(f.make('c', "peerZ")); }},
      {"descending wallets", [](sampleSet& s) { std::swap(s.Samples[0], s.Samples[1]); }},
      {"one peer twice",
       [&](sampleSet& s) {
         // Wallet d's address sorts after a..c, so only the repeated peer fails.
         s.Samples.push_back(f.make('d', s.Samples[0].Peer));
       }},
      {"short nonce", [](sampleSet& s) { s.Nonce.pop_back(); }},
      {"coordinator without a seat", [](sampleSet& s) { s.Coordinator = Pub('c'); }},
      {"changed nonce", [](sampleSet& s) { s.Nonce[0] ^= 1; }},
      {"other seat as coordinator", [](sampleSet& s) { s.Coordinator = Pub('b'); }},
      {"forged digest", [](sampleSet& s) { s.Samples[1].Digest[0] ^= 1; }},
  };
  ASSERT_LT(wallet::AddressFromPublicKey(Pub('c')), wallet::AddressFromPublicKey(Pub('d')))
      << "the repeated-peer case needs d last";
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the valid set, so one case cannot make the next one fail.
    sampleSet s = ok;
    c.edit(s);
    EXPECT_FALSE(s.valid(f.parent, f.slot, f.cfg)) << c.name;
  }
}

TEST(VaultSample, NonceAndCoordinatorBindEverySample) {
  SampleFixture f;
  const auto samples = f.three();
  sampleSet other_nonce = f.set, other_coordinator = f.set;
  // One flipped bit in the last nonce byte is enough: the samples are not signed again, so they
  // must fail under the changed set.
  other_nonce.Nonce[31] ^= 1;
  other_coordinator.Coordinator = Pub('b');
  for (const auto& s : samples) {
    EXPECT_TRUE(f.sampleValid(f.set, s));
    EXPECT_FALSE(f.sampleValid(other_nonce, s));
    EXPECT_FALSE(f.sampleValid(other_coordinator, s));
  }
}

TEST(VaultSample, CommitmentFollowsTheSamples) {
  SampleFixture f;
  sampleSet full = f.set;
  full.Samples = f.three();
  sampleSet fewer = full;
  // Removing the middle sample keeps the other two in ascending order, and each signature covers
  // its own sample only, so the smaller set is still valid. Its commitment must change all the
  // same, or a dropped sample would go unnoticed.
  fewer.Samples.erase(fewer.Samples.begin() + 1);
  EXPECT_NE(full.commitment(), fewer.commitment());
  EXPECT_NE(fewer.commitment(), f.set.commitment());
  EXPECT_TRUE(fewer.valid(f.parent, f.slot, f.cfg)) << "the remaining samples stay valid";
  EXPECT_TRUE(canonicalID(full.commitment()));
}

// ---- agreement ----

// Reports of the given seats, each with its own ready IDs and weights;
// agreement reads only these members.
capacityReport agreed(char seat, std::vector<std::string> ready,
                      std::vector<ledger::HostWeight> external) {
  // The report carries no signatures, so valid() would refuse it; it is meant to be handed
  // straight to the agreement functions.
  capacityReport r;
  r.Seat = Pub(seat);
  r.Ready = std::move(ready);
  r.External = std::move(external);
  return r;
}

TEST(PairCapacity, QuorumOfReportsAndTheQuorumThLargestWeight) {
  SampleFixture f;
  const std::string host20 = wallet::AddressFromPublicKey(Pub('b'));
  const std::string host40 = wallet::AddressFromPublicKey(Pub('c'));
  const std::string x(64, '1'), y(64, '2'), z(64, '3');
  const uint64_t GB = kGigabyte;
  // ID y is in all three reports, x only in the first and z only in the second. Both hosts get the
  // same measured weights, so any difference in their credit comes from their samples.
  std::vector<capacityReport> reports{
      agreed('a', {x, y}, {{host20, 40 * GB}, {host40, 40 * GB}}),
      agreed('b', {y, z}, {{host20, 30 * GB}, {host40, 30 * GB}}),
      agreed('a', {y}, {{host20, 10 * GB}, {host40, 10 * GB}}),
  };
  sampleSet set = f.set;
  set.Samples = {f.make('b', "peerB", 20 * GB), f.make('c', "peerC", 40 * GB)};
  std::sort(set.Samples.begin(), set.Samples.end(), [](const auto& p, const auto& q) {
    return wallet::AddressFromPublicKey(p.Host) < wallet::AddressFromPublicKey(q.Host);
  });
  // Only the first report carries the sample set, and that is enough for the agreement to use it.
  reports[0].Set = set;
  // The expected values below hold only for a quorum of 2: y needs two reports, and the credited
  // weight is the second largest.
  ASSERT_EQ(f.cfg.Quorum(), 2);

  // With a quorum of 2, the values 40, 30 and 10 GB give 30 GB, the largest amount that two
  // reports reach. The 40 GB sample covers it. The 20 GB sample does not, and that host is then
  // dropped from the occupied list rather than cut down to 20 GB.
  const pairAgreement a = pairCapacity(reports, f.cfg);
  EXPECT_EQ(a.ready, std::vector<std::string>{y}) << "x and z are in one report only";
  std::vector<ledger::HostWeight> verified;
  for (const auto& s : set.Samples)
    verified.push_back({wallet::AddressFromPublicKey(s.Host), s.Bytes});
  EXPECT_EQ(a.verified, verified);
  // 40, 30 and 10 GB measured: 30 GB for the host whose sample covers it,
  // nothing for the one whose sample shows 20 GB.
  EXPECT_EQ(a.occupied, (std::vector<ledger::HostWeight>{{host40, 30 * GB}}));

  // Below the quorum of values, or without the set, nothing is credited.
  std::vector<capacityReport> one_value = reports;
  // With the other two lists emptied, each host has a single value left, one short of the quorum.
  one_value[1].External.clear();
  one_value[2].External.clear();
  EXPECT_TRUE(pairCapacity(one_value, f.cfg).occupied.empty());
  std::vector<capacityReport> no_set = reports;
  no_set[0].Set.reset();
  const pairAgreement none = pairCapacity(no_set, f.cfg);
  // Without the set even the ready IDs are empty, although y still appears in three reports.
  EXPECT_TRUE(none.ready.empty() && none.verified.empty() && none.occupied.empty());
  // A single report is below the quorum, so even the samples it carries are not taken as verified.
  EXPECT_TRUE(pairCapacity({reports[0]}, f.cfg).verified.empty());
}

TEST(CommonCapacity, BestAgreeingPeerReportOfTheLowestSeat) {
  const ledger::Config cfg = testing::CommitteeV3();
  const auto seats = ledger::testing::SeatWallets(cfg);
  ASSERT_EQ(seats.size(), 3u);
  const std::string p(64, '1'), q(64, '2'), r(64, '3'), s(64, '4');
  const std::string hostB = Addr('b'), hostD = Addr('d');
  // This is the report of the first seat, against which the other two are compared. The second
  // seat shares p and q with it, the third shares p, q and r.
  const capacityReport ref = agreed(seats[0], {p, q, r}, {{hostB, 50}, {hostD, 10}});
  const capacityReport two = agreed(seats[1], {p, q, s}, {{hostB, 70}});
  const capacityReport three = agreed(seats[2], {p, q, r}, {{hostB, 40}, {hostD, 10}});

  // The third seat's report is chosen for its three shared IDs. Host B then gets the smaller of 50
  // and 40, and host D the 10 on which both agree.
  auto [ready, weights] = commonCapacity({three, ref, two}, {}, cfg);
  EXPECT_EQ(ready, (std::vector<std::string>{p, q, r})) << "three agrees on 3, two on 2";
  // Economy 3 credits any available address with the smaller value.
  EXPECT_EQ(weights, (std::vector<ledger::HostWeight>{{hostB, 40}, {hostD, 10}}));
  // Seat order decides, not the order of the proposal.
  EXPECT_EQ(commonCapacity({two, three, ref}, {}, cfg), commonCapacity({ref, two, three}, {}, cfg));
  // Contributors' vaults are not credited twice.
  auto [r2, w2] = commonCapacity({ref, three}, {{hostB, 5}}, cfg);
  // Host B is listed as a contributor with 5, which matches neither reported value. It is left out
  // because of its address; the amount does not matter.
  EXPECT_EQ(w2, (std::vector<ledger::HostWeight>{{hostD, 10}}));
  // One report has no second one to agree with, so the ready list is empty.
  EXPECT_TRUE(commonCapacity({ref}, {}, cfg).first.empty());

  // Other economies credit only exactly equal values.
  ledger::Config v2 = cfg;
  // Under economy 2 the smaller value is not used: 50 against 40 drops host B, while 10 against 10
  // keeps host D.
  v2.EconomyVersion = 2;
  auto [r3, w3] = commonCapacity({ref, three}, {}, v2);
  EXPECT_EQ(w3, (std::vector<ledger::HostWeight>{{hostD, 10}}));
  // Among equal ready counts the report with more weights wins.
  const capacityReport more = agreed(seats[1], {p}, {{hostB, 50}, {hostD, 10}});
  // Both candidates share just p with the reference, so the ready count is a tie. The report with
  // two matching weights must win over the one with a single weight, even though the latter comes
  // first in the list passed below.
  const capacityReport fewer = agreed(seats[2], {p}, {{hostD, 10}});
  EXPECT_EQ(commonCapacity({ref, fewer, more}, {}, v2).second.size(), 2u);
}

}  // namespace
}  // namespace ekv::chainnet
