// identify and identify push: what a peer says about itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kDefaultUserAgent = "EKV/v0.6.5-testnet";
inline constexpr size_t kMaxIdentifyMessage = 8192;

struct IdentifyInfo {
  std::string protocol_version;
  std::string agent_version;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
};
Bytes EncodeIdentify(const KeyPair& self, const IdentifyInfo& info);
// Checks that the carried key, if any, belongs to `expected`.
Result<IdentifyInfo> DecodeIdentify(ByteView msg, const PeerId& expected);
// A push carries only what changed; what it leaves out is kept.
void MergeIdentifyPush(IdentifyInfo& cur, const IdentifyInfo& push);

// One length-prefixed message, as both directions of identify frame it.
Task<Result<Bytes>> ReadDelimited(ByteStream& s, size_t limit);
Task<Status> WriteDelimited(ByteStream& s, ByteView msg);

}  // namespace ekv::libp2p
