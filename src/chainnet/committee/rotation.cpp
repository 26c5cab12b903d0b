// The standby list and the tip-derived choices every member can recompute,
// and the checks of a member's lease-heads page.
#include "chainnet/committee/rotation.hpp"

#include <algorithm>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::chainnet {

void standbyList::remember(const std::string& peer, time_point now) {
  std::lock_guard lk(mu_);
  // Refreshing a known peer evicts nobody. With 24 entries stored, a new peer pushes out the one
  // with the earliest time.
  if (!seen_.contains(peer) && seen_.size() >= kStandbyLimit) {
    auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const auto& x, const auto& y) {
      return x.second < y.second;
    });
    seen_.erase(oldest);
  }
  seen_[peer] = now;
}

// The reachable callback runs under mu_ and must not call back into this list. Undecodable IDs are
// dropped here, since remember stores them unchecked; an entry exactly 180 s old is kept.
std::vector<std::string> standbyList::fresh(
    time_point now, const std::function<bool(const std::string&)>& reachable) {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second > kStandbyLifetime || !libp2p::PeerId::Parse(it->first) ||
        !reachable(it->first)) {
      it = seen_.erase(it);
      continue;
    }
    out.push_back(it->first);
    ++it;
  }
  return out;
}

uint8_t tipIndex(std::string_view tip) { return crypto::Sha256(base::AsBytes(tip))[0]; }

std::string outgoingSeat(const std::vector<std::string>& active, const std::vector<member>& roster,
                         std::string_view tip) {
  // Also keeps the modulo below from dividing by zero.
  if (active.empty()) return {};
  std::set<uint16_t> answered;
  for (const auto& m : roster) answered.insert(m.index);
  for (size_t i = 0; i < active.size(); ++i)
    if (!answered.contains(static_cast<uint16_t>(i))) return active[i];
  // Everyone answered, so the tip decides: a first byte of 200 with 7 seats picks index 4.
  return active[tipIndex(tip) % active.size()];
}

bool decodeHeadPage(const json::Raw& raw, std::vector<rewards::LeaseHead>& out) {
  out.clear();
  // An absent page counts as a valid empty one, not as unusable.
  if (raw.text.empty()) return true;
  // Strict at every level, as the frame around it.
  auto heads = json::Decode<std::vector<rewards::LeaseHead>>(raw.text, json::kStrict);
  if (!heads || heads->size() > rewards::kMaxLeaseHeads) return false;
  out = std::move(*heads);
  return true;
}

bool validHead(const rewards::LeaseHead& h, std::string_view previous, bool strict) {
  // The comparison refuses equal IDs too, so neither a duplicate nor the cursor's own lease gets
  // through.
  if (!canonicalID(h.ID) || h.ID <= previous) return false;
  return !strict || (canonicalID(h.Digest) && (!h.Revoked || h.Retired));
}

// Heads are checked in a local list and moved to out only when all pass, so a bad head leaves out
// empty and not partly filled.
headPage checkHeadPage(const json::Raw& raw, std::string_view cursor, bool strict,
                       std::vector<rewards::LeaseHead>& out) {
  std::vector<rewards::LeaseHead> heads;
  out.clear();
  if (!decodeHeadPage(raw, heads)) return headPage::unusable;
  std::string_view previous = cursor;
  for (const auto& h : heads) {
    if (!validHead(h, previous, strict)) return headPage::invalid;
    // A view into the local list, valid because the list isn't changed until the loop has ended.
    previous = h.ID;
  }
  out = std::move(heads);
  return headPage::usable;
}

std::optional<rewards::LeaseEvidence> leaseEvidenceOf(const json::Raw& raw) {
  if (raw.text.empty()) return std::nullopt;
  auto ev = json::Decode<rewards::LeaseEvidence>(raw.text, json::kStrict);
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

}  // namespace ekv::chainnet
