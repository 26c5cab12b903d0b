// Replica upkeep of a node with a rewards engine or on a committee network:
// which copies to make of one lease's pieces, planned by the network's repair
// policy from the probed hosts and their heartbeat history.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "policy/repair_plan.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

// One probed host.
struct RepairPeer {
  std::string ID;
  std::string Wallet;  // proven by the host's signed identity; empty when unknown
  uint64_t Free = 0;   // free storage slots it reports; 0 when unknown
  bool Online = false;
};

// One planned copy: the lease, the policy's action and the assignment the new
// copy will have in the lease.
struct RepairJob {
  std::string Lease;
  policy::RepairAction Action;
  rewards::Assignment Target;
  friend bool operator==(const RepairJob&, const RepairJob&) = default;
};

// The copies to make for one lease. Destinations are probed hosts with free
// slots and a proven wallet other than the owner's, so an owner never pays
// itself for hosting its own file.
base::Result<std::vector<RepairJob>> planDelegatedRepair(
    const std::string& lease, const std::string& owner,
    const std::vector<rewards::Assignment>& assignments,
    const std::map<std::string, RepairPeer>& peers, const policy::RepairObservations& history,
    base::TimePoint now);

// Critical jobs first; otherwise the planning order is kept.
void orderRepairJobs(std::vector<RepairJob>& jobs);

}  // namespace ekv::app
