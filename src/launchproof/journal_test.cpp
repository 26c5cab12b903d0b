/*
 * Drives the journal through real files in a temporary directory, with the beacon and the stamping
 * authority replaced by local functions. Most tests capture a few hours, then look at the pages,
 * the raw file bytes or the result of opening the directory again. The fixture's hour_,
 * stamp_offset and bundle_of steer the next stamp, so a capture must set hour_ first, as the
 * capture helper does. The last test stops the work at many points, by killing a child process and
 * by simulated power cuts, and checks what a fresh open finds.
 */
#include "launchproof/journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "launchproof/internal.hpp"
#include "launchproof/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/golden_lines.hpp"

namespace ekv::launchproof {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

// A journal driven through Capture against stand-in authorities: the beacon signs with
// the forge's test key, the "authority" stamps every imprint at stamp_offset seconds
// past the boundary with the bundle that bundle_of picks for the hour.
class JournalTest : public ::testing::Test {
 protected:
  testing::Forge f;
  localfs::testing::TempDir tmp{"ekv-journal"};
  // Opening copies this, so replacing a member afterwards does not reach a journal already open.
  // The functions installed by SetUp read the fixture through this, so changes to stamp_offset or
  // bundle_of do take effect at once.
  internal::Authorities a = f.Authorities();
  // The stamp function is given only the message to stamp, not the hour, and learns the hour from
  // here.
  uint64_t hour_ = 0;
  int64_t stamp_offset = 17;
  // Returns a reference, so whatever a test puts here must refer to a bundle that lives as long as
  // the captures.
  std::function<const Bytes&(uint64_t)> bundle_of = [this](uint64_t) -> const Bytes& {
    return f.bundles[0];
  };

  void SetUp() override {
    a.fetch_beacon = [this](const base::Context& ctx, const http::Client*,
                            uint64_t round) -> base::Result<Bytes> {
      EKV_CHECK(ctx.Err());
      return f.beacon.Sign(round);
    };
    a.request_stamp = [this](const base::Context& ctx, const http::Client*,
                             base::ByteView message) -> base::Result<launchstamp::Stamp> {
      EKV_CHECK(ctx.Err());
      const Bytes& bundle = bundle_of(hour_);
      // The stamp's time is counted from the boundary of hour_: at the default offset, hour 2 is
      // stamped at start + 2 * kHourSeconds + 17.
      const int64_t t = f.start + (int64_t)hour_ * kHourSeconds + stamp_offset;
      return launchstamp::Stamp{testing::FakeStamp(t, bundle, message), bundle};
    };
  }

  std::string dir() const { return tmp.Path("launch-v1"); }

  base::Result<Journal> open(localfs::FileSystem& fs = localfs::Os()) {
    return internal::OpenJournal(a, dir(), f.journal, f.start, f.OperatorKey(), f.recipient, fs);
  }
  base::Status capture(Journal& j, uint64_t hour, const base::Context& ctx = {}) {
    hour_ = hour;
    return j.Capture(ctx, nullptr, hour, &f.signer);
  }
  // Writes straight to disk, past the journal and its checks, replacing any file of that name.
  void put(const std::string& name, base::ByteView data) {
    std::ofstream(dir() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
  }
  Bytes get(const std::string& name) { return localfs::Read(dir() + "/" + name, 1 << 20).value(); }
  // Lays out a week file without sorting or checking the hours, so a test can pair a correct
  // checksum with records that must be refused for another reason.
  Bytes weekFile(const std::vector<std::pair<uint64_t, Bytes>>& records) {
    Bytes body;
    for (const auto& [h, p] : records) {
      for (int i = 0; i < 8; ++i) body.push_back((uint8_t)(h >> (56 - 8 * i)));
      body.insert(body.end(), p.begin(), p.end());
    }
    auto sum = internal::checksum(f.journal, f.OperatorKey(), f.recipient, body);
    // The checksum goes in front of the body already built: g++ 12 misreads
    // growing a vector made from the fixed-size checksum.
    body.insert(body.begin(), sum.begin(), sum.end());
    return body;
  }
};

// Nothing recorded is not an error: Pending gives an empty page and ReleaseConsumed succeeds
// without doing anything.
TEST_F(JournalTest, FreshDirectoryIsEmpty) {
  auto j = open();
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_TRUE(j->Hours(0, UINT64_MAX).empty());
  auto page = j->Pending(0, 100);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Empty());
  EXPECT_TRUE(j->ReleaseConsumed(0, 100));
}

// Each case spoils one argument and keeps the other four valid, so the refusal can only come from
// that one.
TEST_F(JournalTest, OpenRefusesBadArguments) {
  struct Case {
    const char* name;
    std::string journal;
    int64_t start;
    Bytes op;
    std::string recipient;
  } cases[] = {
      {"short identifier", std::string(63, 'a'), f.start, f.OperatorKey(), f.recipient},
      {"start off the hour", f.journal, f.start + 1, f.OperatorKey(), f.recipient},
      {"start zero", f.journal, 0, f.OperatorKey(), f.recipient},
      {"operator 31 bytes", f.journal, f.start, Bytes(31, 1), f.recipient},
      {"recipient not an address", f.journal, f.start, f.OperatorKey(), "someone"},
  };
  for (const auto& c : cases) {
    auto j = internal::OpenJournal(a, dir(), c.journal, c.start, c.op, c.recipient, localfs::Os());
    ASSERT_FALSE(j) << c.name;
    EXPECT_TRUE(j.error().Is(ErrInvalidEvidence)) << c.name;
  }
}

TEST_F(JournalTest, CapturedPointsSurviveReopenAndMatchTheirFiles) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    // Hours 167 and 168 lie on either side of a week's end, so the proof of hour 167 starts in one
    // file and ends in the next.
    for (uint64_t h : {3u, 4u, 167u, 168u}) ASSERT_TRUE(capture(*j, h)) << h;
    EXPECT_TRUE(j->Has(167));
  }
  auto j = open();
  ASSERT_TRUE(j) << j.error().Message();
  // Points 4 and 168 have no successor, so they only close the hours 3 and 167 and are not listed
  // themselves.
  EXPECT_EQ(j->Hours(0, 1000), (std::vector<uint64_t>{3, 167}));
  // Week 0 holds hours 3, 4 and 167 in order; week 1 only hour 168.
  const Bytes week0 = get("utc-000000000.ekv");
  ASSERT_EQ(week0.size(), 32 + 3 * kWeekRecordBytes);
  const Bytes week1 = get("utc-000000001.ekv");
  ASSERT_EQ(week1.size(), 32 + kWeekRecordBytes);
  auto page = j->Pending(167, 168);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Records.size(), 1u);
  // 40 skips the 32-byte checksum and the 8-byte hour, leaving the bare point. The next check also
  // skips two whole records, to reach hour 167 as the third of its file.
  EXPECT_EQ(Bytes(week1.begin() + 40, week1.end()), page->Records[0].Proof);
  EXPECT_EQ(Bytes(week0.begin() + 32 + 2 * kWeekRecordBytes + 8, week0.end()), page->Start);
  // Encoding the same record again gives the file byte for byte, so nothing else is stored in it.
  EXPECT_EQ(weekFile({{168, page->Records[0].Proof}}), week1);
  EXPECT_TRUE(internal::Validate(a, *page, f.journal, f.start, f.recipient, 0, 1000));
}

// Compares a file built from fixed inputs with a hash kept in the golden file. Without it, a
// change to the tag or the field order would go unseen, because reader and writer share one
// checksum function.
TEST_F(JournalTest, ChecksumMatchesTheIndependentEncoder) {
  auto g = support::GoldenLines(EKV_SOURCE_DIR "/tests/launchproof/golden.txt");
  Bytes op(32);
  for (size_t i = 0; i < 32; ++i) op[i] = (uint8_t)i;
  Bytes body;
  // These are hours 505 and 511. Point byte i is i * 31 plus the hour's low byte, modulo 256, so
  // the two points begin with 249 and 255.
  for (uint64_t h : {168u * 3 + 1, 168u * 3 + 7}) {
    for (int i = 0; i < 8; ++i) body.push_back((uint8_t)(h >> (56 - 8 * i)));
    for (size_t i = 0; i < kPointBytes; ++i)
      body.push_back((uint8_t)((i * 31 + (h & 0xff)) & 0xff));
  }
  auto sum = internal::checksum(std::string(64, 'b'), op, "kestrowin-recipient-1", body);
  Bytes file = body;  // the checksum in front, as weekFile does
  file.insert(file.begin(), sum.begin(), sum.end());
  auto d = crypto::Sha256(file);
  EXPECT_EQ(encoding::HexEncode(d), g["week_file"]);
  EXPECT_EQ(internal::weekName(168 * 3 + 7), "utc-000000003.ekv");
  // Week 2000000000 has ten digits: the name is padded to nine but never cut.
  EXPECT_EQ(internal::weekName(168ull * 2'000'000'000), "utc-2000000000.ekv");
}

TEST_F(JournalTest, OpenRefusesForeignOrDamagedFiles) {
  Bytes p5, p6;
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(capture(*j, 5));
    ASSERT_TRUE(capture(*j, 6));
    // One page yields both raw points: Start is the point at 5, and the proof of record 5 is the
    // point at 6.
    auto page = j->Pending(5, 6).value();
    p5 = page.Start;
    p6 = page.Records[0].Proof;
  }
  const Bytes good = get("utc-000000000.ekv");
  const std::string cert = internal::certName(crypto::Sha256(f.bundles[0]));
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"week file of 32 bytes",
       [&] { put("utc-000000000.ekv", Bytes(good.begin(), good.begin() + 32)); }},
      {"week file of 32 + 716 bytes",
       [&] { put("utc-000000000.ekv", Bytes(good.begin(), good.begin() + 32 + 716)); }},
      {"wrong checksum",
       [&] {
         Bytes b = good;
         b[3] ^= 1;
         put("utc-000000000.ekv", b);
       }},
      {"record byte changed",
       [&] {
         Bytes b = good;
         b.back() ^= 1;
         put("utc-000000000.ekv", b);
       }},
      {"record of another week",
       [&] {
         // The checksum is right, so only the week test can refuse this: 168 / 168 = 1, while the
         // name says week 0.
         put("utc-000000000.ekv", weekFile({{168, p5}}));
       }},
      {"hour held by two files",
       [&] {
         // Hour 5 belongs to week 0, so the name utc-000000001.ekv is already enough to have this
         // file refused.
         put("utc-000000001.ekv", weekFile({{5, p5}}));
       }},
      {"hour twice in one file",
       [&] {
         // Size, checksum and week are all in order here; the second 5 is refused when it is found
         // among the loaded points.
         put("utc-000000000.ekv", weekFile({{5, p5}, {5, p6}}));
       }},
      {"empty certificate file", [&] { put("tsa-" + std::string(64, '0') + ".ekv", Bytes()); }},
      {"certificate under another name",
       [&] { put("tsa-" + std::string(64, '0') + ".ekv", Bytes(10, 1)); }},
      {"point without its certificate", [&] { fs::remove(dir() + "/" + cert); }},
      {"129th certificate",
       [&] {
         // Each file has its proper name and distinct content, so only the count is at fault:
         // these 128 and the captured one make 129.
         for (int i = 0; i < 128; ++i) {
           Bytes b(20, (uint8_t)i);
           put(internal::certName(crypto::Sha256(b)), b);
         }
       }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh journal with hours 5 and 6, so damage from one case cannot
    // cause the refusal in the next.
    fs::remove_all(dir());
    {
      auto j = open();
      ASSERT_TRUE(j);
      hour_ = 5;
      ASSERT_TRUE(capture(*j, 5));
      ASSERT_TRUE(capture(*j, 6));
    }
    c.damage();
    auto j = open();
    ASSERT_FALSE(j) << c.name;
    EXPECT_TRUE(j.error().Is(ErrInvalidEvidence)) << c.name;
  }
  // Names that are not the journal's own are left alone.
  fs::remove_all(dir());
  {
    auto j = open();
    ASSERT_TRUE(capture(*j, 5));
  }
  // Neither name ends in .ekv, so their three bytes are never read as journal content.
  put("notes.txt", Bytes(3, 1));
  put("utc-000000000.ekv.bak", Bytes(3, 1));
  EXPECT_TRUE(open());
}

// After each group of refusals the file or the journal is compared with its state before, since a
// refusal must also leave no trace.
TEST_F(JournalTest, CaptureRefusals) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(capture(*j, 7));
  const Bytes before = get("utc-000000000.ekv");
  // Not after the last hour: nothing is written.
  for (uint64_t h : {7u, 6u}) {
    auto s = capture(*j, h);
    ASSERT_FALSE(s) << h;
    EXPECT_TRUE(s.error().Is(ErrInvalidEvidence));
  }
  EXPECT_EQ(get("utc-000000000.ekv"), before);
  // A signer that is not the operator.
  auto other = wallet::Wallet::Generate().value();
  // Called directly because the helper always passes the operator's own wallet. Both a foreign
  // signer and none at all are refused before the beacon is asked for.
  EXPECT_TRUE(j->Capture({}, nullptr, 8, &other).error().Is(ErrInvalidEvidence));
  EXPECT_TRUE(j->Capture({}, nullptr, 8, nullptr).error().Is(ErrInvalidEvidence));
  // A stamp outside the window fails the point check; nothing is stored.
  stamp_offset = 300;
  EXPECT_TRUE(capture(*j, 8).error().Is(ErrOutsideWindow));
  stamp_offset = 17;
  // An ended context stores nothing either.
  base::Context ended = base::Context::Background().WithTimeout(std::chrono::seconds(-1));
  EXPECT_FALSE(capture(*j, 8, ended));
  EXPECT_FALSE(j->Has(8));
  EXPECT_EQ(get("utc-000000000.ekv"), before);
  // Hour 8 failed several times above and can still be captured, so a failed try does not use up
  // the hour.
  ASSERT_TRUE(capture(*j, 8));
}

// Opening succeeds without a ready authority, so recorded points stay readable; only capturing is
// refused. The counter shows that the refusal comes before any request.
TEST_F(JournalTest, AnUnpinnedAuthorityAsksNobody) {
  int asked = 0;
  a.fetch_beacon = [&](const base::Context&, const http::Client*, uint64_t) {
    ++asked;
    return base::Result<Bytes>(base::Fail(base::Error("asked")));
  };
  // Must be set before open, which takes its copy of the authorities then.
  a.ready = base::Fail(launchstamp::ErrNoIssuer);
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->Ready().error().Is(launchstamp::ErrNoIssuer));
  const base::Status st = capture(*j, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(launchstamp::ErrNoIssuer)) << st.error().Message();
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(j->Has(3));
  // The build's own authorities without the fingerprint say the same.
  EXPECT_TRUE(
      ProductionAuthorities(launchstamp::kAuthority).ready.error().Is(launchstamp::ErrNoIssuer));
}

// Five points make the complete hours 10, 11 and 14. The gap after 12 ends the first page at two
// records, and hour 14 needs a call with a later start.
TEST_F(JournalTest, PendingTakesTheFirstRunOfConsecutiveHours) {
  auto j = open();
  ASSERT_TRUE(j);
  for (uint64_t h : {10u, 11u, 12u, 14u, 15u}) ASSERT_TRUE(capture(*j, h));
  auto p = j->Pending(0, 100).value();
  EXPECT_EQ(p.Start, j->Pending(10, 11).value().Start);
  ASSERT_EQ(p.Records.size(), 2u);
  EXPECT_EQ(p.Records[0].Hour, 10u);
  EXPECT_EQ(p.Records[1].Hour, 11u);
  EXPECT_TRUE(internal::Validate(a, p, f.journal, f.start, f.recipient, 0, 100));
  // Hour 12 has no point at 13 to end it, so the first complete hour from 12 on is 14.
  auto q = j->Pending(12, 100).value();
  ASSERT_EQ(q.Records.size(), 1u);
  EXPECT_EQ(q.Records[0].Hour, 14u);
  EXPECT_TRUE(internal::Validate(a, q, f.journal, f.start, f.recipient, 12, 100));
  // Hour 15 would need the point at 16, so nothing is pending.
  EXPECT_TRUE(j->Pending(15, 100).value().Empty());
}

TEST_F(JournalTest, PendingStopsAt96RecordsAndFourBundles) {
  auto j = open();
  ASSERT_TRUE(j);
  // 99 points make 98 complete hours, two more than a page takes. They all share one bundle, so
  // the record limit is what ends this page.
  for (uint64_t h = 0; h < 99; ++h) ASSERT_TRUE(capture(*j, h)) << h;
  auto p = j->Pending(0, 1000).value();
  EXPECT_EQ(p.Records.size(), 96u);
  EXPECT_EQ(p.Records.back().Hour, 95u);
  EXPECT_TRUE(ShapeOK(p));

  // A new bundle every 3 hours: the fifth distinct bundle ends the page.
  fs::remove_all(dir());
  std::vector<Bytes> bundles;
  for (int i = 0; i < 8; ++i) bundles.push_back(Bytes(100 + i, (uint8_t)i));
  // Boundaries 0 to 11 use bundles 0 to 3. Hour 11 ends at boundary 12, which needs bundle 4, so
  // the page stops after hours 0 to 10, eleven records.
  bundle_of = [&](uint64_t h) -> const Bytes& { return bundles[h / 3]; };
  auto k = open();
  ASSERT_TRUE(k);
  for (uint64_t h = 0; h < 20; ++h) ASSERT_TRUE(capture(*k, h)) << h;
  auto q = k->Pending(0, 1000).value();
  EXPECT_EQ(q.Bundles.size(), 4u);
  EXPECT_EQ(q.Records.size(), 11u);  // the end at boundary 12 needs a fifth bundle
  EXPECT_TRUE(internal::Validate(a, q, f.journal, f.start, f.recipient, 0, 1000));
}

TEST_F(JournalTest, ReleaseRules) {
  auto j = open();
  ASSERT_TRUE(j);
  // Hours 20 and 21 are complete, while 200 stands alone in week 1 and is the last hour, the one
  // ReleaseConsumed compares with.
  for (uint64_t h : {20u, 21u, 22u, 200u}) ASSERT_TRUE(capture(*j, h));
  // Pending hours in the range: refused, nothing deleted.
  EXPECT_TRUE(j->Release(0, 100).error().Is(ErrInvalidEvidence));
  // The end point at 22 lies outside the range, yet hour 21 is complete and still blocks the
  // release.
  EXPECT_TRUE(j->Release(21, 22).error().Is(ErrInvalidEvidence));
  EXPECT_TRUE(fs::exists(dir() + "/utc-000000000.ekv"));
  // From below the last recorded hour: nothing happens.
  EXPECT_TRUE(j->ReleaseConsumed(100, 300));
  EXPECT_TRUE(j->Has(200));
  // Files removed by hand do not make release fail.
  fs::remove(dir() + "/utc-000000000.ekv");
  fs::remove(dir() + "/" + internal::certName(crypto::Sha256(f.bundles[0])));
  // Starts at the last hour, so the journal is released although week 0's file and the bundle are
  // already gone.
  EXPECT_TRUE(j->ReleaseConsumed(200, 300));
  EXPECT_FALSE(j->Has(200));
  // Nothing at all may be left, which includes the sample file made by the first capture.
  for (const auto& e : fs::directory_iterator(dir())) ADD_FAILURE() << e.path();
  // The journal records again after a release.
  ASSERT_TRUE(capture(*j, 201));
  auto k = open();
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->Has(201));
}

// Killed at random moments while capturing and releasing, or cut off from power
// after any file operation: the journal always reopens, with every acknowledged
// point and only whole ones.
TEST_F(JournalTest, CrashesLoseNothingAcknowledged) {
  // Opens the directory as a restarted program would, through the real file system. Points beyond
  // the acknowledged ones are allowed, since work may reach the disk before it is acknowledged,
  // but what is there must still validate.
  auto check = [&](const std::vector<uint64_t>& acked, bool released) {
    auto j = open();
    ASSERT_TRUE(j) << j.error().Message();
    for (uint64_t h : acked) {
      if (!released) {
        EXPECT_TRUE(j->Has(h)) << h;
      }
    }
    if (j->Hours(0, 1000).empty()) return;
    auto p = j->Pending(0, 1000).value();
    EXPECT_TRUE(internal::Validate(a, p, f.journal, f.start, f.recipient, 0, 1000));
  };
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    fs::remove_all(dir());
    {
      auto j = open();
      ASSERT_TRUE(j);
      ASSERT_TRUE(j->Prepare());  // the sample file, so the children capture quickly
    }
    // Trials 2, 5, 8 and 11 also release; the other eight only capture.
    const bool release = trial % 3 == 2;
    auto k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          // The child opens its own journal and leaves with a different code for each failing
          // step, so the exit code tells a refused call from a kill.
          auto j = open();
          if (!j) ::_exit(1);
          // Hours 160 to 171 cross the week's end at 168, so the kill can fall in either of two
          // week files or between them.
          for (uint64_t h = 160; h < 172; ++h) {
            if (!capture(*j, h)) ::_exit(2);
            ack(h);
          }
          if (release) {
            // The last point is at 171, so no complete hour lies in this range and the release is
            // allowed.
            if (!j->Release(172, 200)) ::_exit(3);
            // 1000 is no captured hour; as the last acknowledgement it marks a finished release.
            ack(1000);
          }
        },
        std::chrono::microseconds(release ? 3'000'000 : 400'000), rng);
    ASSERT_EQ(k.exit_code, 0);
    const bool released = !k.acked.empty() && k.acked.back() == 1000;
    check(k.acked, released);
    if (released) {
      EXPECT_TRUE(open()->Hours(0, 1000).empty());
    }
  }

  // What a power cut leaves of the changes not yet made durable: none, all, or only the last one.
  // Keeping just the last stands for a disk that wrote them out of order.
  enum Policy { kDropAll, kKeepAll, kKeepNewest };
  for (Policy policy : {kDropAll, kKeepAll, kKeepNewest}) {
    // Moves the failure one file operation further each round, until a round ends without reaching
    // it.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("policy %d, crash at call %d", policy, n));
      fs::remove_all(dir());
      std::vector<uint64_t> acked;
      bool releasing = false;  // a release may delete acknowledged points
      // The first point goes through ffs too, so the cut may take the folder it made.
      localfs::testing::FaultFs ffs;
      {
        auto j = open(ffs);
        ASSERT_TRUE(j);
        ASSERT_TRUE(capture(*j, 166));
        acked.push_back(166);
      }
      // Counted from the calls already made, so the failure falls after the point at 166 has been
      // acknowledged.
      ffs.FailAt(ffs.Calls() + n, true);
      {
        auto j = open(ffs);
        ASSERT_TRUE(j);
        // 167 rewrites the week file that holds 166, and 168 starts a new one, so both kinds of
        // write get interrupted.
        for (uint64_t h : {167u, 168u}) {
          if (capture(*j, h)) acked.push_back(h);
        }
        // Set before the release begins, because one that is cut short may already have deleted
        // points. Its result is ignored for the same reason: the failure may fall inside it.
        releasing = acked.size() == 3;
        if (releasing) (void)j->Release(169, 200);
      }
      const bool crashed = ffs.Fired();
      const size_t pending = ffs.PendingChanges().size();
      // Called for each pending change, with true meaning it survives. The count is taken before
      // the cut, so i + 1 == pending picks the newest.
      ffs.PowerCut([&](size_t i, const localfs::testing::Pending&) {
        return policy == kKeepAll || (policy == kKeepNewest && i + 1 == pending);
      });
      check(acked, releasing);
      // The failure was never reached, so this n lies past the last operation and the policy is
      // done.
      if (!crashed) break;
    }
  }
}

}  // namespace
}  // namespace ekv::launchproof
