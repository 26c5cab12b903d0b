// What gates and managers learn of a connection before it is a Connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p {

enum class Direction { kInbound, kOutbound };

struct ConnAddrs {
  Multiaddr local, remote;
};

// What a relay lets a limited connection carry; empty fields are no limit.
struct ConnLimit {
  std::optional<std::chrono::seconds> duration;
  std::optional<uint64_t> data;  // bytes in each direction
};

}  // namespace ekv::libp2p
