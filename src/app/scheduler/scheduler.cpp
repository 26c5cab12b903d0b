/*
 * Runs a node's recurring work as concurrent tasks on the service clock until a context ends.
 * background() copies the profile and authority from the service record, builds a Run for what
 * this start must remember, and gives its methods to runPeriodic: main tick, settlement, lease
 * sync and payout watch. The committee duties join them under one AllOf, so the Run in
 * background's frame outlives the tasks that point to it. The duties reach the chain through
 * Chain, which NodeChain forwards to the node's components. The service's mu_ is held for short
 * steps and released before a co_await.
 */
#include "app/scheduler/scheduler.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/money.hpp"
#include "p2p/node.hpp"
#include "p2p/priority.hpp"
#include "platform/base/join.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

using namespace std::chrono_literals;

// Shares ownership of its components, so they outlive this run even if the service record drops
// its own pointers. The engine and wallet may be null, and HasEngine and WalletAddress answer for
// that; nodeChain has checked the other three.
class NodeChain final : public Chain {
 public:
  NodeChain(std::shared_ptr<chainnet::Service> rpc, std::shared_ptr<p2p::Node> node,
            std::shared_ptr<rewards::Engine> engine, std::shared_ptr<ledger::Ledger> ledger,
            std::shared_ptr<const wallet::Wallet> wallet)
      : rpc_(std::move(rpc)),
        node_(std::move(node)),
        engine_(std::move(engine)),
        ledger_(std::move(ledger)),
        wallet_(std::move(wallet)) {}

  size_t Peers() override { return node_->Peers(); }
  std::shared_ptr<p2p::Priority> Priority() override { return node_->priority(); }

  base::Task<base::Status> SyncAvailable(base::Context ctx, std::string preferred) override {
    chainnet::Service::SyncResult r = co_await rpc_->SyncAvailable(ctx, std::move(preferred));
    co_return r.second;
  }
  base::Task<base::Status> SettleCommitteeStorage(base::Context ctx) override {
    return rpc_->SettleCommitteeStorage(std::move(ctx));
  }
  base::Task<base::Status> SyncCommitteeLeases(base::Context ctx) override {
    return rpc_->SyncCommitteeLeases(std::move(ctx));
  }
  bool HasVoter() override { return rpc_->committeeVoter() != nullptr; }
  bool SharedCapacityEnabled() override { return rpc_->SharedCapacityEnabled(); }
  bool UploadReservationsEnabled() override { return rpc_->UploadReservationsEnabled(); }
  size_t SoloPending() override { return rpc_->SoloPending().first; }

  bool HasEngine() override { return engine_ != nullptr; }
  bool HasLabWork() override { return engine_ != nullptr && engine_->HasLabWork(); }
  base::Task<std::pair<rewards::Result, base::Status>> Tick(base::Context ctx,
                                                            int64_t now) override {
    // Needs an engine: mainTick asks HasEngine before it takes the path that leads here.
    return engine_->Tick(std::move(ctx), now);
  }

  bool HasLedger() override { return ledger_ != nullptr; }
  uint64_t Height() override { return ledger_->Height(); }
  std::optional<ledger::Block> BlockAt(uint64_t height) override {
    auto [b, ok] = ledger_->BlockAt(height);
    if (!ok) return std::nullopt;
    // A structured binding is not moved implicitly on return, so the explicit move spares a copy
    // of the block.
    return std::move(b);
  }
  std::optional<ledger::PayoutMap> PayoutsAt(uint64_t height) override {
    auto [m, ok] = ledger_->PayoutsAt(height);
    if (!ok) return std::nullopt;
    return std::move(m);
  }
  uint64_t Nonce(const std::string& address) override { return ledger_->Nonce(address); }
  bool RewardDue(uint64_t slot) override { return ledger_->RewardDue(slot); }
  bool HourlyCloseDue(uint64_t slot) override { return ledger_->HourlyCloseDue(slot); }
  bool PriceWindowTransitionDue(uint64_t slot) override {
    return ledger_->PriceWindowTransitionDue(slot);
  }
  bool StarterOpen() override { return ledger_->StarterOpen(); }

  std::string WalletAddress() override { return wallet_ ? wallet_->Address() : std::string(); }

 private:
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<rewards::Engine> engine_;
  const std::shared_ptr<ledger::Ledger> ledger_;
  const std::shared_ptr<const wallet::Wallet> wallet_;
};

std::string utcTime(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm utc{};
  // gmtime_r fills a local tm, where gmtime would share one static buffer between threads.
  gmtime_r(&t, &utc);
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Compares the whole text, so "waiting for capacity report quorum: 1 of 2" is no match. If either
// message is reworded where it is made, it must change here too, or settle() stops noting the time
// of the wait.
bool quorumWait(const std::string& text) {
  return text == "waiting for storage validator quorum" ||
         text == "waiting for capacity report quorum";
}

// Stands in for a task that does not apply. It ends at once, so AllOf can take the same list of
// tasks on every kind of chain.
base::Task<void> nothing() { co_return; }

// One run of the scheduler: what its duties remember lives as long as it.
struct Run {
  Service& s;
  Duties& duties;
  Chain& chain;
  const base::Context ctx;
  // Copied at the start, so a later configuration change does not reach this Run; tickSigner,
  // recordPayouts and repairFiles read the service record afresh.
  const ledger::Config profile;
  const std::string authority;
  const std::shared_ptr<Scheduled> scheduled;

  std::optional<std::string> sync_failure;  // the last one logged
  int64_t ticks = 0;
  std::string address;
  // Starting from 0 sends the first watch on a ledger that already has blocks on to recordPayouts.
  uint64_t seen_height = 0;
  uint64_t seen_nonce = 0;

  // Err() gives a Status, which is true while the context has not ended. Failures that come after
  // the end belong to the shutdown and are not logged.
  bool live() const { return static_cast<bool>(ctx.Err()); }

  base::Task<void> mainTick() {
    const base::TimePoint now = s.clock().Now();
    // Outside a committee a node with an engine steps its own signer and does not sync from peers
    // in this tick.
    if (chain.HasEngine() && !profile.IsCommittee()) {
      co_await tickSigner(s, chain, ctx, now);
    } else if (!starterAlone()) {
      co_await syncLedger();
    }
    // TryLock comes last, so op_ is not taken on a tick that fails an earlier test. A busy op_
    // skips the pass instead of delaying the tick, and the next try comes four ticks later. The
    // count starts at 0, so ticks 0, 4 and 8 qualify.
    if (!profile.IsLab() && ticks % kRepairEvery == 0 && live() && s.op_.TryLock()) {
      // Takes over the lock that TryLock won and gives it back when the pass is over.
      Held op(s.op_, Held::kExclusive);
      co_await repairFiles(s, duties, ctx);
    }
    ++ticks;
  }

  // The test starter's own node has nobody to sync from before the test starts.
  bool starterAlone() {
    return chain.StarterOpen() && s.test_kit_signer_ != nullptr &&
           s.test_kit_signer_->Address() == profile.TestStarter && chain.Peers() == 0;
  }

  base::Task<void> syncLedger() {
    const base::Context call = ctx.WithTimeout(kSyncTimeout);
    auto op = chain.SyncAvailable(call, authority);
    const base::Status st = co_await base::WithDeadline(call, std::move(op));
    {
      std::lock_guard lk(s.mu_);
      // Written after every attempt, so the flag shows the latest outcome.
      s.mesh_sync_ok_ = st.has_value();
    }
    if (!st) {
      const std::string& text = st.error().Message();
      // Logs a failure when its text differs from the last one logged: two equal failures in a row
      // give one line. A success clears the memory, so the same text is logged again after it.
      if (live() && sync_failure != text) {
        s.log(std::string("Ledger synchronization pending: ").append(text));
        sync_failure = text;
      }
    } else if (sync_failure) {
      s.log("Ledger synchronized with a peer.");
      sync_failure.reset();
    }
  }

  // Runs one settlement round if one is due. A return at the checks is not reported; once the
  // round has been tried, both the priority and observe_round hear how it went.
  base::Task<void> settle() {
    if (chain.Peers() == 0) co_return;
    if (profile.Rotating() && !chain.HasVoter()) co_return;
    const auto [slot, has] = rewards::LatestCompletedSlot(s.clock().UnixSeconds(), profile);
    if (!has || !chain.RewardDue(slot)) co_return;
    // Outside a pair network a due reward is not enough: one of these four must also give the
    // round something to do.
    if (!profile.PairNetwork() && !chain.SharedCapacityEnabled() && !chain.HasLabWork() &&
        !chain.PriceWindowTransitionDue(slot) && !chain.HourlyCloseDue(slot)) {
      co_return;
    }
    std::chrono::milliseconds limit = kSettleTimeout;
    // With reservations on and SoloPending at 0, the round may use a whole slot instead of 40 s:
    // 3,600 s on an hourly chain.
    if (chain.UploadReservationsEnabled() && chain.SoloPending() == 0) {
      limit = std::chrono::seconds(profile.SlotSeconds());
    }
    const std::shared_ptr<p2p::Priority> priority = chain.Priority();
    // The empty function lets end() be called below whether or not there is a Priority.
    p2p::EndFunc end = priority ? priority->BeginReward() : p2p::EndFunc([] {});
    // Steady time, because the service clock may be set or may jump during the round.
    const base::SteadyTime started = base::SteadyClock::now();
    const base::Context call = ctx.WithTimeout(limit);
    auto op = chain.SettleCommitteeStorage(call);
    const base::Status st = co_await base::WithDeadline(call, std::move(op));
    const auto took = base::SteadyClock::now() - started;
    if (priority) priority->ObserveRound(took, !st);
    end();
    if (duties.observe_round) duties.observe_round(took, st);
    // Comes after the observers, so they also hear a round that the shutdown cut short.
    if (st || !live()) co_return;
    const std::string& text = st.error().Message();
    if (quorumWait(text)) scheduled->quorum_wait_unix.store(s.clock().UnixSeconds());
    s.log(std::string("Committee settlement pending: ").append(text));
  }

  // Unlike syncLedger, this logs every failure while the run is live, repeated texts included.
  base::Task<void> syncLeases() {
    if (chain.Peers() == 0) co_return;
    const base::Context call = ctx.WithTimeout(kLeaseSyncTimeout);
    auto op = chain.SyncCommitteeLeases(call);
    const base::Status st = co_await base::WithDeadline(call, std::move(op));
    if (!st && live()) {
      s.log(std::string("Lease synchronization pending: ").append(st.error().Message()));
    }
  }

  base::Task<void> watchPayouts() {
    if (!chain.HasLedger()) co_return;
    const uint64_t height = chain.Height();
    if (height == seen_height) co_return;
    seen_height = height;
    const uint64_t nonce = chain.Nonce(address);
    // background() read the nonce at the start, so the first pass wakes the queue only if the
    // nonce has moved since then. The nonce is looked at only when the height has changed.
    if (nonce != seen_nonce) {
      seen_nonce = nonce;
      if (duties.wake_storage) duties.wake_storage();
    }
    recordPayouts(s, chain);
  }
};

}  // namespace

std::shared_ptr<Chain> nodeChain(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.rpc_ || !s.node_ || !s.ledger_) return nullptr;
  return std::make_shared<NodeChain>(s.rpc_, s.node_, s.engine_, s.ledger_, s.wallet_);
}

std::chrono::milliseconds basePeriod(const ledger::Config& profile) {
  return profile.IsLab() ? 2s : 30s;
}

base::Task<void> runPeriodic(base::Context ctx, const base::Clock& clock,
                             std::chrono::milliseconds period,
                             const std::function<base::Task<void>()>& fn,
                             std::chrono::milliseconds recheck) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Fixed before the first run, so the time that run takes counts towards the next tick.
  base::TimePoint next = clock.Now() + period;
  while (ctx.Err()) {
    co_await fn();
    for (;;) {
      if (!ctx.Err()) co_return;
      const base::TimePoint now = clock.Now();
      if (now >= next) {
        // Skips to the first tick after now while keeping the original grid. With a 10 s period, a
        // tick due at 10 s and a run that ends at 35 s, 25 / 10 gives 2, so next moves by 3
        // periods to 40 s.
        next += ((now - next) / period + 1) * period;
        break;
      }
      // A clock set back must not hold the duty for as long.
      if (next - now > period) next = now + period;
      // The timer counts real time while clock may be moved by hand, so no single wait is longer
      // than recheck.
      const auto wait = std::min<base::TimePoint::duration>(next - now, recheck);
      asio::steady_timer timer(ex, wait);
      (void)co_await base::WithDeadline(ctx, timer.async_wait(base::kAsTuple));
    }
  }
}

base::Task<void> background(Service& s, base::Context ctx) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Leaves the caller's stack first. Without this, nodeChain could try to lock mu_ on the thread
  // that already holds it.
  co_await asio::post(ex, asio::use_awaitable);
  Duties duties;
  duties.chain = nodeChain(s);
  // Nothing has been replaced yet, so the service keeps the Scheduled of the previous run.
  if (!duties.chain) co_return;
  co_await background(s, std::move(ctx), std::move(duties));
}

base::Task<void> background(Service& s, base::Context ctx, Duties duties) {
  auto scheduled = std::make_shared<Scheduled>();
  ledger::Config profile;
  std::string authority;
  {
    std::lock_guard lk(s.mu_);
    profile = s.cfg_.network.ledger;
    authority = s.cfg_.network.authority_peer_id;
    // Must be in place before the tasks start, since recordPayouts does nothing without it.
    s.scheduled_ = scheduled;
  }
  Chain& chain = *duties.chain;
  Run run{s, duties, chain, ctx, profile, authority, scheduled};
  run.address = chain.WalletAddress();
  if (chain.HasLedger()) run.seen_nonce = chain.Nonce(run.address);

  const std::chrono::milliseconds period = basePeriod(profile);
  const std::chrono::milliseconds recheck = duties.recheck;
  const bool upkeep = profile.IsCommittee() && chain.HasEngine();
  const bool rotating = upkeep && profile.Rotating();
  const bool checkpoints = rotating && !profile.LaunchOperator().empty() &&
                           (s.test_kit_signer_ != nullptr || profile.PairNetwork());
  // Gives nothing() both for a duty that does not belong on this chain and for one left unset.
  auto hook = [&ctx](const std::function<base::Task<void>(base::Context)>& fn, bool runs) {
    return runs && fn ? fn(ctx) : nothing();
  };
  auto committee_task = hook(duties.maintain_committee, rotating);
  auto sanctions_task = hook(duties.maintain_sanctions, rotating);
  auto checkpoint_task = hook(duties.checkpoints, checkpoints);
  // These four are named locals because runPeriodic keeps a reference to its function, and a
  // temporary would be gone while the task still runs.
  const std::function<base::Task<void>()> main_tick = [&run] { return run.mainTick(); };
  const std::function<base::Task<void>()> settle = [&run] { return run.settle(); };
  const std::function<base::Task<void>()> leases = [&run] { return run.syncLeases(); };
  const std::function<base::Task<void>()> payouts = [&run] { return run.watchPayouts(); };
  // Three periods apart: 90 s, or 6 s on lab chains.
  auto leases_task = upkeep ? runPeriodic(ctx, s.clock(), 3 * period, leases, recheck) : nothing();
  auto settle_task = upkeep ? runPeriodic(ctx, s.clock(), period, settle, recheck) : nothing();
  auto payouts_task = runPeriodic(ctx, s.clock(), kPayoutWatch, payouts, recheck);
  auto main_task = runPeriodic(ctx, s.clock(), period, main_tick, recheck);
  co_await base::AllOf(std::move(main_task), std::move(settle_task), std::move(leases_task),
                       std::move(payouts_task), std::move(committee_task),
                       std::move(sanctions_task), std::move(checkpoint_task));
}

base::Task<void> tickSigner(Service& s, Chain& chain, base::Context ctx, base::TimePoint now) {
  ledger::Config profile;
  {
    std::lock_guard lk(s.mu_);
    profile = s.cfg_.network.ledger;
  }
  const int64_t unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto [slot, has] = rewards::LatestCompletedSlot(unix, profile);
  if (!has) co_return;
  if (const uint64_t height = chain.Height(); height > 0) {
    const std::optional<ledger::Block> last = chain.BlockAt(height);
    // The slot is already settled. Ten hours into an hourly chain the latest completed slot is 9,
    // so a last block in slot 8 lets the round go on and one in slot 9 ends it here.
    if (last && last->Slot >= slot) co_return;
  }
  if (profile.IsLab() && !chain.HasLabWork()) {
    const bool public_lab = profile.ChainID.starts_with("ekv-lab-public-v2-") ||
                            profile.ChainID.starts_with("ekv-lab-public-v1-");
    // A lab chain without lab work goes on only if it is a public one whose price window is due to
    // change.
    if (!public_lab || !chain.PriceWindowTransitionDue(slot)) co_return;
  }
  auto op = chain.Tick(ctx, unix);
  const std::pair<rewards::Result, base::Status> r = co_await std::move(op);
  if (r.second) {
    s.log(base::Sprintf(
        "Proof/settlement block confirmed: %llu verified bytes; %lld pending payments.",
        static_cast<unsigned long long>(r.first.VerifiedBytes),
        static_cast<long long>(r.first.DeferredTransactions)));
  } else if (ctx.Err()) {
    s.log(std::string("Proof round deferred: ").append(r.second.error().Message()));
  }
}

void recordPayouts(Service& s, Chain& chain) {
  std::lock_guard lk(s.mu_);
  if (!s.scheduled_ || !chain.HasLedger()) return;
  const std::string address = chain.WalletAddress();
  if (address.empty()) return;
  Scheduled& sched = *s.scheduled_;
  const ledger::Config& profile = s.cfg_.network.ledger;
  const uint64_t height = chain.Height();
  // Starts the first scan 100 blocks back: at height 250 this gives 150, and the loop begins with
  // block 151.
  if (sched.reported_height == 0 && height > kMaxPayouts)
    sched.reported_height = height - kMaxPayouts;
  for (uint64_t h = sched.reported_height + 1; h <= height; ++h) {
    const std::optional<ledger::Block> block = chain.BlockAt(h);
    if (!block) break;
    const std::optional<ledger::PayoutMap> paid = chain.PayoutsAt(h);
    if (!paid) break;
    const auto it = paid->find(address);
    if (it == paid->end() || it->second == 0) continue;
    const char* what = "proof rewards and storage fees";
    // On a chain with a test starter the certificate's size picks the wording: two or more,
    // exactly one, or none, which keeps the default.
    if (!profile.TestStarter.empty() && block->Certificate.size() >= 2) {
      what = "shared capacity and storage fees";
    } else if (!profile.TestStarter.empty() && block->Certificate.size() == 1) {
      what = "initial test capacity";
    }
    // The slot's end is the start of the next one, hence the + 1: slot 5 of an hourly chain ends
    // 21,600 s after genesis.
    const int64_t end =
        profile.GenesisTime + static_cast<int64_t>(profile.SlotSeconds() * (block->Slot + 1));
    sched.payouts.push_back(Payout{
        .time = utcTime(end),
        .amount = ledger::FormatAmount(it->second),
        .detail =
            base::Sprintf("Confirmed block #%llu · %s", static_cast<unsigned long long>(h), what),
    });
  }
  // Set to the full height even after a break, so blocks from the unreadable one up to this height
  // are not scanned again.
  sched.reported_height = height;
  // Drops the oldest rows: 100 kept rows and 50 new ones lose the first 50.
  if (sched.payouts.size() > kMaxPayouts) {
    sched.payouts.erase(sched.payouts.begin(),
                        sched.payouts.end() - static_cast<std::ptrdiff_t>(kMaxPayouts));
  }
}

base::Task<void> repairFiles(Service& s, const Duties& duties, base::Context ctx) {
  bool committee = false;
  {
    std::lock_guard lk(s.mu_);
    committee = s.cfg_.network.ledger.IsCommittee();
  }
  if (committee || !duties.check_replicas) co_return;
  auto pass = duties.check_replicas(std::move(ctx));
  co_await std::move(pass);
}

}  // namespace ekv::app
