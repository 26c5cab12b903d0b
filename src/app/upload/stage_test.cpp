/*
 * Checks the disk estimate, the shared budget and the path from plaintext to staged pieces and
 * back, using real files in a temporary folder of each test. A fault-injecting filesystem sets the
 * free space, stalls writes or makes them fail. The fixture wires it into StagingParts along with
 * a budget, a priority and a write gate; prepare() then creates the folder, runs the coroutine on
 * io_ and blocks for the result. The seed and the generated content are fixed, so each run sees
 * the same bytes.
 */
#include "app/upload/stage.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "proof/proof.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected values are spelled out as piece lengths plus 16 bytes of tag per piece, so a wrong
// row shows which part is off.
TEST(StageBytes, Table) {
  struct Row {
    const char* name;
    int64_t size;
    int64_t pieces;
    int width;
    int64_t want;
  };
  const Row rows[] = {
      {"plain 10 bytes", 10, 1, 0, 26},
      {"plain two pieces", 4'194'289, 2, 0, 4'194'289 + 32},
      // Width 3 keeps 2 data columns: 3 + 16, 2 + 16, then parity as long as the first.
      {"recovery first piece", 5, 1, 3, 19},
      {"recovery two pieces", 5, 2, 3, 19 + 18},
      {"recovery stripe", 5, 3, 3, 19 + 18 + 19},
      // Width 4: 3 data columns of 4, 3, 3 bytes and a parity piece of 4.
      {"width 4", 10, 4, 4, 20 + 19 + 19 + 20},
      // Two stripes of width 3: four data pieces share the bytes, the first one longer,
      // and each parity piece is as long as its stripe's first.
      {"two stripes", 8'388'577, 6, 3, 2 * 2'097'145 + 4 * 2'097'144 + 6 * 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(stageBytes(r.size, r.pieces, r.width), r.want);
  }
}

class StageTest : public ::testing::Test {
 protected:
  // The process id and test name keep test processes running at once apart, and remove_all clears
  // what an earlier run with the same id left. The staging folder itself is not made here but in
  // prepare().
  StageTest() {
    dir_ = fs::path(::testing::TempDir()) /
           ("stage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = uploadStage(dir_.string(), std::string(64, 'a'));
    parts_.budget = &budget_;
    parts_.priority = &priority_;
    parts_.gate = &gate_;
    parts_.fs = &fault_;
  }
  ~StageTest() override { fs::remove_all(dir_); }

  static base::Bytes content(size_t n) {
    std::mt19937 rng(7);
    base::Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  }
  // At most size + 1 bytes, as an upload reads its file.
  static filecrypto::Source reader(const base::Bytes& data) {
    // The position is shared, so copies of the returned function continue one read instead of
    // starting over. The data is held by reference and must outlive the reader. At the end the
    // minimum is 0, which signals the end of the file.
    auto at = std::make_shared<size_t>(0);
    return [&data, at](base::MutableByteView out) -> base::Result<size_t> {
      const size_t n = std::min(out.size(), data.size() - *at);
      std::copy_n(data.data() + *at, n, out.data());
      *at += n;
      return n;
    };
  }
  base::Result<PreparedUpload> prepare(const base::Bytes& data, int64_t size, bool puzzle,
                                       policy::Layout placement, int width = 0) {
    (void)localfs::PrivateDir(folder_);
    auto task = prepareCiphertext(parts_, {}, seed_, reader(data), puzzle, "report.pdf", size,
                                  folder_, candidates_, std::move(placement), width);
    // Blocks the test thread, not one of io_'s, since the encryptor's pool thread needs io_ to
    // admit its pieces. The wait also keeps data alive for the reader.
    return asio::co_spawn(io_.Executor(), std::move(task), asio::use_future).get();
  }
  // Counts whatever is in the folder, so equality with the piece count also shows that no
  // temporary file was left behind.
  size_t stagedFiles() const {
    size_t n = 0;
    if (!fs::exists(folder_)) return 0;
    for (const auto& e : fs::directory_iterator(folder_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  base::IoThreads io_{2};
  fs::path dir_;
  std::string folder_;
  base::Bytes seed_ = base::Bytes(64, 0x5a);
  localfs::testing::FaultFs fault_;
  StageBudget budget_;
  p2p::Priority priority_;
  StagedWriteGate gate_{kStagedWriteSlots};
  StagingParts parts_;
  // Placements refer to these by index: 0 is peerA, 1 is peerB, 2 is peerC.
  std::vector<StorageCandidate> candidates_ = {
      {"peerA", "ekv1a", 10}, {"peerB", "ekv1b", 10}, {"peerC", "ekv1c", 10}};
};

TEST_F(StageTest, TwoUploadsShareTheBudget) {
  // 100 MB are available, so the first claim of 60 MB leaves 40 MB for others.
  fault_.volume = localfs::VolumeSpace{1'000'000'000, 100'000'000};
  auto first = budget_.reserve(dir_.string(), 60'000'000, fault_);
  ASSERT_TRUE(first);
  auto second = budget_.reserve(dir_.string(), 50'000'000, fault_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "encrypted upload needs 50.00 MB of local disk space, 40.00 MB available after other "
            "uploads. No payment submitted");
  // Exactly what is left still fits.
  auto rest = budget_.reserve(dir_.string(), 40'000'000, fault_);
  ASSERT_TRUE(rest);
  (*rest)();
  (*first)();
  // The whole volume can be claimed again only if both releases brought the pending count back to
  // zero.
  auto all = budget_.reserve(dir_.string(), 100'000'000, fault_);
  ASSERT_TRUE(all);
  (*all)();
  // One byte too many is refused, although the message rounds the need to the same 100.00 MB.
  auto more = budget_.reserve(dir_.string(), 100'000'001, fault_);
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().Message().find("100.00 MB available"), std::string::npos);

  // Uses the real filesystem: the failed space query keeps its not-found code beneath the added
  // prefix.
  auto missing = budget_.reserve((dir_ / "gone").string(), 1, localfs::Os());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("checking encrypted staging space: "));
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(StageTest, PiecesAssignmentsAndRestore) {
  // One full chunk and 100 bytes more, hence two pieces.
  const base::Bytes data = content(filecrypto::kChunkBytes + 100);
  auto got = prepare(data, static_cast<int64_t>(data.size()), false, {{0, 1}, {2}});
  ASSERT_TRUE(got) << got.error().Message();
  const filecrypto::Manifest& m = got->manifest;
  ASSERT_EQ(m.Shards.size(), 2u);
  EXPECT_EQ(stagedFiles(), 2u);

  const std::vector<std::string> hosts = {"peerA", "peerB", "peerC"};
  // Assignments run piece by piece: the first piece has two holders, the second has one.
  const std::vector<size_t> piece_of = {0, 0, 1};
  ASSERT_EQ(got->assignments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const rewards::Assignment& a = got->assignments[i];
    const filecrypto::Shard& s = m.Shards[piece_of[i]];
    auto staged = localfs::Read(fs::path(folder_) / s.Hash, kStagedPieceLimit);
    ASSERT_TRUE(staged);
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256(*staged)), s.Hash);
    EXPECT_EQ(a.Hash, s.Hash);
    // The size in the lease is that of the sealed piece, tag included, not of the plaintext.
    EXPECT_EQ(a.Size, staged->size());
    EXPECT_EQ(a.Root, proof::MerkleRoot(*staged));
    EXPECT_EQ(a.PeerID, hosts[i]);
    EXPECT_EQ(a.Address, "ekv1" + std::string(1, static_cast<char>('a' + i)));
  }
  ASSERT_EQ(got->placements.size(), 2u);
  EXPECT_EQ(got->placements[0], (Placement{m.Shards[0].Hash, 2, {{"peerA", {}}, {"peerB", {}}}}));
  EXPECT_EQ(got->placements[1], (Placement{m.Shards[1].Hash, 1, {{"peerC", {}}}}));

  // The claim ended with the preparation.
  fault_.volume = localfs::VolumeSpace{1, 10};
  // With just 10 bytes available, this claim succeeds only when nothing is pending any more.
  EXPECT_TRUE(budget_.reserve(dir_.string(), 10, fault_));
  fault_.volume.reset();

  // The staged pieces give the file back, over whatever the output held.
  const fs::path out_path = dir_ / "restored";
  {
    auto out = localfs::Os().Create(out_path);
    ASSERT_TRUE(out);
    // 50 bytes longer than the file, so a restore that did not truncate would leave a tail and
    // fail the comparison below.
    base::Bytes junk(data.size() + 50, 1);
    ASSERT_TRUE((*out)->WriteAt(0, junk));
    base::Status st =
        asio::co_spawn(io_.Executor(), restoreEncryptedStage({}, seed_, m, **out, folder_, fault_),
                       asio::use_future)
            .get();
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(*localfs::Read(out_path, 1 << 24), data);

  // A piece moved away: restoring fails with that piece's read failure.
  fs::rename(fs::path(folder_) / m.Shards[1].Hash, dir_ / "moved");
  auto out = localfs::Os().Open(out_path, localfs::Access::kReadWrite);
  ASSERT_TRUE(out);
  base::Status st =
      asio::co_spawn(io_.Executor(), restoreEncryptedStage({}, seed_, m, **out, folder_, fault_),
                     asio::use_future)
          .get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotExist()) << st.error().Message();

  // Released unless the record keeps its encrypted backup.
  FileRecord kept;
  kept.KeepEncrypted = true;
  releaseUploadedStage(kept, folder_);
  EXPECT_TRUE(fs::exists(folder_));
  releaseUploadedStage(FileRecord{}, folder_);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(StageTest, Layouts) {
  struct Row {
    const char* name;
    size_t bytes;
    bool puzzle;
    policy::Layout placement;
    int width;
    size_t pieces;
  };
  // The recovery row also sets puzzle, which shows that the width decides. The empty file still
  // yields one piece.
  const Row rows[] = {
      {"puzzle", 10, true, {{0}, {1}, {2}}, 0, 3},
      {"recovery", 5, true, {{0}, {1}, {2}}, 3, 3},
      {"empty plain file", 0, false, {{0, 1, 2}}, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Pieces are named by hash, so those of the previous row would stay and be counted.
    fs::remove_all(folder_);
    const base::Bytes data = content(r.bytes);
    auto got = prepare(data, static_cast<int64_t>(r.bytes), r.puzzle, r.placement, r.width);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->manifest.Shards.size(), r.pieces);
    EXPECT_EQ(got->manifest.RecoveryHosts, r.width);
    EXPECT_EQ(stagedFiles(), r.pieces);
  }
}

TEST_F(StageTest, TheFileMustKeepItsQuotedSize) {
  // More pieces than placements: the file grew past its quoted size.
  const base::Bytes grown = content(filecrypto::kChunkBytes + 10);
  // Ten quoted bytes give one placement, but the reader yields enough for two pieces, so the sink
  // refuses the second.
  auto got = prepare(grown, 10, false, {{0}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFileGrew)) << got.error().Message();
  fs::remove_all(folder_);

  // Fewer: it shrank while being read.
  const base::Bytes shrunk = content(10);
  // The quoted size calls for two pieces, but the reader ends after 10 bytes and only one is made.
  got = prepare(shrunk, filecrypto::kChunkBytes + 10, false, {{0}, {1}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFileChangedEncrypting)) << got.error().Message();
}

TEST_F(StageTest, StalledWritesStopTheReading) {
  // While no piece reaches the disk, the encryptor reads only the pieces that
  // the write gate holds and the one waiting for it.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Each write blocks here until the promise is kept; a shared future lets several writers wait on
  // it.
  fault_.before_write = [opened] { opened.wait(); };
  const size_t pieces = 12;
  const base::Bytes data = content(pieces * filecrypto::kChunkBytes);
  // Atomic, because the encryptor's pool thread adds to it while the test thread reads it.
  std::atomic<size_t> read{0};
  filecrypto::Source counted = [&, inner = reader(data)](base::MutableByteView out) {
    base::Result<size_t> n = inner(out);
    if (n) read += *n;
    return n;
  };
  policy::Layout placement(pieces, std::vector<int64_t>{0});
  (void)localfs::PrivateDir(folder_);
  auto done = asio::co_spawn(
      io_.Executor(),
      prepareCiphertext(parts_, {}, seed_, counted, false, "big.iso",
                        static_cast<int64_t>(data.size()), folder_, candidates_, placement, 0),
      asio::use_future);
  // Time for the encryptor to read as far as it can. A slow machine reads less, which cannot break
  // the upper bound below.
  std::this_thread::sleep_for(1500ms);
  // Five chunks of twelve: an encryptor that did not wait for the writers would read past this.
  EXPECT_LE(read.load(), 5 * static_cast<size_t>(filecrypto::kChunkBytes));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  // Lets all stalled writers go. It has to come before get(), which would otherwise wait forever.
  open.set_value();
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().Message();
  // Once the writers move, the rest of the file is read exactly once.
  EXPECT_EQ(read.load(), data.size());
  EXPECT_EQ(stagedFiles(), pieces);
}

TEST_F(StageTest, AFailedWriteStopsTheOthers) {
  // The third piece file cannot be made; the pieces after it are not written.
  std::atomic<int> creates{0};
  // A non-zero return is the error the operation fails with. Only creations are counted, and only
  // the third fails; the counter is atomic because writers run at the same time.
  fault_.hook = [&](const localfs::testing::Op& op) {
    if (op.kind == localfs::testing::Op::kCreate && ++creates == 3) return EIO;
    return 0;
  };
  const base::Bytes data = content(200);
  policy::Layout placement;
  for (int i = 0; i < 10; ++i) placement.push_back({i % 3});
  auto got = prepare(data, 200, true, placement);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(std::errc::io_error)) << got.error().Message();
  // Not an exact count: writers already under way may still finish their pieces.
  EXPECT_LT(stagedFiles(), 10u);
  // A write that fails must take its temporary file with it.
  for (const auto& e : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pieceloft-write-"));
  }
  fault_.hook = nullptr;
  // The failed upload's folder goes with its contents.
  releaseUploadedStage(FileRecord{}, folder_);
  // Only the upload's own folder goes; the parent, shared with other uploads, stays.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_TRUE(fs::exists(fs::path(folder_).parent_path()));
}

}  // namespace
}  // namespace ekv::app
