// The relay server a private-test network created on this computer runs
// beside its node (the managed relay), and the local sockets through which
// an operator's node reaches its own relays.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "app/service/service.hpp"
#include "onion/tor.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline constexpr std::string_view kLocalRelaySocket = "127.0.0.1:31081";
inline constexpr std::chrono::seconds kRelayRestartWait{5};

inline const base::Sentinel ErrRelayIdentity{
    "saved relay identity differs from the network invitation"};
inline const base::Sentinel ErrOperatorWallet{
    "public operator wallet does not match the pinned validator"};

// One run of the relay's onion service.
struct OnionRun {
  std::string hostname;
  std::function<base::Task<void>()> stop;  // stops it and waits for its exit
  std::function<base::Task<void>()> done;  // completes once it has exited
};
using OnionStarter =
    std::function<base::Task<base::Result<OnionRun>>(base::Context, std::string folder)>;
// The relay's onion service in folder (its Tor state in folder/"tor-operator").
OnionStarter torOnion(onion::TorSettings settings = {});

// The settings of every tor the service starts: its meeting point's, the
// relay's onion service and the bridges to relays.
onion::TorSettings serviceTor(const Service& s);

// Starts the relay server of folder's identity for the profile; the answer
// stops it and waits until it has.
using RelayServerStarter =
    std::function<base::Task<base::Result<std::function<base::Task<void>()>>>(
        base::Context, std::string folder, base::Bytes profile)>;
RelayServerStarter relayHost();

struct RelayStarts {
  OnionStarter onion;         // unset: torOnion()
  RelayServerStarter server;  // unset: relayHost()
  std::chrono::milliseconds restart_wait = kRelayRestartWait;
};

struct ManagedRelay {
  std::function<void()> stop;  // ends the relay context; once is enough
  base::Context stopped;       // ends once the supervisor has finished
};

// Starts the onion service and the relay server in the service's managed
// relay folder and their supervisor under a child of node_ctx.
base::Task<base::Result<ManagedRelay>> runManagedRelay(Service& s, base::Context node_ctx,
                                                       NetworkConfig network,
                                                       RelayStarts starts = {});

// The network's relays as this computer reaches them: the first through the
// relay server here, each further one through a local bridge to its onion
// host (ephemeral ports, running under ctx).
base::Task<base::Result<std::map<std::string, std::string>>> operatorRelaySockets(
    base::Context ctx, std::string service_dir, NetworkConfig network,
    onion::TorSettings settings = {});

// The sockets a start of the service that hosts the network's relay gives its
// node: operatorRelaySockets of the service folder, for the network's pinned
// validator only.
base::Task<base::Result<std::map<std::string, std::string>>> hostedRelaySockets(
    Service& s, base::Context node_ctx, NetworkConfig network, bool pinned);

}  // namespace ekv::app
