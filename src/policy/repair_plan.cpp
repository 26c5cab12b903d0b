/*
 * Folds heartbeat probes into one observation per peer, then plans copies for the pieces of one
 * file from those observations. ObserveRepairHeartbeat produces the next observation from the
 * previous one, and PlanRepairs reads the results through live and dead. Planning first checks the
 * input, then takes pieces with the fewest live holders first and greedily picks a destination for
 * each copy. Free slots and the set of the file's hosts carry over from piece to piece, so the
 * order of pieces affects the outcome.
 */
#include "policy/repair_plan.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace ekv::policy {
namespace {

const RepairObservation* find(const RepairObservations& obs, const std::string& id) {
  auto it = obs.find(id);
  return it == obs.end() ? nullptr : &it->second;
}

// Not the opposite of dead: a peer with no observation, a stale one, or fewer than three misses is
// neither.
bool live(const RepairObservations& obs, const std::string& id, base::TimePoint now) {
  const RepairObservation* o = find(obs, id);
  return o && o->fresh(now) && o->Reachable;
}

bool dead(const RepairObservations& obs, const std::string& id, base::TimePoint now) {
  const RepairObservation* o = find(obs, id);
  return o && o->fresh(now) && !o->Reachable && o->Misses >= kRepairDeadMisses;
}

bool validPeer(const std::string& id) { return !id.empty() && id.size() <= kRepairMaxPeerID; }

}  // namespace

// An age of exactly 90 seconds still counts, while a timestamp later than now does not.
bool RepairObservation::fresh(base::TimePoint now) const {
  if (At == base::TimePoint{} || now < At) return false;
  return now - At <= kRepairFreshness;
}

RepairObservation ObserveRepairHeartbeat(const RepairObservation& previous, base::TimePoint now,
                                         bool reachable) {
  const bool seen = previous.At != base::TimePoint{};
  // Time must advance, so a repeated or late probe changes nothing, even if it reports the peer as
  // reachable.
  if (now == base::TimePoint{} || (seen && now <= previous.At)) return previous;
  if (reachable) return {now, true, 0};
  const auto gap = now - previous.At;
  // Starts a new run of misses. After a gap of more than 90 seconds the older misses no longer
  // count as consecutive.
  if (!seen || previous.Reachable || gap > kRepairFreshness) return {now, false, 1};
  // A second probe within the same heartbeat counts once.
  if (gap < kRepairHeartbeatMin) return previous;
  // Reached for gaps of 60 to 90 seconds. The count stops at three, but the new time keeps a dead
  // peer's observation fresh.
  return {now, false, std::min(previous.Misses + 1, kRepairDeadMisses)};
}

// Accepting one letter case gives a digest a single spelling, which the duplicate check on hashes
// in PlanRepairs relies on.
bool validRepairHash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Result<RepairPlan> PlanRepairs(const std::vector<RepairShard>& pieces,
                                     const RepairObservations& observations,
                                     const std::vector<RepairCandidate>& candidates,
                                     base::TimePoint now) {
  if (pieces.empty() || pieces.size() > kRepairMaxPieces ||
      candidates.size() > kRepairMaxCandidates || observations.size() > kRepairMaxObservations ||
      now == base::TimePoint{}) {
    return base::Fail(ErrRepairBounds);
  }
  // file_hosts starts as the union of all holders and later gains each chosen destination.
  std::set<std::string, std::less<>> hashes, file_hosts;
  for (const auto& piece : pieces) {
    if (!validRepairHash(piece.Hash) || !hashes.insert(piece.Hash).second ||
        piece.Holders.empty() || piece.Holders.size() > kRepairHolders) {
      return base::Fail(ErrRepairShard);
    }
    std::set<std::string_view> own;
    for (const auto& h : piece.Holders) {
      if (!validPeer(h) || !own.insert(h).second) return base::Fail(ErrRepairHolder);
      file_hosts.insert(h);
    }
  }
  // Ten distinct hosts pass. Pieces can then still be repaired, but just onto hosts the file
  // already uses.
  if (file_hosts.size() > kRepairHostCap) return base::Fail(ErrRepairHostCap);

  // A working copy of the free slots, because the candidates are const and planning uses slots up.
  struct slot {
    const RepairCandidate* c;
    uint64_t free;
  };
  std::vector<slot> pool;
  std::set<std::string_view> candidate_ids;
  for (const auto& c : candidates) {
    if (!validPeer(c.ID)) return base::Fail(ErrRepairCandidate);
    if (!candidate_ids.insert(c.ID).second) return base::Fail(ErrRepairDuplicateCandidate);
    pool.push_back({&c, c.FreeSlots});
  }

  auto live_count = [&](const RepairShard& s) {
    return std::count_if(s.Holders.begin(), s.Holders.end(),
                         [&](const std::string& h) { return live(observations, h, now); });
  };
  std::vector<const RepairShard*> order;
  for (const auto& p : pieces) order.push_back(&p);
  // The stable sort keeps input order among pieces with equally many live holders, so equal input
  // gives an equal plan.
  std::stable_sort(order.begin(), order.end(), [&](const RepairShard* a, const RepairShard* b) {
    return live_count(*a) < live_count(*b);
  });

  RepairPlan plan;
  for (const RepairShard* piece : order) {
    std::set<std::string, std::less<>> used(piece->Holders.begin(), piece->Holders.end());
    std::vector<const std::string*> live_holders, dead_holders;
    bool undetermined = false;
    for (const auto& h : piece->Holders) {
      if (live(observations, h, now)) {
        live_holders.push_back(&h);
      } else if (dead(observations, h, now)) {
        dead_holders.push_back(&h);
      } else {
        undetermined = true;
      }
    }
    // Without a live holder there is no source to copy from. The piece is reported as lost even if
    // some holders are merely undetermined, and is deferred as well.
    if (live_holders.empty()) {
      plan.lost.push_back(piece->Hash);
      plan.deferred.push_back(*piece);
      continue;
    }
    // Cannot wrap, since validation limited the holders to four.
    const size_t missing = kRepairHolders - piece->Holders.size();
    // Undetermined holders are not replaced: with one live, two undetermined and no fourth holder,
    // the target is 1.
    const size_t target = missing + dead_holders.size();
    const bool critical = live_holders.size() < 2;
    bool stopped = false;
    for (size_t t = 0; t < target; ++t) {
      slot* best = nullptr;
      bool best_in_file = false;
      for (auto& s : pool) {
        const std::string& id = s.c->ID;
        if (s.free == 0 || used.contains(id) || !live(observations, id, now)) continue;
        const bool in_file = file_hosts.contains(id);
        if (!in_file && file_hosts.size() >= kRepairHostCap) continue;
        // Hosts of the file first, then more free slots, then the lower ID.
        const bool better = !best || (in_file != best_in_file ? in_file
                                      : s.free != best->free  ? s.free > best->free
                                                              : id < best->c->ID);
        if (better) {
          best = &s;
          best_in_file = in_file;
        }
      }
      if (!best) {
        stopped = true;
        break;
      }
      --best->free;
      file_hosts.insert(best->c->ID);
      used.insert(best->c->ID);
      // Additional copies come first, then replacements in holder order. With A live and B and C
      // dead, missing is 1 and target is 3: t=0 replaces nobody, t=1 replaces B and t=2 replaces
      // C.
      plan.actions.push_back({piece->Hash, *live_holders.front(), best->c->ID,
                              t < missing ? std::string() : *dead_holders[t - missing], critical});
    }
    // Actions already planned for the piece stay in the plan when it is deferred.
    if (undetermined || stopped) plan.deferred.push_back(*piece);
  }
  return plan;
}

}  // namespace ekv::policy
