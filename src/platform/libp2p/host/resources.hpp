// Fixed limits on connections, streams and memory, counted in nested scopes:
// a stream counts in its own scope, its peer's, its protocol's (and that
// protocol's for the peer), its service's when it has one, and the system's.
// Until a stream has a protocol (a connection a peer) it counts as transient.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "platform/libp2p/host/conn_info.hpp"

namespace ekv::libp2p {

// A refusal, never a fault: callers answer "busy" or reset the stream.
inline const base::Sentinel ErrResourceLimitExceeded{"resource limit exceeded"};
inline const base::Sentinel ErrResourceScopeClosed{"resource scope closed"};

inline constexpr uint64_t kUnlimited = UINT64_MAX;

// Reservation priorities: at priority p a reservation passes while
// used + size <= limit * (1 + p) / 256, so low priorities leave room for high.
inline constexpr uint8_t kReservationPriorityLow = 101;
inline constexpr uint8_t kReservationPriorityMedium = 152;
inline constexpr uint8_t kReservationPriorityHigh = 203;
inline constexpr uint8_t kReservationPriorityAlways = 255;

struct ResourceLimit {
  uint64_t streams = kUnlimited;
  uint64_t streams_inbound = kUnlimited;
  uint64_t streams_outbound = kUnlimited;
  uint64_t conns = kUnlimited;
  uint64_t conns_inbound = kUnlimited;
  uint64_t conns_outbound = kUnlimited;
  uint64_t fd = kUnlimited;
  uint64_t memory = kUnlimited;
};

struct ResourceUsage {
  uint64_t streams_inbound = 0, streams_outbound = 0;
  uint64_t conns_inbound = 0, conns_outbound = 0;
  uint64_t fd = 0, memory = 0;
  uint64_t Streams() const { return streams_inbound + streams_outbound; }
  uint64_t Conns() const { return conns_inbound + conns_outbound; }
  bool Zero() const { return Streams() == 0 && Conns() == 0 && fd == 0 && memory == 0; }
  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

// The defaults (service, protocol, peer, ...) apply to every scope of that
// kind without an entry of its own.
struct ResourceLimits {
  ResourceLimit system, transient;
  ResourceLimit service, service_peer, protocol, protocol_peer, peer, conn, stream;
  std::map<std::string, ResourceLimit> services, services_peer, protocols, protocols_peer;
  std::map<PeerId, ResourceLimit> peers;
};

class ResourceManager;
class ScopeChain;

// One connection's or stream's claim; given back when Done or destroyed. An
// empty scope (no manager) admits everything.
class ResourceScope {
 public:
  ResourceScope() = default;
  ResourceScope(ResourceScope&& o) noexcept { *this = std::move(o); }
  ResourceScope& operator=(ResourceScope&& o) noexcept;
  ResourceScope(const ResourceScope&) = delete;
  ResourceScope& operator=(const ResourceScope&) = delete;
  ~ResourceScope() { Done(); }

  // Streams only: moves the stream from transient to the protocol's scopes.
  Status SetProtocol(const std::string& protocol);
  // Streams only, after SetProtocol: also counts it in the service's scopes.
  Status SetService(const std::string& service);
  // Connections only: moves the connection from transient to the peer's scope.
  Status SetPeer(const PeerId& peer);
  Status ReserveMemory(uint64_t size, uint8_t priority);
  void ReleaseMemory(uint64_t size);
  ResourceUsage Usage() const;
  void Done();

 private:
  friend class ResourceManager;
  friend class ScopeChain;
  struct State;
  std::shared_ptr<ResourceManager> mgr_;
  std::shared_ptr<State> st_;  // shared only for its erased deleter
};

class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  static std::shared_ptr<ResourceManager> New(ResourceLimits limits);

  Result<ResourceScope> OpenConnection(Direction dir, bool use_fd);
  Result<ResourceScope> OpenStream(const PeerId& peer, Direction dir);

  ResourceUsage System() const;
  ResourceUsage Transient() const;
  ResourceUsage Peer(const PeerId& peer) const;
  ResourceUsage Protocol(const std::string& protocol) const;
  ResourceUsage ProtocolPeer(const std::string& protocol, const PeerId& peer) const;
  ResourceUsage Service(const std::string& service) const;
  ResourceUsage ServicePeer(const std::string& service, const PeerId& peer) const;

 private:
  friend class ResourceScope;
  friend class ScopeChain;
  struct Scope {
    ResourceLimit limit;
    ResourceUsage used;
  };
  explicit ResourceManager(ResourceLimits limits) : limits_(std::move(limits)) {}
  using Key = std::pair<std::string, PeerId>;

  ResourceLimits limits_;
  mutable std::mutex mu_;
  Scope system_, transient_;
  std::map<PeerId, Scope> peer_;
  std::map<std::string, Scope> service_, protocol_;
  std::map<Key, Scope> service_peer_, protocol_peer_;
};

}  // namespace ekv::libp2p
