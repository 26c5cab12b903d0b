/*
 * Pins the vault's byte formats and the rules for accepting them. Golden hex strings fix the
 * encodings, so a change in layout, byte order or hash coverage shows up even if encoder and
 * decoder change together. The validity tables mostly start from good data, alter one property and
 * recompute the hash, so that the field rule and not the hash check decides the result. The
 * remaining tests cover the choice between record copies and the arithmetic for slots and sampled
 * pages.
 */
#include "storage/format.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/encoding/encoding.hpp"

namespace ekv::storage {
namespace {

// Every byte differs, so a shifted or reversed field is visible in the golden strings.
Hash256 Seq32() {
  Hash256 h;
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

// copy affects only comparisons of Record values; encodeRecord does not write it.
Record Shard(uint64_t gen, int copy) {
  Record r;
  r.generation = gen;
  r.active = true;
  r.length = 3;
  r.hash = crypto::Sha256(base::AsBytes("abc"));
  r.copy = copy;
  return r;
}

// tail is what remains after the last whole slot. 8393215 is one byte short of two slots (4096 + 2
// * 4194560 = 8393216), so it still counts one and leaves a full stride minus one byte.
TEST(VaultFormat, SlotGeometry) {
  struct {
    int64_t capacity, slots, tail;
  } cases[] = {
      {4198656, 1, 0},
      {8393215, 1, 4194559},
      {5000000000, 1192, 80384},
      {16000000000000, 3814464, 1880064},
  };
  for (auto c : cases) {
    EXPECT_EQ(SlotCount(c.capacity), c.slots) << c.capacity;
    EXPECT_EQ(c.capacity - SlotOffset(c.slots), c.tail) << c.capacity;
  }
}

TEST(VaultFormat, HeaderGoldenAndValidity) {
  HeaderBytes h = capacityHeader(4198656);
  // After the magic come version 2, four zero bytes, capacity 0x401100 and stride 0x400100.
  EXPECT_EQ(encoding::HexEncode(ByteView(h).first(32)),
            "454b56564c543032000000020000000000000000004011000000000000400100");
  EXPECT_EQ(encoding::HexEncode(ByteView(h).last(32)),
            "f5b6a1f8726f0ff9684fe9a819f7b3372e8eb1283247d03b86f55822db55dc72");
  for (size_t i = 32; i < 4064; ++i) ASSERT_EQ(h[i], 0) << i;

  EXPECT_TRUE(validHeader(h, 4198656));
  // The capacity must match the real size even though the hash holds.
  EXPECT_FALSE(validHeader(h, 4198657));
  HeaderBytes reserved = h;
  reserved[100] = 1;  // a zero field is covered by the hash
  EXPECT_FALSE(validHeader(reserved, 4198656));
}

TEST(VaultFormat, RecordGoldenBytes) {
  Record r = Shard(5, 1);
  r.leases = {kLeaseOne, Seq32()};
  EXPECT_EQ(encoding::HexEncode(encodeRecord(r)),
            "454b56534c54303200000000000000050100000000000003ba7816bf8f01cfea414140de5dae2223b0"
            "0361a396177a9cb410ff61f20015ad01000102030405060708090a0b0c0d0e0f101112131415161718"
            "191a1b1c1d1e1f00000000000000ad71704e3af1489b493ab3a48ec0b3efe9dd36c598155f5b1ca480"
            "686dd7353a");
  // An inactive record encodes as state 2. The 158 zero digits below are 79 bytes, offsets 17 to
  // 95, which ends right where the hash begins.
  Record free_rec;
  free_rec.generation = 6;
  // A free record: magic, generation 6, state 2, zeros up to its hash.
  EXPECT_EQ(encoding::HexEncode(encodeRecord(free_rec)),
            "454b56534c543032000000000000000602" + std::string(158, '0') +
                "f5bb06a28ec77f52a0dd478300cc79bf9d67bf540eea594442ee083952504c1b");
  // The copy passed here must equal the one given to Shard, or the full comparison below would
  // fail, since the bytes do not carry it.
  std::optional<Record> back = decodeRecord(encodeRecord(r), 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// Re-signs a record after a field was changed, so only the rule under test fails.
RecordBytes Resigned(RecordBytes b) {
  Hash256 sum = crypto::Sha256(ByteView(b.data(), 96));
  std::memcpy(b.data() + 96, sum.data(), 32);
  return b;
}

TEST(VaultFormat, RecordValidity) {
  RecordBytes good = encodeRecord(Shard(5, 0));
  RecordBytes free_good;
  {
    Record f;
    f.generation = 2;
    free_good = encodeRecord(f);
  }
  struct Case {
    const char* name;
    RecordBytes bytes;
    bool valid;
  };
  auto edit = [](RecordBytes b, auto fn) {
    fn(b);
    return Resigned(b);
  };
  // In the good record b[15] alone holds generation 5, so clearing it gives generation 0. The last
  // case shows that a set reserved byte is accepted once the hash is recomputed.
  std::vector<Case> cases = {
      {"all zero", RecordBytes{}, true},
      {"shard", good, true},
      {"free", free_good, true},
      {"bad hash",
       [&] {
         auto b = good;
         // Byte 100 lies inside the stored hash, and this case is not re-signed, so the mismatch
         // itself is what gets refused.
         b[100] ^= 1;
         return b;
       }(),
       false},
      {"bad magic", edit(good, [](RecordBytes& b) { b[0] = 'X'; }), false},
      {"length 0", edit(good, [](RecordBytes& b) { std::memset(&b[20], 0, 4); }), false},
      {"length 4194305",
       edit(good,
            [](RecordBytes& b) {
              // With b[20] already zero these bytes spell 0x00400001, which is 4194305, one more
              // than kMaxShard. The next case writes exactly the limit and must pass.
              b[21] = 0x40;
              b[22] = 0;
              b[23] = 1;
            }),
       false},
      {"length 4194304",
       edit(good,
            [](RecordBytes& b) {
              b[21] = 0x40;
              b[22] = 0;
              b[23] = 0;
            }),
       true},
      {"generation 0", edit(good, [](RecordBytes& b) { b[15] = 0; }), false},
      {"lease kind 3", edit(good, [](RecordBytes& b) { b[56] = 3; }), false},
      {"kind 0 with key", edit(good, [](RecordBytes& b) { b[60] = 1; }), false},
      {"free with lease", edit(free_good, [](RecordBytes& b) { b[56] = 1; }), false},
      {"free with hash", edit(free_good, [](RecordBytes& b) { b[30] = 1; }), false},
      {"free with length", edit(free_good, [](RecordBytes& b) { b[23] = 1; }), false},
      {"state 3", edit(good, [](RecordBytes& b) { b[16] = 3; }), false},
      {"reserved byte set", edit(good, [](RecordBytes& b) { b[90] = 7; }), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeRecord(c.bytes, 0).has_value(), c.valid) << c.name;
  }
  // Even an empty copy must report which position it was read from.
  std::optional<Record> zero = decodeRecord(RecordBytes{}, 1);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->active);
  EXPECT_EQ(zero->generation, 0u);
  EXPECT_EQ(zero->copy, 1);
}

TEST(VaultFormat, ChoosingTheCurrentCopy) {
  RecordBytes zero{};
  RecordBytes invalid = encodeRecord(Shard(3, 0));
  // Byte 40 is part of the shard hash field, which the record's own hash covers, so the copy no
  // longer decodes.
  invalid[40] ^= 0xff;  // torn: hash no longer matches
  struct Case {
    const char* name;
    RecordBytes c0, c1;
    int copy;  // -1: damage
    uint64_t gen;
    bool recovered;
    const char* failure;
  };
  // Covers each outcome: both copies unused, one newer on either side, a tie, one damaged on
  // either side, and both damaged. The two failures carry different messages, so a tie is told
  // apart from unreadable metadata.
  Case cases[] = {
      {"never used", zero, zero, 0, 0, false, nullptr},
      {"zero and 5", zero, encodeRecord(Shard(5, 1)), 1, 5, false, nullptr},
      {"6 and 7", encodeRecord(Shard(6, 0)), encodeRecord(Shard(7, 1)), 1, 7, false, nullptr},
      {"9 and 8", encodeRecord(Shard(9, 0)), encodeRecord(Shard(8, 1)), 0, 9, false, nullptr},
      {"7 and 7", encodeRecord(Shard(7, 0)), encodeRecord(Shard(7, 1)), -1, 0, false,
       "vault integrity check failed: duplicate metadata generation"},
      {"torn and 3", invalid, encodeRecord(Shard(3, 1)), 1, 3, true, nullptr},
      {"4 and torn", encodeRecord(Shard(4, 0)), invalid, 0, 4, true, nullptr},
      {"torn and torn", invalid, invalid, -1, 0, false,
       "vault integrity check failed: slot metadata"},
  };
  for (const Case& c : cases) {
    // Lays the copies side by side as in a slot. The copy number expected below comes from this
    // position.
    std::array<uint8_t, 256> meta;
    std::memcpy(meta.data(), c.c0.data(), 128);
    std::memcpy(meta.data() + 128, c.c1.data(), 128);
    Result<ChosenRecord> got = chooseRecord(meta);
    if (c.copy < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.failure) << c.name;
      EXPECT_TRUE(got.error().Is(ErrIntegrity)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->current.copy, c.copy) << c.name;
    EXPECT_EQ(got->current.generation, c.gen) << c.name;
    EXPECT_EQ(got->recovered, c.recovered) << c.name;
  }
  // Moving a slot lets an equal pair through, copy 0 first.
  std::array<uint8_t, 256> tie;
  // The two encodings are identical, so only the returned copy number shows which one was picked.
  std::memcpy(tie.data(), encodeRecord(Shard(7, 0)).data(), 128);
  std::memcpy(tie.data() + 128, encodeRecord(Shard(7, 1)).data(), 128);
  Result<ChosenRecord> moved = chooseRecord(tie, ChoiceRule::kRelocate);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->current.copy, 0);
}

std::string Id(char c) { return std::string(64, c); }

TEST(VaultFormat, LeaseSets) {
  auto key = [](std::string_view s) { return crypto::Sha256(base::AsBytes(s)); };
  // encodeLeaseSet keeps the order it is given, so the IDs must already be sorted; '1' sorts
  // before 'a' in ASCII.
  std::string two = encodeLeaseSet({Id('1'), Id('a')});
  EXPECT_EQ(two, Id('1') + "\n" + Id('a'));
  auto ok = parseLeaseSet(base::AsBytes(two), key(two));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{Id('1'), Id('a')}));

  struct Case {
    const char* name;
    std::string content;
    const char* failure;
  };
  // Each content is keyed with its own hash, so the entry rules must refuse it. The upper-case and
  // short IDs still sort after the first one, which leaves their form as the only fault. A single
  // ID is well formed and fails only on the count.
  Case cases[] = {
      {"trailing newline", two + "\n", "invalid lease reference"},
      {"single", Id('1'), "invalid lease reference count"},
      {"equal", Id('1') + "\n" + Id('1'), "invalid lease reference"},
      {"descending", Id('b') + "\n" + Id('a'), "invalid lease reference"},
      {"upper case", Id('1') + "\n" + Id('A'), "invalid lease reference"},
      {"short id", Id('1') + "\n" + std::string(63, 'b'), "invalid lease reference"},
  };
  for (const Case& c : cases) {
    auto got = parseLeaseSet(base::AsBytes(c.content), key(c.content));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), std::string("vault integrity check failed: ") + c.failure)
        << c.name;
  }
  // Here the content is valid and only the key is wrong, so the first check must stop it.
  auto wrong_key = parseLeaseSet(base::AsBytes(two), key("other"));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().Message(), "vault integrity check failed: invalid vault lease set");

  EXPECT_EQ(encoding::HexEncode(leaseKey(encoding::HexEncode(Seq32()))),
            encoding::HexEncode(Seq32()));
}

TEST(VaultFormat, ResizePlanGoldenAndValidity) {
  ResizePlan plan{5000000000, 8397312, {{1100, 0}, {1191, 1}}};
  Bytes bytes = plan.marshal();
  // The plan takes 24 + 2 * 8 + 32 = 72 bytes. The pairs read 0x44c to 0 and 0x4a7 to 1, which are
  // slots 1100 and 1191.
  EXPECT_EQ(encoding::HexEncode(bytes),
            "454b5653495a3031000000012a05f20000000000008022000000044c00000000000004a700000001"
            "0f48f85d855d15fda259e579f464ff5c1020e98cb17c1240796ab35011859699");
  auto back = parseResize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->old_capacity, plan.old_capacity);
  EXPECT_EQ(back->new_capacity, plan.new_capacity);
  EXPECT_EQ(back->relocations, plan.relocations);

  struct Case {
    const char* name;
    ResizePlan plan;
  };
  // marshal does not validate, so it gives these illegal plans a correct hash and leaves the
  // refusal to the field rules. 5000000000 bytes hold 1192 slots, so 1191 is the last legal
  // source; 8397312 bytes hold 2, so target 2 is one too far.
  Case invalid[] = {
      {"equal capacities", {8397312, 8397312, {}}},
      {"growth with a relocation", {8397312, 5000000000, {{1, 0}}}},
      {"capacity too small", {5000000000, 4198655, {}}},
      {"source inside new end", {5000000000, 8397312, {{1, 0}}}},
      {"source past old end", {5000000000, 8397312, {{1192, 0}}}},
      {"target past new end", {5000000000, 8397312, {{1100, 2}}}},
      {"targets not ascending", {5000000000, 8397312, {{1100, 1}, {1191, 0}}}},
      {"sources not ascending", {5000000000, 8397312, {{1191, 0}, {1100, 1}}}},
  };
  for (const Case& c : invalid) {
    auto got = parseResize(c.plan.marshal());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "vault integrity check failed") << c.name;
  }
  Bytes torn = bytes;
  // Byte 30 belongs to the first relocation's target, so the stored hash no longer fits.
  torn[30] ^= 1;
  EXPECT_FALSE(parseResize(torn));
  // Dropping 4 bytes leaves 68, which is not a multiple of 8 and is refused on size alone.
  EXPECT_FALSE(parseResize(ByteView(bytes).first(bytes.size() - 4)));
  // Growth is legal as long as nothing is relocated.
  EXPECT_TRUE(parseResize(ResizePlan{8397312, 5000000000, {}}.marshal()));
}

TEST(VaultFormat, ReadinessPagesOneFromEachQuarter) {
  // 1,025 pages: quarters [0,256) [256,512) [512,768) [768,1025).
  std::array<int64_t, 4> got = readinessOffsets(4198656, Seq32());
  // Challenge bytes 0 to 7 end in 07, so mod 256 picks page 7, and 7 * 4096 = 28672. The last
  // quarter has 257 pages: its 8 bytes mod 257 give 4, so page 772 and offset 3162112.
  EXPECT_EQ(got, (std::array<int64_t, 4>{28672, 1110016, 2191360, 3162112}));
  Hash256 max;
  max.fill(0xff);
  std::array<int64_t, 4> top = readinessOffsets(4198656, max);
  // 2^64 - 1 mod 256 = 255, mod 257 = 0.
  EXPECT_EQ(top, (std::array<int64_t, 4>{255 * 4096, 511 * 4096, 767 * 4096, 768 * 4096}));
}

// Tries both sides of the 64-character length, plus the first letter beyond the hex digits.
TEST(VaultFormat, ValidHash) {
  EXPECT_TRUE(ValidHash(std::string(64, 'f')));
  EXPECT_FALSE(ValidHash(std::string(64, 'F')));
  EXPECT_FALSE(ValidHash(std::string(63, 'a')));
  EXPECT_FALSE(ValidHash(std::string(65, 'a')));
  EXPECT_FALSE(ValidHash(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace ekv::storage
