// The node's libp2p host: which transports, limits, gates and services a
// configuration gets, and the address rules every peer address passes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/task_group.hpp"
#include "platform/libp2p/autonat/client.hpp"
#include "platform/libp2p/autonat/service.hpp"
#include "platform/libp2p/holepunch/holepunch.hpp"
#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/nat/portmap.hpp"
#include "platform/libp2p/relay/client.hpp"

namespace ekv::p2p {

using base::Context;
using base::Result;
using base::Status;
using base::Task;
using libp2p::Multiaddr;
using libp2p::PeerId;

inline constexpr std::string_view kUserAgent = "EKV/v0.6.5-testnet";

struct PeerAddress {
  PeerId id;
  std::vector<Multiaddr> addrs;  // transport part; empty for a bare /p2p/<id>
};

// A multiaddress ending in /p2p/<id>; unless allow_private, every transport
// address must be public.
Result<PeerAddress> parseAddress(std::string_view text, bool allow_private);
Status ValidateEndpoint(std::string_view text, bool allow_private);

// The gate outside loopback-only and relay-only mode.
struct addressGate final : libp2p::ConnectionGater {
  bool allowPrivate = false;
  bool lanOnly = false;
  addressGate(bool allow_private, bool lan_only) : allowPrivate(allow_private), lanOnly(lan_only) {}
  bool permits(const Multiaddr& a) const;
  bool InterceptPeerDial(const PeerId&) override { return true; }
  bool InterceptAddrDial(const PeerId&, const Multiaddr& a) override { return permits(a); }
  bool InterceptAccept(const libp2p::ConnAddrs& c) override { return permits(c.remote); }
  bool InterceptSecured(libp2p::Direction, const PeerId&, const libp2p::ConnAddrs& c) override {
    return permits(c.remote);
  }
  bool InterceptUpgraded(const libp2p::Connection& c) override;
};

// A loopback-only host sits behind a local Tor process: it takes inbound
// connections from loopback only and dials nobody.
struct loopbackGate final : libp2p::ConnectionGater {
  bool InterceptPeerDial(const PeerId&) override { return true; }
  bool InterceptAddrDial(const PeerId&, const Multiaddr&) override { return false; }
  bool InterceptAccept(const libp2p::ConnAddrs& c) override;
  bool InterceptSecured(libp2p::Direction, const PeerId&, const libp2p::ConnAddrs& c) override;
  bool InterceptUpgraded(const libp2p::Connection& c) override;
};

// What a configuration asked of the host, after the mode switches.
struct HostPlan {
  enum class Gate { kAddress, kLoopback, kRelayPaths };
  std::vector<Multiaddr> listen;
  std::vector<Multiaddr> announce;  // replaces the host's own addresses when not empty
  std::vector<PeerAddress> static_relays;
  std::vector<std::string> security;  // in order of preference
  Gate gate = Gate::kAddress;
  bool port_mapping = true;
  bool hole_punching = true;
  bool relay_client = true;
  bool autonat = true;
  bool addr_discovery = true;
  bool auto_relay = false;  // reservations with exactly the static relays
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(25);
};

// How often and how patiently NAT traversal works; tests shorten it.
struct TraversalTimings {
  std::chrono::milliseconds autonat_retry = std::chrono::seconds(90);
  std::chrono::milliseconds autonat_refresh = std::chrono::minutes(15);
  std::chrono::seconds autonat_server_rest = std::chrono::minutes(15);
  std::chrono::milliseconds relay_tick = std::chrono::seconds(10);
  // Between looks for a gateway while none answers.
  std::chrono::milliseconds mapping_retry = std::chrono::minutes(5);
  int punch_attempts = 3;
  std::chrono::milliseconds punch_dial = std::chrono::seconds(10);
  std::chrono::milliseconds relayed_grace = std::chrono::seconds(10);
};

// The NAT traversal a host runs by its plan: the AutoNAT client and service,
// the relay client with its static relays, hole punching, port mapping and
// black-hole detection. The host's own addresses pass through Addrs.
class Traversal : public std::enable_shared_from_this<Traversal> {
 public:
  Traversal(const HostPlan& plan, TraversalTimings timings, bool allow_private);
  ~Traversal();
  Traversal(const Traversal&) = delete;
  Traversal& operator=(const Traversal&) = delete;

  // Answers the services' protocols on the host; nothing runs yet.
  void Attach(const std::shared_ptr<libp2p::Host>& host);
  // Starts the reservation keepers (in the host's group), the reachability
  // probes and the port mapping (in `tasks`); all end with the node.
  void Start(base::TaskGroup& tasks);

  // The host's own addresses with the mapped one, and the relay circuits
  // while the node is not known to be reachable directly.
  std::vector<Multiaddr> Addrs(std::vector<Multiaddr> own) const;
  libp2p::autonat::Reachability Reachability() const;
  std::optional<libp2p::PortMapping> Mapping() const;
  std::vector<Multiaddr> Circuits() const;
  const std::shared_ptr<libp2p::BlackHoleDetector>& BlackHole() const { return black_hole_; }

 private:
  std::vector<Multiaddr> dialBackAddrs() const;
  std::optional<uint16_t> mappablePort() const;
  void reachabilityChanged(libp2p::autonat::Reachability r);
  void mappingChanged(std::optional<libp2p::PortMapping> m);
  static Task<void> probe(std::shared_ptr<Traversal> self, Context ctx);
  static Task<void> keepMapping(std::shared_ptr<Traversal> self, Context ctx);

  const HostPlan plan_;
  const TraversalTimings timings_;
  const bool allow_private_;
  std::shared_ptr<libp2p::BlackHoleDetector> black_hole_;
  std::weak_ptr<libp2p::Host> host_;
  std::shared_ptr<libp2p::autonat::Service> autonat_service_;
  std::unique_ptr<libp2p::autonat::Client> autonat_;
  std::shared_ptr<libp2p::relay::Client> relay_;
  std::shared_ptr<libp2p::relay::StaticRelays> static_relays_;
  std::shared_ptr<libp2p::holepunch::Service> punch_;
  std::optional<base::CancelSource> found_private_;  // ends when a probe finds a NAT
  std::unique_ptr<asio::thread_pool> gateway_pool_;  // made by keepMapping only
  mutable std::mutex mu_;                            // never held across a co_await
  libp2p::autonat::Reachability reachability_ = libp2p::autonat::Reachability::kUnknown;
  std::optional<libp2p::PortMapping> mapping_;
};

// The limits of every scope the node fixes; the rest stay the stack's.
libp2p::ResourceLimits nodeLimits(const std::string& genesis_hash);

struct HostSettings {
  std::vector<std::string> listen;
  std::vector<std::string> announce;
  std::vector<std::string> relays;
  std::map<std::string, std::string> operator_sockets;
  bool allow_private = false;
  bool lan_only = false;
  bool loopback_only = false;
  bool relay_only = false;
  bool participant = false;
  std::string genesis_hash;
  // Relay-only mode: the relay paths as gate and as the source of the own addresses.
  std::shared_ptr<libp2p::ConnectionGater> relay_gate;
  std::function<std::vector<Multiaddr>()> relay_addrs;
  TraversalTimings traversal;
  // The operator relay dialer, when OperatorSockets has entries.
  libp2p::TcpDialer dialer;
};

Result<HostPlan> planHost(const HostSettings& s);

struct BuiltHost {
  std::shared_ptr<libp2p::Host> host;
  HostPlan plan;
  std::shared_ptr<libp2p::relay::Client> relay_client;  // relay-only mode
  std::shared_ptr<Traversal> traversal;
};
Result<BuiltHost> newTCPHost(asio::any_io_executor ex, libp2p::KeyPair key,
                             std::shared_ptr<libp2p::Bandwidth> traffic, const HostSettings& s);

}  // namespace ekv::p2p
