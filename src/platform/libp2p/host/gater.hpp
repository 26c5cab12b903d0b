// Decides, at five points of a connection's life, whether it may go on. A
// gate never fails; it admits or refuses.
#pragma once

#include "platform/libp2p/core/multiaddr.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "platform/libp2p/host/conn_info.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrGaterDisallowed{"connection refused by the gate"};

class Connection;

class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  // Before any dial to the peer.
  virtual bool InterceptPeerDial(const PeerId&) { return true; }
  // Before each address is dialled.
  virtual bool InterceptAddrDial(const PeerId&, const Multiaddr&) { return true; }
  // An inbound connection, before its handshake.
  virtual bool InterceptAccept(const ConnAddrs&) { return true; }
  // Once the remote peer is proven, before the muxer; both directions.
  virtual bool InterceptSecured(Direction, const PeerId&, const ConnAddrs&) { return true; }
  // The finished connection, before any stream runs on it.
  virtual bool InterceptUpgraded(const Connection&) { return true; }
};

}  // namespace ekv::libp2p
