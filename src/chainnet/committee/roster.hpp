// Committee members as the storage coordination sees them, and the records
// of the spread of automatic copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "chainnet/wire/messages.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cancel_on_exit.hpp"
#include "platform/base/context.hpp"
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

// Which connected peers held which seats when last asked, and a cursor that
// spreads successive samples over every connected peer.
class peerWindow {
 public:
  // An undecodable peer ID is ignored.
  void remember(uint16_t seat, const std::string& peer);
  // Up to limit peers: remembered seat holders that are still connected,
  // then the ring of peers from where the last call stopped. Seats at or
  // above `seats` are forgotten.
  std::vector<member> sample(const std::vector<std::string>& peers, int limit, int seats,
                             const std::function<bool(const std::string&)>& connected);
  std::map<uint16_t, std::string> known() const {
    std::lock_guard lk(mu_);
    return seats_;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint16_t, std::string> seats_;  // canonical peer ID text
  int64_t cursor_ = 0;
};

// Room for one reply per member, so that a reader may stop at any time and no
// caller is left blocked.
using ReplyQueue = asio::experimental::concurrent_channel<void(std::error_code, memberReply)>;

// The next reply, or none once ctx has ended or the queue closed.
base::Task<std::optional<memberReply>> nextReply(ReplyQueue& q, const base::Context& ctx);

struct outcome {
  bool accepted = false;
  base::Status err;
};

inline constexpr std::string_view kPriceChanged = "storage price changed; request a new quote";
inline constexpr std::string_view kNoQuorum = "storage requires a connected validator quorum";
inline constexpr std::string_view kNoAcknowledgement =
    "storage request lacks matching validator acknowledgements";
inline constexpr std::chrono::milliseconds kQuorumGrace{350};
// Peers sampled for committee traffic (seats more on a pair network), how
// long a roster probe asks, and the solo reports a member may hand over.
inline constexpr int kCandidates = 12;
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr size_t kSoloPage = 8;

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
