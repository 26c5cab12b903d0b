/*
 * Drives the test network's start through a cluster of two services with real ledgers and a
 * committee clock the tests move by hand. StartNet fixes the configuration and says which wallet
 * holds the starter's seat, advance runs one call to its end on the cluster's loop, and refusal
 * turns the status into text to compare. A cluster's clock begins at 1'800'000'000, far past the
 * genesis time used here, so a test sets now() before its first advance.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chainnet/service/internal.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/testing.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using testing::Cluster;

// Ten whole units of 1'000'000'000, inside the permitted 5 to 16'000, so the default vault is
// never what refuses a call.
constexpr int64_t kVault = 10'000'000'000;

// An economy-2 test network of seats a, b and c whose starter is the first
// seat; `starter` is the wallet that holds it.
struct StartNet {
  ledger::Config cfg;
  char starter = 0, other = 0;
  StartNet() {
    cfg.ChainID = "ekv-lab-public-v2-start";
    cfg.GenesisTime = 1'700'000'000;
    cfg.EconomyVersion = 2;
    cfg.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
    std::sort(cfg.CommitteeAddresses.begin(), cfg.CommitteeAddresses.end());
    // Taken after the sort, so that it names the same seat as seats[0] below. Which wallet letter
    // sorts first depends on the addresses, hence the lookup instead of a fixed 'a'.
    cfg.TestStarter = cfg.CommitteeAddresses[0];
    const auto seats = ledger::testing::SeatWallets(cfg);
    starter = seats[0];
    other = seats[1];
  }
  // Member 0 runs the starter's seat with `wallet` as its node wallet;
  // member 1 holds another seat.
  Cluster::Options options(char wallet) const {
    // The signer stays the starter's seat even when `wallet` is another letter, which lets a test
    // part the node wallet from the seat. The ledger path gives each member a file that can be
    // reloaded and compared.
    return {.members = 2,
            .config = cfg,
            .ledger_path = true,
            .wallets = std::string{wallet, other},
            .signers = std::string{starter, other},
            .voters = true};
  }
  // Slot s runs from slotStart(s) to slotStart(s + 1), so at slotStart(3) + 1 the latest completed
  // slot is 2.
  int64_t slotStart(uint64_t slot) const {
    return cfg.GenesisTime + static_cast<int64_t>(slot * cfg.SlotSeconds());
  }
};

Service::RouteCheck online() {
  return [](base::Context) { return true; };
}
Service::VaultSize vaultOf(int64_t bytes) {
  return [bytes] { return bytes; };
}

// A nullptr route or vault arrives as an empty function, which the service tests for before
// calling it.
base::Status advance(Cluster& cl, size_t i, Service::RouteCheck route = online(),
                     Service::VaultSize vault = vaultOf(kVault)) {
  return cl.loop().Run(cl[i].service->AdvanceTestStart(base::WithTimeout(std::chrono::seconds(30)),
                                                       std::move(route), std::move(vault)));
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// was not refused.
std::string refusal(const base::Status& st) { return st ? "" : st.error().Message(); }

// Polls because the blocks reach member i by announcement, not through the caller's own call. The
// ASSERT leaves only this helper; the calling test goes on.
void waitForHeight(Cluster& cl, size_t i, uint64_t h) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cl[i].ledger->Height() < h && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cl[i].ledger->Height(), h);
}

TEST(TestStart, RefusalsComeInTheirOrder) {
  const StartNet net;
  Cluster cl(net.options(net.starter));
  cl.now() = net.cfg.GenesisTime - 100;
  const std::string not_starter = "this wallet is not starting the test network";
  const std::string offline = "waiting for the wallet's Tor route to come online";
  const std::string range = "local test vault size is outside the permitted range";
  struct Case {
    const char* name;
    size_t member;
    Service::RouteCheck route;
    Service::VaultSize vault;
    std::string want;
  };
  // The rows follow the order of the checks. Each bad size breaks one rule alone where it can: 4
  // and 16'001 units are whole but out of bounds, 5.5 is in bounds but not whole. The last two
  // rows show that both bounds are inclusive, since they get as far as the genesis check.
  const Case cases[] = {
      // Before the genesis time and with nothing else in order either.
      {"another seat", 1, nullptr, nullptr, not_starter},
      {"no route check", 0, nullptr, nullptr, offline},
      {"route offline", 0, [](base::Context) { return false; }, nullptr, offline},
      {"no vault", 0, online(), nullptr, "local vault not ready"},
      {"disk allowance too small", 0, online(), vaultOf(0), range},
      {"below 5 GB", 0, online(), vaultOf(4'000'000'000), range},
      {"not whole gigabytes", 0, online(), vaultOf(5'500'000'000), range},
      {"above 16 TB", 0, online(), vaultOf(16'001'000'000'000), range},
      {"5 GB before genesis", 0, online(), vaultOf(5'000'000'000), "waiting for test genesis"},
      {"16 TB before genesis", 0, online(), vaultOf(16'000'000'000'000),
       "waiting for test genesis"},
  };
  // One cluster serves all rows, since a refusal makes no block and gives the gate back on return.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(advance(cl, c.member, c.route, c.vault)), c.want) << c.name;
  }
  // A context that ends while the route is checked counts as offline.
  base::CancelSource ending;
  // Called directly because advance makes its own timeout context, and this case needs one it can
  // cancel.
  auto gone = cl.loop().Run(cl[0].service->AdvanceTestStart(
      ending.Get(),
      [&ending](base::Context) {
        // The check still answers true, so only the second look at the context can refuse.
        ending.Cancel();
        return true;
      },
      vaultOf(kVault)));
  EXPECT_EQ(refusal(gone), offline);
  EXPECT_EQ(cl[0].ledger->Height(), 0u) << "nothing was made before genesis";
}

TEST(TestStart, WelcomeAtSlotZeroThenOneCapacityBlockPerCompletedSlot) {
  const StartNet net;
  Cluster cl(net.options(net.starter));
  // Without connections the announcements could not bring member 1 to the same height at the end.
  cl.ConnectAll();
  const std::string me = cl.wallet(0).Address();

  // At height 0 no completed slot is needed, so the welcome is made while slot 0 still runs.
  cl.now() = net.slotStart(0) + 1;
  ASSERT_TRUE(advance(cl, 0));
  ASSERT_EQ(cl[0].ledger->Height(), 1u);
  auto [welcome, ok] = cl[0].ledger->BlockAt(1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(welcome.Slot, 0u);
  EXPECT_EQ(welcome.WelcomeAddress, me);
  EXPECT_EQ(welcome.Certificate.size(), 1u) << "the starter certifies alone";
  EXPECT_TRUE(cl[0].ledger->WelcomeClaimed(me));

  // Slot 0 is still running: nothing is completed yet.
  ASSERT_TRUE(advance(cl, 0));
  EXPECT_EQ(cl[0].ledger->Height(), 1u);

  // Slots 1 and 2 passed unseen; only the latest completed one is made.
  cl.now() = net.slotStart(3) + 1;
  ASSERT_TRUE(advance(cl, 0));
  ASSERT_EQ(cl[0].ledger->Height(), 2u);
  auto [capacity, have] = cl[0].ledger->BlockAt(2);
  ASSERT_TRUE(have);
  EXPECT_EQ(capacity.Slot, 2u);
  EXPECT_TRUE(capacity.Transactions.empty());
  ASSERT_EQ(capacity.VerifiedHosts.size(), 1u);
  // The weight is the vault size in bytes, unscaled.
  EXPECT_EQ(capacity.VerifiedHosts[0], (ledger::HostWeight{me, kVault}));
  EXPECT_EQ(capacity.Certificate.size(), 1u);

  // The same slot again changes nothing.
  ASSERT_TRUE(advance(cl, 0));
  // The last block holds slot 2, so the next free slot is past the latest completed one and the
  // call returns success without a block.
  EXPECT_EQ(cl[0].ledger->Height(), 2u);
  cl.now() = net.slotStart(4) + 1;
  ASSERT_TRUE(advance(cl, 0));
  EXPECT_EQ(cl[0].ledger->Height(), 3u);

  // The other seat got every block from the announcements.
  waitForHeight(cl, 1, 3);
  EXPECT_EQ(cl[1].ledger->Tip(), cl[0].ledger->Tip());
  // And the file holds what memory does.
  auto reloaded = ledger::Ledger::Load(cl[0].ledger_path, net.cfg);
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_EQ((*reloaded)->Tip(), cl[0].ledger->Tip());
}

// The seat signer decides whether the call may run, but the welcome's address comes from the node
// wallet.
TEST(TestStart, TheWelcomeGoesToTheNodeWalletNotTheSeatSigner) {
  const StartNet net;
  // The node wallet d differs from the starter's seat.
  Cluster cl(net.options('d'));
  cl.now() = net.slotStart(0) + 1;
  ASSERT_TRUE(advance(cl, 0));
  auto [welcome, ok] = cl[0].ledger->BlockAt(1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(welcome.WelcomeAddress, Addr('d'));
  EXPECT_FALSE(cl[0].ledger->WelcomeClaimed(Addr(net.starter)));
}

TEST(TestStart, CapacityNeedsTheWalletThatReceivedTheWelcome) {
  const StartNet net;
  Cluster first(net.options(net.starter));
  first.now() = net.slotStart(0) + 1;
  ASSERT_TRUE(advance(first, 0));
  auto [welcome, ok] = first[0].ledger->BlockAt(1);
  ASSERT_TRUE(ok);
  // The same seat, reopened with a node wallet that never had the welcome.
  Cluster replaced(net.options('d'));
  // Slot 1 is completed by now and still without a block, so the call gets past the early returns
  // to the welcome check.
  replaced.now() = net.slotStart(2) + 1;
  ASSERT_TRUE(replaced.loop().Run(replaced[0].service->applyCertificate(welcome)));
  EXPECT_EQ(refusal(advance(replaced, 0)),
            "reopen the initial test wallet for the first capacity round");
  EXPECT_EQ(replaced[0].ledger->Height(), 1u);
}

TEST(TestStart, YieldsToAHeldProposerGate) {
  const StartNet net;
  Cluster cl(net.options(net.starter));
  cl.now() = net.slotStart(0) + 1;
  auto& gate = ServiceTestAccess::ProposerGate(*cl[0].service);
  ASSERT_TRUE(gate.TryLock());
  // A busy gate counts as success, so only the height shows that no block was made.
  EXPECT_TRUE(advance(cl, 0));
  EXPECT_EQ(cl[0].ledger->Height(), 0u);
  gate.Unlock();
  ASSERT_TRUE(advance(cl, 0));
  EXPECT_EQ(cl[0].ledger->Height(), 1u);
}

TEST(TestStart, SwitchesAfterTheStartHasClosed) {
  const StartNet net;
  Cluster cl(net.options(net.starter));
  cl.now() = net.slotStart(0) + 1;
  ASSERT_TRUE(advance(cl, 0));
  EXPECT_FALSE(cl[0].service->SharedCapacityEnabled());
  EXPECT_FALSE(cl[0].service->UploadReservationsEnabled());

  // A second welcome, certified by a quorum with the starter, closes it.
  auto [second, shape] =
      cl[0].ledger->MakeWelcomeBlock(cl[0].ledger->NextWelcomeSlot(), Addr(net.other));
  ASSERT_TRUE(shape);
  ledger::testing::Seal(net.cfg, second);
  // The second welcome takes the slot after the first one's slot 0; the clock moves on to slot 2
  // before it is applied.
  cl.now() = net.slotStart(2) + 1;
  ASSERT_TRUE(cl.loop().Run(cl[0].service->applyCertificate(second)));
  ASSERT_FALSE(cl[0].ledger->StarterOpen());

  EXPECT_TRUE(cl[0].service->SharedCapacityEnabled());
  EXPECT_TRUE(cl[0].service->UploadReservationsEnabled());
  // A closed start shares its refusal with a wallet that is not the starter, as one condition
  // covers both.
  EXPECT_EQ(refusal(advance(cl, 0)), "this wallet is not starting the test network");
}

TEST(TestStart, AFailedWriteAtAnyStepLeavesNothingHalfMade) {
  const StartNet net;
  int steps = 0;
  {
    Cluster cl(net.options(net.starter));
    cl.now() = net.slotStart(0) + 1;
    // Counted from here so that the file calls of building the cluster are left out.
    const int before = cl.fs().Calls();
    ASSERT_TRUE(advance(cl, 0));
    steps = cl.fs().Calls() - before;
  }
  // With no steps counted the loop below would run no rounds and prove nothing.
  ASSERT_GT(steps, 0);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    Cluster cl(net.options(net.starter));
    cl.now() = net.slotStart(0) + 1;
    // Counts from the calls already made: after 12 of them, n = 1 fails the 13th. A new cluster
    // each round keeps the sequence the same as in the counting run.
    cl.fs().FailAt(cl.fs().Calls() + n, false);
    EXPECT_FALSE(advance(cl, 0));
    EXPECT_EQ(cl[0].ledger->Height(), 0u);
    // The next period makes the block, and the file agrees with memory.
    cl.fs().FailAt(0, false);
    // A late fault can leave the voter's acceptance on disk without a block, so the retry has to
    // succeed from that state too.
    ASSERT_TRUE(advance(cl, 0));
    ASSERT_EQ(cl[0].ledger->Height(), 1u);
    auto reloaded = ledger::Ledger::Load(cl[0].ledger_path, net.cfg);
    ASSERT_TRUE(reloaded) << reloaded.error().Message();
    EXPECT_EQ((*reloaded)->Tip(), cl[0].ledger->Tip());
  }
}

}  // namespace
}  // namespace ekv::chainnet
