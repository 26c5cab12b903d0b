// Spread seats: hosts with free space take one distribution bucket of a
// lease and keep extra copies of its pieces, unpaid; the engine records who
// holds what so downloads can use them and purges cover them.
#include <algorithm>
#include <set>
#include <utility>

#include "rewards/engine.hpp"
#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards {

// Three buckets per piece, limited by the peer places left after the distinct primary holders. Two
// pieces on two hosts give the smaller of 6 and kMaxLeasePeers - 2; on a single host the limit is
// kMaxLeasePeers - 1. Without a route, or with no places left, the result is 0.
int Lease::SpreadBuckets() const {
  if (SpreadRoute.empty()) return 0;
  std::set<std::string> peers;
  for (const Assignment& a : Assignments) peers.insert(a.PeerID);
  const int64_t by_pieces = 3 * int64_t(Assignments.size());
  const int64_t by_peers = int64_t(kMaxLeasePeers) - int64_t(peers.size());
  return int(std::max<int64_t>(0, std::min(by_pieces, by_peers)));
}

// Deals the pieces out in turn; buckets count from 1 and a number out of range gets nothing. Ten
// pieces over four buckets put indexes 0, 4 and 8 in bucket 1 and 3 and 7 in bucket 4. With more
// buckets than pieces the start wraps: two pieces over six buckets put index 0 in buckets 1, 3 and
// 5.
std::vector<Assignment> spreadParts(const Lease& l, int64_t bucket) {
  const int64_t buckets = l.SpreadBuckets();
  const size_t n = l.Assignments.size();
  std::vector<Assignment> out;
  if (bucket < 1 || bucket > buckets || n == 0) return out;
  // A step of at least 2 keeps any one bucket from holding a whole lease.
  const size_t step = size_t(std::max<int64_t>(buckets, 2));
  for (size_t i = size_t(bucket - 1) % n; i < n; i += step) {
    const Assignment& a = l.Assignments[i];
    Assignment part;
    part.Hash = a.Hash;
    part.Root = a.Root;
    part.Size = a.Size;
    part.PeerID = a.PeerID;
    out.push_back(std::move(part));
  }
  return out;
}

// In both masks bit b - 1 stands for bucket b. Only the first seats entries are counted, which
// lets validSpreadSeats ask what was free before a given seat was taken.
SpreadOffer spreadOffer(const LeaseEntry& e, const std::string& host, const std::string& address,
                        size_t seats) {
  const Lease& l = e.Current;
  SpreadOffer offer{l.ID, l.SpreadRoute, 0, 0};
  if (host.empty()) return offer;
  // Owners and primary holders get no seat.
  if (address == l.Owner()) return offer;
  for (const Assignment& a : l.Assignments) {
    if (a.PeerID == host || a.Address == address) return offer;
  }
  const int buckets = std::min(l.SpreadBuckets(), kMaxSpreadBucket);
  // Three buckets give (1 << 3) - 1 = 7, all free until the loop clears the bits of taken ones.
  offer.Available = uint16_t((1u << buckets) - 1);
  seats = std::min(seats, e.SpreadSeats.size());
  for (size_t i = 0; i < seats; ++i) {
    const SpreadSeat& seat = e.SpreadSeats[i];
    // Checked before the shift, which needs a bucket in range; a bad seat blanks the whole offer.
    if (seat.Bucket < 1 || seat.Bucket > kMaxSpreadBucket) return SpreadOffer{};
    const auto bit = uint16_t(1u << (seat.Bucket - 1));
    if (seat.Host == host || seat.Address == address) {
      // One seat per host and per wallet; a half match blocks every bucket.
      offer.Available = 0;
      // A returning holder still sees its own bucket as available, so it can fetch the remaining
      // pieces, and Existing tells callers that no new seat is needed.
      if (seat.Host == host && seat.Address == address) offer.Available = offer.Existing = bit;
      break;
    }
    offer.Available &= uint16_t(~bit);
  }
  return offer;
}

// Replays the seats in order, testing each against those before it, so the list must be one that
// could have been filled seat by seat.
bool validSpreadSeats(const LeaseEntry& e) {
  if (e.SpreadSeats.empty()) return true;
  const Lease& l = e.Current;
  const int64_t buckets = l.SpreadBuckets();
  if (int64_t(e.SpreadSeats.size()) > buckets || e.TrustedBootstrap || e.CommitteeInitialLease) {
    return false;
  }
  for (size_t i = 0; i < e.SpreadSeats.size(); ++i) {
    const SpreadSeat& seat = e.SpreadSeats[i];
    if (seat.Bucket < 1 || seat.Bucket > buckets || !wallet::ValidateAddress(seat.Address) ||
        !validPeerID(seat.Host)) {
      return false;
    }
    const SpreadOffer before = spreadOffer(e, seat.Host, seat.Address, i);
    // An exact repeat of an earlier seat finds its own bucket available again; only Existing gives
    // it away.
    if ((before.Available & (1u << (seat.Bucket - 1))) == 0 || before.Existing != 0) return false;
    // A seat without its pieces in the history would leave a holder unrecorded, so the two must
    // agree.
    for (const Assignment& part : spreadParts(l, seat.Bucket)) {
      if (!holdsCustody(e.RepairHistory, seat.Host, part.Hash)) return false;
    }
  }
  return true;
}

// Reads fatal_, so callers hold mu_. The end slot is excluded: a lease from 5 to 8 is live in
// slots 5, 6 and 7.
bool Engine::spreadLive(const LeaseEntry& e, const ledger::Config& profile) const {
  const Lease& l = e.Current;
  const std::string owner = l.Owner();
  const uint64_t s = currentSlot();
  return activeSigner(profile) && !cfg_.ledger->Banned(owner) && !fatal_ &&
         !l.SpreadRoute.empty() && !e.TrustedBootstrap && !e.CommitteeInitialLease &&
         l.Revision == 0 && profile.IsCommittee() && s >= l.StartSlot && s < l.EndSlot &&
         cfg_.ledger->StoragePaidBy(l.ID, owner);
}

// The pointer leads into state_.Leases and is good only under mu_ and until that vector changes. A
// host that already has a seat gets the entry for its own bucket and null for any other.
LeaseEntry* Engine::spreadEntry(const std::string& host, const std::string& address,
                                const std::string& lease_id, int64_t bucket,
                                const ledger::Config& profile) {
  if (bucket < 1 || bucket > kMaxSpreadBucket || cfg_.ledger->Banned(address) ||
      !wallet::ValidateAddress(address) || !validPeerID(host)) {
    return nullptr;
  }
  for (LeaseEntry& e : state_.Leases) {
    if (e.Current.ID != lease_id || !spreadLive(e, profile)) continue;
    if (spreadOffer(e, host, address).Available & (1u << (bucket - 1))) return &e;
  }
  return nullptr;
}

std::vector<SpreadOffer> Engine::SpreadOffers(const std::string& host, const std::string& address) {
  std::lock_guard lock(mu_);
  std::vector<SpreadOffer> out;
  if (cfg_.ledger->Banned(address)) return out;
  const ledger::Config profile = cfg_.ledger->Config();
  for (const LeaseEntry& e : state_.Leases) {
    if (!spreadLive(e, profile)) continue;
    SpreadOffer offer = spreadOffer(e, host, address);
    if (offer.Available != 0) out.push_back(std::move(offer));
  }
  std::sort(out.begin(), out.end(),
            [](const SpreadOffer& a, const SpreadOffer& b) { return a.ID < b.ID; });
  return out;
}

// Tells what a bucket would hold without taking the seat; AuthorizeSpread does that. An empty list
// stands for every refusal.
std::vector<Assignment> Engine::SpreadPlan(const std::string& host, const std::string& address,
                                           const std::string& lease_id, int64_t bucket) {
  std::lock_guard lock(mu_);
  const LeaseEntry* e = spreadEntry(host, address, lease_id, bucket, cfg_.ledger->Config());
  if (e == nullptr) return {};
  return spreadParts(e->Current, bucket);
}

// The first approved piece takes the seat and records every piece of the bucket under the host at
// once. Later pieces of that bucket return Ok without another save.
base::Status Engine::AuthorizeSpread(const std::string& host, const std::string& address,
                                     const std::string& lease_id, int64_t bucket,
                                     const std::string& hash, uint32_t size) {
  std::lock_guard lock(mu_);
  // Done before the lookup, since pruning can remove leases and would leave e dangling.
  pruneSettled();
  LeaseEntry* e = spreadEntry(host, address, lease_id, bucket, cfg_.ledger->Config());
  if (e == nullptr) return base::Fail(ErrSpreadBucket);
  const std::vector<Assignment> parts = spreadParts(e->Current, bucket);
  if (std::none_of(parts.begin(), parts.end(),
                   [&](const Assignment& p) { return p.Hash == hash && p.Size == size; })) {
    return base::Fail(ErrSpreadPiece);
  }
  if (spreadOffer(*e, host, address).Existing != 0) return base::Ok();
  std::vector<std::string> hashes;
  hashes.reserve(parts.size());
  for (const Assignment& p : parts) hashes.push_back(p.Hash);
  std::vector<Assignment> history = withCustody(e->RepairHistory, host, hashes);
  // Counts primary assignments and history together, before anything is changed, so a refusal here
  // needs no rollback.
  if (e->Current.Assignments.size() + history.size() > kMaxCustodyRecords) {
    return base::Fail(ErrSpreadCustody);
  }
  CustodyHistory old = std::exchange(e->RepairHistory, std::move(history));
  e->SpreadSeats.push_back({bucket, host, address});
  auto saved = save();
  if (!saved) {
    // Found again by ID instead of through e. History and seat go back together, because
    // validSpreadSeats refuses a seat whose pieces are not in the history.
    LeaseEntry* back = find(lease_id);
    back->RepairHistory = std::move(old);
    back->SpreadSeats.pop_back();
    return saved;
  }
  return base::Ok();
}

std::vector<Assignment> Engine::SpreadLocations(const std::string& owner,
                                                const std::string& lease_id) {
  std::lock_guard lock(mu_);
  const ledger::Config profile = cfg_.ledger->Config();
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID != lease_id || e.Current.Owner() != owner || !spreadLive(e, profile)) {
      continue;
    }
    std::vector<Assignment> out;
    out.reserve(e.RepairHistory.size());
    // Goes through the whole RepairHistory, not only what the seats added. Just hash and peer are
    // passed on, and the primary holders in Assignments are not added.
    for (const Assignment& a : e.RepairHistory) {
      Assignment bare;
      bare.Hash = a.Hash;
      bare.PeerID = a.PeerID;
      out.push_back(std::move(bare));
    }
    return out;
  }
  return {};
}

}  // namespace ekv::rewards
