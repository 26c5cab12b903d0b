// The member's side of the committee protocol: who may ask what, and the
// prepare and accept steps answered through the durable voter.
#include "chainnet/service/service.hpp"
#include "ledger/approvals.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

bool userKind(std::string_view kind) {
  return kind == ledger::kKindTransfer || kind == ledger::kKindPrivateDelivery ||
         kind == ledger::kKindPriceVote;
}

}  // namespace

int64_t Service::committeeNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(committeeClock_().time_since_epoch())
      .count();
}

const wallet::Wallet* Service::committeeSigner() {
  std::lock_guard lk(committeeMu_);
  return committeeSigner_;
}

Status Service::validateCommitteeIntent(const std::optional<Identity>& claim,
                                        const ledger::Config& cfg, const ledger::Block& b,
                                        crypto::Ed25519Verified* verified) {
  if (!b.Certificate.empty() || !b.VerifiedHosts.empty() || !b.Signature.empty())
    return Fail("unexpected certificate or unverified storage claims");
  if (!b.WelcomeAddress.empty()) {
    if (!claim || !claim->Verify(claim->PeerID, ledger::GenesisID(cfg), verified) ||
        claim->Address() != b.WelcomeAddress || !b.Transactions.empty())
      return Fail("invalid welcome evidence");
    return base::Ok();
  }
  if (b.Transactions.size() != 1 || claim) return Fail("expected one signed transaction");
  const ledger::Transaction& tx = b.Transactions[0];
  if (!userKind(tx.Kind)) return Fail("storage settlement needs replicated proof evidence");
  return tx.Verify(cfg, verified);
}

Task<Status> Service::verifyCommitteeProposal(base::Context ctx, const committeeProposal& p) {
  (void)ctx;
  const ledger::Block& b = p.Block;
  const bool evidence = !p.Capacity.empty() || p.Storage || p.Claim.has_value();
  const int64_t now = committeeNow();
  auto validate = [this, &b, now]() -> Task<Status> {
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &b, now] { return ledger->ValidateProposal(b, now); });
  };
  if (b.Launch) {
    if (evidence) co_return Fail("unexpected evidence on a launch block");
    co_return co_await validate();
  }
  if (b.Penalty || b.Rotation) {
    if (evidence) co_return Fail("unexpected evidence on a membership block");
    Status st = co_await validate();
    if (!st || b.Penalty) co_return st;
    co_return co_await checkHandover(b);
  }
  if (!p.Capacity.empty() && p.Capacity[0].Solo)
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &p] { return verifySoloProposal(p); });
  // A block at or past this member's oldest isolated slot would pass it
  // before the committee paid it.
  if (SharedCapacityEnabled() && b.WelcomeAddress.empty()) {
    const std::vector<capacityReport> own = soloReports(1);
    if (!own.empty() && own.front().Slot <= b.Slot)
      co_return Fail("earlier solo rewards await reconciliation");
  }
  if (p.Storage) {
    if (p.Claim) co_return Fail("unexpected claim in storage proof");
    co_return co_await verifyCommitteeStorage(std::move(ctx), p.Capacity, b);
  }
  if (!p.Capacity.empty()) co_return Fail("unexpected capacity evidence");
  const ledger::Config cfg = ledger->Config();
  Status st = co_await base::RunOn(base::CpuPool(), [this, &p, &cfg, &b] {
    return validateCommitteeIntent(p.Claim, cfg, b, &ledger->Verified());
  });
  if (!st) co_return st;
  if (engine != nullptr && b.Transactions.size() == 1 && UploadReservationsEnabled()) {
    const bool allowed = co_await base::RunOn(
        base::BlockingPool(), [this, &b] { return engine->AllowsUserPayment(b.Transactions[0]); });
    if (!allowed) co_return Fail("transaction exceeds funds available after upload reservations");
  }
  co_return base::Ok();
}

Task<response> Service::handleCommittee(base::Context ctx, std::string peer, request r) {
  const ledger::Config cfg = ledger->Config();
  const std::string& m = r.Method;
  if (cfg.CommitteeSize() == 0) co_return refusal("committee unavailable");

  // Served by every node of a committee network; the work of the upkeep
  // methods comes with their own handlers.
  if (m == "committee-sample") co_return co_await answerSample(std::move(peer), std::move(r));
  if (m == "committee-evidence") {
    co_return co_await base::RunOn(base::CpuPool(),
                                   [this, &r] { return receivePenalty(r.Penalty); });
  }
  if (m == "committee-candidate") co_return co_await answerCandidacy(std::move(peer), std::move(r));
  if (m == "committee-outage-ready" || m == "committee-outage-sign")
    co_return co_await answerRecovery(std::move(peer), std::move(r));
  if (m == "committee-commit") {
    if (!r.Certified) co_return refusal("missing block");
    Status st = co_await applyCertificate(*r.Certified);
    if (!st) co_return errorResponse(st.error());
    response out;
    out.Accepted = r.Certified->Hash();
    co_return out;
  }

  ledger::Voter* voter = committeeVoter();
  if (voter == nullptr) co_return refusal("peer is not voting");
  const wallet::Wallet* signer = committeeSigner();

  if (m == "committee-member") {
    response out;
    out.Identity = bindIdentity(*signer);
    if (r.Organizer && r.Organizer->Verify(peer, genesis_, &ledger->Verified()) &&
        SharedCapacityEnabled() && cfg.CommitteeIndex(r.Organizer->PublicKey).second)
      out.SoloPage = soloReports(static_cast<int>(kSoloPage));
    co_return out;
  }
  if (m == "committee-submit") {
    if (r.WelcomeIdentity && !r.WelcomeIdentity->Verify(peer, genesis_, &ledger->Verified()))
      co_return refusal("invalid wallet activation binding");
    auto block = co_await coordinate(CallContext(ctx), std::move(r));
    if (!block) co_return errorResponse(block.error());
    response out;
    out.Blocks.push_back(std::move(*block));
    co_return out;
  }
  if (m == "committee-capacity") co_return co_await reportCapacity(std::move(peer), std::move(r));
  if (m == "committee-storage-heads" || m == "committee-storage-lease") {
    if (engine == nullptr || !r.Organizer ||
        !r.Organizer->Verify(peer, genesis_, &ledger->Verified()))
      co_return refusal("storage replication requires an authenticated committee member");
    if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second &&
        !(cfg.Rotating() && ledger->EligibleValidator(r.Organizer->Address())))
      co_return refusal("storage replication requires a current validator or an eligible standby");
    if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second) rememberStandby(peer);
    response out;
    if (m == "committee-storage-heads") {
      auto heads = co_await base::RunOn(base::BlockingPool(),
                                        [this, &r] { return engine->LeaseHeads(r.AfterLease); });
      if (!heads.empty()) {
        auto text = json::Encode(heads);
        if (!text) co_return errorResponse(text.error());
        out.LeaseHeads.text = std::move(*text);
      }
      co_return out;
    }
    auto [evidence, found] = co_await base::RunOn(
        base::BlockingPool(), [this, &r] { return engine->LeaseEvidence(r.RepairLeaseID); });
    if (!found) co_return refusal("unknown lease evidence");
    auto text = json::Encode(evidence);
    if (!text) co_return errorResponse(text.error());
    out.LeaseEvidence.text = std::move(*text);
    co_return out;
  }

  if (!r.Organizer || !r.Organizer->Verify(peer, genesis_, &ledger->Verified()))
    co_return refusal("missing authenticated organizer");
  const auto [seat, seated] = cfg.CommitteeIndex(r.Organizer->PublicKey);
  if (!seated || r.Ballot == 0 || r.Ballot % cfg.ballotStride() != seat)
    co_return refusal("ballot outside authenticated organizer identity");

  if (m == "committee-prepare") co_return co_await answerPrepare(ctx, voter, signer, cfg, r);
  if (m == "committee-accept") co_return co_await answerAccept(ctx, voter, cfg, r);
  co_return refusal("invalid committee request");
}

Task<response> Service::answerPrepare(base::Context ctx, ledger::Voter* voter,
                                      const wallet::Wallet* signer, const ledger::Config& cfg,
                                      const request& r) {
  response out;
  if (cfg.Rotating()) {
    if (!r.Proposal || r.Proposal->Block.Height != r.Height ||
        r.Proposal->Block.PreviousHash != r.ParentHash)
      co_return refusal("prepare requires a matching proposal");
    const ledger::Block& b = r.Proposal->Block;
    const int64_t now = committeeNow();
    Status st = co_await base::RunOn(base::BlockingPool(),
                                     [this, &b, now] { return ledger->ValidateProposal(b, now); });
    if (!st) co_return errorResponse(st.error());
    st = co_await verifyCommitteeProposal(ctx, *r.Proposal);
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

Task<response> Service::answerAccept(base::Context ctx, ledger::Voter* voter,
                                     const ledger::Config& cfg, const request& r) {
  if (!r.Proposal) co_return refusal("missing proposal");
  const ledger::Block& b = r.Proposal->Block;
  // No custody change may run while this node votes on a membership change.
  const bool rotation = b.Rotation.has_value();
  if (rotation) {
    if (auto st = co_await custody_.Lock(ctx); !st) co_return errorResponse(st.error());
  }
  struct Hold {
    CustodyGate* g;
    ~Hold() {
      if (g != nullptr) g->Unlock();
    }
  } hold{rotation ? &custody_ : nullptr};

  auto obliged = co_await base::RunOn(base::BlockingPool(), [this, &b, &r] {
    return ledger->CheckCommitteePromises(b.Height, b.PreviousHash, r.Ballot, r.Promises);
  });
  if (!obliged) co_return errorResponse(obliged.error());
  if (cfg.Rotating() && !ledger::CheckApprovals(cfg, b, &ledger->Verified()))
    co_return refusal("missing independent proposal approvals");
  if (!obliged->empty()) {
    // A value a quorum may have accepted is finished as it stands.
    if (b.Hash() != *obliged) co_return refusal("previously accepted value must be preserved");
  } else {
    Status st = co_await verifyCommitteeProposal(ctx, *r.Proposal);
    if (!st) co_return errorResponse(st.error());
  }
  const int64_t now = committeeNow();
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
