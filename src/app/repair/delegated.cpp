/*
 * Brings missing encrypted copies of leased pieces back onto live hosts, in a way chosen by the
 * network. Outside a committee network, a round observes the hosts of the engine's repairable
 * leases, plans jobs and copies each under an engine grant. In a committee network the owner
 * revises and signs its own leases, while a standby host copies pieces into its own storage.
 * delegatedRepairLoop runs the rounds periodically and keeps the heartbeat history between them.
 * RepairNet separates this logic from the node. The Status from a context's Err() tests true while
 * the context is live, so !ctx.Err() means it has ended.
 */
#include "app/repair/delegated.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "app/scheduler/scheduler.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/ledger.hpp"
#include "p2p/node.hpp"
#include "platform/base/join.hpp"
#include "proof/proof.hpp"
#include "rewards/engine.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

// Holds shared pointers copied at creation, so a running repair keeps the parts it began with. Its
// coroutines use this, so the object must outlive the tasks it returns. engine_, ledger_ and
// vault_ may be null; node_ and rpc_ may not.
class NodeRepairNet final : public RepairNet {
 public:
  NodeRepairNet(std::shared_ptr<p2p::Node> node, std::shared_ptr<chainnet::Service> rpc,
                std::shared_ptr<rewards::Engine> engine, std::shared_ptr<ledger::Ledger> ledger,
                std::shared_ptr<storage::Deroz> vault, std::string address)
      : node_(std::move(node)),
        rpc_(std::move(rpc)),
        engine_(std::move(engine)),
        ledger_(std::move(ledger)),
        vault_(std::move(vault)),
        address_(std::move(address)) {}
  bool Paid(const std::string& lease) override {
    return ledger_ && !address_.empty() && ledger_->StoragePaidBy(lease, address_);
  }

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
  // No engine reads as no leases, so a round finds nothing to do, whereas BeginRepair and
  // FinishRepair fail with ErrNotRunning.
  std::vector<rewards::RepairLease> RepairableLeases() override {
    return engine_ ? engine_->RepairableLeases() : std::vector<rewards::RepairLease>{};
  }
  base::Result<rewards::RepairWrite> BeginRepair(const std::string& lease,
                                                 const rewards::Assignment& to,
                                                 const std::string& replace) override {
    if (!engine_) return base::Fail(ErrNotRunning);
    return engine_->BeginRepair(lease, to, replace);
  }
  base::Status FinishRepair(const rewards::RepairWrite& grant, bool ok) override {
    if (!engine_) return base::Fail(ErrNotRunning);
    return engine_->FinishRepair(grant, ok);
  }
  base::Task<base::Status> Revise(base::Context ctx, rewards::Lease lease) override {
    co_return co_await rpc_->Revise(ctx, "", std::move(lease));
  }
  base::Task<base::Result<base::Bytes>> Fetch(base::Context ctx, std::string hash,
                                              std::vector<p2p::Replica> holders) override {
    co_return co_await node_->FetchProgress(std::move(ctx), std::move(hash), std::move(holders),
                                            {});
  }
  base::Task<base::Status> PutForLease(base::Context ctx, std::string peer, base::Bytes data,
                                       std::string lease) override {
    auto put = co_await node_->PutForLease(std::move(ctx), std::move(peer), data, std::move(lease));
    if (!put) co_return base::Fail(put.error());
    co_return base::Ok();
  }
  base::Task<std::optional<std::set<std::string>>> StandbyCopies(base::Context ctx,
                                                                 std::string standby,
                                                                 std::string lease) override {
    co_return co_await rpc_->StandbyCopies(ctx, std::move(standby), std::move(lease));
  }
  bool Hosting() override { return engine_ && vault_; }
  uint64_t FreeStorageSlots() override { return node_->FreeStorageSlots(); }
  bool HasLease(const std::string& hash, const std::string& lease) override {
    return vault_ && vault_->HasLease(hash, lease);
  }
  std::set<std::string> ConnectedPeers() override {
    std::set<std::string> out;
    for (const libp2p::PeerId& p : node_->Host()->Peers()) out.insert(p.ToString());
    return out;
  }
  std::vector<rewards::RepairLease> StandbyLeases(const std::string& peer,
                                                  const std::string& wallet) override {
    return engine_ ? engine_->StandbyLeases(peer, wallet) : std::vector<rewards::RepairLease>{};
  }

 private:
  std::shared_ptr<p2p::Node> node_;
  std::shared_ptr<chainnet::Service> rpc_;
  std::shared_ptr<rewards::Engine> engine_;
  std::shared_ptr<ledger::Ledger> ledger_;
  std::shared_ptr<storage::Deroz> vault_;
  std::string address_;
};

// The engine allows one grant at a time: one left open would stop delegated
// repair until restart, so a copy cut short still finishes it, as failed.
class OpenGrant {
 public:
  OpenGrant(RepairNet& net, rewards::RepairWrite grant) : net_(net), grant_(std::move(grant)) {}
  OpenGrant(const OpenGrant&) = delete;
  OpenGrant& operator=(const OpenGrant&) = delete;
  // Acts when Finish was not reached, for example when the coroutine frame is destroyed at a
  // suspension point. The result is dropped because a destructor cannot return it.
  ~OpenGrant() {
    if (!finished_) (void)net_.FinishRepair(grant_, false);
  }
  base::Status Finish(bool ok) {
    // Set before the call, so a FinishRepair that fails is not followed by a second one from the
    // destructor.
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

// Takes one id after another until the list or the context ends. Two workers cannot take the same
// id, because next moves on under mu.
base::Task<void> probeWorker(RepairNet& net, base::Context ctx, ProbeQueue& q) {
  for (;;) {
    std::string id;
    {
      // The lock ends with this block, before the awaits below; a mutex held across a suspension
      // could be unlocked on another thread.
      std::lock_guard lk(q.mu);
      if (q.next == q.ids.size() || !ctx.Err()) co_return;
      id = q.ids[q.next++];
    }
    // One timeout covers all three calls for this host, so a slow probe leaves less time for its
    // wallet and slots.
    const base::Context limited = ctx.WithTimeout(kRepairProbeTimeout);
    RepairPeer peer{.ID = id};
    auto probe = net.Probe(limited, id);
    // Failure and timeout both read as offline. An offline host is not asked for its wallet, and
    // one whose wallet is unknown is not asked for its slots.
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
    // A host whose probe was cut short by the end of ctx is still recorded, as offline, which is
    // why the rounds test ctx before they use the map.
    q.probed.emplace(id, std::move(peer));
  }
}

base::Task<void> oneRound(Service& s, RepairNet& net, const base::Context& ctx,
                          policy::RepairObservations& history, bool committee) {
  // Whole minutes: a round begun at 10:07:42 observes at 10:07:00.
  const base::TimePoint t = std::chrono::floor<std::chrono::minutes>(s.clock().Now());
  const base::Context round = ctx.WithTimeout(kRepairRound);
  if (committee) {
    // Both parts run at once under the same round limit. history goes to the owner's part alone,
    // so it needs no lock.
    auto owner = committeeOwnerRepairs(s, net, round, history, t);
    auto standby = committeeStandbyRound(s, net, round);
    co_await base::AllOf(std::move(owner), std::move(standby));
  } else {
    co_await delegatedRepairRound(s, net, round, history, t);
  }
}

}  // namespace

std::shared_ptr<RepairNet> nodeRepairNet(Service& s) {
  std::lock_guard lk(s.mu_);
  const bool committee = s.cfg_.network.ledger.IsCommittee();
  // A committee network's owner repairs its own files without an engine.
  if (!s.node_ || !s.rpc_ || (!s.engine_ && !committee)) return nullptr;
  return std::make_shared<NodeRepairNet>(s.node_, s.rpc_, s.engine_, s.ledger_, s.vault_,
                                         s.wallet_ ? s.wallet_->Address() : std::string());
}

base::Task<void> delegatedRepairLoop(Service& s, base::Context ctx) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Going through the executor lets the starting call return first; continuing inline could lock
  // mu_ in nodeRepairNet on the thread that already holds it.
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
  // tick borrows this frame's locals, so runPeriodic has to be awaited here and not spawned.
  const std::function<base::Task<void>()> tick = [&]() -> base::Task<void> {
    // The first round comes one period after the start.
    if (!std::exchange(started, true)) return []() -> base::Task<void> { co_return; }();
    return oneRound(s, net, ctx, history, committee);
  };
  co_await runPeriodic(ctx, s.clock(), kRepairRound, tick);
}

// Probes the hosts with kRepairProbeWorkers coroutines over one queue. The queue lives in this
// frame, so all workers must end before the map is moved out. Hosts not yet taken when ctx ended
// are missing from the map.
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
  // Too many leased hosts end the round, whereas discovered hosts are added only while there is
  // room, so they never push out a leased one.
  if (peers.size() > kMaxObservedHosts) {
    s.log(kObserverFull);
    co_return;
  }
  const base::Context bounded = ctx.WithTimeout(kRepairDiscoverTimeout);
  auto discover = net.Discover(bounded);
  // Discovery is optional: if it fails or times out, the round goes on with the leased hosts.
  if (auto found = co_await base::WithDeadline(bounded, std::move(discover))) {
    for (std::string& id : *found) {
      if (peers.size() >= kMaxDiscoveredHosts) break;
      peers.insert(std::move(id));
    }
  }
  // A host that is no longer looked at loses its observations; if it returns, it begins from a
  // default one.
  std::erase_if(history, [&](const auto& entry) { return !peers.contains(entry.first); });

  const std::map<std::string, RepairPeer> probed = co_await repairPeers(net, ctx, peers);
  // An ended context makes hosts look offline, so nothing from such a round is written to history.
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
    // A lease that cannot be planned is logged and passed over; the others still get their jobs.
    if (!planned) {
      s.log(std::string(kPlanningDeferredPrefix).append(planned.error().Message()));
      continue;
    }
    for (RepairJob& job : *planned) jobs.push_back(std::move(job));
  }
  orderRepairJobs(jobs);

  int copied = 0;
  for (const RepairJob& job : jobs) {
    // Leaves the loop and not the function, so copies already made are still logged.
    if (!ctx.Err()) break;
    if (co_await copyDelegatedReplica(s, net, ctx, job)) ++copied;
  }
  if (copied > 0)
    s.log(base::Sprintf("Verified and committed %d encrypted replica repairs.", copied));
}

// Returns true only if the new copy was read back equal and the engine accepted the result. The
// source piece is checked against the assignment's size and Merkle root before a grant is opened,
// so a bad source never occupies the single grant.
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
    // A successful store is not enough: the copy is read back from the target and compared byte
    // for byte.
    auto back = net.ReadReplica(ctx, target.PeerID, action.Hash);
    base::Result<base::Bytes> again = co_await base::WithDeadline(ctx, std::move(back));
    ok = again && *again == *piece;
  }
  // Called for failed copies too, with ok false, to close the grant. If the engine refuses to
  // commit a good copy, the repair still counts as failed.
  if (base::Status st = grant.Finish(ok); !st) {
    s.log(std::string(kCommitDeferredPrefix).append(st.error().Message()));
    co_return false;
  }
  co_return ok;
}

namespace {

bool intact(const base::Bytes& piece, const rewards::Assignment& a) {
  return piece.size() == a.Size && proof::MerkleRoot(piece) == a.Root;
}

struct Signing {
  ledger::Config profile;
  std::shared_ptr<const wallet::Wallet> wallet;
};

// Copies the profile and the wallet pointer under the lock, so that signing itself runs without
// it.
Signing signing(Service& s) {
  std::lock_guard lk(s.mu_);
  return {s.cfg_.network.ledger, s.wallet_};
}

}  // namespace

namespace {

// Accepts a paid file with a running lease and no other operation open on it. The end slot is
// exclusive: a lease with EndSlot 10 passes at slot 9 but not at slot 10. The selection loop calls
// this with mu_ held, so it takes no lock itself.
bool ownerRepairable(const Service& s, RepairNet& net, const FileRecord& r, base::TimePoint t) {
  return !r.Puzzle && !r.Deletion && !r.QueuedUpload && !r.PendingUpload && !r.NeedsQuote &&
         r.Lease.EndSlot > s.currentSlot(t) && net.Paid(r.Lease.ID);
}

}  // namespace

base::Task<void> committeeOwnerRepairs(Service& s, RepairNet& net, base::Context ctx,
                                       policy::RepairObservations& history, base::TimePoint t) {
  std::vector<std::string> chosen;
  std::set<std::string> peers;
  {
    std::lock_guard lk(s.mu_);
    for (const auto& [id, r] : filesLocked(s)) {
      if (!ownerRepairable(s, net, r, t)) continue;
      chosen.push_back(id);
      peers.insert(r.Lease.StandbyPeers.begin(), r.Lease.StandbyPeers.end());
      for (const rewards::Assignment& a : r.Lease.Assignments) peers.insert(a.PeerID);
    }
  }
  // Too many hosts also clear the history, so observation starts over once the owner's leases fit
  // the limit again.
  if (chosen.empty() || peers.size() > kMaxObservedHosts) {
    history.clear();
    co_return;
  }
  const base::Context bounded = ctx.WithTimeout(kRepairDiscoverTimeout);
  auto discover = net.Discover(bounded);
  if (auto found = co_await base::WithDeadline(bounded, std::move(discover))) {
    for (std::string& id : *found) {
      if (peers.size() >= kMaxObservedHosts) break;
      peers.insert(std::move(id));
    }
  }
  peers.erase(net.Self());
  std::map<std::string, RepairPeer> probed = co_await repairPeers(net, ctx, peers);
  if (!ctx.Err()) co_return;
  std::erase_if(history, [&](const auto& entry) { return !peers.contains(entry.first); });
  for (const auto& [id, peer] : probed) {
    const auto it = history.find(id);
    const policy::RepairObservation previous =
        it == history.end() ? policy::RepairObservation{} : it->second;
    history[id] = policy::ObserveRepairHeartbeat(previous, t, peer.Online);
  }

  std::vector<std::string> work = std::move(chosen);
  for (int pass = 0; pass < kOwnerRepairPasses && !work.empty(); ++pass) {
    std::vector<std::string> next;
    for (const std::string& id : work) {
      if (!ctx.Err()) co_return;
      // A user operation on the file holds its stripe; the round comes back.
      if (!s.fileWork(id).TryLock()) continue;
      Held lock(s.fileWork(id));
      std::optional<FileRecord> current;
      {
        // Read again now, as the record may have changed or gone since the selection. Working on a
        // copy lets the repair run without mu_.
        std::lock_guard lk(s.mu_);
        const FileMap& files = filesLocked(s);
        if (auto it = files.find(id); it != files.end()) current = it->second;
      }
      // Uses the present time and not t, as the lease may have run out while earlier files were
      // repaired.
      if (!current || !ownerRepairable(s, net, *current, s.clock().Now())) continue;
      const uint64_t revision = current->Lease.Revision;
      const bool in_progress = current->RepairTarget || current->RevisionPending;
      base::Status st = co_await committeeRepairFile(s, net, ctx, *current, probed, history, t);
      if (!st) {
        // Not logged when the context has ended, as the failure may then be just the stop. The
        // file waits for a later round, which resumes from its stored record.
        if (ctx.Err()) s.log(std::string(kRepairPendingPrefix).append(st.error().Message()));
        continue;
      }
      // A finished step earns another pass. From revision 3, a planned and completed copy leaves
      // revision 4 with no target, so the file comes back; if the next pass finds nothing to do,
      // revision 4 is unchanged and the file drops out.
      if (!current->RevisionPending && !current->RepairTarget &&
          (in_progress || current->Lease.Revision != revision)) {
        next.push_back(id);
      }
    }
    work = std::move(next);
  }
}

// Writes copies that the lease's single standby already holds into the lease, so they need not be
// sent again. Returns true once a new revision is signed and stored, false if there is nothing to
// adopt, and a failure if the context ended without an adoption or if signing or storing failed.
base::Task<base::Result<bool>> adoptStandby(Service& s, RepairNet& net, base::Context ctx,
                                            FileRecord& r,
                                            const std::map<std::string, RepairPeer>& peers) {
  if (r.Lease.StandbyPeers.size() != 1) co_return false;
  const std::string standby = r.Lease.StandbyPeers.front();
  const auto it = peers.find(standby);
  const std::string owner = wallet::AddressFromPublicKey(r.Lease.OwnerPublicKey);
  // A standby with the owner's own wallet is passed over, so the lease does not name the owner as
  // its own payee.
  if (it == peers.end() || !it->second.Online || it->second.Wallet.empty() ||
      it->second.Wallet == owner) {
    co_return false;
  }
  const std::string payee = it->second.Wallet;
  std::vector<size_t> missing;
  for (size_t i = 0; i < r.Placements.size(); ++i) {
    const auto& replicas = r.Placements[i].Replicas;
    if (std::none_of(replicas.begin(), replicas.end(),
                     [&](const p2p::Replica& h) { return h.PeerID == standby; })) {
      missing.push_back(i);
    }
  }
  if (missing.empty()) co_return false;
  const base::Context bounded = ctx.WithTimeout(kStandbyCopiesTimeout);
  auto ask = net.StandbyCopies(bounded, standby, r.Lease.ID);
  // The call may fail or time out, it may give no answer, or the set may be empty. Each case
  // returns false, so the caller goes on to normal planning.
  base::Result<std::optional<std::set<std::string>>> held =
      co_await base::WithDeadline(bounded, std::move(ask));
  if (!held || !*held || (*held)->empty()) co_return false;

  // The changes are made on copies, so a failed signature leaves r as it was.
  rewards::Lease lease = r.Lease;
  std::vector<Placement> placements = r.Placements;
  size_t adopted = 0;
  for (size_t i : missing) {
    if (adopted == kMaxAdoptions) break;
    Placement& p = placements[i];
    if (!(*held)->contains(p.Hash)) continue;
    const auto tmpl = std::find_if(lease.Assignments.begin(), lease.Assignments.end(),
                                   [&](const rewards::Assignment& a) { return a.Hash == p.Hash; });
    if (tmpl == lease.Assignments.end()) continue;
    // An existing assignment for the same hash supplies size, root and the other terms; holder,
    // payee and addresses are replaced below.
    rewards::Assignment copy = *tmpl;
    auto read = net.ReadReplica(ctx, standby, p.Hash);
    base::Result<base::Bytes> piece = co_await base::WithDeadline(ctx, std::move(read));
    // After one unreadable or wrong piece the standby is asked for no more, but pieces already
    // adopted are kept.
    if (!piece || !intact(*piece, copy)) break;
    copy.PeerID = standby;
    copy.Address = payee;
    copy.Addresses.reset();
    lease.Assignments.push_back(std::move(copy));
    p.Replicas.push_back({standby, {}});
    p.Copies = static_cast<int64_t>(p.Replicas.size());
    ++adopted;
  }
  if (adopted == 0) {
    // An ended context must not look like "nothing to adopt", or the caller would go on to plan
    // and sign a repair.
    if (base::Status live = ctx.Err(); !live) co_return base::Fail(live.error());
    co_return false;
  }
  // One revision covers all pieces adopted in this call: with two adoptions, revision 3 becomes 4
  // and not 5.
  ++lease.Revision;
  const Signing sign = signing(s);
  EKV_CO_CHECK(lease.Sign(sign.profile, sign.wallet.get()));
  r.Lease = std::move(lease);
  r.Placements = std::move(placements);
  // Stored as pending before it is sent, so committeeRepairFile can submit it again from the
  // record if this submission does not get through.
  r.RevisionPending = true;
  EKV_CO_CHECK(storeRecord(s, r));
  (void)co_await submitRevision(s, ctx, r);
  co_return true;
}

// Moves one file on by one step, chosen by its state: a pending revision is submitted, a stored
// target is resumed, and otherwise a standby's copies are adopted or a new job is planned. r is
// changed in place and stored, so the caller must hold the file's lock.
base::Task<base::Status> committeeRepairFile(Service& s, RepairNet& net, base::Context ctx,
                                             FileRecord& r,
                                             std::map<std::string, RepairPeer>& peers,
                                             const policy::RepairObservations& history,
                                             base::TimePoint t) {
  if (r.Puzzle) co_return base::Ok();
  if (r.RevisionPending) {
    (void)co_await submitRevision(s, ctx, r);
    co_return base::Ok();
  }
  // A stored target means that the revised lease was signed earlier, so planning is skipped and
  // the steps below run again with that same lease.
  if (!r.RepairTarget) {
    base::Result<bool> adopted = co_await adoptStandby(s, net, ctx, r, peers);
    if (!adopted) co_return base::Fail(adopted.error());
    if (*adopted) co_return base::Ok();
    const std::string owner = wallet::AddressFromPublicKey(r.Lease.OwnerPublicKey);
    base::Result<std::vector<RepairJob>> jobs =
        planDelegatedRepair(r.Lease.ID, owner, r.Lease.Assignments, peers, history, t);
    if (!jobs) co_return base::Fail(jobs.error());
    if (jobs->empty()) co_return base::Ok();
    // Just the first job is taken, because it changes the lease that the next one must be planned
    // from.
    const RepairJob& job = jobs->front();
    rewards::Lease lease = r.Lease;
    // With holders A, B, C and C to be replaced by D, the assignment of C is overwritten and the
    // count stays at three. An empty Replace adds a fourth instead.
    if (!job.Action.Replace.empty()) {
      const auto it =
          std::find_if(lease.Assignments.begin(), lease.Assignments.end(), [&](const auto& a) {
            return a.PeerID == job.Action.Replace && a.Hash == job.Action.Hash;
          });
      if (it == lease.Assignments.end()) co_return base::Fail(ErrRepairTargetMissing);
      *it = job.Target;
    } else {
      lease.Assignments.push_back(job.Target);
    }
    ++lease.Revision;
    const Signing sign = signing(s);
    EKV_CO_CHECK(lease.Sign(sign.profile, sign.wallet.get()));
    r.Lease = std::move(lease);
    r.RepairTarget = job.Target;
    // Lease and target are stored before anything is sent, so a failure or a restart during the
    // steps below can be resumed.
    EKV_CO_CHECK(storeRecord(s, r));
  }

  const rewards::Assignment target = *r.RepairTarget;
  // The revision goes out first, since the copy is put under this lease and the new holder is
  // named only in its revised form.
  auto revise = net.Revise(ctx, r.Lease);
  EKV_CO_CHECK(co_await base::WithDeadline(ctx, std::move(revise)));
  const auto placement = std::find_if(r.Placements.begin(), r.Placements.end(),
                                      [&](const Placement& p) { return p.Hash == target.Hash; });
  if (placement == r.Placements.end()) co_return base::Fail(ErrRepairPieceAbsent);
  auto fetch = net.Fetch(ctx, target.Hash, placement->Replicas);
  base::Result<base::Bytes> piece = co_await base::WithDeadline(ctx, std::move(fetch));
  if (!piece) co_return base::Fail(piece.error());
  if (!intact(*piece, target)) co_return base::Fail(ErrRepairSourceMismatch);
  auto put = net.PutForLease(ctx, target.PeerID, *piece, r.Lease.ID);
  EKV_CO_CHECK(co_await base::WithDeadline(ctx, std::move(put)));
  auto back = net.ReadReplica(ctx, target.PeerID, target.Hash);
  base::Result<base::Bytes> again = co_await base::WithDeadline(ctx, std::move(back));
  if (!again || *again != *piece) co_return base::Fail(ErrRepairReadBack);

  std::vector<Placement> placements = r.Placements;
  // The index is taken while r.Placements is unchanged; the iterator must not be used after the
  // move below.
  Placement& p = placements[static_cast<size_t>(placement - r.Placements.begin())];
  p.Replicas.clear();
  // Holders are rebuilt from the signed lease rather than patched, so the replaced host drops out
  // and the new one appears in the same loop.
  for (const rewards::Assignment& a : r.Lease.Assignments) {
    if (a.Hash == target.Hash)
      p.Replicas.push_back({a.PeerID, a.Addresses.value_or(std::vector<std::string>{})});
  }
  p.Copies = static_cast<int64_t>(p.Replicas.size());
  r.Placements = std::move(placements);
  r.RepairTarget.reset();
  // The probe results serve the whole round, so taking one slot off keeps later files from
  // planning on room that is now used. The test for more than 0 keeps the count from going below
  // zero.
  if (auto it = peers.find(target.PeerID); it != peers.end() && it->second.Free > 0) {
    --it->second.Free;
  }
  co_return storeRecord(s, r);
}

// Copies pieces from a connected seed into this node's own storage, for leases in which this node
// is the standby. It changes no lease and no file record; adoptStandby on the owner's side later
// finds these copies.
base::Task<void> committeeStandbyRound(Service& s, RepairNet& net, base::Context ctx) {
  ledger::Config profile;
  std::vector<std::string> seeds;
  bool signer = false;
  std::string address;
  {
    std::lock_guard lk(s.mu_);
    profile = s.cfg_.network.ledger;
    for (const auto& seed : s.cfg_.network.onion_seeds) seeds.push_back(seed.PeerID);
    signer = s.test_kit_signer_ != nullptr;
    if (s.wallet_) address = s.wallet_->Address();
  }
  if (!profile.IsCommittee() || profile.Rotating() || !signer || seeds.size() != 3 ||
      address.empty() || !net.Hosting() || net.FreeStorageSlots() == 0) {
    co_return;
  }
  const std::set<std::string> connected = net.ConnectedPeers();
  if (connected.empty()) co_return;
  const std::string self = net.Self();
  // Only the seed that holds the lease may be around: while the owner's
  // seed is connected it keeps its own copies.
  const auto alone = [&](const std::string& host) {
    // With seeds A, B and C, this node being C and host A, the answer is true while B is not
    // connected. A host that is no seed gives false.
    if (std::find(seeds.begin(), seeds.end(), host) == seeds.end()) return false;
    return std::none_of(seeds.begin(), seeds.end(), [&](const std::string& seed) {
      return seed != host && seed != self && connected.contains(seed);
    });
  };
  for (const rewards::RepairLease& lease : net.StandbyLeases(self, address)) {
    for (const rewards::Assignment& a : lease.Assignments) {
      // Free slots are read again before each piece, since a store below may have used the last
      // one.
      if (!ctx.Err() || net.FreeStorageSlots() == 0) co_return;
      const std::string& host = a.PeerID;
      if (!connected.contains(host) || net.HasLease(a.Hash, lease.ID) || !alone(host)) continue;
      auto read = net.ReadReplica(ctx, host, a.Hash);
      base::Result<base::Bytes> piece = co_await base::WithDeadline(ctx, std::move(read));
      if (!piece || !intact(*piece, a)) continue;
      auto store = net.StoreRepair(ctx, self, lease.ID, std::move(*piece));
      base::Status st = co_await base::WithDeadline(ctx, std::move(store));
      if (!st) {
        if (ctx.Err()) s.log(std::string(kStandbyPendingPrefix).append(st.error().Message()));
        // A failed store leaves the rest of this lease for a later round and goes on to the next
        // lease, whereas an unreadable piece above costs only itself.
        break;
      }
      // The storage itself must now list the piece under the lease; if it does not, the rest of
      // this lease is left.
      if (!net.HasLease(a.Hash, lease.ID)) break;
    }
  }
}

}  // namespace ekv::app
