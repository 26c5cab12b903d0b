// The AutoNAT v1 wire messages: a dial request carrying the asker's peer ID
// and addresses, and the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libp2p/core/io.hpp"

namespace ekv::libp2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
// Both directions send one message; nothing legitimate comes near this.
inline constexpr size_t kMaxMessage = 4096;

enum class MessageType : uint32_t { kDial = 0, kDialResponse = 1 };

enum class ResponseStatus : uint32_t {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

struct PeerInfo {
  std::optional<Bytes> id;
  std::vector<Bytes> addrs;  // kept raw: the service decides which it can use
};

struct DialResponse {
  // Raw, so that a status this build does not know is seen as such.
  std::optional<uint32_t> status;
  std::optional<std::string> status_text;
  std::optional<Bytes> addr;
};

struct Message {
  std::optional<uint32_t> type;
  std::optional<PeerInfo> dial;  // Dial.peer; an empty Dial decodes as a PeerInfo-less dial
  bool has_dial = false;
  std::optional<DialResponse> response;
};

Bytes Encode(const Message& m);
// Unknown fields are skipped; a malformed field or one of the wrong wire
// type fails. Every field is optional, so what is missing is the caller's
// to judge.
Result<Message> Decode(ByteView in);

Message DialRequest(ByteView peer_id, const std::vector<Bytes>& addrs);
Message Answer(ResponseStatus status, std::string_view text = {},
               std::optional<Bytes> addr = std::nullopt);

}  // namespace ekv::libp2p::autonat
