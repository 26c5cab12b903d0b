/*
 * Runs a node's part of the network launch as two periodic tasks on the service clock.
 * maintainLaunch is the watch: on its ticks it reads the launch progress, updates the status and
 * asks the node to settle. On the operator's node it also opens the journal and, while the launch
 * has not passed, spawns captureLaunch, which prepares the disk sample, starts a Tor client and
 * records a checkpoint for the hour. Both tasks share the journal. Once the launch passes, the
 * watch ends the capture first, then offers the complete hours until none is left and releases
 * them.
 */
#include "app/launch/launch.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "app/committee/committee.hpp"
#include "app/scheduler/scheduler.hpp"
#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "launchproof/journal.hpp"
#include "ledger/ledger.hpp"
#include "onion/launch.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"
#include "platform/base/task_group.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

constexpr int64_t kHour = 3600;

bool live(const base::Context& ctx) { return static_cast<bool>(ctx.Err()); }

// Shares ownership of the components, so a duty still running keeps them alive after the service
// drops its own pointers. The service is held by reference and must outlive this object.
class NodeLaunch final : public LaunchNode {
 public:
  NodeLaunch(Service& s, std::shared_ptr<chainnet::Service> rpc, std::shared_ptr<p2p::Node> node,
             std::shared_ptr<ledger::Ledger> ledger)
      : s_(s), rpc_(std::move(rpc)), node_(std::move(node)), ledger_(std::move(ledger)) {}

  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() override {
    return ledger_->LaunchProgress();
  }
  size_t Peers() override { return node_->Peers(); }
  bool HasVoter() override { return rpc_->committeeVoter() != nullptr; }
  base::Task<base::Status> SettleLaunch(base::Context ctx, LaunchPageSource source) override {
    return rpc_->SettleLaunch(std::move(ctx), std::move(source));
  }
  bool DiskReady(uint64_t hour) override { return launchDiskReady(s_, hour); }

 private:
  Service& s_;
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<ledger::Ledger> ledger_;
};

class TorCheckpointClient final : public CheckpointClient {
 public:
  explicit TorCheckpointClient(std::shared_ptr<onion::LaunchClient> c) : c_(std::move(c)) {}
  const http::Client& Client() override { return c_->Client(); }
  base::Task<void> Close() override { co_await c_->Close(); }

 private:
  const std::shared_ptr<onion::LaunchClient> c_;
};

base::Task<base::Result<std::shared_ptr<CheckpointClient>>> startTorClient(base::Context ctx,
                                                                           std::string dir) {
  // Tor dies with the thread that launched it: a pool thread lives on.
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  co_await asio::post(base::BlockingPool().get_executor(), asio::use_awaitable);
  auto started = co_await onion::StartLaunchClient(ctx, dir);
  co_await asio::post(home, asio::use_awaitable);
  if (!started) co_return base::Fail(started.error());
  co_return std::make_shared<TorCheckpointClient>(std::move(*started));
}

struct Setting {
  ledger::Config profile;
  std::shared_ptr<const wallet::Wallet> signer;  // the test-kit signer
};

Setting settingOf(Service& s) {
  std::lock_guard lk(s.mu_);
  return {s.cfg_.network.ledger, s.test_kit_signer_};
}

bool isOperator(const Setting& st) {
  return st.signer && st.signer->Address() == st.profile.LaunchOperator();
}

// The complete hours of the journal in [from, to): recorded with the point after.
std::vector<uint64_t> completeHours(const launchproof::Journal& j, uint64_t from, uint64_t to) {
  // An hour needs its own point and the next one, which may lie at to itself. With points 0, 1, 2
  // and 4, the range [0, 4) gives 0 and 1: hour 2 lacks point 3, and 3 was not recorded.
  std::vector<uint64_t> out;
  for (uint64_t h : j.Hours(from, to)) {
    if (j.Has(h + 1)) out.push_back(h);
  }
  return out;
}

// The capture task's own state.
struct CaptureRun {
  Service& s;
  const LaunchDuties& d;
  const base::Context ctx;  // the capture context
  const base::CancelSource& stop;
  const Setting setting;
  const std::shared_ptr<launchproof::Journal> journal;
  bool prepared = false;
  std::shared_ptr<CheckpointClient> client;
  // Shared by Tor starts and captures, in clock seconds. Empty until a first failure, which means
  // due at once.
  std::optional<int64_t> next_attempt;
  // Keeps its value between ticks: while a retry inside a window is not yet due the step sets no
  // word, so the reason for the wait stays on display.
  std::string word;

  bool passed() { return std::get<0>(d.node->LaunchProgress()); }

  base::Task<void> closeClient() {
    if (!client) co_return;
    std::shared_ptr<CheckpointClient> c = std::move(client);
    client.reset();
    co_await c->Close();
  }

  base::Task<void> tick() {
    co_await step();
    // Set by step when the launch has passed, or by the end of ctx. Publishing then could
    // overwrite the line the watch shows.
    if (stop.Cancelled()) co_return;
    const std::vector<uint64_t> hours = completeHours(*journal, 0, kLastWindowHour);
    publishProvisional(s, hours, std::string(kSoloLabelPrefix).append(word));
  }

  // After preparing the sample or starting the client the loop begins again, because the launch
  // may have passed and the clock moved on meanwhile. Every other path returns and leaves the rest
  // to the next tick.
  base::Task<void> step() {
    const ledger::Config& profile = setting.profile;
    for (;;) {
      if (passed()) {
        stop.Cancel();
        co_return;
      }
      if (!prepared) {
        auto prepare = [j = journal] { return j->Prepare(); };
        auto job = base::RunOn(base::BlockingPool(), std::move(prepare));
        const base::Status st = co_await std::move(job);
        if (!st) {
          word = kWordDiskSample;
          co_return;
        }
        prepared = true;
        word = kWordPrepared;
        continue;
      }
      const int64_t now = s.clock().UnixSeconds();
      const uint64_t hour = hourIndex(profile, now);
      const bool window = inCaptureWindow(profile, now, hour);
      const bool due = !next_attempt || now >= *next_attempt;
      if (!client && due && now >= profile.GenesisTime - kLaunchTorLead) {
        // Without the authority's fingerprint nothing could be stamped: no Tor,
        // no request.
        if (!journal->Ready()) {
          word = kWordNoIssuer;
          co_return;
        }
        auto started = co_await d.start_client(ctx);
        if (started) {
          client = std::move(*started);
          continue;
        }
        // Counted from before the start was tried: a start at genesis - 285 that fails makes the
        // next one due at genesis - 255.
        next_attempt = now + kLaunchTorRetry;
        word = kWordTorUnavailable;
        co_return;
      }
      // The order picks the word: outside a window nothing else matters, a recorded point is not
      // taken twice, and a container that is not ready sets no retry time, so the capture can
      // follow at the first tick after it is.
      if (!window) {
        word = kWordWaiting;
      } else if (journal->Has(hour)) {
        word = kWordRecorded;
      } else if (!d.node->DiskReady(hour)) {
        word = kWordNoContainer;
      } else if (client && due) {
        // The capture may use only what is left of the window: begun 100 s into the hour it gets
        // kCaptureWindow - 100 seconds. The floor of 0 keeps the timeout from turning negative.
        const int64_t close =
            profile.GenesisTime + static_cast<int64_t>(hour) * kHour + kCaptureWindow;
        const base::Context call =
            ctx.WithTimeout(std::chrono::seconds(std::max<int64_t>(close - now, 0)));
        auto capture = journal->CaptureAsync(call, &client->Client(), hour, setting.signer.get());
        const base::Status st = co_await base::WithDeadline(call, std::move(capture));
        if (st) {
          word = kWordRecorded;
        } else {
          // The clock is read again, since the attempt itself may have taken a while. Closing the
          // client below makes the next due tick start a fresh one.
          next_attempt = s.clock().UnixSeconds() + kLaunchCaptureRetry;
          if (live(ctx)) {
            s.log(std::string(kLaunchCheckpointPrefix).append(st.error().Message()));
          }
          co_await closeClient();
          word = kWordUnavailable;
        }
      }
      co_return;
    }
  }
};

// The watch's own state.
struct WatchRun {
  Service& s;
  const LaunchDuties& d;
  const base::Context ctx;  // the node context
  const base::CancelSource& stop;
  const Setting setting;
  const bool is_operator;
  const std::shared_ptr<launchproof::Journal> journal;  // null: none or failed to open
  const bool journal_failed;
  base::TaskGroup& capture;
  bool capture_ended = false;

  void finish(std::string_view line) {
    launchStatus(s, line);
    stop.Cancel();
  }

  base::Task<void> tick() {
    const auto [passed, hours, next] = d.node->LaunchProgress();
    LaunchPageSource source;
    if (passed) {
      if (!capture_ended) {
        capture_ended = true;
        // The capture writes the journal and publishes its own label, so it must have ended before
        // the hours are listed, offered or released.
        capture.Cancel();
        (void)co_await capture.Wait();
      }
      if (journal_failed) {
        finish(kLaunchNoEvidenceLine);
        co_return;
      }
      if (!is_operator || !journal) {
        finish(kLaunchSealedLine);
        co_return;
      }
      // With next 0, hours 3 and points 0 to 2 this gives 0 and 1; hour 2 has no closing point.
      // Once both are credited, next is 2, the list is empty and the journal can be released.
      const std::vector<uint64_t> pending = completeHours(*journal, next, hours);
      if (pending.empty()) {
        auto release = [j = journal, next = next, hours = hours] {
          return j->Release(next, hours);
        };
        auto job = base::RunOn(base::BlockingPool(), std::move(release));
        const base::Status st = co_await std::move(job);
        finish(st ? kLaunchSealedEmptyLine : kLaunchCleanupLine);
        co_return;
      }
      publishProvisional(s, pending, kLaunchCertifyingLabel);
      source = [j = journal](uint64_t from, uint64_t to) { return j->Pending(from, to); };
    } else if (journal_failed) {
      launchStatus(s, kLaunchJournalLine);
    } else if (!is_operator) {
      // An operator with an open journal gets no line here, because its capture publishes one.
      launchStatus(s, kLaunchAwaitingLine);
    }
    // Comes after the status is set, so a node without peers or a voter still shows it. Before the
    // launch passes, source is empty and the node settles without a page.
    if (setting.profile.FounderOnly() || d.node->Peers() == 0 || !d.node->HasVoter()) co_return;
    const base::Context call = ctx.WithTimeout(kSettleLaunchTimeout);
    auto settle = d.node->SettleLaunch(call, std::move(source));
    const base::Status st = co_await base::WithDeadline(call, std::move(settle));
    if (!st && live(ctx)) s.log(std::string(kLaunchQuorumPrefix).append(st.error().Message()));
  }
};

}  // namespace

std::function<base::Result<std::shared_ptr<launchproof::Journal>>()> launchJournalOpener(
    Service& s) {
  // The wallet address and the setting are copied now, not when the journal is opened. The
  // recipient stays empty without a wallet.
  std::string recipient;
  {
    std::lock_guard lk(s.mu_);
    if (s.wallet_) recipient = s.wallet_->Address();
  }
  const Setting setting = settingOf(s);
  return [&s, setting, recipient, dir = s.DataDir(),
          checks = s.launchAuthorities()]() -> base::Result<std::shared_ptr<launchproof::Journal>> {
    if (!setting.signer) return base::Fail(base::Error("no test-kit signer"));
    const crypto::Ed25519PublicKey key = setting.signer->PublicKey();
    launchproof::Journal j = EKV_TRY(launchproof::Journal::Open(
        std::filesystem::path(dir) / kLaunchJournalDir, ledger::LaunchJournalID(setting.profile),
        setting.profile.GenesisTime, base::ByteView(key.data(), key.size()), recipient, *checks,
        s.fs()));
    return std::make_shared<launchproof::Journal>(std::move(j));
  };
}

LaunchDuties nodeLaunchDuties(Service& s) {
  LaunchDuties d;
  {
    std::lock_guard lk(s.mu_);
    if (!s.rpc_ || !s.node_ || !s.ledger_ || !s.wallet_) return d;
    d.node = std::make_shared<NodeLaunch>(s, s.rpc_, s.node_, s.ledger_);
  }
  d.open_journal = launchJournalOpener(s);
  d.start_client = [dir = s.DataDir()](base::Context ctx) {
    return startTorClient(std::move(ctx), dir);
  };
  return d;
}

base::Task<void> captureLaunch(Service& s, const LaunchDuties& d, base::Context ctx,
                               std::shared_ptr<launchproof::Journal> journal) {
  const base::CancelSource stop(ctx);
  CaptureRun run{s, d, ctx, stop, settingOf(s), std::move(journal)};
  const std::function<base::Task<void>()> tick = [&run] { return run.tick(); };
  co_await runPeriodic(stop.Get(), s.clock(), kLaunchEvery, tick, d.recheck);
  // Runs after the loop has ended for either reason, so a started client is closed on a passed
  // launch as well as on shutdown.
  co_await run.closeClient();
}

base::Task<void> maintainLaunch(Service& s, const LaunchDuties& d, base::Context ctx) {
  if (!d.node) co_return;
  const Setting setting = settingOf(s);
  const bool is_operator = isOperator(setting);
  std::shared_ptr<launchproof::Journal> journal;
  bool journal_failed = false;
  if (is_operator) {
    auto job = base::RunOn(base::BlockingPool(), d.open_journal);
    base::Result<std::shared_ptr<launchproof::Journal>> opened = co_await std::move(job);
    if (opened) {
      journal = std::move(*opened);
    } else {
      journal_failed = true;
    }
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  base::TaskGroup capture(ex, ctx);
  if (journal && !std::get<0>(d.node->LaunchProgress())) {
    capture.Spawn("launch capture", captureLaunch(s, d, capture.Ctx(), journal));
  }
  // Separate from ctx, so finish ends the watch's loop without cancelling the caller's context;
  // the end of ctx still reaches it.
  const base::CancelSource stop(ctx);
  WatchRun run{s, d, ctx, stop, setting, is_operator, journal, journal_failed, capture};
  const std::function<base::Task<void>()> tick = [&run] { return run.tick(); };
  co_await runPeriodic(stop.Get(), s.clock(), kLaunchEvery, tick, d.recheck);
  (void)co_await capture.Close();
}

}  // namespace ekv::app
