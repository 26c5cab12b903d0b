// The ping protocol: the responder echoes 32-byte payloads.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/muxer/yamux.hpp"

namespace ekv::libp2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;

// Echoes until the stream ends or stays idle for `idle`; then resets it.
Task<void> ServePing(YamuxStream& s, std::chrono::milliseconds idle);
// One round trip; the caller's deadlines on `s` bound it.
Task<Result<std::chrono::nanoseconds>> PingOnce(ByteStream& s);

}  // namespace ekv::libp2p
