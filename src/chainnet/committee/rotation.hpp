// Handing committee seats to standby nodes: the standby list, the tip-derived
// choices every member can recompute, and the check of a lease-heads page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/committee/roster.hpp"
#include "platform/json/json.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

inline constexpr size_t kStandbyLimit = 24;
inline constexpr std::chrono::seconds kStandbyLifetime{180};
inline constexpr std::chrono::seconds kCandidacyPoll{5};
inline constexpr size_t kFreeSeats = 1'024;
inline constexpr size_t kLeasesPerPass = 8;
inline constexpr std::string_view kRotatingCursor = "rotating-custody";

// Standby nodes that lately asked the committee for storage custody.
class standbyList {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // A new peer beyond the limit evicts the one seen longest ago.
  void remember(const std::string& peer, time_point now);
  // The entries still fresh and reachable; drops the others.
  std::vector<std::string> fresh(time_point now,
                                 const std::function<bool(const std::string&)>& reachable);

 private:
  std::mutex mu_;
  std::map<std::string, time_point> seen_;
};

// The first byte of SHA-256 over the tip's text.
uint8_t tipIndex(std::string_view tip);

// The first active seat missing from the roster, else the seat the tip
// picks among all of them.
std::string outgoingSeat(const std::vector<std::string>& active, const std::vector<member>& roster,
                         std::string_view tip);

// What a member's "lease_heads" page is worth after `cursor`.
enum class headPage {
  usable,    // heads canonical and strictly ascending after the cursor
  unusable,  // more than a page, or not a list of heads
  invalid,   // a head out of order, a non-canonical ID, or (strict) a bad digest
};
// strict adds what rotating custody needs: canonical digests and no
// revocation outside retirement.
headPage checkHeadPage(const json::Raw& raw, std::string_view cursor, bool strict,
                       std::vector<rewards::LeaseHead>& out);
// The two halves of checkHeadPage, for a caller that handles the heads before
// a bad one: false when the page is unusable.
bool decodeHeadPage(const json::Raw& raw, std::vector<rewards::LeaseHead>& out);
// Whether h may follow previous (the cursor, for the first head).
bool validHead(const rewards::LeaseHead& h, std::string_view previous, bool strict);

// A member's "lease_evidence", decoded strictly; none when absent or refused.
std::optional<rewards::LeaseEvidence> leaseEvidenceOf(const json::Raw& raw);

}  // namespace ekv::chainnet
