// Node frames: a 4-byte big-endian length of 1 to 16,384 and exactly one JSON
// value; every message of the node's own protocols travels in one. Raw shard
// bytes follow a frame unframed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/libp2p/core/io.hpp"
#include "proof/proof.hpp"

namespace ekv::p2p {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;
using base::Task;

inline constexpr size_t kMaxFrame = 16384;
inline constexpr size_t kMaxShard = 4194304;
inline constexpr size_t kPayloadPiece = 65536;

inline const base::Sentinel ErrFrameSize{"frame size out of range"};
inline const base::Sentinel ErrTrailingFrame{"trailing frame data"};

// The JSON of one frame into out: undeclared keys refused, white space after
// the value allowed, anything else after it "trailing frame data".
template <class T>
Status decodeFrame(ByteView body, T& out) {
  auto r = json::Decode<T>(base::AsText(body), json::kStrict);
  if (!r) {
    if (r.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingFrame);
    return base::Fail(r.error());
  }
  out = std::move(*r);
  return base::Ok();
}

// Header and JSON of one frame, or "frame size out of range".
template <class T>
Result<Bytes> encodeFrame(const T& v) {
  auto text = EKV_TRY(json::Encode(v));
  if (text.empty() || text.size() > kMaxFrame) return base::Fail(ErrFrameSize);
  Bytes out;
  out.reserve(4 + text.size());
  const auto n = static_cast<uint32_t>(text.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The JSON body of the next frame.
Task<Result<Bytes>> readFrameBody(libp2p::ByteStream& r);
Task<Status> writeFrameBytes(libp2p::ByteStream& w, Result<Bytes> frame);

template <class T>
Task<Status> writeFrame(libp2p::ByteStream& w, const T& v) {
  auto frame = encodeFrame(v);
  auto st = co_await writeFrameBytes(w, std::move(frame));
  co_return st;
}

// Lowercase hexadecimal SHA-256: the name of a shard.
std::string hashData(ByteView data);
// 64 lowercase hexadecimal digits; upper case is refused, never normalised.
bool validHash(std::string_view s);
// The stripe lock of a shard: its first four hexadecimal digits modulo 4,096.
size_t shardStripe(std::string_view hash);

using ProgressFunc = std::function<void(uint64_t n)>;
// Pieces of at most 64 KiB, progress(n) after each, when progress is given.
Task<Status> writePayload(libp2p::ByteStream& w, ByteView data, const ProgressFunc& progress);
Task<Status> readPayload(libp2p::ByteStream& r, base::MutableByteView buf,
                         const ProgressFunc& progress);

// One request of the shard protocol.
struct shardRequest {
  int64_t Version = 0;
  std::string Op;
  std::string Hash;
  uint32_t Size = 0;
  uint32_t Index = 0;
  std::string LeaseID;
  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("op", Op);
    v("hash", Hash, json::kOmitEmpty);
    v("size", Size, json::kOmitEmpty);
    v("index", Index, json::kOmitEmpty);
    v("lease_id", LeaseID, json::kOmitEmpty);
  }
};

struct shardResponse {
  bool OK = false;
  std::string Error;
  std::string Hash;
  uint32_t Size = 0;
  bool Storage = false;
  std::optional<proof::Proof> Proof;
  template <class V>
  void Fields(V& v) {
    v("ok", OK);
    v("error", Error, json::kOmitEmpty);
    v("hash", Hash, json::kOmitEmpty);
    v("size", Size, json::kOmitEmpty);
    v("storage", Storage, json::kOmitEmpty);
    v("proof", Proof, json::kOmitEmpty);
  }
};

}  // namespace ekv::p2p
