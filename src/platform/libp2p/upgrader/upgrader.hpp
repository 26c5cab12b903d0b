// Turns a raw connection into a secured, multiplexed one. Security and
// muxer are each agreed with the same negotiate step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/muxer/yamux.hpp"
#include "platform/libp2p/security/noise.hpp"
#include "platform/libp2p/security/tls.hpp"

namespace ekv::libp2p {

// The initiator proposes `protocol`; the responder accepts it and nothing else.
Task<Status> NegotiateOne(ByteStream& s, bool initiator, std::string_view protocol);

// Secure channels in order of preference: Noise first, TLS after it.
inline std::vector<std::string> DefaultSecurity() {
  return {std::string(kNoiseProtocolId), std::string(kTlsProtocolId)};
}

struct UpgradeOptions {
  bool initiator = false;
  // Offered by the initiator in this order, accepted by the responder.
  std::vector<std::string> security = DefaultSecurity();
  std::optional<PeerId> expected_remote;
  Context ctx;  // the handshake ends with it
  YamuxConfig yamux;
  // Asked once the remote peer is proven; a failure ends the upgrade there.
  std::function<Status(const PeerId&)> secured;
};

struct Upgraded {
  std::shared_ptr<SecureStream> secure;
  std::string security;                   // the protocol agreed
  std::shared_ptr<YamuxSession> session;  // not started yet
};

// Aborts `raw` on failure; once ctx has ended, fails with ctx's reason.
Task<Result<Upgraded>> Upgrade(asio::strand<asio::any_io_executor> strand,
                               std::shared_ptr<ByteStream> raw, const KeyPair& identity,
                               UpgradeOptions opts);

}  // namespace ekv::libp2p
