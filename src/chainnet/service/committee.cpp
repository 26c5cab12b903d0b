// The member's side of the committee protocol: who may ask what, and what a
// member checks of each kind of proposal before the agreement votes on it.
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

// The kinds a user may submit as a single signed transaction. validateCommitteeIntent refuses all
// others, since they need storage evidence.
bool userKind(std::string_view kind) {
  return kind == ledger::kKindTransfer || kind == ledger::kKindPrivateDelivery ||
         kind == ledger::kKindPriceVote;
}

}  // namespace

// Accepts two shapes: a welcome with an identity claim and no transactions, or exactly one user
// transaction and no claim.
Status Service::validateCommitteeIntent(const std::optional<Identity>& claim,
                                        const ledger::Config& cfg, const ledger::Block& b,
                                        crypto::Ed25519Verified* verified) {
  // A proposal that already carries any of these is refused outright, not stripped of them.
  if (!b.Certificate.empty() || !b.VerifiedHosts.empty() || !b.Signature.empty())
    return Fail("unexpected certificate or unverified storage claims");
  if (!b.WelcomeAddress.empty()) {
    // The claim is verified against the peer it names itself, since the sender is not known here;
    // handleCommittee checks it against the sender when it is submitted.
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

// Sorts the proposal by kind and refuses evidence that does not belong to that kind. The order
// matters: launch, membership and solo proposals have to leave before the check for unpaid solo
// rewards, which would otherwise hold them up too.
Task<Status> Service::verifyCommitteeProposal(base::Context ctx, const committeeProposal& p) {
  (void)ctx;
  const ledger::Block& b = p.Block;
  const bool evidence = !p.Capacity.empty() || p.Storage || p.Claim.has_value();
  const int64_t now = committeeNow();
  // Runs the ledger's own validation on the blocking pool. A coroutine lambda reads its captures
  // through the lambda object, which must therefore outlive each co_await on it, as this local
  // does.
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
    // A penalty needs nothing beyond the ledger's validation; a rotation must pass the handover
    // check as well.
    if (!st || b.Penalty) co_return st;
    co_return co_await checkHandover(b);
  }
  // The first report alone decides whether this is a solo proposal, so that path has to deal with
  // whatever reports follow it.
  if (!p.Capacity.empty() && p.Capacity[0].Solo)
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &p] { return verifySoloProposal(p); });
  // A block at or past this member's oldest isolated slot would pass it
  // before the committee paid it.
  if (SharedCapacityEnabled() && b.WelcomeAddress.empty()) {
    const std::vector<capacityReport> own = soloReports(1);
    // If the oldest unpaid slot is 40, blocks for slots 40 and 41 are refused and one for 39 goes
    // on. Welcome blocks are exempt.
    if (!own.empty() && own.front().Slot <= b.Slot)
      co_return Fail("earlier solo rewards await reconciliation");
  }
  if (p.Storage) {
    if (p.Claim) co_return Fail("unexpected claim in storage proof");
    co_return co_await verifyCommitteeStorage(std::move(ctx), p.Capacity, b);
  }
  // At this point the proposal is neither solo nor storage, so capacity reports have no place in
  // it.
  if (!p.Capacity.empty()) co_return Fail("unexpected capacity evidence");
  // A copy kept in this frame, because the pool thread reads it by reference.
  const ledger::Config cfg = ledger->Config();
  Status st = co_await base::RunOn(base::CpuPool(), [this, &p, &cfg, &b] {
    return validateCommitteeIntent(p.Claim, cfg, b, &ledger->Verified());
  });
  if (!st) co_return st;
  // Upload reservations are known to this member's engine, not to the ledger, so a correctly
  // signed payment can still be refused here. A welcome block has no transaction and skips this.
  if (engine != nullptr && b.Transactions.size() == 1 && UploadReservationsEnabled()) {
    const bool allowed = co_await base::RunOn(
        base::BlockingPool(), [this, &b] { return engine->AllowsUserPayment(b.Transactions[0]); });
    if (!allowed) co_return Fail("transaction exceeds funds available after upload reservations");
  }
  co_return base::Ok();
}

// Requests pass through tiers of growing demands: some are served by any node of a committee
// network, the next need this node to be voting, and prepare and accept also need an organizer
// with a seat and a matching ballot. Moving a method up drops the checks of the tiers it leaves.
Task<response> Service::handleCommittee(base::Context ctx, std::string peer, request r) {
  const ledger::Config cfg = ledger->Config();
  // Refers into `r`, so it must not be read once `r` has been moved; each branch that moves the
  // request returns.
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
    // No organizer is asked for, as the block has to stand on its certificate. It is not moved
    // from, because its hash makes up the answer.
    Status st = co_await applyCertificate(*r.Certified);
    if (!st) co_return errorResponse(st.error());
    response out;
    out.Accepted = r.Certified->Hash();
    co_return out;
  }

  // Everything below needs a voter, so a node without one refuses here.
  ledger::Voter* voter = committeeVoter();
  if (voter == nullptr) co_return refusal("peer is not voting");
  const wallet::Wallet* signer = committeeSigner();

  if (m == "committee-member") {
    response out;
    out.Identity = bindIdentity(*signer);
    // Anyone who asks gets the identity; the solo reports are added only for an organizer that is
    // proven to be the sender and holds a seat.
    if (r.Organizer && r.Organizer->Verify(peer, genesis_, &ledger->Verified()) &&
        SharedCapacityEnabled() && cfg.CommitteeIndex(r.Organizer->PublicKey).second)
      out.SoloPage = soloReports(static_cast<int>(kSoloPage));
    co_return out;
  }
  if (m == "committee-submit") {
    // Ties the welcome claim to the peer that sent it, so one peer cannot submit another's
    // identity. A request without a claim passes on to coordinate().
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
    // Besides seated members, a standby that is an eligible validator may copy storage evidence,
    // but only while the config is rotating.
    if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second &&
        !(cfg.Rotating() && ledger->EligibleValidator(r.Organizer->Address())))
      co_return refusal("storage replication requires a current validator or an eligible standby");
    if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second) rememberStandby(peer);
    response out;
    if (m == "committee-storage-heads") {
      auto heads = co_await base::RunOn(base::BlockingPool(),
                                        [this, &r] { return engine->LeaseHeads(r.AfterLease); });
      // With no heads after r.AfterLease the field stays unset, and the answer is still a success.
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

  // Unknown methods get this far as well, so without a proven organizer they are refused for that
  // reason and not as invalid.
  if (!r.Organizer || !r.Organizer->Verify(peer, genesis_, &ledger->Verified()))
    co_return refusal("missing authenticated organizer");
  const auto [seat, seated] = cfg.CommitteeIndex(r.Organizer->PublicKey);
  // A ballot belongs to the seat equal to its remainder: with a stride of 5, seat 2 owns 2, 7 and
  // 12, and no two seats can use the same ballot. Zero is excluded separately because its
  // remainder would match seat 0.
  if (!seated || r.Ballot == 0 || r.Ballot % cfg.ballotStride() != seat)
    co_return refusal("ballot outside authenticated organizer identity");

  if (m == "committee-prepare")
    co_return co_await agreement_->answerPrepare(ctx, voter, signer, cfg, r);
  if (m == "committee-accept") co_return co_await agreement_->answerAccept(ctx, voter, cfg, r);
  co_return refusal("invalid committee request");
}

}  // namespace ekv::chainnet
