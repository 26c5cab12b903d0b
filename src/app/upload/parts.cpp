/*
 * Builds the parts that an upload or download works with out of a running service: host selection,
 * staging, sending and fetching. The builders that need the node hold s.mu_ just long enough to
 * copy what they need and return ErrNotRunning without a node; serviceStaging asks for none. The
 * results point back at the service, the bulk manager, the history and the budget, so these must
 * outlive them.
 */
#include "app/monitor/monitor.hpp"
#include "app/upload/parts.hpp"

#include <mutex>

#include "app/catalog/catalog.hpp"
#include "app/service/staging.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

base::Result<std::unique_ptr<ServiceHosts>> serviceHosts(Service& s, HostPerformance& history,
                                                         std::string route) {
  auto out = std::make_unique<ServiceHosts>();
  {
    std::lock_guard lk(s.mu_);
    // Selection needs all three: the node and the chain service for its network, the wallet for
    // the own address.
    if (!s.node_ || !s.rpc_ || !s.wallet_) return base::Fail(ErrNotRunning);
    out->net = NodeHostNetwork(s.node_, s.rpc_, s.cfg_.network.authority_peer_id);
    out->selection.puzzle = usePuzzle(s.public_testnet_, s.cfg_.network.transport);
    out->selection.own_address = s.wallet_->Address();
  }
  // ServiceHosts lives on the heap and owns net, so this pointer stays valid when the unique_ptr
  // is moved to the caller.
  out->selection.net = out->net.get();
  out->selection.history = &history;
  out->selection.route = std::move(route);
  out->selection.log = [&s](std::string_view line) { s.log(line); };
  return out;
}

StagingParts serviceStaging(Service& s, StageBudget& budget, BulkManager& bulk) {
  return StagingParts{&budget, &bulk.priority(), &stagedWrites(), &s.fs()};
}

base::Result<ShardSending> serviceSending(Service& s, BulkManager& bulk, HostPerformance& history,
                                          const FileRecord& record, std::string route,
                                          bool paused) {
  std::shared_ptr<p2p::Node> node;
  {
    std::lock_guard lk(s.mu_);
    node = s.node_;
  }
  if (!node) return base::Fail(ErrNotRunning);
  ShardSending out;
  out.bulk = &bulk;
  out.history = &history;
  out.fs = &s.fs();
  out.stage = uploadStage(s.DataDir(), record.Lease.ID);
  out.route = std::move(route);
  out.paused = paused;
  out.put = NodePut(std::move(node));
  // Runs after this function has returned, hence the reference to the service and the record
  // passed in anew on each call.
  out.store = [&s](const FileRecord& r) { return storeRecord(s, r); };
  out.record_shard = [&s](const std::string& peer, int64_t size, const p2p::ShardTiming& t,
                          const base::Status& failure) { recordShard(s, peer, size, t, failure); };
  return out;
}

base::Result<ShardFetching> serviceFetching(Service& s, BulkManager& bulk, std::string route) {
  std::shared_ptr<p2p::Node> node;
  {
    std::lock_guard lk(s.mu_);
    node = s.node_;
  }
  if (!node) return base::Fail(ErrNotRunning);
  ShardFetching out;
  out.bulk = &bulk;
  out.route = std::move(route);
  out.fetch = NodeFetch(std::move(node));
  return out;
}

}  // namespace ekv::app
