/*
 * Proves by the error returned that created and loaded ledgers carry the launch page check. The
 * same page is offered to three ledgers: two from the service's helpers, which fail in the
 * authority check, and one built directly without a validator, which fails because the rule is
 * missing.
 */
#include "app/service/ledgers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "launchproof/testing.hpp"
#include "launchstamp/launchstamp.hpp"
#include "ledger/testing.hpp"

namespace ekv::app {
namespace {

namespace lt = ledger::testing;

// Counted in slots, not seconds, since it is passed to at() as part of a slot number.
constexpr uint64_t kHour = 360;

// A pair launch chain starting at the forge's start; seat 1 operates.
ledger::Config chain() {
  ledger::Config c = lt::Pair();
  c.ChainID = std::string(ledger::kPairPrefix) + "s1-0123456789abcdef01234567";
  c.GenesisTime = launchproof::testing::Forge().start;
  return c;
}

// The end of the slot, hence the plus one: slot 0 maps to one slot length after genesis.
int64_t at(const ledger::Config& c, uint64_t slot) {
  return c.GenesisTime + static_cast<int64_t>((slot + 1) * c.SlotSeconds());
}

// The launch boundary, then a page of one hour: which check refuses it.
base::Status offerPage(ledger::Ledger& l, const ledger::Config& c) {
  // An empty page closes the launch at slot 1800 (5 * 360). The next block sits at slot 2160,
  // which leaves one hour for the page to cover.
  ledger::Block boundary = *l.MakeLaunchBlock({}, at(c, 5 * kHour));
  lt::Seal(c, boundary);
  EXPECT_TRUE(l.ApplyBlock(boundary, at(c, 5 * kHour)));
  launchproof::testing::Forge f;
  // The page has to be signed by the launch operator, so the signer is whichever of the two
  // wallets has that address.
  for (char w : {'a', 'b'}) {
    if (lt::Addr(w) == c.LaunchOperator())
      f.signer = *wallet::Wallet::FromMnemonic(lt::W(w).Mnemonic(), "");
  }
  f.journal = ledger::LaunchJournalID(c);
  f.recipient = lt::Addr('d');
  auto block = l.MakeLaunchBlock(f.MakePage(1, 1), at(c, 6 * kHour));
  if (!block) return base::Fail(block.error());
  return base::Ok();
}

TEST(Ledgers, EveryOpenedLedgerChecksLaunchPages) {
  const ledger::Config c = chain();
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
                                    ("ledgers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "ledger.json").string();
  // Saved first so that openLedger has a file to load.
  ASSERT_TRUE((*createLedger(c))->Save(path, localfs::Os()));

  // The stand-in stamps reach the authority check, which without the build's issuer
  // fingerprint accepts nothing.
  auto created = createLedger(c);
  ASSERT_TRUE(created);
  auto loaded = openLedger(path, c, localfs::Os());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  for (ledger::Ledger* l : {created->get(), loaded->get()}) {
    const base::Status st = offerPage(*l, c);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(launchstamp::ErrNoIssuer)) << st.error().Message();
  }

  // The control case: a different error here shows that ErrNoIssuer above came from the installed
  // validator and not from the ledger itself.
  auto bare = ledger::Ledger::New(c);
  ASSERT_TRUE(bare);
  const base::Status st = offerPage(**bare, c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ledger::ErrRuleMissing)) << st.error().Message();
  EXPECT_EQ(st.error().Message(),
            "ledger rule not available in this build: launch page validation");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ekv::app
