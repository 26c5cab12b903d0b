// Shared by the host's sources and tests only.
#pragma once

#include "platform/libp2p/host/host.hpp"

namespace ekv::libp2p {

// Relayed connections do not exist here yet; tests mark one to stand in.
struct ConnectionTestAccess {
  static void SetLimited(Connection& c, bool limited) { c.limited_ = limited; }
};

}  // namespace ekv::libp2p
