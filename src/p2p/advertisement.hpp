// A node's signed peer advertisement, the rules for the addresses it may
// carry, and the validation that turns one into a peer-table entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::p2p {

using base::Bytes;
using base::Result;
using libp2p::Multiaddr;
using libp2p::PeerId;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kAdvertisementDomain = "EKV/peer-advertisement/v0.2";
inline constexpr uint8_t kAdvertisementVersion = 2;
inline constexpr int64_t kAdvertisementLifetime = 600;  // seconds
inline constexpr int64_t kAdvertisementSkew = 30;       // seconds a signer's clock may lead
inline constexpr size_t kMaxAdvertisedAddresses = 2;
inline constexpr size_t kMaxAdvertisedAddress = 512;

struct advertisement {
  uint8_t Version = 0;
  std::string Network;
  std::string GenesisHash;
  std::string PeerID;
  Bytes PublicKey;
  uint64_t Sequence = 0;  // nanoseconds: beyond what a double holds, so read and written exactly
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  bool Storage = false;
  std::optional<std::vector<std::string>> Addresses;  // absent (null) and [] kept apart
  Bytes Signature;                                    // key left out when empty

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("network", Network);
    v("genesis_hash", GenesisHash);
    v("peer_id", PeerID);
    v("public_key", PublicKey);
    v("sequence", Sequence);
    v("issued_at", IssuedAt);
    v("expires_at", ExpiresAt);
    v("storage", Storage);
    v("addresses", Addresses);
    v("signature", Signature, json::kOmitEmpty);
  }
  friend bool operator==(const advertisement&, const advertisement&) = default;

  // The domain tag, a zero byte and the record's JSON without its signature key.
  Result<Bytes> signingBytes() const;
  size_t addressCount() const { return Addresses ? Addresses->size() : 0; }
};

// A validated advertisement as the peer table holds it.
struct peerRecord {
  advertisement ad;
  PeerId id;
  std::vector<Multiaddr> addrs;     // advertised addresses without their /p2p/<peer>
  std::vector<std::string> groups;  // distinct address groups, first seen first
};

struct advertisedAddress {
  Multiaddr transport;
  std::vector<std::string> groups;
};

// One advertised address of `peer`: direct IP/TCP or a relay circuit, in
// canonical text.
Result<advertisedAddress> advertisementAddress(std::string_view text, const PeerId& peer,
                                               bool allow_private);

// The entry an advertisement makes when judged at `now`; the first failing
// rule decides and nothing is made.
Result<peerRecord> validateAdvertisement(std::string_view network, std::string_view genesis,
                                         bool allow_private, SystemTime now,
                                         const advertisement& ad);

// Whole Unix seconds, rounded down.
int64_t unixSeconds(SystemTime t);

}  // namespace ekv::p2p
