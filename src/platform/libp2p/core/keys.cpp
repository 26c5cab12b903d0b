/*
 * Builds key pairs from a seed or fresh randomness, deriving the peer ID once from the public key.
 */
#include "platform/libp2p/core/keys.hpp"

namespace ekv::libp2p {

KeyPair::KeyPair(crypto::Ed25519PrivateKey key)
    : key_(std::make_shared<const crypto::Ed25519PrivateKey>(std::move(key))),
      id_(PeerId::FromEd25519(key_->PublicKey())) {}

Result<KeyPair> KeyPair::FromSeed(ByteView seed32) {
  if (seed32.size() != 32) return base::Fail("Ed25519 seed must be 32 bytes");
  auto k = EKV_TRY(crypto::Ed25519PrivateKey::FromSeed(seed32));
  return KeyPair(std::move(k));
}

Result<KeyPair> KeyPair::Generate() {
  auto k = EKV_TRY(crypto::Ed25519PrivateKey::Generate());
  return KeyPair(std::move(k));
}

}  // namespace ekv::libp2p
