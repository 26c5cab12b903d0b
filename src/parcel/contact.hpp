// The signed card through which a wallet receives sealed parcels, and its
// text form "ekvcontact1:<unpadded base64url JSON>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace ekv::parcel {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrInvalidContact{"invalid contact or wrong network"};
inline const base::Sentinel ErrInvalidContactRoute{"invalid contact route"};
inline const base::Sentinel ErrInvalidContactSignature{"invalid contact signature"};
inline const base::Sentinel ErrMissingContactKeys{"missing contact keys"};
inline const base::Sentinel ErrContactTooLarge{"contact too large"};
inline const base::Sentinel ErrInvalidContactCode{"invalid contact code"};
// Shared by contacts and sealed parcels.
inline const base::Sentinel ErrTrailingData{"trailing data"};
inline const base::Sentinel ErrNoncanonical{"noncanonical parcel encoding"};

inline constexpr std::string_view kContactPrefix = "ekvcontact1:";
inline constexpr size_t kMaxContactCode = 8192;
inline constexpr size_t kMaxPeerID = 128;
inline constexpr size_t kMaxRoutes = 8;
inline constexpr size_t kMaxRoute = 512;

// The wallet's Ed25519 signer; passed in so that this package never holds the
// wallet's private key.
using SignFunc = std::function<crypto::Ed25519Signature(ByteView message)>;

struct Contact {
  int64_t Version = 0;
  std::string Genesis;
  std::string PeerID;
  std::vector<std::string> Addresses;
  Bytes PublicKey;
  Bytes EncryptionKey;
  Bytes Signature;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("genesis", Genesis);
    v("peer_id", PeerID);
    v("addresses", Addresses, json::kOmitEmpty);
    v("public_key", PublicKey);
    v("encryption_key", EncryptionKey);
    v("signature", Signature);
  }

  // The whole validity test for one network; the first failing test only.
  Status Verify(std::string_view genesis) const;
  Result<std::string> Encode() const;

  friend bool operator==(const Contact&, const Contact&) = default;
};

// Builds and signs a contact. A record that comes back with an error is not to be used.
Result<Contact> NewContact(std::string_view genesis, std::string_view peer_id,
                           const std::vector<std::string>& routes,
                           const crypto::X25519PrivateKey* encryption_key, const SignFunc& sign,
                           ByteView public_key);

// Parses and verifies a contact code for one network.
Result<Contact> DecodeContact(std::string_view code, std::string_view genesis);

}  // namespace ekv::parcel
