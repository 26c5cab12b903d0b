// The committee's settlement of each closed slot: the lowest answering seat
// collects a quorum of capacity reports, builds the candidate block and
// has the committee certify it; every voter rebuilds the block itself.
#include <algorithm>

#include <asio/steady_timer.hpp>

#include "chainnet/storage/capacity.hpp"
#include "chainnet/storage/capacity_rounds.hpp"
#include "platform/base/pool.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

// Each call works on one slot at most: the previous one if it is marked for a retry and still due,
// otherwise the latest.
Task<Status> CapacityRounds::SettleCommitteeStorage(base::Context ctx) {
  const ledger::Config cfg = ledger_->Config();
  auto [latest, ok] = rewards::LatestCompletedSlot(agreement_->now(), cfg);
  if (!ok) co_return base::Ok();
  // The check for zero keeps `latest - 1` from wrapping around.
  if (latest > 0 && uploadReservationsEnabled(*ledger_)) {
    uint64_t marked = latest;
    // The mark is slot plus one, so a mark equal to `latest` means the slot before it was left
    // open. If slot 41 left 42, the call that finds 42 as latest clears the mark and tries 41 once
    // more. The exchange clears it even when 41 is no longer due.
    if (lastAttempt_.compare_exchange_strong(marked, 0) && ledger_->RewardDue(latest - 1))
      co_return co_await settleCommitteeSlot(std::move(ctx), latest - 1);
  }
  co_return co_await settleCommitteeSlot(std::move(ctx), latest);
}

namespace {

bool governanceDue(const ledger::Ledger& l, uint64_t slot) {
  return l.PriceWindowTransitionDue(slot) || l.HourlyCloseDue(slot);
}

}  // namespace

Task<Status> CapacityRounds::settleCommitteeSlot(base::Context ctx, uint64_t slot) {
  const ledger::Config cfg = ledger_->Config();
  if (!seams_.authority() || !cfg.IsCommittee()) co_return base::Ok();
  bool governance = governanceDue(*ledger_, slot);
  const bool reservations = uploadReservationsEnabled(*ledger_) && slot < cfg.TerminalSlots();
  // On this economy, with no governance change due, an empty engine means there is nothing to
  // settle, so the committee is not asked at all.
  if (cfg.EconomyVersion == 3 && !cfg.PairNetwork() && !governance && reservations) {
    auto [ready, weights] = co_await base::RunOn(
        base::BlockingPool(), [this, slot] { return engine_->ReadyCapacity(slot); });
    if (ready.empty() && weights.empty()) co_return base::Ok();
  }
  if (!(governance || engine_->HasLabWork() || reservations) || !ledger_->RewardDue(slot))
    co_return base::Ok();

  std::vector<member> members = co_await agreement_->roster(CallContext(ctx), reservations);
  if (members.size() < static_cast<size_t>(cfg.Quorum()))
    co_return Fail(std::string(kWaitingForValidators));
  // Members other than the first in the roster stop here with success and leave the slot to that
  // one.
  if (members.front().id != node_->ID()) co_return base::Ok();

  if (auto held = co_await seams_.gate->acquire(ctx, true); !held) co_return held;
  // Unlocks on every way out, including the early returns below; a solo settlement is awaited
  // inside this scope and so runs under the gate.
  struct Release {
    coordinatorGate& g;
    ~Release() { g.Unlock(); }
  } release{*seams_.gate};
  // Waiting for the roster and the gate takes time, and another round may have settled the slot
  // meanwhile. The governance answer is read again below for the same reason.
  if (!ledger_->RewardDue(slot)) co_return base::Ok();
  if (sharedCapacityEnabled(*ledger_) &&
      std::any_of(members.begin(), members.end(),
                  [](const member& m) { return !m.solo.empty(); })) {
    const bool solo = co_await base::RunOn(
        base::BlockingPool(), [this, &members, slot] { return seams_.soloDue(members, slot); });
    if (solo) co_return co_await seams_.settleSolo(std::move(ctx), std::move(members), slot);
  }

  // Reports and candidate are both tied to this one tip. If the ledger moves on before collection
  // starts, the window check there fails and no reports come back.
  const std::string parent = ledger_->Tip();
  governance = governanceDue(*ledger_, slot);
  std::vector<capacityReport> reports;
  if (reservations && !governance) {
    auto [latest, ok] = rewards::LatestCompletedSlot(agreement_->now(), ledger_->Config());
    // Set before collecting, so every failure from here on leaves the slot marked. Only the latest
    // slot is marked: a retry of 41 while 42 is latest does not mark itself again, which limits it
    // to one.
    if (ok && latest == slot) lastAttempt_.exchange(slot + 1);
    reports = co_await collectCapacity(ctx, members, slot, parent);
    if (reports.empty()) {
      // No reports is an error only while the slot is still due; if it was settled meanwhile,
      // there is nothing to wait for.
      if (ledger_->RewardDue(slot)) co_return Fail(std::string(kWaitingForReports));
      co_return base::Ok();
    }
  }

  Result<ledger::Block> built = governance ? ledger_->MakeCapacityBlock(slot, {}, {}, {})
                                           : Result<ledger::Block>(ledger::Block{});
  if (!governance) {
    built = co_await storageCandidate(ctx, slot, parent, reports);
    // A block with neither transactions nor hosts is not put to the committee. The mark, if set,
    // stays, so the slot gets its retry.
    if (built && built->Transactions.empty() && built->VerifiedHosts.empty()) co_return base::Ok();
  }
  if (!built) co_return Fail(std::move(built).error());
  ledger::Block block = std::move(*built);
  // Taken before the block is moved into the proposal, to be compared with what the committee
  // certifies.
  const std::string proposed = block.Hash();
  committeeProposal p;
  p.Capacity = std::move(reports);
  p.Storage = true;
  p.Block = std::move(block);
  auto certified = co_await agreement_->propose(CallContext(ctx), members, std::move(p));
  if (!certified) co_return Fail(std::move(certified).error());
  if (certified->Hash() == proposed) {
    // Cleared only if it still stands for this slot, so a mark set for another one survives.
    uint64_t marked = slot + 1;
    lastAttempt_.compare_exchange_strong(marked, 0);
  }
  co_return base::Ok();
}

Task<std::vector<capacityReport>> CapacityRounds::collectCapacity(base::Context ctx,
                                                                  std::vector<member> members,
                                                                  uint64_t slot,
                                                                  std::string parent) {
  std::vector<capacityReport> counted;
  // An empty result covers every failure here: a round no longer current, no signing seat or too
  // few reports.
  if (!capacityWindow(slot, parent)) co_return counted;
  const wallet::Wallet* seat = agreement_->signer();
  if (seat == nullptr) co_return counted;
  const ledger::Config cfg = ledger_->Config();
  const size_t quorum = static_cast<size_t>(cfg.Quorum());

  base::CancelSource window(ctx, std::chrono::steady_clock::now() + kCapacityWindow);
  request r;
  r.Method = "committee-capacity";
  r.CapacitySlot = slot;
  r.ParentHash = parent;
  r.Organizer = agreement_->bind(*seat);
  std::optional<sampleSet> set;
  std::string expected;
  if (cfg.PairNetwork()) {
    // Samples come first because each report must commit to the finished set. Their collection
    // runs inside the same capacity window and uses up part of it.
    set = co_await collectPairSamples(CallContext(window.Get()), slot, parent, *r.Organizer);
    r.SampleSet = set;
    expected = set->commitment();
  }

  // Cancelled when the grace after the quorum has passed, or the window.
  base::CancelSource fanout(window.Get());
  base::CancelOnExit end{fanout};
  auto q = agreement_->fanout(CallContext(fanout.Get()), members, std::move(r));
  asio::steady_timer grace(node_->Executor());
  bool armed = false;
  // Each reply uses up one turn, valid or not, so the loop ends once every member is accounted
  // for.
  for (size_t taken = 0; taken < members.size(); ++taken) {
    std::optional<memberReply> reply;
    // Before the quorum only the queue is awaited; afterwards it races the grace timer. With a
    // quorum of 3 among 5 members, the third valid report starts the timer, and a fourth is still
    // counted if it arrives before the timer fires.
    if (armed) {
      auto ev = co_await base::FirstOf(q->async_receive(base::kAsTuple),
                                       grace.async_wait(base::kAsTuple));
      if (ev.index() == 1) break;
      auto& got = std::get<0>(ev);
      if (std::get<0>(got)) break;
      reply = std::move(std::get<1>(got));
    } else {
      auto [ec, got] = co_await q->async_receive(base::kAsTuple);
      if (ec) break;
      reply = std::move(got);
    }
    // `err` tests true on success here, so this skips failed calls and answers without a report.
    if (!reply->err || !reply->answer.Capacity) continue;
    capacityReport rep = std::move(*reply->answer.Capacity);
    const member& m = reply->target;
    // Ties the report to the member that was asked: its peer ID and its seat's index must both
    // match, so one member cannot pass on another's report. A report that already carries a set is
    // refused, since the organizer attaches it below.
    const bool ok = co_await base::RunOn(base::CpuPool(), [&] {
      return !rep.Solo && !rep.Set && rep.SetHash == expected && rep.Peer == m.id &&
             rep.valid(slot, parent, cfg) && cfg.CommitteeIndex(rep.Seat).first == m.index;
    });
    if (!ok) continue;
    counted.push_back(std::move(rep));
    if (counted.size() == quorum && !armed) {
      grace.expires_after(rewardGrace(agreement_->clock(), cfg));
      armed = true;
    }
  }
  grace.cancel();
  if (counted.size() < quorum) co_return std::vector<capacityReport>{};
  // One copy of the set travels with the first report; the others refer to it by hash.
  if (set) counted.front().Set = std::move(set);
  co_return counted;
}

Task<Status> CapacityRounds::verifyCommitteeStorage(base::Context ctx,
                                                    std::vector<capacityReport> reports,
                                                    ledger::Block proposed) {
  if (engine_ == nullptr || !proposed.Certificate.empty() || !proposed.Signature.empty() ||
      !proposed.WelcomeAddress.empty())
    co_return Fail("invalid storage proposal");
  // A block with content is rebuilt from the reports on the same slot and parent, and must match
  // by hash. An empty one can only be a governance step, so it must come without reports and be
  // due on this node's own ledger.
  if (!proposed.Transactions.empty() || !proposed.VerifiedHosts.empty()) {
    auto own = co_await storageCandidate(std::move(ctx), proposed.Slot, proposed.PreviousHash,
                                         std::move(reports));
    if (!own) co_return Fail(std::move(own).error());
    if (own->Hash() != proposed.Hash())
      co_return Fail("proposal differs from this validator's independently verified storage");
    co_return base::Ok();
  }
  if (!reports.empty() || !governanceDue(*ledger_, proposed.Slot))
    co_return Fail("no governance transition at this slot");
  co_return ledger_->ValidateProposal(proposed, agreement_->now());
}

}  // namespace ekv::chainnet
