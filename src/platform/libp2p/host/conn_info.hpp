// What gates and managers learn of a connection before it is a Connection.
#pragma once

#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p {

enum class Direction { kInbound, kOutbound };

struct ConnAddrs {
  Multiaddr local, remote;
};

}  // namespace ekv::libp2p
