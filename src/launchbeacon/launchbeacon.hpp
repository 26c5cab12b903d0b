// The randomness beacon client: the round in force at a time, fetching a round's
// signature from the beacon's HTTP API, and checking it against the chain's key.
#pragma once

#include <cstdint>

#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http.hpp"

namespace ekv::launchbeacon {

inline const base::Sentinel ErrNeedsTransport{
    "quicknet requires an explicit transport and a positive round"};
inline const base::Sentinel ErrInvalidRound{"invalid quicknet round or signature"};

// The round in force at t; 0 before the chain began.
uint64_t Round(base::TimePoint t);

// The 48-byte signature of round, from the first API host that gives a valid one. An
// ended ctx stops before the next attempt and its failure is returned as it is.
base::Result<base::Bytes> Fetch(const base::Context& ctx, const http::Client* client,
                                uint64_t round);

// Checks signature (48 bytes, compressed G1) for round against the chain's key.
base::Status Verify(uint64_t round, base::ByteView signature);

}  // namespace ekv::launchbeacon
