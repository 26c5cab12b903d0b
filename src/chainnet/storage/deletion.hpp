// The owner's checks of what validators and hosts answer when a lease ends.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "chainnet/committee/roster.hpp"
#include "chainnet/wire/messages.hpp"

namespace ekv::chainnet {

inline constexpr size_t kRevocationPage = 1024;
inline constexpr size_t kMaxPurgeHashes = 32;

// One page of a revocation answer, after `collected` locations: it must
// acknowledge the lease, hold at most a page (exactly one when more follow)
// and keep the total within the bound of every location list.
base::Status checkRevocationPage(const response& answer, std::string_view lease_id,
                                 size_t collected);
// A host's purge answer must confirm the lease and list only asked hashes,
// each once.
base::Status checkPurgeReceipt(const response& answer, std::string_view lease_id,
                               const std::vector<std::string>& asked);
bool validPurgeRequest(const PurgeRequest& p);

}  // namespace ekv::chainnet
