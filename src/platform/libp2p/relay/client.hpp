// The client side: reservations on a relay, dialling peers through
// /p2p-circuit addresses, and accepting circuits the relay brings in. Every
// circuit is a limited connection of the host.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/relay/messages.hpp"

namespace ekv::libp2p::relay {

inline const base::Sentinel ErrRelayRefused{"relay refused"};

struct ReservationInfo {
  base::TimePoint expire;
  std::vector<Multiaddr> addrs;  // the relay's, as it gave them
  std::optional<Limit> limit;
  std::shared_ptr<Connection> conn;  // the one the reservation lives on
};

// The relay's address from a circuit address (everything before the first
// /p2p-circuit, ending in the relay's /p2p), or nullopt.
std::optional<Multiaddr> RelayOf(const Multiaddr& circuit);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using InboundHook = std::function<void(std::shared_ptr<Connection>)>;
  // Installs the stop handler and the circuit dialer on the host.
  static std::shared_ptr<Client> Attach(std::shared_ptr<Host> host,
                                        const base::Clock* clock = &base::SystemClock::Instance());
  void Detach();

  // Asks the relay (dialled directly at `addrs` if not connected) for a
  // reservation; it lasts until its expiry while the connection stays.
  Task<Result<ReservationInfo>> Reserve(PeerId relay, std::vector<Multiaddr> addrs, Context ctx);
  // Opens a limited connection to the peer named at the end of `circuit`
  // (relay address, /p2p-circuit, /p2p/peer).
  Task<Result<std::shared_ptr<Connection>>> Dial(Multiaddr circuit, Context ctx);
  // Told of each circuit the relay brings in, once it is a connection.
  void OnInbound(InboundHook hook);

 private:
  explicit Client(std::shared_ptr<Host> host, const base::Clock* clock);
  static Task<void> serveStop(std::weak_ptr<Client> weak, std::shared_ptr<Stream> s);
  static Task<Result<std::shared_ptr<Connection>>> dialThrough(std::weak_ptr<Client> weak,
                                                               PeerId peer, Multiaddr addr,
                                                               Context ctx);
  Task<Result<std::shared_ptr<Connection>>> dialVia(PeerId peer, Multiaddr circuit, Context ctx);

  std::weak_ptr<Host> host_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  InboundHook on_inbound_;
};

// Keeps a reservation on each static relay: made at once, renewed when less
// than `renew_before` is left or its connection is gone, retried every tick.
struct StaticRelayOptions {
  std::chrono::milliseconds tick = std::chrono::seconds(10);
  std::chrono::seconds renew_before{300};
  std::chrono::seconds request_timeout{30};
};

class StaticRelays : public std::enable_shared_from_this<StaticRelays> {
 public:
  // `relays` end in their /p2p; the keepers run in the host's task group.
  static std::shared_ptr<StaticRelays> Start(
      std::shared_ptr<Host> host, std::shared_ptr<Client> client, std::vector<Multiaddr> relays,
      StaticRelayOptions opts = {}, const base::Clock* clock = &base::SystemClock::Instance());
  // relay address + /p2p-circuit for every reservation still valid.
  std::vector<Multiaddr> CircuitAddrs() const;
  // Reservations made so far, renewals included.
  uint64_t Made() const { return made_.load(); }

 private:
  struct Kept {
    base::TimePoint expire{};
    std::weak_ptr<Connection> conn;
  };
  StaticRelays(std::shared_ptr<Client> client, StaticRelayOptions opts, const base::Clock* clock)
      : client_(std::move(client)), opts_(opts), clock_(clock) {}
  static Task<void> keep(std::weak_ptr<StaticRelays> weak, Multiaddr relay, Context ctx);
  Task<void> renew(Multiaddr relay, Context ctx);

  std::shared_ptr<Client> client_;
  StaticRelayOptions opts_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Kept> kept_;  // by relay address text
  std::atomic<uint64_t> made_{0};
};

}  // namespace ekv::libp2p::relay
