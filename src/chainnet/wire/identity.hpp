// A wallet's signed statement that one peer ID speaks for it on one network.
// It is accepted only from the peer it names and only for the local genesis,
// so it cannot be replayed by another peer or on another network.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/ed25519_verified.hpp"
#include "platform/json/json.hpp"

namespace ekv::chainnet {

inline constexpr std::string_view kIdentityTag = "WHR/t9/wvxg-ddrxqi-dsrscxv";

inline const base::Sentinel ErrNoSigningIdentity{"validator signing identity unavailable"};

struct Identity {
  std::string PeerID;
  base::Bytes PublicKey;
  std::string Genesis;
  base::Bytes Signature;
  template <class V>
  void Fields(V& v) {
    v("peer_id", PeerID);
    v("public_key", PublicKey);
    v("genesis", Genesis);
    v("signature", Signature);
  }
  friend bool operator==(const Identity&, const Identity&) = default;

  // The tag, one zero byte and the record encoded again with no signature.
  base::Bytes signingBytes() const;
  // peer is the peer that delivered the record (or was asked), never a value
  // from the same message; genesis is the verifier's own. verified, when
  // given, spares a signature it has already verified.
  bool Verify(std::string_view peer, std::string_view genesis,
              crypto::Ed25519Verified* verified = nullptr) const;
  // Empty when the key is not 32 bytes.
  std::string Address() const;
};

using IdentitySigner = std::function<crypto::Ed25519Signature(base::ByteView)>;

Identity signIdentity(std::string peer, base::ByteView public_key, std::string genesis,
                      const IdentitySigner& sign);

}  // namespace ekv::chainnet
