// multistream-select 1.0: agreeing on one protocol ID for a byte stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/libp2p/core/io.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrProtocolNotSupported{"protocols not supported"};
inline const base::Sentinel ErrMultistream{"multistream negotiation failed"};

inline constexpr std::string_view kMultistreamId = "/multistream/1.0.0";
inline constexpr size_t kMaxMultistreamMessage = 1024;

// Encodes one message: uvarint length, the text, a newline.
Bytes EncodeMultistreamMessage(std::string_view text);
// Decodes one complete message (as read from the wire) to its text.
Result<std::string> DecodeMultistreamMessage(ByteView frame);
Task<Result<std::string>> ReadMultistreamMessage(ByteStream& s);

// Proposes the protocols in order of preference; returns the first one the
// other side accepts. The header and the first proposal go in one write.
Task<Result<std::string>> SelectProtocol(ByteStream& s, const std::vector<std::string>& prefs);
// The same first write for one protocol, for an opener that does not wait
// for the answer; ConfirmProtocol reads that answer later.
Bytes MultistreamProposal(std::string_view protocol);
Task<Status> ConfirmProtocol(ByteStream& s, std::string_view protocol);
// Answers proposals until one is in `supported` (or matched by `match`).
Task<Result<std::string>> NegotiateProtocol(ByteStream& s,
                                            const std::function<bool(std::string_view)>& match);

}  // namespace ekv::libp2p
