// The owner's checks of what validators and hosts answer when a lease ends.
#include "chainnet/storage/deletion.hpp"

#include <algorithm>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;

namespace {

constexpr std::string_view kBadRevocation = "invalid storage revocation acknowledgement";

}  // namespace

bool validPurgeRequest(const PurgeRequest& p) {
  return canonicalID(p.LeaseID) && wallet::ValidateAddress(p.Owner) && !p.Hashes.empty() &&
         p.Hashes.size() <= kMaxPurgeHashes;
}

Status checkRevocationPage(const response& answer, std::string_view lease_id, size_t collected) {
  const size_t page = answer.RepairLocations.size();
  // A page that announces more must be full, so every further request makes progress: 1,023
  // locations with more to follow are refused, as an empty page would be. A last page may hold any
  // number up to 1,024, even none.
  if (answer.Accepted != lease_id || page > kRevocationPage ||
      (answer.MoreLocations && page != kRevocationPage))
    return Fail(std::string(kBadRevocation));
  // A validator that keeps saying "more" must not make the owner collect
  // without end.
  if (collected + page > kMaxLocations ||
      (answer.MoreLocations && collected + page == kMaxLocations))
    return Fail("storage revocation lists more locations than allowed");
  return base::Ok();
}

Status checkPurgeReceipt(const response& answer, std::string_view lease_id,
                         const std::vector<std::string>& asked) {
  if (answer.Accepted != lease_id) return Fail("missing storage purge receipt");
  // Both sets hold views into `asked` and `answer`, which outlive them here.
  const std::set<std::string_view> wanted(asked.begin(), asked.end());
  std::set<std::string_view> listed;
  // Only what the host listed is walked, so an empty list passes. A failed insert means the hash
  // was already seen, which catches duplicates.
  for (const auto& h : answer.Unattributed) {
    if (!wanted.contains(h) || !listed.insert(h).second)
      return Fail("unexpected storage purge receipt");
  }
  return base::Ok();
}

}  // namespace ekv::chainnet
