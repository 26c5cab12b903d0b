/*
 * Exercises the shard vault against real files in temporary directories, checking both what the
 * API returns and the bytes left on disk. Small helpers create, open and stream into vaults. Most
 * failure tests pass in a FaultFs, which counts changing calls, fails or crashes at a chosen one
 * and then simulates a power cut; others kill a running process at a random moment. A test that
 * reopens a vault must first close or drop the earlier handle, because an open vault holds a lock
 * on its file. Reopening is the usual proof that a result was durable and not just held in memory.
 */
#include "storage/vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "platform/json/json.hpp"
#include "storage/testing_fs.hpp"

namespace ekv::storage {
namespace {

using testing::FaultFs;
using ::testing::HasSubstr;
using testing::Piece;
using ::testing::StartsWith;
using testing::TempDir;

// The smallest capacity accepted, which leaves room for exactly one shard, so a second distinct
// shard must be refused.
constexpr int64_t kOneSlot = kMinCapacity;
// The offset where slot n would begin is also the end of slot n - 1, so it is the file size that
// holds exactly slots 0 to n - 1.
int64_t Slots(int64_t n) { return SlotOffset(n); }

// A shard's name is the lowercase hex SHA-256 of its bytes, worked out here independently of the
// vault so that the two can be compared.
std::string NameOf(ByteView data) { return encoding::HexEncode(crypto::Sha256(data)); }

// Reports a failure without stopping, since a fatal gtest assertion cannot be used in a function
// that returns a value. The result may therefore be null, and callers assert on it before use.
std::unique_ptr<Deroz> MustCreate(const std::string& path, int64_t capacity,
                                  std::shared_ptr<FileSystem> fs = OsFileSystem()) {
  auto v = Deroz::Create(path, capacity, std::move(fs));
  if (!v) ADD_FAILURE() << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

// Same contract as MustCreate: the error is recorded here and null comes back, so the caller has
// to check.
std::unique_ptr<Deroz> MustOpen(const std::string& path,
                                std::shared_ptr<FileSystem> fs = OsFileSystem()) {
  auto v = Deroz::Open(path, std::move(fs));
  if (!v) ADD_FAILURE() << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

// Covers the life of a one-slot vault: file size and mode, a refusal when full, a repeated store,
// the statistics, and a reopen from disk.
TEST(Deroz, SmallestVaultHoldsOneShard) {
  TempDir dir;
  auto fs = std::make_shared<FaultFs>();
  auto v = MustCreate(dir.Path("vault.dat"), kOneSlot, fs);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::filesystem::file_size(dir.Path("vault.dat")), static_cast<uintmax_t>(kOneSlot));
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("vault.dat").c_str(), &st), 0);
  // Only the owner may read or write the vault file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Bytes a = Piece(1000, 1);
  auto name = v->Put(a);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, NameOf(a));
  // Same length but different bytes, so it has a different name and needs a second slot that a
  // vault of this size does not have.
  auto full = v->Put(Piece(1000, 2));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrNoFreeSlots));
  EXPECT_EQ(full.error().Message(), "vault has no free shard slots");

  // Calls counts changing calls such as writes and flushes. A repeated store may read the stored
  // copy to verify it, but the count must not move.
  const int calls = fs->Calls();
  auto again = v->Put(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *name);
  EXPECT_EQ(fs->Calls(), calls) << "storing a stored shard again wrote to the file";

  storage::Stats s = v->Stats();
  EXPECT_EQ(s.Capacity, kOneSlot);
  // Usable is the capacity less 4352 bytes of header and slot metadata: 4198656 - 4352 = 4194304.
  // Occupied charges a whole slot for the stored shard, while Used counts only its 1000 bytes.
  EXPECT_EQ(s.Usable, 4194304);
  EXPECT_EQ(s.Used, 1000);
  EXPECT_EQ(s.Shards, 1);
  EXPECT_EQ(s.Occupied, 4194304);
  EXPECT_EQ(s.MinimumCapacity(), kOneSlot);
  // Pins the member names and their order, because state records are written in this form.
  EXPECT_EQ(*json::Encode(s),
            R"({"capacity":4198656,"usable":4194304,"used":1000,"shards":1,"occupied":4194304,)"
            R"("recoveredMetadata":0})");
  ASSERT_TRUE(v->Close());

  // Uses the ordinary file system from here on, so the result depends only on what reached the
  // file.
  auto reopened = MustOpen(dir.Path("vault.dat"));
  ASSERT_TRUE(reopened);
  auto got = reopened->Get(*name);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, a);
  EXPECT_EQ(reopened->Stats().Used, 1000);
}

// The bytes a store and a delete leave in the two copies of a slot.
TEST(Deroz, SlotCopiesOnDisk) {
  // Pins the on-disk layout. A change to the record encoding, or to which copy is written next,
  // breaks this test and would also affect vaults that already exist.
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = MustCreate(path, kOneSlot);
  ASSERT_TRUE(v);
  const std::string lease = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto name = v->PutForLease(base::AsBytes("abc"), lease);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string stored =
      "454b56534c54303200000000000000010100000000000003ba7816bf8f01cfea414140de5dae2223b00361a3"
      "96177a9cb410ff61f20015ad01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e"
      "1f000000000000002f8e69dbb9f7f59b0a6dbca7489f19b98b837316f2b4558567243a7701a88d02";
  // A never-used slot reads as copy 0, so the first record goes to copy 1.
  EXPECT_EQ(encoding::HexEncode(testing::ReadFileBytes(path, SlotOffset(0), 256)),
            std::string(256, '0') + stored);
  // The payload lies at the slot's data offset, apart from the 256 bytes that hold the two
  // metadata copies.
  EXPECT_EQ(base::ToString(testing::ReadFileBytes(path, DataOffset(0), 3)), "abc");

  // Deleting writes a new record of the next generation into the other copy, here copy 0. It does
  // not touch the record being replaced, so a torn write still leaves a valid one behind.
  ASSERT_TRUE(v->Delete(*name));
  // The pieces add up to 34 + 158 + 64 = 256 hex digits, which is one copy of 128 bytes.
  const std::string freed = "454b56534c543032000000000000000202" + std::string(158, '0') +
                            "77fc2b2f8216040639173840cb26889eb4715a0eaddd63f56b34fc9eb25ae24d";
  // Copy 1 must still hold the old record byte for byte; copy 0 is current only because its
  // generation is higher.
  EXPECT_EQ(encoding::HexEncode(testing::ReadFileBytes(path, SlotOffset(0), 256)), freed + stored);
}

// Whatever the reason for a refusal, Create must neither leave a new file behind nor alter one
// that was there.
TEST(Deroz, CreateRefusals) {
  TempDir dir;
  // One byte below and one byte above the permitted range.
  for (int64_t bad : {kMinCapacity - 1, kMaxCapacity + 1}) {
    auto v = Deroz::Create(dir.Path("v"), bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(),
              "vault capacity must be between 4198656 and 16000000000000 bytes");
  }
  // The capacity is checked before anything is created, so a bad value leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("v")));

  // An existing file is refused and left as it was.
  {
    // The inner scope closes this handle before Create meets the file.
    auto f = OsFileSystem()->Create(dir.Path("taken2"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->WriteAt(0, base::AsBytes("keep me")));
  }
  auto exists = Deroz::Create(dir.Path("taken2"), kOneSlot);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().IsExist());
  EXPECT_EQ(base::ToString(testing::ReadFileBytes(dir.Path("taken2"), 0, 100)), "keep me");

  // Cancelled before the work starts: the bare cancellation, no file.
  base::CancelSource early;
  // The token is already cancelled when Create is called, so the error carries no prefix naming a
  // step, unlike the later case.
  early.Cancel();
  auto pre = Deroz::CreateContext(early.Token(), dir.Path("early"), kOneSlot);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().Message(), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("early")));

  // Cancelled during the zero fill: wrapped, and the file is removed.
  auto fs = std::make_shared<FaultFs>();
  base::CancelSource mid;
  int writes = 0;
  // The hook runs before a write goes through, so the token is cancelled once the first write is
  // done and the work is under way.
  fs->before_write = [&] {
    if (++writes == 2) mid.Cancel();
  };
  auto during = Deroz::CreateContext(mid.Token(), dir.Path("mid"), Slots(2), fs);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(), "reserve vault space: context canceled");
  // The prefix only adds context: the cause must stay recognisable through Is, so that callers can
  // tell a cancellation from a disk failure.
  EXPECT_TRUE(during.error().Is(base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("mid")));
}

// After an interrupted Create the path holds either nothing, and Create
// succeeds there, or a vault that opens.
void ExpectUsableAfterCrash(const std::string& path, int64_t capacity) {
  if (std::filesystem::exists(path)) {
    auto v = Deroz::Open(path);
    ASSERT_TRUE(v) << "unusable vault left behind: " << v.error().Message();
    // A vault that opens must also have its full size, since a shorter one would mean that a
    // half-reserved file had been taken for a finished one.
    EXPECT_EQ((*v)->Stats().Capacity, capacity);
  } else {
    auto v = Deroz::Create(path, capacity);
    ASSERT_TRUE(v) << "Create refused after the crash: " << v.error().Message();
    // Opening the path is not enough proof for a fresh vault, so one shard is stored as well.
    ASSERT_TRUE((*v)->Put(Piece(10, 1)));
  }
  // Clears the path so that the next crash point starts from nothing. The vault above has gone out
  // of scope by now and released its lock.
  std::filesystem::remove(path);
}

// Walks a crash through each changing call of Create in turn, then repeats the idea with a process
// killed at random times.
TEST(Deroz, CreateCrashLeavesAUsablePath) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  const int64_t capacity = Slots(2);
  // Every crash point, then a power cut dropping or keeping what no flush
  // covered.
  for (bool keep : {false, true}) {
    // There is no fixed upper bound: n grows until a run finishes without reaching the crash
    // point, so the test follows Create when its number of calls changes.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at call %d", keep, n));
      auto fs = std::make_shared<FaultFs>();
      // With true the file system stays down after the failing call, as in a crash; with false,
      // used elsewhere, the test injects a plain failure.
      fs->FailAt(n, true);
      auto v = Deroz::Create(path, capacity, fs);
      const bool crashed = fs->Fired();
      // Only a Create that returned a vault with no crash has promised anything, so only then must
      // the path hold a vault after the power cut.
      const bool acknowledged = v && !crashed;
      // Assigning an error destroys the vault held in the result, which closes its file.
      v = base::Fail("closed");  // the vault closes before the power cut
      fs->PowerCut([&](size_t, const testing::Pending&) { return keep; });
      // This must hold for keep = false too, where unflushed data is dropped: success may be
      // reported only after the flushes that make the vault durable.
      if (acknowledged) {
        auto opened = Deroz::Open(path);
        ASSERT_TRUE(opened) << opened.error().Message();
      }
      ExpectUsableAfterCrash(path, capacity);
      // The first n past the last changing call fires nothing. That run checks the undisturbed
      // case and ends the loop.
      if (!crashed) break;
    }
  }
  // Killed at random moments, the leftover of one run taken over by the next.
  std::mt19937_64 rng(7);
  // Counts the runs stopped before Create was acknowledged, to show that the kills really land
  // inside it.
  int killed_midway = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          // This body runs in the process that gets killed. _exit reports the failure through the
          // exit code without running the test process's cleanup there.
          if (!Deroz::Create(path, Slots(3))) ::_exit(1);
          ack(1);
        },
        std::chrono::microseconds(40000), rng);
    ASSERT_EQ(k.exit_code, 0);
    if (k.acked.empty()) ++killed_midway;
    if (!k.acked.empty()) {
      // An acknowledged Create must have put the vault under its final name, not merely under the
      // one used while building.
      ASSERT_TRUE(std::filesystem::exists(path));
    }
    ExpectUsableAfterCrash(path, Slots(3));
  }
  // If every run had finished in time, the loop would have tested no interruption at all.
  EXPECT_GT(killed_midway, 0);
  // Twenty interrupted and completed runs must not leave the intermediate file lying beside the
  // vault.
  EXPECT_FALSE(std::filesystem::exists(BuildingFile(path)));
}

// Checks the allocation limit as arithmetic on made-up volumes, then checks that Create enforces
// it.
TEST(Deroz, VolumeLimit) {
  TempDir dir;
  struct Case {
    uint64_t total, available;
    int64_t current, limit;
  } cases[] = {
      {20000000000, 3700000000, 0, 3700000000},           // free space bounds it
      {20000000000, 19000000000, 0, 10000000000},         // half the volume
      {20000000000, 3000000000, 5000000000, 8000000000},  // held space counts
      {20000000000, 3000000000, 12000000000, 10000000000},
      {100000000000000, 90000000000000, 0, 16000000000000},  // the 16 TB cap
      {20000000000, 0, -5, 0},
  };
  // The limit is the least of current + available, total / 2 and 16 TB. For the fourth row, 12 GB
  // + 3 GB = 15 GB is cut to half of 20 GB, so the limit of 10 GB lies below what the vault
  // already holds. A negative current size gives 0, not a negative limit.
  for (const Case& c : cases) {
    FaultFs fs;
    fs.volume = VolumeSpace{c.total, c.available};
    // Neither directory level exists, which must not be an error, because a vault's directory may
    // be created later.
    auto got = AllocationLimit(dir.Path("missing/deeper"), c.current, fs);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.limit) << c.total << " " << c.available << " " << c.current;
  }
  FaultFs measured;
  measured.volume = VolumeSpace{20000000000, 1234};
  EXPECT_EQ(*AvailableDiskBytes(dir.path(), measured), 1234u);
  // Unlike AllocationLimit, this function does not fall back to a parent directory: a path that
  // does not exist is an error.
  EXPECT_TRUE(AvailableDiskBytes(dir.Path("absent")).error().IsNotExist());
  // A missing directory is measured on its nearest existing parent.
  auto real = AllocationLimit(dir.Path("not/yet/there"), 0);
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_GT(*real, 0);

  auto fs = std::make_shared<FaultFs>();
  fs->volume = VolumeSpace{20000000000, 3700000000};
  auto refused = Deroz::Create(dir.Path("vault.dat"), 5000000000, fs);
  ASSERT_FALSE(refused);
  // The limit of 3700000000 bytes is shown as whole gigabytes, rounded down, so the message never
  // offers more than is allowed.
  EXPECT_EQ(refused.error().Message(), "allocation exceeds the volume limit of 3 GB");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("vault.dat")));
}

// Free slots form a stack, and its starting order differs between a created and an opened vault.
// Shard placement is visible on disk, so both orders are pinned.
TEST(Deroz, FreeSlotOrder) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = MustCreate(path, Slots(4));
  ASSERT_TRUE(v);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 3; ++i) names.push_back(*v->Put(Piece(100, i)));
  // Created: filled from the start.
  EXPECT_EQ(SlotOf(*v, names[0]), 0);
  EXPECT_EQ(SlotOf(*v, names[1]), 1);
  EXPECT_EQ(SlotOf(*v, names[2]), 2);
  // A freed slot is taken next.
  ASSERT_TRUE(v->Delete(names[1]));
  // Slot 3 has never been used, but slot 1 was pushed last and so lies on top.
  auto refill = v->Put(Piece(100, 10));
  ASSERT_TRUE(refill);
  EXPECT_EQ(SlotOf(*v, *refill), 1);
  ASSERT_TRUE(v->Delete(names[0]));
  ASSERT_TRUE(v->Delete(names[2]));
  // The assignment below opens the file before it drops the old vault. Without this Close the old
  // vault would still hold the lock and the open would fail.
  ASSERT_TRUE(v->Close());

  // Opened with free slots 0, 2 and 3: filled from the end downwards.
  v = MustOpen(path);
  ASSERT_TRUE(v);
  auto a = v->Put(Piece(100, 20));
  EXPECT_EQ(SlotOf(*v, *a), 3);
  auto b = v->Put(Piece(100, 21));
  EXPECT_EQ(SlotOf(*v, *b), 2);
  // Slot 3 goes back on top of the remaining slot 0, so the next store takes 3 again.
  ASSERT_TRUE(v->Delete(*a));
  auto c = v->Put(Piece(100, 22));
  EXPECT_EQ(SlotOf(*v, *c), 3);
}

// Checks the size limits at their edges, and that a malformed name is told apart from a
// well-formed name that is not stored.
TEST(Deroz, ShardArgumentChecks) {
  TempDir dir;
  auto v = MustCreate(dir.Path("vault.dat"), Slots(2));
  ASSERT_TRUE(v);
  // A shard of exactly 4 MiB fills a slot's data area and must be accepted; one byte more, or no
  // bytes at all, is refused.
  Bytes biggest = Piece(kMaxShard, 7);
  auto stored = v->Put(biggest);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*v->Get(*stored), biggest);
  for (size_t bad : {size_t{0}, static_cast<size_t>(kMaxShard) + 1}) {
    auto r = v->Put(Bytes(bad, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "shard must contain 1 through 4 MiB bytes");
  }
  std::string upper = *stored;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // A name made only of decimal digits would be unchanged in upper case, and the checks below
  // would then prove nothing.
  ASSERT_NE(upper, *stored);
  EXPECT_EQ(v->Get(upper).error().Message(), "invalid shard hash");
  // Has returns only a bool, so a malformed name simply counts as not stored. Get and Delete
  // report it as an error.
  EXPECT_FALSE(v->Has(upper));
  EXPECT_EQ(v->Delete(upper).error().Message(), "invalid shard hash");
  EXPECT_TRUE(v->Has(*stored));

  // Well formed, with 64 lowercase hex digits, so it passes the name check and reaches the lookup.
  const std::string absent = std::string(64, 'a');
  EXPECT_TRUE(v->Get(absent).error().Is(ErrNotFound));
  EXPECT_EQ(v->Delete(absent).error().Message(), "shard not found");
  EXPECT_FALSE(v->Has(absent));
}

// Damages a payload while its metadata stays valid, so that only hashing the bytes on read can
// notice.
TEST(Deroz, CorruptPayloadIsCaughtOnRead) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = MustCreate(path, Slots(2));
  ASSERT_TRUE(v);
  Bytes a = Piece(5000, 3);
  std::string name = *v->Put(a);
  // Flipping one bit guarantees that the byte differs from the stored one, whatever its value was.
  uint8_t flipped = a[4321] ^ 0x40;
  // Writes to the file behind the vault's back. Offset 4321 lies within the 5000 bytes of the
  // shard, which is in slot 0 as the first one stored.
  testing::WriteFileBytes(path, DataOffset(0) + 4321, ByteView(&flipped, 1));

  auto got = v->Get(name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "vault integrity check failed: shard payload");
  EXPECT_TRUE(got.error().Is(ErrIntegrity));
  // Storing the same bytes again verifies the stored copy first.
  auto again = v->Put(a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrIntegrity));
  // Neither closes the vault nor forgets the shard.
  EXPECT_TRUE(v->Has(name));
  // Damage to one shard is confined to it: the vault still accepts others, unlike after a failed
  // write, which closes it.
  EXPECT_TRUE(v->Put(Piece(10, 4)));
}

// One buffer read into again and again holds exactly the last piece, whatever
// it held before, and keeps its memory for the next.
TEST(Deroz, ReadsIntoAKeptBuffer) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = MustCreate(path, Slots(3));
  ASSERT_TRUE(v);
  // Read first, so that the buffer reaches its largest size at once and later reads have no reason
  // to allocate.
  const Bytes longest = Piece(kMaxShard, 1);
  const Bytes shorter = Piece(3000, 2);
  const Bytes damaged = Piece(5000, 3);
  for (const Bytes* p : {&longest, &shorter, &damaged}) ASSERT_TRUE(v->Put(*p));
  const int64_t damaged_slot = SlotOf(*v, NameOf(damaged));
  uint8_t flipped = damaged[17] ^ 0x40;
  testing::WriteFileBytes(path, DataOffset(damaged_slot) + 17, ByteView(&flipped, 1));

  Bytes buf;
  ASSERT_TRUE(v->GetInto(NameOf(longest), buf));
  EXPECT_EQ(buf, longest);
  // The address is remembered to detect a reallocation, which the contents alone would not reveal.
  const uint8_t* memory = buf.data();
  // Shrinks the buffer, grows it back and shrinks it again. Growing back must refill all bytes,
  // not expose what the shorter read left there.
  for (const Bytes* p : {&shorter, &longest, &shorter}) {
    ASSERT_TRUE(v->GetInto(NameOf(*p), buf));
    EXPECT_EQ(buf, *p);
    EXPECT_EQ(buf.data(), memory) << "the same memory serves every piece";
  }
  auto bad = v->GetInto(NameOf(damaged), buf);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrIntegrity));
  EXPECT_TRUE(v->GetInto(std::string(64, 'a'), buf).error().Is(ErrNotFound));
  // The two failures before this left the buffer's contents unspecified, but it must still be
  // usable for the next read.
  ASSERT_TRUE(v->GetInto(NameOf(shorter), buf));
  EXPECT_EQ(buf, shorter);
}

// After a failed write or flush the vault cannot know what is on disk, so it stops serving
// altogether. What was stored before must be there after a reopen.
TEST(Deroz, FailedWriteOrFlushClosesTheVault) {
  // Mutating calls of storing a new shard: data write, flush, record write, flush.
  struct Case {
    const char* name;
    int call;
    bool short_write;
    const char* message;
  } cases[] = {
      {"data write", 1, false, "injected failure"},
      {"short data write", 1, true, "short write"},
      {"data flush", 2, false, "injected failure"},
      {"record write", 3, false, "injected failure"},
      {"short record write", 3, true, "short write"},
      {"record flush", 4, false, "injected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path("vault.dat");
    auto fs = std::make_shared<FaultFs>();
    auto v = MustCreate(path, Slots(2), fs);
    ASSERT_TRUE(v);
    std::string kept = *v->PutForLease(Piece(300, 1), std::string(64, '1'));
    // Call numbers are relative: creating the vault and storing the first shard have already used
    // some, so the count starts at the next Put.
    fs->FailAt(fs->Calls() + c.call, false);
    fs->ShortWrites(c.short_write);
    Bytes lost = Piece(300, 2);
    auto r = v->Put(lost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);

    // From here on each method gives its closed answer: an error where it can return one,
    // otherwise false, an empty list or 0.
    EXPECT_FALSE(v->Has(kept));
    EXPECT_TRUE(v->Get(kept).error().Is(ErrClosed));
    EXPECT_EQ(v->Put(Piece(10, 9)).error().Message(), "vault is closed");
    EXPECT_TRUE(v->Delete(kept).error().Is(ErrClosed));
    EXPECT_TRUE(v->ReleaseLease(kept, std::string(64, '1')).error().Is(ErrClosed));
    EXPECT_FALSE(v->HasLease(kept, std::string(64, '1')));
    EXPECT_TRUE(v->LeasePieces(std::string(64, '1'), 5).empty());
    EXPECT_TRUE(v->Resize(base::CancelToken(), Slots(3)).error().Is(ErrClosed));
    EXPECT_EQ(v->ReservedBytes(), 0u);
    EXPECT_FALSE(v->SampleReservation(Hash256{}).digest);
    // The count still covers the shard stored earlier, and the failed one was never added to it.
    EXPECT_EQ(v->Stats().Shards, 1);
    // Closing after a failure is not an error, so cleanup code need not know what happened before.
    EXPECT_TRUE(v->Close());
    v.reset();

    auto again = MustOpen(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->Get(kept), Piece(300, 1));
    // A record flush that failed may still have reached the disk.
    if (c.call < 3) {
      EXPECT_FALSE(again->Has(NameOf(lost)));
    }
  }

  // Deleting: the record write fails.
  TempDir dir;
  auto fs = std::make_shared<FaultFs>();
  auto v = MustCreate(dir.Path("vault.dat"), Slots(2), fs);
  ASSERT_TRUE(v);
  std::string name = *v->Put(Piece(300, 1));
  // Deleting touches no payload, so its first changing call is already the record write.
  fs->FailAt(fs->Calls() + 1, false);
  EXPECT_FALSE(v->Delete(name));
  // False because the failure closed the vault, not because the shard is gone: the reopen below
  // finds it.
  EXPECT_FALSE(v->Has(name));
  v.reset();
  auto reopened = MustOpen(dir.Path("vault.dat"));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Has(name));
}

TEST(Deroz, CrashWhileStoringKeepsThePreviousRecord) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto fs = std::make_shared<FaultFs>();
  auto v = MustCreate(path, Slots(2), fs);
  ASSERT_TRUE(v);
  // Give slot 0 a history: stored, deleted (free record of generation 2 current).
  std::string old = *v->Put(Piece(300, 1));
  // Storing wrote generation 1 and deleting wrote generation 2, so both copies of this slot now
  // hold a valid record.
  ASSERT_TRUE(v->Delete(old));
  ASSERT_TRUE(v->Close());

  struct Case {
    const char* name;
    int call;
    bool short_write;
    int64_t recovered;
  } cases[] = {
      {"after the data flush", 3, false, 0},
      {"torn record", 3, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MustOpen(path, fs);
    ASSERT_TRUE(w);
    // The third changing call of a Put is the record write. It either leaves nothing or, with
    // short writes on, leaves part of a record.
    fs->FailAt(fs->Calls() + c.call, true);
    fs->ShortWrites(c.short_write);
    EXPECT_FALSE(w->Put(Piece(300, 5)));
    // Drops the vault before the power cut, and with it the lock that would block the next open.
    w.reset();
    fs->PowerCut([](size_t, const testing::Pending&) { return true; });  // what was written stays
    // Disarms the fault, because the same file system object serves the next case.
    fs->FailAt(0, false);

    auto after = MustOpen(path);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->Has(NameOf(Piece(300, 5))));
    EXPECT_EQ(after->Stats().Shards, 0);
    // A torn record counts as recovered because the slot falls back to its other copy. If nothing
    // was written, there is nothing to recover.
    EXPECT_EQ(after->Stats().RecoveredMetadata, c.recovered);
    // The slot is free again and takes a shard normally.
    auto n = after->Put(Piece(300, 6));
    ASSERT_TRUE(n) << n.error().Message();
    // Empties the vault again: the next case expects to find no shards after its crash.
    ASSERT_TRUE(after->Delete(*n));
  }
}

// Each case damages its own copy of one good vault in a single way and expects the matching
// message. The first vault is closed before any copy is made.
TEST(Deroz, OpenRefusals) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  {
    auto v = MustCreate(path, Slots(3));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->Put(Piece(100, 1)));
    ASSERT_TRUE(v->Put(Piece(100, 2)));
  }
  // Copies keep the original intact, so the cases do not depend on each other or on their order.
  auto copy_of = [&](const std::string& name) {
    std::filesystem::copy_file(path, dir.Path(name));
    return dir.Path(name);
  };
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* message;
  };
  std::vector<Case> cases = {
      {"symlink",
       [&] {
         std::filesystem::create_symlink(path, dir.Path("link"));
         return dir.Path("link");
       },
       "vault must be a regular non-symlink file"},
      {"directory",
       [&] {
         std::filesystem::create_directory(dir.Path("d"));
         return dir.Path("d");
       },
       "vault must be a regular non-symlink file"},
      {"size differs from header",
       [&] {
         std::string p = copy_of("grown");
         // One extra byte is enough: the file size must equal the capacity in the header exactly.
         std::filesystem::resize_file(p, Slots(3) + 1);
         return p;
       },
       "vault integrity check failed"},
      {"too small",
       [&] {
         std::string p = copy_of("small");
         std::filesystem::resize_file(p, kMinCapacity - 1);
         return p;
       },
       "vault integrity check failed"},
      {"torn header",
       [&] {
         std::string p = copy_of("hdr");
         // Offset 200 lies in the header, ahead of the first slot.
         testing::WriteFileBytes(p, 200, base::AsBytes("x"));
         return p;
       },
       "vault integrity check failed"},
      {"both copies damaged",
       [&] {
         std::string p = copy_of("meta");
         testing::WriteFileBytes(p, SlotOffset(1) + 10, base::AsBytes("x"));
         // The second copy starts 128 bytes after the first. Both must be damaged, since with one
         // valid copy the slot would be recovered.
         testing::WriteFileBytes(p, SlotOffset(1) + 128 + 10, base::AsBytes("x"));
         return p;
       },
       "vault integrity check failed: slot metadata"},
      {"same generation twice",
       [&] {
         std::string p = copy_of("gen");
         Bytes c1 = testing::ReadFileBytes(p, SlotOffset(0) + 128, 128);
         Record r = *decodeRecord(c1, 1);
         // Puts the record from copy 1 into copy 0 as well. Both are then valid with equal
         // generations, so neither can be chosen as the newer.
         testing::WriteFileBytes(p, SlotOffset(0), encodeRecord(r));
         return p;
       },
       "vault integrity check failed: duplicate metadata generation"},
      {"same shard twice",
       [&] {
         std::string p = copy_of("dup");
         Bytes meta = testing::ReadFileBytes(p, SlotOffset(0), 256);
         // Slot 1 now claims the same hash as slot 0. The index maps a hash to one slot, so the
         // open must refuse rather than pick one.
         testing::WriteFileBytes(p, SlotOffset(1), meta);
         return p;
       },
       "vault integrity check failed: duplicate shard"},
  };
  for (const Case& c : cases) {
    // Each file is built only now, just before it is opened.
    auto v = Deroz::Open(c.make());
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), c.message) << c.name;
  }
  auto missing = Deroz::Open(dir.Path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());

  // One torn copy beside a valid one is recovered and counted.
  std::string p = copy_of("recover");
  // Slot 1 was stored once, so its record is in copy 1 and copy 0 was blank. The stray byte makes
  // copy 0 invalid, while the shard stays current through copy 1.
  testing::WriteFileBytes(p, SlotOffset(1) + 10, base::AsBytes("x"));
  auto v = MustOpen(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Stats().RecoveredMetadata, 1);
  EXPECT_EQ(v->Stats().Shards, 2);
}

TEST(Deroz, ExhaustedGenerationTakesNoNewRecord) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  const std::string lease(64, '1');
  std::string name;
  {
    auto v = MustCreate(path, Slots(2));
    ASSERT_TRUE(v);
    name = *v->PutForLease(Piece(100, 1), lease);
  }
  // Slot 0 holds the shard at the last generation; slot 1 is free at it.
  Record held = *decodeRecord(testing::ReadFileBytes(path, SlotOffset(0) + 128, 128), 1);
  // No generation can follow this one: adding 1 would wrap to 0, and the new record would lose to
  // the older ones.
  held.generation = UINT64_MAX;
  // Copy 1 keeps the original record of a lower generation, so the record written here is the
  // current one.
  held.copy = 0;
  testing::WriteFileBytes(path, SlotOffset(0), encodeRecord(held));
  Record spent;
  spent.generation = UINT64_MAX;
  testing::WriteFileBytes(path, SlotOffset(1), encodeRecord(spent));

  auto v = MustOpen(path);
  ASSERT_TRUE(v);
  const std::string want = "vault metadata generation exhausted";
  // Slot 1 is the only free slot, so a new shard has to go there and needs a record that cannot be
  // numbered.
  EXPECT_EQ(v->Put(Piece(100, 2)).error().Message(), want);
  EXPECT_EQ(v->Delete(name).error().Message(), want);
  EXPECT_EQ(v->ReleaseLease(name, lease).error().Message(), want);
  EXPECT_EQ(v->PutForLease(Piece(100, 1), std::string(64, '2')).error().Message(), want);
  // This shard is held under a lease, and storing it again without one needs a new record too. A
  // repeat of a shard stored without a lease writes nothing.
  EXPECT_EQ(v->Put(Piece(100, 1)).error().Message(), want);
  // Refusals, not write failures: the vault stays open with its shard.
  EXPECT_TRUE(v->HasLease(name, lease));
  EXPECT_FALSE(v->HasLease(name, std::string(64, '2')));
}

// Four threads store, read and release at once, and the vault must end up empty both in memory and
// on disk.
TEST(Deroz, ConcurrentCallersKeepTheIndexConsistent) {
  TempDir dir;
  auto v = MustCreate(dir.Path("vault.dat"), Slots(4));
  ASSERT_TRUE(v);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Padded to the 64 hex digits a lease needs, and different for each thread.
      const std::string lease = base::Sprintf("%064x", t + 1);
      for (uint32_t i = 0; i < 20; ++i) {
        // i stays below 20, so seeds such as 0 to 19 and 100 to 119 never overlap and no two
        // threads share a shard. Each thread holds at most one shard at a time, so four slots
        // suffice.
        Bytes p = Piece(64 + i, 100 * t + i);
        auto name = v->PutForLease(p, lease);
        if (!name) {
          ++failures;
          continue;
        }
        auto got = v->Get(*name);
        if (!got || *got != p || !v->HasLease(*name, lease)) ++failures;
        (void)v->Stats();
        // Releasing the only lease on a shard also removes the shard, so Has must be false
        // straight away.
        if (!v->ReleaseLease(*name, lease) || v->Has(*name)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  storage::Stats s = v->Stats();
  EXPECT_EQ(s.Shards, 0);
  EXPECT_EQ(s.Used, 0);
  ASSERT_TRUE(v->Close());
  auto again = MustOpen(dir.Path("vault.dat"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Stats().Shards, 0);
}

// Large vaults are scanned by several threads; the result must be the one a
// slot-by-slot pass gives. The file is sparse: opening never checks allocation.
TEST(Deroz, OpeningALargeVault) {
  // At a little over 4 MiB for each slot this is a file of about 32 GiB, far too large to fill in
  // a test.
  const int64_t slots = 8192;
  auto make = [&](const std::string& path, std::vector<std::pair<int64_t, Record>> recs,
                  std::vector<int64_t> damaged) {
    auto f = OsFileSystem()->Create(path);
    ASSERT_TRUE(f);
    // Sets the length without writing data, so the slots read as zeros, which is how a never-used
    // slot looks.
    ASSERT_TRUE((*f)->Truncate(SlotOffset(slots)));
    ASSERT_TRUE((*f)->WriteAt(0, capacityHeader(SlotOffset(slots))));
    for (const auto& [slot, r] : recs) {
      ASSERT_TRUE((*f)->WriteAt(SlotOffset(slot) + kRecordSize * r.copy, encodeRecord(r)));
    }
    for (int64_t slot : damaged) {
      // Offsets 1 and 129 are the second byte of each 128-byte copy, so the slot has no valid
      // record left.
      ASSERT_TRUE((*f)->WriteAt(SlotOffset(slot) + 1, base::AsBytes("x")));
      ASSERT_TRUE((*f)->WriteAt(SlotOffset(slot) + 129, base::AsBytes("x")));
    }
  };
  // Builds the record a first store would leave: generation 1 in copy 1. No payload is written,
  // because opening looks at the metadata only.
  auto shard = [](uint32_t seed) {
    Record r;
    r.generation = 1;
    r.active = true;
    r.length = 10;
    r.hash = crypto::Sha256(Piece(10, seed));
    r.copy = 1;
    return r;
  };
  TempDir dir;
  Record torn = shard(3);
  make(dir.Path("ok"), {{0, shard(1)}, {7000, shard(2)}, {8000, torn}}, {});
  // Breaks the only record of slot 8000. Copy 0 is blank, so the slot counts as recovered and
  // free, which leaves two shards of 10 bytes: Used is 20.
  testing::WriteFileBytes(dir.Path("ok"), SlotOffset(8000) + 128 + 40, base::AsBytes("x"));
  auto v = Deroz::Open(dir.Path("ok"));
  ASSERT_TRUE(v) << v.error().Message();
  storage::Stats st = (*v)->Stats();
  EXPECT_EQ(st.Shards, 2);
  EXPECT_EQ(st.RecoveredMetadata, 1);
  EXPECT_EQ(st.Used, 20);
  EXPECT_EQ(SlotOf(*(*v), encoding::HexEncode(crypto::Sha256(Piece(10, 2)))), 7000);
  // An opened vault fills from the end, so the first store takes slot 8191. This also shows that
  // the free list of the threaded scan is in order.
  EXPECT_EQ(SlotOf(*(*v), *(*v)->Put(Piece(5, 5))), slots - 1);

  struct Case {
    const char* name;
    // Slot 0 holds the original, so a duplicate shows up at dup_at. Whichever fault has the lower
    // slot number must be reported: damage at 5000 comes before a duplicate at 6000, and a
    // duplicate at 3000 before damage at 6000.
    int64_t dup_at, damaged_at;
    const char* message;
  } cases[] = {
      {"damage first", 6000, 5000, "vault integrity check failed: slot metadata"},
      {"duplicate first", 3000, 6000, "vault integrity check failed: duplicate shard"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Path(c.name);
    make(path, {{0, shard(1)}, {c.dup_at, shard(1)}}, {c.damaged_at});
    auto bad = Deroz::Open(path);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Message(), c.message) << c.name;
  }
}

TEST(Deroz, LockAndClose) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = MustCreate(path, kOneSlot);
  ASSERT_TRUE(v);
  // The lock works within one process too, so two handles cannot write to the same file.
  auto second = Deroz::Open(path);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), StartsWith("lock vault: "));
  EXPECT_TRUE(v->Close());
  // A second Close succeeds and does nothing more.
  EXPECT_TRUE(v->Close());
  EXPECT_TRUE(v->Put(Piece(10, 1)).error().Is(ErrClosed));
  // v is still alive here, so it is Close that gives up the lock, not only the destructor.
  auto third = Deroz::Open(path);
  EXPECT_TRUE(third) << third.error().Message();
}

// ---------------------------------------------------------------- streamed shards

// Streams data in parts of the given sizes (the last one takes the rest).
Result<std::string> Stream(Deroz& v, ByteView data, std::vector<size_t> parts,
                           std::string_view claim = {}, std::string_view lease = {}) {
  // A test may claim a name that does not fit the data, to see whether the vault checks it.
  const std::string name = claim.empty() ? NameOf(data) : std::string(claim);
  auto w = EKV_TRY(v.BeginPut(name, static_cast<uint32_t>(data.size()), lease));
  size_t at = 0;
  for (size_t n : parts) {
    // Cuts a part down to what is left, so the list may ask for more than the data holds.
    n = std::min(n, data.size() - at);
    EKV_CHECK(w->Append(data.subspan(at, n)));
    at += n;
  }
  // Sends whatever the list did not cover. For 12288 bytes in parts of 4096 and 4096, this is the
  // third 4096.
  if (at < data.size()) EKV_CHECK(w->Append(data.subspan(at)));
  // The writer is destroyed on return, so after a failed Commit its slot is free again for the
  // caller's next step.
  return w->Commit();
}

TEST(Deroz, StreamedPutStoresWhatArrivesInParts) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  const std::string lease(64, 'a');
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> parts;
  } cases[] = {
      {"one part", 5000, {5000}},
      {"equal parts", 4096 * 3, {4096, 4096}},
      {"uneven parts", 70001, {1, 65536, 7}},
      {"largest shard", size_t(kMaxShard), {size_t(kMaxShard) / 2}},
  };
  std::vector<Bytes> stored;
  {
    auto v = MustCreate(path, Slots(4));
    ASSERT_TRUE(v);
    // The uneven case sends 1 + 65536 + 7 = 65544 bytes and then the remaining 4457 of 70001, so
    // writes start at odd offsets.
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      Bytes data = Piece(cases[i].size, 40 + i);
      // Odd cases carry a lease and even ones none, so both kinds of record are written.
      auto name = Stream(*v, data, cases[i].parts, {}, i % 2 ? lease : "");
      ASSERT_TRUE(name) << name.error().Message();
      EXPECT_EQ(*name, NameOf(data));
      EXPECT_EQ(*v->Get(*name), data);
      EXPECT_EQ(v->HasLease(*name, lease), i % 2 == 1);
      stored.push_back(std::move(data));
    }
    EXPECT_EQ(v->Stats().Shards, 4);
  }
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  // The vault above closed at the end of its scope, so these reads show that the streamed bytes
  // reached the file.
  for (const Bytes& data : stored) EXPECT_EQ(*again->Get(NameOf(data)), data);
}

TEST(Deroz, StreamedPutRefusals) {
  TempDir dir;
  const std::string lease(64, 'b');
  const Bytes data = Piece(9000, 1);
  Bytes wrong = data;
  // The length stays right and only the last byte changes, so nothing but the hash can tell.
  wrong.back() ^= 1;
  const std::string name = NameOf(data);

  auto v = MustCreate(dir.Path("vault.dat"), kOneSlot);
  ASSERT_TRUE(v);
  // One bad argument at a time: a malformed name, a size of 0, a size one above the limit, and a
  // lease in the wrong form.
  for (auto [hash, size, l] : {std::tuple{std::string("zz"), 10u, std::string()},
                               {name, 0u, ""},
                               {name, uint32_t(kMaxShard) + 1, ""},
                               {name, 10u, "lease"}}) {
    EXPECT_FALSE(v->BeginPut(hash, size, l)) << hash << " " << size << " " << l;
  }

  // Each refusal gives the vault's one slot back: the last case stores.
  EXPECT_TRUE(Stream(*v, wrong, {4096}, name).error().Is(ErrHashMismatch));
  {
    auto w = *v->BeginPut(name, 9000);
    ASSERT_TRUE(w->Append(ByteView(data).first(8999)));
    // 8999 + 2 = 9001 bytes would exceed the declared 9000. The part is refused as a whole and not
    // counted, so Commit then finds the shard one byte short.
    EXPECT_EQ(w->Append(ByteView(data).first(2)).error().Message(),
              "shard is longer than declared");
    auto r = w->Commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "shard is shorter than declared");
    // A writer can be committed only once, and a repeat does not succeed.
    EXPECT_FALSE(w->Commit());
  }
  {
    auto dropped = *v->BeginPut(name, 9000);
    // The shard is complete but never committed. Dropping the writer must discard it and return
    // the slot.
    ASSERT_TRUE(dropped->Append(data));
  }
  // Takes the only slot, which shows that the refused and dropped writers before it kept nothing.
  ASSERT_TRUE(Stream(*v, data, {100}, {}, std::string(64, 'd')));
  EXPECT_EQ(v->Stats().Shards, 1);

  // Full: a stored piece still takes a lease, a new one is refused only once
  // it matched its name, and a wrong one says so first.
  const Bytes other = Piece(9000, 2);
  // The writer gets no slot in a full vault, but needs none: the shard is already stored and only
  // the lease is added.
  ASSERT_TRUE(Stream(*v, data, {9000}, {}, lease));
  EXPECT_TRUE(v->HasLease(name, lease));
  // The shard with this name is stored, yet that does not help the caller, because the bytes sent
  // are not that shard.
  EXPECT_TRUE(Stream(*v, wrong, {9000}, name, lease).error().Is(ErrHashMismatch));
  // The bytes match their name here, so the lack of a slot is the error that remains.
  EXPECT_TRUE(Stream(*v, other, {9000}).error().Is(ErrNoFreeSlots));
  Bytes other_wrong = other;
  other_wrong[0] ^= 1;
  EXPECT_TRUE(Stream(*v, other_wrong, {9000}, NameOf(other)).error().Is(ErrHashMismatch));

  // Closed: the same order.
  ASSERT_TRUE(v->Close());
  // Even on a closed vault a wrong shard is reported as such, so a caller can blame the sender and
  // not the vault.
  EXPECT_TRUE(Stream(*v, other_wrong, {9000}, NameOf(other)).error().Is(ErrHashMismatch));
  EXPECT_TRUE(Stream(*v, other, {9000}).error().Is(ErrClosed));
}

TEST(Deroz, StreamedPutsBesideEachOther) {
  TempDir dir;
  auto v = MustCreate(dir.Path("vault.dat"), Slots(3));
  ASSERT_TRUE(v);
  const Bytes a = Piece(5000, 1), b = Piece(6000, 2), kept = Piece(300, 3);
  const std::string kept_name = *v->Put(kept);
  // With one shard stored, the next two writers take the remaining two slots and the third has
  // nowhere to write.
  auto wa = *v->BeginPut(NameOf(a), 5000, std::string(64, 'e'));
  auto wb = *v->BeginPut(NameOf(b), 6000);
  auto wa_again = *v->BeginPut(NameOf(a), 5000, std::string(64, 'c'));  // no slot left for it
  ASSERT_TRUE(wa->Append(ByteView(a).first(100)));
  ASSERT_TRUE(wb->Append(ByteView(b).first(100)));
  // The slots taken are neither free nor stored while their shards arrive.
  EXPECT_TRUE(v->Put(Piece(10, 9)).error().Is(ErrNoFreeSlots));
  EXPECT_EQ(*v->Get(kept_name), kept);
  ASSERT_TRUE(wa->Append(ByteView(a).subspan(100)));
  ASSERT_TRUE(wb->Append(ByteView(b).subspan(100)));
  ASSERT_TRUE(wa_again->Append(a));
  ASSERT_TRUE(wb->Commit());
  ASSERT_TRUE(wa->Commit());
  // The same piece finished meanwhile: this copy counts as stored already.
  EXPECT_TRUE(wa_again->Commit());
  // This writer starts after the shard is stored, unlike wa_again, which started before. Both end
  // by adding their lease to the stored copy.
  auto wa_third = *v->BeginPut(NameOf(a), 5000, std::string(64, 'f'));
  ASSERT_TRUE(wa_third->Append(a));
  EXPECT_TRUE(wa_third->Commit());
  for (char l : {'e', 'c', 'f'}) EXPECT_TRUE(v->HasLease(NameOf(a), std::string(64, l))) << l;
  EXPECT_EQ(*v->Get(NameOf(a)), a);
  EXPECT_EQ(*v->Get(NameOf(b)), b);
  // The stored shard plus a and b: the extra writers of a added leases but no further copies.
  EXPECT_EQ(v->Stats().Shards, 3);

  // Two writers of one piece with a slot each: the second to finish gives
  // its slot back.
  ASSERT_TRUE(v->Delete(NameOf(a)));
  ASSERT_TRUE(v->Delete(NameOf(b)));
  // Two slots are free again, so this time both writers of the same shard get one.
  auto first = *v->BeginPut(NameOf(a), 5000);
  auto second = *v->BeginPut(NameOf(a), 5000);
  ASSERT_TRUE(first->Append(a));
  ASSERT_TRUE(second->Append(a));
  ASSERT_TRUE(first->Commit());
  ASSERT_TRUE(second->Commit());
  EXPECT_EQ(v->Stats().Shards, 2);
  // Succeeds only if the second writer returned its slot, since the first shard and a occupy the
  // other two.
  EXPECT_TRUE(v->Put(b));
}

// A resize does not wait for open writers. It works around a slot that survives, and gives up one
// that is cut off.
TEST(Deroz, ResizeWhileAShardArrives) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  auto v = MustCreate(path, Slots(3));
  ASSERT_TRUE(v);
  // Slots 0 and 1 free again, slot 2 stored.
  const std::string a = *v->Put(Piece(100, 1)), b = *v->Put(Piece(100, 2));
  const Bytes c = Piece(100, 3);
  // The layout matters: the stored shard must be in the last slot, so that shrinking has to move
  // it.
  ASSERT_EQ(SlotOf(*v, *v->Put(c)), 2);
  ASSERT_TRUE(v->Delete(a));
  ASSERT_TRUE(v->Delete(b));
  const Bytes arriving = Piece(7000, 4);
  auto w = *v->BeginPut(NameOf(arriving), 7000);
  ASSERT_TRUE(w->Append(ByteView(arriving).first(10)));

  // The shrink moves the stored shard past the arriving one, which goes on.
  ASSERT_TRUE(v->Resize(base::CancelToken(), Slots(2)));
  EXPECT_EQ(*v->Get(NameOf(c)), c);
  // Two slots remain, one for the moved shard and one still reserved for the writer, so nothing is
  // free.
  EXPECT_TRUE(v->Put(Piece(10, 9)).error().Is(ErrNoFreeSlots));
  ASSERT_TRUE(w->Append(ByteView(arriving).subspan(10)));
  ASSERT_TRUE(w->Commit());
  // If the move had landed in the writer's slot, one shard would have overwritten the other.
  EXPECT_NE(SlotOf(*v, NameOf(arriving)), SlotOf(*v, NameOf(c)));

  // A shrink that cuts away a slot being written ends that write.
  ASSERT_TRUE(v->Resize(base::CancelToken(), Slots(3)));
  // Growing back to three slots adds the only free one, so this writer must get slot 2, which the
  // next shrink removes.
  const Bytes late = Piece(8000, 5);
  auto cut = *v->BeginPut(NameOf(late), 8000);
  ASSERT_TRUE(cut->Append(ByteView(late).first(10)));
  ASSERT_TRUE(v->Resize(base::CancelToken(), Slots(2)));
  // Appending still succeeds, because the bytes are hashed even without a slot. The loss is
  // reported by Commit.
  ASSERT_TRUE(cut->Append(ByteView(late).subspan(10)));
  auto r = cut->Commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vault resized while the shard arrived");
  v.reset();
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  // The moved shard and the first streamed one; the write that was cut off left no record.
  EXPECT_EQ(again->Stats().Shards, 2);
  EXPECT_EQ(*again->Get(NameOf(arriving)), arriving);
}

TEST(Deroz, StreamedPutSurvivesCrashes) {
  TempDir dir;
  const std::string path = dir.Path("vault.dat");
  const Bytes kept = Piece(3000, 1), piece = Piece(9000, 2);
  {
    auto v = MustCreate(path, Slots(2));
    ASSERT_TRUE(v && v->Put(kept));
  }
  // A crash at every changing call (three part writes, data flush, record
  // write, record flush), then a power cut that drops or keeps what no flush
  // covered: the earlier shard is intact, the new one whole or absent, and
  // present once acknowledged.
  for (bool keep : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at call %d", keep, n));
      auto fs = std::make_shared<FaultFs>();
      auto v = MustOpen(path, fs);
      ASSERT_TRUE(v);
      // Counts from the calls already made, so that anything done by the open is not mistaken for
      // a step of the store.
      fs->FailAt(fs->Calls() + n, true);
      // Parts of 4000, 4000 and the remaining 1000 bytes give the three part writes.
      auto r = Stream(*v, piece, {4000, 4000});
      const bool crashed = fs->Fired();
      const bool acknowledged = r && !crashed;
      // Closes the vault before the power cut and frees its lock for the open below.
      v.reset();
      fs->PowerCut([&](size_t, const testing::Pending&) { return keep; });
      auto after = MustOpen(path);
      ASSERT_TRUE(after);
      EXPECT_EQ(*after->Get(NameOf(kept)), kept);
      if (acknowledged) {
        EXPECT_TRUE(after->Has(NameOf(piece)));
      }
      // A crash near the end may leave the shard stored although it was never acknowledged. That
      // is allowed, but then its bytes must be whole.
      if (after->Has(NameOf(piece))) {
        auto got = after->Get(NameOf(piece));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, piece);
        // Gives the second slot back, so the next crash point again starts with one stored and one
        // free.
        ASSERT_TRUE(after->Delete(NameOf(piece)));
      }
      if (!crashed) break;
    }
  }
  // Killed at random moments: every acknowledged shard is there and whole.
  const std::string big = dir.Path("big.dat");
  // The vault is a temporary and closes at the end of this statement, so the process started below
  // can lock the file.
  ASSERT_TRUE(MustCreate(big, Slots(6)));
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    auto piece_of = [trial](uint64_t i) {
      // Trials are 100 seeds apart and use only six each, so no shard appears in two trials.
      return Piece(200000, static_cast<uint32_t>(100 * trial) + static_cast<uint32_t>(i));
    };
    testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          auto v = Deroz::Open(big);
          if (!v) ::_exit(1);
          for (uint64_t i = 0; i < 6; ++i) {
            if (!Stream(**v, piece_of(i), {65536})) ::_exit(2);
            // Sent only after Commit has returned, so each number received stands for a shard that
            // must survive the kill.
            ack(i);
          }
        },
        std::chrono::microseconds(15000), rng);
    ASSERT_EQ(k.exit_code, 0);
    auto after = MustOpen(big);
    ASSERT_TRUE(after);
    // Only acknowledged shards are required. A later one may be there or not, depending on when
    // the kill came.
    for (uint64_t i : k.acked) {
      auto got = after->Get(NameOf(piece_of(i)));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, piece_of(i));
    }
    // Goes through all six, because a shard can be durable without having been acknowledged. The
    // next trial needs all six slots free.
    for (uint64_t i = 0; i < 6; ++i) {
      if (after->Has(NameOf(piece_of(i)))) {
        ASSERT_TRUE(after->Delete(NameOf(piece_of(i))));
      }
    }
    EXPECT_EQ(after->Stats().Shards, 0);
  }
}

}  // namespace
}  // namespace ekv::storage
