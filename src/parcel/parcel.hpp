// Sealed parcels: a short text and at most one attachment, encrypted for one
// recipient contact, bound to a header naming sender, recipient, network and
// mailbox hosts, and signed by the sender. The sealed bytes are immutable once
// paid: their SHA-256 is the paying transaction's contract ID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parcel/contact.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace ekv::parcel {

inline const base::Sentinel ErrContentLimits{"parcel content exceeds limits"};
inline const base::Sentinel ErrUnsafeName{"unsafe attachment name"};
inline const base::Sentinel ErrEmptyParcel{"empty parcel or missing attachment name"};
inline const base::Sentinel ErrReservedName{"reserved attachment name"};
inline const base::Sentinel ErrPayloadLength{"invalid payload length"};
inline const base::Sentinel ErrPayloadFields{"invalid payload fields"};
inline const base::Sentinel ErrMissingSender{"missing sender identity"};
inline const base::Sentinel ErrTooManyHosts{"too many mailbox hosts"};
inline const base::Sentinel ErrInvalidHost{"invalid mailbox host"};
inline const base::Sentinel ErrWireLimit{"encoded parcel exceeds wire limit"};
inline const base::Sentinel ErrInvalidHeader{"invalid parcel header or size"};
inline const base::Sentinel ErrSenderSignature{"invalid sender signature"};
inline const base::Sentinel ErrParcelSize{"invalid parcel size"};
inline const base::Sentinel ErrNotForWallet{"parcel is not for this wallet"};
inline const base::Sentinel ErrParcelAuth{"parcel authentication failed"};

inline constexpr size_t kMaxText = 16384;
inline constexpr size_t kMaxName = 255;
inline constexpr size_t kMaxFile = 50'000'000;
inline constexpr size_t kMinPayloadBytes = 8;
inline constexpr size_t kMaxPayloadBytes = 8 + kMaxText + kMaxName + kMaxFile;
inline constexpr size_t kMaxSealed = 67'000'000;
inline constexpr size_t kMaxCustodians = 2;

// The content; it lives only in memory, never as JSON.
struct Payload {
  std::string Text;
  std::string Name;  // empty when there is no attachment
  Bytes File;

  // What the sealed parcel will take on the wire, for asking hosts for room.
  uint64_t EstimatedWireBytes() const;
};

struct Header {
  std::vector<std::string> Custodians;
  int64_t Version = 0;
  std::string Genesis;
  Bytes Sender;
  Bytes Recipient;
  Bytes Ephemeral;
  Bytes Nonce;

  template <class V>
  void Fields(V& v) {
    v("custodians", Custodians, json::kOmitEmpty);
    v("version", Version);
    v("genesis", Genesis);
    v("sender", Sender);
    v("recipient", Recipient);
    v("ephemeral", Ephemeral);
    v("nonce", Nonce);
  }
};

struct Packet {
  parcel::Header Header;
  Bytes Ciphertext;
  Bytes Signature;

  template <class V>
  void Fields(V& v) {
    v("header", Header);
    v("ciphertext", Ciphertext);
    v("signature", Signature);
  }

  Status Validate(std::string_view genesis) const;
};

Result<Bytes> SealForHosts(ByteView sender_public_key, const SignFunc& sign,
                           const std::vector<std::string>& hosts, const Contact& recipient,
                           const Payload& payload);
Result<Packet> Parse(ByteView sealed, std::string_view genesis);
// private_key may be null, which no parcel is for.
Result<Payload> Open(ByteView sealed, std::string_view genesis, ByteView public_key,
                     const crypto::X25519PrivateKey* private_key);
// Lowercase hexadecimal SHA-256 of the exact bytes.
std::string Commitment(ByteView sealed);

}  // namespace ekv::parcel
