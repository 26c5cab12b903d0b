// RFC 3161 time stamps over a 32-byte message from the one authority of authority.hpp,
// cut down to a 565-byte compact stamp that any node checks again later, offline, at the
// stamp's own time.
#pragma once

#include <chrono>
#include <cstddef>

#include "launchstamp/authority.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http.hpp"

namespace ekv::launchstamp {

using base::Bytes;
using base::ByteView;
using base::Result;

inline const base::Sentinel ErrNeedsTransport{"launch timestamp requires an explicit transport"};
inline const base::Sentinel ErrNotTimestampReply{
    "timestamp provider did not return an RFC 3161 response"};
inline const base::Sentinel ErrInvalidStamp{"invalid launch timestamp or unsupported TSA profile"};
inline const base::Sentinel ErrNoIssuer{
    "launch time-stamping authority has no pinned issuer fingerprint in this build"};

inline constexpr size_t kCompactSize = 565;
inline constexpr size_t kMaxBundle = 8192;
inline constexpr size_t kMaxReply = 32768;
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct Stamp {
  Bytes compact;  // kCompactSize bytes
  Bytes bundle;   // signing certificate DER, then the pinned issuer's DER
};

// The issuer fingerprint is 64 lowercase hexadecimal digits, not all zero.
bool HasIssuer(const Profile& profile);

// Both refuse with ErrNoIssuer without a pinned issuer, Request before any request.
// Request blocks for up to 30 seconds: run it on a worker thread.
Result<Stamp> Request(const Profile& profile, const http::Context& ctx, const http::Client* client,
                      ByteView message);
Result<std::chrono::sys_seconds> Verify(const Profile& profile, ByteView compact, ByteView bundle,
                                        ByteView message);

namespace internal {
// The same against another authority (tests run their own).
Result<Stamp> Request(const Profile& profile, const http::Context& ctx, const http::Client* client,
                      ByteView message);
Result<std::chrono::sys_seconds> Verify(const Profile& profile, ByteView compact, ByteView bundle,
                                        ByteView message);
// The DER TimeStampReq for message and a 16-byte nonce.
Bytes Query(ByteView message, ByteView nonce);
// Checks an authority's reply to Query(message, nonce) and cuts it down.
Result<Stamp> Compact(const Profile& profile, ByteView reply, ByteView nonce, ByteView message);
}  // namespace internal

}  // namespace ekv::launchstamp
