// Delegated repair: once a minute the validator of a network without a
// committee probes the hosts of the leases that asked it to keep their
// copies, keeps each host's heartbeat history and copies pieces from a
// surviving holder to new hosts, each copy granted and recorded by the
// rewards engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/repair/repair.hpp"
#include "app/service/service.hpp"
#include "ledger/genesis.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "policy/repair_plan.hpp"
#include "rewards/custody.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

inline constexpr std::chrono::seconds kRepairRound{60};
inline constexpr std::chrono::seconds kRepairProbeTimeout{4};
inline constexpr std::chrono::seconds kRepairDiscoverTimeout{5};
inline constexpr size_t kRepairProbeWorkers = 8;
inline constexpr size_t kMaxObservedHosts = 256;
inline constexpr size_t kMaxDiscoveredHosts = 128;

inline constexpr std::string_view kObserverFull = "Repair observer reached its host limit.";
inline constexpr std::string_view kPlanningDeferredPrefix = "Repair planning deferred: ";
inline constexpr std::string_view kCommitDeferredPrefix = "Repair commit deferred: ";
inline constexpr size_t kMaxAdoptions = 8;
inline constexpr int kOwnerRepairPasses = 8;
inline constexpr std::string_view kRepairPendingPrefix = "Replica repair pending: ";
inline constexpr std::chrono::seconds kStandbyCopiesTimeout{5};

inline const base::Sentinel ErrRepairTargetMissing{"repair target missing from current lease"};
inline const base::Sentinel ErrRepairPieceAbsent{"repair ciphertext absent from catalog"};
inline const base::Sentinel ErrRepairSourceMismatch{"repair source integrity mismatch"};
inline const base::Sentinel ErrRepairReadBack{
    "waiting for verified read-back from replacement host"};

// What the rounds ask of the running node: its network, the chain service's
// identity and slot queries, and the rewards engine's repair grants.
class RepairNet {
 public:
  virtual ~RepairNet() = default;
  virtual std::string Self() = 0;
  virtual base::Task<base::Status> Probe(base::Context ctx, std::string peer) = 0;
  // The payout address of the peer's verified signed identity.
  virtual base::Task<base::Result<std::string>> Wallet(base::Context ctx, std::string peer) = 0;
  virtual base::Task<base::Result<uint64_t>> FreeSlots(base::Context ctx, std::string peer) = 0;
  virtual base::Task<base::Result<std::vector<std::string>>> Discover(base::Context ctx) = 0;
  // Checks size and SHA-256 against hash.
  virtual base::Task<base::Result<base::Bytes>> ReadReplica(base::Context ctx, std::string holder,
                                                            std::string hash) = 0;
  virtual base::Task<base::Status> StoreRepair(base::Context ctx, std::string target,
                                               std::string lease, base::Bytes data) = 0;
  virtual std::vector<rewards::RepairLease> RepairableLeases() = 0;
  virtual base::Result<rewards::RepairWrite> BeginRepair(const std::string& lease,
                                                         const rewards::Assignment& to,
                                                         const std::string& replace) = 0;
  virtual base::Status FinishRepair(const rewards::RepairWrite& grant, bool ok) = 0;
  // The owner's side on a committee network.
  virtual base::Task<base::Status> Revise(base::Context ctx, rewards::Lease lease) = 0;
  virtual base::Task<base::Result<base::Bytes>> Fetch(base::Context ctx, std::string hash,
                                                      std::vector<p2p::Replica> holders) = 0;
  virtual base::Task<base::Status> PutForLease(base::Context ctx, std::string peer,
                                               base::Bytes data, std::string lease) = 0;
  // The pieces of the lease the standby peer holds; none when its answer
  // cannot be trusted.
  virtual base::Task<std::optional<std::set<std::string>>> StandbyCopies(base::Context ctx,
                                                                         std::string standby,
                                                                         std::string lease) = 0;
  // Whether the ledger shows this wallet paid for the lease.
  virtual bool Paid(const std::string& lease) = 0;
  // The standby side: whether this node has a rewards engine and a vault,
  // what the vault has room for and holds, who is connected, and the leases
  // the engine says this node stands by for.
  virtual bool Hosting() = 0;
  virtual uint64_t FreeStorageSlots() = 0;
  virtual bool HasLease(const std::string& hash, const std::string& lease) = 0;
  virtual std::set<std::string> ConnectedPeers() = 0;
  virtual std::vector<rewards::RepairLease> StandbyLeases(const std::string& peer,
                                                          const std::string& wallet) = 0;
};

// The running node's parts; null when it is not running or has no engine.
std::shared_ptr<RepairNet> nodeRepairNet(Service& s);

// Until ctx ends: a round every minute, the first one minute after the start.
base::Task<void> delegatedRepairLoop(Service& s, base::Context ctx);
base::Task<void> delegatedRepairLoop(Service& s, base::Context ctx, RepairNet& net);

// Probes the peers with 8 workers, 4 s each; peers left when ctx ends are
// absent from the result.
base::Task<std::map<std::string, RepairPeer>> repairPeers(RepairNet& net, base::Context ctx,
                                                          std::set<std::string> peers);

// One round over the engine's repairable leases at round time t.
base::Task<void> delegatedRepairRound(Service& s, RepairNet& net, base::Context ctx,
                                      policy::RepairObservations& history, base::TimePoint t);

// One copy: read from the source, granted, stored on the target and read
// back; the grant is finished on every way out.
base::Task<bool> copyDelegatedReplica(Service& s, RepairNet& net, base::Context ctx,
                                      const RepairJob& job);

// The owner's round on a committee network: observes the hosts of the
// files this wallet paid for and advances each file, in up to 8 passes so
// that a file just repaired can get its next copy in the same round.
base::Task<void> committeeOwnerRepairs(Service& s, RepairNet& net, base::Context ctx,
                                       policy::RepairObservations& history, base::TimePoint t);

// Advances one stored file of a committee network by a step or more: a
// pending revision is sent; otherwise standby copies are adopted, or one copy
// is planned, signed into the lease and stored as the record's repair target
// before it is registered, copied and read back. Each step is stored, so a
// stopped repair resumes with the same revision.
base::Task<base::Status> committeeRepairFile(Service& s, RepairNet& net, base::Context ctx,
                                             FileRecord& r,
                                             std::map<std::string, RepairPeer>& peers,
                                             const policy::RepairObservations& history,
                                             base::TimePoint t);
// Takes into the lease, at most 8 at a time, the pieces its one standby host
// already holds; whether any were.
base::Task<base::Result<bool>> adoptStandby(Service& s, RepairNet& net, base::Context ctx,
                                            FileRecord& r,
                                            const std::map<std::string, RepairPeer>& peers);

// The standby side of the three-seat lab mesh: while the lease's host is
// connected and the owner's seed is not, copies the pieces this node stands
// by for from the host into its own vault.
base::Task<void> committeeStandbyRound(Service& s, RepairNet& net, base::Context ctx);

inline constexpr std::string_view kStandbyPendingPrefix = "Standby copy pending: ";

}  // namespace ekv::app
