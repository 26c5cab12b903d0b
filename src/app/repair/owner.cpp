/*
 * Walks a copy of the catalog one record at a time, checks where each qualifying file's copies
 * are, and turns a repair into a new signed lease revision. nodeOwnerRepair gathers the node,
 * ledger, chain service and wallet address under the service lock and wraps them as one transport
 * and two callbacks, which checkReplicas then uses without the lock. PlacementsDirty and
 * RevisionPending are stored with the record, so work left unfinished by one pass is taken up by
 * the next. The uptime tracker is shared through the service and written back once the loop has
 * run to its end.
 */
#include "app/repair/owner.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "app/catalog/catalog.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/ledger.hpp"
#include "rewards/lease.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

std::string at(const Service& s, std::string_view name) {
  return s.DataDir() + "/" + std::string(name);
}

std::vector<repair::Placement> toChecker(const std::vector<Placement>& in) {
  std::vector<repair::Placement> out;
  out.reserve(in.size());
  for (const Placement& p : in) out.push_back({p.Hash, p.Copies, p.Replicas});
  return out;
}

// Takes the vector by value so that the replica lists can be moved out instead of copied.
std::vector<Placement> fromChecker(std::vector<repair::Placement> in) {
  std::vector<Placement> out;
  out.reserve(in.size());
  for (repair::Placement& p : in) out.push_back({p.Hash, p.Copies, std::move(p.Replicas)});
  return out;
}

// The end slot is exclusive: with EndSlot 100 a record qualifies in slot 99 and no longer in slot
// 100. A bootstrap record passes without the payment question; without a paid callback no other
// record does.
bool qualifies(const Service& s, const FileRecord& r, const OwnerRepairNet& net,
               base::TimePoint now) {
  if (r.Puzzle || r.Deletion || r.Lease.AutoRepair || r.PendingUpload) return false;
  if (s.currentSlot(now) >= r.Lease.EndSlot) return false;
  return r.Bootstrap || (net.paid && net.paid(r.Lease.ID));
}

// The lease's assignments for the placements, each holder paid at the
// address its signed identity proves; none when a piece or a holder is not
// known.
base::Task<std::optional<std::vector<rewards::Assignment>>> rebuildAssignments(
    const FileRecord& r, const OwnerRepairNet& net, base::Context ctx) {
  std::vector<rewards::Assignment> out;
  for (const Placement& p : r.Placements) {
    // The first assignment with the piece's hash is the template, so a new holder inherits every
    // field except the peer, payout address and network addresses set below.
    const rewards::Assignment* tmpl = nullptr;
    for (const rewards::Assignment& a : r.Lease.Assignments) {
      if (a.Hash == p.Hash) {
        tmpl = &a;
        break;
      }
    }
    // One gap drops the whole result, because a partial list would lose holders from the lease.
    // The caller then leaves PlacementsDirty set and asks again in a later pass.
    if (!tmpl) co_return std::nullopt;
    for (const p2p::Replica& holder : p.Replicas) {
      if (!net.payout) co_return std::nullopt;
      // The timeout applies to each holder in turn, so three slow holders can take 3 x 15 = 45
      // seconds.
      base::Result<std::string> address =
          co_await net.payout(ctx.WithTimeout(kHolderIdentityTimeout), holder.PeerID);
      if (!address) co_return std::nullopt;
      rewards::Assignment a = *tmpl;
      a.PeerID = holder.PeerID;
      a.Address = std::move(*address);
      // A replica without addresses is written null, and so is the assignment.
      if (holder.Addresses.empty()) {
        a.Addresses.reset();
      } else {
        a.Addresses = holder.Addresses;
      }
      out.push_back(std::move(a));
    }
  }
  co_return out;
}

}  // namespace

base::Result<std::shared_ptr<UptimeTracker>> loadUptime(Service& s) {
  base::Result<std::unique_ptr<repair::Tracker>> loaded =
      repair::LoadTracker(at(s, kUptimeFile), repair::kDefaultMaxGap, s.fs());
  if (!loaded) {
    // Only a missing file starts an empty record. Doing so after another failure would let the
    // next save in checkReplicas overwrite the existing file.
    if (!loaded.error().IsNotExist()) return base::Fail(loaded.error());
    loaded = repair::NewTracker(repair::kDefaultMaxGap);
  }
  return std::make_shared<NodeUptime>(std::move(*loaded));
}

base::Task<base::Result<std::vector<p2p::Replica>>> NodeTransport::Discover(base::Context ctx) {
  auto found = co_await node_->Discover(std::move(ctx));
  if (!found) co_return base::Fail(found.error());
  std::vector<p2p::Replica> out;
  out.reserve(found->size());
  for (const p2p::Candidate& c : *found) {
    auto [id, addresses] = node_->replica(c.ID);
    out.push_back({std::move(id), std::move(addresses)});
  }
  co_return out;
}

base::Task<base::Result<base::Bytes>> NodeTransport::Fetch(base::Context ctx, std::string hash,
                                                           std::vector<p2p::Replica> holders) {
  co_return co_await node_->Fetch(std::move(ctx), std::move(hash), std::move(holders));
}

base::Task<base::Status> NodeTransport::Probe(base::Context ctx, std::string peer) {
  co_return co_await node_->Probe(std::move(ctx), std::move(peer));
}

base::Task<base::Result<p2p::Replica>> NodeTransport::Put(base::Context ctx, std::string peer,
                                                          base::Bytes data) {
  // data lives in this frame until the upload returns.
  co_return co_await node_->Put(std::move(ctx), std::move(peer), data);
}

base::Status NodeTransport::Remember(const std::vector<p2p::Replica>& holders) {
  return node_->Remember(holders);
}

OwnerRepairNet nodeOwnerRepair(Service& s) {
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<chainnet::Service> rpc;
  std::shared_ptr<ledger::Ledger> ledger;
  std::string address;
  {
    // Held only while the pointers are copied. The callbacks keep their own references, and the
    // address stays that of the wallet present now.
    std::lock_guard lk(s.mu_);
    node = s.node_;
    rpc = s.rpc_;
    ledger = s.ledger_;
    if (s.wallet_) address = s.wallet_->Address();
  }
  OwnerRepairNet net;
  // Both callbacks stay empty too; qualifies and rebuildAssignments test them before calling.
  if (!node) return net;
  net.transport = std::make_shared<NodeTransport>(std::move(node));
  net.paid = [ledger, address](const std::string& lease) {
    return ledger && !address.empty() && ledger->StoragePaidBy(lease, address);
  };
  // A coroutine lambda's captures live in the closure and not in the coroutine frame, so
  // net.payout must outlive every task it returns. checkReplicas holds net by value for that
  // reason.
  net.payout = [rpc](base::Context ctx, std::string peer) -> base::Task<base::Result<std::string>> {
    if (!rpc) co_return base::Fail(ErrNotRunning);
    auto ask = rpc->GetIdentity(ctx, std::move(peer));
    base::Result<chainnet::Identity> id = co_await base::WithDeadline(ctx, std::move(ask));
    if (!id) co_return base::Fail(id.error());
    // The address is computed from the identity's public key, so the payout follows the key.
    co_return wallet::AddressFromPublicKey(id->PublicKey);
  };
  return net;
}

base::Task<void> checkReplicas(Service& s, base::Context ctx, OwnerRepairNet net) {
  FileMap files;
  std::shared_ptr<UptimeTracker> uptime;
  std::shared_ptr<const wallet::Wallet> signer;
  ledger::Config profile;
  {
    // The lock must end before the first co_await: the coroutine may resume on another thread, and
    // a mutex has to be released by the thread that locked it.
    std::lock_guard lk(s.mu_);
    files = filesLocked(s);
    uptime = s.tracker_;
    signer = s.wallet_;
    profile = s.cfg_.network.ledger;
  }
  // The raw pointer stays valid because the local uptime keeps the tracker alive for the whole
  // pass.
  repair::Tracker* tracker = uptime ? uptime->record() : nullptr;
  const repair::Manager checker(tracker, kReplicaProbeTimeout);
  const auto live = [&ctx] { return static_cast<bool>(ctx.Err()); };

  for (auto& entry : files) {
    FileRecord& r = entry.second;
    // Returning here also skips the save at the end.
    if (!live()) co_return;
    const base::TimePoint now = s.clock().Now();
    if (!qualifies(s, r, net, now)) continue;
    // An earlier revision has to go out before the record is checked again; until then the record
    // is skipped and its revision number does not grow further.
    if (r.RevisionPending && !co_await submitRevision(s, ctx, r)) continue;

    repair::Checked checked = co_await checker.Check(
        ctx.WithTimeout(kReplicaCheckTimeout), net.transport.get(), toChecker(r.Placements), now);
    // Err converts to true on success. An ended context makes checks fail by itself, so that case
    // is not logged.
    if (!checked.Err) {
      if (live()) s.log(std::string(kChecksPendingPrefix).append(checked.Err.error().Message()));
      continue;
    }
    const repair::Report& report = checked.Report;
    if (report.Repaired > 0) {
      r.Placements = fromChecker(std::move(checked.Placements));
      // Stored together with the new placements, before the lease is touched. If the rebuild
      // fails, a later pass still enters the block below even when it repairs nothing itself.
      r.PlacementsDirty = true;
      if (base::Status st = storeRecord(s, r); !st) {
        s.log(std::string(kRepairUnsavedPrefix).append(st.error().Message()));
        co_return;
      }
      s.log(base::Sprintf("Repaired %lld ciphertext replicas after 48 hours of observed downtime.",
                          static_cast<long long>(report.Repaired)));
    }
    if (r.PlacementsDirty) {
      std::optional<std::vector<rewards::Assignment>> rebuilt =
          co_await rebuildAssignments(r, net, ctx);
      if (rebuilt) {
        // Changes go to a copy, so a failed signature leaves the record with its old lease and
        // PlacementsDirty still set. Revision and assignments are set before Sign, which therefore
        // sees the lease as it will be stored.
        rewards::Lease lease = r.Lease;
        lease.Assignments = std::move(*rebuilt);
        ++lease.Revision;
        if (base::Status st = lease.Sign(profile, signer.get()); !st) {
          s.log(std::string(kRepairUnsignedPrefix).append(st.error().Message()));
          continue;
        }
        r.Lease = std::move(lease);
        r.RevisionPending = true;
        r.PlacementsDirty = false;
        // Stored before it is sent: if sending fails, RevisionPending is already on record and the
        // next pass submits the same revision again.
        if (base::Status st = storeRecord(s, r); !st) {
          s.log(std::string(kAmendmentUnsavedPrefix).append(st.error().Message()));
          co_return;
        }
        (void)co_await submitRevision(s, ctx, r);
      }
    }
    if (!report.Unrepaired.empty()) s.log(kShortOfReplacements);
  }

  if (!tracker) co_return;
  // A context that ended during the last record still gets here; the save is attempted, but its
  // failure is not logged.
  if (base::Status st = tracker->Save(at(s, kUptimeFile), s.fs()); !st && live()) {
    s.log(std::string(kUptimeUnsavedPrefix).append(st.error().Message()));
  }
}

}  // namespace ekv::app
