/*
 * Stores small shards under leases in a three-slot vault and checks each step twice: by what the
 * vault answers and by what lies on disk. On disk that means the slot's current record and, once a
 * shard has more than one lease, the side file with the set the record names. The vault runs on a
 * FaultFs, whose call count shows that an operation changed nothing and which can fail a chosen
 * call. Tests that edit files by hand rely on the link between record and side file: slot, copy
 * number and the hash of the content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "storage/testing_fs.hpp"
#include "storage/vault.hpp"

namespace ekv::storage {
namespace {

using ::testing::ElementsAre;
using testing::FaultFs;
using ::testing::IsEmpty;
using testing::Piece;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// The fixed width of 64 digits makes text order equal numeric order, so ascending numbers give the
// ascending ids a lease set needs.
std::string Lease(uint32_t n) { return base::Sprintf("%064x", n); }

// The current record of a slot as the file holds it.
Record OnDisk(const std::string& path, int64_t slot) {
  // Reads both metadata copies of the slot and lets chooseRecord pick. If neither will do, the
  // failure is recorded and an empty Record keeps the test running.
  Bytes meta = testing::ReadFileBytes(path, SlotOffset(slot), kMetaSize);
  auto c = chooseRecord(meta);
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? c->current : Record{};
}

// An unreadable side file comes back as its error in angle brackets, so a failed comparison shows
// the cause.
std::string SideFile(const std::string& path, int64_t slot, int copy) {
  auto b = localfs::Read(LeaseSetFile(path, slot, copy), kLeaseSetLimit);
  return b ? base::ToString(*b) : "<" + b.error().Message() + ">";
}

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_shared<FaultFs>();
    // The offset of slot 3 is where slot 2 ends, so this capacity holds exactly slots 0, 1 and 2.
    auto v = Deroz::Create(path_, SlotOffset(3), fs_);
    ASSERT_TRUE(v) << v.error().Message();
    v_ = std::move(*v);
  }
  // The same seed gives the same bytes and so the same name. Storing a seed again under another
  // lease therefore adds to the shard's leases instead of taking a second slot.
  std::string Store(uint32_t seed, std::string_view lease) {
    auto r = lease.empty() ? v_->Put(Piece(200, seed)) : v_->PutForLease(Piece(200, seed), lease);
    if (!r) ADD_FAILURE() << r.error().Message();
    return r ? *r : "";
  }

  // path_ is built from dir_, so dir_ must be declared first. Destruction runs the other way, and
  // the vault goes before its directory.
  TempDir dir_;
  const std::string path_ = dir_.Path("vault.dat");
  std::shared_ptr<FaultFs> fs_;
  std::unique_ptr<Deroz> v_;
};

TEST_F(LeaseTest, OneLeaseThenASetThenReleasedOneByOne) {
  const std::string a = Lease(0xa), b = Lease(0xb);
  std::string name = Store(1, b);
  Record r = OnDisk(path_, 0);
  EXPECT_EQ(r.leases.kind, kLeaseOne);
  EXPECT_EQ(encoding::HexEncode(r.leases.key), b);

  // The smaller lease arrives second; the set is still ascending.
  ASSERT_EQ(Store(1, a), name);
  r = OnDisk(path_, 0);
  EXPECT_EQ(r.leases.kind, kLeaseSet);
  EXPECT_EQ(SideFile(path_, 0, r.copy), a + "\n" + b);
  // For a single lease the key is the lease itself; for a set it is the SHA-256 of the side file's
  // content.
  EXPECT_EQ(r.leases.key, crypto::Sha256(base::AsBytes(a + "\n" + b)));
  EXPECT_TRUE(v_->HasLease(name, a));
  EXPECT_TRUE(v_->HasLease(name, b));
  EXPECT_FALSE(v_->HasLease(name, Lease(0xc)));
  EXPECT_THAT(v_->LeasePieces(a, 10), ElementsAre(name));

  // Two leases less one brings the record back to the single form, with b itself as the key.
  ASSERT_TRUE(v_->ReleaseLease(name, a));
  r = OnDisk(path_, 0);
  EXPECT_EQ(r.leases.kind, kLeaseOne);
  EXPECT_EQ(encoding::HexEncode(r.leases.key), b);
  EXPECT_FALSE(v_->HasLease(name, a));
  EXPECT_TRUE(v_->HasLease(name, b));

  // Releasing the last lease deletes the shard.
  ASSERT_TRUE(v_->ReleaseLease(name, b));
  EXPECT_FALSE(v_->Has(name));
  EXPECT_FALSE(OnDisk(path_, 0).active);
  // The freed slot is the next one used.
  EXPECT_EQ(SlotOf(*v_, Store(2, a)), 0);
}

TEST_F(LeaseTest, ReleasingFromALargerSetKeepsTheOthers) {
  std::string name = Store(1, Lease(1));
  for (uint32_t l : {2u, 3u, 4u}) ASSERT_EQ(Store(1, Lease(l)), name);
  ASSERT_TRUE(v_->ReleaseLease(name, Lease(3)));
  Record r = OnDisk(path_, 0);
  EXPECT_EQ(SideFile(path_, 0, r.copy), Lease(1) + "\n" + Lease(2) + "\n" + Lease(4));
  for (uint32_t l : {1u, 2u, 4u}) EXPECT_TRUE(v_->HasLease(name, Lease(l))) << l;
  EXPECT_FALSE(v_->HasLease(name, Lease(3)));
  // The set survives a reopen.
  ASSERT_TRUE(v_->Close());
  auto again = Deroz::Open(path_);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->HasLease(name, Lease(4)));
  EXPECT_FALSE((*again)->HasLease(name, Lease(3)));
}

TEST_F(LeaseTest, UnattributedShards) {
  // Stored without a lease first: stays unattributed whatever comes later.
  std::string plain = Store(1, "");
  // The store succeeds but records no lease. If it did, releasing that lease would free a shard
  // that was also stored without one.
  ASSERT_EQ(Store(1, Lease(1)), plain);
  EXPECT_FALSE(v_->HasLease(plain, Lease(1)));
  EXPECT_THAT(v_->LeasePieces(Lease(1), 10), IsEmpty());
  auto r = v_->ReleaseLease(plain, Lease(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnattributed));
  EXPECT_EQ(r.error().Message(), "stored replica has no verifiable lease attribution");
  EXPECT_TRUE(v_->Has(plain));

  // Stored again without a lease: forgets its leases, single or set.
  for (int leases : {1, 2}) {
    std::string name = Store(10 + leases, Lease(1));
    if (leases == 2) Store(10 + leases, Lease(2));
    ASSERT_EQ(Store(10 + leases, ""), name);
    EXPECT_EQ(OnDisk(path_, SlotOf(*v_, name)).leases.kind, kLeaseNone) << leases;
    EXPECT_FALSE(v_->HasLease(name, Lease(1))) << leases;
    ASSERT_TRUE(v_->Delete(name));
  }
}

TEST_F(LeaseTest, ReleasesThatChangeNothing) {
  std::string name = Store(1, Lease(1));
  // The three calls below succeed without a counted file system call, so repeating a release or a
  // store costs no write.
  const int calls = fs_->Calls();
  EXPECT_TRUE(v_->ReleaseLease(std::string(64, 'e'), Lease(1)));  // not stored
  EXPECT_TRUE(v_->ReleaseLease(name, Lease(2)));                  // not its lease
  EXPECT_TRUE(v_->PutForLease(Piece(200, 1), Lease(1)));          // already its lease
  EXPECT_EQ(fs_->Calls(), calls);
  EXPECT_TRUE(v_->HasLease(name, Lease(1)));

  // A lease or hash must be 64 lowercase hex digits: three characters, 63 digits and uppercase are
  // all refused. HasLease has no error to return and answers false.
  EXPECT_EQ(v_->ReleaseLease(name, "ABC").error().Message(), "invalid storage hash or lease");
  EXPECT_EQ(v_->ReleaseLease(Lease(1).substr(1), Lease(1)).error().Message(),
            "invalid storage hash or lease");
  EXPECT_EQ(v_->PutForLease(Piece(5, 5), std::string(64, 'A')).error().Message(),
            "invalid storage lease");
  EXPECT_FALSE(v_->HasLease(name, std::string(64, 'G')));
}

TEST_F(LeaseTest, DamagedSideFile) {
  std::string name = Store(1, Lease(1));
  Store(1, Lease(2));
  Record r = OnDisk(path_, 0);
  const std::string side = LeaseSetFile(path_, 0, r.copy);
  std::string content = SideFile(path_, 0, r.copy);
  // The byte stays a hex digit and the length stays the same, but the content no longer matches
  // the hash in the record.
  content[5] = content[5] == '0' ? '1' : '0';
  ASSERT_TRUE(localfs::AtomicWrite(side, base::AsBytes(content)));

  const char* want = "vault integrity check failed: invalid vault lease set";
  auto rel = v_->ReleaseLease(name, Lease(1));
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), want);
  auto add = v_->PutForLease(Piece(200, 1), Lease(3));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Message(), want);
  // Changes report the damage, while the queries treat the shard as not held by the lease.
  EXPECT_FALSE(v_->HasLease(name, Lease(1)));
  EXPECT_THAT(v_->LeasePieces(Lease(1), 10), IsEmpty());
  // A missing side file reads the same.
  std::filesystem::remove(side);
  EXPECT_EQ(v_->ReleaseLease(name, Lease(1)).error().Message(), want);
  EXPECT_TRUE(v_->Has(name));
}

TEST_F(LeaseTest, LeasePiecesBounds) {
  std::string x = Store(1, Lease(7));
  std::string y = Store(2, Lease(8));
  Store(2, Lease(7));  // y now holds a set with 7
  Store(3, Lease(9));
  EXPECT_THAT(v_->LeasePieces(Lease(7), 10), UnorderedElementsAre(x, y));
  EXPECT_EQ(v_->LeasePieces(Lease(7), 1).size(), 1u);
  EXPECT_THAT(v_->LeasePieces(Lease(7), 0), IsEmpty());
  EXPECT_THAT(v_->LeasePieces("7", 10), IsEmpty());
  ASSERT_TRUE(v_->Close());
  EXPECT_THAT(v_->LeasePieces(Lease(7), 10), IsEmpty());
  EXPECT_FALSE(v_->HasLease(x, Lease(7)));
}

TEST_F(LeaseTest, SetLimitOf8192) {
  std::string name = Store(1, Lease(0));
  ASSERT_TRUE(v_->Close());
  v_.reset();
  // Give the shard 8,192 leases directly on disk: one record naming a full set.
  std::vector<std::string> ids;
  // Even numbers only, so Lease(1) is missing from the full set. The size is 8192 * 64 digits plus
  // 8191 newlines, 532479 bytes.
  for (uint32_t i = 0; i < kMaxLeases; ++i) ids.push_back(Lease(2 * i));
  std::string content = encodeLeaseSet(ids);
  ASSERT_EQ(content.size(), 532479u);
  Record r = OnDisk(path_, 0);
  Record full = r;
  // The higher generation makes this record the current one. It goes into the other copy, and its
  // side file must carry the same copy number.
  full.generation++;
  full.copy = 1 - r.copy;
  full.leases = {kLeaseSet, crypto::Sha256(base::AsBytes(content))};
  ASSERT_TRUE(localfs::AtomicWrite(LeaseSetFile(path_, 0, full.copy), base::AsBytes(content)));
  testing::WriteFileBytes(path_, SlotOffset(0) + kRecordSize * full.copy, encodeRecord(full));
  auto v = Deroz::Open(path_, fs_);
  ASSERT_TRUE(v) << v.error().Message();
  v_ = std::move(*v);
  ASSERT_TRUE(v_->HasLease(name, Lease(2 * 8191)));

  auto more = v_->PutForLease(Piece(200, 1), Lease(1));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Message(), "replica lease reference limit reached");
  EXPECT_FALSE(v_->HasLease(name, Lease(1)));
  // A refused lease leaves the old record current, down to its generation.
  EXPECT_EQ(OnDisk(path_, 0), full);

  ASSERT_TRUE(v_->ReleaseLease(name, Lease(0)));
  Record after = OnDisk(path_, 0);
  ids.erase(ids.begin());
  EXPECT_EQ(SideFile(path_, 0, after.copy), encodeLeaseSet(ids));
  EXPECT_FALSE(v_->HasLease(name, Lease(0)));
  EXPECT_TRUE(v_->HasLease(name, Lease(2)));
}

TEST_F(LeaseTest, SideFileIsWrittenBeforeTheRecordThatNamesIt) {
  std::string name = Store(1, Lease(1));
  Store(1, Lease(2));
  // The next change goes to the other copy, so this record and its side file must come through
  // both failures below.
  const Record before = OnDisk(path_, 0);

  // The new side file cannot be written: nothing changes and the vault stays open.
  fs_->FailAt(fs_->Calls() + 1, false);
  auto r = v_->PutForLease(Piece(200, 1), Lease(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(testing::ErrInjected));
  EXPECT_TRUE(v_->Has(name));
  EXPECT_EQ(OnDisk(path_, 0), before);
  EXPECT_FALSE(v_->HasLease(name, Lease(3)));

  // A crash right after the side file: the old record still reads its own set.
  fs_->FailAt(fs_->Calls() + testing::StateWriteCalls() + 1, true);
  EXPECT_FALSE(v_->PutForLease(Piece(200, 1), Lease(3)));
  // StateWriteCalls() covers the side file, so the call after it belongs to the record, and from
  // there on every call fails.
  EXPECT_FALSE(v_->Has(name)) << "a failed record write must close the vault";
  v_.reset();
  fs_->PowerCut();
  fs_->FailAt(0, false);
  // The new set reached the disk under the other copy's name, so the old record's own file was not
  // overwritten.
  EXPECT_EQ(SideFile(path_, 0, 1 - before.copy), Lease(1) + "\n" + Lease(2) + "\n" + Lease(3));
  auto v = Deroz::Open(path_);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)->HasLease(name, Lease(1)));
  EXPECT_TRUE((*v)->HasLease(name, Lease(2)));
  EXPECT_FALSE((*v)->HasLease(name, Lease(3)));
}

}  // namespace
}  // namespace ekv::storage
