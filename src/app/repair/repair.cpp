/*
 * Turns a lease's flat list of assignments into pieces with their holders, lets the repair policy
 * choose the copies, and turns each chosen action into a job with a complete assignment. The
 * policy sees only eligible hosts, so the later peer lookup relies on destinations coming from
 * that list. Jobs can then be reordered by urgency.
 */
#include "app/repair/repair.hpp"

#include <algorithm>
#include <utility>

namespace ekv::app {

base::Result<std::vector<RepairJob>> planDelegatedRepair(
    const std::string& lease, const std::string& owner,
    const std::vector<rewards::Assignment>& assignments,
    const std::map<std::string, RepairPeer>& peers, const policy::RepairObservations& history,
    base::TimePoint now) {
  std::vector<policy::RepairShard> pieces;
  std::map<std::string, size_t> index;  // hash to its place in pieces
  // Runs parallel to pieces: templates[i] is the first assignment of pieces[i]. It points into
  // assignments, which must stay unchanged until the jobs are built.
  std::vector<const rewards::Assignment*> templates;
  for (const rewards::Assignment& a : assignments) {
    // For hashes a, a, b the indexes are 0, 0, 1; a repeated hash only adds a holder.
    auto [it, added] = index.emplace(a.Hash, pieces.size());
    if (added) {
      pieces.push_back({.Hash = a.Hash});
      templates.push_back(&a);
    }
    pieces[it->second].Holders.push_back(a.PeerID);
  }

  std::vector<policy::RepairCandidate> candidates;
  for (const auto& [id, p] : peers) {  // ascending peer IDs
    // Skipped hosts do not count towards the limit.
    if (candidates.size() == policy::kRepairMaxCandidates) break;
    if (p.Free == 0 || p.Wallet.empty() || p.Wallet == owner) continue;
    candidates.push_back({.ID = id, .FreeSlots = p.Free});
  }

  policy::RepairPlan plan = EKV_TRY(policy::PlanRepairs(pieces, history, candidates, now));
  std::vector<RepairJob> jobs;
  jobs.reserve(plan.actions.size());
  for (policy::RepairAction& action : plan.actions) {
    rewards::Assignment target = *templates[index.at(action.Hash)];
    target.PeerID = action.Destination;
    target.Address = peers.at(action.Destination).Wallet;
    // The template's addresses belong to another host.
    target.Addresses.reset();
    jobs.push_back({.Lease = lease, .Action = std::move(action), .Target = std::move(target)});
  }
  return jobs;
}

void orderRepairJobs(std::vector<RepairJob>& jobs) {
  std::stable_partition(jobs.begin(), jobs.end(),
                        [](const RepairJob& j) { return j.Action.Critical; });
}

}  // namespace ekv::app
