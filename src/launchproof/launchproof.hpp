// Hourly launch proof points and the pages that carry runs of them: each point ties
// a beacon round, the sample file, the operator's signature and a time stamp to one
// UTC hour boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger/records.hpp"
#include "platform/base/error.hpp"

namespace ekv::launchproof {

using Page = ledger::Page;
using Record = ledger::PageRecord;

inline const base::Sentinel ErrInvalidEvidence{"invalid launch evidence"};
inline const base::Sentinel ErrOutsideWindow{"launch timestamp outside UTC window"};

inline constexpr size_t kPointBytes = 709;
inline constexpr size_t kChunkBytes = 3000;
inline constexpr size_t kMaxBundle = 8192;
inline constexpr size_t kMaxRecords = 96;
inline constexpr size_t kMaxBundles = 4;
inline constexpr int64_t kHourSeconds = 3600;
inline constexpr int64_t kWindowSeconds = 300;

// Point layout: bundle digest, beacon signature, operator signature, compact stamp.
inline constexpr size_t kPointBundle = 0;
inline constexpr size_t kPointBeacon = 32;
inline constexpr size_t kPointSignature = 80;
inline constexpr size_t kPointStamp = 144;

// The page's size limits, its operator key's length and its recipient's address form.
bool ShapeOK(const Page& page);

// Checks every point of page against the chain's beacon and the build's authority;
// the points are checked on several cores.
base::Status Validate(const Page& page, std::string_view journal, int64_t start,
                      std::string_view operator_address, uint64_t from, uint64_t to);

}  // namespace ekv::launchproof
