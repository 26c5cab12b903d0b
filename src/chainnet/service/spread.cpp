// Automatic copies: which host fills which distribution bucket of a lease is
// the committee's decision, taken from the members' offers and plans.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// Each rejected branch of handleSpread answers with this one text, so the asking node cannot tell
// a malformed id from an empty plan or a held gate.
response refusal() {
  response out;
  out.Error = "automatic copy unavailable";
  return out;
}

// Every reply of a fan-out, however the calls end.
Task<std::vector<memberReply>> allReplies(std::shared_ptr<ReplyQueue> q, size_t n) {
  std::vector<memberReply> out;
  // A receive error ends the wait early and the replies gathered so far are still returned, so the
  // result may hold fewer than n entries.
  for (size_t i = 0; i < n; ++i) {
    auto [ec, reply] = co_await q->async_receive(base::kAsTuple);
    if (ec) break;
    out.push_back(std::move(reply));
  }
  co_return out;
}

}  // namespace

// Works in two rounds: every offer is gathered and tallied, then a plan is requested for the best
// candidate alone. The flag is true only with a complete job. When it is false, an empty ID means
// there was nothing to pick, while a filled ID names a lease whose plans did not reach a quorum,
// which the caller can pass back as cursor to move on.
Task<std::pair<SpreadJob, bool>> Service::NextSpread(CallContext ctx, std::string cursor) {
  const ledger::Config cfg = ledger->Config();
  const int quorum = cfg.Quorum();
  if (!cfg.IsCommittee()) co_return std::pair{SpreadJob{}, false};
  auto roster = co_await committeeRoster(ctx, false);
  if (roster.size() < static_cast<size_t>(quorum)) co_return std::pair{SpreadJob{}, false};

  const Identity binding = bindIdentity(*wallet_);
  request offers;
  offers.Method = "spread-offers";
  offers.RepairIdentity = binding;
  auto replies =
      co_await allReplies(committeeFanout(ctx, roster, std::move(offers)), roster.size());
  std::vector<memberOffers> answers;
  // err tests true on success, so failed calls drop out here and cast no votes.
  for (auto& r : replies)
    if (r.err)
      answers.push_back(memberOffers{std::move(r.target), std::move(r.answer.SpreadOffers)});
  auto candidates = co_await base::RunOn(base::CpuPool(), [&answers, quorum, &cursor] {
    return tallySpreadOffers(answers, quorum, cursor);
  });
  if (candidates.empty()) co_return std::pair{SpreadJob{}, false};
  // A reference into candidates, which therefore has to stay unchanged until the job is built.
  const spreadCandidate& pick = candidates.front();

  // The plan round has its own cancel source because the loop below can return as soon as a quorum
  // agrees; leaving the scope then ends the calls still running. The new context does not inherit
  // wallet_priority, so it is copied over.
  base::CancelSource plans(ctx.ctx);
  base::CancelOnExit end{plans};
  CallContext sub(plans.Get());
  sub.wallet_priority = ctx.wallet_priority;
  request plan;
  plan.Method = "spread-plan";
  plan.RepairIdentity = binding;
  plan.RepairLeaseID = pick.c.id;
  plan.StorageOffset = pick.c.bucket;
  auto q = committeeFanout(sub, roster, std::move(plan));
  std::map<std::string, int> votes;
  for (size_t i = 0; i < roster.size(); ++i) {
    auto [ec, reply] = co_await q->async_receive(base::kAsTuple);
    if (ec) break;
    if (!reply.err) continue;
    const std::string digest = spreadPlanVote(reply.answer, pick.c.id);
    // Votes count per digest, so differing plans never add up. With a quorum of 2, digests X, Y, X
    // give counts 1, 1, 2 and the third reply completes the job. An empty digest is tested first
    // and so creates no entry in votes.
    if (digest.empty() || ++votes[digest] < quorum) continue;
    SpreadJob job;
    job.ID = pick.c.id;
    job.Bucket = pick.c.bucket;
    job.Route = pick.c.route;
    job.Parts = std::move(reply.answer.RepairLocations);
    // An existing bucket leaves first empty, which makes admitSpread go straight to the quorum.
    if (!pick.existing) job.first = pick.first;
    co_return std::pair{std::move(job), true};
  }
  SpreadJob moved;
  moved.ID = pick.c.id;
  co_return std::pair{std::move(moved), false};
}

Task<Status> Service::StoreSpread(CallContext ctx, SpreadJob job, base::Bytes piece) {
  // The job goes with this write alone: a standby or repair write of the same
  // piece for the same lease at the same moment is no spread copy.
  UploadAuthorizer admit = [this, &job](base::Context c, std::string uploader, std::string lease,
                                        std::string hash, uint32_t size) {
    // job is captured by reference; it lives in this coroutine's frame, which remains while
    // StoreRepair is awaited.
    return authorizePiece(std::move(c), std::move(uploader), std::move(lease), std::move(hash),
                          size, job);
  };
  const std::string self = node->ID();
  co_return co_await node->StoreRepair(ctx.ctx, self, job.ID, std::move(piece), std::move(admit));
}

Task<Status> Service::admitSpread(CallContext ctx, std::string lease_id, std::string hash,
                                  uint32_t size, SpreadJob job) {
  const Identity binding = bindIdentity(*wallet_);
  request r;
  r.Method = "spread-admit";
  r.RepairIdentity = binding;
  r.RepairLeaseID = lease_id;
  r.StorageOffset = job.Bucket;
  r.Upload = UploadAdmission{binding.Address(), lease_id, std::move(hash), size};
  // The member named in first is asked alone, before the others. If it refuses or echoes another
  // lease, nobody else is asked. The request is passed as an lvalue here because the quorum round
  // still needs it.
  if (!job.first.empty()) {
    auto [answer, st] = co_await call(ctx, job.first, r);
    if (!st || answer.Accepted != lease_id) co_return Fail("automatic copy offer changed");
  }
  co_return co_await storageQuorum(std::move(ctx), std::move(lease_id), std::move(r));
}

// Builds a union, not a vote: a location reported by a single member is enough to be listed.
// Members that fail, echo another lease or send more than kMaxLocations entries are skipped whole.
Task<std::vector<rewards::Assignment>> Service::SpreadLocations(CallContext ctx,
                                                                std::string lease_id) {
  std::vector<rewards::Assignment> out;
  if (!canonicalID(lease_id) || !ledger->Config().IsCommittee()) co_return out;
  request r;
  r.Method = "spread-locations";
  r.RepairIdentity = bindIdentity(*wallet_);
  r.RepairLeaseID = lease_id;
  auto roster = co_await committeeRoster(ctx, false);
  auto replies = co_await allReplies(committeeFanout(ctx, roster, std::move(r)), roster.size());
  const std::string self = node->ID();
  std::set<std::string> taken;
  for (const auto& reply : replies) {
    if (!reply.err || reply.answer.Accepted != lease_id ||
        reply.answer.RepairLocations.size() > kMaxLocations)
      continue;
    for (const auto& a : reply.answer.RepairLocations) {
      if (out.size() >= kMaxLocations) co_return out;
      if (a.PeerID == self || !libp2p::PeerId::Parse(a.PeerID) || !canonicalID(a.Hash)) continue;
      // The key joins peer and hash, so one peer may appear with several pieces and one piece with
      // several peers; only the exact pair is dropped as a repeat.
      if (!taken.insert(a.PeerID + "/" + a.Hash).second) continue;
      // Just the hash and peer are copied; whatever else the member filled in is left behind.
      rewards::Assignment e;
      e.Hash = a.Hash;
      e.PeerID = a.PeerID;
      out.push_back(std::move(e));
    }
  }
  co_return out;
}

Task<response> Service::handleSpread(std::string peer, request r) {
  const ledger::Config cfg = ledger->Config();
  // These checks come before any method is looked at: this node must hold a voting seat under
  // economy version 2 or 3, and the identity must verify for the calling peer. The address used
  // below is taken from that verified identity, not from a free field of the request.
  if (engine == nullptr || committeeVoter() == nullptr || !cfg.IsCommittee() ||
      (cfg.EconomyVersion != 2 && cfg.EconomyVersion != 3) || !r.RepairIdentity ||
      !r.RepairIdentity->Verify(peer, genesis_))
    co_return refusal();
  const std::string address = r.RepairIdentity->Address();
  const std::string& m = r.Method;
  if (m == "spread-offers") {
    auto offers = co_await base::RunOn(base::BlockingPool(), [this, &peer, &address] {
      return engine->SpreadOffers(peer, address);
    });
    response out;
    // Having no offers is a normal answer with SpreadOffers left unset, unlike an empty plan,
    // which is refused.
    if (!offers.empty()) {
      auto text = json::Encode(offers);
      if (!text) co_return refusal();
      out.SpreadOffers = json::Raw{std::move(*text)};
    }
    co_return out;
  }
  const std::string& id = r.RepairLeaseID;
  if (!canonicalID(id)) co_return refusal();
  const int64_t bucket = r.StorageOffset;
  if (m == "spread-plan") {
    auto plan = co_await base::RunOn(base::BlockingPool(), [this, &peer, &address, &id, bucket] {
      return engine->SpreadPlan(peer, address, id, bucket);
    });
    if (plan.empty()) co_return refusal();
    response out;
    out.Accepted = id;
    out.RepairLocations = std::move(plan);
    co_return out;
  }
  if (m == "spread-locations") {
    response out;
    out.Accepted = id;
    out.RepairLocations = co_await base::RunOn(base::BlockingPool(), [this, &address, &id] {
      return engine->SpreadLocations(address, id);
    });
    co_return out;
  }
  if (m != "spread-admit") co_return refusal();
  // Refused rather than delayed while a membership change holds the gate.
  if (!beginCustodyChange()) co_return refusal();
  // The destructor gives the gate back on every return below, including those after the awaited
  // engine call. It must be declared only once beginCustodyChange has succeeded.
  struct Hold {
    Service* s;
    ~Hold() { s->endCustodyChange(); }
  } hold{this};
  // The upload must repeat the lease of the request and the address of the verified identity, so a
  // host cannot ask for a piece on behalf of another owner.
  if (!authorityEngine() || !r.Upload || r.Upload->LeaseID != id || r.Upload->Owner != address)
    co_return refusal();
  const UploadAdmission& u = *r.Upload;
  Status st = co_await base::RunOn(base::BlockingPool(), [this, &peer, &address, &id, bucket, &u] {
    return engine->AuthorizeSpread(peer, address, id, bucket, u.Hash, u.Size);
  });
  if (!st) co_return refusal();
  response out;
  out.Accepted = id;
  co_return out;
}

}  // namespace ekv::chainnet
