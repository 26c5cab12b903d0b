/*
 * Keeps a test seat's connection to its monitor server up and gathers the figures sent over it. A
 * profile arrives from disk through loadMonitor or from the user through ImportMonitor;
 * MonitorLink::set publishes it and wakes the watch loop, which runs one connection at a time. The
 * client calls monitorSample for each report, which merges the recorded events with the state of
 * the node, vault, ledger and upload queue. Helpers such as monitorOf and monitorAllowed lock the
 * service's mu_ themselves, so the code here calls them before taking that lock.
 */
#include "app/monitor/monitor.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/catalog/catalog.hpp"
#include "app/service/layout.hpp"
#include "app/service/service.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

constexpr std::string_view kLabV2Prefix = "ekv-lab-public-v2-";
constexpr std::string_view kLabV1Prefix = "ekv-lab-public-v1-";

// Ends when ctx or the change signal does, or, with a clock, once it shows
// `until`.
base::Task<void> waitChange(base::Context ctx, std::shared_ptr<base::CancelSource> signal,
                            const base::Clock* clock, base::TimePoint until,
                            std::chrono::milliseconds recheck) {
  // Derived from ctx and also cancelled by the signal, so the rest waits on one context for both
  // causes. The callback shares ownership of it.
  auto woken = std::make_shared<base::CancelSource>(ctx);
  const base::ContextRegistration reg =
      signal->Get().OnDone([woken](const base::Error&) { woken->Cancel(); });
  const base::Context w = woken->Get();
  if (clock == nullptr) {
    co_await base::AsyncWaitDone(w, base::kAsTuple);
    co_return;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Err() yields a status that is true while the context is still live, so this loops until w
  // ends.
  while (w.Err()) {
    const base::TimePoint now = clock->Now();
    if (now >= until) co_return;
    // The clock may be moved by hand or jump, so one long timer to `until` could be wrong.
    // Sleeping in short steps and rereading the clock bounds the delay: with 5 s left and a
    // recheck of 1 s it takes about five steps.
    const auto step = std::min<base::TimePoint::duration>(until - now, recheck);
    asio::steady_timer timer(ex, step);
    (void)co_await base::WithDeadline(w, timer.async_wait(base::kAsTuple));
  }
}

std::string linkFile(const std::string& dir) { return dir + "/" + std::string(kMonitorLinkFile); }
std::string linkFile(Service& s) { return linkFile(s.DataDir()); }

// Reads the genesis ID and whether a node exists under one lock, so the two belong together. The
// ID is returned even when no node runs, which loadMonitor relies on.
std::string runningGenesis(Service& s, bool* running) {
  std::lock_guard lk(s.mu_);
  *running = s.node_ != nullptr;
  return s.cfg_.network.genesis_id;
}

}  // namespace

// --- the link ---

MonitorLink::MonitorLink() : changed_(std::make_shared<base::CancelSource>()) {}

// Swaps everything under mu_ and fires afterwards. The new signal and profile are in place before
// the old signal is cancelled, so a woken watcher reads the new state. The signal wakes a watcher
// that is waiting, while the cancel function ends a live connection. Firing under mu_ could
// deadlock, as a woken client may report its status through setIf, which locks mu_.
void MonitorLink::set(std::optional<monitor::Config> profile, std::string status) {
  std::function<void()> cancel;
  Signal old;
  {
    std::lock_guard lk(mu_);
    cancel = std::exchange(cancel_, nullptr);
    old = std::exchange(changed_, std::make_shared<base::CancelSource>());
    profile_ = std::move(profile);
    status_ = std::move(status);
  }
  // Whoever wakes runs here: not under mu_.
  old->Cancel();
  if (cancel) cancel();
}

std::string MonitorLink::status() {
  std::lock_guard lk(mu_);
  return status_.empty() ? "unsupported" : status_;
}

std::optional<monitor::Config> MonitorLink::profile() {
  std::lock_guard lk(mu_);
  return profile_;
}

// The signal's address serves as a version number: set() replaces it at each change. The caller
// holds a shared pointer to the one it saw, so that address can't be reused meanwhile. A late
// "retry" from an ended connection thus can't overwrite the "off" of a removal.
void MonitorLink::setIf(const Signal& seen, std::string_view status) {
  std::lock_guard lk(mu_);
  if (changed_ == seen) status_ = std::string(status);
}

base::Task<void> MonitorLink::watch(base::Context ctx, const base::Clock& clock,
                                    MonitorConnect connect, std::chrono::milliseconds retry,
                                    std::chrono::milliseconds recheck) {
  // True while ctx is live, as in waitChange.
  while (ctx.Err()) {
    Signal seen;
    std::optional<monitor::Config> profile;
    {
      // Signal and profile are read under one lock, so `seen` identifies exactly this profile.
      std::lock_guard lk(mu_);
      seen = changed_;
      profile = profile_;
    }
    if (!profile) {
      // Without a clock this wait has no time limit: it ends with ctx or at the next set().
      co_await waitChange(ctx, seen, nullptr, {}, recheck);
      continue;
    }
    auto conn = std::make_shared<base::CancelSource>(ctx);
    {
      // A set() between the two locked sections found no cancel_ to call. Without this second
      // comparison the loop would connect with the outdated profile and nothing would end that
      // connection.
      std::lock_guard lk(mu_);
      // A change since the read: its profile is the one to connect to.
      if (changed_ != seen) continue;
      cancel_ = [conn] { conn->Cancel(); };
      status_ = "connecting";
    }
    monitor::StatusFunc report = [this, seen](std::string_view st) { setIf(seen, st); };
    auto run = connect(conn->Get(), std::move(*profile), std::move(report));
    co_await std::move(run);
    // The back-off counts from the connection's end.
    const base::TimePoint ended = clock.Now();
    // The connection is over, so anything still bound to its context is ended too. cancel_ is
    // cleared only if no change came; after one, set() has already taken it out.
    conn->Cancel();
    {
      std::lock_guard lk(mu_);
      if (changed_ == seen) cancel_ = nullptr;
    }
    // ctx has ended but the profile is still set, so the status goes back to "waiting" rather than
    // staying at "connecting".
    if (!ctx.Err()) {
      setIf(seen, "waiting");
      co_return;
    }
    setIf(seen, "retry");
    // A new or removed profile also ends this wait, so an import during the back-off is acted on
    // without sitting out the remaining seconds.
    co_await waitChange(ctx, seen, &clock, ended + retry, recheck);
    if (!ctx.Err()) {
      setIf(seen, "waiting");
      co_return;
    }
  }
}

// --- the figures ---

int64_t roundStatusOf(const base::Status& failure) {
  // A base::Status is true on success, so `failure` holds an actual failure only below this line.
  if (failure) return kRoundOK;
  const std::string& text = failure.error().Message();
  // Compared by exact text, so rewording either message where it is raised would change the
  // reported code. The check comes before the timeout check: a quorum failure that also counts as
  // a timeout is reported as quorum.
  if (text == "waiting for storage validator quorum" ||
      text == "waiting for capacity report quorum") {
    return kRoundQuorum;
  }
  if (failure.error().Is(base::ErrTimeout)) return kRoundDeadline;
  return kRoundFailed;
}

int64_t stepMillis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Adding half a millisecond before the division rounds to nearest: 1,499,999 ns gives 1 and
  // 1,500,000 ns gives 2. A step of 200 ns would give 0 and is raised to 1, so 0 stays reserved
  // for a step that took no time.
  return std::max<int64_t>(1, (d.count() + 500'000) / 1'000'000);
}

void MonitorEvents::reset() {
  quorum.store(0);
  rejected.store(0);
  queue.store(0);
  confirmed.store(0);
  std::lock_guard lk(mu);
  round_millis = 0;
  round_unix = 0;
  round_status = kRoundNone;
  last = {};
}

void MonitorEvents::observeRound(int64_t now_unix, std::chrono::nanoseconds duration,
                                 const base::Status& failure) {
  const int64_t status = roundStatusOf(failure);
  // The settlement duty's quorum time travels with the round it ended.
  if (status == kRoundQuorum) quorum.store(now_unix);
  std::lock_guard lk(mu);
  // Truncates, unlike stepMillis, and yields at least 1 even for a zero duration: 1.9 ms gives 1.
  // A value of 0 therefore means that no round has been observed since the reset.
  round_millis =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  round_unix = now_unix;
  round_status = status;
}

void MonitorEvents::recordShard(int64_t now_unix, int64_t target, int64_t bytes,
                                const p2p::ShardTiming& t, const base::Status& failure) {
  std::lock_guard lk(mu);
  // A failed piece has no complete acknowledgement time, so the figure of the last successful one
  // is carried over.
  int64_t ack = last.AckMillis;
  if (failure) {
    // The sum is rounded once. Four steps of 0.4 ms show as 1 each, but their sum of 1.6 ms shows
    // as 2.
    ack = stepMillis(t.Open + t.Admission + t.Write + t.Receipt);
  } else if (failure.error().Message() == kLeaseRejected) {
    rejected.store(now_unix);
  }
  // Built aside and assigned whole, so the stage and timings of the previous piece can't linger.
  // monitorSample fills the remaining fields in its own copy.
  monitor::Sample next;
  next.OpenMillis = stepMillis(t.Open);
  next.AdmitMillis = stepMillis(t.Admission);
  next.WriteMillis = stepMillis(t.Write);
  next.ReceiptMillis = stepMillis(t.Receipt);
  next.FailureStage = t.FailureStage;
  next.ShardUnix = now_unix;
  next.Target = target;
  next.ShardBytes = bytes;
  next.AckMillis = ack;
  last = next;
}

// --- the reward window ---

void RewardWindow::sample(monitor::Sample& out, const RewardHistory& history,
                          const std::string& address, uint64_t slot, uint64_t height,
                          const ledger::Config& g) {
  const int64_t len = static_cast<int64_t>(g.SlotSeconds());
  // The first sample, or a ledger now shorter than the cursor, starts the window afresh at the
  // present height. Blocks up to that height are not counted, and `since` is the start of the
  // current slot.
  if (!initialised || height < cursor) {
    initialised = true;
    cursor = height;
    next_slot = slot;
    since = static_cast<int64_t>(slot) * len + g.GenesisTime;
    credits = missed = gaps = last_credit = 0;
  }
  // Bounds the work per sample: with the cursor at 100 and a height of 200 this one stops at 132
  // and the next carries on from there.
  const uint64_t end = std::min(height, cursor + kRewardBlocksPerSample);
  const uint64_t terminal = g.TerminalSlots();
  while (cursor < end) {
    const uint64_t h = cursor + 1;
    const auto [block, found] = history.BlockAt(h);
    // Stops without moving the cursor when the block or its payouts can't be read, so the same
    // height is tried again at the next sample.
    if (!found) break;
    const auto [payouts, paid] = history.PayoutsAt(h);
    if (!paid) break;
    // Blocks that fail this test are passed over, but the cursor still moves on. next_slot stays,
    // so the slot of a block without verified hosts counts as a gap once a later block qualifies.
    // The comparison with next_slot also keeps the unsigned subtraction below from wrapping.
    if (!block.VerifiedHosts.empty() && block.Slot >= next_slot && block.Slot < terminal) {
      // With next_slot at 10, a block in slot 12 adds 2 gaps, for slots 10 and 11, and moves
      // next_slot to 13.
      gaps += static_cast<int64_t>(block.Slot - next_slot);
      next_slot = block.Slot + 1;
      const bool listed = std::ranges::any_of(
          block.VerifiedHosts, [&](const ledger::HostWeight& w) { return w.Address == address; });
      const auto it = payouts.find(address);
      // A credit needs both a place among the verified hosts and a positive payout; anything else
      // counts as missed.
      if (listed && it != payouts.end() && it->second > 0) {
        ++credits;
        // The end of the block's slot: slot 12 with 60 s slots gives genesis time plus 780 s.
        last_credit = static_cast<int64_t>(block.Slot + 1) * len + g.GenesisTime;
      } else {
        ++missed;
      }
    }
    cursor = h;
  }
  out.RewardSinceUnix = since;
  out.RewardCredits = credits;
  out.RewardMissed = missed;
  out.RewardGaps = gaps;
  out.LastCreditUnix = last_credit;
}

// --- on the service ---

void ServiceMonitor::setSources(MonitorSources sources) {
  std::lock_guard lk(mu_);
  sources_ = std::move(sources);
}

MonitorSources ServiceMonitor::sources() {
  std::lock_guard lk(mu_);
  return sources_;
}

// Takes the service's mu_ just to create or find the part. The reference is used after the lock is
// released, since link and events have locks of their own.
ServiceMonitor& monitorOf(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.monitor_) s.monitor_ = std::make_shared<ServiceMonitor>();
  return *s.monitor_;
}

// All conditions must hold together. The three seeds match the target numbers 1 to 3 that
// recordShard hands out.
bool monitorAllowed(Service& s) {
  std::lock_guard lk(s.mu_);
  const NetworkConfig& n = s.cfg_.network;
  const ledger::Config& g = n.ledger;
  return s.test_kit_signer_ != nullptr && n.transport == "tor-mesh" && g.IsCommittee() &&
         (g.ChainID.starts_with(kLabV2Prefix) || g.ChainID.starts_with(kLabV1Prefix)) &&
         n.onion_seeds.size() == 3 && g.CommitteeAddresses.size() == 3;
}

base::Status saveMonitorProfile(const std::string& dir, base::ByteView profile,
                                localfs::FileSystem& fs) {
  return localfs::AtomicWrite(linkFile(dir), profile, fs);
}

std::string loadMonitor(Service& s) {
  ServiceMonitor& m = monitorOf(s);
  // Figures are cleared before the permission check, so those of an earlier session vanish even
  // where monitoring isn't allowed.
  m.events.reset();
  if (!monitorAllowed(s)) {
    m.link.set(std::nullopt, "unsupported");
    return "unsupported";
  }
  bool running = false;
  const std::string genesis = runningGenesis(s, &running);
  base::Result<base::Bytes> bytes = localfs::Read(linkFile(s), kMonitorProfileLimit, s.fs());
  if (bytes) {
    base::Result<monitor::Config> profile = monitor::ParseConfig(*bytes, genesis);
    if (profile) {
      m.link.set(std::move(*profile), "waiting");
      return "waiting";
    }
  }
  m.link.set(std::nullopt, "off");
  // A missing file is the normal case of a seat without a monitor and stays silent. A file that
  // was read but didn't parse, or that couldn't be read, logs the line.
  if (bytes || !bytes.error().IsNotExist()) s.log(kMonitorUnavailableLine);
  return "off";
}

std::string MonitorStatus(Service& s) { return monitorOf(s).link.status(); }

base::Task<base::Status> ImportMonitor(Service& s, base::Context ctx, base::Bytes profile) {
  if (profile.empty() || profile.size() > static_cast<size_t>(kMonitorProfileLimit)) {
    co_return base::Fail(ErrMonitorProfileSize);
  }
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  bool running = false;
  const std::string genesis = runningGenesis(s, &running);
  if (!running || !monitorAllowed(s)) co_return base::Fail(ErrMonitorImportRefused);
  // Parsed before anything is written, so a profile that doesn't fit this network can't replace
  // the saved one.
  base::Result<monitor::Config> parsed = monitor::ParseConfig(profile, genesis);
  if (!parsed) co_return base::Fail(ErrMonitorProfile);
  ServiceMonitor& m = monitorOf(s);
  // Held over both the file write and set(). Otherwise an import and a removal could interleave
  // and leave the link with a profile whose file is gone, or the reverse.
  EKV_CO_CHECK(co_await m.link.edit.Lock(ctx));
  Held edit(m.link.edit);
  const std::string dir = s.DataDir();
  localfs::FileSystem& fs = s.fs();
  // Captures by reference are sound because the locals live in this coroutine's frame, which waits
  // for the job to finish.
  auto save = [&dir, &profile, &fs] { return saveMonitorProfile(dir, profile, fs); };
  auto job = base::RunOn(base::BlockingPool(), save);
  // Saved first and published second: if the write fails, the link keeps its present profile and
  // connection.
  if (base::Status saved = co_await std::move(job); !saved) co_return base::Fail(ErrMonitorSave);
  m.link.set(std::move(*parsed), "waiting");
  co_return base::Ok();
}

base::Task<base::Status> RemoveMonitor(Service& s, base::Context ctx) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  bool running = false;
  (void)runningGenesis(s, &running);
  if (!running || !monitorAllowed(s)) co_return base::Fail(ErrMonitorRemoveRefused);
  ServiceMonitor& m = monitorOf(s);
  EKV_CO_CHECK(co_await m.link.edit.Lock(ctx));
  Held edit(m.link.edit);
  // The reverse of the import's order: the link goes off before the file is deleted, so the
  // connection ends even if the deletion fails. ErrMonitorRemove tells the user just that.
  m.link.set(std::nullopt, "off");
  const std::string path = linkFile(s);
  localfs::FileSystem& fs = s.fs();
  auto remove = [&path, &fs] { return fs.Remove(path); };
  auto job = base::RunOn(base::BlockingPool(), remove);
  base::Status removed = co_await std::move(job);
  // A file that is already missing counts as removed, so removing twice succeeds.
  if (!removed && !removed.error().IsNotExist()) co_return base::Fail(ErrMonitorRemove);
  co_return base::Ok();
}

base::Task<void> runMonitor(Service& s, base::Context ctx, MonitorConnect connect) {
  if (!monitorAllowed(s)) co_return;
  auto watch = monitorOf(s).link.watch(std::move(ctx), s.clock(), std::move(connect));
  co_await std::move(watch);
}

namespace {

// One connection of the kit seat's monitor client.
base::Task<void> connectClient(Service& s, std::shared_ptr<onion::Participant> participant,
                               base::Context ctx, monitor::Config profile,
                               monitor::StatusFunc status) {
  std::shared_ptr<const wallet::Wallet> kit;
  std::string genesis;
  {
    // Copied under the lock; the client then runs without touching the service's configuration.
    std::lock_guard lk(s.mu_);
    kit = s.test_kit_signer_;
    genesis = s.cfg_.network.genesis_id;
  }
  if (!kit) co_return;
  monitor::Seed seed{};
  {
    base::Result<crypto::SecretBytes> derived =
        kit->DeriveKey(wallet::kContextMeshPeer, base::AsBytes(genesis));
    // A return here looks to the watch loop like a connection that ended, so it tries again after
    // the retry delay.
    if (!derived || derived->view().size() != seed.size()) co_return;
    std::copy_n(derived->view().begin(), seed.size(), seed.begin());
  }
  // Made per connection, so reward counts begin anew after each reconnect.
  auto window = std::make_shared<RewardWindow>();
  monitor::SampleFunc sample = [&s, window] { return monitorSample(s, *window); };
  // The client keeps a copy of its own; this one goes now.
  auto client = monitor::RunClient(std::move(ctx), std::move(participant), std::move(sample),
                                   std::move(status), seed, std::move(profile));
  wallet::wipe(seed);
  co_await std::move(client);
}

}  // namespace

base::Task<void> runMonitor(Service& s, base::Context ctx,
                            std::shared_ptr<onion::Participant> participant) {
  if (!participant) co_return;
  // Holds the participant by value, which keeps it alive across all reconnects of the watch loop.
  MonitorConnect connect = [&s, participant](base::Context c, monitor::Config profile,
                                             monitor::StatusFunc status) {
    return connectClient(s, participant, std::move(c), std::move(profile), std::move(status));
  };
  co_await runMonitor(s, std::move(ctx), std::move(connect));
}

monitor::Sample monitorSample(Service& s, RewardWindow& window) {
  ServiceMonitor& m = monitorOf(s);
  monitor::Sample out;
  {
    std::lock_guard lk(m.events.mu);
    out = m.events.last;
    out.RoundMillis = m.events.round_millis;
    out.RoundUnix = m.events.round_unix;
    out.RoundStatus = m.events.round_status;
  }
  out.QuorumWaitUnix = m.events.quorum.load();
  out.LeaseRejectUnix = m.events.rejected.load();
  out.QueueMillis = m.events.queue.load();
  out.ProofMillis = m.events.confirmed.load();
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<storage::Deroz> vault;
  std::string address;
  ledger::Config g;
  {
    // The shared pointers are copied under the lock and used after it, so a slow query doesn't
    // block the service and the objects survive a concurrent stop.
    std::lock_guard lk(s.mu_);
    node = s.node_;
    ledger = s.ledger_;
    vault = s.vault_;
    if (s.wallet_) address = s.wallet_->Address();
    g = s.cfg_.network.ledger;
  }
  if (node) {
    const auto [in, sent] = node->Traffic();
    out.InBytes = in;
    out.OutBytes = sent;
    out.Peers = static_cast<int64_t>(node->Peers());
  }
  if (vault) out.StoredBytes = vault->Stats().Used;
  // Having no peers takes precedence over the outcome of the last round.
  if (out.Peers == 0) out.RoundStatus = kRoundNoPeer;
  // Without a ledger the block, reward and queue figures are left unset.
  if (!ledger) return out;
  const auto [account, totals] = ledger->WalletTotals(address);
  out.Height = static_cast<int64_t>(totals.Height);
  if (const auto [tip, found] = ledger->BlockAt(totals.Height); found) {
    out.LastBlockUnix = static_cast<int64_t>(g.SlotSeconds() * (tip.Slot + 1)) + g.GenesisTime;
  }
  const uint64_t slot = s.currentSlot(s.clock().Now());
  // The reward window first samples once the account is welcomed, so earlier blocks don't count as
  // missed.
  if (account.Welcomed) {
    window.sample(out, LedgerHistory(*ledger), address, slot, totals.Height, g);
  }
  monitorQueue(s, out, account.Nonce, slot);
  return out;
}

void monitorQueue(Service& s, monitor::Sample& out, uint64_t nonce, uint64_t slot) {
  const MonitorSources src = monitorOf(s).sources();
  std::optional<std::map<std::string, TransferSnapshot>> flows;
  // Taken before mu_ is locked, unlike upload_active, which is called under it.
  if (src.snapshots) flows = src.snapshots();
  std::lock_guard lk(s.mu_);
  if (!s.files_) return;
  for (const auto& [id, r] : s.files_->Files) {
    // A lease counts as over once its end slot is reached: EndSlot 100 is skipped at slot 100. The
    // branches below put a file in at most one counter.
    if (r.NeedsQuote || r.Deletion || r.Lease.EndSlot <= slot) continue;
    if (r.QueuedUpload && !r.ReservedUpload) {
      ++out.WaitPayment;
    } else if (r.PendingUpload || r.ReservedUpload) {
      const TransferSnapshot* flow = nullptr;
      if (flows) {
        if (auto it = flows->find(id); it != flows->end()) flow = &it->second;
      }
      // The order decides the state: a moving upload flow comes first, then a reserved upload
      // whose placements all have their shards uploaded and which waits for payment, then an
      // active queue step. What remains is waiting for a retry.
      if (flow && flow->direction == kDirectionUpload) {
        ++out.Uploading;
        out.SentBytes += flow->bytes;
        out.AckBytes += flow->acknowledged;
      } else if (r.ReservedUpload && !r.Placements.empty() &&
                 static_cast<int64_t>(r.Placements.size()) == r.UploadedShards) {
        ++out.WaitPayment;
      } else if (src.upload_active && src.upload_active(id)) {
        ++out.Uploading;
      } else {
        ++out.Retry;
      }
    } else if (r.PaymentNonce > nonce) {
      ++out.WaitBlock;
    }
  }
}

void recordShard(Service& s, const std::string& peer, int64_t bytes, const p2p::ShardTiming& t,
                 const base::Status& failure) {
  // Stays 0 for a peer outside the first three seeds; the second seed gives 2.
  int64_t target = 0;
  {
    std::lock_guard lk(s.mu_);
    const auto& seeds = s.cfg_.network.onion_seeds;
    for (size_t i = 0; i < std::min<size_t>(3, seeds.size()); ++i) {
      if (seeds[i].PeerID == peer) {
        target = static_cast<int64_t>(i) + 1;
        break;
      }
    }
  }
  // Called after the block above has released mu_, because monitorOf locks it again.
  monitorOf(s).events.recordShard(s.clock().UnixSeconds(), target, bytes, t, failure);
}

void observeRound(Service& s, std::chrono::nanoseconds duration, const base::Status& failure) {
  monitorOf(s).events.observeRound(s.clock().UnixSeconds(), duration, failure);
}

}  // namespace ekv::app
