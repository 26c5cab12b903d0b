// Peer identities: Ed25519 public keys in the libp2p protobuf encoding and
// the multihash peer IDs derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::libp2p {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrInvalidPeerId{"invalid peer ID"};
inline const base::Sentinel ErrInvalidPublicKey{"invalid public key"};

inline constexpr uint64_t kKeyTypeEd25519 = 1;
inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha256 = 0x12;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

// Base58 with the Bitcoin alphabet; decoding refuses anything that does not
// re-encode to the same text.
std::string Base58Encode(ByteView data);
Result<Bytes> Base58Decode(std::string_view text);

// The protobuf PublicKey message for an Ed25519 key.
Bytes MarshalEd25519PublicKey(ByteView key32);
// Decodes a PublicKey message; only Ed25519 keys are accepted.
Result<std::array<uint8_t, 32>> UnmarshalEd25519PublicKey(ByteView msg);

class PeerId {
 public:
  PeerId() = default;
  // Keys of at most 42 encoded bytes are inlined (identity multihash), as
  // every Ed25519 key is.
  static PeerId FromEd25519(ByteView public_key32);
  static Result<PeerId> FromPublicKeyProto(ByteView msg);
  // The binary multihash form (as carried in a /p2p multiaddress component).
  static Result<PeerId> FromBytes(ByteView multihash);
  // Base58btc multihash text, or a CIDv1 with the libp2p-key codec in
  // multibase base32 ("b..."), as the standard text forms allow.
  static Result<PeerId> Parse(std::string_view text);

  bool Empty() const { return mh_.empty(); }
  const base::Bytes& Multihash() const { return mh_; }
  std::string ToString() const;
  // The Ed25519 key inlined in the ID, if it is one.
  Result<std::array<uint8_t, 32>> Ed25519Key() const;

  friend bool operator==(const PeerId& a, const PeerId& b) {
    return base::AsText(a.mh_) == base::AsText(b.mh_);
  }
  // Through string_view: g++ 12 at -O3 misreports the vector comparison.
  friend bool operator<(const PeerId& a, const PeerId& b) {
    return base::AsText(a.mh_) < base::AsText(b.mh_);
  }

 private:
  base::Bytes mh_;
};

}  // namespace ekv::libp2p

template <>
struct std::hash<ekv::libp2p::PeerId> {
  size_t operator()(const ekv::libp2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>()(ekv::base::AsText(p.Multihash()));
  }
};
