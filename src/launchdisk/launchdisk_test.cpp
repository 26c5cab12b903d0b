/*
 * Runs the launch disk against real files in a fresh temporary folder per test. Golden values pin
 * the file's bytes, the page selection and the digest, while other tests alter bytes, put wrong
 * objects at the expected names, or race several writers. The last ones inject failing file system
 * calls, simulated power cuts and SIGKILL. They look for one property throughout: a file that
 * carries the final name is complete, and a call that reported success left it there.
 */
#include "launchdisk/launchdisk.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "localfs/fault_fs.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/golden_lines.hpp"

namespace ekv::launchdisk {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

std::string Hex(ByteView b) { return encoding::HexEncode(b); }
Bytes Repeat(size_t n, uint8_t v) { return Bytes(n, v); }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Flips the lowest bit, so a second call with the same offset restores the file. The seekp is
// needed between the read and the write, and also moves back over the byte just read.
void FlipByte(const fs::path& p, size_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(std::streamoff(at));
  char c = 0;
  f.get(c);
  f.seekp(std::streamoff(at));
  f.put(char(c ^ 0x01));
}
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// Uses lstat, so a link would report its own mode and not its target's.
unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class LaunchDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "launchdisk-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  // Valid inputs for tests that are about something else: 64 bytes of identity, a 32-byte key and
  // a 48-byte challenge all lie within the limits.
  const std::string id_ = std::string(64, 'a');
  const Bytes key_ = Repeat(32, 7);
  const Bytes challenge_ = Repeat(48, 3);
};

// The inputs of sample_golden.py's cases; the values come from its output.
struct GoldenCase {
  std::string name, identity;
  Bytes key, challenge;
};
// The cases reach the edges of the input ranges: a one-byte identity with the shortest challenge
// of 32 bytes, and a 256-byte identity with the longest of 128.
std::vector<GoldenCase> GoldenCases() {
  const crypto::Hash256 journal = crypto::Sha256(base::AsBytes("journal"));
  const crypto::Hash256 k = crypto::Sha256(base::AsBytes("k"));
  Bytes counting(32), ramp(48), thirds(128);
  for (size_t i = 0; i < 32; ++i) counting[i] = uint8_t(i);
  for (size_t i = 0; i < 48; ++i) ramp[i] = uint8_t(i);
  // Wraps after 85: i = 85 gives 255, i = 86 gives 258 % 256 = 2.
  for (size_t i = 0; i < 128; ++i) thirds[i] = uint8_t(i * 3 % 256);
  std::string e_acute;
  // Two bytes per character, so 128 characters fill the 256-byte identity limit exactly.
  for (int i = 0; i < 128; ++i) e_acute += "\xc3\xa9";
  return {
      {"journal", Hex(journal), counting, ramp},
      {"short", "x", Repeat(32, 0xff), Repeat(32, 0x11)},
      {"long", e_acute, Bytes(k.begin(), k.end()), thirds},
  };
}

TEST_F(LaunchDisk, MatchesTheIndependentScript) {
  auto golden = support::GoldenLines(EKV_SOURCE_DIR "/src/launchdisk/golden.txt", 2);
  // Three cases with five values each: file, page0, page511, select and digest.
  ASSERT_EQ(golden.size(), 15u);
  for (const GoldenCase& c : GoldenCases()) {
    // Neither folder exists yet, so Prepare has to create both levels, whose modes are checked
    // below.
    const fs::path dir = root_ / c.name / "journal";
    ASSERT_TRUE(Prepare(dir, c.identity, c.key)) << c.name;
    const std::string file = Slurp(dir / kFileName);
    ASSERT_EQ(file.size(), kFileSize);
    EXPECT_EQ(Hex(crypto::Sha256(base::AsBytes(file))), golden[c.name + " file"]) << c.name;
    EXPECT_EQ(Hex(base::AsBytes(file).first(16)), golden[c.name + " page0"]) << c.name;
    EXPECT_EQ(Hex(base::AsBytes(file).last(16)), golden[c.name + " page511"]) << c.name;
    const auto sel = internal::Selection(c.identity, c.key, c.challenge);
    EXPECT_EQ(std::to_string(sel[0]) + " " + std::to_string(sel[1]) + " " + std::to_string(sel[2]) +
                  " " + std::to_string(sel[3]),
              golden[c.name + " select"]);
    auto expected = Expected(c.identity, c.key, c.challenge);
    auto sampled = Sample(dir, c.identity, c.key, c.challenge);
    ASSERT_TRUE(expected && sampled) << c.name;
    EXPECT_EQ(Hex(*expected), golden[c.name + " digest"]) << c.name;
    EXPECT_EQ(*sampled, *expected) << c.name;
    // Owner-only, and nothing but the file is left in its folder.
    EXPECT_EQ(Mode(dir / kFileName), 0600u);
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(root_ / c.name), 0700u);
    EXPECT_EQ(Names(dir), std::vector<std::string>{std::string(kFileName)});
  }
}

// Each limit is tried on both sides, for example 256 and 257 bytes of identity. Expected and
// Sample must refuse with the same error, although just one of them uses the disk.
TEST_F(LaunchDisk, IdentityKeyAndChallengeLimits) {
  struct Case {
    size_t identity, key, challenge;
    const base::Sentinel* refusal;
  } cases[] = {
      {1, 32, 32, nullptr},
      {256, 32, 128, nullptr},
      {0, 32, 48, &ErrInvalidIdentity},
      {257, 32, 48, &ErrInvalidIdentity},
      {64, 31, 48, &ErrInvalidIdentity},
      {64, 33, 48, &ErrInvalidIdentity},
      {64, 32, 31, &ErrInvalidChallenge},
      {64, 32, 129, &ErrInvalidChallenge},
  };
  for (const Case& c : cases) {
    const std::string id(c.identity, 'j');
    const Bytes key = Repeat(c.key, 1), challenge = Repeat(c.challenge, 2);
    const fs::path dir = root_ / "limits";
    auto expected = Expected(id, key, challenge);
    auto sampled = Sample(dir, id, key, challenge);
    const std::string what = std::to_string(c.identity) + "/" + std::to_string(c.key) + "/" +
                             std::to_string(c.challenge);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(expected && sampled) << what;
      EXPECT_EQ(*expected, *sampled) << what;
      // The cases share one folder. Without this the next accepted case would meet a file made for
      // another identity, and the refused cases could not show that no file was created.
      EXPECT_TRUE(Release(dir, id, key)) << what;
    } else {
      ASSERT_FALSE(expected) << what;
      ASSERT_FALSE(sampled) << what;
      EXPECT_TRUE(expected.error().Is(*c.refusal)) << what;
      EXPECT_TRUE(sampled.error().Is(*c.refusal)) << what;
      EXPECT_FALSE(fs::exists(dir / kFileName)) << what;  // refused before touching the disk
    }
  }
  EXPECT_TRUE(Prepare(root_, "", key_).error().Is(ErrInvalidIdentity));
  EXPECT_TRUE(Release(root_, id_, Repeat(31, 0)).error().Is(ErrInvalidIdentity));
}

TEST_F(LaunchDisk, SelectionTakesOnePagePerQuarter) {
  // A fixed seed makes a failing challenge repeatable.
  std::mt19937 rng(5);
  for (int n = 0; n < 2000; ++n) {
    // The remainder is 0 to 96, so lengths cover the whole valid range of 32 to 128.
    Bytes challenge(32 + rng() % 97);
    for (auto& b : challenge) b = uint8_t(rng());
    const auto sel = internal::Selection(id_, key_, challenge);
    for (size_t k = 0; k < 4; ++k) {
      ASSERT_GE(sel[k], k * 128);
      ASSERT_LT(sel[k], (k + 1) * 128);
    }
  }
}

TEST_F(LaunchDisk, AChangedByteIsFound) {
  ASSERT_TRUE(Prepare(root_, id_, key_));
  const auto sel = internal::Selection(id_, key_, challenge_);
  // A neighbour of the second sampled page that is not sampled itself. The next page is free
  // unless sel[1] is 255 and sel[2] is 256, and then page 254 is taken, which still lies above
  // sel[0].
  const size_t unselected = sel[1] + 1 == sel[2] ? sel[1] - 1 : sel[1] + 1;
  const fs::path file = root_ / kFileName;

  // Outside the four sampled pages only the whole check sees it.
  FlipByte(file, unselected * kPageSize + 1234);
  EXPECT_TRUE(Sample(root_, id_, key_, challenge_));
  EXPECT_TRUE(Prepare(root_, id_, key_).error().Is(ErrContentMismatch));
  EXPECT_TRUE(Release(root_, id_, key_).error().Is(ErrContentMismatch));
  EXPECT_TRUE(fs::exists(file));  // reported, never repaired or removed
  // Restores the byte, so that the failures below come from the sampled pages alone.
  FlipByte(file, unselected * kPageSize + 1234);

  // The first byte of the first sampled page and the last byte of the fourth, so a comparison that
  // missed either edge of a page would show.
  for (size_t at : {sel[0] * kPageSize, sel[3] * kPageSize + kPageSize - 1}) {
    FlipByte(file, at);
    auto sampled = Sample(root_, id_, key_, challenge_);
    ASSERT_FALSE(sampled);
    EXPECT_TRUE(sampled.error().Is(ErrSampleMismatch));
    FlipByte(file, at);
  }
  // The very last byte of the file counts too.
  FlipByte(file, kFileSize - 1);
  EXPECT_TRUE(Prepare(root_, id_, key_).error().Is(ErrContentMismatch));
  FlipByte(file, kFileSize - 1);
  EXPECT_TRUE(Prepare(root_, id_, key_));
  // A file made for another key is the wrong file.
  EXPECT_TRUE(Prepare(root_, id_, Repeat(32, 8)).error().Is(ErrContentMismatch));
}

TEST_F(LaunchDisk, WrongFilesAndFoldersAreRefusedAndKept) {
  const fs::path file = root_ / kFileName;
  // Expects the same refusal from all three calls. Prepare and Sample may create things and
  // Release may delete, so the callers also check that what was there is still there.
  auto all = [&](const fs::path& dir, const base::Sentinel& want, const char* what) {
    auto p = Prepare(dir, id_, key_);
    auto s = Sample(dir, id_, key_, challenge_);
    auto r = Release(dir, id_, key_);
    ASSERT_FALSE(p) << what;
    ASSERT_FALSE(s) << what;
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(p.error().Is(want)) << what << ": " << p.error().Message();
    EXPECT_TRUE(s.error().Is(want)) << what << ": " << s.error().Message();
    EXPECT_TRUE(r.error().Is(want)) << what << ": " << r.error().Message();
  };

  // The unnamed stream is closed at the end of the statement, so the bytes are in the file before
  // the calls below look at it. One byte short is enough for a refusal.
  std::ofstream(file, std::ios::binary) << std::string(kFileSize - 1, 'x');
  all(root_, ErrInvalidFile, "short file");
  EXPECT_EQ(fs::file_size(file), kFileSize - 1);  // not replaced
  fs::remove(file);

  fs::create_directory(file);
  all(root_, ErrInvalidFile, "folder at the file's name");
  fs::remove(file);

  // The link leads to an intact file with the right content, so the refusal can only come from its
  // being a link.
  const fs::path elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(Prepare(elsewhere, id_, key_));
  fs::create_symlink(elsewhere / kFileName, file);
  all(root_, ErrInvalidFile, "link at the file's name");
  fs::remove(file);

  fs::create_directory_symlink(elsewhere, root_ / "linked");
  all(root_ / "linked", ErrInvalidDirectory, "linked folder");
  std::ofstream(root_ / "plain") << "x";
  all(root_ / "plain", ErrInvalidDirectory, "file as folder");
  all("", ErrMissingDirectory, "empty path");
  // None of the calls, Release included, reached through a link to remove the real file.
  EXPECT_TRUE(fs::exists(elsewhere / kFileName));
}

TEST_F(LaunchDisk, ReleaseRemovesOnlyWhatItChecked) {
  // Nothing there: success, and nothing is created.
  EXPECT_TRUE(Release(root_ / "none" / "deeper", id_, key_));
  EXPECT_FALSE(fs::exists(root_ / "none"));
  EXPECT_TRUE(Release(root_, id_, key_));
  EXPECT_EQ(Names(root_), std::vector<std::string>{});

  ASSERT_TRUE(Prepare(root_ / "j", id_, key_));
  ASSERT_TRUE(Release(root_ / "j", id_, key_));
  EXPECT_TRUE(fs::is_directory(root_ / "j"));  // the folder stays
  EXPECT_EQ(Names(root_ / "j"), std::vector<std::string>{});
  // Sample makes the file again when it is missing.
  EXPECT_TRUE(Sample(root_ / "j", id_, key_, challenge_));
  EXPECT_TRUE(fs::exists(root_ / "j" / kFileName));
}

// Writers that find the name taken must accept the winner's file and check it, not fail. Each
// round uses a new folder, so creating the folder is part of the race too.
TEST_F(LaunchDisk, WritersRacingForOneFileShareIt) {
  for (int round = 0; round < 3; ++round) {
    const fs::path dir = root_ / ("race" + std::to_string(round));
    std::vector<std::thread> writers;
    std::vector<base::Status> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
      // Each thread writes to its own element, and the results are read after the joins, so no
      // lock is needed. i is copied because the loop changes it.
      writers.emplace_back([&, i] { results[i] = Prepare(dir, id_, key_); });
    }
    for (auto& t : writers) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Names(dir), std::vector<std::string>{std::string(kFileName)});
  }
}

TEST_F(LaunchDisk, TheNameAppearsOnlyForAFlushedFile) {
  using localfs::testing::Op;
  const fs::path file = root_ / kFileName;
  for (Op::Kind failing : {Op::kWrite, Op::kFlush, Op::kClose}) {
    bool named_early = false;
    localfs::testing::FaultFs ffs;
    // A nonzero return makes the operation fail with that errno. The hook also looks for the final
    // name during every write, flush and close, when it must not exist yet.
    ffs.hook = [&](const Op& op) {
      if ((op.kind == Op::kWrite || op.kind == Op::kFlush || op.kind == Op::kClose) &&
          fs::exists(file)) {
        named_early = true;
      }
      return op.kind == failing ? EIO : 0;
    };
    auto r = Prepare(root_, id_, key_, ffs);
    ASSERT_FALSE(r) << failing;
    EXPECT_TRUE(r.error().Is(std::errc::io_error)) << failing << ": " << r.error().Message();
    EXPECT_FALSE(named_early) << failing;
    EXPECT_EQ(Names(root_), std::vector<std::string>{}) << failing;  // no temporary left
  }
  // Starts false, so the test also fails if no flush happens at all.
  bool flushed_before_name = false;
  localfs::testing::FaultFs ffs;
  ffs.hook = [&](const Op& op) {
    if (op.kind == Op::kFlush) flushed_before_name = !fs::exists(file);
    return 0;
  };
  ASSERT_TRUE(Prepare(root_, id_, key_, ffs));
  EXPECT_TRUE(flushed_before_name);
}

// The folders the file goes into are made through the file system it is given, so a
// power cut can take them back: each new folder is flushed into its parent, a failed
// mkdir or flush fails the call, and whatever was acknowledged survives the cut.
TEST_F(LaunchDisk, PowerCutsLoseNoAcknowledgedFolderOrFile) {
  using localfs::testing::FaultFs;
  using localfs::testing::Op;
  const fs::path dir = root_ / "state" / "journal";
  // In the order Prepare needs them: the outer folder is made and flushed into its parent, then
  // the same for the inner one. Each run fails exactly one of these steps.
  const struct Failure {
    Op::Kind kind;
    fs::path path;
  } failures[] = {
      {Op::kMkdir, root_ / "state"},
      {Op::kSyncDir, root_},
      {Op::kMkdir, dir},
      {Op::kSyncDir, root_ / "state"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path.string() + " " + std::to_string(f.kind));
    // Folders left by the previous case would make the later mkdir calls unnecessary, and the
    // chosen failure might never happen.
    fs::remove_all(root_ / "state");
    FaultFs ffs;
    ffs.hook = [&](const Op& op) { return op.kind == f.kind && op.path == f.path ? EIO : 0; };
    auto r = Prepare(dir, id_, key_, ffs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(std::errc::io_error)) << r.error().Message();
    EXPECT_FALSE(fs::exists(dir / kFileName));
  }

  // Sample makes the file as Prepare does; a cut after any call keeps all or the newest.
  for (bool sample : {false, true}) {
    for (bool keep_newest : {false, true}) {
      // Moves the crash one call further each time until a run finishes without reaching it, so
      // each call gets its turn and the number of calls need not be known.
      for (int n = 1;; ++n) {
        SCOPED_TRACE(base::Sprintf("%s, %s, crash at call %d", sample ? "sample" : "prepare",
                                   keep_newest ? "newest kept" : "all dropped", n));
        fs::remove_all(root_ / "state");
        FaultFs ffs;
        ffs.FailAt(n, true);
        const bool acked = sample ? bool(Sample(dir, id_, key_, challenge_, ffs))
                                  : bool(Prepare(dir, id_, key_, ffs));
        const bool crashed = ffs.Fired();
        // Counted before the cut, because the callback needs the total to recognise the newest
        // change: with 5 pending, it keeps index 4 and drops 0 to 3.
        const size_t pending = ffs.PendingChanges().size();
        ffs.PowerCut([&](size_t i, const localfs::testing::Pending&) {
          return keep_newest && i + 1 == pending;
        });
        if (acked) {
          ASSERT_TRUE(fs::exists(dir / kFileName));
          EXPECT_EQ(Mode(dir), 0700u);
          EXPECT_EQ(Mode(root_ / "state"), 0700u);
        }
        // A file may survive although the call reported failure. That is allowed, but it must be
        // complete and pass a check through the real file system.
        if (fs::exists(dir / kFileName)) {
          EXPECT_EQ(fs::file_size(dir / kFileName), kFileSize);
          EXPECT_TRUE(Prepare(dir, id_, key_));
        }
        // This comes after the checks, so the run that was not interrupted also goes through the
        // power cut and must keep its file.
        if (!crashed) break;
      }
    }
  }
}

TEST_F(LaunchDisk, KilledWritersLeaveNoPartialFile) {
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    const fs::path dir = root_ / ("kill" + std::to_string(round));
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ack[0]);
      const bool ok = bool(Prepare(dir, id_, key_));
      // The byte is sent after Prepare has succeeded, so receiving it means the file was
      // acknowledged. The child then waits to be killed.
      if (ok) (void)!::write(ack[1], "k", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ack[1]);
    // Up to 60 milliseconds, so that kills can land before, during or after the write.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    char c = 0;
    // A byte sent before the kill stays in the pipe. If there is none, read returns 0 and does not
    // block, since both write ends are closed by now.
    const bool acknowledged = ::read(ack[0], &c, 1) == 1;
    ::close(ack[0]);
    const fs::path file = dir / kFileName;
    if (acknowledged) {
      ASSERT_TRUE(fs::exists(file)) << round;
    }
    if (fs::exists(file)) {
      // Whatever carries the name is complete: the check passes without rewriting it.
      EXPECT_EQ(fs::file_size(file), kFileSize) << round;
      EXPECT_TRUE(Prepare(dir, id_, key_)) << round;
    }
  }
}

}  // namespace
}  // namespace ekv::launchdisk
