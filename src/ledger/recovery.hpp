// Survivor recovery on pair networks: members that stayed reachable through
// a day-long outage on one tip replace the committee by themselves, proven
// by a start and a finish statement of each survivor.
#pragma once

#include <cstdint>
#include <string_view>

#include "ledger/records.hpp"

namespace ekv::ledger {

inline const base::Sentinel ErrRecoveryCertificate{"invalid or premature recovery certificate"};
inline const base::Sentinel ErrCorruptJournal{"corrupt recovery journal"};
inline const base::Sentinel ErrDecisionNotEligible{"survivor decision not eligible at this tip"};

inline constexpr int64_t kOutageSeconds = 86'400;

// What a survivor signs when it first sees the outage on parent.
base::Bytes recoveryBegin(const RecoveryProof& p, std::string_view genesis_id,
                          std::string_view parent, uint64_t height);
// What it signs over the common decision once the outage lasted long enough.
base::Bytes recoveryFinish(const RecoveryProof& p, base::ByteView decision);
bool validRoster(const Recovery& r, const Config& profile);

}  // namespace ekv::ledger
