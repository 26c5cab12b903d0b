/*
 * Copies stored pieces onto this node while it is idle, and fetches a piece from whichever of its
 * holders delivers it. A periodic loop asks the chain service for one job at a time, agrees on a
 * route, reads the parts it lacks, checks each against its size and Merkle root, and stores it.
 * The cursor returned by one round goes into the next. The piece fetch is separate: hints first
 * widen the holder lists, then the holders are tried in turn. Both halves reach the node through
 * small interfaces, with adapters over the running components here.
 */
#include "app/spread/spread.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

#include "app/route/route.hpp"
#include "app/scheduler/scheduler.hpp"
#include "chainnet/service/service.hpp"
#include "p2p/priority.hpp"
#include "platform/base/pool.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "proof/proof.hpp"
#include "storage/vault.hpp"

namespace ekv::app {

namespace {

// Shares ownership of the components, so they stay alive through a pass even if the service lets
// go of them. The service itself is held by reference and must outlive this object. The vault and
// chain service may be null, the node may not.
class nodeSpread final : public SpreadNet {
 public:
  nodeSpread(Service& s, OpenFlowsFunc open_flows, std::shared_ptr<p2p::Node> node,
             std::shared_ptr<chainnet::Service> rpc, std::shared_ptr<storage::Deroz> vault)
      : s_(s),
        open_flows_(open_flows),
        node_(std::move(node)),
        rpc_(std::move(rpc)),
        vault_(std::move(vault)) {}

  size_t Peers() override { return node_->Peers(); }
  bool HasVault() override { return vault_ != nullptr; }
  uint64_t FreeSlots() override { return node_->FreeStorageSlots(); }
  int BulkWindow(int n) override {
    const std::shared_ptr<p2p::Priority> p = node_->priority();
    // Without a priority object nothing narrows the window, so the full n is returned and
    // spreadIdle sees an unthrottled node.
    return p ? p->BulkWindow(n) : n;
  }
  size_t OpenFlows() override { return open_flows_ ? open_flows_(s_) : 0; }
  bool Holds(const std::string& hash, const std::string& lease) override {
    return vault_ && vault_->HasLease(hash, lease);
  }
  std::string OwnRoute() override { return currentFileRoute(s_); }
  base::Task<std::pair<chainnet::SpreadJob, bool>> NextSpread(base::Context ctx,
                                                              std::string cursor) override {
    if (!rpc_) co_return std::pair{chainnet::SpreadJob{}, false};
    // A local in the coroutine frame, so it stays valid until the awaited call ends.
    const chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->NextSpread(call, std::move(cursor));
  }
  base::Task<base::Result<base::Bytes>> ReadReplica(p2p::TransferContext ctx, std::string holder,
                                                    std::string hash) override {
    co_return co_await node_->ReadReplica(std::move(ctx), std::move(holder), std::move(hash));
  }
  base::Task<base::Status> StoreSpread(p2p::TransferContext ctx, chainnet::SpreadJob job,
                                       base::Bytes piece) override {
    if (!rpc_) co_return base::Fail(ErrNotRunning);
    const chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->StoreSpread(call, std::move(job), std::move(piece));
  }

 private:
  Service& s_;
  const OpenFlowsFunc open_flows_;
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<storage::Deroz> vault_;
};

class nodePieces final : public PieceNet {
 public:
  nodePieces(std::shared_ptr<p2p::Node> node, std::shared_ptr<chainnet::Service> rpc)
      : node_(std::move(node)), rpc_(std::move(rpc)) {}

  // An ID that does not parse counts as not connected rather than as an error.
  bool Connected(const std::string& peer) override {
    base::Result<libp2p::PeerId> id = libp2p::PeerId::Parse(peer);
    return id && node_->connected(*id);
  }
  base::Task<base::Result<base::Bytes>> FetchPuzzlePiece(p2p::TransferContext ctx, std::string hash,
                                                         p2p::Replica holder,
                                                         p2p::ProgressFunc progress) override {
    co_return co_await node_->FetchPuzzlePiece(std::move(ctx), std::move(hash), std::move(holder),
                                               std::move(progress));
  }
  base::Task<std::vector<rewards::Assignment>> SpreadLocations(base::Context ctx,
                                                               std::string lease) override {
    if (!rpc_) co_return std::vector<rewards::Assignment>{};
    const chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->SpreadLocations(call, std::move(lease));
  }

 private:
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<chainnet::Service> rpc_;
};

// Each try counts its own bytes from 0; only those beyond the most any try
// reached are reported, so a retry never counts a byte twice.
struct progressOnce {
  std::mutex mu;
  // The highest byte count any try has reached, which is also the total reported so far. It
  // survives start(); mine does not.
  uint64_t most = 0;
  uint64_t mine = 0;
  // Borrowed: it must be set before the first add() and point to a function that outlives this
  // object. The function itself may be empty.
  const p2p::ProgressFunc* out = nullptr;

  void start() {
    std::lock_guard lk(mu);
    mine = 0;
  }
  // Example: a first try adds 600 and reports 600. After start(), a second adds 400 and reports
  // nothing, then 300 more, which makes 700 and reports 100.
  void add(uint64_t n) {
    uint64_t beyond = 0;
    {
      std::lock_guard lk(mu);
      mine += n;
      if (mine <= most) return;
      beyond = mine - most;
      most = mine;
    }
    // Called after the lock is released, so a slow callback does not hold up other calls and one
    // that comes back here cannot deadlock.
    if (*out) (*out)(beyond);
  }
};

// The cursor belongs to spreadLoop's frame and changes only once the round has returned. The time
// limit covers the whole round, reads and stores together.
base::Task<void> spreadPass(Service& s, SpreadNet& net, base::Context ctx, std::string& cursor) {
  const base::Context pass = ctx.WithTimeout(kSpreadPassLimit);
  std::string next = co_await spreadRound(s, net, pass, cursor);
  cursor = std::move(next);
}

}  // namespace

// Takes mu_, so a caller that already holds it uses the overload below, which is handed the
// components. A missing vault still gives a net, one that is not idle and so copies nothing.
std::shared_ptr<SpreadNet> nodeSpreadNet(Service& s, OpenFlowsFunc open_flows) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.rpc_) return nullptr;
  return std::make_shared<nodeSpread>(s, open_flows, s.node_, s.rpc_, s.vault_);
}

std::shared_ptr<SpreadNet> nodeSpreadNet(Service& s, OpenFlowsFunc open_flows,
                                         std::shared_ptr<p2p::Node> node,
                                         std::shared_ptr<chainnet::Service> rpc,
                                         std::shared_ptr<storage::Deroz> vault) {
  return std::make_shared<nodeSpread>(s, open_flows, std::move(node), std::move(rpc),
                                      std::move(vault));
}

std::shared_ptr<PieceNet> nodePieceNet(std::shared_ptr<p2p::Node> node,
                                       std::shared_ptr<chainnet::Service> rpc) {
  return std::make_shared<nodePieces>(std::move(node), std::move(rpc));
}

bool validFileMode(std::string_view route) {
  return route == "tor" || route == "relay" || route == "auto";
}

// A job for "tor" with own route "auto" gives "tor"; job "auto" with own "relay" gives "relay";
// "tor" against "relay" gives none. Two "auto" stay "auto", and an unknown word on either side
// gives none.
std::optional<std::string> spreadRoute(std::string_view job_route, std::string_view own_route) {
  if (!validFileMode(job_route) || !validFileMode(own_route)) return std::nullopt;
  if (own_route == "auto") return std::string(job_route);
  if (job_route == "auto" || job_route == own_route) return std::string(own_route);
  return std::nullopt;
}

base::Task<void> spreadLoop(Service& s, base::Context ctx, OpenFlowsFunc open_flows) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Resuming through the executor lets the starting call return and release mu_. Going straight on
  // could lock mu_ twice on one thread in nodeSpreadNet.
  co_await asio::post(ex, asio::use_awaitable);
  // Kept in this frame because the inner loop holds it only by reference.
  std::shared_ptr<SpreadNet> net = nodeSpreadNet(s, open_flows);
  if (!net) co_return;
  co_await spreadLoop(s, std::move(ctx), *net);
}

base::Task<void> spreadLoop(Service& s, base::Context ctx, SpreadNet& net) {
  std::string cursor;
  // Not a coroutine itself: it returns a task whose references point into this frame, which lives
  // until runPeriodic ends.
  const std::function<base::Task<void>()> tick = [&]() -> base::Task<void> {
    // A tick with no peers or a busy node yields an empty task and leaves the cursor alone. That
    // lambda captures nothing, so its coroutine does not depend on the temporary closure.
    if (net.Peers() == 0 || !spreadIdle(net)) return []() -> base::Task<void> { co_return; }();
    return spreadPass(s, net, ctx, cursor);
  };
  co_await runPeriodic(ctx, s.clock(), kSpreadPeriod, tick);
}

// A window narrower than the full one, or any open flow, means other traffic is under way, and
// spreading waits.
bool spreadIdle(SpreadNet& net) {
  return net.HasVault() && net.FreeSlots() > 0 &&
         net.BulkWindow(kSpreadFullWindow) == kSpreadFullWindow && net.OpenFlows() == 0;
}

// Returns the cursor for the next round. A node that is not idle keeps the old one; after an offer
// the job's ID is returned even if the job was skipped or failed, so one bad job does not hold the
// cursor back.
base::Task<std::string> spreadRound(Service& s, SpreadNet& net, base::Context ctx,
                                    std::string cursor) {
  if (!spreadIdle(net)) co_return cursor;
  std::pair<chainnet::SpreadJob, bool> offered = co_await net.NextSpread(ctx, cursor);
  const chainnet::SpreadJob job = std::move(offered.first);
  if (!offered.second) co_return job.ID;
  const std::optional<std::string> route = spreadRoute(job.Route, net.OwnRoute());
  if (!route) co_return job.ID;

  // With five parts, two of them held, three are missing. Two free slots are then too few and
  // nothing is read.
  uint64_t missing = 0;
  for (const rewards::Assignment& part : job.Parts) {
    if (!net.Holds(part.Hash, job.ID)) ++missing;
  }
  // Reads only for a job that fits whole.
  if (missing == 0 || net.FreeSlots() < missing) co_return job.ID;

  const p2p::TransferContext pass = p2p::WithFileRoute(ctx, *route);
  int stored = 0;
  for (const rewards::Assignment& part : job.Parts) {
    // Checked again before each part, because the awaits below take time in which the limit can
    // pass, traffic can start or the user's route can change.
    if (ctx.Done() || !spreadIdle(net) || spreadRoute(job.Route, net.OwnRoute()) != route) break;
    if (net.Holds(part.Hash, job.ID)) continue;
    // Each read has its own limit within that of the pass, so one slow holder cannot use up the
    // whole pass.
    const p2p::TransferContext read = p2p::WithFileRoute(ctx.WithTimeout(kSpreadReadLimit), *route);
    base::Result<base::Bytes> got = co_await net.ReadReplica(read, part.PeerID, part.Hash);
    // A failed read or wrong size skips this part only; the others may come from other holders.
    if (!got || got->size() != part.Size) continue;
    const base::Bytes& piece = *got;
    // Hashing runs on the CPU pool to keep the I/O thread free. It reads the piece by reference,
    // so the bytes may be moved into StoreSpread only after the await.
    auto merkle = [&piece] { return proof::MerkleRoot(piece); };
    auto root_job = base::RunOn(base::CpuPool(), merkle);
    const std::string root = co_await std::move(root_job);
    if (root != part.Root) continue;
    base::Status put = co_await net.StoreSpread(pass, job, std::move(*got));
    // A refused seat is not retried piece by piece.
    if (!put) break;
    // Counts stored pieces, not attempts, so failed reads do not use up the allowance.
    if (++stored == kSpreadStoresPerPass) break;
  }
  if (stored > 0) s.log(kLogSpreadSaved);
  co_return job.ID;
}

// Returns the first success, otherwise the last holder's error. Size and root are not checked
// here.
base::Task<base::Result<base::Bytes>> fetchAssigned(PieceNet& net, p2p::TransferContext ctx,
                                                    std::string hash,
                                                    std::vector<p2p::Replica> holders,
                                                    p2p::ProgressFunc progress) {
  if (holders.empty() || holders.size() > kMaxPieceHolders) {
    co_return base::Fail(ErrPieceHolders);
  }
  // A single holder needs no ordering and no retry count, so it gets the caller's progress
  // function directly.
  if (holders.size() == 1) {
    co_return co_await net.FetchPuzzlePiece(ctx, std::move(hash), std::move(holders.front()),
                                            std::move(progress));
  }
  // This can empty the list. The loop then does not run and ErrNoPieceHolder is returned.
  std::erase_if(holders, [](const p2p::Replica& r) { return !libp2p::PeerId::Parse(r.PeerID); });
  // Connected holders come first and the given order is kept within each group: A, B, C, D with B
  // and D connected becomes B, D, A, C.
  std::stable_partition(holders.begin(), holders.end(),
                        [&net](const p2p::Replica& r) { return net.Connected(r.PeerID); });
  progressOnce counted;
  counted.out = &progress;
  const p2p::ProgressFunc each = [&counted](uint64_t n) { counted.add(n); };
  base::Result<base::Bytes> last = base::Fail(ErrNoPieceHolder);
  for (p2p::Replica& holder : holders) {
    // Once the context has ended, its own error is returned instead of the previous holder's, and
    // no further holder is tried.
    base::Status live = ctx.Err();
    if (!live) co_return base::Fail(live.error());
    counted.start();
    // The hash is copied because later tries need it; each holder is used once and can be moved.
    last = co_await net.FetchPuzzlePiece(ctx, hash, std::move(holder), each);
    if (last) co_return last;
  }
  co_return last;
}

// Adds holders in place, so the map must outlive the task. It extends only lists that already have
// a holder.
base::Task<void> addSpreadHints(PieceNet& net, base::Context ctx, std::string lease,
                                std::map<std::string, std::vector<p2p::Replica>>& holders) {
  const base::Context limited = ctx.WithTimeout(kSpreadHintsLimit);
  const std::vector<rewards::Assignment> found =
      co_await net.SpreadLocations(limited, std::move(lease));
  for (const rewards::Assignment& at : found) {
    auto it = holders.find(at.Hash);
    // Checked for each hint, as earlier hints may have filled the list. Staying within
    // kMaxPieceHolders matters because fetchAssigned refuses a longer list outright.
    if (it == holders.end() || it->second.empty() || it->second.size() >= kMaxPieceHolders) {
      continue;
    }
    // Without this check a repeated hint would make fetchAssigned try the same peer twice.
    const bool listed = std::ranges::any_of(
        it->second, [&at](const p2p::Replica& r) { return r.PeerID == at.PeerID; });
    if (!listed) it->second.push_back(p2p::Replica{at.PeerID, {}});
  }
}

}  // namespace ekv::app
