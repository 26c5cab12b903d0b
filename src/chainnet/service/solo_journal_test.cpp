// The solo journal on disk: its names and page bytes against the independent
// encoder, what opening accepts and refuses, recording and pruning, the
// limit of pending observations, and crashes while a page is replaced.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "chainnet/service/testing.hpp"
#include "chainnet/solo/solo_journal.hpp"
#include "chainnet/storage/capacity.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/golden_lines.hpp"

namespace ekv::chainnet {
namespace {

namespace fs = std::filesystem;
using ledger::testing::W;
using localfs::testing::TempDir;
using testing::KitBlocks;
using testing::SlotDone;
using testing::SoloKit;
using testing::SoloObservation;

// Looks a name up in the golden file, which is read again on each call. A missing name records a
// non-fatal failure and gives an empty string, so the test goes on and reports its other
// mismatches too.
std::string golden(const std::string& name) {
  const auto lines = support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/solo_golden.txt");
  if (auto it = lines.find(name); it != lines.end()) return it->second;
  ADD_FAILURE() << "no golden line " << name;
  return {};
}

std::string readText(const fs::path& p) {
  // Binary mode keeps the bytes exact, since callers compare them with encoded pages. A file that
  // cannot be opened reads as empty text.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, std::string_view text) {
  // Lets a test plant pages before any journal has created its folder.
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before a journal opens it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string pageOf(const std::vector<capacityReport>& page) { return *encodeSoloPage(page); }

TEST(SoloJournalFormat, NamesAndPageBytesMatchTheIndependentEncoder) {
  std::string gen, parent;
  // Thirty-two pairs give two 64-character hex strings, the length of a 32-byte hash.
  for (int i = 0; i < 32; ++i) {
    gen += "ab";
    parent += "cd";
  }
  EXPECT_EQ(
      soloFolderName(gen, "12D3KooWGoldenPeer", "ekv1aiasy4pgswagn62an33ko77jjj7tkozddulciqzg",
                     "ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs"),
      golden("folder"));
  EXPECT_EQ(soloPage("/j", 0).filename().string(), golden("page_name_0"));
  EXPECT_EQ(soloPage("/j", 7).filename().string(), golden("page_name_7"));
  // The argument is a page number, not a slot: 473,040,000 / 60 = 7,884,000.
  EXPECT_EQ(soloPage("/j", 473'040'000 / 60).filename().string(), golden("page_name_last"));

  // Ed25519 signatures are deterministic, so fixed seeds give the same signature bytes on each run
  // and the whole page can be compared as text.
  auto key = [](uint8_t fill) {
    return std::move(*crypto::Ed25519PrivateKey::FromSeed(base::Bytes(32, fill)));
  };
  const auto host = key(1), seat = key(2);
  std::vector<capacityReport> page;
  // Both slots belong to page 1, since 61 / 60 and 119 / 60 are both 1 in integer division.
  for (uint64_t slot : {61, 119}) {
    capacityReport r;
    r.Solo = true;
    r.AnchorHeight = 4;
    r.WalletHeight = 1;
    r.OtherHeight = 2;
    r.Genesis = gen;
    r.Parent = parent;
    r.Slot = slot;
    r.Peer = "12D3KooWGoldenPeer";
    r.Bytes = 12'000'000'000;
    r.Host.assign(host.PublicKey().begin(), host.PublicKey().end());
    r.Seat.assign(seat.PublicKey().begin(), seat.PublicKey().end());
    // Signing comes after the fields are filled in, because a later change to a signed field would
    // break both signatures. Host and seat sign the same payload.
    const auto hs = host.Sign(r.payload()), ss = seat.Sign(r.payload());
    r.HostSig.assign(hs.begin(), hs.end());
    r.SeatSig.assign(ss.begin(), ss.end());
    page.push_back(std::move(r));
  }
  EXPECT_EQ(pageOf(page), golden("page_json"));
  // Decodes the golden text and not the output of pageOf, so an error shared by encoder and
  // decoder cannot cancel itself out.
  auto back = decodeSoloPage(golden("page_json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page);
}

// An economy-2 kit whose wallets a and b are welcomed at heights 1 and 2
// (slots 0 and 1); node wallet and seat signer are both a.
class SoloJournalTest : public ::testing::Test {
 protected:
  SoloJournalTest() : cfg_(SoloKit()) {
    l_ = std::move(*ledger::Ledger::New(cfg_));
    KitBlocks(*l_, "ab");
    // The order is genesis, peer, wallet, seat signer. The two signers are held by pointer, and
    // folder_ below is derived from these values, so who_ must be set first.
    who_ = {ledger::GenesisID(cfg_), "12D3KooWSoloPeer", &W('a'), &W('a')};
    parent_ = fs::path(tmp_.path()) / "solo-rewards";
    folder_ = soloFolder(parent_, who_);
  }
  // Builds a signed observation without touching the journal. An empty peer means the journal's
  // own.
  capacityReport obs(uint64_t slot, std::string peer = {}) {
    return SoloObservation(*l_, W('a'), peer.empty() ? who_.peer : peer, slot);
  }
  fs::path page(uint64_t n) const { return soloPage(folder_, n); }
  // Uses the real file system unless a crash test passes one that injects faults.
  base::Status open(soloJournal& j, localfs::FileSystem& fs = localfs::Os()) {
    return j.open(parent_, *l_, who_, fs);
  }
  // Records 10 GB with the clock at the moment `slot` is done. The journal calls the lambda
  // itself, so `isolated = false` plays a peer that returns after the caller's own check.
  base::Status record(soloJournal& j, uint64_t slot, bool isolated = true) {
    return j.record(*l_, who_, 10'000'000'000, SlotDone(cfg_, slot),
                    [isolated] { return isolated; });
  }
  std::vector<uint64_t> slots(soloJournal& j) {
    std::vector<uint64_t> out;
    // The limit of 10,000 lies above the journal's 8,640 observations, so nothing pending is cut
    // off.
    for (const auto& r : j.reports(*l_, 10'000)) out.push_back(r.Slot);
    return out;
  }

  ledger::Config cfg_;
  std::unique_ptr<ledger::Ledger> l_;
  soloSigners who_;
  TempDir tmp_{"ekv-solo"};
  fs::path parent_, folder_;
};

TEST_F(SoloJournalTest, OpeningChecksEveryPageItMustRead) {
  // Each case plants files in an empty folder and names the error that opening must give, or the
  // slots that must be pending when it opens.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string_view want;  // empty: opens
    std::vector<uint64_t> pending;
  };
  // Signs slot 3 and then changes the slot. With 5 the observation still belongs to page 0, so its
  // placement is right and only the signature can give it away.
  auto tampered = [this](uint64_t slot) {
    capacityReport r = obs(3);
    r.Slot = slot;
    return r;
  };
  // A file name of the right length is treated as a page even when it holds letters, and is then
  // refused, while names of other lengths are skipped. Page n covers slots 60n to 60n + 59, so
  // page TerminalSlots / 60 + 1 starts beyond the last slot.
  const Case cases[] = {
      {"names of other lengths are not the journal's",
       [&] {
         writeText(folder_ / "0000000000000000001.json", "garbage");
         writeText(folder_ / "notes.txt", "x");
         writeText(folder_ / ".pieceloft-write-0011223344556677", "[");
       },
       "",
       {}},
      {"twenty letters",
       [&] { writeText(folder_ / "abcdefghijklmnopqrst.json", "[]"); },
       kSoloBadPage,
       {}},
      {"a page past the terminal slot",
       [&] { writeText(page(cfg_.TerminalSlots() / 60 + 1), pageOf({obs(3)})); },
       kSoloBadPage,
       {}},
      {"a link in place of a page",
       [&] {
         // The target holds a well-formed page under a name the journal ignores, so the link
         // itself is what gets refused.
         writeText(folder_ / "target", pageOf({obs(3)}));
         fs::create_symlink(folder_ / "target", page(0));
       },
       kSoloBadPage,
       {}},
      {"an empty list", [&] { writeText(page(0), "[]"); }, kSoloBadData, {}},
      {"not a list", [&] { writeText(page(0), "{\"slot\":3}"); }, kSoloBadData, {}},
      {"an observation in another page",
       [&] { writeText(page(1), pageOf({obs(3)})); },
       kSoloWrongPage,
       {}},
      {"the same slot twice",
       [&] {
         // Slots inside a page must strictly increase, so a repeat fails like a step backwards
         // does.
         writeText(page(0), pageOf({obs(3), obs(3)}));
       },
       kSoloBadObservation,
       {}},
      {"slots out of order",
       [&] {
         writeText(page(0), pageOf({obs(4), obs(3)}));
       },
       kSoloBadObservation,
       {}},
      {"another peer's observation",
       [&] { writeText(page(0), pageOf({obs(3, "12D3KooWOther")})); },
       kSoloBadObservation,
       {}},
      {"a changed signed field",
       [&] { writeText(page(0), pageOf({tampered(5)})); },
       kSoloBadObservation,
       {}},
      {"pending observations load in slot order",
       [&] {
         // Slots 3 and 5 share page 0, while 61 / 60 = 1 puts 61 on the next page.
         writeText(page(0), pageOf({obs(3), obs(5)}));
         writeText(page(1), pageOf({obs(61)}));
       },
       "",
       {3, 5, 61}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, pages planted by the previous case would be read again.
    fs::remove_all(parent_);
    c.setup();
    soloJournal j;
    auto st = open(j);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(slots(j), c.pending);
      // A successful opening cannot be repeated on the same object.
      EXPECT_EQ(open(j).error().Message(), kSoloOpenedTwice);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      // A failed opening leaves the journal closed.
      EXPECT_EQ(record(j, 9).error().Message(), kSoloClosed);
    }
  }
}

TEST_F(SoloJournalTest, RecordsPagesPrunesSettledSlotsAndReopensTheSame) {
  soloJournal j;
  EXPECT_EQ(record(j, 3).error().Message(), kSoloClosed);
  ASSERT_TRUE(open(j));
  ASSERT_TRUE(record(j, 3));
  // Slots are accepted only in rising order. After 3, neither 3 nor 1 adds anything, and both
  // still report success, so a caller may repeat a recording freely.
  ASSERT_TRUE(record(j, 3));         // the same slot again writes nothing
  ASSERT_TRUE(record(j, 1));         // an older slot neither
  ASSERT_TRUE(record(j, 5, false));  // a peer came back before the write
  ASSERT_TRUE(record(j, 6));
  ASSERT_TRUE(record(j, 61));
  EXPECT_EQ(slots(j), (std::vector<uint64_t>{3, 6, 61}));
  auto [count, projected] = j.pending(*l_);
  EXPECT_EQ(count, 3u);
  // The projection adds up the emission of the pending slots: 3, 6 and 61.
  EXPECT_EQ(projected, cfg_.HourlyEmission(3) + cfg_.HourlyEmission(6) + cfg_.HourlyEmission(61));
  EXPECT_TRUE(j.reports(*l_, 0).empty());
  // The limit counts observations across pages, not pages.
  EXPECT_EQ(j.reports(*l_, 2).size(), 2u);

  const auto all = j.reports(*l_, 8);
  // 3 and 6 fall in page 0 and 61 in page 1, and the files hold exactly what the encoder gives for
  // them.
  EXPECT_EQ(readText(page(0)), pageOf({all[0], all[1]}));
  EXPECT_EQ(readText(page(1)), pageOf({all[2]}));
  for (const auto& r : all) {
    EXPECT_TRUE(r.valid(r.Slot, r.Parent, cfg_));
    EXPECT_TRUE(soloAnchorOK(*l_, r));
  }
  // A second journal over the same folder must rebuild the same reports from the files alone.
  soloJournal again;
  ASSERT_TRUE(open(again));
  EXPECT_EQ(again.reports(*l_, 8), all);

  // A block at slot 7 settles page 0; its file goes at the next recording.
  KitBlocks(*l_, "", {7});
  // The next open slot is now 8, so 3 and 6 no longer count and only 61 is left. Asking for the
  // pending total leaves the files alone.
  std::tie(count, projected) = j.pending(*l_);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(projected, cfg_.HourlyEmission(61));
  EXPECT_TRUE(fs::exists(page(0)));
  // 62 joins 61 in page 1, and this write is also when page 0 is removed.
  ASSERT_TRUE(record(j, 62));
  EXPECT_FALSE(fs::exists(page(0)));
  EXPECT_EQ(slots(j), (std::vector<uint64_t>{61, 62}));
}

TEST_F(SoloJournalTest, OpeningDropsPagesBelowTheNextSlotUnread) {
  // Made before the block at slot 70 is added, so it is an observation from the time when slot 3
  // was still open.
  capacityReport settled = obs(3);
  KitBlocks(*l_, "", {70});  // the next slot is 71
  // Page 0 ends at slot 59, below the next slot 71, so it is dropped without being parsed. If it
  // were read, this text would make the opening below fail.
  writeText(page(0), "damaged");
  // 5 / 60 = 0, so this slot does not belong in page 1. The placement is checked even for a
  // settled slot.
  settled.Slot = 5;
  writeText(page(1), pageOf({settled}));
  soloJournal misplaced;
  auto st = open(misplaced);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kSoloWrongPage) << "settled, but in the wrong page";

  settled.Slot = 65;  // settled, so its broken signature is never checked
  writeText(page(1), pageOf({settled}));
  soloJournal j;
  ASSERT_TRUE(open(j));
  EXPECT_FALSE(fs::exists(page(0)));
  EXPECT_TRUE(fs::exists(page(1))) << "a current page stays until it is rewritten";
  EXPECT_TRUE(slots(j).empty());
  // Rewrites page 1 with slot 75 alone, so the settled 65 disappears from the file.
  ASSERT_TRUE(record(j, 75));
  const auto all = j.reports(*l_, 8);
  EXPECT_EQ(readText(page(1)), pageOf(all));
}

TEST_F(SoloJournalTest, HoldsAtMost8640Observations) {
  std::vector<capacityReport> all;
  // Starts at 2 because the welcome blocks took slots 0 and 1. The list holds one observation more
  // than the limit, the last at slot 8642.
  for (uint64_t slot = 2; all.size() < kSoloPendingLimit + 1; ++slot) all.push_back(obs(slot));
  auto writePages = [&](size_t count) {
    // Clears the pages of the earlier call, which reached one observation further.
    fs::remove_all(folder_);
    // The index advances only in the inner loop, which gathers a run of slots with the same page
    // number. It takes at least one each time, because n comes from the slot at i, so the outer
    // loop ends.
    for (size_t i = 0; i < count;) {
      const uint64_t n = all[i].Slot / 60;
      std::vector<capacityReport> p;
      for (; i < count && all[i].Slot / 60 == n; ++i) p.push_back(all[i]);
      writeText(page(n), pageOf(p));
    }
  };
  writePages(all.size());
  soloJournal over;
  auto st = open(over);
  ASSERT_FALSE(st);
  // One observation too many on disk counts as bad data at opening, whereas recording into a full
  // journal gives kSoloFull below.
  EXPECT_EQ(st.error().Message(), kSoloBadObservation);

  writePages(kSoloPendingLimit);
  soloJournal full;
  ASSERT_TRUE(open(full));
  EXPECT_EQ(full.pending(*l_).first, kSoloPendingLimit);
  // The slot is newer than any held, so only the limit can refuse it. Nothing older is pushed out
  // to make room, and the count stays as it was.
  st = record(full, all.back().Slot + 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kSoloFull);
  EXPECT_EQ(full.pending(*l_).first, kSoloPendingLimit);
}

// What survives a crash: every acknowledged observation, and pending always
// equals what the pages hold.
class SoloJournalCrash : public SoloJournalTest {
 protected:
  // Checks acked ⊆ found ⊆ tried. The slot being written at the crash may or may not survive,
  // since its record call never returned success, but a slot nobody tried must not appear.
  void checkReopens(const std::vector<uint64_t>& acked, const std::vector<uint64_t>& tried) {
    soloJournal j;
    auto st = open(j);
    ASSERT_TRUE(st) << st.error().Message();
    const auto got = slots(j);
    for (uint64_t s : acked) EXPECT_NE(std::find(got.begin(), got.end(), s), got.end()) << s;
    for (uint64_t s : got) EXPECT_NE(std::find(tried.begin(), tried.end(), s), tried.end()) << s;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    auto [count, projected] = j.pending(*l_);
    EXPECT_EQ(count, got.size());
    ledger::Amount sum = 0;
    // Summed over the slots found, not those tried, because an unacknowledged slot may be missing.
    for (uint64_t s : got) sum += cfg_.HourlyEmission(s);
    EXPECT_EQ(projected, sum);
    // The journal goes on where it stopped.
    ASSERT_TRUE(record(j, tried.back() + 1));
    EXPECT_EQ(j.pending(*l_).first, got.size() + 1);
  }
  // Slots spread over three pages, two of them rewritten.
  const std::vector<uint64_t> tried_{3, 4, 58, 59, 60, 61, 125};
};

TEST_F(SoloJournalCrash, PowerCutAtEveryStepKeepsAcknowledgedSlots) {
  // Fails the first file system step, then the second, and so on. There is no upper bound here:
  // the loop ends once a run finishes without reaching its failing step.
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    fs::remove_all(parent_);
    localfs::testing::FaultFs ffs;
    ffs.FailAt(at, true);
    std::vector<uint64_t> acked;
    {
      soloJournal j;
      // The fault may hit the opening itself. Then nothing is acknowledged and the check only asks
      // that the folder opens again.
      if (open(j, ffs)) {
        for (uint64_t s : tried_) {
          if (!record(j, s)) break;
          acked.push_back(s);
        }
      }
    }
    // The journal is already destroyed at this point, and the reopening uses the real file system,
    // so it sees only what the cut left behind.
    ffs.PowerCut();
    checkReopens(acked, tried_);
    // Tested after the check, so the complete run is verified as well.
    if (!ffs.Fired()) break;
  }
}

TEST_F(SoloJournalCrash, SigkillAtRandomMomentsKeepsAcknowledgedSlots) {
  // The fixed seed repeats the same random delays, although where the kill lands still depends on
  // scheduling.
  std::mt19937_64 rng(43);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(parent_);
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          soloJournal j;
          // Ends the child process without running the parent's exit handlers or flushing its
          // copied buffers. Code 2 makes the exit code check below fail, so a refused recording is
          // not mistaken for a kill.
          if (!open(j)) ::_exit(2);
          for (uint64_t s : tried_) {
            if (!record(j, s)) ::_exit(2);
            // Acknowledged only after record returned, so a reported slot must already survive the
            // kill.
            ack(s);
          }
        },
        std::chrono::microseconds(30'000), rng);
    ASSERT_EQ(killed.exit_code, 0);
    checkReopens(killed.acked, tried_);
  }
}

}  // namespace
}  // namespace ekv::chainnet
