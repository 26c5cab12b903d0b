// The member's side of a committee ballot: the prepare and accept steps,
// answered through the durable voter.
#include "chainnet/committee/agreement.hpp"
#include "ledger/approvals.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Status;
using base::Task;

// Only a rotating network asks for the proposal here, and only there does the answer carry an
// approval. Checks and signing come before the voter is asked, so a bad proposal is refused
// without leaving a promise behind. The caller keeps voter, signer, cfg and r alive until the task
// ends, because the coroutine holds them by pointer or reference across its waits.
Task<response> Agreement::answerPrepare(base::Context ctx, ledger::Voter* voter,
                                        const wallet::Wallet* signer, const ledger::Config& cfg,
                                        const request& r) {
  response out;
  if (cfg.Rotating()) {
    // The promise below is made for the height and parent of the request, so a proposal for
    // another place in the chain must not be approved along with it.
    if (!r.Proposal || r.Proposal->Block.Height != r.Height ||
        r.Proposal->Block.PreviousHash != r.ParentHash)
      co_return refusal("prepare requires a matching proposal");
    const ledger::Block& b = r.Proposal->Block;
    const int64_t now = this->now();
    Status st = co_await base::RunOn(base::BlockingPool(),
                                     [this, &b, now] { return ledger_->ValidateProposal(b, now); });
    if (!st) co_return errorResponse(st.error());
    st = co_await seams_.verify(ctx, *r.Proposal);
    if (!st) co_return errorResponse(st.error());
    auto approval = ledger::SignApproval(cfg, b, signer);
    if (!approval) co_return errorResponse(approval.error());
    out.Approval = std::move(*approval);
  }
  // The promise is on disk before it is signed.
  auto prepared = co_await base::RunOn(base::BlockingPool(), [voter, &r] {
    return voter->Prepare(r.Height, r.ParentHash, r.Ballot);
  });
  if (!prepared) {
    response refused = errorResponse(prepared.error());
    refused.Promised = voter->Promised();
    co_return refused;
  }
  out.Promise = std::move(prepared->Promise);
  out.Prior = std::move(prepared->Accepted);
  co_return out;
}

// Goes from the custody lock to the promises, the approvals, the check of the value and at last
// the durable vote. A refusal at one step returns before the voter is touched.
Task<response> Agreement::answerAccept(base::Context ctx, ledger::Voter* voter,
                                       const ledger::Config& cfg, const request& r) {
  if (!r.Proposal) co_return refusal("missing proposal");
  const ledger::Block& b = r.Proposal->Block;
  // No custody change may run while this node votes on a membership change.
  const bool rotation = b.Rotation.has_value();
  if (rotation) {
    if (auto st = co_await custody_->Lock(ctx); !st) co_return errorResponse(st.error());
  }
  // Built only after Lock succeeded, so a failed wait unlocks nothing. From here on each co_return
  // releases the gate through the destructor; without a rotation the pointer is null and nothing
  // is released.
  struct Hold {
    base::AsyncRwLock* g;
    ~Hold() {
      if (g != nullptr) g->Unlock();
    }
  } hold{rotation ? custody_ : nullptr};

  auto obliged = co_await base::RunOn(base::BlockingPool(), [this, &b, &r] {
    return ledger_->CheckCommitteePromises(b.Height, b.PreviousHash, r.Ballot, r.Promises);
  });
  if (!obliged) co_return errorResponse(obliged.error());
  if (cfg.Rotating() && !ledger::CheckApprovals(cfg, b, &ledger_->Verified()))
    co_return refusal("missing independent proposal approvals");
  if (!obliged->empty()) {
    // A value a quorum may have accepted is finished as it stands.
    if (b.Hash() != *obliged) co_return refusal("previously accepted value must be preserved");
  } else {
    Status st = co_await seams_.verify(ctx, *r.Proposal);
    if (!st) co_return errorResponse(st.error());
  }
  // Read after the waits above, so the voter judges the block by a fresh time.
  const int64_t now = this->now();
  auto vote = co_await base::RunOn(base::BlockingPool(), [voter, &b, now, &r] {
    return voter->Accept(b, now, r.Ballot, r.Promises);
  });
  if (!vote) {
    response refused = errorResponse(vote.error());
    refused.Promised = voter->Promised();
    co_return refused;
  }
  response out;
  out.Vote = std::move(*vote);
  co_return out;
}

}  // namespace ekv::chainnet
