// One user request settled in a block of its own: the submitting node offers
// it to the members in seat order, and the member that takes it organizes
// the block.
#include <algorithm>

#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// An attempt is used up when the committee finishes an older accepted block instead of the one
// proposed; after the last one the caller is told to retry.
constexpr int kSubmitAttempts = 3;

// Whether the ledger already holds what r asks for: cheaper than the hop
// that the scan for its block takes.
bool recorded(const ledger::Ledger& l, const request& r) {
  if (r.Transaction) return l.ConfirmedTransaction(r.Transaction->ID()).second;
  if (!r.WelcomeIdentity) return false;
  const std::string address = r.WelcomeIdentity->Address();
  return !address.empty() && l.WelcomeClaimed(address);
}

}  // namespace

// Asks the ledger's own records first and scans only for something known to be there. A request
// with neither a transaction nor a claim gives the empty result.
std::pair<ledger::Block, bool> Service::settled(const request& r) {
  std::string tx_id, address;
  if (r.Transaction) {
    tx_id = r.Transaction->ID();
    if (!ledger->ConfirmedTransaction(tx_id).second) return {};
  } else if (r.WelcomeIdentity) {
    address = r.WelcomeIdentity->Address();
    if (address.empty() || !ledger->WelcomeClaimed(address)) return {};
  } else {
    return {};
  }
  // Goes from the newest block down. Since h is unsigned, the test h >= 1 ends the loop at 0
  // before the value can wrap, and an empty chain skips it.
  for (uint64_t h = ledger->Height(); h >= 1; --h) {
    auto [b, ok] = ledger->BlockAt(h);
    if (!ok) return {};
    // A transaction matches only as the sole one in its block; one settled together with others is
    // not reported here.
    if (!address.empty() ? b.WelcomeAddress == address
                         : b.Transactions.size() == 1 && b.Transactions[0].ID() == tx_id)
      return {std::move(b), true};
  }
  return {};
}

Task<Result<ledger::Block>> Service::coordinate(CallContext ctx, request r) {
  ctx = WithWalletPriority(std::move(ctx));
  const ledger::Config cfg = ledger->Config();
  // The two flags are equal when both or neither are set, so exactly one kind of request gets
  // through.
  if (r.Transaction.has_value() == r.WelcomeIdentity.has_value())
    co_return Fail("submit one activation or transaction");
  (void)co_await syncCommittee(ctx);
  if (!cfg.TestStarter.empty() && ledger->Height() == 0)
    co_return Fail("waiting for the first test wallet to establish its online connection");
  auto lookup = [this, &r]() -> Task<std::pair<ledger::Block, bool>> {
    if (!recorded(*ledger, r)) co_return std::pair<ledger::Block, bool>{};
    // A scan of the chain: off the I/O threads.
    co_return co_await base::RunOn(base::CpuPool(), [this, &r] { return settled(r); });
  };
  // A repeated request gets the block that already settled it, with no new proposal.
  if (auto [b, found] = co_await lookup(); found) co_return std::move(b);

  std::vector<member> members = co_await committeeRoster(ctx, r.Transaction.has_value());
  if (members.size() < static_cast<size_t>(cfg.Quorum()))
    co_return Fail("waiting for a connected validator quorum");

  // One request at a time builds and proposes on this node. The lookup is repeated after the wait
  // because the previous holder may have settled this very request.
  if (auto st = co_await coordinatorMu_.acquire(ctx.ctx, false); !st) co_return Fail(st.error());
  struct Release {
    coordinatorGate& g;
    ~Release() { g.Unlock(); }
  } release{coordinatorMu_};
  if (auto [b, found] = co_await lookup(); found) co_return std::move(b);

  // The block is built anew on each pass, since finishing an older proposal can move the chain on.
  for (int attempt = 0; attempt < kSubmitAttempts; ++attempt) {
    committeeProposal p;
    if (r.WelcomeIdentity) {
      auto [b, st] =
          ledger->MakeWelcomeBlock(ledger->NextWelcomeSlot(), r.WelcomeIdentity->Address());
      if (!st) co_return Fail(st.error());
      p.Block = std::move(b);
      p.Claim = r.WelcomeIdentity;
    } else {
      const int64_t now = committeeNow();
      const int64_t length = static_cast<int64_t>(cfg.SlotSeconds());
      const int64_t elapsed = now - cfg.GenesisTime;
      // Finds the last slot that has fully ended. With a length of 10, an elapsed time of 25 gives
      // 2, the running slot, and then 1. At 5 it gives 0 and then -1, which is refused. Before
      // genesis, -5 divides to 0 in C++, so the correction makes it -1 and the result is -2.
      int64_t closed = elapsed / length;
      if (elapsed % length != 0 && elapsed < 0) --closed;  // floor
      --closed;
      if (closed < 0) co_return Fail("first settlement slot has not closed");
      uint64_t slot = static_cast<uint64_t>(closed);
      bool solo = false;
      if (std::any_of(members.begin(), members.end(),
                      [](const member& m) { return !m.solo.empty(); })) {
        solo = co_await base::RunOn(base::BlockingPool(), [this, &members, slot] {
          return !pendingSolo(members, slot).empty();
        });
      }
      if (solo) {
        // The solo blocks of earlier slots go first; a vote must wait for them.
        if (r.Transaction->Kind == ledger::kKindPriceVote)
          co_return Fail("retry vote after pending solo rewards settle");
        // While solo blocks are pending, the transaction reuses the last rewarded slot, so the
        // reward position does not jump past them.
        slot = ledger->RewardStatus().LastSlot;
      } else if (SharedCapacityEnabled() && r.Transaction->Kind != ledger::kKindPriceVote) {
        const ledger::RewardStatus rs = ledger->RewardStatus();
        // Only ever lowers the slot: with the last rewarded slot at 7 and the closed one at 9, the
        // block takes 7.
        if (rs.HasBlocks && rs.LastSlot < slot) slot = rs.LastSlot;
      }
      std::vector<ledger::Transaction> txs{*r.Transaction};
      auto b = ledger->MakeCapacityBlock(slot, txs, {}, {});
      if (!b) co_return Fail(b.error());
      p.Block = std::move(*b);
    }
    // The hash is taken before p is moved away; it is the only way to tell later whether the
    // certified block is the one built here.
    const std::string built = p.Block.Hash();
    auto certified = co_await proposeCommittee(ctx, members, std::move(p));
    if (!certified) co_return Fail(certified.error());
    if (certified->Hash() == built) co_return std::move(*certified);
    // The committee finished a value a quorum had accepted before this one.
    if (auto [b, found] = co_await lookup(); found) co_return std::move(b);
  }
  co_return Fail("settled previously accepted history; retry request");
}

Task<Result<std::string>> Service::submitCommittee(CallContext ctx, request r) {
  ctx = WithWalletPriority(std::move(ctx));
  std::vector<member> members = co_await committeeRoster(ctx, false);
  if (members.empty()) co_return Fail("no connected active validator");
  // Lowest seat first, so that submitting nodes with the same roster turn to the same member.
  std::sort(members.begin(), members.end(),
            [](const member& x, const member& y) { return x.index < y.index; });
  response answer;
  Status last = Fail("no connected active validator");
  bool taken = false;
  for (const auto& m : members) {
    // Checked before each call, so a cancelled request stops here instead of failing at every
    // remaining member.
    if (auto st = ctx.ctx.Err(); !st) co_return Fail(st.error());
    auto [a, st] = co_await call(ctx, m.id, r);
    if (st) {
      answer = std::move(a);
      taken = true;
      break;
    }
    // Any failure moves on to the next member, and only the last error is reported if none
    // accepts.
    last = std::move(st);
  }
  if (!taken) co_return Fail(last.error());
  if (answer.Blocks.size() != 1) co_return Fail("missing finalized block");
  const ledger::Block& b = answer.Blocks[0];
  // The block has to apply to the local ledger before success is reported. A first failure leads
  // to one sync and one more try; a second failure is final.
  if (auto st = co_await applyCertificate(b); !st) {
    // This node missed earlier blocks: catch up, then the block applies.
    auto [n, synced] = co_await syncCommittee(ctx);
    (void)n;
    if (!synced) co_return Fail(synced.error());
    if (auto again = co_await applyCertificate(b); !again) co_return Fail(again.error());
  }
  // A block that applies is not yet proof that it settles this request, so its content is compared
  // too. The result is the transaction id, or the address for a welcome claim.
  if (r.Transaction) {
    const std::string id = r.Transaction->ID();
    if (b.Transactions.size() == 1 && b.Transactions[0].ID() == id) co_return id;
  }
  if (r.WelcomeIdentity) {
    const std::string address = r.WelcomeIdentity->Address();
    if (!address.empty() && b.WelcomeAddress == address) co_return address;
  }
  co_return Fail("certificate did not settle requested operation");
}

}  // namespace ekv::chainnet
