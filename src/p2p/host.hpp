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

#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/relay/client.hpp"

namespace ekv::p2p {

using base::Result;
using base::Status;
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

// What a configuration asked of the host, after the mode switches. The
// services the stack does not have yet stay asked for here and are left out
// of the host; their switch points are in newTCPHost.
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
};

Result<HostPlan> planHost(const HostSettings& s);

struct BuiltHost {
  std::shared_ptr<libp2p::Host> host;
  HostPlan plan;
  std::shared_ptr<libp2p::relay::Client> relay_client;  // relay-only mode
};
Result<BuiltHost> newTCPHost(asio::any_io_executor ex, libp2p::KeyPair key,
                             std::shared_ptr<libp2p::Bandwidth> traffic, const HostSettings& s);

}  // namespace ekv::p2p
