/*
 * Drives a Voter through ballot draws, promises, acceptances and restarts, and checks its answers
 * against what its vote file holds afterwards. Helpers build one-step proposals and seat-signed
 * promises; a voter is then opened on a folder under a per-test directory, often through a FaultFs
 * that counts changes, fails a chosen call or cuts power. The recurring pattern is answer, stop,
 * reopen the same folder and compare, so the first voter must be closed or destroyed before the
 * second can take the folder lock. The last test does this across killed processes and replays the
 * recorded answers as one history.
 */
#include "ledger/voter.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>

#include "ledger/internal.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using localfs::testing::FaultFs;

// A fixed time handed to Accept, so that no result depends on the machine's clock.
constexpr int64_t kNow = 1'800'000'000;

class VoterTest : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name, so tests running in parallel
  // processes do not share folders. Removing it first clears what an earlier run with the same pid
  // may have left, since an old vote file would change what a voter restores.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           base::Sprintf("ekv-voter-%d-%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Ledger> newLedger(const Config& c) { return std::move(*Ledger::New(c)); }

  // The voter keeps references to the ledger and the file system, so callers declare both before
  // the voter and let them outlive it. A failed open is recorded and gives nullptr; callers that
  // go on to use the voter need an ASSERT of their own.
  std::unique_ptr<Voter> open(const Ledger& l, char w, const std::string& name = "committee",
                              localfs::FileSystem& fsys = localfs::Os()) {
    auto v = OpenVoter(dir_ / name, &l, &W(w), fsys);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }

  // Changes the file system saw: each record write adds some.
  static size_t changes(const FaultFs& f) {
    size_t n = 0;
    for (const auto& op : f.Ops()) n += op.Changes() ? 1 : 0;
    return n;
  }

  // Builds a block that directly extends the ledger's tip. The slot makes blocks at the same
  // height differ, so two calls with slots 0 and 1 give rival proposals with different hashes.
  Block proposal(const Ledger& l, uint64_t slot) {
    const Config c = l.Config();
    Block b = PlainBlock(c.ChainID);
    b.Height = l.Height() + 1;
    b.PreviousHash = l.Tip();
    b.Slot = slot;
    if (c.Rotating()) {
      // Approvals are signed over the block as it stands, so height, parent and slot have to be
      // set before this loop.
      for (char w : SeatWallets(c)) b.Approvals.push_back(Approve(c, b, w));
    }
    return b;
  }

  fs::path dir_;
};

// A promise as a seat would sign it.
Promise promiseBy(const Config& c, char w, uint64_t height, const std::string& parent,
                  uint64_t ballot, uint64_t acc_ballot = 0, const std::string& acc_hash = {}) {
  // The signature stays empty while the message is built and is filled in afterwards. No voter is
  // involved, so a test can make a seat claim any accepted ballot and hash, including claims a
  // real voter would not sign.
  Promise p{
      c.CommitteeIndex(Pub(w)).first, Pub(w), height, parent, ballot, acc_ballot, acc_hash, {}};
  const auto sig = W(w).Sign(promiseMessage(GenesisID(c), p));
  p.Signature.assign(sig.begin(), sig.end());
  return p;
}

// Pins the exact bytes that get signed, because a change in this encoding would make promises
// signed before it fail to verify.
TEST(PromiseMessage, MatchesTheIndependentEncoder) {
  const std::string gid = GenesisID(Pair());
  const Promise plain{1, Pub('a'), 1, gid, 1'025, 0, "", {}};
  std::string ab, cd;
  for (int i = 0; i < 32; ++i) {
    ab += "ab";
    cd += "cd";
  }
  const Promise h{1, Pub('a'), 2, ab, 2'049, 1'025, cd, {}};
  EXPECT_EQ(Hex(promiseMessage(gid, plain)), G("promise-plain"));
  EXPECT_EQ(Hex(promiseMessage(gid, h)), G("promise-held"));
  EXPECT_EQ(promiseMessage(gid, plain).size(), 216u);
  // The held message is 64 bytes longer than the plain one, which is the length of the accepted
  // hash (32 times "cd") that the plain promise leaves empty.
  EXPECT_EQ(promiseMessage(gid, h).size(), 280u);
}

TEST_F(VoterTest, PairBallotsPromisesAndPreemption) {
  const Config c = Pair();
  auto l = newLedger(c);
  const char seat1 = SeatWallets(c)[1];
  FaultFs f;
  auto v = open(*l, seat1, "committee", f);
  ASSERT_TRUE(v);
  // A ballot here is a multiple of 1'024 plus the seat number, so seat 1 draws 1'025, then 2'049.
  // The first draw reserves a run on disk, which is why the change count is taken only after it.
  EXPECT_EQ(*v->NextBallot(0), 1'025u);
  const size_t reserved = changes(f);
  EXPECT_EQ(*v->NextBallot(0), 2'049u);  // above what it handed out
  EXPECT_EQ(changes(f), reserved) << "a draw inside the reserved run writes nothing";

  auto p = v->Prepare(1, l->Tip(), 1'025);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(VerifyPromise(c, p->Promise));
  EXPECT_EQ(p->Promise.Member, 1);
  EXPECT_FALSE(p->Accepted);
  const size_t before = changes(f);
  auto again = v->Prepare(1, l->Tip(), 1'025);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Promise, p->Promise);
  EXPECT_EQ(changes(f), before) << "a repeated prepare writes nothing";

  ASSERT_TRUE(v->Prepare(1, l->Tip(), 2'049));
  EXPECT_EQ(v->Promised(), 2'049u);
  auto low = v->Prepare(1, l->Tip(), 1'025);
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().Is(ErrPreparePreempted));

  ASSERT_TRUE(v->Prepare(1, l->Tip(), 5'121));
  // The promise at 5'121 (5 * 1'024 + 1) pushes the next draw to 6'145, although the previous draw
  // was only 2'049: a lower ballot would be refused by this very member. With 9'000 as the lowest,
  // 8'193 is too small and 9'217 is the first ballot of seat 1 that fits.
  EXPECT_EQ(*v->NextBallot(0), 6'145u);
  EXPECT_EQ(*v->NextBallot(9'000), 9'217u);  // the lowest wanted counts too
}

TEST_F(VoterTest, PrepareRefusals) {
  const Config c = Pair();
  auto l = newLedger(c);
  const char seat1 = SeatWallets(c)[1];
  // A promise kept for another parent at the next height.
  {
    // The record must be on disk before the voter opens, because that is when it is read. It holds
    // a promise without an acceptance: Accepted stays 0 and Hash stays empty.
    voteRecord r;
    r.Genesis = GenesisID(c);
    r.Member = 1;
    r.Signer = Addr(seat1);
    r.Height = 1;
    r.Parent = Hash64('e');
    r.Promised = 1'025;
    fs::create_directories(dir_ / "committee");
    ASSERT_TRUE(
        localfs::AtomicWrite(dir_ / "committee" / kVoteFile, base::AsBytes(*json::Encode(r))));
  }
  auto v = open(*l, seat1);
  ASSERT_TRUE(v);
  const std::string tip = l->Tip();
  struct Case {
    uint64_t height;
    std::string parent;
    uint64_t ballot;
    const base::Sentinel& want;
  };
  // The first case is a well-formed prepare with a higher ballot, so only the kept promise can
  // refuse it. The later cases conflict with that promise too, yet report ErrPrepareNotExtending,
  // which shows that height, parent and ballot form are checked before the promise.
  const Case cases[] = {
      {1, tip, 3'073, ErrPreparePreempted},     // the kept promise's parent differs
      {2, tip, 3'073, ErrPrepareNotExtending},  // not the next height
      {0, tip, 3'073, ErrPrepareNotExtending},
      {1, Hash64('f'), 3'073, ErrPrepareNotExtending},  // not the tip
      {1, tip, 1'023, ErrPrepareNotExtending},          // below the stride
      {1, tip, 3'074, ErrPrepareNotExtending},          // seat 2 of two seats
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.height << " " << k.parent << " " << k.ballot);
    auto p = v->Prepare(k.height, k.parent, k.ballot);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(k.want)) << p.error().Message();
    EXPECT_EQ(p.error().Message(), k.want.Text());
  }
  // A refusal must leave the durable promise alone; had any of the 3'073 prepares been recorded,
  // this would no longer be 1'025.
  EXPECT_EQ(v->Promised(), 1'025u);
}

TEST_F(VoterTest, AcceptOnceAtABallotAndObligedProposals) {
  const Config c = Pair();
  auto l = newLedger(c);
  const auto seats = SeatWallets(c);
  FaultFs f;
  auto v = open(*l, seats[1], "committee", f);
  auto other = open(*l, seats[0], "other");
  ASSERT_TRUE(v && other);
  const Block a = proposal(*l, 0);
  const Block b = proposal(*l, 1);
  ASSERT_NE(a.Hash(), b.Hash());

  // Prepares the same ballot at both voters, so it also raises what each has promised. The order
  // is fixed: index 1 is the voter under test, which the checks on higher[1] rely on.
  auto quorum = [&](uint64_t ballot) {
    std::vector<Promise> ps;
    ps.push_back(other->Prepare(1, l->Tip(), ballot)->Promise);
    ps.push_back(v->Prepare(1, l->Tip(), ballot)->Promise);
    return ps;
  };
  const auto ps = quorum(1'025);
  auto att = v->Accept(a, kNow, 1'025, ps);
  ASSERT_TRUE(att) << att.error().Message();
  EXPECT_TRUE(VerifyAttestation(c, a, *att));
  EXPECT_EQ(att->Ballot, 1'025u);

  const size_t before = changes(f);
  auto same = v->Accept(a, kNow, 1'025, ps);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *att);
  EXPECT_EQ(changes(f), before) << "the same acceptance writes nothing";

  // The promises in ps name no accepted hash, so they would allow either block. What refuses b is
  // the member's own record, which already holds a at ballot 1'025.
  auto twice = v->Accept(b, kNow, 1'025, ps);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrVotePreempted));
  EXPECT_EQ(v->Pending(1).first, a);

  // Promises at a higher ballot now name a; only a may be proposed again.
  const auto higher = quorum(2'049);
  EXPECT_EQ(higher[1].AcceptedHash, a.Hash());
  EXPECT_EQ(higher[1].AcceptedBallot, 1'025u);
  EXPECT_EQ(*CheckPromises(c, 1, l->Tip(), 2'049, higher), a.Hash());
  auto other_block = v->Accept(b, kNow, 2'049, higher);
  ASSERT_FALSE(other_block);
  EXPECT_TRUE(other_block.error().Is(ErrPreviousProposal));
  ASSERT_TRUE(v->Accept(a, kNow, 2'049, higher));

  // Without approvals a rotating network's member accepts nothing.
  Block bare = a;
  // Ballot and promises are the ones that just worked for a, so only the missing approvals can
  // cause the refusal.
  bare.Approvals.clear();
  auto no_approvals = v->Accept(bare, kNow, 2'049, higher);
  ASSERT_FALSE(no_approvals);
  EXPECT_TRUE(no_approvals.error().Is(ErrAcceptApprovals));

  // Below its promise a member accepts nothing either.
  quorum(3'073);
  auto stale = v->Accept(a, kNow, 2'049, higher);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrVotePreempted));
  EXPECT_EQ(v->Promised(), 3'073u);
}

TEST_F(VoterTest, PromiseQuorumChecks) {
  const Config c = Pair();
  const auto seats = SeatWallets(c);
  const std::string parent = Hash64('a');
  const std::string ha = Hash64('b'), hb = Hash64('c');
  const uint64_t bal = 2'049;
  auto P = [&](int seat, uint64_t ab = 0, const std::string& ah = {}) {
    return promiseBy(c, seats[seat], 1, parent, bal, ab, ah);
  };
  Promise forged = P(1);
  forged.Signature[0] ^= 1;
  Promise wrong_ballot = promiseBy(c, seats[1], 1, parent, 3'073);
  // This promise is properly signed, so its refusal comes from its content: it claims an
  // acceptance at 3'073 while promising only 2'049.
  Promise above = P(1, 3'073, ha);  // accepted above its own ballot

  struct Case {
    const char* name;
    std::vector<Promise> ps;
    std::string hash;  // when it passes
    const base::Sentinel* want;
  };
  // Both seats are needed for a quorum here. In the third case 1'025 beats 1'024, so the hash of
  // seat 0 binds the proposer. The three-promise case also repeats a seat but gives
  // ErrQuorumUnavailable, so the count is checked before duplicates are looked for.
  const std::vector<Case> cases = {
      {"one accepted, one not", {P(0, 1'025, ha), P(1)}, ha, nullptr},
      {"none accepted", {P(0), P(1)}, "", nullptr},
      {"the higher accepted ballot wins", {P(0, 1'025, ha), P(1, 1'024, hb)}, ha, nullptr},
      {"same ballot, two hashes", {P(0, 1'025, ha), P(1, 1'025, hb)}, "", &ErrConflictingPromises},
      {"short of quorum", {P(0)}, "", &ErrQuorumUnavailable},
      {"more than seats", {P(0), P(1), P(0)}, "", &ErrQuorumUnavailable},
      {"one seat twice", {P(0), P(0)}, "", &ErrInvalidPrepareQuorum},
      {"forged signature", {P(0), forged}, "", &ErrInvalidPrepareQuorum},
      {"another ballot", {P(0), wrong_ballot}, "", &ErrInvalidPrepareQuorum},
      {"accepted above its ballot", {P(0), above}, "", &ErrInvalidPrepareQuorum},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = CheckPromises(c, 1, parent, bal, k.ps);
    if (k.want == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, k.hash);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*k.want)) << r.error().Message();
    }
  }
  // A key outside the committee never counts, whatever seat it claims.
  Promise stranger = promiseBy(c, 'c', 1, parent, bal);
  stranger.Member = 1;
  EXPECT_FALSE(VerifyPromise(c, stranger));
}

TEST_F(VoterTest, OpeningRefusesForeignOrBrokenRecords) {
  const Config c = Pair();
  auto l = newLedger(c);
  const auto seats = SeatWallets(c);
  const char me = seats[1];
  const Block a = proposal(*l, 0);
  // A complete record with an acceptance, from which each broken one differs in a single field.
  // That way a refusal can be traced to one rule.
  voteRecord good;
  good.Genesis = GenesisID(c);
  good.Member = 1;
  good.Signer = Addr(me);
  good.Height = 1;
  good.Parent = l->Tip();
  good.Promised = good.Accepted = 1'025;
  good.Hash = a.Hash();
  good.Proposal = a;

  auto other_genesis = good;
  other_genesis.Genesis = Hash64('9');
  auto other_signer = good;
  other_signer.Signer = Addr(seats[0]);
  auto bad_hash = good;
  bad_hash.Proposal.Slot = 7;  // no longer hashes to Hash
  auto bad_alloc = good;
  // 2'048 is 2 * 1'024 + 0, so it belongs to seat 0, while the record names member 1.
  bad_alloc.Allocated = 2'048;  // seat 0's ballot
  auto above = good;
  above.Accepted = 2'049;  // accepted above what it promised
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"good", *json::Encode(good), true},
      {"another genesis", *json::Encode(other_genesis), false},
      {"another signer", *json::Encode(other_signer), false},
      {"proposal not hashing to hash", *json::Encode(bad_hash), false},
      {"another seat's allocation", *json::Encode(bad_alloc), false},
      {"accepted above promised", *json::Encode(above), false},
      {"not JSON", "{\"genesis\":", false},
      {"empty", "", false},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path folder = dir_ / base::Sprintf("v%d", i++);
    fs::create_directories(folder);
    ASSERT_TRUE(localfs::AtomicWrite(folder / kVoteFile, base::AsBytes(k.text)));
    auto v = OpenVoter(folder, l.get(), &W(me));
    ASSERT_EQ(bool(v), k.ok) << (v ? "" : v.error().Message());
    if (!k.ok) {
      // An unreadable record is never treated as a fresh start: a voter that began with empty
      // state could contradict votes it had already signed. Even an empty file counts as a broken
      // record, unlike a file that does not exist.
      EXPECT_TRUE(v.error().Is(ErrPriorVote)) << v.error().Message();
    } else {
      EXPECT_EQ((*v)->Pending(1).first, a);
    }
  }

  EXPECT_TRUE(OpenVoter(dir_, nullptr, &W(me)).error().Is(ErrVoterInputs));
  EXPECT_TRUE(OpenVoter("", l.get(), &W(me)).error().Is(ErrVoterInputs));
  auto keys = newLedger(Keys());
  EXPECT_TRUE(OpenVoter(dir_ / "k", keys.get(), &W('d')).error().Is(ErrNotGenesisMember));
}

TEST_F(VoterTest, OneVoterPerFolderAndClose) {
  const Config c = Pair();
  auto l = newLedger(c);
  const char me = SeatWallets(c)[1];
  auto first = open(*l, me);
  ASSERT_TRUE(first);
  EXPECT_FALSE(OpenVoter(dir_ / "committee", l.get(), &W(me))) << "the folder is locked";
  EXPECT_EQ(fs::status(dir_ / "committee").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(first->Close());
  // Closing twice succeeds, so an explicit Close may be followed by another one.
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(first->NextBallot(0).error().Is(ErrVoterClosed));
  EXPECT_TRUE(first->Prepare(1, l->Tip(), 1'025).error().Is(ErrVoterClosed));
  // The empty promise list would be no quorum, but the closed check comes first.
  EXPECT_TRUE(first->Accept(proposal(*l, 0), kNow, 1'025, {}).error().Is(ErrVoterClosed));
  // The first voter object is still alive here, so it is Close itself, not destruction, that gives
  // up the lock.
  EXPECT_TRUE(open(*l, me)) << "free again once closed";
}

TEST_F(VoterTest, FailedWritesGiveNoVote) {
  const Config c = Pair();
  auto l = newLedger(c);
  const auto seats = SeatWallets(c);
  auto other = open(*l, seats[0], "other");
  FaultFs f;
  auto v = open(*l, seats[1], "committee", f);
  ASSERT_TRUE(v && other);
  ASSERT_TRUE(v->Prepare(1, l->Tip(), 1'025));

  // Arms the fault for the very next file system call. Afterwards Promised must still be 1'025:
  // the state in memory may move only once the record is written, or the voter would act on a
  // promise that a restart forgets.
  f.FailAt(f.Calls() + 1, false);
  auto p = v->Prepare(1, l->Tip(), 2'049);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(localfs::testing::ErrInjected)) << p.error().Message();
  EXPECT_EQ(v->Promised(), 1'025u);

  f.FailAt(f.Calls() + 1, false);
  // This is the voter's first draw, so it has to reserve a run on disk and meets the fault. A draw
  // inside a reserved run would write nothing and succeed.
  EXPECT_FALSE(v->NextBallot(0));

  const Block a = proposal(*l, 0);
  std::vector<Promise> ps = {other->Prepare(1, l->Tip(), 3'073)->Promise,
                             v->Prepare(1, l->Tip(), 3'073)->Promise};
  f.FailAt(f.Calls() + 1, false);
  auto att = v->Accept(a, kNow, 3'073, ps);
  ASSERT_FALSE(att);
  EXPECT_FALSE(v->Pending(1).second);
  ASSERT_TRUE(v->Close());
  // Reopening reads the disk rather than memory: the promise at 3'073 was written and survives,
  // while the failed acceptance left no block behind.
  auto back = open(*l, seats[1]);
  EXPECT_EQ(back->Promised(), 3'073u);
  EXPECT_FALSE(back->Pending(1).second);
}

// A membership change starts a new voting epoch: votes of the old one are
// dropped only when the new epoch starts at or above the height they bind.
TEST_F(VoterTest, EpochRule) {
  const Config c = Pair();
  const char me = SeatWallets(c)[1];
  struct Case {
    uint64_t new_epoch;
    bool kept;
  };
  for (const Case k : {Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE(k.new_epoch);
    // A new ledger for each case, because the case changes the ledger's rotation height in place.
    auto l = newLedger(c);
    const std::string name = base::Sprintf("e%llu", static_cast<unsigned long long>(k.new_epoch));
    auto v = open(*l, me, name);
    ASSERT_TRUE(v->Prepare(1, l->Tip(), 5'121));
    // The record binds height 1; its voter now sits in another epoch.
    voteRecord moved;
    {
      auto text = localfs::Read(dir_ / name / kVoteFile, kVoteFileLimit);
      moved = *decodeVoteRecord(base::AsText(*text));
    }
    // Height 2 lies between the two cases: an epoch starting at 3 is above it, so the old votes
    // can be dropped, while one starting at 1 is below it, so they might still bind and opening
    // must fail.
    moved.Height = 2;
    moved.Parent = Hash64('3');
    // Close releases the folder lock, without which the reopening below would fail for the wrong
    // reason.
    ASSERT_TRUE(v->Close());
    ASSERT_TRUE(localfs::AtomicWrite(dir_ / name / kVoteFile, base::AsBytes(*json::Encode(moved))));
    LedgerTestAccess::state(*l).rotationHeight = k.new_epoch;
    auto back = OpenVoter(dir_ / name, l.get(), &W(me));
    ASSERT_EQ(bool(back), k.kept) << (back ? "" : back.error().Message());
    if (k.kept) {
      EXPECT_EQ((*back)->Promised(), 0u) << "the old epoch's votes are gone";
      // Had the old promise at 5'121 been carried over, this draw would give 6'145 instead.
      EXPECT_EQ(*(*back)->NextBallot(0), 1'025u);
    } else {
      EXPECT_TRUE(back.error().Is(ErrPriorVote));
    }
  }
}

// Every moment of every write of a promise and an acceptance, with the
// machine losing power there: what was answered stays on disk.
TEST_F(VoterTest, PowerCutAtEveryWrite) {
  const Config c = Pair();
  auto l = newLedger(c);
  const auto seats = SeatWallets(c);
  const Block a = proposal(*l, 0);
  const Block b = proposal(*l, 1);
  bool fired = true;
  // Each round moves the fault one step further in a new folder, and the loop ends after the first
  // round in which it did not fire.
  for (int n = 1; fired; ++n) {
    SCOPED_TRACE(n);
    const std::string name = base::Sprintf("c%d", n);
    FaultFs f;
    uint64_t answered_promise = 0;
    std::string answered_hash;
    {
      auto v = open(*l, seats[1], name, f);
      ASSERT_TRUE(v);
      f.FailAt(n, true);
      auto run = [&]() -> bool {
        for (uint64_t ballot : {1'025u, 2'049u}) {
          auto p = v->Prepare(1, l->Tip(), ballot);
          if (!p) return false;
          // Noted only after Prepare has returned. A record may reach the disk without its answer
          // being given, so the reopened voter may hold a higher promise than this, but not a
          // lower one.
          answered_promise = ballot;
          const std::vector<Promise> ps = {promiseBy(c, seats[0], 1, l->Tip(), ballot), p->Promise};
          const Block& blk = ballot == 1'025 ? a : b;
          if (ballot == 2'049 && p->Accepted) {
            // The earlier acceptance binds this ballot.
            if (!v->Accept(*p->Accepted, kNow, ballot, ps)) return false;
            answered_hash = p->Accepted->Hash();
          } else {
            if (!v->Accept(blk, kNow, ballot, ps)) return false;
            answered_hash = blk.Hash();
          }
        }
        return true;
      };
      run();
      fired = f.Fired();
    }
    f.PowerCut();
    auto back = open(*l, seats[1], name);
    ASSERT_TRUE(back);
    EXPECT_GE(back->Promised(), answered_promise);
    if (!answered_hash.empty()) {
      auto [kept, ok] = back->Pending(1);
      ASSERT_TRUE(ok);
      // Ballot 2'049 proposes a again when the promise reports it as accepted, so the expected
      // hash is the same whichever of the two acceptances was the last to reach the disk.
      EXPECT_EQ(kept.Hash(), answered_hash);
    }
  }
}

// A ballot handed out may already ride in prepare requests: a power cut at
// any step of drawing ballots never lets the voter hand one out again.
TEST_F(VoterTest, PowerCutNeverHandsOutABallotTwice) {
  const Config c = Pair();
  auto l = newLedger(c);
  const auto seats = SeatWallets(c);
  bool fired = true;
  for (int n = 1; fired; ++n) {
    SCOPED_TRACE(n);
    const std::string name = base::Sprintf("n%d", n);
    FaultFs f;
    uint64_t handed = 0;
    {
      auto v = open(*l, seats[0], name, f);
      ASSERT_TRUE(v);
      f.FailAt(n, true);
      // The third draw leaves the reserved run and reserves another.
      for (uint64_t lowest : std::initializer_list<uint64_t>{0, 0, 1'000'000, 0}) {
        auto b = v->NextBallot(std::max(handed, lowest));
        if (!b) break;
        handed = *b;
      }
      fired = f.Fired();
    }
    f.PowerCut();
    auto back = open(*l, seats[0], name);
    ASSERT_TRUE(back);
    // Asking with 0 gives the voter no hint, so only the reservation on disk can keep this draw
    // above the ballots handed out before the cut.
    auto next = back->NextBallot(0);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, handed);
  }
}

// A voter process killed at random moments, also right after a record
// reached its file and before the answer was signed, hundreds of times on
// one folder: no two answers it gave conflict.
TEST_F(VoterTest, SigkillNeverBreaksAPromiseOrDoubleSigns) {
  const Config c = Keys();
  const auto seats = SeatWallets(c);
  const char me = seats[1];
  auto l = newLedger(c);
  const std::string tip = l->Tip();
  std::vector<Block> blocks;
  for (uint64_t slot = 0; slot < 3; ++slot) blocks.push_back(proposal(*l, slot));
  const fs::path folder = dir_ / "committee";
  std::mt19937_64 rng(20'261'218);

  // The 64-bit base type matters: these values are shifted left by 62 bits below, which would
  // overflow an int.
  enum : uint64_t { kPromise = 1, kAttest = 2 };
  // Released answers, in order: kind, ballot, accepted ballot, block (1-based; 0 none).
  struct Answer {
    uint64_t kind, ballot, acc_ballot, block;
  };
  std::vector<Answer> history;
  int killed = 0;
  // Under load a child may die before it answers much: kill on until enough
  // answers were seen, within a bound.
  for (int trial = 0; (trial < 300 || history.size() < 200) && trial < 3'000; ++trial) {
    const uint64_t seed = rng();
    auto k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          std::mt19937_64 r(seed);
          FaultFs f;
          // Dies once in a while right after a record is in place.
          f.hook = [&](const localfs::testing::Op& op) {
            if (op.kind == localfs::testing::Op::kSyncDir && r() % 6 == 0) ::raise(SIGKILL);
            return 0;
          };
          auto v = OpenVoter(folder, l.get(), &W(me), f);
          if (!v) ::_exit(2);
          const uint64_t base = (*v)->Promised() / 32;
          for (int op = 0; op < 40; ++op) {
            // Ballots of seat 1 have the form 32 * k + 1, with k from two below the promise found
            // at opening to three above it. With base 3 that is 33 to 193, a mix of stale,
            // repeated and new ballots that also lets the promise climb from child to child.
            const uint64_t ballot = 32 * (std::max<uint64_t>(base, 3) - 2 + r() % 6) + 1;
            if (r() % 2 == 0) {
              auto p = (*v)->Prepare(1, tip, ballot);
              if (!p) continue;
              uint64_t idx = 0;
              for (size_t i = 0; i < blocks.size(); ++i) {
                if (blocks[i].Hash() == p->Promise.AcceptedHash) idx = i + 1;
              }
              // An answer travels as two words. The first holds the kind in its top two bits and
              // the ballot below; the second holds the accepted ballot above the low eight bits
              // and the block number in them. An accepted ballot of 65 with block 2 is sent as 65
              // * 256 + 2 = 16'642.
              ack(kPromise << 62 | p->Promise.Ballot);
              ack(p->Promise.AcceptedBallot << 8 | idx);
            } else {
              const uint64_t idx = r() % blocks.size();
              std::vector<Promise> ps;
              // These two promises claim that nothing was accepted, so they never oblige a
              // particular block. Keeping to one block per ballot is left entirely to the voter's
              // own record.
              for (char w : {seats[0], seats[2]}) ps.push_back(promiseBy(c, w, 1, tip, ballot));
              auto a = (*v)->Accept(blocks[idx], kNow, ballot, ps);
              if (!a) continue;
              if (!VerifyAttestation(c, blocks[idx], *a)) ::_exit(4);
              ack(kAttest << 62 | a->Ballot);
              ack(idx + 1);
            }
          }
        },
        std::chrono::microseconds(20'000), rng);
    ASSERT_TRUE(!k.finished || k.exit_code == 0) << "trial " << trial << " exit " << k.exit_code;
    killed += k.finished ? 0 : 1;
    // A child killed between the two words leaves an odd one at the end, which this bound drops.
    // Such an answer is lost to the history, so the checks below have to tolerate acceptances they
    // never saw.
    for (size_t i = 0; i + 1 < k.acked.size(); i += 2) {
      const uint64_t kind = k.acked[i] >> 62, ballot = k.acked[i] & ((1ULL << 62) - 1);
      if (kind == kPromise) {
        history.push_back({kind, ballot, k.acked[i + 1] >> 8, k.acked[i + 1] & 0xff});
      } else {
        history.push_back({kind, ballot, 0, k.acked[i + 1]});
      }
    }
    // After every restart the record holds at least every ballot answered.
    auto v = OpenVoter(folder, l.get(), &W(me));
    ASSERT_TRUE(v) << "trial " << trial << ": " << v.error().Message();
    uint64_t highest = 0;
    for (const Answer& a : history) highest = std::max(highest, a.ballot);
    ASSERT_GE((*v)->Promised(), highest) << "trial " << trial;
  }
  // Guards the test itself: if nearly every child finished in peace, the checks below would prove
  // little about crashes.
  EXPECT_GT(killed, 30);

  uint64_t promised = 0;
  Answer last_accept{0, 0, 0, 0};
  std::map<uint64_t, uint64_t> accepted_at;  // ballot -> block
  ASSERT_GT(history.size(), 100u);
  for (size_t i = 0; i < history.size(); ++i) {
    const Answer& a = history[i];
    SCOPED_TRACE(::testing::Message() << "answer " << i << " ballot " << a.ballot);
    // Equal ballots are fine, since a repeated prepare or an acceptance at the promised ballot is
    // a legal answer; only going backwards breaks a promise.
    ASSERT_GE(a.ballot, promised) << "answered below an earlier promise";
    promised = a.ballot;
    if (a.kind == kAttest) {
      // emplace keeps the first block seen at a ballot, so a later attestation at the same ballot
      // is compared with that one.
      auto [it, fresh] = accepted_at.emplace(a.ballot, a.block);
      ASSERT_EQ(it->second, a.block) << "two blocks signed at one ballot";
      last_accept = a;
    } else if (last_accept.kind != 0) {
      // A promise never forgets an acceptance that was answered.
      ASSERT_GE(a.acc_ballot, last_accept.ballot);
      // A higher accepted ballot means that an acceptance was recorded but its answer was lost to
      // a kill, and that one may carry another block. Only at the same ballot must the blocks
      // agree.
      if (a.acc_ballot == last_accept.ballot) {
        ASSERT_EQ(a.block, last_accept.block);
      }
    }
  }
}

}  // namespace
}  // namespace ekv::ledger
