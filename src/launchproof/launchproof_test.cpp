/*
 * Tests page digests, shape limits and point validation. Digests are compared with values from a
 * golden file, while the validation tests use Forge to build pages that pass, then change one
 * thing and expect a refusal. Most of those go through ValidateTest, whose fixture ties the
 * authorities to the same Forge that signs the points. Error kinds are checked where a caller
 * could need to tell bad evidence, a missed window and an authority's own failure apart.
 */
#include "launchproof/launchproof.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "launchproof/internal.hpp"
#include "launchproof/testing.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/golden_lines.hpp"

namespace ekv::launchproof {
namespace {

using base::Bytes;

// Repeatable bytes that differ by seed and wrap at 256: pat(3, 1) is 1, 32, 63.
Bytes pat(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)((i * 31 + seed) & 0xff);
  return b;
}

std::string hex(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::map<std::string, std::string> golden() {
  return support::GoldenLines(EKV_SOURCE_DIR "/tests/launchproof/golden.txt");
}

TEST(Page, DigestMatchesTheIndependentEncoder) {
  auto g = golden();
  ASSERT_EQ(g.size(), 5u);
  // Indexing the map with an absent name yields an empty string, so a renamed golden entry shows
  // up as a failed comparison.
  EXPECT_EQ(hex(Page{}.Digest()), g["empty_page"]);
  EXPECT_EQ(g["empty_page"], hex(crypto::Sha256(base::AsBytes(std::string_view("{}")))));

  Page p;
  p.Operator = pat(32, 0);
  for (size_t i = 0; i < 32; ++i) p.Operator[i] = (uint8_t)i;
  p.Recipient = "kestrowin-recipient-1";
  // 6005 bytes split into chunks of 3000, 3000 and 5, so the digest covers a bundle of several
  // chunks beside one of a single chunk.
  p.Bundles = {testing::Forge::Chunks(pat(6005, 3)), testing::Forge::Chunks(pat(10, 9))};
  p.Start = pat(709, 1);
  // The second hour, 2^63 + 1, fits neither a signed 64-bit integer nor a double exactly, so an
  // encoder that passes hours through either would change the digest.
  p.Records = {{5, pat(709, 2)}, {(uint64_t{1} << 63) + 1, pat(709, 4)}};
  EXPECT_EQ(hex(p.Digest()), g["page"]);

  Bytes op(32);
  for (size_t i = 0; i < 32; ++i) op[i] = (uint8_t)i;
  // As big-endian bytes this is 00 00 01 00 00 00 00 03, so both a cut to 32 bits and a reversed
  // byte order would show.
  const uint64_t hour = (uint64_t{1} << 40) + 3;
  auto statement = internal::payload(std::string(64, 'b'), op, "kestrowin-recipient-1", hour,
                                     pat(48, 7), pat(32, 8));
  EXPECT_EQ(hex(statement), g["payload"]);
  EXPECT_EQ(hex(internal::imprint(statement, pat(64, 5))), g["imprint"]);
}

// Each case edits a fresh copy of one good page, with limits tried on both sides. Only the shape
// counts here: resized records repeat the same hour and the zero-filled chunks match no digest,
// yet some of these pages pass.
TEST(Page, ShapeLimits) {
  const testing::Forge f;
  const Page good = f.MakePage(3, 2);
  struct Case {
    const char* name;
    std::function<void(Page&)> edit;
    bool ok;
  } cases[] = {
      {"as made", [](Page&) {}, true},
      {"96 records", [](Page& p) { p.Records.resize(96, p.Records[0]); }, true},
      {"97 records", [](Page& p) { p.Records.resize(97, p.Records[0]); }, false},
      {"no records", [](Page& p) { p.Records.clear(); }, false},
      {"chunks 3000+3000+2192",
       [](Page& p) {
         // The sum is 8192, exactly kMaxBundle; the case with one byte more is refused.
         p.Bundles[0] = {Bytes(3000), Bytes(3000), Bytes(2192)};
       },
       true},
      {"chunks 3000+2999+1",
       [](Page& p) {
         // The total of 6000 is well within the limit; the fault is a chunk before the last that
         // is not full.
         p.Bundles[0] = {Bytes(3000), Bytes(2999), Bytes(1)};
       },
       false},
      {"chunks 3000+3000+2193",
       [](Page& p) {
         p.Bundles[0] = {Bytes(3000), Bytes(3000), Bytes(2193)};
       },
       false},
      {"four chunks",
       [](Page& p) {
         // Three chunks are enough for the largest bundle, so a fourth is refused although the
         // total is only 6002 bytes.
         p.Bundles[0] = {Bytes(3000), Bytes(3000), Bytes(1), Bytes(1)};
       },
       false},
      {"empty chunk", [](Page& p) { p.Bundles[1] = {Bytes()}; }, false},
      {"bundle without chunks", [](Page& p) { p.Bundles[1].clear(); }, false},
      {"four bundles", [](Page& p) { p.Bundles.resize(4, p.Bundles[1]); }, true},
      {"five bundles", [](Page& p) { p.Bundles.resize(5, p.Bundles[1]); }, false},
      {"no bundles", [](Page& p) { p.Bundles.clear(); }, false},
      {"start 708 bytes", [](Page& p) { p.Start.pop_back(); }, false},
      {"end 710 bytes", [](Page& p) { p.Records[1].Proof.push_back(0); }, false},
      {"operator 31 bytes", [](Page& p) { p.Operator.pop_back(); }, false},
      {"recipient not an address", [](Page& p) { p.Recipient = "nobody"; }, false},
      {"only a recipient", [](Page& p) { p = Page{.Recipient = p.Recipient}; }, false},
      {"empty", [](Page& p) { p = Page{}; }, true},
  };
  for (const auto& c : cases) {
    Page p = good;
    c.edit(p);
    EXPECT_EQ(ShapeOK(p), c.ok) << c.name;
  }
  EXPECT_TRUE(Page{}.Empty());
  EXPECT_FALSE(good.Empty());
}

class ValidateTest : public ::testing::Test {
 protected:
  // Must be declared before the authorities, whose beacon function keeps a pointer to this object.
  testing::Forge f;
  internal::Authorities a = f.Authorities();
  // Forge derives its recipient from the signer's key, so the same string serves as the operator's
  // address. Tests reassign it to ask for another operator.
  std::string address = f.recipient;

  base::Status validate(const Page& p, uint64_t from = 0, uint64_t to = 1000) {
    return internal::Validate(a, p, f.journal, f.start, address, from, to);
  }
};

TEST_F(ValidateTest, AcceptsAChainOfPoints) {
  // Hours 10 to 12 need the points of boundaries 10 to 13, and 10 and 13 are the tightest bounds
  // that still admit them.
  EXPECT_TRUE(validate(f.MakePage(10, 3), 10, 13));
  EXPECT_TRUE(validate(f.MakePage(0, 1), 0, 1));
}

// Covers the range bounds, the order of hours, the bundle set and the signed content. Byte 100 of
// a point lies in the operator signature (80 to 143) and byte 40 in the beacon (32 to 79). A
// changed recipient passes the shape test but breaks the signed statement.
TEST_F(ValidateTest, RefusesPagesThatDoNotProveTheirHours) {
  const Page good = f.MakePage(10, 3);
  struct Case {
    const char* name;
    std::function<void(Page&)> edit;
    uint64_t from, to;
  } cases[] = {
      {"empty page", [](Page& p) { p = Page{}; }, 0, 1000},
      {"bad shape", [](Page& p) { p.Start.pop_back(); }, 0, 1000},
      {"first hour below from", [](Page&) {}, 11, 1000},
      {"last hour equals to", [](Page&) {}, 10, 12},
      {"first hour equals to", [](Page&) {}, 0, 10},
      {"records skip an hour",
       [this](Page& p) {
         // The point is valid for boundary 14 and agrees with its record's hour 13, so only the
         // gap after hour 11 can cause the refusal.
         p.Records[2] = {13, f.Point(14, f.bundles[1])};
       },
       0, 1000},
      {"records repeat an hour", [](Page& p) { p.Records[2] = p.Records[1]; }, 0, 1000},
      {"end of another hour", [this](Page& p) { p.Records[1].Proof = f.Point(13, f.bundles[0]); },
       0, 1000},
      {"bundle no point uses", [](Page& p) { p.Bundles.push_back({Bytes(7, 1)}); }, 0, 1000},
      {"same bundle twice", [](Page& p) { p.Bundles.push_back(p.Bundles[0]); }, 0, 1000},
      {"point names a missing bundle", [](Page& p) { p.Bundles.erase(p.Bundles.begin()); }, 0,
       1000},
      {"one end point's signature changed", [](Page& p) { p.Records[1].Proof[100] ^= 1; }, 0, 1000},
      {"one end point's beacon changed", [](Page& p) { p.Records[2].Proof[40] ^= 1; }, 0, 1000},
      {"recipient changed",
       [this](Page& p) { p.Recipient = wallet::AddressFromPublicKey(Bytes(32, 9)); }, 0, 1000},
  };
  for (const auto& c : cases) {
    Page p = good;
    c.edit(p);
    auto s = validate(p, c.from, c.to);
    EXPECT_FALSE(s) << c.name;
  }
  address = wallet::AddressFromPublicKey(Bytes(32, 9));
  EXPECT_TRUE(validate(good).error().Is(ErrInvalidEvidence));
  address = f.recipient;
  EXPECT_TRUE(validate(Page{}).error().Is(ErrInvalidEvidence));
  Page unused = good;
  // All points of this page still pass, so the error comes from the final count of used bundles.
  unused.Bundles.push_back({Bytes(7, 1)});
  EXPECT_TRUE(validate(unused).error().Is(ErrInvalidEvidence));
}

TEST_F(ValidateTest, FailuresOfTheAuthoritiesComeBackUnchanged) {
  // Beacon signatures of another key, under a fully valid operator signature.
  testing::Forge g;
  // Points are made after this swap, so signature, sample and stamp all agree with the foreign
  // beacon, and only the beacon check, which runs last, can fail.
  g.beacon = testing::TestBeacon(7);
  const Page foreign = g.MakePage(10, 2);
  // g generated its own signer, so its address is passed in place of the fixture's.
  auto s = internal::Validate(a, foreign, g.journal, g.start, g.recipient, 0, 1000);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(launchbeacon::ErrInvalidRound));

  a.verify_stamp = [](base::ByteView, base::ByteView,
                      base::ByteView) -> base::Result<std::chrono::sys_seconds> {
    return base::Fail(launchstamp::ErrInvalidStamp);
  };
  // The page itself is valid; the replaced stamp function is the sole cause of failure, and its
  // error must not be turned into ErrInvalidEvidence.
  s = validate(f.MakePage(10, 2));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(launchstamp::ErrInvalidStamp));
}

TEST_F(ValidateTest, TimeStampWindow) {
  struct Case {
    int64_t offset;
    bool ok;
  } cases[] = {{0, true}, {299, true}, {300, false}, {-1, false}, {3600, false}};
  for (const auto& c : cases) {
    Page p = f.MakePage(4, 1);
    // The single record, hour 4, ends at boundary 5, so its point is rebuilt for that boundary
    // with the offset under test.
    p.Records[0].Proof = f.Point(5, f.bundles[1], c.offset);
    auto s = validate(p);
    EXPECT_EQ(bool(s), c.ok) << c.offset;
    if (!c.ok && !s) {
      EXPECT_TRUE(s.error().Is(ErrOutsideWindow)) << c.offset;
      EXPECT_EQ(s.error().Message(), "launch timestamp outside UTC window");
    }
  }
}

// The start is not part of the signed statement. Moved an hour later, the signatures still hold,
// but stamps made 17 seconds after the old boundaries fall 3583 seconds before the new ones and
// miss the window.
TEST_F(ValidateTest, EveryPointIsBoundToItsStatement) {
  const Page p = f.MakePage(2, 2);
  const std::string journal = f.journal;
  struct Case {
    const char* name;
    std::string journal;
    int64_t start;
  } cases[] = {
      {"other journal", std::string(63, 'a') + "b", f.start},
      {"start not on the hour", journal, f.start + 1},
      {"start zero", journal, 0},
      {"start an hour later", journal, f.start + 3600},
  };
  for (const auto& c : cases) {
    auto s = internal::Validate(a, p, c.journal, c.start, address, 0, 1000);
    EXPECT_FALSE(s) << c.name;
  }
  // -3600 is a whole number of hours, so it is the sign alone that rules it out.
  for (int64_t start : {int64_t{0}, int64_t{-3600}, f.start + 1}) {
    EXPECT_FALSE(internal::boundary(start, 0)) << start;
  }
  // The last accepted hour is one below the limit, and the limit itself is refused.
  EXPECT_TRUE(internal::boundary(3600, (uint64_t)(INT64_MAX - 3600) / 3600 - 1));
  EXPECT_FALSE(internal::boundary(3600, (uint64_t)(INT64_MAX - 3600) / 3600));
}

}  // namespace
}  // namespace ekv::launchproof
