/*
 * Picks storage hosts for an upload and lays its pieces out on them. planUploadHosts drives the
 * work: liveUploadHosts orders the known peers, probeUploadPoolMode probes them concurrently, and
 * a policy planner turns the slot counts found into a layout, with failed rounds repeated only
 * under a positive wait. Probe and refresh tasks report through a shared inbox, and one loop alone
 * changes the candidate list. HostPerformance keeps measured transfer costs under its own mutex
 * and feeds them back into the order of puzzle uploads. The tasks point at the caller's
 * HostSelection, so it must outlive the call.
 */
#include "app/upload/hosts.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "app/service/service.hpp"
#include "app/upload/internal.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/task_group.hpp"

namespace ekv::app {

namespace {

// The route is part of the key, so one peer has a separate sample on each route: "tor" and "abc"
// give "tor/abc".
std::string sampleKey(std::string_view route, std::string_view peer) {
  std::string key(route);
  key.push_back('/');
  key.append(peer);
  return key;
}

}  // namespace

void HostPerformance::note(std::string_view route, std::string_view peer, int64_t bytes,
                           const base::Status& err, const p2p::ShardTiming& timing) {
  // Without bytes there is no rate to derive, so neither a success nor a failure is recorded.
  if (bytes <= 0) return;
  std::chrono::nanoseconds cost = kFailedHostCost;
  // A true Status means success here; a failure keeps the flat 60 s cost. The 64 KiB floor on the
  // divisor limits the scaling to 16 times, so a tiny piece's latency is not blown up.
  if (err) {
    // The stage times scaled to one MiB, so small and large pieces compare.
    const double moved = static_cast<double>((timing.Write + timing.Receipt).count()) *
                         1'048'576.0 / static_cast<double>(std::max<int64_t>(bytes, 65'536));
    // Open and Admission are paid once per piece and stay unscaled. A 4 MiB piece with 8 s of
    // Write and Receipt counts 2 s for them, plus the two setup times.
    cost = timing.Open + timing.Admission +
           std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(moved));
  }
  std::string key = sampleKey(route, peer);
  std::lock_guard lk(mu_);
  const base::TimePoint now = clock_.Now();
  auto it = seen_.find(key);
  if (it == seen_.end() && seen_.size() >= kMaxHostSamples) {
    // Keeps the map at 128 samples by dropping the least recently updated one. This happens only
    // for a new key; updating a known key needs no room.
    auto oldest = std::ranges::min_element(
        seen_, [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    seen_.erase(oldest);
  }
  // A success is blended with a fresh earlier success, the new time weighing two thirds: 6 s
  // before and 3 s now give 4 s. A failure replaces the old cost outright, and a success after a
  // failure does too, so the 60 s penalty does not linger in the average.
  if (err && it != seen_.end() && now - it->second.at < kHostSampleLife &&
      it->second.cost < kFailedHostCost) {
    cost = (it->second.cost + 2 * cost) / 3;
  }
  seen_.insert_or_assign(std::move(key), Sample{now, cost});
}

// Reorders peers in place by recorded cost. With samples of 3 s and 0.5 s and one unknown peer at
// 1 s, the order becomes 0.5 s, unknown, 3 s, so an untried host goes ahead of a slow one.
void HostPerformance::rank(std::string_view route, std::vector<std::string>& peers) const {
  if (peers.size() < 2) return;
  std::lock_guard lk(mu_);
  const base::TimePoint now = clock_.Now();
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> keyed;
  keyed.reserve(peers.size());
  for (std::string& p : peers) {
    std::chrono::nanoseconds k = kUnknownHostCost;
    auto it = seen_.find(sampleKey(route, p));
    // An expired sample counts as unknown, which lets a failed host move up again after 600 s
    // without success.
    if (it != seen_.end() && now - it->second.at <= kHostSampleLife) k = it->second.cost;
    keyed.emplace_back(k, std::move(p));
  }
  // Sorts on the cost alone and stably, so peers of equal cost keep the order they came in;
  // comparing whole pairs would order them by peer ID instead.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::chrono::nanoseconds, std::string>::first);
  for (size_t i = 0; i < peers.size(); ++i) peers[i] = std::move(keyed[i].second);
}

// Unlike rank, this does not check the sample's age, so an expired cost is still returned until it
// is replaced or evicted.
std::optional<std::chrono::nanoseconds> HostPerformance::cost(std::string_view route,
                                                              std::string_view peer) const {
  std::lock_guard lk(mu_);
  auto it = seen_.find(sampleKey(route, peer));
  if (it == seen_.end()) return std::nullopt;
  return it->second.cost;
}

size_t HostPerformance::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

// ------------------------------------------------------------ the probe pool

namespace {

// Exactly one field is set per event. The pool loop tests refreshed first and otherwise
// dereferences candidate unchecked.
struct probeEvent {
  std::optional<StorageCandidate> candidate;          // a probe ended
  std::optional<std::vector<std::string>> refreshed;  // the refresh ended
};

// Each task holds this by shared_ptr, so the callables and the inbox stay alive while a task is
// using them.
struct probePool {
  ProbeFunc probe;
  RefreshFunc refresh;
  HostTimings timings;
  Inbox<probeEvent> events;
};

// Pushes one event even when the probe fails or times out, because the pool lowers its running
// count only on events. A failure travels as an empty candidate, which admit turns away.
base::Task<void> runProbe(std::shared_ptr<probePool> pool, base::Context ctx, std::string id) {
  base::Context bounded = ctx.WithTimeout(pool->timings.probe);
  base::Task<StorageCandidate> op = pool->probe(bounded, std::move(id));
  base::Result<StorageCandidate> got = co_await base::WithDeadline(bounded, std::move(op));
  probeEvent ev;
  ev.candidate = got ? std::move(*got) : StorageCandidate{};
  pool->events.push(std::move(ev));
}

// A failed refresh is reported as an empty list, so that the pool stops waiting for it.
base::Task<void> runRefresh(std::shared_ptr<probePool> pool, base::Context ctx) {
  base::Task<std::vector<std::string>> op = pool->refresh(ctx);
  base::Result<std::vector<std::string>> got = co_await base::WithDeadline(ctx, std::move(op));
  probeEvent ev;
  ev.refreshed = got ? std::move(*got) : std::vector<std::string>{};
  pool->events.push(std::move(ev));
}

// The list after one more candidate; false when it does not qualify.
bool admit(std::vector<StorageCandidate>& list, StorageCandidate c, const std::string& own) {
  // The empty fields of a failed probe are caught here, as is a host paying out to the uploader's
  // own wallet.
  if (c.slots == 0 || c.address.empty() || c.address == own || c.peer_id.empty()) return false;
  auto same = std::ranges::find(list, c.address, &StorageCandidate::address);
  // One wallet holds one place, taken by its peer with the most slots: 5 slots and then 8 leaves
  // 8. On a tie the first stays.
  if (same != list.end()) {
    if (c.slots > same->slots) *same = std::move(c);
  } else {
    list.push_back(std::move(c));
  }
  // Sorting before trimming makes the smallest offer drop out. The result is true even if the new
  // candidate was itself the one cut.
  std::ranges::stable_sort(list, std::greater<>{}, &StorageCandidate::slots);
  if (list.size() > kMaxUploadCandidates) list.resize(kMaxUploadCandidates);
  return true;
}

base::Status ctxErr(const base::Context& ctx) { return ctx.Err(); }

}  // namespace

base::Task<base::Result<std::vector<StorageCandidate>>> probeUploadPoolMode(
    base::Context ctx, int64_t pieces, std::string own_address, std::vector<std::string> order,
    RefreshFunc refresh, ProbeFunc probe, bool puzzle, HostTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  // A child source lets the pool stop its own tasks early without cancelling the caller's context.
  base::CancelSource child(ctx);
  base::TaskGroup group(ex, child.Get());
  auto pool = std::make_shared<probePool>();
  pool->probe = std::move(probe);
  pool->refresh = std::move(refresh);
  pool->timings = timings;

  bool refresh_pending = false;
  // Pending only if the task was really spawned; otherwise the loop would wait for an event that
  // cannot come. The running count below follows the same rule.
  if (pool->refresh) refresh_pending = group.Spawn("refresh", runRefresh(pool, group.Ctx()));
  std::deque<std::string> rest(order.begin(), order.end());
  std::set<std::string> probed;
  std::vector<StorageCandidate> list;
  // One extra place, since admit appends before it trims.
  list.reserve(kMaxUploadCandidates + 1);
  int running = 0;
  std::optional<base::SteadyTime> settle_at;
  std::optional<base::SteadyTime> enough_at;
  base::Result<std::vector<StorageCandidate>> out;

  for (;;) {
    if (base::Status st = ctxErr(child.Get()); !st) {
      out = base::Fail(st.error());
      break;
    }
    // Fills free probe places: with 30 distinct IDs six start at once, then one more as each ends,
    // up to 24 in total. Empty and repeated IDs are skipped without using up a place or the total.
    while (running < kProbesAtOnce && probed.size() < kMaxProbedHosts && !rest.empty()) {
      std::string id = std::move(rest.front());
      rest.pop_front();
      if (id.empty() || !probed.insert(id).second) continue;
      if (group.Spawn("probe", runProbe(pool, group.Ctx(), std::move(id)))) ++running;
    }
    // Checked after the fill, so zero running means no further probe could be started. A pending
    // refresh still holds the loop open unless the probe limit makes its IDs useless. The list may
    // be empty here and still counts as success.
    if (running == 0 && (!refresh_pending || probed.size() >= kMaxProbedHosts)) {
      out = std::move(list);
      break;
    }

    // The earlier of the two timers bounds the wait; with neither set, only an event or
    // cancellation matters.
    std::optional<base::SteadyTime> until;
    if (settle_at) until = settle_at;
    if (enough_at && (!until || *enough_at < *until)) until = enough_at;
    co_await pool->events.wait(child.Get(), until);

    if (base::Status st = ctxErr(child.Get()); !st) {
      out = base::Fail(st.error());
      break;
    }
    // An event is taken before the timer is looked at, so a probe that finished just in time still
    // counts.
    std::optional<probeEvent> ev = pool->events.take();
    if (!ev) {
      if (until && base::SteadyClock::now() >= *until) {
        // A timer: what is listed is the answer.
        out = std::move(list);
        break;
      }
      continue;
    }
    if (ev->refreshed) {
      refresh_pending = false;
      // Refreshed IDs go ahead of the remaining ones. They may repeat peers already tried, which
      // the probed set filters out.
      rest.insert(rest.begin(), ev->refreshed->begin(), ev->refreshed->end());
      continue;
    }
    --running;
    // A rejected candidate leaves the list unchanged, so the stop conditions need no new look.
    if (!admit(list, std::move(*ev->candidate), own_address)) continue;
    int64_t sum = 0;
    for (const StorageCandidate& c : list) {
      // Each host counts for at most one slot per piece, so a single huge host cannot meet the
      // target of several. For 10 pieces, offers of 100, 12 and 3 slots sum to 10 + 10 + 3 = 23:
      // enough to start the longer timer, but short of the fourfold 40.
      sum += static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(pieces), c.slots));
    }
    const auto now = base::SteadyClock::now();
    bool stop = false;
    // A puzzle upload stops early only with a full list of ten. A plain one needs the fourfold
    // sum: a single piece then stops at once, which takes four hosts since each counts as 1, while
    // more pieces with a shorter list wait out the settle time for better offers.
    if (puzzle) {
      stop = list.size() > 9 && sum >= pieces;
    } else if (sum >= 4 * pieces) {
      if (pieces == 1 || list.size() > 9) {
        stop = true;
      } else if (!settle_at) {
        settle_at = now + timings.settle;
      }
    }
    if (stop) {
      out = std::move(list);
      break;
    }
    // Both timers are set once, so later candidates cannot push the end back.
    if (sum >= pieces && !enough_at) enough_at = now + timings.enough;
  }

  // Cancel before Wait, or the wait would last until the slowest probe ended. Waiting matters
  // because the tasks may still use objects owned by the caller.
  child.Cancel();
  (void)co_await group.Wait();
  // The caller's context may have ended during that wait, and its error then replaces the list.
  // The child context cannot be asked, as it was just cancelled.
  if (out) {
    if (base::Status st = ctx.Err(); !st) co_return base::Fail(st.error());
  }
  co_return out;
}

// ------------------------------------------------------------ host selection

bool usePuzzle(bool public_testnet, std::string_view transport) {
  return public_testnet || transport == "tor-mesh";
}

std::chrono::nanoseconds uploadDiscoveryWait(std::string_view transport) {
  if (transport == "tor-mesh") return kMeshDiscoveryWait;
  return std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds hostWait(std::chrono::nanoseconds wait, std::string_view route) {
  // A zero wait must stay zero, because it selects planning without retries. On "relay", 45 s
  // becomes 12 s and 5 s stays 5 s.
  if (wait > std::chrono::nanoseconds{0} && route == "relay") {
    return std::min<std::chrono::nanoseconds>(wait, kRelayDiscoveryWait);
  }
  return wait;
}

base::Task<base::Status> syncBeforeUpload(const HostSelection& sel, base::Context ctx,
                                          std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds{0}) co_return co_await sel.net->Sync(ctx);
  base::Context bounded = ctx.WithTimeout(wait);
  while (!bounded.Done()) {
    // No sync is tried without a connected peer. A failed sync is final while peers remain
    // connected and time is left; otherwise the loop pauses and tries again.
    if (sel.net->ConnectedPeers() > 0) {
      base::Status st = co_await sel.net->Sync(bounded);
      if (st) co_return base::Ok();
      // Peers that dropped meanwhile may come back within the wait.
      if (sel.net->ConnectedPeers() > 0 && !bounded.Done()) co_return st;
    }
    co_await pauseFor(bounded, sel.timings.sync_retry);
  }
  // The caller's own cancellation or deadline is reported as such; only the end of the wait itself
  // becomes ErrRemoteReplicaWait.
  if (base::Status st = ctx.Err(); !st) co_return st;
  co_return base::Fail(ErrRemoteReplicaWait);
}

namespace {

// Connected peers come first and this node is left out. Ranking works within each group, so a slow
// connected host still precedes a fast unconnected one. For puzzle uploads history must be set.
std::vector<std::string> uploadOrder(const HostSelection& sel) {
  const std::string self = sel.net->SelfID();
  std::vector<std::string> connected;
  std::vector<std::string> others;
  for (std::string& p : sel.net->KnownStorageProviders()) {
    if (p == self) continue;
    if (sel.net->Connected(p)) {
      connected.push_back(std::move(p));
    } else {
      others.push_back(std::move(p));
    }
  }
  if (sel.puzzle) {
    sel.history->rank(sel.route, connected);
    sel.history->rank(sel.route, others);
  }
  connected.insert(connected.end(), std::make_move_iterator(others.begin()),
                   std::make_move_iterator(others.end()));
  return connected;
}

// Returns the whole order computed anew after discovery, not just the newly found peers.
base::Task<std::vector<std::string>> refreshOrder(const HostSelection* sel, base::Context ctx) {
  base::Context bounded = ctx.WithTimeout(sel->timings.discover);
  // A failed round still leaves what the exchange knew before it.
  (void)co_await sel->net->Discover(bounded);
  co_return uploadOrder(*sel);
}

// Checks run one after another and the first failure ends the probe with an empty candidate. The
// relay check comes last, so it is spent only on hosts that have an address and free slots.
base::Task<StorageCandidate> probeHost(const HostSelection* sel, base::Context ctx,
                                       std::string peer) {
  base::Result<std::string> address = co_await sel->net->WalletAddress(ctx, peer);
  if (!address) co_return StorageCandidate{};
  base::Result<uint64_t> slots = co_await sel->net->FreeSlots(ctx, peer);
  if (!slots || *slots == 0) co_return StorageCandidate{};
  if (sel->route == "relay") {
    base::Status relayed = co_await sel->net->ProbeFileRelay(ctx, peer);
    if (!relayed) co_return StorageCandidate{};
  }
  co_return StorageCandidate{std::move(peer), std::move(*address), *slots};
}

}  // namespace

base::Task<base::Result<std::vector<StorageCandidate>>> liveUploadHosts(const HostSelection& sel,
                                                                        base::Context ctx,
                                                                        int64_t pieces,
                                                                        bool retrying) {
  std::vector<std::string> order = uploadOrder(sel);
  const size_t open =
      std::ranges::count_if(order, [&](const std::string& p) { return sel.net->Connected(p); });
  const size_t peers = sel.net->ConnectedPeers();
  RefreshFunc refresh;
  // Asks for more peers on a retry, when none are known, or when too few known hosts are
  // connected. With 6 connected peers and 2 of them known hosts, 2 < 4 starts a refresh; with 2
  // peers that are both hosts it does not.
  if (retrying || order.empty() || open < std::min<size_t>(peers, 4)) {
    // Holding a plain pointer works because the pool waits for its tasks before this coroutine
    // goes on.
    refresh = [s = &sel](base::Context c) { return refreshOrder(s, std::move(c)); };
  }
  ProbeFunc probe = [s = &sel](base::Context c, std::string peer) {
    return probeHost(s, std::move(c), std::move(peer));
  };
  co_return co_await probeUploadPoolMode(ctx, pieces, sel.own_address, std::move(order),
                                         std::move(refresh), std::move(probe), sel.puzzle,
                                         sel.timings);
}

namespace {

// A timeout on "relay" is reported as a missing relay path; other errors pass through. A context
// without an error is treated as cancelled.
base::Error deadlineResult(const base::Context& ctx, std::string_view route) {
  base::Status st = ctx.Err();
  base::Error err = st ? base::ErrCanceled() : st.error();
  if (err.Is(base::ErrTimeout) && route == "relay") return ErrNoRelayPath();
  return err;
}

base::Result<policy::Layout> planFor(const HostSelection& sel, int64_t pieces,
                                     const std::vector<StorageCandidate>& candidates) {
  std::vector<uint64_t> slots;
  slots.reserve(candidates.size());
  // Slots keep the order of the candidates, since the layout refers to hosts by index.
  for (const StorageCandidate& c : candidates) slots.push_back(c.slots);
  if (sel.puzzle) return policy::PlanPuzzle(pieces, slots);
  return policy::PlanStorage(pieces, slots);
}

}  // namespace

base::Task<base::Result<UploadHosts>> planUploadHosts(const HostSelection& sel, base::Context ctx,
                                                      int64_t pieces,
                                                      std::chrono::nanoseconds wait) {
  wait = hostWait(wait, sel.route);
  const bool waits = wait > std::chrono::nanoseconds{0};
  // One deadline spans all rounds and the pauses between them, rather than starting afresh each
  // round.
  base::Context planning = waits ? ctx.WithTimeout(wait) : ctx;
  bool retrying = false;
  for (;;) {
    if (planning.Done()) co_return base::Fail(deadlineResult(planning, sel.route));
    base::Result<std::vector<StorageCandidate>> hosts =
        co_await liveUploadHosts(sel, planning, pieces, retrying);
    if (!hosts && planning.Done()) co_return base::Fail(deadlineResult(planning, sel.route));
    // The empty error is only a placeholder: with hosts found, either the placement succeeds and
    // returns or its error takes over.
    base::Error failure = hosts ? base::Error("") : hosts.error();
    if (hosts) {
      base::Result<policy::Layout> placement = planFor(sel, pieces, *hosts);
      if (placement) co_return UploadHosts{std::move(*hosts), std::move(*placement)};
      failure = placement.error();
    }
    // Under a wait the failure is dropped and another round follows, since more hosts may turn up.
    if (!waits) co_return base::Fail(std::move(failure));
    // The retrying flag also keeps this message to one per call.
    if (!retrying && sel.log) sel.log(kLookingForHosts);
    retrying = true;
    co_await pauseFor(planning, sel.timings.retry);
    // Time that runs out during the pause follows a failed round, so outside "relay" it is
    // reported as no verified host. Cancellation keeps its own error.
    if (base::Status st = planning.Err(); !st) {
      if (st.error().Is(base::ErrCanceled) || sel.route == "relay") {
        co_return base::Fail(deadlineResult(planning, sel.route));
      }
      co_return base::Fail(ErrNoVerifiedHost);
    }
  }
}

// ------------------------------------------------------------ the node's side

namespace {

// Adapts the running node and the chain service to host selection, and shares ownership of both so
// they live as long as the adapter.
class nodeHostNetwork final : public UploadHostNetwork {
 public:
  nodeHostNetwork(std::shared_ptr<p2p::Node> node, std::shared_ptr<chainnet::Service> rpc,
                  std::string authority)
      : node_(std::move(node)), rpc_(std::move(rpc)), authority_(std::move(authority)) {}

  std::string SelfID() override { return node_->ID(); }
  std::vector<std::string> KnownStorageProviders() override {
    std::vector<std::string> out;
    for (const p2p::Candidate& c : node_->KnownStorageProviders()) out.push_back(c.ID.ToString());
    return out;
  }
  bool Connected(const std::string& peer) override {
    base::Result<libp2p::PeerId> id = libp2p::PeerId::Parse(peer);
    // A peer ID that does not parse counts as not connected.
    return id && node_->connected(*id);
  }
  size_t ConnectedPeers() override { return node_->Peers(); }
  base::Task<base::Status> Discover(base::Context ctx) override {
    // Only success or failure is passed on; the peers themselves are read later through
    // KnownStorageProviders.
    auto found = co_await node_->Discover(std::move(ctx));
    if (!found) co_return base::Fail(found.error());
    co_return base::Ok();
  }
  base::Task<base::Result<std::string>> WalletAddress(base::Context ctx,
                                                      std::string peer) override {
    chainnet::CallContext call(std::move(ctx));
    auto id = co_await rpc_->GetIdentity(call, std::move(peer));
    if (!id) co_return base::Fail(id.error());
    co_return id->Address();
  }
  base::Task<base::Result<uint64_t>> FreeSlots(base::Context ctx, std::string peer) override {
    chainnet::CallContext call(std::move(ctx));
    co_return co_await rpc_->FreeSlots(call, std::move(peer));
  }
  base::Task<base::Status> ProbeFileRelay(base::Context ctx, std::string peer) override {
    co_return co_await node_->ProbeFileRelay(std::move(ctx), std::move(peer));
  }
  base::Task<base::Status> Sync(base::Context ctx) override {
    chainnet::CallContext call(std::move(ctx));
    chainnet::Service::SyncResult synced = co_await rpc_->Sync(call, authority_);
    co_return synced.second;
  }

 private:
  std::shared_ptr<p2p::Node> node_;
  std::shared_ptr<chainnet::Service> rpc_;
  std::string authority_;
};

}  // namespace

std::shared_ptr<UploadHostNetwork> NodeHostNetwork(std::shared_ptr<p2p::Node> node,
                                                   std::shared_ptr<chainnet::Service> rpc,
                                                   std::string authority) {
  return std::make_shared<nodeHostNetwork>(std::move(node), std::move(rpc), std::move(authority));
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
    // A lease spread over several hosts gets no standby.
    if (a.PeerID != host) return {};
  }
  const std::set<std::string> distinct(seeds.begin(), seeds.end());
  // The set exposes repeated seeds. With three distinct seeds and both self and host among them,
  // exactly one is left: seeds A, B, C with self A and host B give C.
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
    // Copies what is needed under the service's lock and decides after releasing it. Without a
    // running node self stays empty, which yields no standby.
    std::lock_guard lk(s.mu_);
    profile = s.cfg_.network.ledger;
    for (const auto& seed : s.cfg_.network.onion_seeds) seeds.push_back(seed.PeerID);
    if (s.node_) self = s.node_->ID();
    signer = s.test_kit_signer_ != nullptr;
  }
  return standbyPeersFor(profile, seeds, self, signer, lease);
}

}  // namespace ekv::app
