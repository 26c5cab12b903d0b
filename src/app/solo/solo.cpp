/*
 * Runs the two duties of a node that is still by itself: carrying the test start forward, and then
 * recording reward slots while no peer is connected. startAndRewardsBeside supplies the entry
 * point, which ties a meeting participant's probe to the running node's components;
 * startAndRewards then chooses the duties from the ledger settings and runs them in turn. Their
 * online state goes into start_online_ and solo_online_until_ on the Service, under mu_, and is
 * cleared when the duty ends. Work that may block goes to the blocking pool, away from the
 * coroutines' executor.
 */
#include "app/solo/solo.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "app/scheduler/scheduler.hpp"
#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/ledger.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"
#include "rewards/engine.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

// Shares ownership of the components but holds the file system by reference, so that one must
// outlive this object. nodeSolo refuses to build it with any component missing, so the methods do
// not check for null.
class RunningSolo final : public SoloNode {
 public:
  RunningSolo(std::shared_ptr<chainnet::Service> rpc, std::shared_ptr<ledger::Ledger> ledger,
              std::shared_ptr<p2p::Node> node, std::shared_ptr<storage::Deroz> vault,
              std::shared_ptr<const wallet::Wallet> wallet, std::string dir,
              localfs::FileSystem& fs)
      : rpc_(std::move(rpc)),
        ledger_(std::move(ledger)),
        node_(std::move(node)),
        vault_(std::move(vault)),
        wallet_(std::move(wallet)),
        dir_(std::move(dir)),
        fs_(fs) {}

  bool StarterOpen() override { return ledger_->StarterOpen(); }
  base::Task<base::Status> AdvanceTestStart(base::Context ctx, RouteCheck route,
                                            VaultSize vault) override {
    return rpc_->AdvanceTestStart(std::move(ctx), std::move(route), std::move(vault));
  }
  size_t Peers() override { return node_->Peers(); }
  bool SharedCapacityEnabled() override { return rpc_->SharedCapacityEnabled(); }
  bool WelcomeClaimed(const std::string& address) override {
    return ledger_->WelcomeClaimed(address);
  }
  std::string WalletAddress() override { return wallet_->Address(); }
  base::Status RecordSoloSlot() override { return rpc_->RecordSoloSlot(); }
  int64_t VaultCapacity() override { return vault_->Stats().Capacity; }
  base::Result<int64_t> AllocationLimit(int64_t capacity) override {
    return storage::AllocationLimit(dir_, capacity, fs_);
  }

 private:
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<ledger::Ledger> ledger_;
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<storage::Deroz> vault_;
  const std::shared_ptr<const wallet::Wallet> wallet_;
  const std::string dir_;
  localfs::FileSystem& fs_;
};

// Waits d on the service's clock, or until ctx ends.
base::Task<void> waitOn(base::Context ctx, const base::Clock& clock, std::chrono::milliseconds d,
                        std::chrono::milliseconds recheck) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const base::TimePoint until = clock.Now() + d;
  // ctx.Err() is a status that tests true while the context is live, so the loop runs until the
  // context ends.
  while (ctx.Err()) {
    const base::TimePoint now = clock.Now();
    if (now >= until) co_return;
    // The timer follows real time, while the deadline is on the service's clock, which may move
    // differently. Each sleep is therefore capped: with 10 s left and a recheck of 1 s, it sleeps
    // 1 s and reads the clock again.
    const auto wait = std::min<base::TimePoint::duration>(until - now, recheck);
    asio::steady_timer timer(ex, wait);
    (void)co_await base::WithDeadline(ctx, timer.async_wait(base::kAsTuple));
  }
}

// The probe as the chain service's route check, which it calls from a
// blocking pool thread: the probe itself runs on the task's executor.
struct RememberedProbe {
  OwnServiceProbe probe;
  asio::any_io_executor ex;
  // Shared with the function check() returns, which holds copies and not this object. It starts as
  // false, so a round in which the check is never called counts as not online.
  std::shared_ptr<std::atomic<bool>> answer = std::make_shared<std::atomic<bool>>(false);

  SoloNode::RouteCheck check() const {
    return [probe = probe, ex = ex, answer = answer](base::Context ctx) {
      // Waits for a coroutine that runs on ex, so it must not be called from ex's own thread: with
      // a single thread there, neither could go on.
      const bool ok = asio::co_spawn(ex, probe(std::move(ctx)), asio::use_future).get();
      answer->store(ok);
      return ok;
    };
  }
};

// One run of the solo rewards; its ticks are member coroutines.
struct SoloLoop {
  Service& s;
  base::Context ctx;
  OwnServiceProbe probe;
  SoloNode& n;
  ledger::Config profile;
  std::string address;
  // The last slot recorded while alone. A failed tick leaves it as it was, so the same slot is
  // tried again at the next tick.
  std::optional<uint64_t> last_slot;
  // The last pause reason logged. A recorded slot clears it, so the same trouble is logged anew if
  // it returns.
  std::optional<std::string> last_reason;

  bool alone() { return n.Peers() == 0 && n.SharedCapacityEnabled() && n.WelcomeClaimed(address); }
  void setUntil(base::TimePoint t) {
    std::lock_guard lk(s.mu_);
    s.solo_online_until_ = t;
  }
  // Logs line unless it was the last reason logged.
  void pause(std::string line) {
    // Comes before the check for a repeated reason, so the online time ends even when nothing new
    // is logged.
    setUntil({});
    if (last_reason == line) return;
    s.log(line);
    last_reason = std::move(line);
  }

  // Tries to record the latest completed slot. The cheap tests come first, then the probe, then
  // the capacity check, and recording last; a step that fails ends the tick.
  base::Task<void> tick() {
    if (!alone()) {
      setUntil({});
      // Once the node is alone again, the latest completed slot is tried afresh, even if it was
      // recorded before the interruption.
      last_slot.reset();
      co_return;
    }
    const auto [slot, completed] = rewards::LatestCompletedSlot(s.clock().UnixSeconds(), profile);
    // With 7 recorded, slot 7 is skipped without probing and slot 8 goes on. The skip leaves the
    // online time untouched.
    if (!completed || (last_slot && slot <= *last_slot)) co_return;

    const base::Context probe_ctx = ctx.WithTimeout(kSoloProbeTimeout);
    auto asking = probe(probe_ctx);
    auto bounded = base::WithDeadline(probe_ctx, std::move(asking));
    const base::Result<bool> answered = co_await std::move(bounded);
    // The probe takes time, so the state is tested again after it: a peer may have joined, or
    // either context may have ended. These cases clear the online time without a log line.
    if (!answered || !*answered || !probe_ctx.Err() || !alone() || !ctx.Err()) {
      setUntil({});
      co_return;
    }

    SoloNode* node = &n;
    auto check = [node] {
      return reservedCapacityOK(*node, node->VaultCapacity(), kSoloMinimumCapacity);
    };
    // The capacity check asks the file system, which may block.
    auto check_job = base::RunOn(base::BlockingPool(), check);
    const bool reserved = co_await std::move(check_job);
    if (!reserved) {
      pause(std::string(kSoloCapacityLine));
      co_return;
    }
    auto record = [node] { return node->RecordSoloSlot(); };
    auto record_job = base::RunOn(base::BlockingPool(), record);
    const base::Status recorded = co_await std::move(record_job);
    if (!recorded) {
      pause(std::string(kSoloPausedPrefix).append(recorded.error().Message()));
      co_return;
    }
    // Two slot lengths bridge the wait for the next recording: with 60-second slots the node
    // counts as online for 120 seconds, and a new slot completes within that time.
    setUntil(s.clock().Now() + 2 * std::chrono::seconds(profile.SlotSeconds()));
    last_slot = slot;
    last_reason.reset();
  }
};

base::Task<void> startAndRewardsOf(Service& s, base::Context ctx,
                                   std::shared_ptr<MeetingParticipant> participant) {
  // The probe holds the participant by shared pointer, so it stays valid for as long as some copy
  // of the probe exists.
  OwnServiceProbe probe = [participant](base::Context c) {
    return participant->ProbeOwnService(std::move(c));
  };
  SoloDuties duties{.node = nodeSolo(s)};
  auto task = startAndRewards(s, std::move(ctx), std::move(probe), std::move(duties));
  co_await std::move(task);
}

}  // namespace

std::shared_ptr<SoloNode> nodeSolo(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.rpc_ || !s.ledger_ || !s.vault_ || !s.wallet_) return nullptr;
  return std::make_shared<RunningSolo>(s.rpc_, s.ledger_, s.node_, s.vault_, s.wallet_, s.DataDir(),
                                       s.fs());
}

bool reservedCapacityOK(SoloNode& n, int64_t capacity, int64_t minimum) {
  if (capacity < minimum) return false;
  const base::Result<int64_t> limit = n.AllocationLimit(capacity);
  // Rounds the limit down to whole gigabytes. For a capacity of 5 GB, a limit of 5.9 GB counts as
  // 5 and passes, while 4.9 GB counts as 4 and fails. A limit that cannot be read counts as 0,
  // which only a capacity of 0 or less can meet.
  const int64_t whole = limit ? *limit / kBytesPerGB * kBytesPerGB : 0;
  return whole >= capacity;
}

base::Task<void> runTestStart(Service& s, base::Context ctx, OwnServiceProbe probe,
                              SoloDuties duties) {
  if (!duties.node) co_return;
  SoloNode& n = *duties.node;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<std::string> failure;
  while (ctx.Err() && n.StarterOpen()) {
    // Made anew in each round, so an earlier round's answer cannot pass for this one's.
    RememberedProbe remembered{probe, ex};
    SoloNode* node = &n;
    SoloNode::VaultSize vault = [node] {
      const int64_t capacity = node->VaultCapacity();
      // A vault whose space is not fully reserved is reported as size 0. The minimum of 0 leaves
      // the size itself unjudged.
      return reservedCapacityOK(*node, capacity, 0) ? capacity : 0;
    };
    const base::Context call_ctx = ctx.WithTimeout(kTestStartTimeout);
    auto call = n.AdvanceTestStart(call_ctx, remembered.check(), std::move(vault));
    const base::Status st = co_await std::move(call);
    {
      std::lock_guard lk(s.mu_);
      s.start_online_ = remembered.answer->load();
    }
    // Asked again because the call may have closed the starter phase or the context may have ended
    // meanwhile; an error from such a last call is not logged.
    if (!ctx.Err() || !n.StarterOpen()) break;
    if (!st) {
      // Logs a failure when its text changes, not in each round. The online line below follows a
      // failure, so a first round that succeeds logs nothing.
      if (failure != st.error().Message()) {
        failure = st.error().Message();
        s.log(std::string(kTestStartPrefix).append(*failure));
      }
    } else if (failure) {
      s.log(kTestOnlineLine);
      failure.reset();
    }
    co_await waitOn(ctx, s.clock(), kTestStartEvery, duties.recheck);
  }
  std::lock_guard lk(s.mu_);
  s.start_online_ = false;
}

base::Task<void> runSoloRewards(Service& s, base::Context ctx, OwnServiceProbe probe,
                                SoloDuties duties) {
  ledger::Config profile;
  {
    std::lock_guard lk(s.mu_);
    if (!probe || !s.test_kit_signer_ || !duties.node) co_return;
    profile = s.cfg_.network.ledger;
  }
  // Lives in this frame, which the ticks refer to, until runPeriodic has ended. The wallet address
  // is read once for the whole run.
  SoloLoop loop{
      s, ctx, std::move(probe), *duties.node, std::move(profile), duties.node->WalletAddress()};
  const std::function<base::Task<void>()> tick = [&loop] { return loop.tick(); };
  co_await runPeriodic(ctx, s.clock(), kSoloEvery, tick, duties.recheck);
  std::lock_guard lk(s.mu_);
  s.solo_online_until_ = {};
}

base::Task<void> startAndRewards(Service& s, base::Context ctx, OwnServiceProbe probe,
                                 SoloDuties duties) {
  if (!duties.node) co_return;
  bool starter = false;
  int economy = 0;
  {
    std::lock_guard lk(s.mu_);
    // A reference into the shared configuration, used only under the lock; what is needed later is
    // copied out.
    const ledger::Config& g = s.cfg_.network.ledger;
    // An empty TestStarter names nobody, so it is ruled out before the addresses are compared.
    starter = s.test_kit_signer_ && !g.TestStarter.empty() &&
              s.test_kit_signer_->Address() == g.TestStarter;
    economy = g.EconomyVersion;
  }
  if (starter && duties.node->StarterOpen()) {
    // Awaited to its end before the rewards begin, so the two duties do not overlap. It gets
    // copies of probe and duties, because both are needed again below.
    auto start = runTestStart(s, ctx, probe, duties);
    co_await std::move(start);
  }
  // Under other economy versions the task ends here without solo rewards.
  if (economy == 2 || economy == 3) {
    auto rewards = runSoloRewards(s, ctx, std::move(probe), std::move(duties));
    co_await std::move(rewards);
  }
}

RunBeside startAndRewardsBeside(Service& s) {
  Service* service = &s;
  // Captures a plain pointer, so the service must outlive the returned function and the tasks it
  // starts.
  return [service](base::Context ctx, std::shared_ptr<MeetingParticipant> participant) {
    return startAndRewardsOf(*service, std::move(ctx), std::move(participant));
  };
}

}  // namespace ekv::app
