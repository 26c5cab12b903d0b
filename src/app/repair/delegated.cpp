#include "app/repair/delegated.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "app/scheduler/scheduler.hpp"
#include "chainnet/service/service.hpp"
#include "p2p/node.hpp"
#include "platform/base/join.hpp"
#include "proof/proof.hpp"
#include "rewards/engine.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

class NodeRepairNet final : public RepairNet {
 public:
  NodeRepairNet(std::shared_ptr<p2p::Node> node, std::shared_ptr<chainnet::Service> rpc,
                std::shared_ptr<rewards::Engine> engine)
      : node_(std::move(node)), rpc_(std::move(rpc)), engine_(std::move(engine)) {}

  std::string Self() override { return node_->ID(); }
  base::Task<base::Status> Probe(base::Context ctx, std::string peer) override {
    co_return co_await node_->Probe(std::move(ctx), std::move(peer));
  }
  base::Task<base::Result<std::string>> Wallet(base::Context ctx, std::string peer) override {
    base::Result<chainnet::Identity> id = co_await rpc_->GetIdentity(ctx, std::move(peer));
    if (!id) co_return base::Fail(id.error());
    co_return wallet::AddressFromPublicKey(id->PublicKey);
  }
  base::Task<base::Result<uint64_t>> FreeSlots(base::Context ctx, std::string peer) override {
    co_return co_await rpc_->FreeSlots(ctx, std::move(peer));
  }
  base::Task<base::Result<std::vector<std::string>>> Discover(base::Context ctx) override {
    auto found = co_await node_->Discover(std::move(ctx));
    if (!found) co_return base::Fail(found.error());
    std::vector<std::string> out;
    out.reserve(found->size());
    for (const p2p::Candidate& c : *found) out.push_back(c.ID.ToString());
    co_return out;
  }
  base::Task<base::Result<base::Bytes>> ReadReplica(base::Context ctx, std::string holder,
                                                    std::string hash) override {
    co_return co_await node_->ReadReplica(std::move(ctx), std::move(holder), std::move(hash));
  }
  base::Task<base::Status> StoreRepair(base::Context ctx, std::string target, std::string lease,
                                       base::Bytes data) override {
    co_return co_await node_->StoreRepair(std::move(ctx), std::move(target), std::move(lease),
                                          std::move(data));
  }
  std::vector<rewards::RepairLease> RepairableLeases() override {
    return engine_->RepairableLeases();
  }
  base::Result<rewards::RepairWrite> BeginRepair(const std::string& lease,
                                                 const rewards::Assignment& to,
                                                 const std::string& replace) override {
    return engine_->BeginRepair(lease, to, replace);
  }
  base::Status FinishRepair(const rewards::RepairWrite& grant, bool ok) override {
    return engine_->FinishRepair(grant, ok);
  }

 private:
  std::shared_ptr<p2p::Node> node_;
  std::shared_ptr<chainnet::Service> rpc_;
  std::shared_ptr<rewards::Engine> engine_;
};

// The engine allows one grant at a time: one left open would stop delegated
// repair until restart, so a copy cut short still finishes it, as failed.
class OpenGrant {
 public:
  OpenGrant(RepairNet& net, rewards::RepairWrite grant) : net_(net), grant_(std::move(grant)) {}
  OpenGrant(const OpenGrant&) = delete;
  OpenGrant& operator=(const OpenGrant&) = delete;
  ~OpenGrant() {
    if (!finished_) (void)net_.FinishRepair(grant_, false);
  }
  base::Status Finish(bool ok) {
    finished_ = true;
    return net_.FinishRepair(grant_, ok);
  }

 private:
  RepairNet& net_;
  rewards::RepairWrite grant_;
  bool finished_ = false;
};

struct ProbeQueue {
  std::vector<std::string> ids;
  std::mutex mu;
  size_t next = 0;                           // under mu
  std::map<std::string, RepairPeer> probed;  // under mu
};

base::Task<void> probeWorker(RepairNet& net, base::Context ctx, ProbeQueue& q) {
  for (;;) {
    std::string id;
    {
      std::lock_guard lk(q.mu);
      if (q.next == q.ids.size() || !ctx.Err()) co_return;
      id = q.ids[q.next++];
    }
    const base::Context limited = ctx.WithTimeout(kRepairProbeTimeout);
    RepairPeer peer{.ID = id};
    auto probe = net.Probe(limited, id);
    peer.Online = (co_await base::WithDeadline(limited, std::move(probe))).has_value();
    if (peer.Online) {
      auto identity = net.Wallet(limited, id);
      base::Result<std::string> wallet = co_await base::WithDeadline(limited, std::move(identity));
      if (wallet) {
        peer.Wallet = std::move(*wallet);
        auto slots = net.FreeSlots(limited, id);
        base::Result<uint64_t> free = co_await base::WithDeadline(limited, std::move(slots));
        peer.Free = free ? *free : 0;
      }
    }
    std::lock_guard lk(q.mu);
    q.probed.emplace(id, std::move(peer));
  }
}

base::Task<void> oneRound(Service& s, RepairNet& net, const base::Context& ctx,
                          policy::RepairObservations& history, bool committee) {
  const base::TimePoint t = std::chrono::floor<std::chrono::minutes>(s.clock().Now());
  const base::Context round = ctx.WithTimeout(kRepairRound);
  // The committee owner repair and the standby round take this minute on a
  // committee network; they are not part of this loop yet.
  if (committee) co_return;
  co_await delegatedRepairRound(s, net, round, history, t);
}

}  // namespace

std::shared_ptr<RepairNet> nodeRepairNet(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.rpc_ || !s.engine_) return nullptr;
  return std::make_shared<NodeRepairNet>(s.node_, s.rpc_, s.engine_);
}

base::Task<void> delegatedRepairLoop(Service& s, base::Context ctx) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  std::shared_ptr<RepairNet> net = nodeRepairNet(s);
  if (!net) co_return;
  co_await delegatedRepairLoop(s, std::move(ctx), *net);
}

base::Task<void> delegatedRepairLoop(Service& s, base::Context ctx, RepairNet& net) {
  bool committee = false;
  {
    std::lock_guard lk(s.mu_);
    committee = s.cfg_.network.ledger.IsCommittee();
  }
  policy::RepairObservations history;
  bool started = false;
  const std::function<base::Task<void>()> tick = [&]() -> base::Task<void> {
    // The first round comes one period after the start.
    if (!std::exchange(started, true)) return []() -> base::Task<void> { co_return; }();
    return oneRound(s, net, ctx, history, committee);
  };
  co_await runPeriodic(ctx, s.clock(), kRepairRound, tick);
}

base::Task<std::map<std::string, RepairPeer>> repairPeers(RepairNet& net, base::Context ctx,
                                                          std::set<std::string> peers) {
  ProbeQueue q;
  q.ids.assign(peers.begin(), peers.end());
  {
    std::array<base::Task<void>, kRepairProbeWorkers> workers;
    for (auto& w : workers) w = probeWorker(net, ctx, q);
    auto all = base::AllOf(std::move(workers));
    co_await std::move(all);
  }
  co_return std::move(q.probed);
}

base::Task<void> delegatedRepairRound(Service& s, RepairNet& net, base::Context ctx,
                                      policy::RepairObservations& history, base::TimePoint t) {
  const std::vector<rewards::RepairLease> leases = net.RepairableLeases();
  if (leases.empty()) {
    history.clear();
    co_return;
  }
  std::set<std::string> peers{net.Self()};
  for (const rewards::RepairLease& l : leases) {
    for (const rewards::Assignment& a : l.Assignments) peers.insert(a.PeerID);
  }
  if (peers.size() > kMaxObservedHosts) {
    s.log(kObserverFull);
    co_return;
  }
  const base::Context bounded = ctx.WithTimeout(kRepairDiscoverTimeout);
  auto discover = net.Discover(bounded);
  if (auto found = co_await base::WithDeadline(bounded, std::move(discover))) {
    for (std::string& id : *found) {
      if (peers.size() >= kMaxDiscoveredHosts) break;
      peers.insert(std::move(id));
    }
  }
  std::erase_if(history, [&](const auto& entry) { return !peers.contains(entry.first); });

  const std::map<std::string, RepairPeer> probed = co_await repairPeers(net, ctx, peers);
  if (!ctx.Err()) co_return;
  for (const auto& [id, peer] : probed) {
    const auto it = history.find(id);
    const policy::RepairObservation previous =
        it == history.end() ? policy::RepairObservation{} : it->second;
    history[id] = policy::ObserveRepairHeartbeat(previous, t, peer.Online);
  }

  std::vector<RepairJob> jobs;
  for (const rewards::RepairLease& l : leases) {
    base::Result<std::vector<RepairJob>> planned =
        planDelegatedRepair(l.ID, l.Owner, l.Assignments, probed, history, t);
    if (!planned) {
      s.log(std::string(kPlanningDeferredPrefix).append(planned.error().Message()));
      continue;
    }
    for (RepairJob& job : *planned) jobs.push_back(std::move(job));
  }
  orderRepairJobs(jobs);

  int copied = 0;
  for (const RepairJob& job : jobs) {
    if (!ctx.Err()) break;
    if (co_await copyDelegatedReplica(s, net, ctx, job)) ++copied;
  }
  if (copied > 0)
    s.log(base::Sprintf("Verified and committed %d encrypted replica repairs.", copied));
}

base::Task<bool> copyDelegatedReplica(Service& s, RepairNet& net, base::Context ctx,
                                      const RepairJob& job) {
  const policy::RepairAction& action = job.Action;
  const rewards::Assignment& target = job.Target;
  auto read = net.ReadReplica(ctx, action.Source, action.Hash);
  base::Result<base::Bytes> piece = co_await base::WithDeadline(ctx, std::move(read));
  if (!piece || piece->size() != target.Size || proof::MerkleRoot(*piece) != target.Root) {
    co_return false;
  }
  base::Result<rewards::RepairWrite> granted = net.BeginRepair(job.Lease, target, action.Replace);
  if (!granted) co_return false;
  OpenGrant grant(net, std::move(*granted));

  auto store = net.StoreRepair(ctx, target.PeerID, job.Lease, *piece);
  bool ok = (co_await base::WithDeadline(ctx, std::move(store))).has_value();
  if (ok) {
    auto back = net.ReadReplica(ctx, target.PeerID, action.Hash);
    base::Result<base::Bytes> again = co_await base::WithDeadline(ctx, std::move(back));
    ok = again && *again == *piece;
  }
  if (base::Status st = grant.Finish(ok); !st) {
    s.log(std::string(kCommitDeferredPrefix).append(st.error().Message()));
    co_return false;
  }
  co_return ok;
}

std::vector<std::string> standbyPeersFor(const ledger::Config& profile,
                                         const std::vector<std::string>& seeds,
                                         const std::string& self, bool signer,
                                         const rewards::Lease& lease) {
  if (!profile.IsCommittee() || profile.Rotating() || !profile.ChainID.starts_with("ekv-lab-") ||
      profile.CommitteeSize() != 3 || seeds.size() != 3 || !signer || self.empty() ||
      lease.Assignments.empty()) {
    return {};
  }
  const std::string& host = lease.Assignments.front().PeerID;
  for (const rewards::Assignment& a : lease.Assignments) {
    if (a.PeerID != host) return {};
  }
  const std::set<std::string> distinct(seeds.begin(), seeds.end());
  if (distinct.size() != 3 || host == self || !distinct.contains(self) ||
      !distinct.contains(host)) {
    return {};
  }
  for (const std::string& seed : seeds) {
    if (seed != self && seed != host) return {seed};
  }
  return {};
}

std::vector<std::string> committeeStandbyPeers(Service& s, const rewards::Lease& lease) {
  ledger::Config profile;
  std::vector<std::string> seeds;
  std::string self;
  bool signer = false;
  {
    std::lock_guard lk(s.mu_);
    profile = s.cfg_.network.ledger;
    for (const auto& seed : s.cfg_.network.onion_seeds) seeds.push_back(seed.PeerID);
    if (s.node_) self = s.node_->ID();
    signer = s.test_kit_signer_ != nullptr;
  }
  return standbyPeersFor(profile, seeds, self, signer, lease);
}

}  // namespace ekv::app
