#include "rewards/node_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "rewards/engine.hpp"
#include "rewards/engine_testing.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

base::Result<Result> tick(Engine& e, int64_t clock) {
  auto [got, st] = RunTask(e.Tick({}, clock));
  if (!st) return base::Fail(st.error());
  return got;
}

// The pinned validator's engine settling on a real ledger, its file written
// through the disk seam.
TEST(NodeLedger, TheEngineSettlesAndSavesThroughIt) {
  const ledger::Config cfg = ledger::testing::Devnet();
  auto led = std::move(ledger::Ledger::New(cfg).value());
  auto fs = std::make_shared<localfs::testing::FaultFs>();
  NodeLedger view(*led, *fs);
  localfs::testing::TempDir dir{"ekv-node-ledger"};
  const std::string path = dir.Path("ledger.json");
  NullVerifier hosts;
  int64_t clock = cfg.GenesisTime + 2 * 3600 + 1;  // slot 1 has closed
  Config c;
  c.ledger = &view;
  c.signer = &W('a');
  c.verifier = &hosts;
  c.ledger_path = path;
  c.now = [&] { return clock; };
  auto e = std::move(Engine::New(c).value());

  EXPECT_EQ(view.Snapshot().HasBlocks, false);
  auto settled = tick(*e, clock);
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(settled->Slot, 1u);
  EXPECT_EQ(led->Height(), 1u);
  EXPECT_EQ(settled->BlockHash, led->Tip());
  const LedgerState s = view.Snapshot();
  EXPECT_TRUE(s.HasBlocks);
  EXPECT_EQ(s.LastSlot, 1u);
  auto again = tick(*e, clock);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrSlotSettled)) << again.error().Message();

  // The block reached the file before memory.
  auto loaded = ledger::Ledger::Load(path, cfg);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Tip(), led->Tip());

  // A welcome grant is applied through it; asking again changes nothing.
  ASSERT_TRUE(e->ClaimWelcome(W('c').Address()));
  EXPECT_TRUE(view.WelcomeClaimed(W('c').Address()));
  EXPECT_GT(view.Balance(W('c').Address()), 0u);
  EXPECT_EQ(led->Height(), 2u);
  ASSERT_TRUE(e->ClaimWelcome(W('c').Address()));
  EXPECT_EQ(led->Height(), 2u);

  // A failed write of the file leaves the ledger as it was.
  clock += 3600;
  fs->FailAt(fs->Calls() + 1, false);
  const uint64_t height = led->Height();
  auto failed = tick(*e, clock);
  EXPECT_FALSE(failed);
  EXPECT_EQ(led->Height(), height);
}

// The engine reads beside blocks applied through the view: each read is one
// state's fields, never older than the read before it.
TEST(NodeLedger, SnapshotsBesideAppliedBlocks) {
  const ledger::Config cfg = ledger::testing::Devnet();
  auto led = std::move(ledger::Ledger::New(cfg).value());
  NodeLedger view(*led);
  constexpr uint64_t kBlocks = 40;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    LedgerState last;
    while (!done.load()) {
      const LedgerState s = view.Snapshot();
      EXPECT_TRUE(s.HasBlocks || s.LastSlot == 0);
      EXPECT_GE(s.LastSlot, last.LastSlot);
      EXPECT_GE(s.HasBlocks, last.HasBlocks);
      last = s;
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  const int64_t now = cfg.GenesisTime + 3600 * int64_t{kBlocks + 2};
  for (uint64_t slot = 0; slot < kBlocks; ++slot) {
    auto b = led->MakeBlock(slot, {}, {});
    if (!b) {
      ADD_FAILURE() << b.error().Message();
      break;
    }
    ledger::testing::Seal(cfg, *b);
    const auto st = view.ApplyBlock(*b, now);
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      break;
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  const LedgerState end = view.Snapshot();
  EXPECT_TRUE(end.HasBlocks);
  EXPECT_EQ(end.LastSlot, kBlocks - 1);
}

}  // namespace
}  // namespace ekv::rewards
