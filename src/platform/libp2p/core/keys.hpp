// The host's own Ed25519 identity.
#pragma once

#include <memory>

#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::libp2p {

class KeyPair {
 public:
  static Result<KeyPair> FromSeed(ByteView seed32);
  static Result<KeyPair> Generate();

  const PeerId& Id() const { return id_; }
  const crypto::Ed25519PublicKey& PublicKey() const { return key_->PublicKey(); }
  // The protobuf PublicKey message, as identify and Noise carry it.
  Bytes PublicKeyProto() const { return MarshalEd25519PublicKey(PublicKey()); }
  crypto::Ed25519Signature Sign(ByteView msg) const { return key_->Sign(msg); }

 private:
  explicit KeyPair(crypto::Ed25519PrivateKey key);
  std::shared_ptr<const crypto::Ed25519PrivateKey> key_;
  PeerId id_;
};

}  // namespace ekv::libp2p
