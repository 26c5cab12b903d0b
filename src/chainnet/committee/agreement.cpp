// The seat, the roster of seat holders among the connected peers, the
// fan-out of one request to every member and the announcement of a block
// this node certified.
#include "chainnet/committee/agreement.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "chainnet/committee/proposer_gate.hpp"

namespace ekv::chainnet {

using base::Task;

Agreement::Agreement(Node* node, ledger::Ledger* ledger, std::string genesis,
                     base::AsyncRwLock& custody, base::TaskGroup& tasks, Seams seams)
    : node_(node),
      ledger_(ledger),
      genesis_(std::move(genesis)),
      custody_(&custody),
      tasks_(&tasks),
      seams_(std::move(seams)) {}

// The first voter wins: a later call returns false, changes nothing and destroys the voter passed
// to it. The signer is not owned; it must be non-null and stay alive, since voter() dereferences
// it unchecked.
bool Agreement::seat(std::unique_ptr<ledger::Voter> voter, const wallet::Wallet* signer) {
  std::lock_guard lk(seatMu_);
  if (voter_) return false;
  voter_ = std::move(voter);
  signer_ = signer;
  return true;
}

// The configuration is read afresh on each call, so once the signer's key loses its seat the
// result turns null while voter_ stays installed. The pointer may be used after the lock is gone
// because voter_ is never replaced or reset here.
ledger::Voter* Agreement::voter() {
  std::lock_guard lk(seatMu_);
  if (!voter_) return nullptr;
  const auto key = signer_->PublicKey();
  if (!ledger_->Config().CommitteeIndex(key).second) return nullptr;
  return voter_.get();
}

const wallet::Wallet* Agreement::signer() {
  std::lock_guard lk(seatMu_);
  return signer_;
}

base::Status Agreement::releaseVoter() {
  ledger::Voter* voter = nullptr;
  {
    // Only the pointer is taken under seatMu_; Close runs outside it, so callers of voter() and
    // signer() do not wait for the close.
    std::lock_guard lk(seatMu_);
    voter = voter_.get();
  }
  if (voter == nullptr) return base::Ok();
  return voter->Close();
}

void Agreement::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

int64_t Agreement::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(seams_.clock().time_since_epoch())
      .count();
}

// Puts one reply in the queue whether the call succeeded or failed, because readers count replies
// against the members asked.
Task<void> Agreement::askMember(CallContext ctx, std::shared_ptr<ReplyQueue> q, member m,
                                request r) {
  const std::string peer = m.id;
  auto [answer, st] = co_await call(ctx, peer, std::move(r));
  (void)q->try_send(std::error_code{}, memberReply{std::move(m), std::move(answer), std::move(st)});
}

std::shared_ptr<ReplyQueue> Agreement::fanout(CallContext ctx, const std::vector<member>& members,
                                              request r) {
  // One slot per member and one reply each, so try_send finds room even when the reader has
  // stopped reading. Shared ownership keeps the queue alive for late answers.
  auto q = std::make_shared<ReplyQueue>(node_->Executor(), members.size());
  for (const auto& m : members) {
    // A task that could not start still yields a reply, carrying the group's error; otherwise a
    // reader expecting members.size() replies would wait for one that cannot come.
    if (!tasks_->Spawn("committee call", askMember(ctx, q, m, r)))
      (void)q->try_send(std::error_code{}, memberReply{m, response{}, tasks_->Ctx().Err()});
  }
  return q;
}

Task<std::vector<member>> Agreement::roster(CallContext ctx, bool proposing) {
  RosterProbe stand_in;
  {
    std::lock_guard lk(mu_);
    stand_in = rosterProbe_;
  }
  if (!stand_in) co_return co_await probe(std::move(ctx), proposing, candidates());
  // A test's probe stands in for the members' answers.
  std::map<uint16_t, member> seats;
  if (voter() != nullptr) {
    const wallet::Wallet* own = nullptr;
    {
      std::lock_guard lk(seatMu_);
      own = signer_;
    }
    auto [seat, ok] = ledger_->Config().CommitteeIndex(own->PublicKey());
    if (ok) seats[seat] = member{{}, seat, node_->ID()};
  }
  // The own seat was entered first, so an answer for the same index does not displace it. The map
  // also puts the result in seat order.
  for (auto& m : co_await stand_in(ctx, proposing))
    if (!seats.contains(m.index)) seats[m.index] = std::move(m);
  std::vector<member> out;
  for (auto& [seat, m] : seats) out.push_back(std::move(m));
  co_return out;
}

std::vector<member> Agreement::candidates() {
  const ledger::Config cfg = ledger_->Config();
  const int n = cfg.CommitteeSize();
  const int limit = cfg.PairNetwork() ? n + kCandidates : kCandidates;
  return routing_.sample(node_->ConnectedPeers(), limit, n,
                         [this](const std::string& p) { return node_->ConnsToPeer(p) > 0; });
}

Task<std::vector<member>> Agreement::probe(CallContext ctx, bool proposing,
                                           std::vector<member> candidates) {
  const ledger::Config cfg = ledger_->Config();
  const size_t n = static_cast<size_t>(cfg.CommitteeSize());
  // Clamped before the cast: a negative quorum would become a huge size_t and the grace below
  // would never start.
  const size_t quorum = static_cast<size_t>(std::max(cfg.Quorum(), 0));
  std::map<uint16_t, member> seats;
  request r;
  r.Method = "committee-member";
  if (voter() != nullptr) {
    const wallet::Wallet* own = nullptr;
    {
      std::lock_guard lk(seatMu_);
      own = signer_;
    }
    auto [seat, ok] = cfg.CommitteeIndex(own->PublicKey());
    if (ok) {
      seats[seat] = member{{}, seat, node_->ID()};
      // Set only when this node holds a seat, is proposing and reservations run. Whether it is set
      // also decides if solo pages are accepted from the replies.
      if (proposing && seams_.reservations()) r.Organizer = seams_.bind(*own);
      if (proposing && seams_.shared_capacity())
        seats[seat].solo = seams_.solo(static_cast<int>(kSoloPage));
    }
  }

  if (n == 0) co_return std::vector<member>{};
  // When the own seat already fills a committee of one, no call goes out.
  if (!candidates.empty() && seats.size() < n) {
    // Ending it abandons every call still in flight.
    base::CancelSource asking(ctx.ctx, std::chrono::steady_clock::now() + kProbeTimeout);
    base::CancelOnExit end{asking};
    CallContext sub(asking.Get());
    sub.wallet_priority = ctx.wallet_priority;
    const bool organized = r.Organizer.has_value();
    auto q = fanout(sub, candidates, std::move(r));
    // This context bounds only the reads below, while asking bounds the calls too. It can be
    // tightened later without cutting off calls before the loop ends.
    base::Context waiting = asking.Get();
    bool armed = false;
    for (size_t taken = 0; taken < candidates.size(); ++taken) {
      auto next = co_await nextReply(*q, waiting);
      if (!next) break;
      memberReply reply = std::move(*next);
      // The identity must verify for the very peer that was asked and for this genesis, and its
      // key must hold a seat in cfg. A reply that fails is skipped but still uses up one of the
      // expected replies.
      const auto& id = reply.answer.Identity;
      if (!reply.err || !id || !id->Verify(reply.target.id, genesis_, &ledger_->Verified()))
        continue;
      auto [seat, ok] = cfg.CommitteeIndex(id->PublicKey);
      if (!ok) continue;
      routing_.remember(seat, reply.target.id);
      node_->ProtectSeat(reply.target.id);
      member m{{}, seat, reply.target.id};
      // An oversized page is dropped whole, yet the seat still counts.
      if (organized && reply.answer.SoloPage.size() <= kSoloPage)
        m.solo = std::move(reply.answer.SoloPage);
      // Keyed by seat, so two peers answering for one seat count once and the later reply stays.
      seats[seat] = std::move(m);
      if (seats.size() >= n) break;
      // Starts once and is not extended by later replies. With 4 seats, a quorum of 3 and the own
      // seat counted, the second new seat starts the grace and the third ends the loop at once.
      if (!armed && seats.size() >= quorum) {
        armed = true;
        const auto grace =
            proposing ? rewardGrace(seams_.clock(), cfg) : std::chrono::nanoseconds(kQuorumGrace);
        waiting = asking.Get().WithTimeout(grace);
      }
    }
  }
  std::vector<member> out;
  for (auto& [seat, m] : seats) out.push_back(std::move(m));
  co_return out;
}

Task<void> Agreement::announce(CallContext ctx, ledger::Block b) {
  co_await awaitAnnouncement(startAnnouncement(ctx, std::move(b)));
}

std::shared_ptr<base::CancelSource> Agreement::startAnnouncement(const CallContext& ctx,
                                                                 ledger::Block b) {
  std::vector<member> targets = candidates();
  const bool rotation = b.Rotation.has_value();
  if (rotation) {
    // Incoming members learn of their seat even before they are connected.
    std::set<std::string> have;
    for (const auto& t : targets) have.insert(t.id);
    // Index 0 is only a filler, as broadcast needs just the peer ID. The set keeps a candidate
    // that is already a target from being asked twice.
    for (const auto& c : b.Rotation->Candidates)
      if (c.PeerID != node_->ID() && have.insert(c.PeerID).second)
        targets.push_back(member{{}, 0, c.PeerID});
  }
  if (targets.empty()) return nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    // With kAnnouncements (2) in flight a further block is dropped, not queued. A rotation goes
    // out regardless but is counted too, so the count can pass 2.
    if (broadcasts_ >= kAnnouncements && !rotation) return nullptr;
    ++broadcasts_;
  }
  // Limits the caller's wait, not the sending: it ends with ctx, after 350 ms or when broadcast
  // cancels it. The broadcast runs under the task group's context for up to 4 s, so it can outlast
  // the caller.
  auto waiter = std::make_shared<base::CancelSource>(
      ctx.ctx, std::chrono::steady_clock::now() + kAnnounceWait);
  if (!tasks_->Spawn("certificate announcement",
                     broadcast(std::move(targets), std::move(b), waiter))) {
    // A broadcast gives its place back when it finishes; one that never started cannot, so it is
    // returned here.
    std::lock_guard lk(mu_);
    --broadcasts_;
    return nullptr;
  }
  return waiter;
}

Task<void> Agreement::awaitAnnouncement(std::shared_ptr<base::CancelSource> waiter) {
  if (waiter) co_await base::AsyncWaitDone(waiter->Get(), base::kAsTuple);
}

Task<void> Agreement::broadcast(std::vector<member> targets, ledger::Block b,
                                std::shared_ptr<base::CancelSource> done) {
  {
    base::CancelSource bounded(tasks_->Ctx(), std::chrono::steady_clock::now() + kAnnounceTimeout);
    base::CancelOnExit end{bounded};
    request r;
    r.Method = "committee-commit";
    r.Certified = std::move(b);
    // Members that refuse or stay silent catch up by themselves.
    auto q = fanout(CallContext(bounded.Get()), targets, std::move(r));
    for (size_t i = 0; i < targets.size(); ++i) {
      // No deadline on this read: it relies on fanout's one reply per target and on the bounded
      // context given to the calls.
      auto [ec, reply] = co_await q->async_receive(base::kAsTuple);
      if (ec) break;
    }
  }
  {
    // The place is freed before done is cancelled, so a caller woken by it is not refused on this
    // announcement's account.
    std::lock_guard lk(mu_);
    --broadcasts_;
  }
  done->Cancel();
}

}  // namespace ekv::chainnet
