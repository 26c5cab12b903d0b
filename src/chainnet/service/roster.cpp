// Who holds which committee seat among the connected peers: the window that
// remembers seat holders and the probe that authenticates them.
#include <algorithm>
#include <map>
#include <set>

#include "chainnet/service/service.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::chainnet {

using base::Task;

// Remembered seat holders may be missing from the peer list, so the callback checks that they are
// still connected. A pair network gets n extra places on top of kCandidates.
std::vector<member> Service::connectedCandidates() {
  const ledger::Config cfg = ledger->Config();
  const int n = cfg.CommitteeSize();
  const int limit = cfg.PairNetwork() ? n + kCandidates : kCandidates;
  return routing_.sample(node->ConnectedPeers(), limit, n,
                         [this](const std::string& p) { return node->ConnsToPeer(p) > 0; });
}

// Returns at most one member per seat, in ascending seat order. The roster may be short of a
// quorum when peers are slow or silent, so callers must check its size.
Task<std::vector<member>> Service::probeRoster(CallContext ctx, bool proposing,
                                               std::vector<member> candidates) {
  const ledger::Config cfg = ledger->Config();
  const size_t n = static_cast<size_t>(cfg.CommitteeSize());
  // Clamped before the cast, because a negative quorum would wrap to a huge unsigned value.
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
      // This node fills its own seat without a request, and that seat counts towards the quorum
      // below.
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
    // Read now because r is moved into the fanout on the next line.
    const bool organized = r.Organizer.has_value();
    auto q = committeeFanout(sub, candidates, std::move(r));
    base::Context waiting = probe.Get();
    bool armed = false;
    for (size_t taken = 0; taken < candidates.size(); ++taken) {
      auto next = co_await nextReply(*q, waiting);
      if (!next) break;
      memberReply reply = std::move(*next);
      const auto& id = reply.answer.Identity;
      // Verifying against the peer that answered rejects an identity forwarded from another
      // member. It must come before the seat is remembered or protected.
      if (!reply.err || !id || !id->Verify(reply.target.id, genesis_, &ledger->Verified()))
        continue;
      auto [seat, ok] = cfg.CommitteeIndex(id->PublicKey);
      if (!ok) continue;
      routing_.remember(seat, reply.target.id);
      node->ProtectSeat(reply.target.id);
      member m{{}, seat, reply.target.id};
      // An oversized page is dropped whole, but the member keeps its seat.
      if (organized && reply.answer.SoloPage.size() <= kSoloPage)
        m.solo = std::move(reply.answer.SoloPage);
      seats[seat] = std::move(m);
      if (seats.size() >= n) break;
      // With 3 seats and a quorum of 2, the second seat starts the grace period and the third ends
      // the loop. Later replies do not restart it, and it cannot outlast the probe's own deadline.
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
