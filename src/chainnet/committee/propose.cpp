// The organizer's side of a committee block: promises from a quorum for a
// fresh ballot, then votes for one value, which form the commit certificate.
#include <map>

#include "chainnet/committee/agreement.hpp"
#include "ledger/approvals.hpp"
#include "ledger/committee.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

constexpr int kMaxBallots = 3;

struct Prepared {
  std::vector<ledger::Promise> promises;
  std::vector<ledger::Attestation> approvals;
  std::map<std::string, ledger::Block> priors;
  bool starter = false;
};

// Whether one prepare answer counts, with what it brings.
bool keepPromise(const ledger::Config& cfg, const ledger::Block& b, uint64_t ballot,
                 const memberReply& reply, Prepared& into, const std::string& starter,
                 crypto::Ed25519Verified* verified) {
  const response& a = reply.answer;
  if (!a.Promise) return false;
  const ledger::Promise& p = *a.Promise;
  if (p.Member != reply.target.index || p.Height != b.Height || p.Parent != b.PreviousHash)
    return false;
  if (p.Ballot != ballot || !ledger::VerifyPromise(cfg, p, verified)) return false;
  const bool rotating = cfg.Rotating();
  if (rotating && (!a.Approval || a.Approval->Member != reply.target.index ||
                   !ledger::VerifyApproval(cfg, b, *a.Approval, verified)))
    return false;
  if (!p.AcceptedHash.empty()) {
    if (!a.Prior || a.Prior->Hash() != p.AcceptedHash) return false;
    if (rotating && !ledger::CheckApprovals(cfg, *a.Prior, verified)) return false;
    into.priors.emplace(p.AcceptedHash, *a.Prior);
  }
  if (!starter.empty() && wallet::AddressFromPublicKey(p.PublicKey) == starter) into.starter = true;
  if (rotating) into.approvals.push_back(*a.Approval);
  into.promises.push_back(p);
  return true;
}

// One fan-out of a ballot under the proposer's context: the calls carry its
// wallet priority, and those still in flight end with the step.
class ballotStep {
 public:
  ballotStep(Agreement& agreement, const CallContext& parent, const std::vector<member>& members,
             request r)
      : step_(parent.ctx) {
    CallContext sub(step_.Get());
    sub.wallet_priority = parent.wallet_priority;
    replies_ = agreement.fanout(std::move(sub), members, std::move(r));
  }
  ballotStep(const ballotStep&) = delete;
  ballotStep& operator=(const ballotStep&) = delete;

  ReplyQueue& replies() { return *replies_; }

 private:
  base::CancelSource step_;
  base::CancelOnExit end_{step_};
  std::shared_ptr<ReplyQueue> replies_;
};

}  // namespace

Task<Result<ledger::Block>> Agreement::propose(CallContext ctx, std::vector<member> members,
                                               committeeProposal proposal) {
  if (auto st = co_await seams_.verify(ctx.ctx, proposal); !st) co_return Fail(st.error());
  ledger::Voter* voter = this->voter();
  if (voter == nullptr) co_return Fail("validator no longer active");
  const Identity organizer = seams_.bind(*signer());
  const ledger::Config cfg = ledger_->Config();
  const size_t quorum = static_cast<size_t>(cfg.Quorum());
  const bool rotating = cfg.Rotating();
  // While the test start is open a quorum must include the starter.
  const std::string starter = ledger_->StarterOpen() ? cfg.TestStarter : std::string();
  uint64_t floor = voter->Promised();
  // The promises that reach a quorum are checked as the ledger will check
  // them in the same hop as the last one's signature.
  const auto complete = [&starter, quorum](const Prepared& p) {
    return (starter.empty() || p.starter) && p.promises.size() >= quorum;
  };
  std::optional<base::Result<std::string>> obliged;

  uint64_t ballot = 0;
  Prepared got;
  for (int round = 1;; ++round) {
    // The proposal's check and the first ballot: one hop.
    const bool check = round == 1;
    const int64_t now = this->now();
    const ledger::Block& b = proposal.Block;
    auto drawn = co_await base::RunOn(
        base::BlockingPool(), [this, &b, now, voter, floor, check]() -> base::Result<uint64_t> {
          if (check) EKV_CHECK(ledger_->ValidateProposal(b, now));
          return voter->NextBallot(floor);
        });
    if (!drawn) co_return Fail(drawn.error());
    ballot = *drawn;
    got = Prepared{};
    request r;
    r.Method = "committee-prepare";
    r.Ballot = ballot;
    r.Height = proposal.Block.Height;
    r.ParentHash = proposal.Block.PreviousHash;
    r.Organizer = organizer;
    if (rotating) r.Proposal = proposal;

    bool higher = false;
    {
      ballotStep step(*this, ctx, members, std::move(r));
      for (size_t taken = 0; taken < members.size(); ++taken) {
        auto reply = co_await nextReply(step.replies(), ctx.ctx);
        if (!reply) break;
        if (!reply->err) {
          floor = std::max(floor, reply->answer.Promised);
          if (reply->answer.Promised > ballot) higher = true;
          continue;
        }
        // A few signature checks per answer, off the I/O threads; on the
        // blocking pool, as the ledger's check may wait for its lock.
        co_await base::RunOn(base::BlockingPool(), [&] {
          if (!keepPromise(cfg, proposal.Block, ballot, *reply, got, starter,
                           &ledger_->Verified()) ||
              !complete(got))
            return;
          const ledger::Block& b = proposal.Block;
          obliged = ledger_->CheckCommitteePromises(b.Height, b.PreviousHash, ballot, got.promises);
        });
        if (complete(got)) break;
      }
    }
    if (complete(got)) break;
    if (auto st = ctx.ctx.Err(); !st) co_return Fail(st.error());
    if (!higher) co_return Fail("insufficient committee promises");
    // The last ballot's promises go to the ledger's check as they are.
    if (round == kMaxBallots) break;
  }

  ledger::Block& block = proposal.Block;
  {
    if (!obliged) {
      const auto& promises = got.promises;
      obliged = co_await base::RunOn(base::BlockingPool(), [this, &block, ballot, &promises] {
        return ledger_->CheckCommitteePromises(block.Height, block.PreviousHash, ballot, promises);
      });
    }
    if (!*obliged) co_return Fail(obliged->error());
    if (!(*obliged)->empty()) {
      // A quorum may have accepted this value at the height: finish it.
      auto it = got.priors.find(**obliged);
      if (it == got.priors.end()) co_return Fail("missing accepted proposal for recovery");
      block = std::move(it->second);
    } else if (rotating) {
      block.Approvals = got.approvals;
    }
  }
  block.Certificate.clear();
  if (rotating) {
    const bool approved = co_await base::RunOn(base::CpuPool(), [this, &cfg, &block] {
      return ledger::CheckApprovals(cfg, block, &ledger_->Verified());
    });
    if (!approved) co_return Fail("committee evidence approvals unavailable");
  }

  bool starter_voted = false;
  {
    request r;
    r.Method = "committee-accept";
    r.Organizer = organizer;
    r.Proposal = proposal;
    r.Ballot = ballot;
    r.Promises = got.promises;
    ballotStep step(*this, ctx, members, std::move(r));
    for (size_t taken = 0; taken < members.size(); ++taken) {
      auto reply = co_await nextReply(step.replies(), ctx.ctx);
      if (!reply) break;
      if (!reply->err || !reply->answer.Vote) continue;
      const ledger::Attestation& v = *reply->answer.Vote;
      if (v.Member != reply->target.index) continue;
      const bool valid = co_await base::RunOn(base::CpuPool(), [this, &cfg, &block, &v] {
        return ledger::VerifyAttestation(cfg, block, v, &ledger_->Verified());
      });
      if (!valid) continue;
      if (!starter.empty() && wallet::AddressFromPublicKey(v.PublicKey) == starter)
        starter_voted = true;
      block.Certificate.push_back(v);
      if ((starter.empty() || starter_voted) && block.Certificate.size() >= quorum) break;
    }
  }
  if ((!starter.empty() && !starter_voted) || block.Certificate.size() < quorum)
    co_return Fail("insufficient matching votes; operation not finalized");

  // The members save the certified block while this seat saves its own:
  // the quorum's votes already decide it, and a member that missed it
  // catches up. The answer still waits for this seat's save.
  auto announced = startAnnouncement(ctx, block);
  if (auto st = co_await seams_.apply(block); !st) co_return Fail(st.error());
  co_await awaitAnnouncement(std::move(announced));
  co_return block;
}

}  // namespace ekv::chainnet
