// Who holds which committee seat among the connected peers: the window that
// remembers seat holders and the probe that authenticates them.
#include <algorithm>
#include <map>
#include <set>

#include "chainnet/service.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::chainnet {

using base::Task;

// Waits for whichever comes first, a reply or the end of the context. Both an ended context and a
// channel error come back as nullopt, so the caller has one way to stop.
Task<std::optional<memberReply>> nextReply(ReplyQueue& q, const base::Context& ctx) {
  auto ev = co_await base::FirstOf(q.async_receive(base::kAsTuple),
                                   base::AsyncWaitDone(ctx, base::kAsTuple));
  if (ev.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(ev);
  if (std::get<0>(got)) co_return std::nullopt;
  co_return std::move(std::get<1>(got));
}

// Stores the parsed id's own text form rather than the text passed in. An id that does not parse
// leaves the seat as it was, and a later holder replaces an earlier one.
void peerWindow::remember(uint16_t seat, const std::string& peer) {
  auto id = libp2p::PeerId::Parse(peer);
  if (!id) return;
  std::lock_guard lk(mu_);
  seats_[seat] = id->ToString();
}

// Picks at most min(limit, peers.size()) peers: remembered seat holders first, then the others in
// turn from cursor_. The members carry index 0, since a seat counts only once probeRoster() has
// proved it. The connected callback runs while mu_ is held.
std::vector<member> peerWindow::sample(const std::vector<std::string>& peers, int limit, int seats,
                                       const std::function<bool(const std::string&)>& connected) {
  std::vector<member> out;
  if (peers.empty() || limit <= 0) return out;
  std::lock_guard lk(mu_);
  const size_t want = std::min(static_cast<size_t>(limit), peers.size());
  std::set<std::string> chosen;
  for (auto it = seats_.begin(); it != seats_.end();) {
    if (it->first >= seats) {
      it = seats_.erase(it);
      continue;
    }
    // Two seats may name the same peer, which is taken once. A holder that is not connected is
    // passed over but stays remembered.
    if (out.size() < want && !chosen.contains(it->second) && connected(it->second)) {
      chosen.insert(it->second);
      out.push_back(member{{}, 0, it->second});
    }
    ++it;
  }
  const int64_t count = static_cast<int64_t>(peers.size());
  for (int64_t looked = 0; looked < count && out.size() < want; ++looked) {
    // The list may have shrunk since the last call, hence the modulo. With 5 peers, cursor_ at 4
    // and two wanted, indexes 4 and 0 are taken and cursor_ ends at 1.
    const int64_t index = cursor_ % count;
    cursor_ = (index + 1) % count;
    const std::string& p = peers[static_cast<size_t>(index)];
    if (!chosen.contains(p)) {
      chosen.insert(p);
      out.push_back(member{{}, 0, p});
    }
  }
  return out;
}

std::vector<member> Service::connectedCandidates() {
  const ledger::Config cfg = ledger->Config();
  const int n = cfg.CommitteeSize();
  const int limit = cfg.PairNetwork() ? n + kCandidates : kCandidates;
  return routing_.sample(node->ConnectedPeers(), limit, n,
                         [this](const std::string& p) { return node->ConnsToPeer(p) > 0; });
}

Task<std::vector<member>> Service::probeRoster(CallContext ctx, bool proposing,
                                               std::vector<member> candidates) {
  const ledger::Config cfg = ledger->Config();
  const size_t n = static_cast<size_t>(cfg.CommitteeSize());
  const size_t quorum = static_cast<size_t>(std::max(cfg.Quorum(), 0));
  std::map<uint16_t, member> seats;
  request r;
  r.Method = "committee-member";
  if (committeeVoter() != nullptr) {
    const wallet::Wallet* signer = nullptr;
    {
      std::lock_guard lk(committeeMu_);
      signer = committeeSigner_;
    }
    auto [seat, ok] = cfg.CommitteeIndex(signer->PublicKey());
    if (ok) {
      seats[seat] = member{{}, seat, node->ID()};
      if (proposing && UploadReservationsEnabled()) r.Organizer = bindIdentity(*signer);
      if (proposing && SharedCapacityEnabled())
        seats[seat].solo = soloReports(static_cast<int>(kSoloPage));
    }
  }

  if (n == 0) co_return std::vector<member>{};
  if (!candidates.empty() && seats.size() < n) {
    // Ending it abandons every call still in flight.
    base::CancelSource probe(ctx.ctx, std::chrono::steady_clock::now() + kProbeTimeout);
    base::CancelOnExit end{probe};
    CallContext sub(probe.Get());
    sub.wallet_priority = ctx.wallet_priority;
    // Noted now, because r is moved into the fan-out on the next line.
    const bool organized = r.Organizer.has_value();
    auto q = committeeFanout(sub, candidates, std::move(r));
    base::Context waiting = probe.Get();
    bool armed = false;
    for (size_t taken = 0; taken < candidates.size(); ++taken) {
      auto next = co_await nextReply(*q, waiting);
      if (!next) break;
      memberReply reply = std::move(*next);
      const auto& id = reply.answer.Identity;
      // A reply counts only when the call succeeded (a Status is true on success) and its identity
      // verifies for the very peer that was asked. Its key must then hold a seat in the committee.
      if (!reply.err || !id || !id->Verify(reply.target.id, genesis_)) continue;
      auto [seat, ok] = cfg.CommitteeIndex(id->PublicKey);
      if (!ok) continue;
      routing_.remember(seat, reply.target.id);
      node->ProtectSeat(reply.target.id);
      member m{{}, seat, reply.target.id};
      if (organized && reply.answer.SoloPage.size() <= kSoloPage)
        m.solo = std::move(reply.answer.SoloPage);
      // A second reply for a seat replaces the first without raising the count, so the quorum
      // below counts seats, not replies.
      seats[seat] = std::move(m);
      if (seats.size() >= n) break;
      // The first quorum starts a shorter wait for the remaining seats, and armed keeps later
      // replies from extending it. This node's own seat counts: with a quorum of 3, its seat and
      // two proven peers start the wait.
      if (!armed && seats.size() >= quorum) {
        armed = true;
        const auto grace = proposing ? rewardGrace(committeeClock_(), cfg)
                                     : std::chrono::nanoseconds(kQuorumGrace);
        waiting = probe.Get().WithTimeout(grace);
      }
    }
  }
  std::vector<member> out;
  for (auto& [seat, m] : seats) out.push_back(std::move(m));
  co_return out;
}

}  // namespace ekv::chainnet
