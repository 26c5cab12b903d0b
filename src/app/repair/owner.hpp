// The owner's own replica upkeep on a network without a committee: the uptime
// record of the holders ("uptime.json") and the scheduler's pass that checks
// every stored file's placements, stores the repaired ones and sends the
// lease's revision.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/service.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "repair/manager.hpp"
#include "repair/tracker.hpp"

namespace ekv::app {

inline constexpr std::chrono::seconds kReplicaCheckTimeout{45};
inline constexpr std::chrono::seconds kHolderIdentityTimeout{15};
inline constexpr std::chrono::seconds kReplicaProbeTimeout{3};

inline constexpr std::string_view kChecksPendingPrefix = "Replica checks pending: ";
inline constexpr std::string_view kRepairUnsavedPrefix = "Could not persist repaired locations: ";
inline constexpr std::string_view kRepairUnsignedPrefix = "Could not sign repaired lease: ";
inline constexpr std::string_view kAmendmentUnsavedPrefix = "Could not persist repair amendment: ";
inline constexpr std::string_view kUptimeUnsavedPrefix = "Uptime observations could not be saved: ";
inline constexpr std::string_view kShortOfReplacements =
    "Some shards still have insufficient online replacements.";

// The tracker of a running node.
class NodeUptime final : public UptimeTracker {
 public:
  explicit NodeUptime(std::unique_ptr<repair::Tracker> t) : t_(std::move(t)) {}
  repair::Tracker* record() override { return t_.get(); }

 private:
  std::unique_ptr<repair::Tracker> t_;
};

// "uptime.json" of the service directory with a gap of 5 minutes; a new
// tracker when there is none, any other failure returned.
base::Result<std::shared_ptr<UptimeTracker>> loadUptime(Service& s);

// The replica checker's network: the running node's peer-to-peer node.
class NodeTransport final : public repair::Transport {
 public:
  explicit NodeTransport(std::shared_ptr<p2p::Node> node) : node_(std::move(node)) {}
  base::Task<base::Result<std::vector<p2p::Replica>>> Discover(base::Context ctx) override;
  base::Task<base::Result<base::Bytes>> Fetch(base::Context ctx, std::string hash,
                                              std::vector<p2p::Replica> holders) override;
  base::Task<base::Status> Probe(base::Context ctx, std::string peer) override;
  base::Task<base::Result<p2p::Replica>> Put(base::Context ctx, std::string peer,
                                             base::Bytes data) override;
  base::Status Remember(const std::vector<p2p::Replica>& holders) override;

 private:
  std::shared_ptr<p2p::Node> node_;
};

// What the owner's pass asks beyond the service record.
struct OwnerRepairNet {
  std::shared_ptr<repair::Transport> transport;
  // Whether the ledger shows this wallet paid for the lease.
  std::function<bool(const std::string& lease)> paid;
  // The payout address of the holder's signed identity.
  std::function<base::Task<base::Result<std::string>>(base::Context, std::string peer)> payout;
};

// The running node's parts; no transport when it is not running.
OwnerRepairNet nodeOwnerRepair(Service& s);

// One pass over the catalog: the records this wallet paid for and still
// holds get their placements checked, repaired ones are stored and revised,
// and the tracker is saved after the last record.
base::Task<void> checkReplicas(Service& s, base::Context ctx, OwnerRepairNet net);

}  // namespace ekv::app
