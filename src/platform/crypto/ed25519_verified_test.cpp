/*
 * Checks the cache from outside, through its answers and its count of real verifications. Signed
 * triples come from fixed seeds, so a test can tell a hit (the count stands still) from a miss (it
 * rises by one). The cases cover near copies of a remembered triple, repeated rejections, eviction
 * in a tiny cache, and several threads sharing one cache.
 */
#include "platform/crypto/ed25519_verified.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace ekv::crypto {
namespace {

struct Signed {
  Bytes key, message, signature;
};

// The seed is one byte repeated 32 times and Ed25519 signing is deterministic, so the same
// arguments give the same triple on every run.
Signed signedBy(uint8_t seed_byte, std::string_view text) {
  const Bytes seed(32, seed_byte);
  auto k = Ed25519PrivateKey::FromSeed(seed);
  EXPECT_TRUE(k.has_value());
  Signed s;
  s.key.assign(k->PublicKey().begin(), k->PublicKey().end());
  s.message = Bytes(text.begin(), text.end());
  const auto sig = k->Sign(s.message);
  s.signature.assign(sig.begin(), sig.end());
  return s;
}

bool check(Ed25519Verified& v, const Signed& s) { return v.Verify(s.key, s.message, s.signature); }

// A remembered triple must not vouch for any neighbour of it: each case
// changes one byte (or the length) of the key, message or signature.
TEST(Ed25519Verified, RememberedTripleAcceptsNoOtherKeyMessageOrSignature) {
  const Signed good = signedBy(7, "committee/commit height 12 ballot 2049");
  const Signed other = signedBy(8, "committee/commit height 12 ballot 2049");
  // The second argument of change is the other seat's triple, for the cases that swap in a whole
  // valid key or signature.
  struct Case {
    const char* name;
    void (*change)(Signed&, const Signed&);
  };
  // The last key byte and signature bytes 31 and 63 play no part in choosing a slot, so the full
  // comparison alone tells those cases from the remembered triple. The two cases with a short key
  // or signature are refused on length, before any lookup.
  const Case cases[] = {
      {"key first byte", [](Signed& s, const Signed&) { s.key[0] ^= 1; }},
      {"key last byte", [](Signed& s, const Signed&) { s.key[31] ^= 0x80; }},
      {"another seat's key", [](Signed& s, const Signed& o) { s.key = o.key; }},
      {"message first byte", [](Signed& s, const Signed&) { s.message[0] ^= 1; }},
      {"message last byte", [](Signed& s, const Signed&) { s.message.back() ^= 1; }},
      {"message one byte longer", [](Signed& s, const Signed&) { s.message.push_back(0); }},
      {"message one byte shorter", [](Signed& s, const Signed&) { s.message.pop_back(); }},
      {"signature first byte (R)", [](Signed& s, const Signed&) { s.signature[0] ^= 1; }},
      {"signature byte 31 (R)", [](Signed& s, const Signed&) { s.signature[31] ^= 0x40; }},
      {"signature byte 32 (S)", [](Signed& s, const Signed&) { s.signature[32] ^= 1; }},
      {"signature last byte (S)", [](Signed& s, const Signed&) { s.signature[63] ^= 0x10; }},
      {"another seat's signature", [](Signed& s, const Signed& o) { s.signature = o.signature; }},
      {"signature one byte short", [](Signed& s, const Signed&) { s.signature.pop_back(); }},
      {"key one byte short", [](Signed& s, const Signed&) { s.key.pop_back(); }},
  };
  // One slot: every changed triple meets the remembered one there.
  Ed25519Verified v(1);
  // Must come first: it puts the good triple into the only slot.
  ASSERT_TRUE(check(v, good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signed changed = good;
    c.change(changed, other);
    EXPECT_FALSE(check(v, changed));
    // Still refused once tried: a rejection is never remembered as a pass.
    EXPECT_FALSE(check(v, changed));
    // A rejected triple returns before the store, so the good one still holds the slot and the
    // count must not move.
    const uint64_t before = v.Verifications();
    EXPECT_TRUE(check(v, good));
    EXPECT_EQ(v.Verifications(), before) << "the remembered triple was verified again";
  }
}

TEST(Ed25519Verified, VerifiesOnlyWhatItHasNotAccepted) {
  const Signed a = signedBy(1, "promise");
  const Signed b = signedBy(2, "promise");  // the same message from another seat
  // Byte 40 lies outside the signature bytes that pick the slot (0 to 7 and 32 to 39), so bad
  // lands on the slot of a and has to be told apart by comparison.
  Signed bad = a;
  bad.signature[40] ^= 4;

  Ed25519Verified v;
  // The process-wide count includes calls made by earlier tests, so only the difference is
  // compared.
  const uint64_t process_before = Ed25519Verifications();
  EXPECT_TRUE(check(v, a));
  EXPECT_TRUE(check(v, b));
  EXPECT_EQ(v.Verifications(), 2u);
  EXPECT_TRUE(check(v, a));
  EXPECT_TRUE(check(v, b));
  EXPECT_EQ(v.Verifications(), 2u) << "both seats' signatures over one message stay";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(check(v, bad));
  // Two first-time verifications plus three rejections make 5.
  EXPECT_EQ(v.Verifications(), 5u) << "a rejected triple is verified every time";
  EXPECT_EQ(Ed25519Verifications() - process_before, 5u);

  // Another node's cache knows none of them.
  Ed25519Verified fresh;
  EXPECT_TRUE(check(fresh, a));
  EXPECT_EQ(fresh.Verifications(), 1u);
  // Without a cache every call verifies.
  EXPECT_TRUE(Ed25519Verify(nullptr, a.key, a.message, a.signature));
  EXPECT_FALSE(Ed25519Verify(nullptr, bad.key, bad.message, bad.signature));
  // fresh accepted this triple above, so going through the free function is a hit and its count
  // stays at 1.
  EXPECT_TRUE(Ed25519Verify(&fresh, a.key, a.message, a.signature));
  EXPECT_EQ(fresh.Verifications(), 1u);
}

// A few slots: triples evict each other, and an evicted one is
// verified again rather than taken on trust or refused.
TEST(Ed25519Verified, EvictedTriplesAreVerifiedAgain) {
  std::vector<Signed> all;
  // Both seed and text differ for each i, so no two of the 64 triples are equal.
  for (uint8_t i = 0; i < 64; ++i) all.push_back(signedBy(i, "block " + std::to_string(i)));
  // Capacity 16 becomes 16 shards of one slot each. At most 16 of the 64 triples survive the first
  // pass, so the second verifies at least 48 again and the final count lies between 112 and 128.
  Ed25519Verified v(16);
  for (const Signed& s : all) ASSERT_TRUE(check(v, s));
  const uint64_t after_first = v.Verifications();
  EXPECT_EQ(after_first, all.size());
  for (const Signed& s : all) EXPECT_TRUE(check(v, s));
  EXPECT_GT(v.Verifications(), after_first);
  EXPECT_LE(v.Verifications(), 2 * all.size());
}

TEST(Ed25519Verified, SharedAcrossThreads) {
  std::vector<Signed> good, bad;
  for (uint8_t i = 0; i < 24; ++i) {
    good.push_back(signedBy(i, "tx " + std::to_string(i)));
    bad.push_back(good.back());
    bad.back().message[0] ^= 1;
  }
  Ed25519Verified v(64);  // small, so that threads also evict each other's triples
  std::vector<std::thread> threads;
  // Each thread writes just its own element and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> wrong(6, 0);
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < good.size(); ++i) {
          // Threads start at different triples (0, 5, 10, 15, 20 and 1), which mixes hits, misses
          // and evictions across the shards.
          const size_t j = (i + static_cast<size_t>(t) * 5) % good.size();
          if (!check(v, good[j])) ++wrong[t];
          if (check(v, bad[j])) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ekv::crypto
