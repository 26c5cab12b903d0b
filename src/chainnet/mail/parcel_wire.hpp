// The byte forms that parcels travel in between nodes: the signed parcel
// statements and the stream envelope of the parcel and mailbox protocols.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"

namespace ekv::chainnet {

inline constexpr std::string_view kStatementRecall = "recall";
inline constexpr std::string_view kStatementRecallAck = "recall-ack";
inline constexpr std::string_view kStatementDelivered = "delivered";

// What a wallet signs about one parcel; only the signature travels, the
// verifier rebuilds these bytes from what it already knows.
std::string parcelStatement(std::string_view kind, std::string_view genesis,
                            std::string_view parcel_id);

inline constexpr size_t kEnvelopeHead = 68;
inline constexpr size_t kShortParcel = 65536;
inline constexpr size_t kMaxContactBlock = 8192;

struct EnvelopeHead {
  std::string ID;  // the 64 bytes as sent; callers check them
  uint32_t Length = 0;
};

std::array<uint8_t, kEnvelopeHead> encodeEnvelopeHead(std::string_view id, uint32_t length);
EnvelopeHead decodeEnvelopeHead(const std::array<uint8_t, kEnvelopeHead>& head);
// The mailbox protocol's contact-code block; empty for a code of no or too
// many bytes.
base::Bytes mailboxPrefix(std::string_view code);
// The announced code length, when it is one a receiver takes.
std::optional<uint16_t> contactLength(const std::array<uint8_t, 2>& raw);

}  // namespace ekv::chainnet
