// Validator rotation: the lowest answering seat polls the standby nodes for
// signed candidacies and proposes the handover; every member checks that it
// holds the successors' custody and reaches them before it votes.
#include "chainnet/committee/rotation.hpp"

#include <algorithm>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/rotation.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

// Stamps the peer with committeeClock_, the same clock rotationTargets hands to fresh, so a peer's
// age is a difference of two readings of one clock.
void Service::rememberStandby(const std::string& peer) {
  standby_.remember(peer, committeeClock_());
}

// Builds the poll list without duplicates: seen starts with this node and the roster, so no member
// that already answered is asked to become a standby. Remembered standbys go in ahead of other
// connected candidates, and a peer found in both sources keeps its earlier place. The index 0 in
// these entries is a filler, not a seat.
std::vector<member> Service::rotationTargets(const std::vector<member>& roster) {
  std::set<std::string> seen{node->ID()};
  for (const auto& m : roster) seen.insert(m.id);
  std::vector<member> out;
  for (auto& p : standby_.fresh(
           committeeClock_(), [this](const std::string& id) { return node->ConnsToPeer(id) > 0; }))
    if (seen.insert(p).second) out.push_back(member{{}, 0, std::move(p)});
  for (auto& m : connectedCandidates())
    if (seen.insert(m.id).second) out.push_back(member{{}, 0, std::move(m.id)});
  return out;
}

// Sends one request to all targets and sifts the replies until each target is accounted for or the
// poll time runs out. Running out of time is not an error: what was accepted by then is returned,
// and RotateValidators decides whether it is enough.
Task<std::vector<ledger::Candidate>> Service::pollCandidates(base::Context ctx,
                                                             std::vector<member> targets,
                                                             std::string tip, std::string custody) {
  const ledger::Config cfg = ledger->Config();
  request r;
  r.Method = "committee-candidate";
  r.ParentHash = tip;
  r.Organizer = bindIdentity(*committeeSigner());
  base::CancelSource poll(ctx, std::chrono::steady_clock::now() + kCandidacyPoll);
  base::CancelOnExit end{poll};
  auto q = committeeFanout(CallContext(poll.Get()), targets, std::move(r));
  std::vector<ledger::Candidate> accepted;
  std::set<std::string> addresses;
  for (size_t taken = 0; taken < targets.size(); ++taken) {
    auto next = co_await nextReply(*q, poll.Get());
    if (!next) break;
    if (!next->err || !next->answer.Candidate) continue;
    ledger::Candidate c = std::move(*next->answer.Candidate);
    // The candidacy must name the very peer that was asked, so a node cannot pass on another's,
    // and its custody must equal the organizer's digest exactly. These plain comparisons come
    // before the verification on the worker pool.
    if (c.PeerID != next->target.id || c.Custody != custody) continue;
    const bool valid = co_await base::RunOn(
        base::CpuPool(), [&c, &cfg, &tip] { return ledger::VerifyCandidate(c, cfg, tip); });
    if (!valid || cfg.CommitteeIndex(c.PublicKey).second) continue;
    const std::string address = ledger::CandidateAddress(c);
    // Two candidacies with one address count once, else a single standby could fill two of the
    // needed places.
    if (addresses.contains(address) || !ledger->EligibleValidator(address)) continue;
    addresses.insert(address);
    accepted.push_back(std::move(c));
  }
  co_return accepted;
}

// Returns Ok without a block whenever this is not the moment or the node to organize, so a caller
// can simply try again later. Errors are kept for custody that is not ready, a cancelled context,
// and a block that cannot be made or certified.
Task<Status> Service::RotateValidators(base::Context ctx) {
  const ledger::Config cfg = ledger->Config();
  if (!cfg.Rotating() || !ActiveValidator() || engine == nullptr || !ledger->RotationReady())
    co_return base::Ok();
  const std::vector<member> roster = co_await committeeRoster(CallContext(ctx), false);
  // The lower bound of 1 also makes an empty roster return here, before front() is read.
  if (roster.size() < static_cast<size_t>(std::max(cfg.Quorum(), 1)) ||
      roster.front().id != node->ID())
    co_return base::Ok();

  const bool pair = cfg.PairNetwork();
  const std::vector<std::string> active = ledger::ActiveAddresses(cfg);
  const bool founding = pair && active == cfg.CommitteeAddresses;
  const size_t size = static_cast<size_t>(cfg.CommitteeSize());
  // A founding pair needs two successors and a later pair rotation one; outside the pair network,
  // a committee of three needs four and other sizes one.
  const size_t needed = pair ? (founding ? 2 : 1) : (size == 3 ? 4 : 1);
  std::vector<member> targets = rotationTargets(roster);
  if (targets.size() < needed) co_return base::Ok();

  // The candidacies are signed for this parent, so the tip is kept and compared again after each
  // stretch in which a block may have been applied.
  const std::string tip = ledger->Tip();
  const std::string custody =
      co_await base::RunOn(base::BlockingPool(), [this] { return engine->CustodyDigest(); });
  if (custody.empty()) co_return Fail("custody not ready for handover");
  std::vector<ledger::Candidate> accepted =
      co_await pollCandidates(ctx, std::move(targets), tip, custody);
  if (auto st = ctx.Err(); !st) co_return st;
  if (accepted.size() < needed || ledger->Tip() != tip) co_return base::Ok();

  auto byAddress = [](const ledger::Candidate& x, const ledger::Candidate& y) {
    return ledger::CandidateAddress(x) < ledger::CandidateAddress(y);
  };
  // Sorting removes the influence of arrival order, and the tip then chooses where to start. With
  // 5 accepted and a tipIndex of 7, start is 2, and taking 4 picks places 2, 3, 4 and 0.
  std::sort(accepted.begin(), accepted.end(), byAddress);
  const size_t start = tipIndex(tip) % accepted.size();

  size_t take = needed;
  std::string outgoing;
  if (pair) {
    // std::min keeps the unsigned subtraction from wrapping when the committee is larger than
    // kFreeSeats; free is then 0.
    const size_t free = founding ? kFreeSeats : kFreeSeats - std::min(size, kFreeSeats);
    // A short roster means some seat is silent. The lowest silent seat that the ledger calls
    // replaceable leaves; with three seats and answers from 0 and 2, that can be seat 1. A silent
    // seat that is not replaceable is passed over.
    if (!founding && roster.size() < size) {
      std::set<uint16_t> answered;
      for (const auto& m : roster) answered.insert(m.index);
      for (size_t i = 0; i < active.size(); ++i) {
        if (answered.contains(static_cast<uint16_t>(i))) continue;
        if (ledger->ReplaceableValidator(active[i])) {
          outgoing = active[i];
          break;
        }
      }
    }
    // A leaving seat is exchanged for one successor; without one, candidates can only fill free
    // seats, and take becomes 0 when there are none.
    take = outgoing.empty() ? std::min(free, accepted.size()) : 1;
  }
  if (take == 0) co_return base::Ok();
  ledger::Rotation rotation;
  for (size_t i = 0; i < take; ++i)
    rotation.Candidates.push_back(accepted[(start + i) % accepted.size()]);
  // The pick may have wrapped round the end of the list, as in 2, 3, 4, 0, so the chosen ones are
  // put back in address order.
  std::sort(rotation.Candidates.begin(), rotation.Candidates.end(), byAddress);
  if (!pair && take == 1) outgoing = outgoingSeat(active, roster, tip);
  rotation.Remove = std::move(outgoing);

  // A settlement waiting for the gate goes first; rotation retries later.
  if (!coordinatorMu_.TryLock()) co_return base::Ok();
  // The gate stays held while the proposal is voted on and is given back on each return below,
  // failures included.
  struct Release {
    coordinatorGate& g;
    ~Release() { g.Unlock(); }
  } release{coordinatorMu_};
  // The gate's last holder may have moved the tip or this node's seat may be gone, so both are
  // checked again under the gate.
  if (ledger->Tip() != tip || !ActiveValidator()) co_return base::Ok();
  auto block = ledger->MakeRotationBlock(rotation, committeeNow());
  if (!block) co_return Fail(std::move(block).error());
  committeeProposal p;
  p.Block = std::move(*block);
  auto certified = co_await proposeCommittee(CallContext(ctx), roster, std::move(p));
  if (!certified) co_return Fail(std::move(certified).error());
  co_return base::Ok();
}

// Checks the asker first (identity bound to this peer and genesis, then a seat), then this node's
// own standing. Refusals travel as text in out.Error.
Task<response> Service::answerCandidacy(std::string peer, request r) {
  response out;
  const ledger::Config cfg = ledger->Config();
  if (!cfg.Rotating() || !r.Organizer || !r.Organizer->Verify(peer, genesis_)) {
    out.Error = "candidate request requires an authenticated organizer";
    co_return out;
  }
  if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second) {
    out.Error = "candidate request requires an active validator";
    co_return out;
  }
  const wallet::Wallet* signer = committeeSigner();
  // The candidacy is signed with wallet_, so the committee signer must be that same wallet, and
  // its key must not hold a seat yet.
  if (signer == nullptr || signer->Address() != wallet_->Address() ||
      cfg.CommitteeIndex(signer->PublicKey()).second || engine == nullptr ||
      !ledger->RotationReady() || !ledger->EligibleValidator(wallet_->Address()) ||
      ledger->Tip() != r.ParentHash) {
    out.Error = "standby not eligible at this parent";
    co_return out;
  }
  const std::string custody =
      co_await base::RunOn(base::BlockingPool(), [this] { return engine->CustodyDigest(); });
  // The digest was computed on another thread, and a block applied meanwhile would make the
  // requested parent stale.
  if (custody.empty() || ledger->Tip() != r.ParentHash) {
    out.Error = "standby state unavailable";
    co_return out;
  }
  const std::string self = node->ID();
  out.Candidate = co_await base::RunOn(base::CpuPool(), [this, &r, &self, &cfg, &custody] {
    return ledger::NewCandidate(wallet_, r.ParentHash, self, cfg, {custody});
  });
  co_return out;
}

// Run by a member before its vote: it compares the candidates with a digest it computes itself,
// not with anything the organizer states.
Task<Status> Service::checkHandover(const ledger::Block& b) {
  if (engine == nullptr || !b.Rotation) co_return Fail("handover requires replicated custody");
  const std::string custody =
      co_await base::RunOn(base::BlockingPool(), [this] { return engine->CustodyDigest(); });
  if (custody.empty()) co_return Fail("cannot verify local custody");
  for (const auto& c : b.Rotation->Candidates) {
    if (c.Custody != custody) co_return Fail("candidate custody not synchronized");
    // Parsing comes first so that a malformed ID is refused before the connection lookup; both
    // cases give the same error.
    if (!libp2p::PeerId::Parse(c.PeerID) || node->ConnsToPeer(c.PeerID) == 0)
      co_return Fail("candidate not connected");
  }
  co_return base::Ok();
}

}  // namespace ekv::chainnet
