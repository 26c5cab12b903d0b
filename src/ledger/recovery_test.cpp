/*
 * Exercises recovery after an outage, using a real ledger and voters that keep their journal in a
 * temporary directory. The fixture applies one block, widens the membership to four seats through
 * test access, and leaves a roster of two survivors, one short of the quorum of 3. Some tests
 * hand-signed proofs straight to the ledger's block builder. Others let voters observe the outage,
 * sign the common decision and hand their proofs over for a block. The remaining ones check what
 * stops a voter: an acceptance at the same height, an altered journal, or a committee of only two
 * seats.
 */
#include "ledger/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ledger/internal.hpp"
#include "ledger/testing.hpp"
#include "ledger/voter.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A pair committee grown to four seats (quorum 3) after one block, whose
// seats a and b stayed reachable.
class Survivors : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ChainID = std::string(kPairPrefix) + "survivors";
    cfg_.GenesisTime = 1'699'999'200;
    cfg_.EconomyVersion = 3;
    cfg_.CommitteeAddresses = {Addr('a'), Addr('b')};
    std::sort(cfg_.CommitteeAddresses.begin(), cfg_.CommitteeAddresses.end());
    auto l = Ledger::New(cfg_);
    ASSERT_TRUE(l) << l.error().Message();
    l_ = std::move(*l);
    Block first = *l_->MakeBlock(0, {}, {});
    Seal(cfg_, first);
    ASSERT_TRUE(l_->ApplyBlock(first, 1'800'000'000));
    // The seats are written straight into the state, so Config() must be read after this point.
    // active_ then describes four seats, while cfg_ still describes the two founders.
    State& s = LedgerTestAccess::state(*l_);
    s.active = {Addr('a'), Addr('b'), Addr('c'), Addr('d')};
    std::sort(s.active.begin(), s.active.end());
    s.rotationHeight = 1;
    active_ = l_->Config();
    ASSERT_EQ(active_.Quorum(), 3);
    // The first block was made for slot 0, so this is the second at which that slot ends. It is
    // the earliest start of an outage that the tests expect to be accepted.
    floor_ = cfg_.GenesisTime + static_cast<int64_t>(cfg_.SlotSeconds());
    dir_ = fs::temp_directory_path() / base::Sprintf("ekv-survivors-%d", ::getpid());
    fs::remove_all(dir_);
    record_.Custody = Hash64('9');
    record_.Members = {Addr('a'), Addr('b')};
    std::sort(record_.Members.begin(), record_.Members.end());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Voter> voter(char w) {
    auto v = OpenVoter(dir_ / std::string(1, w), l_.get(), &W(w));
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }

  // A proof signed by hand, for the ledger's own checks.
  RecoveryProof proof(char w, int64_t since, int64_t until, const Recovery& r) {
    RecoveryProof p;
    p.PublicKey = Pub(w);
    p.Since = since;
    // The order matters: key and Since are filled in before Start is signed, and Until before End,
    // because both message builders read the proof as it stands. Height 2 is the one that follows
    // the fixture's single block.
    auto s = W(w).Sign(recoveryBegin(p, GenesisID(cfg_), l_->Tip(), 2));
    p.Start.assign(s.begin(), s.end());
    p.Until = until;
    auto e = W(w).Sign(recoveryFinish(p, r.decision()));
    p.End.assign(e.begin(), e.end());
    return p;
  }

  Config cfg_;
  Config active_;
  std::unique_ptr<Ledger> l_;
  int64_t floor_ = 0;
  fs::path dir_;
  Recovery record_;
};

TEST_F(Survivors, RosterRules) {
  EXPECT_TRUE(validRoster(record_, active_));
  Recovery three = record_;
  three.Members.push_back(Addr('c'));
  std::sort(three.Members.begin(), three.Members.end());
  Recovery backwards = record_;
  std::reverse(backwards.Members.begin(), backwards.Members.end());
  Recovery stranger = record_;
  stranger.Members[1] = "ekv1zzzz";
  Recovery custody = record_;
  custody.Custody = "nothex";
  // Each variant breaks one rule: three survivors already reach the quorum of 3, the order must be
  // ascending, a member must hold a seat, and the custody digest must be hex.
  for (const Recovery* r : {&three, &backwards, &stranger, &custody}) {
    EXPECT_FALSE(validRoster(*r, active_));
  }
  EXPECT_FALSE(validRoster(record_, Pair())) << "two seats never recover";
  EXPECT_FALSE(validRoster(record_, Keys()));
}

TEST_F(Survivors, ADayOfOutageToTheSecond) {
  struct Case {
    const char* name;
    int64_t since, until, now;
    bool ok;
  };
  // Where a refusal is expected, the other times are chosen so that they cannot cause it. A start
  // at floor_ - 1 still spans 86,401 seconds, and the 86,399-second case is judged at floor_ +
  // 90,000, well after its end.
  const Case cases[] = {
      {"86,400 seconds", floor_, floor_ + 86'400, floor_ + 86'400, true},
      {"86,399 seconds", floor_, floor_ + 86'399, floor_ + 90'000, false},
      {"seen before the last slot ended", floor_ - 1, floor_ + 86'400, floor_ + 90'000, false},
      {"signed in the applier's future", floor_, floor_ + 86'400, floor_ + 86'399, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Recovery r = record_;
    for (const auto& m : r.Members) {
      const char w = m == Addr('a') ? 'a' : 'b';
      // The second survivor signs when r already holds the first proof, so the accepted case needs
      // decision() to give the same bytes with and without proofs.
      r.Proofs.push_back(proof(w, k.since, k.until, r));
    }
    auto st = l_->MakeRecoveryBlock(l_->Tip(), r, k.now);
    ASSERT_EQ(bool(st), k.ok) << (st ? "" : st.error().Message());
    if (!k.ok) {
      EXPECT_TRUE(st.error().Is(ErrRecoveryCertificate));
    }
  }
  Recovery swapped = record_;
  // Members are sorted by address, so the wallet with the higher address goes first here. Both
  // proofs are otherwise the ones a valid record would carry.
  swapped.Proofs = {proof(Addr('a') < Addr('b') ? 'b' : 'a', floor_, floor_ + 86'400, record_),
                    proof(Addr('a') < Addr('b') ? 'a' : 'b', floor_, floor_ + 86'400, record_)};
  EXPECT_FALSE(l_->MakeRecoveryBlock(l_->Tip(), swapped, floor_ + 86'400))
      << "proofs in another order than the members";
}

TEST_F(Survivors, VotersObserveSignAndHandOver) {
  auto va = voter('a');
  auto vb = voter('b');
  ASSERT_TRUE(va && vb);
  const std::string tip = l_->Tip();
  EXPECT_FALSE(*va->ObserveOutage(tip, true, floor_ - 1));
  EXPECT_FALSE(fs::exists(dir_ / "a" / kVoteFile)) << "nothing before the slot ends";
  // The day counts from a voter's own first observation and not from the end of the slot. With t0
  // at floor_ + 5, the call at t0 + 86,399 is still refused although floor_ + 86,400 has passed.
  const int64_t t0 = floor_ + 5;
  for (auto* v : {va.get(), vb.get()}) EXPECT_FALSE(*v->ObserveOutage(tip, true, t0));
  EXPECT_FALSE(*va->ObserveOutage(tip, true, t0 + 86'399));
  EXPECT_TRUE(*va->ObserveOutage(tip, true, t0 + 86'400));
  EXPECT_FALSE(va->SignRecovery(tip, record_, t0 + 86'399));

  const int64_t t1 = t0 + 86'400;
  auto pa = va->SignRecovery(tip, record_, t1);
  ASSERT_TRUE(pa) << pa.error().Message();
  // Asking again seven seconds later must not produce a proof with a later Until, so a repeated
  // request cannot leave two different statements for one decision.
  EXPECT_EQ(*va->SignRecovery(tip, record_, t1 + 7), *pa) << "the same decision, the same proof";
  Recovery other = record_;
  other.Custody = Hash64('8');
  EXPECT_TRUE(va->SignRecovery(tip, other, t1).error().Is(ErrDecisionNotEligible));
  auto blocked = va->Prepare(2, tip, 1'025);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrRecoverySigned)) << "a survivor that decided votes no more";

  // The journal survives a restart and still binds.
  ASSERT_TRUE(va->Close());
  va = voter('a');
  ASSERT_TRUE(va);
  EXPECT_EQ(*va->SignRecovery(tip, record_, t1 + 9), *pa);

  auto pb = vb->SignRecovery(tip, record_, t1);
  ASSERT_TRUE(pb);
  Recovery r = record_;
  // The proofs follow the address order of Members, as the ledger requires.
  r.Proofs = Addr('a') < Addr('b') ? std::vector{*pa, *pb} : std::vector{*pb, *pa};
  EXPECT_TRUE(va->SignRecovery(tip, r, t1).error().Is(ErrDecisionNotEligible))
      << "a record with proofs is not signed";
  auto b = l_->MakeRecoveryBlock(tip, r, t1);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(l_->ApplyBlock(*b, t1));
  // The two survivors are now the whole committee; c and d lost their seats without a rotation
  // block.
  EXPECT_EQ(l_->Config().addresses(), record_.Members);
  EXPECT_EQ(l_->Snapshot()->recoveryTime, t1);
  EXPECT_EQ(l_->Snapshot()->rotationHeight, 2u);
}

TEST_F(Survivors, AnAcceptanceAtTheOutageHeightForbidsRecovery) {
  auto va = voter('a');
  const std::string tip = l_->Tip();
  const int64_t t0 = floor_;
  ASSERT_FALSE(*va->ObserveOutage(tip, true, t0));
  Block next = *l_->MakeBlock(1, {}, {});
  for (char w : SeatWallets(active_)) next.Approvals.push_back(Approve(active_, next, w));
  std::vector<Promise> ps;
  // The ballot is 1,024 plus a's seat, so a at seat 2 would use 1,026. Every promise below must
  // name this same ballot.
  const uint64_t ballot = 1'024 + active_.CommitteeIndex(Pub('a')).first;
  for (char w : SeatWallets(active_)) {
    // The signature is still empty when the message is built and is filled in afterwards.
    Promise p{active_.CommitteeIndex(Pub(w)).first, Pub(w), 2, tip, ballot, 0, "", {}};
    const auto sig = W(w).Sign(promiseMessage(GenesisID(cfg_), p));
    p.Signature.assign(sig.begin(), sig.end());
    ps.push_back(p);
  }
  auto a = va->Accept(next, t0 + 86'400, ballot, ps);
  ASSERT_TRUE(a) << a.error().Message();
  // A full day has passed since the first observation, so without the acceptance this call would
  // return true, as it does in the test above.
  EXPECT_FALSE(*va->ObserveOutage(tip, true, t0 + 86'400));
  EXPECT_FALSE(va->SignRecovery(tip, record_, t0 + 86'400));
}

TEST_F(Survivors, AlteredJournalRefusesToOpen) {
  {
    // The inner scope destroys the voter before its journal is read and rewritten.
    auto va = voter('a');
    ASSERT_FALSE(*va->ObserveOutage(l_->Tip(), true, floor_));
  }
  const fs::path file = dir_ / "a" / kVoteFile;
  auto text = localfs::Read(file, kVoteFileLimit);
  ASSERT_TRUE(text);
  auto rec = decodeVoteRecord(base::AsText(*text));
  ASSERT_TRUE(rec && rec->Outage);
  // One flipped bit spoils the start statement, while re-encoding keeps the file well-formed. The
  // refusal therefore comes from checking the content and not from parsing.
  rec->Outage->Observation.Start[0] ^= 1;
  ASSERT_TRUE(localfs::AtomicWrite(file, base::AsBytes(*json::Encode(*rec))));
  auto v = OpenVoter(dir_ / "a", l_.get(), &W('a'));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrPriorVote));
}

TEST(SurvivorsPair, TwoSeatsNeverObserve) {
  const Config cfg = Pair();
  auto l = std::move(*Ledger::New(cfg));
  Block first = *l->MakeBlock(0, {}, {});
  Seal(cfg, first);
  ASSERT_TRUE(l->ApplyBlock(first, 1'800'000'000));
  const fs::path dir = fs::temp_directory_path() / base::Sprintf("ekv-pair-%d", ::getpid());
  fs::remove_all(dir);
  auto v = OpenVoter(dir, l.get(), &W(SeatWallets(cfg)[0]));
  ASSERT_TRUE(v);
  // The time lies 100 million seconds after the block was applied, so it is the size of the
  // committee and not too short an outage that makes this false.
  EXPECT_FALSE(*(*v)->ObserveOutage(l->Tip(), true, 1'900'000'000));
  EXPECT_FALSE(fs::exists(dir / kVoteFile));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ekv::ledger
