// Committee members as the storage coordination sees them, and the records
// of the spread of automatic copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "chainnet/messages.hpp"
#include "platform/base/error.hpp"
#include "rewards/custody.hpp"
#include "rewards/lease.hpp"

namespace ekv::chainnet {

struct member {
  std::vector<capacityReport> solo;
  uint16_t index = 0;
  std::string id;
};

struct memberReply {
  member target;
  response answer;
  base::Status err;
};

// Room for one reply per member, so that a reader may stop at any time and no
// caller is left blocked.
using ReplyQueue = asio::experimental::concurrent_channel<void(std::error_code, memberReply)>;

struct outcome {
  bool accepted = false;
  base::Status err;
};

inline constexpr std::string_view kPriceChanged = "storage price changed; request a new quote";
inline constexpr std::string_view kNoQuorum = "storage requires a connected validator quorum";
inline constexpr std::string_view kNoAcknowledgement =
    "storage request lacks matching validator acknowledgements";
inline constexpr std::chrono::milliseconds kQuorumGrace{350};

inline constexpr size_t kMaxLocations = 16384;
inline constexpr size_t kMaxSpreadOffers = 256;
inline constexpr int kSpreadBuckets = 9;
inline constexpr int64_t kReservationLifetime = 1800;

// One lease and bucket that members offer to this host.
struct choice {
  std::string id;
  std::string route;
  int bucket = 0;
};

struct SpreadJob {
  std::string ID;
  int Bucket = 0;
  std::string Route;
  std::vector<rewards::Assignment> Parts;
  std::string first;  // member to ask first on admission; empty for a seat already held
};

// A choice with its tally, as the next spread job is picked.
struct spreadCandidate {
  choice c;
  int votes = 0;
  bool existing = false;
  uint16_t firstIndex = 0;
  std::string first;
};

// Offers of one member: (member, "spread_offers" as received).
struct memberOffers {
  member from;
  json::Raw offers;
};

// The choices at least `quorum` members offer, best first for `cursor`.
std::vector<spreadCandidate> tallySpreadOffers(const std::vector<memberOffers>& answers, int quorum,
                                               const std::string& cursor);

// The digest a plan answer votes for; empty when the answer casts no vote.
std::string spreadPlanVote(const response& answer, const std::string& lease_id);

}  // namespace ekv::chainnet
