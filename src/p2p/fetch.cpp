// Reading from other nodes: one get from one holder, the hedged download that
// races holders against each other, puzzle pieces, probes and storage proofs.
#include <algorithm>
#include <asio/steady_timer.hpp>

#include "p2p/exchanges.hpp"
#include "p2p/lanes.hpp"
#include "platform/base/pool.hpp"

namespace ekv::p2p {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxAttempts = 2;
// Both the longest hedge delay and the age below which a cut attempt's last byte still counts as
// recent.
constexpr auto kQuiet = 900ms;
constexpr auto kStale = 3s;
constexpr auto kDead = 15s;
// The longest sleep of the download's loop, so that its rules about elapsed time are looked at
// even when no attempt reports anything.
constexpr auto kTick = 300ms;
constexpr auto kDiscoveryLimit = 5s;
// Shared by the known storage providers and the discovery: how many peers a download may queue
// beyond the holders it was given.
constexpr int kExtraPeers = 8;
constexpr uint32_t kMaxLeafIndex = 1024;
// Long enough to span a file's pieces, short enough that a host back from a
// stall soon competes again.
constexpr auto kOvertakenFor = 60s;
// A hedge need not wait the whole quiet period once holders have shown how
// long a healthy one goes without a byte: a few times the longest such
// silence of the recent winners, never above the quiet period.
constexpr auto kHedgeFloor = 100ms;
constexpr int kHedgeFactor = 4;
constexpr size_t kSilences = 16;
constexpr auto kSilenceFor = 60s;
// A holder cut off while it was still sending, or stopped after 3 s of
// silence so that another could be tried, was slow, not gone: it gets this
// many more turns in a download, after the holders not yet asked, so that a
// loaded machine, whose holders all go quiet for seconds and whose transfers
// outrun the stream's time limit, does not run out of holders.
constexpr int kSlowRetries = 2;

}  // namespace

// The vault read may block, so it runs on the blocking pool. vault_ must not be null, which each
// caller checks first, and hash is a reference the caller keeps alive by awaiting the task at
// once.
Task<Result<Bytes>> Node::localShard(const std::string& hash) {
  auto* v = vault_;
  auto r = co_await base::RunOn(base::BlockingPool(), [&] { return v->Get(hash); });
  co_return r;
}

// One get from one holder, with no retry. The node's own ID is answered from the vault without a
// lane and without progress calls; otherwise a failed exchange returns through Explain and only a
// successful one closes the lane.
Task<Result<Bytes>> Node::fetchOneProgress(TransferContext ctx, std::string hash,
                                           std::string holder, ProgressFunc progress,
                                           base::BufferPool* buffers) {
  if (vault_ && holder == ID()) {
    auto r = co_await localShard(hash);
    co_return r;
  }
  auto opened = co_await openLane(ctx, holder, false);
  if (!opened) co_return base::Fail(opened.error());
  lane l = std::move(*opened);
  auto data = co_await getExchange(l.Stream(), hash, progress, buffers);
  if (!data) co_return l.Explain(std::move(data));
  co_await l.Close();
  co_return data;
}

// What attempts and the discovery tell the download's loop. The loop is the
// only reader; a change cancels `wake`, which the loop waits on.
struct Node::fetchState {
  struct slot {
    uint64_t offset = 0;
    bool done = false;
    bool cut = false;      // ended by the stream's time limit or the host's
    bool stopped = false;  // ended by its own context: the download stopped it
    std::optional<Bytes> data;
  };
  // Guards all the fields below, including the swap of `wake`.
  std::mutex mu;
  std::map<int, slot> slots;
  int running = 0;  // tasks not yet ended, attempts and discovery
  std::optional<std::vector<std::string>> discovered;
  std::shared_ptr<base::CancelSource> wake = std::make_shared<base::CancelSource>();

  // Under mu: the context that ends at the next change.
  Context changed() { return wake->Get(); }
  // A cancelled source stays cancelled, so each change uses up `wake` and puts a fresh one in its
  // place. A reader that takes changed() under the same lock as the state it reads cannot miss a
  // later change, since that change cancels the very context it holds. Cancelling happens after mu
  // is released, so code it wakes can lock mu.
  void notify() {
    std::shared_ptr<base::CancelSource> w;
    {
      std::lock_guard lock(mu);
      w = std::exchange(wake, std::make_shared<base::CancelSource>());
    }
    w->Cancel();
  }
};

// Runs as a spawned task, so it holds its own references to the node and the state. The raw
// buffers pointer stays valid because fetchHedged does not return before `running` is back to
// zero.
Task<void> Node::runAttempt(std::shared_ptr<Node> self, std::shared_ptr<fetchState> st, int id,
                            TransferContext actx, std::string hash, std::string peer,
                            base::BufferPool* buffers) {
  // The count n is what was added since the last call, so the slot's offset is the sum for this
  // attempt alone.
  ProgressFunc progress = [st, id](uint64_t n) {
    {
      std::lock_guard lock(st->mu);
      st->slots[id].offset += n;
    }
    st->notify();
  };
  auto r = co_await self->fetchOneProgress(actx, hash, peer, progress, buffers);
  {
    std::lock_guard lock(st->mu);
    auto& s = st->slots[id];
    s.done = true;
    if (r) {
      s.data = std::move(*r);
    } else {
      s.cut = r.error().Is(base::ErrTimeout) || r.error().Is(base::ErrEOF) ||
              r.error().Is(libp2p::ErrReset);
      s.stopped = r.error().Is(base::ErrCanceled);
    }
    // Dropped under the same lock that publishes the outcome, so the loop cannot see the task as
    // ended while its slot is still open.
    --st->running;
  }
  st->notify();
}

// Fills `discovered` on every path, with an empty list when there is no finder or the search fails
// or exceeds its 5 s. The loop waits for that value before it gives up, so leaving it unset would
// keep the download waiting.
Task<void> Node::runDiscovery(std::shared_ptr<Node> self, std::shared_ptr<fetchState> st,
                              Context dctx) {
  std::shared_ptr<HostFinder> finder;
  {
    // The shared pointer is copied under the lock so that the finder stays alive through the
    // search even if the node gets another one meanwhile.
    std::lock_guard lock(self->mu_);
    finder = self->finder_;
  }
  std::vector<std::string> found;
  if (finder) {
    Context limited = dctx.WithTimeout(kDiscoveryLimit);
    auto r = co_await base::WithDeadline(limited, finder->Discover(limited));
    if (r) found = std::move(*r);
  }
  {
    std::lock_guard lock(st->mu);
    st->discovered = std::move(found);
    --st->running;
  }
  st->notify();
}

Task<Result<Bytes>> Node::Fetch(TransferContext ctx, std::string hash,
                                std::vector<Replica> holders) {
  auto r = co_await FetchProgress(ctx, std::move(hash), std::move(holders), {});
  co_return r;
}

// Tries the node's own copy before any network transfer, then orders the remote holders and hands
// them to fetchHedged. Duplicates are dropped, and a failed local read just moves on to the
// others. With holders A, B, A, C and only B connected, the order is B, A, C; if B was overtaken
// 10 s ago it becomes A, C, B.
Task<Result<Bytes>> Node::FetchProgress(TransferContext ctx, std::string hash,
                                        std::vector<Replica> holders, ProgressFunc progress,
                                        base::BufferPool* buffers) {
  if (!validHash(hash)) co_return base::Fail("invalid shard hash");
  EKV_CO_CHECK(ctx.Err());
  EKV_CO_CHECK(Remember(holders));
  const std::string own = ID();
  std::set<std::string> seen;
  std::vector<std::string> first, later;
  for (const auto& r : holders) {
    if (!seen.insert(r.PeerID).second) continue;
    if (r.PeerID == own) {
      if (!vault_) continue;
      auto local = co_await localShard(hash);
      if (local) co_return local;
      continue;
    }
    auto id = PeerId::Parse(r.PeerID);
    (id && connected(*id) ? first : later).push_back(r.PeerID);
  }
  first.insert(first.end(), later.begin(), later.end());
  overtakenLast(first);
  // Keeps the known providers and the discovery from queueing this node as a remote holder.
  seen.insert(own);

  auto r = co_await fetchHedged(ctx, std::move(hash), std::move(first), std::move(seen),
                                std::move(progress), buffers);
  co_return r;
}

// Records which peers lost a download, dropping entries older than 60 s on the way. The winner is
// erased last because a peer stopped once and then retried can be in both roles, and winning
// clears it.
void Node::noteOvertaken(const std::set<std::string>& peers, const std::string& winner) {
  const auto now = SteadyClock::now();
  std::lock_guard lock(mu_);
  std::erase_if(overtaken_, [&](const auto& e) { return now - e.second >= kOvertakenFor; });
  for (const auto& p : peers) overtaken_[p] = now;
  overtaken_.erase(winner);
}

// Moves peers overtaken in the last 60 s to the end. The partition is stable, so connected peers
// stay ahead of the others within each group.
void Node::overtakenLast(std::vector<std::string>& order) {
  const auto now = SteadyClock::now();
  std::lock_guard lock(mu_);
  std::stable_partition(order.begin(), order.end(), [&](const std::string& p) {
    auto it = overtaken_.find(p);
    return it == overtaken_.end() || now - it->second >= kOvertakenFor;
  });
}

// mu_ must be held, since this also drops silences older than 60 s. With no samples left the delay
// is the full 900 ms. Otherwise it is four times the longest one: 10 ms gives 40 and is raised to
// 100 ms, 50 ms gives 200 ms, and 300 ms gives 1200 and is cut to 900 ms.
SteadyClock::duration Node::hedgeDelayLocked(SteadyClock::time_point now) {
  std::erase_if(silences_, [&](const auto& e) { return now - e.first >= kSilenceFor; });
  if (silences_.empty()) return kQuiet;
  SteadyClock::duration longest{0};
  for (const auto& e : silences_) longest = std::max(longest, e.second);
  return std::clamp<SteadyClock::duration>(kHedgeFactor * longest, kHedgeFloor, kQuiet);
}

// The delay and the context that announces a shorter one are read under one lock, so a drop right
// after this call still wakes the caller.
SteadyClock::duration Node::hedgeDelay(Context& lowered) {
  std::lock_guard lock(mu_);
  lowered = hedge_lowered_->Get();
  return hedgeDelayLocked(SteadyClock::now());
}

// Adds a winner's longest silence and keeps the latest 16. The delay can fall when the first
// sample arrives, for example from 900 ms to 160 ms after a silence of 40 ms, or when the longest
// sample is pushed out. Waiters are woken only in that case, and after mu_ is released.
void Node::noteSilence(SteadyClock::duration longest) {
  const auto now = SteadyClock::now();
  std::shared_ptr<base::CancelSource> lowered;
  {
    std::lock_guard lock(mu_);
    const auto before = hedgeDelayLocked(now);
    silences_.emplace_back(now, longest);
    if (silences_.size() > kSilences) silences_.erase(silences_.begin());
    // Downloads already waiting out a longer delay hear of the shorter one.
    if (hedgeDelayLocked(now) < before)
      lowered = std::exchange(hedge_lowered_, std::make_shared<base::CancelSource>());
  }
  if (lowered) lowered->Cancel();
}

// The loop of one hedged download; it alone reads and changes its state, and
// it returns only once every attempt and the discovery have ended.
Task<Result<Bytes>> Node::fetchHedged(TransferContext parent, std::string hash,
                                      std::vector<std::string> queue_in, std::set<std::string> seen,
                                      ProgressFunc progress, base::BufferPool* buffers) {
  struct attempt {
    std::string peer;
    // When the last byte was seen, or the start time while none has come.
    SteadyClock::time_point last;
    uint64_t offset = 0;
    SteadyClock::duration longest{0};  // the longest wait for a byte so far
    bool stale = false;          // stopped for another after 3 s, not 15 s, of silence
    std::unique_ptr<base::CancelSource> stop;
  };
  // Every way out ends this context first, the discovery's too.
  base::CancelSource download(parent);
  const Context dctx = download.Get();
  auto st = std::make_shared<fetchState>();
  std::deque<std::string> queue(queue_in.begin(), queue_in.end());
  std::map<int, attempt> attempts;
  int next_id = 0;
  int budget = kExtraPeers;
  // The furthest offset any attempt has reached, which is what the caller has been told.
  uint64_t reported = 0;
  std::set<std::string> overtaken;  // stopped, or still running when a later attempt won
  std::map<std::string, int> retried;
  std::string winner;
  SteadyClock::duration winner_silence{0};
  bool known_taken = false, discovery_started = false, discovery_pending = false;
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;

  // Queues new peers, connected ones first and recently overtaken ones last, within the budget. If
  // 6 known providers are queued from the budget of 8, a discovery that finds 5 new peers adds
  // only 2. Peers beyond the budget still count as seen.
  auto add = [&](const std::vector<std::string>& peers) {
    std::vector<std::string> conn, rest;
    for (const auto& p : peers) {
      if (!seen.insert(p).second) continue;
      auto id = PeerId::Parse(p);
      (id && connected(*id) ? conn : rest).push_back(p);
    }
    conn.insert(conn.end(), rest.begin(), rest.end());
    overtakenLast(conn);
    const size_t take = std::min(conn.size(), static_cast<size_t>(std::max(budget, 0)));
    for (size_t i = 0; i < take; ++i) queue.push_back(conn[i]);
    budget -= static_cast<int>(take);
  };

  Result<Bytes> result = base::Fail("no online peer returned a valid shard");
  for (;;) {
    if (auto e = dctx.Err(); !e) {
      result = base::Fail(e.error());
      break;
    }
    const auto now = SteadyClock::now();
    // The oldest attempt is the one silent longest and the first to be stopped; the newest is the
    // one heard from last and decides whether the whole download is quiet.
    auto oldest = attempts.end(), newest = attempts.end();
    for (auto it = attempts.begin(); it != attempts.end(); ++it) {
      if (oldest == attempts.end() || it->second.last < oldest->second.last) oldest = it;
      if (newest == attempts.end() || it->second.last > newest->second.last) newest = it;
    }
    Context lowered;
    const auto delay = hedgeDelay(lowered);
    // With no attempt running a new one may start at once; otherwise even the most recently active
    // one must have been silent for the hedge delay.
    const bool quiet = attempts.empty() || now - newest->second.last >= delay;
    // More peers are looked for only when none is queued and the attempts have ended or been
    // silent for 3 s. Known providers come first, and the discovery starts only if they leave the
    // queue empty. Each source is used once per download.
    if (queue.empty() && (attempts.empty() || now - newest->second.last >= kStale)) {
      if (!known_taken) {
        known_taken = true;
        std::shared_ptr<HostFinder> finder;
        {
          std::lock_guard lock(mu_);
          finder = finder_;
        }
        if (finder) add(finder->KnownStorageProviders());
      }
      if (queue.empty() && !discovery_started && budget > 0) {
        discovery_started = discovery_pending = true;
        {
          std::lock_guard lock(st->mu);
          // Counted before the spawn, so the final wait cannot miss the task. If the spawn fails,
          // the count is taken back and an empty result is stored, which clears discovery_pending
          // below.
          ++st->running;
        }
        if (!tasks_->Spawn("shard discovery", runDiscovery(self, st, dctx))) {
          std::lock_guard lock(st->mu);
          --st->running;
          st->discovered.emplace();
        }
      }
    }
    // After 15 s of silence an attempt is stopped in any case. After 3 s it is stopped only if
    // both places are taken, another peer is queued and the other attempt is quiet too, because
    // only then does stopping it make room for something better.
    if (oldest != attempts.end() &&
        (now - oldest->second.last >= kDead || (attempts.size() == kMaxAttempts && !queue.empty() &&
                                                quiet && now - oldest->second.last >= kStale))) {
      // The loop can pass here again while a stopped attempt winds down. Only the first stop sets
      // `stale`; otherwise one stopped at 3 s would lose its claim to a retry if it took until 15
      // s to end.
      if (!oldest->second.stop->Cancelled())
        oldest->second.stale = now - oldest->second.last < kDead;
      oldest->second.stop->Cancel();
      overtaken.insert(oldest->second.peer);
    }
    // A stopped attempt holds its place until its slot is done, so no more than two transfers run
    // at a time.
    if (!queue.empty() && attempts.size() < kMaxAttempts && quiet) {
      const int id = next_id++;
      auto& a = attempts[id];
      a.peer = queue.front();
      a.last = now;
      a.stop = std::make_unique<base::CancelSource>(dctx);
      {
        std::lock_guard lock(st->mu);
        st->slots[id];
        ++st->running;
      }
      // Each attempt keeps the download's route.
      TransferContext actx = WithFileRoute(a.stop->Get(), p2p::FileRoute(parent));
      if (!tasks_->Spawn("shard attempt",
                         runAttempt(self, st, id, actx, hash, queue.front(), buffers))) {
        std::lock_guard lock(st->mu);
        // An attempt that could not be spawned is collected below like a failed one. It is neither
        // cut nor stopped, so its peer is not queued again.
        st->slots[id].done = true;
        --st->running;
      }
      queue.pop_front();
    }
    // Nothing is running, queued or still to be discovered, so the default failure stands.
    if (attempts.empty() && queue.empty() && !discovery_pending) break;

    // Take what changed, or wait for a change, a tick or the end.
    Context changed;
    bool any = false;
    std::optional<Bytes> got;
    int won = -1;
    {
      std::lock_guard lock(st->mu);
      // Taken under the same lock as the slots read below, so a change made after this pass ends
      // the wait further down.
      changed = st->changed();
      for (auto it = attempts.begin(); it != attempts.end();) {
        auto& slot = st->slots[it->first];
        if (slot.offset > it->second.offset) {
          const auto at = SteadyClock::now();
          it->second.offset = slot.offset;
          it->second.longest = std::max(it->second.longest, at - it->second.last);
          it->second.last = at;
          any = true;
          // Attempts all start from zero, so only bytes past the furthest offset are new to the
          // caller. With one attempt at 500, a hedge reaching 300 reports nothing, and at 700 it
          // reports 200. The callback runs with st->mu held, so a slow one holds up the attempts.
          if (slot.offset > reported && progress) {
            const uint64_t diff = slot.offset - reported;
            reported = slot.offset;
            progress(diff);
          } else if (slot.offset > reported) {
            reported = slot.offset;
          }
        }
        if (slot.done) {
          any = true;
          // If two attempts finish in the same pass, the one with the lower id wins and the
          // other's data is dropped.
          if (slot.data && !got) {
            got = std::move(slot.data);
            won = it->first;
            winner = it->second.peer;
            // Includes the stretch between the last byte and now, which no later byte would have
            // measured.
            winner_silence = std::max(it->second.longest, SteadyClock::now() - it->second.last);
          } else if (!slot.data &&
                     ((it->second.stale && (slot.stopped || slot.cut)) ||
                      (slot.cut && SteadyClock::now() - it->second.last < kQuiet)) &&
                     retried[it->second.peer]++ < kSlowRetries) {
            // Goes behind the peers already queued. A peer qualifies if it was stopped early for
            // another, or if it was cut within 900 ms of its last byte. The counter rises on each
            // such failure: the first two queue the peer again and the third does not, so it gets
            // three turns at most.
            queue.push_back(it->second.peer);
          }
          st->slots.erase(it->first);
          it = attempts.erase(it);
        } else {
          ++it;
        }
      }
      if (discovery_pending && st->discovered) {
        any = true;
        discovery_pending = false;
        // This takes mu_ while st->mu is held, so code holding mu_ must not lock st->mu.
        add(*st->discovered);
      }
    }
    if (got) {
      // Attempts start in id order: one started earlier and still running was overtaken.
      for (const auto& [id, a] : attempts)
        if (id < won) overtaken.insert(a.peer);
      result = std::move(*got);
      break;
    }
    // A change may have freed a place or brought a new peer, so the rules above run again before
    // any wait.
    if (any) continue;
    // A hedge waiting to start wakes the loop when its delay runs out, not at the next tick.
    SteadyClock::duration wait = kTick;
    if (!queue.empty() && !attempts.empty() && attempts.size() < kMaxAttempts) {
      SteadyClock::time_point newest_last = attempts.begin()->second.last;
      for (const auto& [id, a] : attempts) newest_last = std::max(newest_last, a.last);
      // With a delay of 200 ms and the newest byte 150 ms old, the loop sleeps 50 ms. The floor of
      // 1 ms covers a delay that has just run out.
      wait =
          std::clamp<SteadyClock::duration>(newest_last + delay - SteadyClock::now(), 1ms, kTick);
    }
    asio::steady_timer tick(ex, wait);
    co_await base::FirstOf(
        tick.async_wait(base::kAsTuple), base::AsyncWaitDone(changed, base::kAsTuple),
        base::AsyncWaitDone(lowered, base::kAsTuple), base::AsyncWaitDone(dctx, base::kAsTuple));
  }

  if (!overtaken.empty() || !winner.empty()) noteOvertaken(overtaken, winner);
  if (!winner.empty()) noteSilence(winner_silence);

  // No task outlives the download.
  download.Cancel();
  // Waits even if the caller's context has ended, because the tasks still use the caller's buffer
  // pool. The count and the context to wait on are read under one lock, so the last task's notice
  // is not missed.
  for (;;) {
    Context changed;
    {
      std::lock_guard lock(st->mu);
      if (st->running == 0) break;
      changed = st->changed();
    }
    co_await base::AsyncWaitDone(changed, base::kAsTuple);
  }
  co_return result;
}

// A piece has one fixed holder, so there is no one to hedge with. It is asked up to three times,
// after pauses of 0, 125 and 450 ms, and the last error is wrapped in the final one. The end of
// ctx stops both the pauses and the tries.
Task<Result<Bytes>> Node::FetchPuzzlePiece(TransferContext ctx, std::string hash, Replica holder,
                                           ProgressFunc progress) {
  if (!validHash(hash) || holder.PeerID.empty() || holder.PeerID == ID())
    co_return base::Fail("invalid puzzle holder or hash");
  auto ex = co_await asio::this_coro::executor;
  static constexpr std::chrono::milliseconds kWaits[] = {0ms, 125ms, 450ms};
  uint64_t reported = 0;
  Status last = base::Fail("no try ran");
  for (auto wait : kWaits) {
    if (wait > 0ms) {
      asio::steady_timer t(ex, wait);
      auto waited = co_await base::WithDeadline(ctx, t.async_wait(base::kAsTuple));
      if (!waited) co_return base::Fail(waited.error());
    }
    EKV_CO_CHECK(ctx.Err());
    // Each try starts again from zero while `reported` spans them all. If the first try got 400
    // bytes, the second reports nothing until it passes 400, so the caller's total does not count
    // bytes twice.
    uint64_t mine = 0;
    ProgressFunc counted;
    if (progress)
      counted = [&](uint64_t n) {
        mine += n;
        if (mine > reported) {
          progress(mine - reported);
          reported = mine;
        }
      };
    auto r = co_await fetchOneProgress(ctx, hash, holder.PeerID, counted);
    if (r) co_return r;
    last = base::Fail(r.error());
  }
  co_return base::Fail(base::Error::Wrap(
      "a required puzzle host is unavailable; retry when all hosts are connected", last.error()));
}

// Asking about the node itself succeeds without opening a lane.
Task<Status> Node::Probe(Context ctx, std::string peer) {
  if (peer == ID()) co_return base::Ok();
  auto opened = co_await openLane(ctx, peer, true);
  if (!opened) co_return base::Fail(opened.error());
  lane l = std::move(*opened);
  auto st = co_await probeExchange(l.Stream());
  if (!st) co_return l.Explain(st);
  co_await l.Close();
  co_return base::Ok();
}

// A shard of the node's own is read on the blocking pool and its proof computed on the CPU pool,
// which keeps both off the coroutine's executor.
Task<Result<proof::Proof>> Node::RequestProof(Context ctx, std::string peer, std::string hash,
                                              uint32_t index) {
  if (!validHash(hash) || index >= kMaxLeafIndex) co_return base::Fail("invalid proof request");
  if (vault_ && peer == ID()) {
    auto data = co_await localShard(hash);
    if (!data) co_return base::Fail(data.error());
    auto p = co_await base::RunOn(base::CpuPool(), [&] { return proof::Build(*data, index); });
    co_return p;
  }
  auto opened = co_await openLane(ctx, peer, true);
  if (!opened) co_return base::Fail(opened.error());
  lane l = std::move(*opened);
  auto p = co_await proofExchange(l.Stream(), hash, index);
  if (!p) co_return l.Explain(std::move(p));
  co_await l.Close();
  co_return p;
}

// Checks every index before any work, then answers from the vault or asks the peer for one batch.
// Only ErrNoBatchedProofs leads to the fallback of one request per index, in the order given; any
// other error is returned. In the fallback the first failure discards the proofs gathered so far.
Task<Result<std::vector<proof::Proof>>> Node::RequestProofs(Context ctx, std::string peer,
                                                            std::string hash,
                                                            std::vector<uint32_t> indices) {
  EKV_CO_CHECK(ctx.Err());
  if (!validHash(hash) || indices.empty() || indices.size() > proof::kMaxChallenges)
    co_return base::Fail("invalid proof batch");
  for (uint32_t i : indices)
    if (i >= kMaxLeafIndex) co_return base::Fail("invalid proof index");
  if (vault_ && peer == ID()) {
    auto data = co_await localShard(hash);
    if (!data) co_return base::Fail(data.error());
    auto p =
        co_await base::RunOn(base::CpuPool(), [&] { return proof::BuildBatch(*data, indices); });
    co_return p;
  }
  auto batch = co_await remoteProofs(ctx, peer, hash, indices);
  if (batch || !batch.error().Is(ErrNoBatchedProofs)) co_return batch;
  std::vector<proof::Proof> out;
  for (uint32_t i : indices) {
    auto p = co_await RequestProof(ctx, peer, hash, i);
    if (!p) co_return base::Fail(p.error());
    out.push_back(std::move(*p));
  }
  co_return out;
}

Task<Result<std::vector<proof::Proof>>> Node::remoteProofs(Context ctx, std::string peer,
                                                           std::string hash,
                                                           std::vector<uint32_t> indices) {
  auto opened = co_await openLane(ctx, peer, true);
  if (!opened) co_return base::Fail(opened.error());
  lane l = std::move(*opened);
  auto batch = co_await proofsExchange(l.Stream(), hash, indices);
  if (!batch) {
    // A host that only lacks the batch answered cleanly: its stream may end normally.
    if (batch.error().Is(ErrNoBatchedProofs)) {
      co_await l.Close();
      co_return batch;
    }
    co_return l.Explain(std::move(batch));
  }
  co_await l.Close();
  co_return batch;
}

}  // namespace ekv::p2p
