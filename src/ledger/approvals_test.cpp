/*
 * Checks evidence approvals on rotating networks and the starter seat that may certify some early
 * blocks alone. The approval tests build valid input, spoil one property at a time and compare the
 * verdict of CheckApprovals, VerifyApproval or SignApproval. The starter tests share a fixture
 * with a three-member ledger and a scratch directory: a voter opened on a subdirectory attests a
 * block, its vote file is compared with the returned certificate, and the block is applied so that
 * the next one can build on the new tip.
 */
#include "ledger/approvals.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ledger/testing.hpp"
#include "ledger/voter.hpp"
#include "localfs/localfs.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Passed wherever a call wants the current time, so no result depends on the machine's clock; it
// lies 100'000'000 after the fixture's GenesisTime.
constexpr int64_t kNow = 1'800'000'000;

TEST(Approvals, CheckApprovalsOnAPairNetwork) {
  const Config cfg = Pair();
  const auto seats = SeatWallets(cfg);
  const Block b = PlainBlock(cfg.ChainID);
  Config banned = cfg;
  banned.BannedSeats[0] = 1;  // seat 0
  struct Case {
    const char* name;
    std::function<void(std::vector<Attestation>&)> make;
    // Held by reference, so both configs must be declared before the table and outlive it.
    const Config& cfg;
    bool ok;
  };
  // Each entry edits a full, valid set of approvals. The commit ballot case keeps two distinct
  // seats, because an approval must carry ballot 0 and 1'025 alone has to be enough for a refusal.
  const Case cases[] = {
      {"both seats", [](auto&) {}, cfg, true},
      {"one seat twice", [&](auto& a) { a[1] = a[0]; }, cfg, false},
      {"a commit ballot", [&](auto& a) { a[1].Ballot = 1'025; }, cfg, false},
      {"more approvals than seats", [&](auto& a) { a.push_back(a[0]); }, cfg, false},
      {"short of quorum", [&](auto& a) { a.pop_back(); }, cfg, false},
      {"a banned member", [](auto&) {}, banned, false},
      {"a forged signature", [&](auto& a) { a[0].Signature[5] ^= 1; }, cfg, false},
      {"a short key", [&](auto& a) { a[0].PublicKey.pop_back(); }, cfg, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Block x = b;
    // Signing b instead of x works because approvals are outside the signing bytes, so both blocks
    // have the same hash.
    for (char w : seats) x.Approvals.push_back(Approve(cfg, b, w));
    k.make(x.Approvals);
    EXPECT_EQ(CheckApprovals(k.cfg, x), k.ok);
  }
  Block other_chain = b;
  // These approvals are good under cfg; only the chain ID of the config used for checking differs.
  for (char w : seats) other_chain.Approvals.push_back(Approve(cfg, b, w));
  Config elsewhere = cfg;
  elsewhere.ChainID += "-other";
  EXPECT_FALSE(CheckApprovals(elsewhere, other_chain));

  const Config keys = Keys();
  Block fixed = PlainBlock(keys.ChainID);
  EXPECT_TRUE(CheckApprovals(keys, fixed));
  // On a fixed committee the empty list just passed, so the mere presence of this entry has to
  // turn the answer.
  fixed.Approvals.push_back(Approve(keys, fixed, 'a'));
  EXPECT_FALSE(CheckApprovals(keys, fixed)) << "fixed committees carry no approvals";
  EXPECT_FALSE(VerifyApproval(keys, fixed, fixed.Approvals[0]));
}

TEST(Approvals, SignApproval) {
  const Config cfg = Pair();
  const char seat = SeatWallets(cfg)[1];
  const Block b = PlainBlock(cfg.ChainID);
  auto a = SignApproval(cfg, b, &W(seat));
  ASSERT_TRUE(a) << a.error().Message();
  // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
  // helper's approval.
  EXPECT_EQ(*a, Approve(cfg, b, seat));
  EXPECT_TRUE(VerifyApproval(cfg, b, *a));
  Block changed = b;
  changed.Slot = 9;
  EXPECT_FALSE(VerifyApproval(cfg, changed, *a)) << "an approval binds the block hash";

  // The variants below are b with one change each, since a seat approves only a proposal that has
  // no certificate, approvals or signature yet.
  Block certified = b;
  certified.Certificate.push_back(Vote(cfg, b, seat, 1'025));
  Block approved = b;
  approved.Approvals.push_back(*a);
  Block signed_block = b;
  // 64 bytes satisfy the length rule of validateShape, so the refusal must come from the block
  // being signed at all.
  signed_block.Signature = base::Bytes(64, 1);
  Block foreign = b;
  // The pair prefix stays, so this is still a rotating network and only the chain name disagrees
  // with cfg.
  foreign.ChainID = std::string(kPairPrefix) + "another";
  const Block keys_block = PlainBlock(Keys().ChainID);
  struct Case {
    const char* name;
    const Config& cfg;
    const Block& b;
    const wallet::Wallet* w;
    const base::Sentinel& want;
  };
  const Config keys = Keys();
  // A null wallet counts as an invalid request, while a real wallet without a seat gets its own
  // error, ErrApprovalSigner.
  const Case cases[] = {
      {"fixed committee", keys, keys_block, &W('a'), ErrInvalidApproval},
      {"already certified", cfg, certified, &W(seat), ErrInvalidApproval},
      {"already approved", cfg, approved, &W(seat), ErrInvalidApproval},
      {"signed", cfg, signed_block, &W(seat), ErrInvalidApproval},
      {"another chain", cfg, foreign, &W(seat), ErrInvalidApproval},
      {"no wallet", cfg, b, nullptr, ErrInvalidApproval},
      {"no seat", cfg, b, &W('c'), ErrApprovalSigner},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = SignApproval(k.cfg, k.b, k.w);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(k.want)) << r.error().Message();
  }
}

// Gives each test a fresh ledger whose starter is the middle of three sorted members, so a mix-up
// with the first or last seat shows.
class Starter : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ChainID = "ekv-lab-public-v2-starter";
    cfg_.GenesisTime = 1'700'000'000;
    cfg_.EconomyVersion = 2;
    cfg_.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
    // Sorting comes before the starter is picked, which pins its index to 1 in the tests.
    std::sort(cfg_.CommitteeAddresses.begin(), cfg_.CommitteeAddresses.end());
    cfg_.TestStarter = cfg_.CommitteeAddresses[1];
    l_ = std::move(*Ledger::New(cfg_));
    // The process ID keeps parallel runs apart; the removal that follows clears what an aborted
    // run with the same ID may have left.
    dir_ = fs::temp_directory_path() / base::Sprintf("ekv-starter-%d", ::getpid());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Maps a committee index to the letter that W, Addr and Pub take.
  char seat(int i) { return SeatWallets(cfg_)[i]; }

  Config cfg_;
  std::unique_ptr<Ledger> l_;
  fs::path dir_;
};

TEST_F(Starter, OnlyTheStarterCertifiesItsBlocksAlone) {
  EXPECT_TRUE(cfg_.validTestStarter());
  EXPECT_EQ(starterIndex(cfg_), 1);
  EXPECT_TRUE(l_->StarterOpen());

  Block welcome = *l_->MakeBlock(0, {}, {});
  welcome.WelcomeAddress = Addr('d');

  // Each voter gets its own directory, so the missing vote file checked below can only concern
  // this seat.
  auto other = OpenVoter(dir_ / "other", l_.get(), &W(seat(2)));
  ASSERT_TRUE(other);
  auto refused = (*other)->AttestStarter(welcome, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotStarter));
  EXPECT_FALSE(fs::exists(dir_ / "other" / kVoteFile)) << "no ballot was allocated";

  auto v = OpenVoter(dir_ / "starter", l_.get(), &W(seat(1)));
  ASSERT_TRUE(v);
  // Neither a welcome nor verified hosts: even the starter may not certify such a block alone.
  auto plain = (*v)->AttestStarter(*l_->MakeBlock(0, {}, {}), kNow);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrFullCommittee)) << plain.error().Message();
  // The remainder by 32 is the index of the seat that owns the ballot. The refusal above therefore
  // came after a ballot had been prepared.
  EXPECT_EQ((*v)->Promised() % 32, 1u) << "the starter prepared its own ballot";

  // Every promise quorum during the start includes the starter.
  const uint64_t ballot = 64 + 2;
  // Ballot 66 leaves remainder 2, so it belongs to a seat other than the starter. The message is
  // built while the promise's signature is still empty, and the signature is filled in afterwards.
  auto promise = [&](char w) {
    Promise p{cfg_.CommitteeIndex(Pub(w)).first, Pub(w), 1, l_->Tip(), ballot, 0, "", {}};
    const auto sig = W(w).Sign(promiseMessage(GenesisID(cfg_), p));
    p.Signature.assign(sig.begin(), sig.end());
    return p;
  };
  // Both calls offer two promises of three seats, so the count cannot explain the different
  // outcomes; only the starter's presence does.
  auto without =
      l_->CheckCommitteePromises(1, l_->Tip(), ballot, {promise(seat(0)), promise(seat(2))});
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().Is(ErrStarterPromise));
  EXPECT_TRUE(
      l_->CheckCommitteePromises(1, l_->Tip(), ballot, {promise(seat(1)), promise(seat(2))}));
}

TEST_F(Starter, SelfCertifiesItsWelcomeAndCapacityUntilTheStartCloses) {
  auto v = OpenVoter(dir_ / "starter", l_.get(), &W(seat(1)));
  ASSERT_TRUE(v);
  Block welcome = *l_->MakeBlock(0, {}, {});
  welcome.WelcomeAddress = Addr('d');
  const std::vector<HostWeight> vault = {{Addr('d'), 10'000'000'000}};
  // The empty Block is a placeholder: the capacity block can be made only after the welcome block
  // is applied, because it must extend the new tip.
  for (Block b : {welcome, Block{}}) {
    if (b.WelcomeAddress.empty()) b = *l_->MakeBlock(1, {}, vault);
    SCOPED_TRACE(b.Height);
    auto got = (*v)->AttestStarter(b, kNow);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Certificate.size(), 1u);
    EXPECT_EQ(got->Certificate[0].Ballot % 32, starterIndex(cfg_));
    // The acceptance was on disk before the block came back.
    auto back = localfs::Read(dir_ / "starter" / kVoteFile, kVoteFileLimit);
    ASSERT_TRUE(back);
    auto rec = decodeVoteRecord(base::AsText(*back));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Accepted, got->Certificate[0].Ballot);
    // The certificate is not part of the hash, so the proposal b still has the hash that was
    // recorded.
    EXPECT_EQ(rec->Hash, b.Hash());
    auto st = l_->ApplyBlock(*got, kNow);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The second activation needs the committee; it closes the start.
  Block second = *l_->MakeBlock(2, {}, {});
  second.WelcomeAddress = Addr(seat(0));
  EXPECT_TRUE((*v)->AttestStarter(second, kNow).error().Is(ErrFullCommittee));
  // Once sealed, the same block applies, which shows that the refusal concerned who certifies it
  // and not its contents.
  Seal(cfg_, second);
  ASSERT_TRUE(l_->ApplyBlock(second, kNow));
  EXPECT_FALSE(l_->StarterOpen()) << "two welcome grants close the start";
  // The starter certified a capacity block like this one alone before the start closed.
  auto alone = (*v)->AttestStarter(*l_->MakeBlock(3, {}, vault), kNow);
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().Is(ErrFullCommittee));
}

}  // namespace
}  // namespace ekv::ledger
