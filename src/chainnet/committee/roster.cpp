// The window that remembers which connected peers held which seats, and the
// replies of one fan-out.
#include "chainnet/committee/roster.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::chainnet {

using base::Task;

// Races the queue against the context. Both are used by reference across the suspension, so the
// caller must keep them alive until this resumes.
Task<std::optional<memberReply>> nextReply(ReplyQueue& q, const base::Context& ctx) {
  auto ev = co_await base::FirstOf(q.async_receive(base::kAsTuple),
                                   base::AsyncWaitDone(ctx, base::kAsTuple));
  if (ev.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(ev);
  if (std::get<0>(got)) co_return std::nullopt;
  co_return std::move(std::get<1>(got));
}

void peerWindow::remember(uint16_t seat, const std::string& peer) {
  auto id = libp2p::PeerId::Parse(peer);
  if (!id) return;
  std::lock_guard lk(mu_);
  // Stored in re-encoded form, so different spellings of one ID compare equal. The latest peer
  // replaces the seat's earlier one.
  seats_[seat] = id->ToString();
}

// The connected callback runs under mu_, so it must not call back into this window.
std::vector<member> peerWindow::sample(const std::vector<std::string>& peers, int limit, int seats,
                                       const std::function<bool(const std::string&)>& connected) {
  std::vector<member> out;
  if (peers.empty() || limit <= 0) return out;
  std::lock_guard lk(mu_);
  const size_t want = std::min(static_cast<size_t>(limit), peers.size());
  std::set<std::string> chosen;
  // Walks the whole map even when enough peers are chosen, so that all seats beyond the range are
  // dropped.
  for (auto it = seats_.begin(); it != seats_.end();) {
    if (it->first >= seats) {
      it = seats_.erase(it);
      continue;
    }
    if (out.size() < want && !chosen.contains(it->second) && connected(it->second)) {
      chosen.insert(it->second);
      // The remembered seat only gives priority; the member goes out with index 0.
      out.push_back(member{{}, 0, it->second});
    }
    ++it;
  }
  const int64_t count = static_cast<int64_t>(peers.size());
  for (int64_t looked = 0; looked < count && out.size() < want; ++looked) {
    // Reduced again because the list may have shrunk since the last call. With 5 peers, cursor 3
    // and two wanted, peers 3 and 4 are taken and the cursor returns to 0. The loop makes one lap
    // at most.
    const int64_t index = cursor_ % count;
    cursor_ = (index + 1) % count;
    const std::string& p = peers[static_cast<size_t>(index)];
    if (!chosen.contains(p)) {
      chosen.insert(p);
      out.push_back(member{{}, 0, p});
    }
  }
  return out;
}

namespace {

std::string sha256Hex(std::string_view text) {
  const auto h =
      crypto::Sha256(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return encoding::HexEncode(h);
}

}  // namespace

std::vector<spreadCandidate> tallySpreadOffers(const std::vector<memberOffers>& answers, int quorum,
                                               const std::string& cursor) {
  std::map<std::tuple<std::string, std::string, int>, spreadCandidate> tally;
  for (const auto& a : answers) {
    if (a.offers.text.empty()) continue;
    // A malformed or oversized list discards all of that member's offers.
    auto offers = json::Decode<std::vector<rewards::SpreadOffer>>(a.offers.text, json::kStrict);
    if (!offers || offers->size() > kMaxSpreadOffers) continue;
    std::set<std::string> seen;
    for (const auto& o : *offers) {
      // A lease repeated within one answer counts once, so an answer adds at most one vote to a
      // choice.
      if (!canonicalID(o.ID) || !seen.insert(o.ID).second) continue;
      for (int b = 1; b <= kSpreadBuckets; ++b) {
        // Bucket b is bit b-1: an Available of 5 offers buckets 1 and 3.
        const uint16_t bit = static_cast<uint16_t>(1u << (b - 1));
        if ((o.Available & bit) == 0) continue;
        auto [it, fresh] = tally.try_emplace({o.ID, o.Route, b});
        spreadCandidate& c = it->second;
        if (fresh) c.c = choice{o.ID, o.Route, b};
        ++c.votes;
        // The lowest seat offering the choice becomes first, whatever order the answers came in.
        if (fresh || a.from.index < c.firstIndex) {
          c.firstIndex = a.from.index;
          c.first = a.from.id;
        }
        if ((o.Existing & bit) != 0) c.existing = true;
      }
    }
  }
  std::vector<spreadCandidate> out;
  for (auto& [key, c] : tally)
    if (c.votes >= quorum) out.push_back(std::move(c));
  // Leases after the cursor first, so that successive jobs visit them in turn.
  std::sort(out.begin(), out.end(), [&cursor](const spreadCandidate& x, const spreadCandidate& y) {
    // With cursor b, leases a, b and c sort as c, a, b. The later keys end in bucket and route,
    // which makes the order total.
    const bool xa = x.c.id > cursor, ya = y.c.id > cursor;
    if (xa != ya) return xa;
    if (x.c.id != y.c.id) return x.c.id < y.c.id;
    if (x.existing != y.existing) return x.existing;
    if (x.votes != y.votes) return x.votes > y.votes;
    if (x.c.bucket != y.c.bucket) return x.c.bucket < y.c.bucket;
    return x.c.route < y.c.route;
  });
  return out;
}

std::string spreadPlanVote(const response& answer, const std::string& lease_id) {
  if (answer.Accepted != lease_id || answer.RepairLocations.empty() ||
      answer.RepairLocations.size() > kMaxLocations)
    return {};
  auto text = json::Encode(answer.RepairLocations);
  if (!text) return {};
  // Hashes the encoded list, so the order of the locations matters: members that list them
  // differently vote for different digests.
  return sha256Hex(*text);
}

}  // namespace ekv::chainnet
