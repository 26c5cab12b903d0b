/*
 * Grows and shrinks vault files and checks that shards, leases, file size and header come through,
 * whether the resize finishes, is refused, is cancelled or dies midway. FaultFs counts the calls
 * that change the disk and fails a chosen one; its PowerCut then decides which unflushed changes
 * landed. The crash tests run a prepared fixture again and again, dying one call later each time,
 * and reopen it through Open, which finishes or undoes the resize from the plan file. The
 * Readiness tests at the end check when a vault's space counts as reserved and how sampled pages
 * prove it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "storage/testing_fs.hpp"
#include "storage/vault.hpp"

namespace ekv::storage {
namespace {

using testing::FaultFs;
using ::testing::HasSubstr;
using testing::Op;
using testing::Pending;
using testing::Piece;
using testing::TempDir;

namespace fsys = std::filesystem;

std::string resizeLease(uint32_t n) { return base::Sprintf("%064x", n); }
// A shard's name is the hex SHA-256 of its bytes, so a test can look a piece up without having
// kept what Put returned.
std::string resizeName(ByteView b) { return encoding::HexEncode(crypto::Sha256(b)); }
// The capacity that holds exactly n slots, since slot n would start where slot n - 1 ends.
// resizeSlots(3) holds slots 0 to 2.
int64_t resizeSlots(int64_t n) { return SlotOffset(n); }

// Returns null after recording the failure, so a caller must assert on the result before using it.
std::unique_ptr<Deroz> mustOpenResized(const std::string& path,
                                       std::shared_ptr<FileSystem> fs = OsFileSystem()) {
  auto v = Deroz::Open(path, std::move(fs));
  if (!v) ADD_FAILURE() << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

std::unique_ptr<Deroz> mustCreateResized(const std::string& path, int64_t capacity,
                                         std::shared_ptr<FileSystem> fs = OsFileSystem()) {
  auto v = Deroz::Create(path, capacity, std::move(fs));
  if (!v) ADD_FAILURE() << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

int64_t FileSize(const std::string& path) { return static_cast<int64_t>(fsys::file_size(path)); }

TEST(Resize, RefusalsChangeNothing) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto fs = std::make_shared<FaultFs>();
  auto v = mustCreateResized(path, resizeSlots(3), fs);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Put(Piece(100, 1)));
  ASSERT_TRUE(v->Put(Piece(100, 2)));
  // Every refusal below is measured against this count: none may write a plan, touch the header or
  // change the file's length.
  const int calls = fs->Calls();
  const base::CancelToken never;

  // Asking for the present size is a success, not an error.
  EXPECT_TRUE(v->Resize(never, resizeSlots(3)));
  EXPECT_EQ(fs->Calls(), calls) << "resizing to the same size wrote something";

  // One byte outside each bound.
  for (int64_t bad : {kMinCapacity - 1, kMaxCapacity + 1}) {
    EXPECT_EQ(v->Resize(never, bad).error().Message(), "invalid storage allocation");
  }
  auto busy = v->Resize(never, resizeSlots(1));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "network data already occupies 2 slots; reduce only unused space");

  // The volume has 100 bytes free and the growth asks for 101.
  fs->volume = VolumeSpace{2 * static_cast<uint64_t>(resizeSlots(3)) + 1, 100};
  EXPECT_EQ(v->Resize(never, resizeSlots(3) + 101).error().Message(),
            "allocation exceeds the volume limit or available disk space");
  fs->volume.reset();

  base::CancelSource cancelled;
  cancelled.Cancel();
  // The token is looked at before the plan is written, so a resize cancelled beforehand leaves
  // nothing to undo.
  EXPECT_TRUE(v->Resize(cancelled.Token(), resizeSlots(4)).error().Is(base::ErrCanceled));

  EXPECT_EQ(fs->Calls(), calls);
  EXPECT_FALSE(fsys::exists(PlanFile(path)));
  EXPECT_EQ(FileSize(path), resizeSlots(3));

  // The smallest accepted size is what the statistics say.
  ASSERT_TRUE(v->Resize(never, v->Stats().MinimumCapacity()));
  EXPECT_EQ(FileSize(path), resizeSlots(2));
  ASSERT_TRUE(v->Close());
  EXPECT_EQ(v->Resize(never, resizeSlots(4)).error().Message(), "vault is closed");
}

TEST(Resize, ShrinkMovesShardsIntoTheLowestFreeSlots) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = mustCreateResized(path, resizeSlots(6));
  ASSERT_TRUE(v);
  std::vector<std::string> names;
  // The shards fill slots 0 to 5 in order, so names[i] sits in slot i.
  for (uint32_t i = 0; i < 6; ++i) names.push_back(*v->PutForLease(Piece(500, i), resizeLease(1)));
  // Slot 5 gets a lease set in both copies (leases 1, 2 then 1, 2, 3).
  ASSERT_TRUE(v->PutForLease(Piece(500, 5), resizeLease(2)));
  // Stores alternate between the two copies. The current record and its set of three are now in
  // copy 1, and copy 0 keeps the set of two.
  ASSERT_TRUE(v->PutForLease(Piece(500, 5), resizeLease(3)));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(v->Delete(names[i]));
  // The older copy's set is damaged; a move passes over it.
  testing::WriteFileBytes(LeaseSetFile(path, 5, 0), 3, base::AsBytes("f"));

  // Slots 0 and 5 are in use and slot 5 lies beyond the new end of four, so its shard moves to
  // slot 1, the lowest free one.
  ASSERT_TRUE(v->Resize(base::CancelToken(), resizeSlots(4)));
  EXPECT_EQ(FileSize(path), resizeSlots(4));
  EXPECT_EQ(SlotOf(*v, names[0]), 0);
  EXPECT_EQ(SlotOf(*v, names[5]), 1);
  EXPECT_EQ(*v->Get(names[5]), Piece(500, 5));
  for (uint32_t l : {1u, 2u, 3u}) EXPECT_TRUE(v->HasLease(names[5], resizeLease(l))) << l;
  // The set follows the shard under the new slot's number and keeps its copy number. Both side
  // files of slot 5 go, or a later shard in a regrown slot 5 would find them there.
  EXPECT_TRUE(fsys::exists(LeaseSetFile(path, 1, 1)));
  EXPECT_FALSE(fsys::exists(LeaseSetFile(path, 5, 0)));
  EXPECT_FALSE(fsys::exists(LeaseSetFile(path, 5, 1)));
  EXPECT_FALSE(fsys::exists(PlanFile(path)));
  EXPECT_EQ(v->Stats().Usable, 4 * kMaxShard);
  // After a resize the lowest free slot is on top.
  EXPECT_EQ(SlotOf(*v, *v->Put(Piece(9, 9))), 2);
  ASSERT_TRUE(v->Close());

  v = mustOpenResized(path);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Get(names[5]), Piece(500, 5));
  EXPECT_TRUE(v->HasLease(names[5], resizeLease(3)));
}

// A damaged shard beyond the new end is refused before the plan exists: once
// written, the plan is replayed by every open and would meet it again.
TEST(Resize, ShrinkRefusesADamagedShardAndKeepsTheVault) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  } cases[] = {
      {"current lease set",
       [](const std::string& path) {
         // The second store of b wrote its set in copy 0, which is current. The f replaces a zero
         // digit, so the set no longer matches the hash in the record.
         testing::WriteFileBytes(LeaseSetFile(path, 1, 0), 3, base::AsBytes("f"));
       }},
      {"payload",
       [](const std::string& path) {
         // The records and the lease set stay intact here, so only a check of the shard's own
         // bytes can reveal the damage.
         testing::WriteFileBytes(path, DataOffset(1) + 7, base::AsBytes("\xff"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path("vault.dat");
    auto fs = std::make_shared<FaultFs>();
    auto v = mustCreateResized(path, resizeSlots(2), fs);
    ASSERT_TRUE(v);
    std::string a = *v->PutForLease(Piece(50, 1), resizeLease(1));
    std::string b = *v->PutForLease(Piece(50, 2), resizeLease(1));
    ASSERT_TRUE(v->PutForLease(Piece(50, 2), resizeLease(2)));
    // Frees slot 0 as the place for b. With room to move, the damage is the one reason left to
    // refuse.
    ASSERT_TRUE(v->Delete(a));
    c.damage(path);
    const int calls = fs->Calls();

    auto r = v->Resize(base::CancelToken(), resizeSlots(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "vault integrity check failed");
    EXPECT_EQ(fs->Calls(), calls) << "a refused shrink wrote something";
    EXPECT_FALSE(fsys::exists(PlanFile(path)));
    EXPECT_EQ(FileSize(path), resizeSlots(2));
    // Still open, and the vault still opens after it.
    EXPECT_TRUE(v->Has(b));
    EXPECT_TRUE(v->Put(Piece(60, 3)));
    ASSERT_TRUE(v->Close());
    auto again = Deroz::Open(path);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE((*again)->Has(b));
  }
}

TEST(Resize, GrowthWithoutAWholeSlot) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  { ASSERT_TRUE(mustCreateResized(path, resizeSlots(3))); }
  auto fs = std::make_shared<FaultFs>();
  auto v = mustOpenResized(path, fs);
  ASSERT_TRUE(v);
  // 1000 bytes are less than a slot, so the file and the header change but no slot is added.
  ASSERT_TRUE(v->Resize(base::CancelToken(), resizeSlots(3) + 1000));
  // Opening writes no slot metadata either, so the whole log since the open can be searched.
  for (const Op& op : fs->Ops()) {
    EXPECT_FALSE(op.kind == Op::kWrite && op.length == kMetaSize) << "wrote slot metadata";
  }
  EXPECT_EQ(FileSize(path), resizeSlots(3) + 1000);
  // The header records the exact capacity, not one rounded down to whole slots.
  HeaderBytes want = capacityHeader(resizeSlots(3) + 1000);
  EXPECT_EQ(testing::ReadFileBytes(path, 0, kHeaderSize), Bytes(want.begin(), want.end()));
  EXPECT_EQ(v->Stats().Usable, 3 * kMaxShard);
  // Opened, the next shard would go to slot 2; after the resize it goes to 0.
  EXPECT_EQ(SlotOf(*v, *v->Put(Piece(9, 9))), 0);
}

TEST(Resize, GrowthAddsUsableSlots) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  // The smallest vault has a single slot, which the first shard fills. The next two stores succeed
  // only because of the growth.
  auto v = mustCreateResized(path, kMinCapacity);
  ASSERT_TRUE(v);
  std::string a = *v->Put(Piece(100, 1));
  ASSERT_TRUE(v->Resize(base::CancelToken(), resizeSlots(3)));
  EXPECT_EQ(FileSize(path), resizeSlots(3));
  EXPECT_EQ(v->Stats().Usable, 3 * kMaxShard);
  EXPECT_EQ(SlotOf(*v, *v->Put(Piece(100, 2))), 1);
  EXPECT_EQ(SlotOf(*v, *v->Put(Piece(100, 3))), 2);
  ASSERT_TRUE(v->Close());
  v = mustOpenResized(path);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Stats().Shards, 3);
  EXPECT_EQ(*v->Get(a), Piece(100, 1));
}

TEST(Resize, FailedZeroFillRollsBack) {
  struct Case {
    const char* name;
    bool cancel;
    bool crash;  // every later call fails too, so the rollback fails
  } cases[] = {
      {"cancelled", true, false},
      {"write failed", false, false},
      {"write and rollback failed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path("vault.dat");
    auto fs = std::make_shared<FaultFs>();
    // The extra 1000 bytes form a tail shorter than a slot. A rollback must come back to this
    // exact length, not to a slot boundary.
    auto v = mustCreateResized(path, kMinCapacity + 1000, fs);
    ASSERT_TRUE(v);
    std::string a = *v->Put(Piece(100, 1));
    // Storing the shard a second time puts both metadata copies of slot 0 in use before the resize
    // starts.
    ASSERT_TRUE(v->Delete(a));
    a = *v->Put(Piece(100, 1));

    base::CancelSource ctx;
    int writes = 0;
    if (c.cancel) {
      // The token is still live when Resize starts and is cancelled just before its second write,
      // when there is already something to roll back.
      fs->before_write = [&] {
        if (++writes == 2) ctx.Cancel();
      };
    } else {
      // The plan, the first chunk, then the second chunk fails.
      fs->FailAt(fs->Calls() + testing::StateWriteCalls() + 2, c.crash);
    }
    auto r = v->Resize(ctx.Token(), resizeSlots(3));
    // The hook holds references to ctx and writes, which are destroyed before fs, so it is dropped
    // as soon as the resize returns.
    fs->before_write = nullptr;
    ASSERT_FALSE(r);
    if (c.cancel) {
      EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    } else if (!c.crash) {
      EXPECT_EQ(r.error().Message(), "injected failure");
    } else {
      // The message joins two errors with a newline: the failed write comes first, then the failed
      // rollback.
      EXPECT_THAT(r.error().Message(), HasSubstr("injected failure\n"));
    }
    if (!c.crash) {
      // Still open at the old size, cut back, no plan.
      EXPECT_EQ(FileSize(path), kMinCapacity + 1000);
      EXPECT_FALSE(fsys::exists(PlanFile(path)));
      EXPECT_EQ(v->Stats().Capacity, kMinCapacity + 1000);
      EXPECT_EQ(*v->Get(a), Piece(100, 1));
      ASSERT_TRUE(v->Delete(a));
      // A second growth succeeds, so the rollback left neither a plan nor a changed free list in
      // its way.
      ASSERT_TRUE(v->Resize(base::CancelToken(), resizeSlots(2)));
      continue;
    }
    // When the rollback fails too, the vault closes itself, because its file no longer has a known
    // state. The plan stays on disk.
    EXPECT_FALSE(v->Has(a));
    v.reset();
    fs->FailAt(0, false);
    // This open uses the plain file system and completes the rollback from the plan.
    v = mustOpenResized(path);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Stats().Capacity, kMinCapacity + 1000);
    EXPECT_EQ(*v->Get(a), Piece(100, 1));
  }
}

// ---- crashes at every step ----

struct Fixture {
  std::string path;
  std::vector<Bytes> pieces;
  std::vector<std::pair<size_t, std::string>> leases;  // piece index, lease
};

// Copies the whole directory, since the lease sets live in side files next to the vault.
void CopyTree(const std::string& from, const std::string& to) {
  fsys::copy(from, to, fsys::copy_options::recursive);
}

// A vault whose one-slot size leaves, in its tail, the records of a shard that
// an earlier shrink moved away: growth must not bring them back to life.
Fixture GrowthFixture(const TempDir& dir) {
  Fixture f{dir.Path("grow/vault.dat"),
            {Piece(700, 1), Piece(800, 2)},
            {{1, resizeLease(1)}, {1, resizeLease(2)}}};
  fsys::create_directories(dir.Path("grow"));
  auto v = mustCreateResized(f.path, resizeSlots(2));
  // This shard takes slot 0 and the next one slot 1. Deleting the first makes slot 0 the place the
  // shrink moves the second one to.
  std::string first = *v->Put(f.pieces[0]);
  v->PutForLease(f.pieces[1], resizeLease(1));
  v->PutForLease(f.pieces[1], resizeLease(2));
  v->Delete(first);
  // The surviving piece drops from index 1 to 0, so the lease list has to be rewritten with it.
  f.pieces.erase(f.pieces.begin());
  f.leases = {{0, resizeLease(1)}, {0, resizeLease(2)}};
  // The capacity ends 1000 bytes into what was slot 1's space, so the moved shard's old records
  // stay in the file.
  if (!v->Resize(base::CancelToken(), kMinCapacity + 1000)) ADD_FAILURE();
  return f;
}

// Five slots, shards in 2, 3 and 4 (3 with a lease set): a shrink to three moves two.
Fixture ShrinkFixture(const TempDir& dir) {
  Fixture f{dir.Path("shrink/vault.dat"), {}, {{1, resizeLease(1)}, {1, resizeLease(2)}}};
  fsys::create_directories(dir.Path("shrink"));
  auto v = mustCreateResized(f.path, resizeSlots(5));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 5; ++i) {
    f.pieces.push_back(Piece(600 + i, 10 + i));
    names.push_back(*v->PutForLease(f.pieces.back(), resizeLease(1)));
  }
  // Piece 3 sits in slot 3 and now has a lease set.
  v->PutForLease(f.pieces[3], resizeLease(2));
  v->Delete(names[0]);
  v->Delete(names[1]);
  // Slots 2, 3 and 4 now match pieces 0, 1 and 2. That is why the leases above name piece 1 for
  // the shard in slot 3.
  f.pieces.erase(f.pieces.begin(), f.pieces.begin() + 2);
  return f;
}

using KeepPolicy = std::function<bool(size_t, const Pending&)>;

// For each policy, runs the resize on a fresh copy of the fixture and crashes at call 1, then 2,
// and so on. The first run that finishes before its crash point ends the loop, so no step is left
// out and no count of steps has to be kept up to date.
void CheckSurvives(const Fixture& base_fixture, int64_t old_capacity, int64_t new_capacity) {
  struct Policy {
    const char* name;
    KeepPolicy keep;
  };
  const Policy policies[] = {
      {"unflushed writes lost", nullptr},
      {"unflushed writes all landed", [](size_t, const Pending&) { return true; }},
      {"only the newest unflushed change landed", nullptr},  // set per run
  };
  for (size_t pi = 0; pi < 3; ++pi) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("%s, crash at call %d", policies[pi].name, n));
      TempDir work;
      CopyTree(fsys::path(base_fixture.path).parent_path().string(), work.Path("d"));
      const std::string path = work.Path("d/vault.dat");
      auto fs = std::make_shared<FaultFs>();
      auto v = mustOpenResized(path, fs);
      ASSERT_TRUE(v);
      // Opening makes calls of its own, so the crash point is counted from here and n = 1 is the
      // first call of the resize.
      fs->FailAt(fs->Calls() + n, true);
      Status r = v->Resize(base::CancelToken(), new_capacity);
      const bool crashed = fs->Fired();
      if (!crashed) {
        ASSERT_TRUE(r) << r.error().Message();
      } else {
        ASSERT_FALSE(r);
      }
      // The vault is gone before the power cut, so nothing it does on destruction can come after
      // it.
      v.reset();
      KeepPolicy keep = policies[pi].keep;
      if (pi == 2) {
        // The index of the newest change depends on where this run stopped. With nothing pending
        // the subtraction wraps to the largest size_t, which matches no index.
        size_t last = fs->PendingChanges().size() - 1;
        keep = [last](size_t i, const Pending&) { return i == last; };
      }
      fs->PowerCut(keep);

      // Reopens on the plain file system, so recovery runs without injected failures.
      auto after = Deroz::Open(path);
      ASSERT_TRUE(after) << after.error().Message();
      const int64_t cap = (*after)->Stats().Capacity;
      // The capacity must be one of the two sizes and never something between them.
      EXPECT_TRUE(cap == old_capacity || cap == new_capacity) << cap;
      EXPECT_FALSE(fsys::exists(PlanFile(path)));
      for (const Bytes& p : base_fixture.pieces) {
        auto got = (*after)->Get(resizeName(p));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, p);
      }
      for (const auto& [i, lease] : base_fixture.leases) {
        EXPECT_TRUE((*after)->HasLease(resizeName(base_fixture.pieces[i]), lease));
      }
      // An exact count catches a moved shard that is found in both its old and its new slot.
      EXPECT_EQ((*after)->Stats().Shards, static_cast<int64_t>(base_fixture.pieces.size()));
      // The vault still takes shards and reopens.
      while ((*after)->Put(Piece(50, 1000 + static_cast<uint32_t>((*after)->Stats().Shards)))) {
      }
      // The vault has just been filled until Put refused, so this second open also reads the slots
      // that recovery left free.
      ASSERT_TRUE((*after)->Close());
      ASSERT_TRUE(Deroz::Open(path));
      if (!crashed) break;
    }
  }
}

TEST(Resize, CrashAtEveryStepOfAGrowth) {
  TempDir dir;
  // The fixture is built once, and CheckSurvives works on copies of it.
  Fixture f = GrowthFixture(dir);
  CheckSurvives(f, kMinCapacity + 1000, resizeSlots(3));
}

TEST(Resize, CrashAtEveryStepOfAShrink) {
  TempDir dir;
  Fixture f = ShrinkFixture(dir);
  CheckSurvives(f, resizeSlots(5), resizeSlots(3));
}

// Killed with SIGKILL at random moments while it stores shards under leases
// and grows and shrinks: the vault opens, at one of the two sizes, and holds
// every shard (and lease) whose store was acknowledged, byte for byte.
TEST(Resize, StoresAndResizesSurviveSigkill) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  { ASSERT_TRUE(mustCreateResized(path, resizeSlots(3))); }
  // A fixed seed makes the sequence of random delays the same on every run.
  std::mt19937_64 rng(3);
  uint64_t next = 0;  // the next shard to store
  int kills = 0;
  size_t acks = 0;
  // A loaded machine lets the child do less before each kill: go on until
  // enough stores were acknowledged to mean something.
  for (int trial = 0; trial < 25 || (acks <= 25 && trial < 250); ++trial) {
    SCOPED_TRACE(trial);
    const uint64_t first = next;
    // The lambda runs in the child, and what it acknowledges reaches the parent even if the child
    // is killed right afterwards.
    testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          auto v = Deroz::Open(path);
          // The child leaves through _exit, which skips the test framework's cleanup. Codes 1 to 4
          // tell a failed open, store, delete and resize apart.
          if (!v) ::_exit(1);
          for (uint64_t n = first; n < first + 100; ++n) {
            const uint32_t seed = static_cast<uint32_t>(n);
            // Two leases make the second store write a lease set.
            if (!(*v)->PutForLease(Piece(5000, seed), resizeLease(seed)) ||
                !(*v)->PutForLease(Piece(5000, seed), resizeLease(seed + 1000))) {
              ::_exit(2);
            }
            // Comes after both stores have returned, so an acknowledged shard must have both of
            // its leases.
            ack(n);
            const int64_t cap = (*v)->Stats().Capacity;
            const int64_t want = cap == resizeSlots(3) ? resizeSlots(4) : resizeSlots(3);
            // A shrink needs room for what is stored; make it by deleting.
            if ((*v)->Stats().Shards >= 3) {
              // The top bit marks a deletion, and it is sent before Delete. Sent afterwards, a
              // kill between the two would leave the parent looking for a shard that is gone.
              ack(n | 1ull << 63);  // from here on the shard may be gone
              if (!(*v)->Delete(resizeName(Piece(5000, seed)))) ::_exit(3);
            }
            if (!(*v)->Resize(base::CancelToken(), want)) ::_exit(4);
          }
        },
        std::chrono::microseconds(60000), rng);
    // A kill also gives 0 here, so any other value is one of the child's own failures.
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    auto v = Deroz::Open(path);
    ASSERT_TRUE(v) << v.error().Message();
    const int64_t cap = (*v)->Stats().Capacity;
    EXPECT_TRUE(cap == resizeSlots(3) || cap == resizeSlots(4)) << cap;
    EXPECT_FALSE(fsys::exists(PlanFile(path)));
    std::set<uint64_t> kept;
    // Replays the acknowledgements in order: 5 adds shard 5, and 5 with the top bit set takes it
    // out again. What is left must be in the vault.
    for (uint64_t a : k.acked) {
      if (a >> 63) {
        kept.erase(a & ~(1ull << 63));
      } else {
        kept.insert(a);
      }
    }
    for (uint64_t n : kept) {
      const uint32_t seed = static_cast<uint32_t>(n);
      auto got = (*v)->Get(resizeName(Piece(5000, seed)));
      ASSERT_TRUE(got) << "acknowledged shard " << n << ": " << got.error().Message();
      EXPECT_EQ(*got, Piece(5000, seed));
      EXPECT_TRUE((*v)->HasLease(resizeName(Piece(5000, seed)), resizeLease(seed)));
      EXPECT_TRUE((*v)->HasLease(resizeName(Piece(5000, seed)), resizeLease(seed + 1000)));
    }
    acks += k.acked.size();
    // Leave room for the next run's stores.
    while ((*v)->Stats().Shards >= 2) {
      // The child may have stored a shard without living to acknowledge it, so every number used
      // so far is tried until one can be deleted. Each run thus starts with at most one shard.
      bool deleted = false;
      for (uint64_t n = 0; n < first + 100 && !deleted; ++n) {
        deleted = (*v)->Delete(resizeName(Piece(5000, static_cast<uint32_t>(n)))).has_value();
      }
      ASSERT_TRUE(deleted);
    }
    ASSERT_TRUE((*v)->Close());
    // Goes on after the last acknowledged number with the top bit cleared, so a last value of 7 or
    // of 7 marked as deleted both give 8. Without any acknowledgement it moves on by one.
    next = (k.acked.empty() ? first : (k.acked.back() & ~(1ull << 63))) + 1;
  }
  // Without enough real kills and stores the checks above would pass while proving little.
  EXPECT_GT(kills, 15);
  EXPECT_GT(acks, 25u);
}

// The first new slot of a growth starts in the old tail, which holds records
// of a shard that a shrink moved away. Its zeroing must be durable before the
// new header is, or a reopen finds that shard twice.
TEST(Resize, GrowthFlushesTheFirstNewSlotBeforeItsHeader) {
  TempDir dir;
  Fixture f = GrowthFixture(dir);
  const int64_t first_new = SlotOffset(1);
  // Makes sure the first new slot begins inside the old file. Otherwise there would be no stale
  // record to bring back.
  ASSERT_LT(first_new, kMinCapacity + 1000);
  auto stale = chooseRecord(testing::ReadFileBytes(f.path, first_new, kMetaSize));
  ASSERT_TRUE(stale && stale->current.active) << "fixture lost its stale record";

  auto fs = std::make_shared<FaultFs>();
  auto v = mustOpenResized(f.path, fs);
  ASSERT_TRUE(v);
  // Operations from the open are cut off, so the searches below see the resize alone.
  const size_t start = fs->Ops().size();
  ASSERT_TRUE(v->Resize(base::CancelToken(), resizeSlots(3)));
  std::vector<Op> ops = fs->Ops();
  ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
  // The write is recognised by its place and length: a full metadata block at the start of slot 1.
  auto meta = std::find_if(ops.begin(), ops.end(), [&](const Op& o) {
    return o.kind == Op::kWrite && o.offset == first_new && o.length == kMetaSize;
  });
  auto header = std::find_if(ops.begin(), ops.end(), [](const Op& o) {
    return o.kind == Op::kWrite && o.offset == 0 && o.length == kHeaderSize;
  });
  ASSERT_NE(meta, ops.end());
  ASSERT_NE(header, ops.end());
  // The log is in time order, so comparing iterators compares moments.
  ASSERT_LT(meta, header);
  EXPECT_TRUE(std::any_of(meta, header, [](const Op& o) { return o.kind == Op::kFlush; }))
      << "no flush between the zeroed slot metadata and the header";
  v.reset();

  // The exact crash: power lost before the header's flush, and of the
  // unflushed writes only the header reached the disk.
  TempDir work;
  // A second fixture built the same way, so its resize makes the same calls as the one logged
  // above.
  Fixture g = GrowthFixture(work);
  fs = std::make_shared<FaultFs>();
  v = mustOpenResized(g.path, fs);
  ASSERT_TRUE(v);
  // Counts the changing calls before the header's write. With 10 of them the write is call 11 and
  // its flush call 12, the one that fails.
  const int header_flush =
      fs->Calls() +
      static_cast<int>(std::count_if(ops.begin(), header, std::mem_fn(&Op::Changes))) + 2;
  fs->FailAt(header_flush, true);
  ASSERT_FALSE(v->Resize(base::CancelToken(), resizeSlots(3)));
  v.reset();
  // Of the unflushed changes only writes at offset 0 land, so the header gets through while slot
  // metadata that was not yet flushed would be lost.
  fs->PowerCut([](size_t, const Pending& p) { return p.kind == Pending::kWrite && p.offset == 0; });
  auto after = Deroz::Open(g.path);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)->Stats().Capacity, resizeSlots(3));
  // Two shards here would mean that the stale record in slot 1 had been read as a live one.
  EXPECT_EQ((*after)->Stats().Shards, 1);
  EXPECT_EQ(*(*after)->Get(resizeName(g.pieces[0])), g.pieces[0]);
}

TEST(Resize, RecoveryOnOpen) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  std::string a;
  {
    auto v = mustCreateResized(path, resizeSlots(2));
    ASSERT_TRUE(v);
    a = *v->Put(Piece(100, 1));
  }
  // ASSERT_TRUE returns from the function it stands in, which must return void. Inside this lambda
  // it ends the lambda, not the test.
  auto write_plan = [&](const ResizePlan& p) {
    ASSERT_TRUE(localfs::AtomicWrite(PlanFile(path), p.marshal()));
  };

  // An unreadable plan is damage, and stays for inspection.
  ASSERT_TRUE(localfs::AtomicWrite(PlanFile(path), base::AsBytes("EKVSIZ01 junk")));
  EXPECT_EQ(Deroz::Open(path).error().Message(), "vault integrity check failed");
  EXPECT_TRUE(fsys::exists(PlanFile(path)));

  // A growth plan that the file's size does not fit.
  write_plan({resizeSlots(3), resizeSlots(4), {}});
  EXPECT_EQ(Deroz::Open(path).error().Message(), "vault integrity check failed");
  // The file is two slots long. That is shorter than the old size in the plan above, and one byte
  // longer than this plan's target, so neither growth can have left it like this.
  write_plan({resizeSlots(1), resizeSlots(2) - 1, {}});
  EXPECT_EQ(Deroz::Open(path).error().Message(), "vault integrity check failed");

  // A shrink cut short after the cut: the header is written on open.
  write_plan({resizeSlots(3), resizeSlots(2), {}});
  // The file already has the target length and the plan lists no moves, so there is nothing left
  // to copy or cut.
  auto v = mustOpenResized(path);
  ASSERT_TRUE(v);
  EXPECT_FALSE(fsys::exists(PlanFile(path)));
  EXPECT_EQ(*v->Get(a), Piece(100, 1));
  v.reset();

  // A complete growth whose plan was not yet removed is kept.
  write_plan({resizeSlots(1), resizeSlots(2), {}});
  // The header already names the plan's target, which is the sign that the growth was complete.
  v = mustOpenResized(path);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Stats().Capacity, resizeSlots(2));
  v.reset();

  // A growth with the old header goes back to the old size.
  write_plan({resizeSlots(1) + 4096, resizeSlots(2), {}});
  // The plan and the file are much as in the case before, but the header still names the old size.
  // The header decides whether a growth is kept or undone.
  HeaderBytes old_header = capacityHeader(resizeSlots(1) + 4096);
  testing::WriteFileBytes(path, 0, old_header);
  v = mustOpenResized(path);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Stats().Capacity, resizeSlots(1) + 4096);
  // The tail beyond the old size is cut off, and the shard in slot 0 is not touched.
  EXPECT_EQ(FileSize(path), resizeSlots(1) + 4096);
  EXPECT_EQ(*v->Get(a), Piece(100, 1));
}

// ---- reservation and readiness ----

TEST(Readiness, AllocatedVaultAnswers) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto fs = std::make_shared<FaultFs>();
  fs->volume = VolumeSpace{1000000000000, 0};  // a full volume does not matter
  // Created through another FaultFs, so that just the reopened vault sees a volume without free
  // space.
  auto v = mustCreateResized(path, kMinCapacity, std::make_shared<FaultFs>());
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Put(Piece(4194304, 3)));
  v.reset();
  v = mustOpenResized(path, fs);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ReservedBytes(), static_cast<uint64_t>(kMinCapacity));

  Hash256 challenge;
  for (int i = 0; i < 32; ++i) challenge[i] = static_cast<uint8_t>(7 * i + 1);
  Readiness r = v->SampleReservation(challenge);
  EXPECT_EQ(r.reserved, static_cast<uint64_t>(kMinCapacity));
  ASSERT_TRUE(r.digest);
  // The answer depends on the challenge and the file alone, so asking again gives the same digest.
  EXPECT_EQ(v->SampleReservation(challenge).digest, r.digest);

  // The same digest from the raw file, page by page.
  std::array<Bytes, 4> pages;
  std::array<ByteView, 4> views;
  // The offsets follow from capacity and challenge, so anyone with both knows which pages must be
  // read.
  auto offsets = readinessOffsets(kMinCapacity, challenge);
  for (int k = 0; k < 4; ++k) {
    // One page comes from each quarter of the file's 1025 pages. With 1025 / 4 = 256, the samples
    // start no earlier than pages 0, 256, 512 and 768.
    EXPECT_GE(offsets[k], k * (1025 / 4) * kPageSize);
    pages[k] = testing::ReadFileBytes(path, offsets[k], kPageSize);
    views[k] = pages[k];
  }
  EXPECT_EQ(*r.digest, readinessDigest(challenge, views));
  // A changed sampled page changes the answer.
  uint8_t x = pages[3][17] ^ 1;
  // Written straight to the file, not through the vault. The digest still changes, so the pages
  // are read anew for each sample.
  testing::WriteFileBytes(path, offsets[3] + 17, ByteView(&x, 1));
  EXPECT_NE(v->SampleReservation(challenge).digest, r.digest);

  // More than half the volume: nothing counts as reserved.
  fs->volume = VolumeSpace{2 * static_cast<uint64_t>(kMinCapacity) - 2, 1u << 30};
  // Half of 2 * C - 2 is C - 1, one byte less than the capacity C. With exactly 2 * C below, the
  // vault fills half the volume and counts again.
  EXPECT_EQ(v->ReservedBytes(), 0u);
  EXPECT_FALSE(v->SampleReservation(challenge).digest);
  fs->volume = VolumeSpace{2 * static_cast<uint64_t>(kMinCapacity), 0};
  EXPECT_EQ(v->ReservedBytes(), static_cast<uint64_t>(kMinCapacity));

  // Moved away from its path: not the vault any more.
  fsys::rename(path, dir.Path("moved"));
  // The open handle still reaches the file, but the path no longer does, and a sample needs both
  // to agree.
  EXPECT_FALSE(v->SampleReservation(challenge).digest);
  fsys::rename(dir.Path("moved"), path);
  EXPECT_TRUE(v->SampleReservation(challenge).digest);

  ASSERT_TRUE(v->Close());
  EXPECT_EQ(v->ReservedBytes(), 0u);
  EXPECT_FALSE(v->SampleReservation(challenge).digest);
}

TEST(Readiness, SparseVaultIsNotReady) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  {
    // Built by hand because a vault from Create has its space allocated. Here Truncate sets the
    // length and just the header is written, which leaves a hole.
    auto f = OsFileSystem()->Create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Truncate(kMinCapacity));
    HeaderBytes h = capacityHeader(kMinCapacity);
    ASSERT_TRUE((*f)->WriteAt(0, h));
    FileInfo info = *(*f)->Stat();
    // Where holes take up space anyway, a sparse vault cannot be made and the test has no subject.
    if (info.allocated >= info.size) GTEST_SKIP() << "this file system allocates holes";
  }
  auto fs = std::make_shared<FaultFs>();
  fs->volume = VolumeSpace{1000000000000, 0};
  auto v = mustOpenResized(path, fs);
  ASSERT_TRUE(v);
  // ReservedBytes goes by capacity and volume and does not notice the hole. SampleReservation
  // looks at the allocation and reports 0.
  EXPECT_EQ(v->ReservedBytes(), static_cast<uint64_t>(kMinCapacity));
  Readiness r = v->SampleReservation(Hash256{});
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_FALSE(r.digest);

  // Starts from a file that passes and spoils one property at a time, so each refusal has a single
  // cause.
  FileInfo info;
  info.regular = true;
  info.size = info.allocated = kMinCapacity;
  info.links = 1;
  EXPECT_TRUE(AllocatedFile(info, kMinCapacity));
  FileInfo compressed = info;
  compressed.compressed = true;
  FileInfo unlinked = info;
  unlinked.links = 0;
  FileInfo sparse = info;
  sparse.allocated = kMinCapacity - 4096;
  for (const FileInfo& bad : {compressed, unlinked, sparse}) {
    EXPECT_FALSE(AllocatedFile(bad, kMinCapacity));
  }
  // The file's length must match the capacity, and here it is one byte short.
  EXPECT_FALSE(AllocatedFile(info, kMinCapacity + 1));
}

}  // namespace
}  // namespace ekv::storage
