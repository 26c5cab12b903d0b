// Hourly launch proof points and the pages that carry runs of them: each point ties
// a beacon round, the sample file, the operator's signature and a time stamp to one
// UTC hour boundary.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "launchstamp/launchstamp.hpp"
#include "ledger/records.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http.hpp"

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

// The outside authorities a point is checked against and asked for; tests bring
// their own.
struct Authorities {
  std::function<base::Result<std::chrono::sys_seconds>(
      base::ByteView compact, base::ByteView bundle, base::ByteView message)>
      verify_stamp;
  std::function<base::Result<launchstamp::Stamp>(const base::Context&, const http::Client*,
                                                 base::ByteView message)>
      request_stamp;
  std::function<base::Status(uint64_t round, base::ByteView signature)> verify_beacon;
  std::function<base::Result<base::Bytes>(const base::Context&, const http::Client*,
                                          uint64_t round)>
      fetch_beacon;
  // Why no point can be captured, checked before any request.
  base::Status ready = base::Ok();
};

// The network's beacon and the time-stamping authority tsa. Without tsa's issuer
// fingerprint every stamp is refused and no capture starts.
Authorities ProductionAuthorities(const launchstamp::Profile& tsa);

// The page's size limits, its operator key's length and its recipient's address form.
bool ShapeOK(const Page& page);

// Checks every point of page against the authorities; the points are checked on
// several cores.
base::Status Validate(const Authorities& a, const Page& page, std::string_view journal,
                      int64_t start, std::string_view operator_address, uint64_t from, uint64_t to);

}  // namespace ekv::launchproof
