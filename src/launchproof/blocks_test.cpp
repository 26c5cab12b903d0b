// Launch and gap blocks in a real ledger whose page checks are this package's.
#include <gtest/gtest.h>

#include <atomic>

#include "launchproof/internal.hpp"
#include "launchproof/launchproof.hpp"
#include "launchproof/testing.hpp"
#include "launchstamp/launchstamp.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "policy/policy.hpp"

namespace ekv::launchproof {
namespace {

namespace lt = ledger::testing;
using ledger::Block;
using ledger::Config;
using ledger::Ledger;
using policy::Hourly;

// Counted in slots: the tests multiply it by an hour and pass the result to At as a slot number.
constexpr uint64_t kHour = 360;

// A pair launch chain that starts at the forge's start time; seat 1 operates.
Config Chain(int64_t start) {
  Config c = lt::Pair();
  c.ChainID = std::string(ledger::kPairPrefix) + "s1-0123456789abcdef01234567";
  c.GenesisTime = start;
  return c;
}

// The moment one full slot length after the slot begins: slot 0 gives the genesis time plus one
// SlotSeconds.
int64_t At(const Config& c, uint64_t slot) {
  return c.GenesisTime + static_cast<int64_t>((slot + 1) * c.SlotSeconds());
}

// Points of the wallet at address (one of the ledger tests' own) in journal.
testing::Forge forge(const std::string& address, std::string journal, std::string recipient) {
  // Looks for the test wallet whose address matches, since signing needs its mnemonic. If none
  // matches, the forge keeps its default signer.
  testing::Forge f;
  for (char w : {'a', 'b', 'c', 'd'}) {
    if (lt::Addr(w) == address) f.signer = *wallet::Wallet::FromMnemonic(lt::W(w).Mnemonic(), "");
  }
  f.journal = std::move(journal);
  f.recipient = std::move(recipient);
  return f;
}

// Connects a ledger to internal::Validate through a callback, as a page check that uses the
// forge's authorities. Beacon checks pass through a counter, so tests can tell whether a page was
// verified again or an earlier verdict was reused.
class LedgerWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = launch_.Authorities();
    auth_.verify_beacon = [this](uint64_t round, base::ByteView sig) {
      ++checks_;
      return launch_.beacon.Verify(round, sig);
    };
    l_ = std::move(
        *Ledger::New(cfg_, [this](const ledger::Page& p, std::string_view journal, int64_t start,
                                  std::string_view op, uint64_t from, uint64_t to) {
          return internal::Validate(auth_, p, journal, start, op, from, to);
        }));
  }

  // Builds, seals and applies a launch block, and returns the first refusal. A bad page can
  // already fail while the block is being made, before anything is applied.
  base::Status Launch(const ledger::Page& page, int64_t now) {
    auto b = l_->MakeLaunchBlock(page, now);
    if (!b) return base::Fail(b.error());
    lt::Seal(cfg_, *b);
    return l_->ApplyBlock(*b, now);
  }

  void Ordinary(uint64_t slot) {
    Block b = *l_->MakeBlock(slot, {}, {});
    lt::Seal(cfg_, b);
    ASSERT_TRUE(l_->ApplyBlock(b, At(cfg_, slot)));
  }

  // Declared first because the forges below take their operator, journal and address from it, and
  // members are initialised in this order. l_ comes last, so the ledger goes before the
  // authorities its callback uses.
  const Config cfg_ = Chain(testing::Forge().start);
  testing::Forge launch_ =
      forge(cfg_.LaunchOperator(), ledger::LaunchJournalID(cfg_), lt::Addr('d'));
  // A seated member's own points for quiet hours, kept in the chain's journal.
  testing::Forge gap_ = forge(cfg_.addresses()[0], ledger::GenesisID(cfg_), lt::Addr('c'));
  internal::Authorities auth_;
  std::atomic<int> checks_{0};
  std::unique_ptr<Ledger> l_;
};

TEST_F(LedgerWiring, LaunchPagesPassThePointChecksOnce) {
  // An empty page comes first and puts the launch hours on the chain. It carries no points, so the
  // count below belongs to the real page alone.
  ASSERT_TRUE(Launch({}, At(cfg_, 5 * kHour + 3)));
  const int64_t now = At(cfg_, 6 * kHour);
  const ledger::Page page = launch_.MakePage(1, 3);
  auto b = l_->MakeLaunchBlock(page, now);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(checks_.load(), 4) << "three hours, four boundaries";
  lt::Seal(cfg_, *b);
  ASSERT_TRUE(l_->ApplyBlock(*b, now));
  EXPECT_EQ(checks_.load(), 4) << "the certified block reuses its trial run's verdict";
  EXPECT_EQ(l_->Balance(lt::Addr('d')), Hourly(1) + Hourly(2) + Hourly(3));
  EXPECT_EQ(l_->LaunchProgress(), std::make_tuple(true, 5, 4));
}

TEST_F(LedgerWiring, OneBadPointRefusesThePage) {
  ASSERT_TRUE(Launch({}, At(cfg_, 5 * kHour + 3)));
  const int64_t now = At(cfg_, 6 * kHour);
  // Same signer and recipient as the valid forge, so the journal is the only thing that can cause
  // the refusal.
  const testing::Forge other = forge(cfg_.LaunchOperator(), gap_.journal, launch_.recipient);
  struct Case {
    const char* name;
    ledger::Page page;
    const base::Sentinel* want;
  };
  std::vector<Case> cases;
  {
    ledger::Page p = launch_.MakePage(1, 3);
    // One bit in the second of three records. The records around it stay valid, which shows that a
    // page is refused as a whole.
    p.Records[1].Proof[kPointSignature] ^= 1;
    cases.push_back({"an operator signature changed", p, &ErrInvalidEvidence});
  }
  {
    ledger::Page p = launch_.MakePage(1, 3);
    p.Records[2].Proof = launch_.Point(4, launch_.bundles[1], kWindowSeconds);
    cases.push_back({"a stamp five minutes late", p, &ErrOutsideWindow});
  }
  cases.push_back({"points of another journal", other.MakePage(1, 3), &ErrInvalidEvidence});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto st = Launch(k.page, now);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*k.want)) << st.error().Message();
    // The height still counts just the opening block, and the page's valid hours were not paid
    // either.
    EXPECT_EQ(l_->Height(), 1u);
    EXPECT_EQ(l_->Balance(lt::Addr('d')), 0u);
  }
  // The unaltered page for the same hours is still accepted, so the refusals left nothing behind
  // that blocks it.
  ASSERT_TRUE(Launch(launch_.MakePage(1, 3), now));
}

TEST_F(LedgerWiring, GapPagesProveQuietHoursInTheChainsJournal) {
  ASSERT_TRUE(Launch({}, At(cfg_, 2 * kHour + 5)));
  // Skips from hour 2 to hour 9 without a block between, which creates the quiet hours that the
  // gap pages then prove.
  Ordinary(9 * kHour + 1);
  ASSERT_EQ(l_->GapProgress(), std::make_pair(uint64_t{3}, uint64_t{9}));
  const int64_t now = At(cfg_, 9 * kHour + 20);
  // Points of the operator's launch journal do not prove quiet hours.
  const testing::Forge wrong = forge(cfg_.addresses()[0], launch_.journal, gap_.recipient);
  const auto st = Launch(wrong.MakePage(4, 2), now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidEvidence)) << st.error().Message();

  // Two hours starting at 4, so hours 4 and 5 are paid and the next one due is 6.
  ASSERT_TRUE(Launch(gap_.MakePage(4, 2), now));
  EXPECT_EQ(l_->Balance(lt::Addr('c')), Hourly(4) + Hourly(5));
  EXPECT_EQ(l_->Snapshot()->GapNext, 6u);
}

// Uses a ledger of its own, because the fixture's is tied to the forge's authorities.
TEST_F(LedgerWiring, AnAuthorityWithoutIssuerRefusesEveryStamp) {
  const Authorities unpinned = ProductionAuthorities(launchstamp::kAuthority);
  auto validate = [&unpinned](const Page& p, std::string_view journal, int64_t start,
                              std::string_view op, uint64_t from, uint64_t to) {
    return Validate(unpinned, p, journal, start, op, from, to);
  };
  auto l = std::move(*Ledger::New(cfg_, validate));
  // An empty page has no stamp to verify, so it passes even here. The page with one hour below is
  // the first to need the issuer, and it is refused while the block is being made.
  Block boundary = *l->MakeLaunchBlock({}, At(cfg_, 5 * kHour));
  lt::Seal(cfg_, boundary);
  ASSERT_TRUE(l->ApplyBlock(boundary, At(cfg_, 5 * kHour)));
  auto page = l->MakeLaunchBlock(launch_.MakePage(1, 1), At(cfg_, 6 * kHour));
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(launchstamp::ErrNoIssuer)) << page.error().Message();
}

}  // namespace
}  // namespace ekv::launchproof
