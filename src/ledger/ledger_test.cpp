/*
 * Drives a ledger from outside: the tests build blocks, seal them, apply them and then compare
 * balances, nonces, totals, payouts and whole states with what the rules demand. The fixture ties
 * these steps together. It asks the ledger for a proposal on its current tip, lets the test edit
 * it, seals the edited copy and applies it with a late clock. A refusal therefore comes from the
 * rule under test and not from a stale seal. A proposal fits the tip it was made on, so later
 * blocks have to be proposed after earlier ones are applied. Refused blocks are checked as closely
 * as accepted ones, mostly by comparing a copy of the state taken before the attempt.
 */
#include "ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "ledger/recovery.hpp"
#include "ledger/sanctions.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "policy/policy.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kGB;
using testing::kLater;

// A ledger of one profile with helpers to propose, seal and apply blocks.
struct Chain {
  // The result of New is dereferenced unchecked, so a test that expects a configuration to be
  // refused has to call Ledger::New itself.
  explicit Chain(Config c = Devnet()) : cfg(std::move(c)), l(std::move(*Ledger::New(cfg))) {}

  // A failed proposal is reported without ending the test, since a function that returns a value
  // cannot use ASSERT; the empty block then stands in for it.
  Block Propose(uint64_t slot, std::vector<Transaction> txs = {},
                std::vector<HostWeight> verified = {}) {
    auto b = l->MakeBlock(slot, txs, verified);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : Block{};
  }
  // Takes the block by value, so sealing leaves the caller's copy as it was. Sealing comes last so
  // that it covers whatever the test changed after Propose.
  base::Status Apply(Block b, int64_t now = kLater) {
    Seal(cfg, b);
    return l->ApplyBlock(b, now);
  }
  // Proposes and applies in one step, so the block fits whatever tip the ledger has at the call.
  base::Status Apply(uint64_t slot, std::vector<Transaction> txs = {},
                     std::vector<HostWeight> verified = {}) {
    return Apply(Propose(slot, std::move(txs), std::move(verified)));
  }
  // A proof block that mints the slot's emission to the given wallets.
  void Fund(uint64_t slot, std::initializer_list<char> who) {
    // The wallets may come in any order, because MakeBlock sorts the hosts by address. A repeated
    // wallet would make the proposal fail.
    std::vector<HostWeight> hosts;
    for (char w : who) hosts.push_back({Addr(w), cfg.PairNetwork() ? 10 * kGB : 1});
    auto st = Apply(slot, {}, hosts);
    // ASSERT leaves just this helper: the calling test is marked as failed but goes on.
    ASSERT_TRUE(st) << st.error().Message();
  }
  Transaction Transfer(char from, char to, Amount amount, uint64_t nonce = 0) {
    // Zero stands for the next nonce after the confirmed one. Two transfers built this way before
    // a block is applied get the same nonce, so several from one sender in one block need explicit
    // nonces.
    if (nonce == 0) nonce = l->Nonce(Addr(from)) + 1;
    return *NewTransfer(&W(from), Addr(to), amount, nonce, cfg);
  }

  // Has to be declared before the ledger, because members are initialised in this order and the
  // ledger is built from it.
  Config cfg;
  std::unique_ptr<Ledger> l;
};

// Compares the identity of the error and not its text. An unexpected success returns before the
// error is read. Failures are reported at these lines, so loops over cases add a trace naming the
// case.
void expectLedgerFailure(const base::Status& st, const base::Sentinel& want) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
}

TEST(LedgerNew, StartsAtGenesis) {
  Config cfg = Devnet();
  // Active and BannedSeats change during a ledger's life, so New has to drop what the caller put
  // there; the genesis ID must not depend on them either.
  cfg.Active = {"x"};
  cfg.BannedSeats[0] = 1;
  Chain c(cfg);
  EXPECT_EQ(c.l->Height(), 0u);
  EXPECT_EQ(c.l->Tip(), GenesisID(Devnet()));
  EXPECT_TRUE(c.l->Config().Active.empty());
  EXPECT_EQ(c.l->Config().BannedSeats[0], 0u);
  EXPECT_EQ(c.l->Balance(Addr('a')), 0u);
  EXPECT_EQ(c.l->Nonce(Addr('a')), 0u);
  // Heights count from 1. Height 0 is the genesis, which has an ID to link to but no block to
  // return.
  EXPECT_FALSE(c.l->BlockAt(0).second);
  EXPECT_FALSE(c.l->BlockAt(1).second);
  EXPECT_FALSE(c.l->PayoutsAt(1).second);
  EXPECT_TRUE(c.l->BlocksSince(0).empty());
  EXPECT_FALSE(c.l->HasConfirmedContract(Hash64('c')));
  EXPECT_FALSE(c.l->StoragePayment(Hash64('c')).second);
  EXPECT_EQ(c.l->PaidContractCount(), 0u);
  Config bad = Devnet();
  // One byte short, the validator key has to be refused when the ledger is made and not at the
  // first block.
  bad.ValidatorPublicKey.pop_back();
  EXPECT_TRUE(Ledger::New(bad).error().Is(ErrDevnetGenesis));
}

TEST(LedgerApply, ChainLinkAndRewardIndex) {
  Chain c;
  // Kept as a block at height 1, so that the cases below have a parent older than the tip to name.
  const Block first = c.Propose(0, {}, {{Addr('a'), 1}});
  ASSERT_TRUE(c.Apply(first));
  EXPECT_EQ(c.l->Snapshot()->RewardedSlots, 1u);
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    const base::Sentinel* want;
  };
  // Each case breaks one field of an otherwise valid proposal for height 2. One slot has been
  // rewarded, so the right index is 1, and both 0 and 2 are refused.
  const Case cases[] = {
      {"skips a height", [](Block& b) { b.Height++; }, &ErrNotExtending},
      {"older parent", [&](Block& b) { b.PreviousHash = GenesisID(c.cfg); }, &ErrNotExtending},
      {"reward index below", [](Block& b) { b.RewardIndex--; }, &ErrRewardIndex},
      {"reward index above", [](Block& b) { b.RewardIndex++; }, &ErrRewardIndex},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Block b = c.Propose(1);
    k.change(b);
    expectLedgerFailure(c.Apply(b), *k.want);
  }
  // The same block again.
  expectLedgerFailure(c.l->ApplyBlock(c.l->BlockAt(1).first, kLater), ErrNotExtending);
  // The other profile's first block names another genesis as its parent. It is sealed under this
  // chain's configuration, so the refusal is about the link and not about the seal.
  Config other = Devnet();
  other.ChainID = "ekv-dev-other";
  Chain o(other);
  Block foreign = o.Propose(0);
  Seal(c.cfg, foreign);
  expectLedgerFailure(c.l->ApplyBlock(foreign, kLater), ErrNotExtending);
  EXPECT_EQ(c.l->Height(), 1u);
}

TEST(LedgerApply, SlotRulesOfADevelopmentNetwork) {
  Chain c;
  // Slots may be skipped: the first block is at 5. After that the same slot counts as settled and
  // a lower one as stale, which are separate errors.
  ASSERT_TRUE(c.Apply(5));
  expectLedgerFailure(c.Apply(5), ErrSlotSettled);
  expectLedgerFailure(c.Apply(4), ErrStaleSlot);
  EXPECT_TRUE(c.Apply(6));
}

TEST(LedgerApply, SlotRulesOfACommittee) {
  Chain c(Keys());
  c.Fund(3, {'a'});
  // The proof of slot 3 is settled: only transaction blocks may follow there.
  expectLedgerFailure(c.Apply(3, {}, {{Addr('b'), 1}}), ErrSlotSettled);
  // A block with neither transactions nor hosts counts as a proof here, so it is refused in the
  // settled slot as well.
  expectLedgerFailure(c.Apply(3), ErrSlotSettled);
  for (int i = 0; i < 3; ++i) {
    // Transfer reads the confirmed nonce on each pass, which works because the block before has
    // been applied by then.
    auto st = c.Apply(3, {c.Transfer('a', 'b', 1)});
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Transaction blocks in the same slot leave the settled mark standing.
  EXPECT_TRUE(c.l->Snapshot()->ProofSlotSettled);
  // A new slot starts unsettled with a transaction block, then takes one proof.
  ASSERT_TRUE(c.Apply(4, {c.Transfer('a', 'b', 1)}));
  EXPECT_FALSE(c.l->Snapshot()->ProofSlotSettled);
  ASSERT_TRUE(c.Apply(4, {}, {{Addr('b'), 1}}));
  EXPECT_TRUE(c.l->Snapshot()->ProofSlotSettled);
  expectLedgerFailure(c.Apply(4, {}, {{Addr('b'), 1}}), ErrSlotSettled);
  // Transactions do not excuse a block from slot order: 2 lies below the current slot 4.
  expectLedgerFailure(c.Apply(2, {c.Transfer('a', 'b', 1)}), ErrStaleSlot);
}

TEST(LedgerApply, SlotMustHaveEnded) {
  // Ten-second slots.
  Chain c(Keys());
  const int64_t g = c.cfg.GenesisTime;
  // Slot 5 runs from 50 to 60 seconds after genesis, so a block for it is refused at 59 and
  // accepted at 60.
  expectLedgerFailure(c.Apply(c.Propose(5), g + 59), ErrUnfinishedSlot);
  EXPECT_TRUE(c.Apply(c.Propose(5), g + 60));
  // Slot 2^62 times ten seconds does not fit a signed 64-bit time, and must be refused before the
  // end of the slot is worked out from a wrapped value.
  expectLedgerFailure(c.Apply(c.Propose(uint64_t{1} << 62)), ErrSlotOverflow);
}

TEST(LedgerApply, TransactionRules) {
  Chain c;
  c.Fund(0, {'a'});
  const Amount funds = c.l->Balance(Addr('a'));
  ASSERT_GT(funds, 1'000'000u);
  // Moves on with each attempt, refused or not; gaps are allowed on this network, so a refused
  // block's slot need not be used again.
  uint64_t slot = 1;

  // Two of one sender with consecutive nonces apply together.
  ASSERT_TRUE(c.Apply(slot++, {c.Transfer('a', 'b', 10, 1), c.Transfer('a', 'b', 20, 2)}));
  EXPECT_EQ(c.l->Balance(Addr('b')), 30u);
  EXPECT_EQ(c.l->Nonce(Addr('a')), 2u);

  // Transactions come from a function so that they are built inside the loop. The text of the
  // error is compared because it carries the position of the failing transaction.
  struct Case {
    const char* name;
    std::function<std::vector<Transaction>()> txs;
    std::string want;
  };
  const Case cases[] = {
      {"nonce two above",
       [&] {
         // The first transfer is valid and the second leaves out nonce 4. The block fails as a
         // whole, so the first one must leave no trace.
         return std::vector{c.Transfer('a', 'b', 1, 3), c.Transfer('a', 'b', 1, 5)};
       },
       "transaction 1: invalid or replayed account nonce"},
      {"replayed nonce", [&] { return std::vector{c.Transfer('a', 'b', 1, 2)}; },
       "transaction 0: invalid or replayed account nonce"},
      {"overspend", [&] { return std::vector{c.Transfer('a', 'b', funds)}; },
       "transaction 0: insufficient EKV balance"},
      {"sender without account", [&] { return std::vector{c.Transfer('d', 'b', 1)}; },
       "transaction 0: insufficient EKV balance"},
      {"bad signature",
       [&] {
         // Changed after signing, so the transfer is sound apart from its signature.
         auto t = c.Transfer('a', 'b', 1);
         t.Signature[0] ^= 1;
         return std::vector{t};
       },
       "transaction 0: invalid transaction signature"},
      {"price vote",
       [&] {
         // Filled in by hand and properly signed with the next free nonce, 3, so that it gets as
         // far as the check of the voting window.
         Transaction v;
         v.Version = 6;
         v.ChainID = c.cfg.ChainID;
         v.GenesisID = GenesisID(c.cfg);
         v.Kind = std::string(kKindPriceVote);
         v.Nonce = 3;
         v.VotePrice = 5;
         v.VoteWindow = 720;
         EXPECT_TRUE(v.Sign(&W('a')));
         return std::vector{v};
       },
       // No window is open before the first one starts.
       "transaction 0: voting window has changed or is closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A full copy, since the comparison after the refusal has to cover accounts and counters as
    // well as the balances a case touches.
    const State before = *c.l->Snapshot();
    auto st = c.Apply(slot++, k.txs());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), k.want);
    EXPECT_EQ(*c.l->Snapshot(), before);
  }

  // To oneself: only the nonce moves.
  const Amount a_before = c.l->Balance(Addr('a'));
  ASSERT_TRUE(c.Apply(slot++, {c.Transfer('a', 'a', 99)}));
  EXPECT_EQ(c.l->Balance(Addr('a')), a_before);
  EXPECT_EQ(c.l->Nonce(Addr('a')), 3u);

  // Deliveries burn the fee and credit the rest, outside the payout map.
  const Amount burned = c.l->Totals().Burned;
  // With nothing for the receiver, the whole amount of 10'001 is burned. The nonces are explicit:
  // the transfer to oneself used 3, so the deliveries take 4 and 5.
  auto d1 = *NewPrivateDelivery(&W('a'), Addr('c'), Hash64('d'), 100, 0, 4, c.cfg);
  ASSERT_EQ(d1.Amount, 10'001u);
  ASSERT_TRUE(c.Apply(slot++, {d1}));
  EXPECT_EQ(c.l->Totals().Burned, burned + 10'001);
  EXPECT_EQ(c.l->Balance(Addr('c')), 0u);
  EXPECT_TRUE(c.l->PayoutsAt(c.l->Height()).first.empty());
  // Here 4'999 is meant for the receiver, who gets it in full; the fee comes on top.
  auto d2 = *NewPrivateDelivery(&W('a'), Addr('c'), Hash64('d'), 100, 4'999, 5, c.cfg);
  ASSERT_TRUE(c.Apply(slot++, {d2}));
  EXPECT_EQ(c.l->Balance(Addr('c')), 4'999u);

  // A storage payment pays its hosts through the payout map and burns a tenth.
  std::vector<HostWeight> hosts = {{Addr('b'), 1}, {Addr('d'), 3}};
  std::sort(hosts.begin(), hosts.end(), [](auto& x, auto& y) { return x.Address < y.Address; });
  // Of 1'000 a tenth is burned, and the other 900 are split by weight 1 to 3: 225 for b and 675
  // for d.
  auto pay = *NewStoragePayment(&W('a'), 1'000, 6, Hash64('e'), hosts, c.cfg);
  const Totals t0 = c.l->Totals();
  const Amount b0 = c.l->Balance(Addr('b'));
  ASSERT_TRUE(c.Apply(slot++, {pay}));
  const PayoutMap paid = c.l->PayoutsAt(c.l->Height()).first;
  EXPECT_EQ(paid.at(Addr('b')), 225u);
  EXPECT_EQ(paid.at(Addr('d')), 675u);
  EXPECT_EQ(c.l->Balance(Addr('b')), b0 + 225);
  EXPECT_EQ(c.l->Balance(Addr('d')), 675u);
  EXPECT_EQ(c.l->Totals().Burned, t0.Burned + 100);
  // Payments between accounts leave the circulating amount alone, so it falls by the 100 burned
  // and not by the 1'000 paid.
  EXPECT_EQ(c.l->Totals().Circulating, t0.Circulating - 100);
}

// The transactions are applied while their signatures are still being
// checked, so every mix of a bad signature with another fault must still
// fail as the transactions fail in order, and leave the ledger as it was.
TEST(LedgerApply, SignatureChecksRunApartButFailuresKeepBlockOrder) {
  Chain c;
  c.Fund(0, {'a'});
  std::vector<Transaction> good;
  // The transfer at index i has nonce i + 1 and moves one unit, so the edits below can name the
  // exact place of a fault.
  for (uint64_t n = 1; n <= 64; ++n) good.push_back(c.Transfer('a', 'b', 1, n));
  const Amount funds = c.l->Balance(Addr('a'));
  using Edit = std::function<void(std::vector<Transaction>&)>;
  auto badSig = [](size_t i) -> Edit { return [i](auto& txs) { txs[i].Signature[3] ^= 1; }; };
  // Replaces the transfer with a properly signed one, so the nonce is its single fault.
  auto badNonce = [&](size_t i) -> Edit {
    return [&c, i](auto& txs) { txs[i] = c.Transfer('a', 'b', 1, 99); };
  };
  auto overspend = [&](size_t i) -> Edit {
    // Keeps the right nonce for its place. By index 10 the sender has already spent 10, so the
    // full starting balance can no longer be paid.
    return [&, i](auto& txs) { txs[i] = c.Transfer('a', 'b', funds, i + 1); };
  };
  // Signed for another genesis: a check that comes before the signature's.
  auto otherGenesis = [](size_t i) -> Edit {
    return [i](auto& txs) {
      // Signed again after the change, so the signature is valid for the altered transaction and
      // the genesis check alone refuses it.
      txs[i].GenesisID = Hash64('e');
      ASSERT_TRUE(txs[i].Sign(&W('a')));
    };
  };
  struct Case {
    const char* name;
    // Applied in the order given. Where two edits hit one transaction the signature is spoiled
    // last, because badNonce, overspend and otherGenesis each put a fresh valid signature there.
    std::vector<Edit> edits;
    bool bad_block_signature;
    std::string want;
  };
  const std::string sig = "invalid transaction signature";
  const std::string nonce = "invalid or replayed account nonce";
  const Case cases[] = {
      {"bad signature, the rest good", {badSig(40)}, false, "transaction 40: " + sig},
      {"bad signature on the last", {badSig(63)}, false, "transaction 63: " + sig},
      {"the first of two bad signatures", {badSig(50), badSig(5)}, false, "transaction 5: " + sig},
      {"earlier nonce fault, later bad signature",
       {badNonce(10), badSig(40)},
       false,
       "transaction 10: " + nonce},
      {"earlier bad signature, later nonce fault",
       {badSig(10), badNonce(40)},
       false,
       "transaction 10: " + sig},
      {"earlier bad signature, later overspend",
       {badSig(10), overspend(40)},
       false,
       "transaction 10: " + sig},
      {"nonce fault and bad signature on one",
       {badNonce(10), badSig(10)},
       false,
       "transaction 10: " + sig},
      {"overspend and bad signature on one",
       {overspend(10), badSig(10)},
       false,
       "transaction 10: " + sig},
      {"other genesis and bad signature on one",
       {otherGenesis(10), badSig(10)},
       false,
       "transaction 10: transaction belongs to a different genesis"},
      {"other genesis after a bad signature",
       {badSig(3), otherGenesis(10)},
       false,
       "transaction 3: " + sig},
      {"the block's own signature before its transactions'",
       {badSig(3)},
       true,
       "block lacks configured devnet validator signature"},
  };
  const State before = *c.l->Snapshot();
  // The thread setting is not part of the ledger, so one chain serves all rounds. The same error
  // is expected at each setting, however the signature checks are spread.
  for (unsigned threads : {1u, 3u, 0u}) {
    SetVerifyThreads(threads);
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", threads " + std::to_string(threads));
      auto txs = good;
      for (const auto& e : k.edits) e(txs);
      // MakeBlock does not judge the transactions it is given, so a faulty list still gives a
      // proposal, and the fault comes to light when the block is applied.
      Block b = c.Propose(1, txs);
      Seal(c.cfg, b);
      // Spoiled after sealing, which is why the block goes straight to ApplyBlock: Chain::Apply
      // would seal it again and repair it.
      if (k.bad_block_signature) b.Signature[0] ^= 1;
      auto st = c.l->ApplyBlock(b, kLater);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), k.want);
      EXPECT_EQ(*c.l->Snapshot(), before);
      EXPECT_EQ(c.l->Height(), 1u);
    }
  }
  SetVerifyThreads(0);
  // The untouched transfers still start at nonce 1 and apply in slot 1, which shows that none of
  // the refused blocks moved anything.
  ASSERT_TRUE(c.Apply(1, good));
  EXPECT_EQ(c.l->Balance(Addr('b')), 64u);
}

// A block's checks share the process's CPU pool: a pool busy with other
// work, and a caller on one of the pool's own threads, still get the block
// applied.
TEST(LedgerApply, SignatureChecksNeedNoFreePoolThread) {
  SetVerifyThreads(0);
  for (bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool);
    Chain c;
    c.Fund(0, {'a'});
    std::vector<Transaction> txs;
    for (uint64_t n = 1; n <= 64; ++n) txs.push_back(c.Transfer('a', 'b', 1, n));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // When the caller itself runs on the pool, one thread is left for it; otherwise each thread is
    // held. Either way no idle pool thread is left to take over a signature check.
    const size_t busy = base::CpuPoolSize() - (on_pool ? 1 : 0);
    std::vector<base::Job<void>> blockers;
    // All blockers wait on one shared future, so a single set_value frees them together.
    for (size_t i = 0; i < busy; ++i) {
      blockers.push_back(base::Submit(base::CpuPool(), [released] { released.wait(); }));
    }
    // Held by a shared pointer because a packaged task cannot be copied, while the lambda that
    // runs it is handed to the pool or to a thread.
    auto apply =
        std::make_shared<std::packaged_task<base::Status()>>([&] { return c.Apply(1, txs); });
    std::future<base::Status> applied = apply->get_future();
    std::jthread caller;
    if (on_pool) {
      asio::post(base::CpuPool(), [apply] { (*apply)(); });
    } else {
      caller = std::jthread([apply] { (*apply)(); });
    }
    // The limit turns a deadlock into a failed test. The blockers still hold their threads while
    // this waits.
    const bool done = applied.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the assertion: an early return joins the caller thread, which could hang if
    // it were still waiting for a pool that the blockers occupy.
    release.set_value();
    ASSERT_TRUE(done);
    const base::Status st = applied.get();
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(c.l->Balance(Addr('b')), 64u);
    // Waits until the blockers have left, so that the next round finds the pool idle.
    for (auto& b : blockers) b.Get();
  }
}

TEST(LedgerApply, EconomyOneMintsOncePerHour) {
  Config cfg = Devnet();
  cfg.EconomyVersion = 1;
  Chain c(cfg);
  struct Step {
    uint64_t slot;
    bool mints;
  };
  // An hour is 360 slots, so 359 and 719 are the last slots of the first two. Proof blocks
  // elsewhere are accepted but mint nothing.
  const Step steps[] = {{358, false}, {359, true}, {400, false}, {719, true}, {720, false}};
  Amount minted = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.slot);
    const uint64_t rewarded = c.l->Snapshot()->RewardedSlots;
    c.Fund(s.slot, {'a'});
    const Totals t = c.l->Totals();
    EXPECT_EQ(t.Minted > minted, s.mints);
    // The reward count moves with the minting and not with the proof blocks: five blocks raise it
    // by two.
    EXPECT_EQ(c.l->Snapshot()->RewardedSlots, rewarded + (s.mints ? 1 : 0));
    EXPECT_EQ(t.Minted - minted, s.mints ? cfg.HourlyEmission(s.slot) : 0);
    minted = t.Minted;
  }
  EXPECT_EQ(c.l->Snapshot()->LastPaidHour, 2u);
}

TEST(LedgerApply, TerminalSlotsEndContributionAndRewardCount) {
  Config cfg = Devnet();
  cfg.ChainID = "ekv-lab-cycle-ledger";
  Chain c(cfg);
  ASSERT_EQ(cfg.TerminalSlots(), 180u);
  // Fills slots 0 to 179, the whole terminal range, with one rewarded proof each.
  for (uint64_t s = 0; s < 180; ++s) c.Fund(s, {'a'});
  EXPECT_EQ(c.l->Snapshot()->RewardedSlots, 180u);
  EXPECT_TRUE(c.l->WalletTotals(Addr('a')).first.Contributed);
  // Slot 180 is the first beyond the range. The proof is still accepted, but it raises no count
  // and does not mark its wallet as a contributor.
  c.Fund(180, {'b'});
  EXPECT_EQ(c.l->Snapshot()->RewardedSlots, 180u);
  EXPECT_FALSE(c.l->WalletTotals(Addr('b')).first.Contributed);
}

TEST(LedgerApply, EconomyThreeAccruesAndWaitsForHourCloses) {
  Chain c(Pair());
  c.Fund(0, {'c'});
  const Account acc = c.l->WalletTotals(Addr('c')).first;
  // In this economy a proof block credits an accrual first. It becomes balance, and counts as
  // minted, when the hour is closed.
  EXPECT_GT(acc.Accrued, 0u);
  EXPECT_EQ(acc.Balance, 0u);
  EXPECT_EQ(c.l->Totals().Minted, 0u);
  EXPECT_TRUE(acc.Contributed);
  EXPECT_EQ(c.l->Snapshot()->Accounts.at(Addr('c')).rounds, 1u);
  // The hour's last proof slot pays the hour out.
  const Amount accrued = acc.Accrued;
  ASSERT_TRUE(c.Apply(358, {}, {{Addr('c'), 10 * kGB}}));
  const Amount before_close = c.l->WalletTotals(Addr('c')).first.Accrued;
  EXPECT_GT(before_close, accrued);
  // Slot 360 opens the next hour while the first is unpaid, so a close is due there; 359 still
  // belongs to the first hour.
  EXPECT_TRUE(c.l->HourlyCloseDue(360));
  EXPECT_FALSE(c.l->HourlyCloseDue(359));
  ASSERT_TRUE(c.Apply(359, {}, {{Addr('c'), 10 * kGB}}));
  const Account paid = c.l->WalletTotals(Addr('c')).first;
  EXPECT_EQ(paid.Accrued, 0u);
  // More than the accrual before the block, because the closing slot adds its own share before the
  // hour is paid.
  EXPECT_GT(paid.Balance, before_close);
  EXPECT_EQ(c.l->Totals().Minted, paid.Balance);
  EXPECT_EQ(c.l->Snapshot()->LastPaidHour, 1u);
  EXPECT_EQ(c.l->PayoutsAt(c.l->Height()).first.at(Addr('c')), paid.Balance);
  // The accrual has just been paid out and nothing new has come in, so a later hour asks for no
  // close.
  EXPECT_FALSE(c.l->HourlyCloseDue(720));
  // An hour whose last slot had no proof block is paid by the first block of a later hour.
  c.Fund(360, {'c'});
  const Amount late = c.l->WalletTotals(Addr('c')).first.Accrued;
  EXPECT_TRUE(c.l->HourlyCloseDue(1080));
  // Slot 1080 follows three full hours, since 1080 / 360 = 3. This block has no hosts of its own,
  // so the payout is exactly what slot 360 left behind, and the last paid hour jumps from 1 to 3.
  ASSERT_TRUE(c.Apply(1080));
  EXPECT_EQ(c.l->WalletTotals(Addr('c')).first.Balance, paid.Balance + late);
  EXPECT_EQ(c.l->Snapshot()->LastPaidHour, 3u);
  EXPECT_EQ(c.l->PayoutsAt(c.l->Height()).first.at(Addr('c')), late);
  Chain dev;
  dev.Fund(0, {'a'});
  // Emission goes straight to balances on this network, so no slot, however late, makes a close
  // due.
  EXPECT_FALSE(dev.l->HourlyCloseDue(10'000));
}

TEST(LedgerApply, SpecialBlocksWaitForTheirRules) {
  Chain dev;

  Chain pair(Pair());
  Block penalty = pair.Propose(0);
  // An empty penalty proves nothing, so it is refused for its evidence although the block is
  // sealed.
  penalty.Penalty = Penalty{};
  expectLedgerFailure(pair.Apply(penalty), ErrEvidence);
  Block early = pair.Propose(0);
  early.WelcomeAddress = Addr('c');
  // The clock stands one second before genesis, when no welcome can be activated yet.
  expectLedgerFailure(pair.Apply(early, pair.cfg.GenesisTime - 1), ErrActivationEarly);

  Block recovery = pair.Propose(0);
  recovery.Recovery = Recovery{Hash64('0'), {Addr('a'), Addr('b')}, {{}, {}}};
  // Handed to the ledger unsealed, with empty entries beside its two addresses, so its certificate
  // is what fails. The dry run turns the same block away earlier, as no proposal at all.
  expectLedgerFailure(pair.l->ApplyBlock(recovery, kLater), ErrRecoveryCertificate);
  expectLedgerFailure(pair.l->ValidateProposal(recovery, kLater), ErrNotProposal);

  // A profile with a launch operator starts with the launch boundary.
  Config launch = Pair();
  // The part after the prefix decides how the network starts, and this form names a launch
  // operator.
  launch.ChainID = std::string(kPairPrefix) + "s0-0123456789abcdef01234567";
  ASSERT_FALSE(launch.LaunchOperator().empty());
  Chain l(launch);
  expectLedgerFailure(l.Apply(0), ErrLaunchFirst);
  Block page = l.Propose(0);
  page.Launch = Page{};
  // At genesis time slot 0 has just begun, so even a launch block has to wait for the slot to end.
  expectLedgerFailure(l.Apply(page, launch.GenesisTime), ErrLaunchSlotOpen);
  // Changing the first letter after the prefix from s to f selects the other way to start, where
  // an ordinary first block gets a different error.
  launch.ChainID[kPairPrefix.size()] = 'f';
  Chain founder(launch);
  expectLedgerFailure(founder.Apply(0), ErrFounderOnly);
  // Heights cannot be negative, so a sum of zero means that none of the four ledgers took a block.
  EXPECT_EQ(pair.l->Height() + l.l->Height() + founder.l->Height() + dev.l->Height(), 0u);
}

TEST(LedgerApply, CallersBlockIsCopied) {
  Chain c;
  Block b = c.Propose(0, {}, {{Addr('a'), 1}});
  Seal(c.cfg, b);
  ASSERT_TRUE(c.l->ApplyBlock(b, kLater));
  // Copied after the block was applied and before the edits, to have something to compare the
  // ledger's own block with.
  const Block kept = b;
  b.VerifiedHosts[0].Bytes = 77;
  b.Signature.clear();
  EXPECT_EQ(c.l->BlockAt(1).first, kept);
}

TEST(ConfirmationIndex, PayersAndDeliveries) {
  Chain c;
  c.Fund(0, {'a', 'b'});
  const std::string C = Hash64('c'), D = Hash64('d');
  const std::vector<HostWeight> hosts = {{Addr('d'), 1}};
  // Reads the payer's confirmed nonce, so each payment has to be applied before the same wallet
  // makes another.
  auto pay = [&](char who, const std::string& contract) {
    return *NewStoragePayment(&W(who), 100, c.l->Nonce(Addr(who)) + 1, contract, hosts, c.cfg);
  };
  const Transaction first = pay('a', C);
  ASSERT_TRUE(c.Apply(1, {first}));
  ASSERT_TRUE(c.Apply(2, {pay('b', C)}));
  ASSERT_TRUE(c.Apply(3, {pay('a', C)}));
  // The first payment stays the one on record. Later payers are added to the contract's payers,
  // but the count of paid contracts stays at 1.
  EXPECT_EQ(c.l->StoragePayment(C), std::make_pair(first, true));
  EXPECT_TRUE(c.l->StoragePaidBy(C, Addr('a')));
  EXPECT_TRUE(c.l->StoragePaidBy(C, Addr('b')));
  EXPECT_FALSE(c.l->StoragePaidBy(C, Addr('c')));
  EXPECT_EQ(c.l->PaidContractCount(), 1u);

  // A delivery names a contract without paying for it.
  auto delivery =
      *NewPrivateDelivery(&W('b'), Addr('c'), D, 100, 1, c.l->Nonce(Addr('b')) + 1, c.cfg);
  ASSERT_TRUE(c.Apply(4, {delivery}));
  EXPECT_TRUE(c.l->HasConfirmedContract(D));
  EXPECT_FALSE(c.l->StoragePaid(D));
  EXPECT_FALSE(c.l->StoragePaidBy(D, Addr('b')));
  const Transaction later = pay('a', D);
  ASSERT_TRUE(c.Apply(5, {later}));
  // The delivery took no place in the payment record, so the first real payment becomes the one on
  // record.
  EXPECT_EQ(c.l->StoragePayment(D).first, later);
  EXPECT_EQ(c.l->PaidContractCount(), 2u);
  // A delivery for a paid contract leaves its payer.
  auto again = *NewPrivateDelivery(&W('b'), Addr('c'), C, 100, 1, c.l->Nonce(Addr('b')) + 1, c.cfg);
  ASSERT_TRUE(c.Apply(6, {again}));
  EXPECT_EQ(c.l->StoragePayment(C).first, first);
  EXPECT_TRUE(c.l->ConfirmedTransaction(again.ID()).second);
}

TEST(LedgerQueries, AnswerCopiesAndBounds) {
  Chain c;
  c.Fund(0, {'a'});
  const Transaction t = c.Transfer('a', 'b', 5);
  ASSERT_TRUE(c.Apply(1, {t}));
  ASSERT_TRUE(c.Apply(2));

  auto [got, found] = c.l->ConfirmedTransaction(t.ID());
  ASSERT_TRUE(found);
  EXPECT_EQ(got, t);
  // Changes the returned copy, including its list of hosts, and then asks the ledger again.
  got.Signature[0] ^= 1;
  got.Hosts.push_back({"x", 1});
  EXPECT_EQ(c.l->ConfirmedTransaction(t.ID()).first, t);
  // IDs are matched as exact strings: neither another letter case nor a shortened ID finds the
  // transaction.
  std::string upper = t.ID();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_FALSE(c.l->ConfirmedTransaction(upper).second);
  EXPECT_FALSE(c.l->ConfirmedTransaction(t.ID().substr(1)).second);

  EXPECT_EQ(c.l->BlocksSince(0).size(), 3u);
  // The given height is left out, so 1 starts with block 2, and the tip's own height or anything
  // above it gives an empty list.
  EXPECT_EQ(c.l->BlocksSince(1).front().Height, 2u);
  EXPECT_TRUE(c.l->BlocksSince(3).empty());
  EXPECT_TRUE(c.l->BlocksSince(99).empty());
  EXPECT_EQ(c.l->BlockAt(3).first.Hash(), c.l->Tip());
  EXPECT_FALSE(c.l->BlockAt(4).second);
  EXPECT_FALSE(c.l->PayoutsAt(0).second);
  // Found but empty: the block exists and paid nobody. The flag tells this apart from a height
  // without a block.
  EXPECT_TRUE(c.l->PayoutsAt(3).second);
  EXPECT_TRUE(c.l->PayoutsAt(3).first.empty());

  // One untouched copy is kept as the reference, while every other answer below is altered before
  // the ledger is asked again.
  const auto blocks_before = c.l->BlocksSince(0);
  auto blocks = c.l->BlocksSince(0);
  blocks[1].Transactions[0].Amount = 1;
  blocks[0].VerifiedHosts.clear();
  auto at = c.l->BlockAt(2).first;
  at.Transactions.clear();
  auto payouts = c.l->PayoutsAt(1).first;
  payouts[Addr('a')] = 0;
  State snap = *c.l->Snapshot();
  snap.Accounts[Addr('a')].Balance = 0;
  snap.Tip = "x";
  ledger::Config cfg = c.l->Config();
  cfg.ValidatorPublicKey[0] ^= 1;
  cfg.Active.push_back("y");
  EXPECT_EQ(c.l->BlocksSince(0), blocks_before);
  EXPECT_NE(c.l->PayoutsAt(1).first.at(Addr('a')), 0u);
  EXPECT_NE(c.l->Balance(Addr('a')), 0u);
  EXPECT_EQ(c.l->Config().ValidatorPublicKey, Devnet().ValidatorPublicKey);
  EXPECT_TRUE(c.l->Config().Active.empty());

  // Account and totals come from one call, so they describe the same height. An address without an
  // account gives a blank one and not an error.
  const auto [acct, totals] = c.l->WalletTotals(Addr('b'));
  EXPECT_EQ(acct.Balance, 5u);
  EXPECT_EQ(totals, c.l->Totals());
  EXPECT_EQ(totals.Height, 3u);
  EXPECT_EQ(c.l->WalletTotals(Addr('d')).first, Account{});
}

// A read shares the state in force instead of copying it; a block replaces
// it whole, so a state taken earlier stays as it was.
TEST(LedgerQueries, SnapshotsShareTheStateUntilTheNextBlock) {
  Chain c;
  c.Fund(0, {'a'});
  const auto first = c.l->Snapshot();
  // Comparing pointers and not contents shows that reading made no copy.
  EXPECT_EQ(c.l->Snapshot().get(), first.get());
  const State at_first = *first;

  ASSERT_TRUE(c.Apply(1, {c.Transfer('a', 'b', 5)}));
  const auto second = c.l->Snapshot();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, at_first);
  EXPECT_EQ(second->Height, 2u);
  EXPECT_EQ(second->Accounts.at(Addr('b')).Balance, 5u);

  // A refused block leaves the same state in force.
  expectLedgerFailure(c.Apply(2, {c.Transfer('a', 'b', 1, 9)}), ErrNonce);
  EXPECT_EQ(c.l->Snapshot().get(), second.get());

  // So does a failed save; a saved block replaces it.
  localfs::testing::TempDir dir{"ekv-ledger-snapshot"};
  const std::string path = dir.Path("ledger.json");
  localfs::testing::FaultFs fs;
  Block next = c.Propose(2, {c.Transfer('a', 'b', 1)});
  Seal(c.cfg, next);
  // Makes the next file call fail, whatever number of calls the file system has counted so far.
  fs.FailAt(fs.Calls() + 1, false);
  EXPECT_FALSE(c.l->ApplyBlockAndSave(next, kLater, path, fs));
  EXPECT_EQ(c.l->Snapshot().get(), second.get());
  // The very same block is accepted on the second try. Had the failed save left it in the ledger,
  // it would no longer extend the tip.
  ASSERT_TRUE(c.l->ApplyBlockAndSave(next, kLater, path, fs));
  EXPECT_EQ(c.l->Snapshot()->Height, 3u);
  EXPECT_EQ(second->Height, 2u);
}

TEST(LedgerProposals, BuildFromTheTip) {
  Chain c;
  std::vector<HostWeight> hosts = {{Addr('a'), 1}, {Addr('b'), 2}, {Addr('c'), 3}};
  // Sorted in descending order on purpose, so that the proposal has to reorder its copy and leave
  // the caller's list alone.
  std::sort(hosts.begin(), hosts.end(), [](auto& x, auto& y) { return x.Address > y.Address; });
  const auto given = hosts;
  auto b = c.l->MakeBlock(7, {}, hosts);
  ASSERT_TRUE(b);
  EXPECT_EQ(hosts, given);
  EXPECT_TRUE(std::is_sorted(b->VerifiedHosts.begin(), b->VerifiedHosts.end(),
                             [](auto& x, auto& y) { return x.Address < y.Address; }));
  EXPECT_EQ(b->Height, 1u);
  EXPECT_EQ(b->PreviousHash, GenesisID(c.cfg));
  EXPECT_EQ(b->RewardIndex, 0u);
  EXPECT_EQ(b->Slot, 7u);
  EXPECT_EQ(b->Version, 6);
  EXPECT_TRUE(b->Signature.empty());
  // Repeats one address; a host may be listed once per block.
  hosts.push_back(hosts[0]);
  EXPECT_TRUE(c.l->MakeBlock(7, {}, hosts).error().Is(ErrHostWeights));
  EXPECT_TRUE(c.l->MakeCapacityBlock(7, {}, given, {given[0]}).error().Is(ErrOccupiedNotPair));
}

TEST(LedgerProposals, DryRunJudgesWithoutChanging) {
  Chain dev;
  // With a single validator there is no proposal to vote on, so even a sound block is refused
  // here.
  expectLedgerFailure(dev.l->ValidateProposal(dev.Propose(0), kLater), ErrNotProposal);

  Chain c(Keys());
  c.Fund(0, {'a'});
  const State before = *c.l->Snapshot();
  const Block good = c.Propose(1, {c.Transfer('a', 'b', 3)});
  EXPECT_TRUE(c.l->ValidateProposal(good, kLater));
  EXPECT_EQ(*c.l->Snapshot(), before);
  EXPECT_EQ(c.l->Height(), 1u);
  // Slot 1 has not ended at genesis time; the dry run applies the same clock rule as the real one.
  expectLedgerFailure(c.l->ValidateProposal(good, c.cfg.GenesisTime), ErrUnfinishedSlot);
  Block signed_one = good;
  // The mere presence of a signature disqualifies the block, since a proposal is judged before it
  // is sealed.
  signed_one.Signature = base::Bytes(64, 1);
  expectLedgerFailure(c.l->ValidateProposal(signed_one, kLater), ErrNotProposal);
  Block broken = good;
  broken.Height = 0;
  expectLedgerFailure(c.l->ValidateProposal(broken, kLater), ErrBlockHeader);
  const Block replay = c.Propose(1, {c.Transfer('a', 'b', 3, 7)});
  auto st = c.l->ValidateProposal(replay, kLater);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNonce));
  // The judged proposal still applies afterwards, so the dry run used up neither its nonce nor its
  // slot.
  EXPECT_TRUE(c.Apply(good));
}

// Readers run beside block application and always see one whole state; a
// state they hold, read without the ledger's lock, never changes under them.
TEST(LedgerConcurrency, ReadersSeeWholeStates) {
  Chain c;
  c.Fund(0, {'a'});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    while (!done.load()) {
      // Holding the pointer keeps this state alive after later blocks replace it, so the loop
      // below needs no lock.
      const std::shared_ptr<const State> s = c.l->Snapshot();
      const State taken = *s;
      Amount sum = 0;
      for (const auto& [addr, a] : s->Accounts) sum += a.Balance;
      EXPECT_EQ(sum, s->Circulating);
      const auto [acct, totals] = c.l->WalletTotals(Addr('b'));
      // Block 1 funds a, and each later block gives b one unit, so the balance of b is the height
      // less one. A mix of two states would break this.
      EXPECT_EQ(acct.Balance, totals.Height - 1);
      // Asked after the totals, so the chain may have grown in between but cannot have become
      // shorter.
      EXPECT_EQ(c.l->BlocksSince(0).size() >= totals.Height, true);
      EXPECT_EQ(*s, taken);
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (uint64_t slot = 1; slot <= 40; ++slot) {
    ASSERT_TRUE(c.Apply(slot, {c.Transfer('a', 'b', 1)}));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(c.l->Balance(Addr('b')), 40u);
}

// Random blocks of valid and invalid transfers, storage payments and
// deliveries: totals always balance, nothing passes the cap, and a refused
// block leaves everything as it was.
TEST(LedgerProperty, RandomSequencesKeepTheInvariants) {
  const char names[] = {'a', 'b', 'c', 'd'};
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // A plain remainder and not a standard distribution, whose results may differ between
    // libraries; with the fixed seeds a failing sequence can be repeated.
    auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    Chain c;
    uint64_t slot = 0;
    size_t applied = 0, refused = 0;
    for (int round = 0; round < 60; ++round) {
      // Counts ahead of the ledger within a round, so that several transactions of one sender in a
      // block follow on from each other.
      std::map<char, uint64_t> nonce;
      for (char w : names) nonce[w] = c.l->Nonce(Addr(w));
      std::vector<Transaction> txs;
      const uint64_t count = pick(5);
      for (uint64_t i = 0; i < count; ++i) {
        const char from = names[pick(4)];
        const char to = names[pick(4)];
        const Amount balance = c.l->Balance(Addr(from));
        // Mostly affordable, sometimes not.
        const Amount amount = 1 + pick(pick(8) == 0 ? balance * 2 + 2 : balance / 4 + 20'000);
        uint64_t n = ++nonce[from];
        // One in ten skips one or two nonces, which spoils the whole block.
        if (pick(10) == 0) n += 1 + pick(2);
        base::Result<Transaction> t = base::Fail("unset");
        switch (pick(3)) {
          case 0:
            t = NewTransfer(&W(from), Addr(to), amount, n, c.cfg);
            break;
          case 1: {
            std::vector<HostWeight> hosts;
            for (char h : names) {
              if (pick(2)) hosts.push_back({Addr(h), 1 + pick(1'000)});
            }
            // Each wallet is left out with even odds, so the list can come out empty; the receiver
            // then serves as the single host.
            if (hosts.empty()) hosts.push_back({Addr(to), 1});
            t = NewStoragePayment(&W(from), amount, n, Hash64("0123456789abcdef"[pick(16)]), hosts,
                                  c.cfg);
            break;
          }
          default:
            t = NewPrivateDelivery(&W(from), Addr(to), Hash64('d'), 1 + pick(5'000), amount, n,
                                   c.cfg);
        }
        // Refused while being built and dropped here. Its nonce is already used up, so a later
        // transaction of the same sender leaves a gap and the block is refused.
        if (!t) continue;
        if (pick(20) == 0) t->Signature[0] ^= 1;
        txs.push_back(*t);
      }
      std::vector<HostWeight> verified;
      // About one block in four mints. Until the first one is accepted all balances are zero, and
      // blocks with transfers are refused.
      if (pick(4) == 0) verified.push_back({Addr(names[pick(4)]), 1 + pick(100)});

      const State before = *c.l->Snapshot();
      const uint64_t height = c.l->Height();
      auto proposal = c.l->MakeBlock(++slot, txs, verified);
      ASSERT_TRUE(proposal) << proposal.error().Message();
      auto st = c.Apply(*proposal);
      if (st) {
        ++applied;
        ASSERT_EQ(c.l->Height(), height + 1);
      } else {
        ++refused;
        ASSERT_EQ(*c.l->Snapshot(), before) << st.error().Message();
        ASSERT_EQ(c.l->Height(), height);
        // No payout entry may appear for the height that the refused block would have had.
        ASSERT_FALSE(c.l->PayoutsAt(height + 1).second);
      }
      const State s = *c.l->Snapshot();
      Amount sum = 0;
      for (const auto& [addr, a] : s.Accounts) {
        ASSERT_LE(a.Balance, kSupplyCap);
        sum += a.Balance;
      }
      // The accounts together hold what was minted less what was burned. This works because
      // emission here is credited as balance at once and not accrued.
      ASSERT_EQ(sum, s.Minted - s.Burned);
      ASSERT_EQ(s.Circulating, s.Minted - s.Burned);
      ASSERT_LE(s.Minted, kSupplyCap);
    }
    // Guards against a run that proves nothing because nearly all blocks went the same way.
    EXPECT_GT(applied, 10u);
    EXPECT_GT(refused, 3u);
  }
}

}  // namespace
}  // namespace ekv::ledger
