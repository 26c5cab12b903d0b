/*
 * Exercises signing, verification, the merge rule, the Book and the hint file, from single
 * functions up to crashes, power cuts and killed writers. Contact, Hint and Resigned build records
 * from signers derived from a small number, so the same number gives the same peer and host
 * wherever it appears. The times in those records are offsets from kNow, which keeps expiry
 * independent of the clock. Tests that touch the disk use the Files fixture with its own temporary
 * folder, and FaultFs either records file operations or makes a chosen one fail. Refusals are
 * mostly told apart by their exact error text, so rewording a message breaks tests here.
 */
#include "peercontact/peercontact.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "onion/golden.hpp"  // tests/onion
#include "onion/tor.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::peercontact {
namespace {

namespace fs = std::filesystem;
using localfs::testing::FaultFs;
using localfs::testing::Op;
using localfs::testing::Pending;
using onion::testing::Golden;

TimePoint At(int64_t unix) { return TimePoint{std::chrono::seconds(unix)}; }

// Dereferences the result unchecked, so it is for hex that is known to be well formed.
Bytes Unhex(const std::string& h) { return *encoding::HexDecode(h); }

// A node's key as contacts are signed with it: seed, then public key.
struct Signer {
  Bytes priv;
  std::string host;
  std::string peer;
};

// Derives everything from the seed, so equal seeds give equal signers. Results are dereferenced
// unchecked, which suits the 32-byte seeds used here.
Signer MakeSigner(ByteView seed) {
  auto key = *crypto::Ed25519PrivateKey::FromSeed(seed);
  Signer s;
  s.priv.assign(seed.begin(), seed.end());
  s.priv.insert(s.priv.end(), key.PublicKey().begin(), key.PublicKey().end());
  // The host comes from a hash of the seed and not from the signing key. Records still verify,
  // because check tests the form of the host and does not tie it to the peer ID.
  auto host_key = crypto::Sha256(seed);
  s.host = onion::HostFromKey(host_key);
  s.peer = *keyID(key.PublicKey());
  return s;
}

// Adding 1 keeps signer 0 from having an all-zero seed. The value is cut to one byte, so numbers
// from 0 to 254 give distinct signers; 256 would repeat signer 0.
Signer MakeSigner(int i) { return MakeSigner(Bytes(32, static_cast<uint8_t>(i + 1))); }

// Any 64 lower-case hex digits pass validGenesis; tests of another network use 64 times 'b'.
const std::string kGenesis(64, 'a');
constexpr int64_t kNow = 1800000000;

// Sign does not judge the issue time, so this can also make contacts that are expired or lie in
// the future, and leave it to Verify to refuse them.
Record Contact(int signer, int64_t issued, const std::string& genesis = kGenesis) {
  auto s = MakeSigner(signer);
  return *Sign(s.priv, genesis, s.host, At(issued));
}

// The counterpart of Contact with the hint tag and the 365-day lifetime.
Record Hint(int signer, int64_t issued, const std::string& genesis = kGenesis) {
  auto s = MakeSigner(signer);
  return *SignHint(s.priv, genesis, s.host, At(issued));
}

// Signs r again after a change, so that only the changed rule can refuse it.
Record Resigned(Record r, int signer, bool hint = false) {
  auto s = MakeSigner(signer);
  // r.PublicKey is left as it is, so signer must be the one that made r; with another number the
  // new signature would not match the key in the record.
  auto key = *crypto::Ed25519PrivateKey::FromSeed(ByteView(s.priv).first(32));
  // The kind has to be given, because the two messages start with different tags and the record
  // itself does not say which it is.
  auto sig = key.Sign(hint ? hintMessage(r) : signingBytes(r));
  r.Signature.assign(sig.begin(), sig.end());
  return r;
}

// Reads in binary so that the bytes can be compared exactly. A file that cannot be opened gives an
// empty string, not a failure.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ekv-contacts-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the final name is
    // read back from t.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    path_ = (dir_ / "wallet-contacts.json").string();
  }
  void TearDown() override {
    // The error_code form does not throw when the removal fails, so a cleanup problem does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed open is recorded as a test failure and gives a null pointer, so a caller that
  // dereferences it relies on the file being readable.
  std::unique_ptr<Book> OpenBook(int64_t now = kNow) {
    auto b = Book::Open(path_, kGenesis, At(now));
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  fs::path dir_;
  std::string path_;
};

TEST(Contacts, SigningBytesMatchAnIndependentEncoder) {
  auto g = Golden();
  ASSERT_FALSE(g.empty()) << "tests/onion/golden.txt missing";
  Bytes seed = Unhex(g["contact.signer_seed"]);
  Signer s = MakeSigner(seed);
  std::string host = g["host.hashed"];
  // The extra 999 milliseconds must vanish: the expected issue time is still 1800000000, and the
  // signature could not match the golden one if it were rounded up.
  auto c =
      Sign(s.priv, g["contact.genesis"], host, At(1800000000) + std::chrono::milliseconds(999));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->PeerID, g["contact.peer_id"]);
  EXPECT_EQ(c->IssuedAt, 1800000000);
  EXPECT_EQ(c->ExpiresAt, 1800000000 + 604800);
  EXPECT_EQ(signingBytes(*c), Unhex(g["contact.signing_bytes"]));
  EXPECT_EQ(c->Signature, Unhex(g["contact.signature"]));
  EXPECT_TRUE(c->Verify(g["contact.genesis"], At(1800000000)));

  // The same key, host and second as the contact above, so the signing bytes differ just by the
  // tag and the expiry.
  auto h = SignHint(s.priv, g["contact.genesis"], host, At(1800000000));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ExpiresAt, 1800000000 + 31536000);
  EXPECT_EQ(hintMessage(*h), Unhex(g["hint.signing_bytes"]));
  EXPECT_EQ(h->Signature, Unhex(g["hint.signature"]));
  auto file = EncodeHints({*h}, g["contact.genesis"], At(1800000000));
  ASSERT_TRUE(file) << file.error().Message();
  // The whole file is compared byte for byte, which pins indentation, key order and the final line
  // feed as well as the values.
  EXPECT_EQ(*file, Unhex(g["hint.file"]));
  auto back = LiveHints(*file, g["contact.genesis"], At(1800000000));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, std::vector<Record>{*h});

  // Signatures of one kind are not taken for the other.
  EXPECT_FALSE(verifyHint(*c, g["contact.genesis"], At(1800000000)));
  Record as_contact = *h;
  // Takes over the contact's expiry, because otherwise the lifetime rule would refuse the hint
  // before its signature is looked at.
  as_contact.ExpiresAt = c->ExpiresAt;
  EXPECT_EQ(as_contact.Verify(g["contact.genesis"], At(1800000000)).error().Message(),
            "invalid Tor contact signature");

  // An empty signature must leave no key behind, since the signed bytes are built from such a
  // record. The public key is then the last field, hence the quote before the closing brace.
  Record bare = *c;
  bare.Signature.clear();
  std::string json = *json::Encode(bare);
  EXPECT_EQ(json.find("signature"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("\"}")) << json;
}

// Each case spoils one input and keeps the other two good: a key of 32 bytes without its public
// half, a genesis in capitals, one a digit short, and a host that is no valid onion name.
TEST(Contacts, SignRefusesBadInputs) {
  auto s = MakeSigner(1);
  for (auto [priv, genesis, host] :
       {std::tuple{Bytes(s.priv.begin(), s.priv.begin() + 32), kGenesis, s.host},
        {s.priv, std::string(64, 'A'), s.host},
        {s.priv, std::string(63, 'a'), s.host},
        {s.priv, kGenesis, std::string("example.onion")}}) {
    auto r = Sign(priv, genesis, host, At(kNow));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid inputs for a participant contact");
  }
}

// Breaks one rule at a time and checks which stage of the verification answers. The order of the
// stages matters here, because a record that breaks two rules reports the earlier one.
TEST(Contacts, VerifyChecksIdentityLifetimeAndSignature) {
  const Record good = Contact(1, kNow);
  const std::string other_genesis(64, 'b');
  struct Case {
    const char* name;
    Record r;
    int64_t now;
    std::string genesis;
    const char* error;  // nullptr: accepted
  };
  // Changes a copy of the good record. By default it is signed again, so a refusal comes from the
  // rule under test; with resign false the old signature stays, for cases about the signature or
  // about lengths tested before it.
  auto with = [&](auto change, bool resign = true) {
    Record r = good;
    change(r);
    return resign ? Resigned(r, 1) : r;
  };
  // The limits are tested on both sides: a contact is good for 604799 seconds and gone at 604800,
  // and an issue time 30 seconds ahead passes where 31 does not.
  std::vector<Case> cases = {
      {"fresh", good, kNow, kGenesis, nullptr},
      {"last second", good, kNow + 604799, kGenesis, nullptr},
      {"expired", good, kNow + 604800, kGenesis, "expired or invalid Tor contact lifetime"},
      {"30 s ahead", Contact(1, kNow + 30), kNow, kGenesis, nullptr},
      {"31 s ahead", Contact(1, kNow + 31), kNow, kGenesis,
       "expired or invalid Tor contact lifetime"},
      {"lifetime one second long", with([](Record& r) { r.ExpiresAt += 1; }), kNow, kGenesis,
       "expired or invalid Tor contact lifetime"},
      {"issued at zero", with([](Record& r) {
         // With now at 100, an issue time of 0 is neither ahead nor expired, and the expiry fits
         // the lifetime. Just the rule that the issue time must be positive can refuse it.
         r.IssuedAt = 0;
         r.ExpiresAt = 604800;
       }),
       100, kGenesis, "expired or invalid Tor contact lifetime"},
      {"other network", good, kNow, other_genesis, "invalid Tor contact identity or network"},
      {"invalid genesis asked", good, kNow, std::string(64, 'A'),
       "invalid Tor contact identity or network"},
      {"bad host", with([](Record& r) { r.Hostname[0] = 'A'; }), kNow, kGenesis,
       "invalid Tor contact identity or network"},
      {"long peer ID", with([](Record& r) { r.PeerID = std::string(101, '1'); }), kNow, kGenesis,
       "invalid Tor contact identity or network"},
      {"short key", with([](Record& r) { r.PublicKey.pop_back(); }, false), kNow, kGenesis,
       "invalid Tor contact identity or network"},
      {"short signature", with([](Record& r) { r.Signature.pop_back(); }, false), kNow, kGenesis,
       "invalid Tor contact identity or network"},
      {"another's peer ID", with([](Record& r) { r.PeerID = MakeSigner(2).peer; }), kNow, kGenesis,
       "invalid Tor contact signature"},
      {"changed after signing", with([](Record& r) { r.Hostname = MakeSigner(3).host; }, false),
       kNow, kGenesis, "invalid Tor contact signature"},
  };
  for (const auto& c : cases) {
    auto st = c.r.Verify(c.genesis, At(c.now));
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  // The hint rule is the same with its own lifetime and words.
  Record h = Hint(1, kNow);
  // The same edge as for contacts, with 31536000 seconds: the last valid second passes and the
  // next one fails.
  EXPECT_TRUE(verifyHint(h, kGenesis, At(kNow + 31535999)));
  EXPECT_EQ(verifyHint(h, kGenesis, At(kNow + 31536000)).error().Message(),
            "expired or invalid public peer lifetime");
  EXPECT_EQ(verifyHint(h, other_genesis, At(kNow)).error().Message(),
            "invalid public peer identity or network");
  // The new host is valid in form and the record is not signed again, so identity and lifetime
  // pass and the signature is what fails.
  h.Hostname = MakeSigner(3).host;
  EXPECT_EQ(verifyHint(h, kGenesis, At(kNow)).error().Message(), "invalid public peer signature");
}

// Calls updated directly, with no Book and no file. It does not verify records, so the clock
// passed in affects just the removal of expired ones.
TEST(Contacts, MergeRuleKeepsNewestFirstAndAtMost32) {
  std::vector<Record> list;
  bool changed;
  std::tie(list, changed) = updated(list, At(kNow), Contact(1, kNow - 10));
  ASSERT_TRUE(changed);
  // The same record or an older one of a known peer changes nothing.
  EXPECT_FALSE(updated(list, At(kNow), Contact(1, kNow - 10)).second);
  // One second older than the stored record; the call before it used the very same time. Both must
  // report no change, or Put would write for nothing.
  EXPECT_FALSE(updated(list, At(kNow), Contact(1, kNow - 11)).second);
  // A newer record replaces the peer's old one, so the list stays at one entry.
  std::tie(list, changed) = updated(list, At(kNow), Contact(1, kNow - 5));
  ASSERT_TRUE(changed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].IssuedAt, kNow - 5);

  // Same second: by peer ID, whatever order they came in.
  std::vector<Record> same;
  // The peers arrive in the order 4, 2, 3 with equal issue times, so the peer ID alone decides the
  // order.
  for (int i : {4, 2, 3}) same = updated(same, At(kNow), Contact(i, kNow)).first;
  ASSERT_EQ(same.size(), 3u);
  EXPECT_LT(same[0].PeerID, same[1].PeerID);
  EXPECT_LT(same[1].PeerID, same[2].PeerID);

  // Others that have expired leave when anything is merged.
  std::vector<Record> aging = {Contact(5, kNow - 604790)};
  // Contact 5 was issued at kNow - 604790 and expires at kNow + 10. The merge runs at kNow + 20,
  // so it is left out although the new record is from another peer.
  aging = updated(aging, At(kNow + 20), Contact(6, kNow)).first;
  ASSERT_EQ(aging.size(), 1u);
  EXPECT_EQ(aging[0].PeerID, MakeSigner(6).peer);

  // Thirty-two newer contacts keep out an older 33rd; a newer one takes the
  // place of the oldest.
  std::vector<Record> full;
  // Signers 10 to 41 are 0 to 31 seconds old, which makes signer 41 the oldest and the list
  // exactly full.
  for (int i = 0; i < 32; ++i) full = updated(full, At(kNow), Contact(10 + i, kNow - i)).first;
  ASSERT_EQ(full.size(), 32u);
  // At 100 seconds old it would sort to index 32, the place that is cut, so the list must be
  // reported unchanged.
  EXPECT_FALSE(updated(full, At(kNow), Contact(50, kNow - 100)).second);
  auto [crowded, took] = updated(full, At(kNow), Contact(50, kNow - 20));
  ASSERT_TRUE(took);
  ASSERT_EQ(crowded.size(), 32u);
  // Signer 50 shares its second with signer 30, so index 20 also rests on its peer ID sorting
  // first. The oldest left is then signer 40 at kNow - 30.
  EXPECT_EQ(crowded[20].PeerID, MakeSigner(50).peer);
  EXPECT_EQ(crowded.back().IssuedAt, kNow - 30);
  for (const auto& r : crowded) EXPECT_NE(r.PeerID, MakeSigner(41).peer);
}

TEST_F(Files, BookStoresVerifiedContactsAndWritesOnlyChanges) {
  // No fault is set, so this file system just records the operations that pass through it.
  auto counting = std::make_shared<FaultFs>();
  // An atomic write ends by renaming a new file over the old one, so the number of renames is the
  // number of writes.
  auto writes = [&] {
    auto ops = counting->Ops();
    return std::count_if(ops.begin(), ops.end(), [](const Op& o) { return o.kind == Op::kRename; });
  };
  auto opened = Book::Open(path_, kGenesis, At(kNow), counting);
  ASSERT_TRUE(opened);
  auto& book = *opened;
  EXPECT_TRUE(book->List(At(kNow)).empty());
  ASSERT_TRUE(book->Put(Contact(1, kNow - 100), At(kNow)));
  ASSERT_TRUE(book->Put(Contact(1, kNow - 100), At(kNow)));
  ASSERT_TRUE(book->Put(Contact(1, kNow - 200), At(kNow)));
  // Of the three calls the first alone wrote: the second repeats the record and the third brings
  // an older one. All three still return success, as having nothing to do is no error.
  EXPECT_EQ(writes(), 1);
  ASSERT_TRUE(book->Put(Contact(2, kNow - 50), At(kNow)));
  ASSERT_TRUE(book->Put(Contact(1, kNow - 10), At(kNow)));
  // One more write for a new peer and one for a newer record of a known peer.
  EXPECT_EQ(writes(), 3);
  // The signature is good but made for another network, so Verify refuses it before the book or
  // the file is touched.
  auto refused = book->Put(Contact(3, kNow, std::string(64, 'b')), At(kNow));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid Tor contact identity or network");
  EXPECT_EQ(writes(), 3);

  // Compact, no final line feed, newest first.
  std::string text = ReadText(path_);
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"genesis\":\"" + kGenesis + "\",\"records\":[{"))
      << text;
  EXPECT_EQ(text.back(), '}');
  // A second Book on the same path shows what reached the disk, apart from the memory of the
  // first.
  auto again = OpenBook();
  auto listed = again->List(At(kNow));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], Contact(1, kNow - 10));
  EXPECT_EQ(listed[1], Contact(2, kNow - 50));
  // The live test of List: gone once expired, also without a new Open.
  EXPECT_EQ(again->List(At(kNow - 50 + 604800)).size(), 1u);

  // Records that no longer verify are dropped when the book opens.
  EXPECT_EQ(OpenBook(kNow - 10 + 604800)->List(At(kNow - 10 + 604800)).size(), 0u);
  // In memory only: nothing is written.
  auto memory = Book::Open("", kGenesis);
  ASSERT_TRUE(memory);
  ASSERT_TRUE((*memory)->Put(Contact(4, kNow), At(kNow)));
  EXPECT_EQ(writes(), 3);
}

TEST_F(Files, BookFilesThatOpenOrFail) {
  std::string contact = *json::Encode(Contact(1, kNow));
  // Issued 700000 seconds ago, beyond the 604800 of a contact, so it decodes but no longer
  // verifies.
  std::string expired = *json::Encode(Contact(2, kNow - 700000));
  // Version and records go in as raw JSON, so that a case can pass a quoted "1" or null where
  // another type is expected.
  auto doc = [&](std::string version, std::string genesis, std::string records) {
    return "{\"version\":" + version + ",\"genesis\":\"" + genesis + "\",\"records\":" + records +
           "}";
  };
  // The same contact 33 times would merge into one entry, but the number of records is tested
  // before any merging, so the file is refused.
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + contact;
  many += "]";
  // Damage to the document fails the open, while a stale record or another network gives fewer
  // contacts. Key case and unknown keys are tolerated here, unlike in hint files.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: opens
    size_t contacts;
  } cases[] = {
      {"one contact", doc("1", kGenesis, "[" + contact + "]"), nullptr, 1},
      {"expired one dropped", doc("1", kGenesis, "[" + contact + "," + expired + "]"), nullptr, 1},
      {"keys in any case, unknown keys ignored",
       "{\"VERSION\":1,\"Genesis\":\"" + kGenesis + "\",\"extra\":2,\"records\":[" + contact + "]}",
       nullptr, 1},
      {"other network", doc("1", std::string(64, 'b'), "[" + contact + "]"), nullptr, 0},
      {"null records", doc("1", kGenesis, "null"), nullptr, 0},
      {"not JSON", "{\"version\":1,", "invalid stored peer contact book", 0},
      {"wrong type", doc("\"1\"", kGenesis, "[]"), "invalid stored peer contact book", 0},
      {"version 2", doc("2", kGenesis, "[]"), "unsupported or oversized peer contact book", 0},
      {"33 records", doc("1", kGenesis, many), "unsupported or oversized peer contact book", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::trunc) << c.text;
    auto b = Book::Open(path_, kGenesis, At(kNow));
    if (c.error == nullptr) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
      EXPECT_EQ((*b)->List(At(kNow)).size(), c.contacts) << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().Message(), c.error) << c.name;
    }
  }
  // One byte more than kMaxFileSize, so reading it fails before the JSON is looked at.
  std::ofstream(path_, std::ios::trunc) << std::string(32769, ' ');
  EXPECT_FALSE(Book::Open(path_, kGenesis, At(kNow)));
  // A missing file is no error and gives an empty book, in contrast to the oversized one above.
  fs::remove(path_);
  EXPECT_TRUE(Book::Open(path_, kGenesis, At(kNow)));
  // 'G' is no hex digit; the genesis is tested before any file is opened.
  auto bad = Book::Open(path_, std::string(64, 'G'), At(kNow));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid contact book genesis");
}

TEST(Hints, HintFilesThatDecodeOrFail) {
  std::vector<Record> two = {Hint(1, kNow), Hint(2, kNow - 5)};
  // The starting point for the cases below, which alter this text in one place each.
  std::string file = base::ToString(*EncodeHints(two, kGenesis, At(kNow)));
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n  \"genesis\": \"")) << file;
  EXPECT_TRUE(file.ends_with("\n    }\n  ]\n}\n")) << file;
  // Replaces the first match only, so changing the genesis alters the header and not the records.
  // A pattern that is not found fails the test, so a change in the layout cannot silently turn a
  // case into another one.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = file;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  std::vector<Record> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(Hint(10 + i, kNow));
  // EncodeHints would refuse 17 hints, so the array is encoded directly and wrapped by hand.
  std::string doc17 = *json::Encode(seventeen);
  std::string dup_host = [&] {
    Record twin = Hint(3, kNow);
    // The twin is another peer with the first hint's host, signed again so that it verifies by
    // itself. What remains to refuse it is the comparison of hosts between records.
    twin.Hostname = two[0].Hostname;
    twin = Resigned(twin, 3, true);
    return "{\"version\":1,\"genesis\":\"" + kGenesis + "\",\"records\":[" + *json::Encode(two[0]) +
           "," + *json::Encode(twin) + "]}";
  }();
  std::string compact = *json::Compact(file);
  // Two refusals are easily mixed up: text that does not decode, or has the wrong version or
  // network, is an invalid list, while text that decodes but is spelled differently has unexpected
  // fields. So 1.0 for the version gives the first message and a repeated version key the second.
  struct Case {
    const char* name;
    std::string text;
    int64_t now;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"indented", file, kNow, nullptr},
      {"compact", compact, kNow, nullptr},
      {"seventeen", "{\"version\":1,\"genesis\":\"" + kGenesis + "\",\"records\":" + doc17 + "}",
       kNow, "expected 1 to 16 public peer introductions"},
      {"unknown key", replaced("\"version\": 1,", "\"version\": 1,\n  \"note\": \"x\","), kNow,
       "unexpected or duplicate public peer fields"},
      {"repeated key", replaced("\"version\": 1,", "\"version\": 1,\n  \"version\": 1,"), kNow,
       "unexpected or duplicate public peer fields"},
      {"keys reordered",
       replaced("\"version\": 1,\n  \"genesis\": \"" + kGenesis + "\"",
                "\"genesis\": \"" + kGenesis + "\",\n  \"version\": 1"),
       kNow, "unexpected or duplicate public peer fields"},
      {"key case", replaced("\"version\"", "\"Version\""), kNow,
       "unexpected or duplicate public peer fields"},
      {"number spelled otherwise", replaced("\"version\": 1", "\"version\": 1.0"), kNow,
       "invalid public peer list or network"},
      {"escaped letter",
       replaced("\"hostname\": \"" + two[0].Hostname.substr(0, 1),
                base::Sprintf("\"hostname\": \"\\u%04x", two[0].Hostname[0])),
       kNow, "unexpected or duplicate public peer fields"},
      {"same host twice", dup_host, kNow, "duplicate public peer"},
      {"other network", replaced(kGenesis, std::string(64, 'b')), kNow,
       "invalid public peer list or network"},
      {"version 2", replaced("\"version\": 1", "\"version\": 2"), kNow,
       "invalid public peer list or network"},
      {"empty", "", kNow, "invalid public peer list or network"},
      {"all expired", file, kNow + 31536000, "expected 1 to 16 public peer introductions"},
  };
  for (const auto& c : cases) {
    auto r = LiveHints(base::AsBytes(c.text), kGenesis, At(c.now));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // The order of the file is kept; hints are not sorted as contacts are.
      EXPECT_EQ(*r, two) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  // One expired hint goes, the live one stays; without dropping, it fails.
  auto partly = LiveHints(base::AsBytes(file), kGenesis, At(kNow - 5 + 31536000));
  ASSERT_TRUE(partly) << partly.error().Message();
  // Hint 2 was issued five seconds earlier, so at this moment it has just expired while hint 1 has
  // five seconds left.
  EXPECT_EQ(*partly, std::vector<Record>{two[0]});
  EXPECT_EQ(
      decodeHints(base::AsBytes(file), kGenesis, At(kNow - 5 + 31536000), false).error().Message(),
      "expired or invalid public peer lifetime");
  // The encoder applies the same rules as the decoder, so it cannot produce a file with too many,
  // repeated or no hints.
  EXPECT_EQ(EncodeHints(seventeen, kGenesis, At(kNow)).error().Message(),
            "expected 1 to 16 public peer introductions");
  EXPECT_EQ(EncodeHints({two[0], two[0]}, kGenesis, At(kNow)).error().Message(),
            "duplicate public peer");
  EXPECT_EQ(EncodeHints({}, kGenesis, At(kNow)).error().Message(),
            "expected 1 to 16 public peer introductions");
}

// The hint file must exist before the book opens, because hints are read in Open and not again
// later.
TEST_F(Files, RoutesAddHintsOfPeersWithoutAContact) {
  std::vector<Record> hints = {Hint(1, kNow - 100), Hint(2, kNow - 100), Hint(3, kNow - 100)};
  std::ofstream(dir_ / kHintFileName) << base::ToString(*EncodeHints(hints, kGenesis, At(kNow)));
  auto book = OpenBook();
  ASSERT_TRUE(book->Put(Contact(2, kNow), At(kNow)));
  auto routes = book->Routes(At(kNow));
  // Peer 2 has both a contact and a hint and appears once, as the contact. The hints of peers 1
  // and 3 follow in file order.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0], Contact(2, kNow));
  EXPECT_EQ(routes[1], hints[0]);
  EXPECT_EQ(routes[2], hints[2]);
  EXPECT_EQ(book->List(At(kNow)).size(), 1u);
  // A broken hint file only means no hints.
  std::ofstream(dir_ / kHintFileName, std::ios::trunc) << "{}";
  // The contact stored above is still in the book file, so one route is left when the hints are
  // gone.
  EXPECT_EQ(OpenBook()->Routes(At(kNow)).size(), 1u);
}

TEST_F(Files, FailedWriteLeavesMemoryAndFileAsTheyWere) {
  // Puts one contact on disk through the normal file system, so each round below starts from a
  // book with content.
  ASSERT_TRUE(OpenBook()->Put(Contact(1, kNow - 10), At(kNow)));
  std::string before = ReadText(path_);
  // Moves the fault one file operation further each round and ends with the first round in which
  // it is not reached. All steps of a Put are covered without knowing how many there are.
  for (int n = 1;; ++n) {
    auto ffs = std::make_shared<FaultFs>();
    auto book = Book::Open(path_, kGenesis, At(kNow), ffs);
    ASSERT_TRUE(book);
    // Set after Open has returned, so the fault falls into the write and not into reading the
    // book.
    ffs->FailAt(n, false);
    auto st = (*book)->Put(Contact(2, kNow), At(kNow));
    if (!ffs->Fired()) {
      ASSERT_TRUE(st) << st.error().Message();
      break;
    }
    ASSERT_FALSE(st) << "call " << n;
    // Put replaces the list in memory after the file is written, so the book must still hold just
    // the first contact.
    EXPECT_EQ((*book)->List(At(kNow)).size(), 1u) << "call " << n;
    // Only a failed flush of the folder after the replacement leaves the new
    // content in place (not yet durable, so not reported written).
    const auto ops = ffs->Ops();
    const bool folder_flush = std::any_of(ops.begin(), ops.end(), [](const auto& op) {
      return op.failed && op.kind == localfs::testing::Op::kSyncDir;
    });
    if (!folder_flush) {
      EXPECT_EQ(ReadText(path_), before) << "call " << n;
    }
    // The same book is asked again. If the failed call had kept the contact in memory, this one
    // would see no change and report success without writing.
    ASSERT_TRUE((*book)->Put(Contact(2, kNow), At(kNow))) << "call " << n;
    EXPECT_EQ((*book)->List(At(kNow)).size(), 2u);
    // Puts the starting content back, as the retry has just stored both contacts.
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << before;
  }
}

TEST_F(Files, InstallHintsWritesTheLiveHintsOnlyWhenTheyChange) {
  // Hint 2 expires at kNow + 10: it is valid while the file is encoded at kNow and expired when it
  // is installed at kNow + 20.
  std::vector<Record> hints = {Hint(1, kNow - 100), Hint(2, kNow - 31535990)};
  // Compact text differs from the indented form that InstallHints writes, so a plain copy of the
  // input would fail the comparison below.
  std::string compact = *json::Compact(base::ToString(*EncodeHints(hints, kGenesis, At(kNow))));
  FaultFs counting;
  auto writes = [&] {
    auto ops = counting.Ops();
    return std::count_if(ops.begin(), ops.end(), [](const Op& o) { return o.kind == Op::kRename; });
  };
  // Re-encoded with the expired hint gone.
  ASSERT_TRUE(
      InstallHints(base::AsBytes(compact), dir_.string(), kGenesis, At(kNow + 20), counting));
  EXPECT_EQ(ReadText(dir_ / kHintFileName),
            base::ToString(*EncodeHints({hints[0]}, kGenesis, At(kNow + 20))));
  ASSERT_TRUE(
      InstallHints(base::AsBytes(compact), dir_.string(), kGenesis, At(kNow + 20), counting));
  // The second install drops the same hint and arrives at the same bytes, so it writes nothing.
  EXPECT_EQ(writes(), 1);
  // An empty object decodes to no valid version or genesis. It is refused before the folder is
  // touched, and the installed file stays.
  auto bad = InstallHints(base::AsBytes("{}"), dir_.string(), kGenesis, At(kNow + 20), counting);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid public peer list or network");
  EXPECT_EQ(writes(), 1);
  // The installed file is the one Open reads. Without a contact file the routes are just its
  // hints.
  EXPECT_EQ(OpenBook(kNow + 20)->Routes(At(kNow + 20)), std::vector<Record>{hints[0]});
}

// A crash at every changing call of a write, then a power cut that drops,
// keeps or keeps only the newest of what no flush covered: the file reads back
// with everything written before, and with the new write whenever it was
// acknowledged.
void CrashAndCutEverywhere(const fs::path& dir,
                           const std::function<void(const fs::path& run)>& before,
                           const std::function<Status(const fs::path& run, FaultFs& ffs)>& write,
                           const std::function<void(const fs::path& run, bool acked)>& check) {
  // What the power cut does to changes not yet flushed. kKeepNewest keeps the last one and loses
  // those before it, which shows up a rename that survives without the content it needs.
  enum Policy { kDropAll, kKeepAll, kKeepNewest };
  fs::create_directories(dir);
  // Counts on across the policies, so each run gets a folder of its own; mkdir would fail on a
  // name used before.
  int run = 0;
  for (Policy policy : {kDropAll, kKeepAll, kKeepNewest}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("policy %d, crash at call %d", policy, n));
      const fs::path folder = dir / base::Sprintf("run%d", ++run);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      // Prepares the old state through the normal file system, so it is not among the changes the
      // power cut can take back.
      before(folder);
      FaultFs ffs;
      ffs.FailAt(n, true);
      const Status s = write(folder, ffs);
      const bool crashed = ffs.Fired();
      // Counted before the cut, so that the filter can tell the newest change: with 3 pending it
      // is the one at index 2.
      const size_t pending = ffs.PendingChanges().size();
      ffs.PowerCut([&](size_t i, const Pending&) {
        return policy == kKeepAll || (policy == kKeepNewest && i + 1 == pending);
      });
      // A write counts as acknowledged if it returned success and no crash struck during it.
      check(folder, s && !crashed);
      // The round without a crash still goes through the power cut and the check before the loop
      // ends. It is the one that shows an acknowledged write surviving even when everything
      // unflushed is lost.
      if (!crashed) break;
    }
  }
}

TEST_F(Files, BookAndHintFileSurviveACrashAndPowerCutAtEveryStep) {
  // Two different peers, so the second contact joins the first and does not replace it; the first
  // must be there after any crash.
  const Record first = Contact(20, kNow - 5), second = Contact(21, kNow);
  CrashAndCutEverywhere(
      dir_,
      [&](const fs::path& run) {
        auto b = Book::Open((run / "wallet-contacts.json").string(), kGenesis, At(kNow));
        ASSERT_TRUE(b && (*b)->Put(first, At(kNow)));
      },
      [&](const fs::path& run, FaultFs& ffs) -> Status {
        // The FaultFs belongs to the caller's stack, so the shared pointer gets a deleter that
        // does nothing.
        auto b = Book::Open((run / "wallet-contacts.json").string(), kGenesis, At(kNow),
                            std::shared_ptr<FaultFs>(&ffs, [](FaultFs*) {}));
        if (!b) return Fail(b.error());
        return (*b)->Put(second, At(kNow));
      },
      [&](const fs::path& run, bool acked) {
        // A fresh book on the normal file system sees just what the crash left on disk.
        auto b = Book::Open((run / "wallet-contacts.json").string(), kGenesis, At(kNow));
        ASSERT_TRUE(b) << b.error().Message();
        auto listed = (*b)->List(At(kNow));
        EXPECT_NE(std::find(listed.begin(), listed.end(), first), listed.end());
        // Without an acknowledgement the second contact may be there or not, so nothing is asked
        // about it.
        if (acked) {
          EXPECT_NE(std::find(listed.begin(), listed.end(), second), listed.end());
        }
      });

  const Bytes old_hints = *EncodeHints({Hint(40, kNow)}, kGenesis, At(kNow));
  const Bytes new_hints = *EncodeHints({Hint(41, kNow), Hint(42, kNow)}, kGenesis, At(kNow));
  // Uses a subfolder because the run numbers start at 1 again and would clash with the folders of
  // the first call.
  CrashAndCutEverywhere(
      dir_ / "hints",
      [&](const fs::path& run) {
        ASSERT_TRUE(InstallHints(old_hints, run.string(), kGenesis, At(kNow)));
      },
      [&](const fs::path& run, FaultFs& ffs) {
        return InstallHints(new_hints, run.string(), kGenesis, At(kNow), ffs);
      },
      [&](const fs::path& run, bool acked) {
        auto stored = localfs::Read(run / kHintFileName, kMaxFileSize);
        ASSERT_TRUE(stored) << stored.error().Message();
        if (acked) {
          EXPECT_EQ(*stored, new_hints);
        } else {
          // An interrupted install may leave either version, but whole: a mix, a shortened file or
          // a missing one fails.
          EXPECT_TRUE(*stored == old_hints || *stored == new_hints);
        }
      });
}

// A writer killed at random moments: every contact it reported stored is in
// the book afterwards (or a newer record of the same peer is), and the hint
// file is the last one it installed or the one it was installing.
TEST_F(Files, KilledWriterLosesNothingAcknowledged) {
  // Twelve peers in three rounds, each round ten seconds newer per peer. So each Put changes the
  // book and writes, and twelve peers stay below the limit of 32, which could otherwise push a
  // contact out.
  std::vector<Record> records;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) records.push_back(Contact(60 + i, kNow - 100 + round * 10 + i));
  }
  // One distinct hint per step, so the content of the stored file tells which install it came
  // from.
  std::vector<Bytes> hint_files;
  for (size_t i = 0; i < records.size(); ++i) {
    hint_files.push_back(*EncodeHints({Hint(100 + static_cast<int>(i), kNow)}, kGenesis, At(kNow)));
  }
  // The seed is fixed, but where the kill lands in the work still depends on timing, so runs can
  // differ.
  std::mt19937_64 rng(12345);
  int interrupted = 0;
  for (int run = 0; run < 20; ++run) {
    const fs::path folder = dir_ / base::Sprintf("run%d", run);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = (folder / "wallet-contacts.json").string();
    auto k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          auto book = Book::Open(path, kGenesis, At(kNow));
          // The exit codes tell which step failed: 2 for opening, 3 for storing a contact, 5 for
          // installing hints.
          if (!book) ::_exit(2);
          for (uint64_t i = 0; i < records.size(); ++i) {
            if (!(*book)->Put(records[i], At(kNow))) ::_exit(3);
            if (!InstallHints(hint_files[i], folder.string(), kGenesis, At(kNow))) ::_exit(5);
            // Reported after both writes, so an acknowledged index vouches for the contact and for
            // the hint file.
            ack(i);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(k.exit_code, 0) << "run " << run;
    if (!k.finished) ++interrupted;
    auto book = Book::Open(path, kGenesis, At(kNow));
    ASSERT_TRUE(book) << "run " << run << ": " << book.error().Message();
    auto listed = (*book)->List(At(kNow));
    for (uint64_t a : k.acked) {
      const Record& r = records[a];
      // A later round may already have replaced the record, so a newer one of the same peer counts
      // as kept.
      bool kept = std::any_of(listed.begin(), listed.end(), [&](const Record& l) {
        return l.PeerID == r.PeerID && l.IssuedAt >= r.IssuedAt;
      });
      EXPECT_TRUE(kept) << "run " << run << " lost acknowledged contact " << a;
    }
    // If nothing was acknowledged, the hint file may not exist yet, so there is nothing to
    // compare.
    if (!k.acked.empty()) {
      uint64_t last = k.acked.back();
      auto stored = localfs::Read(folder / kHintFileName, kMaxFileSize);
      ASSERT_TRUE(stored) << "run " << run;
      // The kill may fall between an install and its acknowledgement. If 4 was the last one
      // reported, the file may hold number 4 or already number 5.
      EXPECT_TRUE(*stored == hint_files[last] ||
                  (last + 1 < hint_files.size() && *stored == hint_files[last + 1]))
          << "run " << run;
    }
  }
  // Had all 20 writers finished before the kill, the checks above would have shown nothing about
  // interruption, so at least one must have been cut short.
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace ekv::peercontact
