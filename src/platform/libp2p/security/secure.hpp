// What every secure channel gives the layers above it: an ordered byte
// stream whose remote peer has proven its identity.
#pragma once

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrPeerIdMismatch{"remote peer ID mismatch"};

class SecureStream : public ByteStream {
 public:
  virtual const PeerId& RemotePeer() const = 0;
};

}  // namespace ekv::libp2p
