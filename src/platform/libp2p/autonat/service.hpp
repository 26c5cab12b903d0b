// The AutoNAT service: dials a peer back at the addresses it names, on the IP
// address it was seen connecting from only, and tells it whether that worked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/libp2p/autonat/message.hpp"
#include "platform/libp2p/host/host.hpp"

namespace ekv::libp2p::autonat {

struct ServiceConfig {
  // Dial-backs per window, in all, per asking peer and per address the
  // askers come from (identities cost nothing); more are refused.
  size_t global_max = 30;
  size_t peer_max = 3;
  size_t addr_max = 6;
  std::chrono::seconds window{60};
  std::chrono::seconds dial_timeout{15};
  std::chrono::seconds stream_timeout{60};
  // Addresses dialled per request, the observed one included.
  size_t max_addrs = 16;
  // Dial back loopback and private addresses too: for networks that are
  // private as a whole. Elsewhere asking for those would make the service
  // probe someone's LAN.
  bool allow_private = false;
  const base::Clock* clock = &base::SystemClock::Instance();
};

// Counts dial-backs in fixed windows.
class Throttle {
 public:
  explicit Throttle(const ServiceConfig& cfg) : cfg_(cfg) {}
  // Takes one dial-back for peer, seen at address `from`; false when the
  // peer, its address or the service has used up the window.
  bool Take(const PeerId& peer, const Bytes& from);

 private:
  const ServiceConfig& cfg_;
  std::mutex mu_;
  base::TimePoint window_start_{};
  size_t total_ = 0;
  std::map<PeerId, size_t> per_peer_;
  // Keyed by the address bytes as text: g++ 12 at -O3 warns falsely on the
  // memcmp of a map keyed by byte vectors.
  std::map<std::string, size_t> per_addr_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Answers on the host until Stop.
  static std::shared_ptr<Service> Start(const std::shared_ptr<Host>& host, ServiceConfig cfg = {});
  void Stop();

  // The answer to one request that arrived from `peer`, seen at `observed`
  // over a connection that is limited (relayed) or not.
  Task<Message> Answer(PeerId peer, Multiaddr observed, bool limited, Message request);

 private:
  Service(std::weak_ptr<Host> host, ServiceConfig cfg) : host_(std::move(host)), cfg_(cfg) {}
  static Task<void> serve(std::weak_ptr<Service> weak, std::shared_ptr<Stream> s);
  // What to dial for a request: the requested ports on the observed IP.
  std::vector<Multiaddr> candidates(const Multiaddr& observed, const PeerInfo& info) const;
  bool dialable(const Multiaddr& a) const;

  std::weak_ptr<Host> host_;
  ServiceConfig cfg_;
  Throttle throttle_{cfg_};
};

}  // namespace ekv::libp2p::autonat
