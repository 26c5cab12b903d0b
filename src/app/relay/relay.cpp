/*
 * Runs a relay server together with the onion service in front of it, and maps relay addresses to
 * the local sockets that reach them. runManagedRelay starts the onion service, checks its host
 * name, then starts the server and hands both to the detached supervise coroutine in one
 * Supervised object. A run ends when the relay context does: supervise then stops the onion
 * service, next the server, and last cancels the stopped source the caller can wait on. The socket
 * maps are independent of this and start bridges only for extra onion hosts.
 */
#include "app/relay/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "onion/participant.hpp"
#include "onion/tor.hpp"
#include "platform/json/json.hpp"
#include "relayhost/relayhost.hpp"

namespace ekv::app {
namespace {

base::Task<base::Result<OnionRun>> startTorOnion(base::Context ctx, std::string folder,
                                                 onion::TorSettings settings) {
  base::Result<onion::Service> started =
      co_await onion::StartService(ctx, std::move(folder), std::move(settings));
  if (!started) co_return base::Fail(started.error());
  std::shared_ptr<onion::TorProcess> p = started->process;
  OnionRun run;
  run.hostname = std::move(started->hostname);
  run.stop = [p]() -> base::Task<void> { return p->Close(); };
  run.done = [p]() -> base::Task<void> { return p->Done(); };
  co_return run;
}

// A free coroutine that takes r by value: its frame owns the relay, so Stop can finish even if the
// std::function that started it is destroyed meanwhile.
base::Task<void> stopHost(std::shared_ptr<relayhost::Relay> r) { co_await r->Stop(); }

base::Task<base::Result<std::function<base::Task<void>()>>> startRelayHost(base::Context ctx,
                                                                           std::string folder,
                                                                           base::Bytes profile) {
  base::Result<std::unique_ptr<relayhost::Relay>> started =
      co_await relayhost::Start(ctx, std::move(folder), std::move(profile));
  if (!started) co_return base::Fail(started.error());
  std::shared_ptr<relayhost::Relay> r = std::move(*started);
  std::function<base::Task<void>()> stop = [r] { return stopHost(r); };
  co_return stop;
}

// The onion service with the host name the network publishes, or a failure
// with nothing left running.
base::Task<base::Result<OnionRun>> startChecked(const OnionStarter& onion, base::Context ctx,
                                                std::string folder, std::string host) {
  base::Result<OnionRun> run = co_await onion(ctx, std::move(folder));
  if (!run) co_return base::Fail(run.error());
  if (run->hostname != host) {
    // The stop is awaited, so a later start in the same folder does not meet a service that is
    // still closing.
    co_await run->stop();
    co_return base::Fail(ErrRelayIdentity);
  }
  co_return std::move(*run);
}

struct Supervised {
  std::shared_ptr<base::CancelSource> relay;
  std::shared_ptr<base::CancelSource> stopped;
  RelayStarts starts;
  std::string folder;
  std::string host;
  OnionRun onion;
  std::function<base::Task<void>()> server;
};

// Keeps the onion service up while the relay context lasts; the relay
// server itself is never restarted.
base::Task<void> supervise(std::shared_ptr<Supervised> sv) {
  const base::Context ctx = sv->relay->Get();
  // An empty run means that no onion service is up and none will be started again, which ends the
  // outer loop.
  std::optional<OnionRun> run = std::move(sv->onion);
  while (run) {
    auto race = base::FirstOf(run->done(), base::AsyncWaitDone(ctx, base::kAsTuple));
    auto won = co_await std::move(race);
    // Stop is also called on a run that has already exited, so an OnionStarter's stop must accept
    // that.
    co_await run->stop();
    run.reset();
    // Index 0 is the service exiting, index 1 the context ending. Both can happen close together,
    // so an exit with the context already ended starts nothing again.
    if (won.index() == 1 || ctx.Done()) break;
    while (!ctx.Done()) {
      // The timeout child ends after restart_wait or as soon as ctx does, so a stop cuts the 5 s
      // default wait short. The check of ctx below tells the two apart.
      co_await base::AsyncWaitDone(ctx.WithTimeout(sv->starts.restart_wait), base::kAsTuple);
      if (ctx.Done()) break;
      // Restart failures are not reported: the next wait tries again.
      base::Result<OnionRun> again =
          co_await startChecked(sv->starts.onion, ctx, sv->folder, sv->host);
      if (again) {
        run = std::move(*again);
        break;
      }
    }
  }
  // The server goes last, after the onion service that leads to it, and stopped is cancelled only
  // when both are down.
  co_await sv->server();
  sv->stopped->Cancel();
}

}  // namespace

OnionStarter torOnion(onion::TorSettings settings) {
  return [settings](base::Context ctx, std::string folder) {
    return startTorOnion(std::move(ctx), std::move(folder), settings);
  };
}

onion::TorSettings serviceTor(const Service& s) {
  onion::TorSettings tor;
  tor.extra_args = s.tor_args_;
  return tor;
}

RelayServerStarter relayHost() {
  return [](base::Context ctx, std::string folder, base::Bytes profile) {
    return startRelayHost(std::move(ctx), std::move(folder), std::move(profile));
  };
}

base::Task<base::Result<ManagedRelay>> runManagedRelay(Service& s, base::Context node_ctx,
                                                       NetworkConfig network, RelayStarts starts) {
  if (!starts.onion) starts.onion = torOnion(serviceTor(s));
  if (!starts.server) starts.server = relayHost();
  std::string folder;
  {
    std::lock_guard lk(s.mu_);
    folder = s.managed_relay_;
  }
  // Each failure below cancels this source and stops what has started by then, so a failed call
  // leaves no supervisor and no service behind.
  auto relay = std::make_shared<base::CancelSource>(node_ctx);
  const base::Context ctx = relay->Get();
  base::Result<OnionRun> onion =
      co_await startChecked(starts.onion, ctx, folder, network.onion_host);
  if (!onion) {
    relay->Cancel();
    co_return base::Fail(onion.error());
  }
  base::Result<std::string> profile = json::Encode(network);
  if (!profile) {
    relay->Cancel();
    co_await onion->stop();
    co_return base::Fail(profile.error());
  }
  base::Bytes bytes(profile->begin(), profile->end());
  base::Result<std::function<base::Task<void>()>> server =
      co_await starts.server(ctx, folder, std::move(bytes));
  if (!server) {
    relay->Cancel();
    co_await onion->stop();
    co_return base::Fail(server.error());
  }
  auto sv = std::make_shared<Supervised>();
  sv->relay = relay;
  sv->stopped = std::make_shared<base::CancelSource>();
  sv->starts = std::move(starts);
  sv->folder = folder;
  sv->host = network.onion_host;
  sv->onion = std::move(*onion);
  sv->server = std::move(*server);
  ManagedRelay out;
  out.stopped = sv->stopped->Get();
  out.stop = [relay] { relay->Cancel(); };
  // Nobody awaits the supervisor; sv passed by value keeps its state alive, and out.stopped is how
  // the caller learns that it has finished.
  asio::co_spawn(co_await asio::this_coro::executor, supervise(sv), asio::detached);
  co_return out;
}

base::Task<base::Result<std::map<std::string, std::string>>> operatorRelaySockets(
    base::Context ctx, std::string service_dir, NetworkConfig network,
    onion::TorSettings settings) {
  std::map<std::string, std::string> out;
  if (network.relays.empty()) co_return out;
  out[network.relays[0]] = std::string(kLocalRelaySocket);
  if (network.extra_onions.empty()) co_return out;
  base::Result<onion::FixedBridges> bridges = co_await onion::StartPrivateBridges(
      ctx, std::move(service_dir), network.extra_onions, std::move(settings));
  if (!bridges) co_return base::Fail(bridges.error());
  // A "tor-relay" profile pairs relay i+1 with extra onion host i.
  for (size_t i = 0; i < bridges->addresses.size() && i + 1 < network.relays.size(); ++i) {
    // With relays A, B, C and two bridges, A keeps the local socket, B gets addresses[0] and C
    // gets addresses[1]. What exceeds the shorter list is left out.
    out[network.relays[i + 1]] = bridges->addresses[i];
  }
  co_return out;
}

base::Task<base::Result<std::map<std::string, std::string>>> hostedRelaySockets(
    Service& s, base::Context node_ctx, NetworkConfig network, bool pinned) {
  if (!pinned) co_return base::Fail(ErrOperatorWallet);
  co_return co_await operatorRelaySockets(std::move(node_ctx), s.DataDir(), std::move(network),
                                          serviceTor(s));
}

}  // namespace ekv::app
