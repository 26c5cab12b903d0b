// The ledger protocol's frame: a 4-byte big-endian body length, then one JSON
// object. A reader walks the body's structure before anything decodes it, so
// that a hostile frame costs one linear pass and bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/io.hpp"

namespace ekv::chainnet {

inline constexpr uint32_t kMaxFrameBody = 8 * 1024 * 1024;
inline constexpr size_t kMaxJSONDepth = 24;
inline constexpr size_t kMaxJSONValues = 250'000;
inline constexpr size_t kMaxJSONString = 4096;
inline constexpr size_t kMaxJSONArray = 16'384;
inline constexpr size_t kMaxJSONMembers = 64;
inline constexpr size_t kMaxJSONName = 128;

inline const base::Sentinel ErrFrameLimit{"ledger frame exceeds limit"};
inline const base::Sentinel ErrTrailingValue{"trailing ledger JSON value"};
inline const base::Sentinel ErrTrailingFrame{"trailing ledger frame data"};
inline const base::Sentinel ErrJSONComplexity{"ledger JSON complexity limit"};
inline const base::Sentinel ErrJSONString{"ledger JSON string limit"};
inline const base::Sentinel ErrJSONArray{"ledger JSON array limit"};
inline const base::Sentinel ErrJSONFields{"duplicate or excessive ledger JSON fields"};
inline const base::Sentinel ErrJSONDelimiter{"invalid JSON delimiter"};
inline const base::Sentinel ErrJSONArrayShape{"invalid JSON array"};
inline const base::Sentinel ErrJSONObjectShape{"invalid JSON object"};
inline const base::Sentinel ErrJSONToken{"invalid JSON token"};

// The structural limits on one frame body; nothing is built from it.
base::Status boundedJSON(std::string_view body);

// Bounded and strictly decoded: undeclared members and anything after the
// record are refused.
template <class T>
base::Status decodeBody(std::string_view body, T& out) {
  EKV_CHECK(boundedJSON(body));
  auto st = json::DecodeInto(body, out, json::kStrict);
  if (!st && st.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingFrame);
  return st;
}

// The 4-byte header and the body, or ErrFrameLimit with nothing built.
base::Result<std::string> encodeFrame(std::string_view body);

// One frame body from the stream; the header is checked before the body is read.
base::Task<base::Result<std::string>> readFrameBody(libp2p::ByteStream& s);
// A body up to this size goes out with its header in one write. Split, the
// body trails as a piece of its own, and over onion services tor holds such a
// piece until the one before it is acknowledged: some 40 ms on loopback. A
// larger body fills segments of its own anyway and is not worth the copy.
inline constexpr size_t kOneWriteBody = 64 * 1024;

// The header and the body, as one write up to kOneWriteBody, else two.
base::Task<base::Status> writeFrameBody(libp2p::ByteStream& s, std::string body);

template <class T>
base::Task<base::Status> readFrame(libp2p::ByteStream& s, T& out) {
  auto body = co_await readFrameBody(s);
  if (!body) co_return base::Fail(std::move(body).error());
  co_return decodeBody(*body, out);
}

template <class T>
base::Task<base::Status> writeFrame(libp2p::ByteStream& s, const T& record) {
  auto body = json::Encode(record);
  if (!body) co_return base::Fail(std::move(body).error());
  co_return co_await writeFrameBody(s, std::move(*body));
}

}  // namespace ekv::chainnet
