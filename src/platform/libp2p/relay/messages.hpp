// Circuit relay (version 2) wire messages: the hop and stop exchanges and the
// reservation voucher, a signed envelope from the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// Every message is small; anything longer is a peer misbehaving.
inline constexpr size_t kMaxMessage = 4096;

inline const base::Sentinel ErrMalformed{"malformed relay message"};

enum class HopType : uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
enum class StopType : uint32_t { kConnect = 0, kStatus = 1 };

// Kept as the number received: a peer may send codes this build does not know.
enum StatusCode : uint32_t {
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
std::string_view StatusName(uint32_t code);

// What a relayed connection may carry; an absent or zero field is no limit.
struct Limit {
  std::optional<uint32_t> duration;  // seconds
  std::optional<uint64_t> data;      // bytes in each direction
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  std::optional<uint64_t> expire;  // Unix seconds
  std::vector<Multiaddr> addrs;    // the relay's own, each ending in its /p2p
  std::optional<Bytes> voucher;
};

struct HopMessage {
  HopType type = HopType::kStatus;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<uint32_t> status;
};

struct StopMessage {
  StopType type = StopType::kStatus;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<uint32_t> status;
};

Bytes EncodeHop(const HopMessage& m);
Bytes EncodeStop(const StopMessage& m);
// Unknown fields are skipped; a missing or unknown type, a peer without a
// valid ID and truncated fields fail. Addresses that do not parse are dropped,
// so that one odd address from a newer peer does not lose the message.
Result<HopMessage> DecodeHop(ByteView msg);
Result<StopMessage> DecodeStop(ByteView msg);

// The relay's signed promise to the reserving peer.
struct Voucher {
  PeerId relay, peer;
  uint64_t expiration = 0;
};
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
Bytes SealVoucher(const KeyPair& relay, const PeerId& peer, uint64_t expiration);
// Checks the envelope's signature and that its key is the relay's.
Result<Voucher> OpenVoucher(ByteView envelope);

// One length-prefixed message on a stream, bounded by kMaxMessage.
Task<Result<HopMessage>> ReadHop(ByteStream& s);
Task<Result<StopMessage>> ReadStop(ByteStream& s);
Task<Status> WriteHop(ByteStream& s, const HopMessage& m);
Task<Status> WriteStop(ByteStream& s, const StopMessage& m);

}  // namespace ekv::libp2p::relay
