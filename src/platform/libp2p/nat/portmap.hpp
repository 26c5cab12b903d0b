// NAT port mapping: asks the home router, over UPnP IGD or NAT-PMP, to
// forward a TCP port from its public address to this host, and keeps the
// mapping alive while the host listens.
#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/libp2p/core/io.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrNoGateway{"no NAT gateway found"};
inline const base::Sentinel ErrPortMapping{"port mapping failed"};

struct PortMapping {
  uint16_t internal_port = 0, external_port = 0;
  std::string external_ip;  // empty when the gateway would not say
  std::chrono::seconds lifetime{0};
};

struct PortMapperConfig {
  // The gateway's UPnP description, when known; empty: SSDP discovery on the
  // local network.
  std::string igd_url;
  std::chrono::milliseconds discover_timeout{2000};
  // Each NAT-PMP request, retries included.
  std::chrono::milliseconds natpmp_timeout{2000};
  bool upnp = true, natpmp = true;
  // Short leases: a mapping left by a crashed host goes away by itself.
  std::chrono::seconds lifetime{60};
  std::string description = "EKV";
  // Where the blocking gateway calls run; null: the process's blocking pool.
  // Sockets are made there, so its threads must see the gateway.
  asio::thread_pool* pool = nullptr;
};

class PortMapper {
 public:
  class Gateway;
  // Looks for a UPnP gateway first, then NAT-PMP at the default route's router.
  static Task<Result<std::shared_ptr<PortMapper>>> Discover(PortMapperConfig cfg);
  ~PortMapper();

  // "upnp" or "natpmp".
  std::string Kind() const;
  Task<Result<std::string>> ExternalIp();
  // Asks for the same port outside; the gateway may give another.
  Task<Result<PortMapping>> Map(uint16_t internal_port);
  Task<Status> Unmap(PortMapping m);
  // Maps the port and renews the mapping at a third of its lifetime until
  // ctx ends, then removes it. on_change hears of each mapping that differs
  // from the last, and of nullopt when renewing fails; it runs on an I/O
  // thread and must not block.
  Task<void> Keep(uint16_t internal_port, Context ctx,
                  std::function<void(std::optional<PortMapping>)> on_change);

 private:
  PortMapper(PortMapperConfig cfg, std::unique_ptr<Gateway> gw);
  asio::thread_pool& pool() const;

  PortMapperConfig cfg_;
  std::shared_ptr<Gateway> gw_;
};

}  // namespace ekv::libp2p
