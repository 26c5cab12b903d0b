// Relay-only mode: the configured relay and bootstrap routes, the circuits
// the node holds reservations for, and the connection gate built on them. A
// node in this mode has no reachable address of its own; everything reaches
// it over a relay circuit or, on a Tor mesh, from its local Tor process.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/wallet_routes.hpp"
#include "platform/base/clock.hpp"

namespace ekv::p2p {

struct NodeConfig;

inline constexpr const char* kRelayProtectTag = "ekv-relay";

struct relayIdentity {
  PeerId id;
  std::vector<Multiaddr> addrs;  // transport addresses of every entry of this relay
};

class relayPaths final : public libp2p::ConnectionGater {
 public:
  // None without RelayOnly.
  static Result<std::shared_ptr<relayPaths>> make(
      const NodeConfig& cfg, const base::Clock* clock = &base::SystemClock::Instance());

  // The node's own addresses: the circuit of each relay it holds a live
  // reservation on. The host's own list is not used.
  std::vector<Multiaddr> addresses() const;
  bool isCircuit(const Multiaddr& a) const;
  bool isAdvertisedRoute(const PeerId& peer, const Multiaddr& a) const;
  bool isWalletIngress(const libp2p::ConnAddrs& c) const { return wallet_.isWalletIngress(c); }
  bool isWalletBridge(const PeerId& peer, const Multiaddr& a) const {
    return wallet_.isWalletBridge(peer, a);
  }
  walletRoutes& wallet() { return wallet_; }
  const walletRoutes& wallet() const { return wallet_; }

  bool InterceptPeerDial(const PeerId&) override { return true; }
  bool InterceptAddrDial(const PeerId& peer, const Multiaddr& a) override;
  bool InterceptAccept(const libp2p::ConnAddrs& c) override;
  bool InterceptSecured(libp2p::Direction dir, const PeerId& peer,
                        const libp2p::ConnAddrs& c) override;
  bool InterceptUpgraded(const libp2p::Connection& c) override;

  // One renewal decision: false while one of `conns` is the connection the
  // reservation was made on and more than 300 s of it remain.
  bool renewalDue(const PeerId& relay,
                  const std::vector<std::shared_ptr<libp2p::Connection>>& conns) const;
  // The outcome of a renewal: the new expiry on the first of `conns`, or,
  // without one of them, no reservation at all.
  void recordReservation(const PeerId& relay, std::optional<base::TimePoint> expiry,
                         const std::vector<std::shared_ptr<libp2p::Connection>>& conns);

  bool participant() const { return participant_; }
  const std::map<std::string, std::set<PeerId>>& direct() const { return direct_; }
  const std::map<std::string, PeerId>& circuits() const { return circuits_; }
  const std::map<PeerId, relayIdentity>& relays() const { return relays_; }
  const base::Clock& clock() const { return *clock_; }

  // Guards reserved_ and connections_; never held across I/O.
  mutable std::shared_mutex mu;

 private:
  relayPaths(bool participant, const base::Clock* clock)
      : participant_(participant), clock_(clock), wallet_(participant, clock) {}
  bool secured(libp2p::Direction dir, const PeerId& peer, const libp2p::ConnAddrs& c) const;

  // Fixed after construction, read without the lock.
  bool participant_;
  const base::Clock* clock_;
  std::map<std::string, std::set<PeerId>> direct_;  // transport address text
  std::map<std::string, PeerId> circuits_;          // configured entry + /p2p-circuit
  std::map<PeerId, relayIdentity> relays_;
  walletRoutes wallet_;  // its own lock

  std::map<PeerId, base::TimePoint> reserved_;
  std::map<PeerId, std::weak_ptr<libp2p::Connection>> connections_;
};

}  // namespace ekv::p2p
