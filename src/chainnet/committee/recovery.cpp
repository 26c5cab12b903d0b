// Outage recovery on pair networks: survivors that watched the committee
// stay below a quorum on one tip for a day seat themselves with a block
// certified by their signed outage proofs instead of a committee vote.
#include <algorithm>

#include "chainnet/committee/recovery.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

constexpr size_t kMaxPeers = 2'048;
// Added to the time of an observation to give its end, which is exclusive: one stored at 1000
// backs answers up to 1089 and is refused from 1090.
constexpr int64_t kObservationSeconds = 90;
// Bounds the ready round only; the signing round runs until the caller's context ends.
constexpr std::chrono::seconds kReadyTimeout{8};
// Every refusal in answerRecovery carries this one text, so an organizer can't tell from it which
// check failed.
constexpr std::string_view kNoObservation = "recovery requires a matching local observation";

}  // namespace

OutageRecovery::OutageRecovery(Node* node, ledger::Ledger* ledger, Engine* engine,
                               std::string genesis, base::TaskGroup& tasks, Agreement& agreement,
                               Seams seams)
    : node_(node),
      ledger_(ledger),
      engine_(engine),
      genesis_(std::move(genesis)),
      tasks_(&tasks),
      agreement_(&agreement),
      seams_(std::move(seams)) {}

// One observation pass: probes who still answers, tells the voter whether that is below a quorum
// on this tip and, once the voter reports ready, stores the survivors that answerRecovery will
// back. Ok covers the passes with nothing to do as well as a completed recovery.
Task<Status> OutageRecovery::RecoverValidators(base::Context ctx) {
  const ledger::Config cfg = ledger_->Config();
  ledger::Voter* voter = agreement_->voter();
  // A recovery needs at least two survivors but fewer than a quorum, so a quorum of 2 leaves no
  // valid count, while a quorum of 3 allows exactly two.
  if (!cfg.PairNetwork() || cfg.Quorum() < 3 || voter == nullptr || engine_ == nullptr ||
      ledger_->Height() == 0)
    co_return base::Ok();
  const size_t quorum = static_cast<size_t>(cfg.Quorum());

  const std::string tip = ledger_->Tip();
  const std::vector<std::string> peers = node_->ConnectedPeers();
  if (peers.size() > kMaxPeers) {
    // So many peers are no committee outage; whatever was counted is stale.
    if (auto st = co_await recovery_.mu.Lock(ctx); !st) co_return st;
    // An empty parent is enough to make answerRecovery refuse, so the mutex need not be held
    // during the voter call below.
    recovery_.parent.clear();
    recovery_.members.clear();
    recovery_.mu.Unlock();
    const int64_t now = agreement_->now();
    auto cleared = co_await base::RunOn(
        base::BlockingPool(), [voter, &tip, now] { return voter->ObserveOutage(tip, false, now); });
    if (!cleared) co_return Fail(cleared.error());
    co_return base::Ok();
  }

  std::vector<member> candidates;
  candidates.reserve(peers.size());
  for (const auto& p : peers) candidates.push_back(member{{}, 0, p});
  const CallContext probe(ctx);
  std::vector<member> roster = co_await agreement_->probe(probe, false, std::move(candidates));
  // A probe cut short can come back with too few members, which must not be counted as an outage.
  // The voter therefore hears nothing once the context has ended.
  if (auto st = ctx.Err(); !st) co_return st;
  // The outage is counted per tip, so a roster gathered under an older tip says nothing about the
  // new one.
  if (ledger_->Tip() != tip) co_return base::Ok();

  const int64_t now = agreement_->now();
  const bool outage = roster.size() < quorum;
  // Called with outage false too, so that the voter also hears when a quorum answered. With a
  // quorum of 5, four members are an outage and five are not.
  auto ready = co_await base::RunOn(base::BlockingPool(), [voter, &tip, outage, now] {
    return voter->ObserveOutage(tip, outage, now);
  });

  std::vector<std::string> survivors;
  {
    if (auto st = co_await recovery_.mu.Lock(ctx); !st) co_return st;
    base::UnlockOnExit held{&recovery_.mu};
    // Cleared before any check, so that each early return below leaves no older observation for
    // answerRecovery to back.
    recovery_.parent.clear();
    recovery_.members.clear();
    if (!ready) co_return Fail(ready.error());
    if (!*ready || roster.size() < 2 || roster.size() >= quorum) co_return base::Ok();
    const std::vector<std::string> active = ledger_->Config().addresses();
    for (const auto& m : roster) {
      // Seats index the address list read just now, which may be shorter than the one in force
      // during the probe.
      if (static_cast<size_t>(m.index) >= active.size())
        co_return Fail("roster changed during recovery");
      // Roster order is kept and matters: answerRecovery compares the lists element by element,
      // and organizeRecovery bisects this one, so the addresses must come out ascending.
      survivors.push_back(active[m.index]);
    }
    recovery_.parent = tip;
    recovery_.members = survivors;
    recovery_.until = now + kObservationSeconds;
  }
  // The lowest surviving seat organizes; the others back it when asked.
  if (roster.front().id != node_->ID()) co_return base::Ok();
  co_return co_await organizeRecovery(std::move(ctx), std::move(roster), tip, std::move(survivors));
}

// Runs two rounds over all survivors, ready and then sign, and builds the block from the proofs.
// Expects this node at the front of roster and survivors sorted, with one address per roster
// member.
Task<Status> OutageRecovery::organizeRecovery(base::Context ctx, std::vector<member> roster,
                                              std::string tip, std::vector<std::string> survivors) {
  ledger::Recovery recovery;
  recovery.Custody =
      co_await base::RunOn(base::BlockingPool(), [this] { return engine_->CustodyDigest(); });
  if (recovery.Custody.empty()) co_return Fail("custody not synchronized");
  recovery.Members = survivors;
  const wallet::Wallet* signer = agreement_->signer();
  if (signer == nullptr) co_return Fail("validator no longer active");

  request r;
  r.Method = "committee-outage-ready";
  r.Organizer = agreement_->bind(*signer);
  r.ParentHash = tip;
  // Copied while Proofs is still empty, as answerRecovery demands. Both rounds send this copy; the
  // proofs collected later go only into the local recovery.
  r.Recovery = recovery;
  {
    base::CancelSource step(ctx, std::chrono::steady_clock::now() + kReadyTimeout);
    base::CancelOnExit end{step};
    auto q = agreement_->fanout(CallContext(step.Get()), roster, r);
    for (size_t taken = 0; taken < roster.size(); ++taken) {
      auto reply = co_await nextReply(*q, step.Get());
      // Unanimity is required: one refusal, failed call, timeout or different tip ends the attempt
      // before anyone is asked to sign. err is a Status and tests true on success.
      if (!reply || !reply->err || reply->answer.Accepted != tip)
        co_return Fail("waiting for all recovery journals");
    }
  }
  if (auto st = ctx.Err(); !st) co_return st;
  if (ledger_->Tip() != tip) co_return base::Ok();

  const std::vector<std::string> active = ledger_->Config().addresses();
  // One slot per survivor, because replies come in any order while the proofs must follow Members.
  // With survivors a and c, a first reply from c fills slot 1.
  std::vector<std::optional<ledger::RecoveryProof>> proofs(survivors.size());
  r.Method = "committee-outage-sign";
  {
    base::CancelSource step(ctx);
    base::CancelOnExit end{step};
    auto q = agreement_->fanout(CallContext(step.Get()), roster, r);
    for (size_t taken = 0; taken < roster.size(); ++taken) {
      auto reply = co_await nextReply(*q, step.Get());
      if (!reply || !reply->err || !reply->answer.RecoveryProof)
        co_return Fail("missing survivor evidence");
      const uint16_t seat = reply->target.index;
      if (static_cast<size_t>(seat) >= active.size()) co_return Fail("unknown survivor");
      auto it = std::lower_bound(survivors.begin(), survivors.end(), active[seat]);
      if (it == survivors.end() || *it != active[seat]) co_return Fail("unknown survivor");
      proofs[static_cast<size_t>(it - survivors.begin())] = std::move(reply->answer.RecoveryProof);
    }
  }
  for (auto& p : proofs) {
    // Two replies for the same seat would share a slot and leave another empty, which the reply
    // count alone doesn't reveal.
    if (!p) co_return Fail("missing survivor evidence");
    recovery.Proofs.push_back(std::move(*p));
  }

  const int64_t now = agreement_->now();
  auto block = co_await base::RunOn(base::BlockingPool(), [this, &tip, &recovery, now] {
    return ledger_->MakeRecoveryBlock(tip, recovery, now);
  });
  if (!block) co_return Fail(block.error());
  // Applied locally before it is sent, so a block that fails here never reaches the other
  // survivors.
  if (auto st = co_await seams_.apply(*block); !st) co_return st;

  std::vector<member> others(roster.begin() + 1, roster.end());
  request commit;
  commit.Method = "committee-commit";
  // A copy, since the block itself is moved into the announcement at the end.
  commit.Certified = *block;
  {
    base::CancelSource step(ctx);
    base::CancelOnExit end{step};
    auto q = agreement_->fanout(CallContext(step.Get()), others, std::move(commit));
    for (size_t taken = 0; taken < others.size(); ++taken) {
      auto reply = co_await nextReply(*q, step.Get());
      // Replies are awaited but not judged: the block is already applied here, and a member's
      // refusal doesn't undo it.
      if (!reply) break;
    }
  }
  const CallContext announcing(ctx);
  co_await agreement_->announce(announcing, std::move(*block));
  co_return base::Ok();
}

// Serves both rounds with the same checks, so an observation that lapses or changes after the
// ready round is refused at signing. Any method other than the ready one leads to a signature.
Task<response> OutageRecovery::answerRecovery(std::string peer, request r) {
  response refused;
  refused.Error = std::string(kNoObservation);
  const ledger::Config cfg = ledger_->Config();
  if (!cfg.PairNetwork() || engine_ == nullptr || !r.Recovery || !r.Recovery->Proofs.empty())
    co_return refused;
  const ledger::Recovery& recovery = *r.Recovery;
  const size_t n = recovery.Members.size();
  if (n < 2 || n >= static_cast<size_t>(cfg.Quorum())) co_return refused;
  // The organizer must prove its identity for this peer and chain and be the first listed member.
  // The size check above makes Members[0] valid.
  if (!r.Organizer || !r.Organizer->Verify(peer, genesis_) ||
      r.Organizer->Address() != recovery.Members[0])
    co_return refused;
  ledger::Voter* voter = agreement_->voter();
  if (voter == nullptr || ledger_->Tip() != r.ParentHash ||
      !cfg.CommitteeIndex(r.Organizer->PublicKey).second)
    co_return refused;

  if (auto st = co_await recovery_.mu.Lock(ctx()); !st) co_return refused;
  base::UnlockOnExit held{&recovery_.mu};
  // Read after the lock is obtained, since the wait may outlast the observation.
  const int64_t now = agreement_->now();
  if (recovery_.parent.empty() || recovery_.parent != r.ParentHash || now >= recovery_.until ||
      recovery_.members != recovery.Members)
    co_return refused;

  // No custody change may slip in between the digest check and the block.
  if (auto st = co_await seams_.custody->Lock(ctx()); !st) co_return refused;
  // Declared after held, so the custody gate is released before the mutex. Both stay held until
  // the proof exists, which keeps the compared digest true for what gets signed.
  struct Release {
    base::AsyncRwLock& g;
    ~Release() { g.Unlock(); }
  } custody{*seams_.custody};
  const std::string digest =
      co_await base::RunOn(base::BlockingPool(), [this] { return engine_->CustodyDigest(); });
  if (digest != recovery.Custody) co_return refused;

  response out;
  if (r.Method == "committee-outage-ready") {
    // The organizer compares this echo with its own tip; nothing is signed in this round.
    out.Accepted = r.ParentHash;
    co_return out;
  }
  auto proof = co_await base::RunOn(base::BlockingPool(), [voter, &r, &recovery, now] {
    return voter->SignRecovery(r.ParentHash, recovery, now);
  });
  if (!proof) co_return refused;
  out.RecoveryProof = std::move(*proof);
  co_return out;
}

}  // namespace ekv::chainnet
