// Double votes become evidence, evidence a penalty block, and a ban the
// purge of the pieces that only the banned owner paid for.
#include <algorithm>

#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

std::vector<ledger::Penalty> conflictEvidence(const ledger::Ledger& l, const ledger::Block& b) {
  std::vector<ledger::Penalty> out;
  const ledger::Config cfg = l.Config();
  if (!cfg.Rotating() || b.Certificate.size() > kConflictAttestations) return out;
  if (b.ChainID != cfg.ChainID) return out;
  auto [local, known] = l.BlockAt(b.Height);
  if (!known || local.PreviousHash != b.PreviousHash) return out;
  const std::string other = b.Hash();
  for (const auto& a : b.Certificate) {
    if (a.Signature.size() != 64) continue;
    auto mine =
        std::find_if(local.Certificate.begin(), local.Certificate.end(), [&a](const auto& m) {
          return m.Member == a.Member && m.Ballot == a.Ballot && m.PublicKey == a.PublicKey;
        });
    if (mine == local.Certificate.end()) continue;
    out.push_back(ledger::Penalty{b.Height, a.Member, encoding::HexEncode(a.PublicKey), a.Ballot,
                                  encoding::HexEncode(mine->Signature), other,
                                  encoding::HexEncode(a.Signature)});
  }
  return out;
}

void Service::observeConflict(const ledger::Block& b) {
  // What the ledger refuses is not filed; nobody waits for the answer.
  for (const auto& p : conflictEvidence(*ledger, b)) (void)receivePenalty(p);
}

response Service::receivePenalty(const std::optional<ledger::Penalty>& evidence) {
  if (!evidence) return refusal("no proof of equivocation");
  // Asked before the tracker's lock: the ledger takes its own.
  if (!ledger->MakePenaltyBlock(*evidence)) return refusal("invalid evidence");
  response out;
  std::lock_guard lk(penalties_.mu);
  auto& q = penalties_.awaiting;
  if (std::find(q.begin(), q.end(), *evidence) == q.end()) {
    if (q.size() >= kEvidenceQueue) return refusal("evidence queue full");
    q.push_back(*evidence);
  }
  out.Accepted = evidence->Hash;
  return out;
}

Task<Status> Service::SettlePenalties(base::Context ctx) {
  ledger::Penalty front;
  {
    std::lock_guard lk(penalties_.mu);
    if (penalties_.awaiting.empty()) co_return base::Ok();
    front = penalties_.awaiting.front();
  }
  auto built = co_await base::RunOn(base::CpuPool(),
                                    [this, &front] { return ledger->MakePenaltyBlock(front); });
  if (!built) {
    // Stale: most often the offender's ban has landed by now.
    std::lock_guard lk(penalties_.mu);
    auto& q = penalties_.awaiting;
    if (!q.empty() && q.front() == front) q.pop_front();
    co_return base::Ok();
  }

  std::vector<member> members = co_await committeeRoster(CallContext(ctx), false);
  if (ActiveValidator()) {
    if (members.size() < static_cast<size_t>(ledger->Config().Quorum()))
      co_return Fail("waiting for evidence quorum");
    if (auto held = co_await coordinatorMu_.acquire(ctx, false); !held) co_return held;
    struct Release {
      coordinatorGate& g;
      ~Release() { g.Unlock(); }
    } release{coordinatorMu_};
    // The tip may have moved while the gate was busy.
    built = co_await base::RunOn(base::CpuPool(),
                                 [this, &front] { return ledger->MakePenaltyBlock(front); });
    if (!built) co_return Fail(std::move(built).error());
    committeeProposal p;
    p.Block = std::move(*built);
    auto certified = co_await proposeCommittee(CallContext(ctx), std::move(members), std::move(p));
    if (!certified) co_return Fail(std::move(certified).error());
    co_return base::Ok();
  }

  // Without a seat: hand the evidence to the members; it stays queued and
  // goes again next time, until the ledger calls it stale.
  request r;
  r.Method = "committee-evidence";
  r.Penalty = front;
  base::CancelSource calls(ctx);
  base::CancelOnExit end{calls};
  auto q = committeeFanout(CallContext(calls.Get()), members, std::move(r));
  for (size_t i = 0; i < members.size(); ++i) {
    auto [ec, reply] = co_await q->async_receive(base::kAsTuple);
    if (ec) break;
  }
  co_return base::Ok();
}

Task<Status> Service::suspendedOwner(base::Context ctx, std::string lease_id, std::string owner) {
  if (!ctx.Err() || !ledger->Banned(owner) || !ledger->StoragePaidBy(lease_id, owner))
    co_return Fail("missing certified suspension");
  co_return base::Ok();
}

Task<Status> Service::purgePenalized(base::Context ctx, std::string lease_id, std::string owner,
                                     std::string hash) {
  // Named, not a temporary of the await: g++ 12 destroys those twice.
  PurgeAuthorization authorize = [this, lease_id, owner](base::Context c) {
    return suspendedOwner(std::move(c), lease_id, owner);
  };
  co_return co_await node->PurgeAuthorized(std::move(ctx), std::move(lease_id), std::move(hash),
                                           std::move(authorize));
}

Task<Status> Service::PurgePenalizedUploads(base::Context ctx, storage::Deroz* vault) {
  if (vault == nullptr) co_return base::Ok();
  co_return co_await purgePenalizedWith(std::move(ctx),
                                        [vault](const std::string& lease_id, int64_t max) {
                                          return vault->LeasePieces(lease_id, max);
                                        });
}

Task<Status> Service::purgePenalizedWith(base::Context ctx, LeasePieces pieces) {
  if (!ledger->Config().Rotating()) co_return base::Ok();
  auto sanctioned =
      co_await base::RunOn(base::BlockingPool(), [this] { return ledger->SanctionedContracts(); });
  // Absent means nothing is sanctioned: the ledger's read has no failure.
  if (!sanctioned) co_return base::Ok();
  Status approval = base::Ok();
  for (const auto& [lease_id, owner] : *sanctioned) {
    for (int batch = 0; batch < kPurgeBatches; ++batch) {
      if (auto live = ctx.Err(); !live) co_return live;
      auto hashes = co_await base::RunOn(
          base::BlockingPool(), [&pieces, &lease_id] { return pieces(lease_id, kPurgeBatch); });
      if (hashes.empty()) break;
      base::CancelSource bounded(ctx, std::chrono::steady_clock::now() + kPurgeApprovalTimeout);
      // Named, not a temporary of the await: g++ 12 destroys those twice.
      PurgeRequest batch_request{lease_id, owner, hashes};
      CallContext approval_ctx(bounded.Get());
      Status approved = co_await checkPurgeQuorum(approval_ctx, std::move(batch_request));
      bounded.Cancel();
      if (!approved) {
        approval = std::move(approved);
        break;
      }
      for (auto& hash : hashes) {
        if (auto st = co_await purgePenalized(ctx, lease_id, owner, std::move(hash)); !st)
          co_return st;
      }
    }
  }
  co_return approval;
}

}  // namespace ekv::chainnet
