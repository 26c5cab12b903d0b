/*
 * Keeps a node's onion meeting point running until its context ends. participantRendezvous is the
 * loop: it starts a participant through the MeetingPoint's functions, runs the contact exchange
 * and its side tasks together as one MeetingRun, closes the participant, then pauses and starts
 * again. The side tasks share the run's cancel source, so the end of tor or of the exchange tells
 * the others to stop. nodeMeetingPoint supplies the functions for a real node, and the service's
 * mu_ guards the settings read here.
 */
#include "app/meeting/meeting.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/service/service.hpp"
#include "ledger/genesis.hpp"
#include "onion/participant.hpp"
#include "platform/base/join.hpp"
#include "platform/base/pool.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

base::Result<std::string> ParticipantBridges::Bridge(const std::string& peer,
                                                     const std::string& host) {
  return p_->Bridge(peer, host);
}
void ParticipantBridges::Forget(const std::string& peer) { p_->Forget(peer); }

namespace {

constexpr std::string_view kLabV2Prefix = "ekv-lab-public-v2-";
constexpr std::string_view kLabV1Prefix = "ekv-lab-public-v1-";
constexpr std::string_view kStarterDir = "test-starter";
constexpr std::string_view kParticipantDir = "tor-participant";

class NodeParticipant final : public MeetingParticipant {
 public:
  explicit NodeParticipant(std::shared_ptr<onion::Participant> p)
      : p_(std::move(p)), bridges_(std::make_shared<ParticipantBridges>(p_)) {}
  const std::string& Hostname() const override { return p_->Hostname(); }
  base::Task<void> Done() override { return p_->Done(); }
  base::Task<void> Close() override { return p_->Close(); }
  std::shared_ptr<p2p::WalletOnionBridges> Bridges() override { return bridges_; }
  base::Task<bool> ProbeOwnService(base::Context ctx) override {
    return p_->ProbeOwnService(std::move(ctx));
  }
  std::shared_ptr<onion::Participant> Onion() override { return p_; }

 private:
  // Must stay declared before bridges_, which is built from it: members initialise in declaration
  // order.
  const std::shared_ptr<onion::Participant> p_;
  const std::shared_ptr<ParticipantBridges> bridges_;
};

base::Task<base::Result<std::shared_ptr<MeetingParticipant>>> startNodeParticipant(
    base::Context ctx, std::string folder, std::string target, onion::TorSettings settings) {
  // Tor dies with the thread that launched it: a pool thread lives on.
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  co_await asio::post(base::BlockingPool().get_executor(), asio::use_awaitable);
  // Has to come before the start: it deletes every "session-" folder, including one in use.
  removeParticipantRuns(folder);
  auto started = co_await onion::StartParticipant(ctx, folder, target, settings);
  // Back to the caller's executor before success or failure is looked at, so both paths resume
  // there and not on the pool.
  co_await asio::post(home, asio::use_awaitable);
  if (!started) co_return base::Fail(started.error());
  co_return std::shared_ptr<MeetingParticipant>(
      std::make_shared<NodeParticipant>(std::move(*started)));
}

base::Task<void> nothing() { co_return; }

// Waits until `until` on the service's clock, or until ctx ends.
base::Task<void> waitOn(base::Context ctx, const base::Clock& clock, base::TimePoint until,
                        std::chrono::milliseconds recheck) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Err() tests true while the context is still live, here and in the loop of
  // participantRendezvous.
  while (ctx.Err()) {
    const base::TimePoint now = clock.Now();
    if (now >= until) co_return;
    // The timer does not follow the service's clock, so the sleep is cut into pieces. With 15 s to
    // go and a recheck of 1 s, it looks again about every second, and a clock that jumps past
    // `until` ends the wait at the next look.
    const auto wait = std::min<base::TimePoint::duration>(until - now, recheck);
    asio::steady_timer timer(ex, wait);
    (void)co_await base::WithDeadline(ctx, timer.async_wait(base::kAsTuple));
  }
}

// One run: everything in it ends with it.
struct MeetingRun {
  // A reference into the coroutine frame of participantRendezvous, which awaits all tasks of the
  // run before it leaves.
  const MeetingPoint& point;
  const std::shared_ptr<MeetingParticipant> participant;
  base::CancelSource run;

  // Ends the run once the participant's tor has ended.
  base::Task<void> watch() {
    auto done = participant->Done();
    (void)co_await base::WithDeadline(run.Get(), std::move(done));
    run.Cancel();
  }
  // Any end of the exchange, error or not, ends the run; the status is dropped because the loop
  // restarts either way.
  base::Task<void> exchange() {
    auto ex = point.exchange(run.Get(), participant->Hostname(), participant->Bridges());
    (void)co_await std::move(ex);
    run.Cancel();
  }
  // Unlike the other two, this does not cancel the run when it finishes: the exchange goes on
  // without it.
  base::Task<void> beside(const RunBeside& fn) {
    if (!fn) co_return;
    auto task = fn(run.Get(), participant);
    co_await std::move(task);
  }
};

}  // namespace

void removeParticipantRuns(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(folder) / kParticipantDir, ec);
  if (ec) return;
  // Collected first, then deleted, so the directory does not change under the iterator. A folder
  // that cannot be removed does not stop the rest.
  std::vector<std::filesystem::path> runs;
  for (const auto& e : it) {
    if (e.path().filename().string().starts_with("session-")) runs.push_back(e.path());
  }
  for (const auto& run : runs) std::filesystem::remove_all(run, ec);
}

std::string meshTorDirectory(Service& s) {
  std::lock_guard lk(s.mu_);
  const ledger::Config& g = s.cfg_.network.ledger;
  if (s.test_kit_signer_ && !g.TestStarter.empty() &&
      s.test_kit_signer_->Address() == g.TestStarter) {
    return (std::filesystem::path(s.DataDir()) / kStarterDir).string();
  }
  return s.DataDir();
}

MeetingPoint nodeMeetingPoint(std::shared_ptr<p2p::Node> node, onion::TorSettings settings) {
  MeetingPoint m;
  // Each function holds the node by shared_ptr, so it lives as long as the MeetingPoint or a copy
  // does.
  m.target = [node] { return node->ParticipantTarget(); };
  m.start = [settings](base::Context ctx, std::string folder, std::string target) {
    return startNodeParticipant(std::move(ctx), std::move(folder), std::move(target), settings);
  };
  m.exchange = [node](base::Context ctx, std::string host,
                      std::shared_ptr<p2p::WalletOnionBridges> bridges) {
    return node->RunWalletContacts(std::move(ctx), std::move(host), std::move(bridges));
  };
  return m;
}

base::Task<void> participantRendezvous(Service& s, base::Context ctx, MeetingPoint point) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Queues the rest behind the caller, which can then release mu_; locking below without this
  // could block on the caller's own lock.
  co_await asio::post(ex, asio::use_awaitable);
  const base::Result<std::string> target = point.target();
  if (!target) {
    s.log(kMeetingUnavailableLine);
    co_return;
  }
  const std::string folder = meshTorDirectory(s);
  bool starter = false;
  {
    // Decided once, before the first run; restarts keep the answer.
    std::lock_guard lk(s.mu_);
    const NetworkConfig& net = s.cfg_.network;
    const ledger::Config& g = net.ledger;
    starter = s.test_kit_signer_ && net.transport == "tor-mesh" &&
              (g.ChainID.starts_with(kLabV2Prefix) || g.ChainID.starts_with(kLabV1Prefix)) &&
              g.IsCommittee() && !g.TestStarter.empty();
  }
  while (ctx.Err()) {
    auto start = point.start(ctx, folder, *target);
    base::Result<std::shared_ptr<MeetingParticipant>> started = co_await std::move(start);
    if (started) {
      MeetingRun run{point, *started, base::CancelSource(ctx)};
      auto watcher = run.watch();
      auto rewards = starter ? run.beside(point.start_and_rewards) : nothing();
      auto monitor = run.beside(point.monitor);
      auto exchange = run.exchange();
      // Returns only when all four tasks have ended, so Close runs after the last use of the
      // participant. A task beside the exchange must therefore heed its context, or the restart
      // never comes.
      co_await base::AllOf(std::move(exchange), std::move(watcher), std::move(rewards),
                           std::move(monitor));
      auto close = run.participant->Close();
      co_await std::move(close);
    }
    // A failed start also lands here and gets the same line and pause as a broken run; an ended
    // context leaves without the line.
    if (!ctx.Err()) co_return;
    // The pause runs from the line the user sees, not from whenever this
    // coroutine next gets a thread.
    const base::TimePoint restart_at = s.clock().Now() + kMeetingRestart;
    s.log(kMeetingInterruptedLine);
    co_await waitOn(ctx, s.clock(), restart_at, point.recheck);
  }
}

}  // namespace ekv::app
