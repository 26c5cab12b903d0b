// The relay side: grants reservations and carries circuits between peers
// that hold one, within fixed limits.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/relay/messages.hpp"

namespace ekv::libp2p::relay {

inline const base::Sentinel ErrRelayConnectFailed{"relayed peer did not take the circuit"};

struct Resources {
  // Given to both ends of every circuit and enforced here.
  Limit limit{120, 128 << 10};
  std::chrono::seconds reservation_ttl{3600};
  size_t max_reservations = 128;  // in all
  size_t max_circuits = 16;       // open circuits from or to one peer
  size_t buffer_size = 2048;      // per direction of a circuit
  // A peer's renewal replaces its reservation, so only 0 (none at all)
  // differs from the default.
  size_t max_reservations_per_peer = 1;
  size_t max_reservations_per_ip = 8;
  // Needs an address-to-ASN table, which this build does not carry: kept as
  // a setting, not applied.
  size_t max_reservations_per_asn = 32;
};

struct ServiceOptions {
  Resources resources;
  // The relay's own addresses in reservations; empty: its public listen
  // addresses.
  std::vector<Multiaddr> addrs;
  std::chrono::seconds hop_timeout{30};  // to read a request, and to open the far end
  const base::Clock* clock = &base::SystemClock::Instance();
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> Start(std::shared_ptr<Host> host, ServiceOptions opts);
  // Stops taking requests and resets every open circuit.
  void Close();
  size_t Reservations() const;
  size_t Circuits() const;
  // Reservation requests answered OK so far (renewals included).
  uint64_t Granted() const;

 private:
  struct Rsvp {
    base::TimePoint expire;
    std::string ip;
  };
  struct Circuit;
  Service(std::shared_ptr<Host> host, ServiceOptions opts);
  static Task<void> serveHop(std::weak_ptr<Service> weak, std::shared_ptr<Stream> s);
  Task<void> reserve(const std::shared_ptr<Stream>& s);
  Task<void> connect(const std::shared_ptr<Stream>& s, const HopMessage& req);
  // The caller keeps what the references name until the call ends: g++ 12
  // loses references to shared pointers passed by value to an awaited call.
  Task<Result<std::shared_ptr<Stream>>> openStop(PeerId dst, PeerId src, Limit limit);
  Task<void> bridge(Circuit* c);
  static Task<void> pipe(Circuit* c, bool forward);
  // Forgets reservations that expired or whose peer left; under mu_.
  void pruneLocked();
  bool reservedLocked(const PeerId& peer) const;
  std::vector<Multiaddr> ownAddrs() const;
  void releaseCircuit(const std::shared_ptr<Circuit>& c);

  std::weak_ptr<Host> host_;
  ServiceOptions opts_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<PeerId, Rsvp> rsvps_;
  std::map<PeerId, size_t> circuits_by_peer_;
  std::set<std::shared_ptr<Circuit>> circuits_;
  uint64_t granted_ = 0;
};

}  // namespace ekv::libp2p::relay
